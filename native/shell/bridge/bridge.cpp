#include "shell/bridge/bridge.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "shell/bridge/bridge_access.h"
#include "shell/bridge/bridge_script.h"
#include "shell/config/app_config.h"

namespace quiltane::bridge {

struct BridgeState {
  WebKitWebView* view = nullptr;  // cleared when the view is destroyed
  WebKitUserContentManager* manager = nullptr;
  const CommandTable* table = nullptr;
  std::string label;
  std::string secret;
  // Bumped when a new document takes the top frame: answers to an older one are
  // dropped. A load that starts but is refused before it commits leaves the
  // page, and its calls, in place.
  unsigned long generation = 0;
  // Large string results waiting to be read by the page in pieces, by id.
  std::map<std::string, std::string> large_results;
  unsigned long next_large_id = 0;
  MessageCounts counts;
  gulong message_handler = 0, load_handler = 0, destroy_handler = 0;
};

namespace {

// Runs jobs one after another in submission order on one thread that lives
// for the rest of the process (nothing ever waits for it at exit).
class SerialQueue {
 public:
  // The queue of the serial command `name`: each serial command has one of
  // its own, made at its first call, so that a call held up (a store waiting
  // on an unlock prompt) holds up later calls of that command only.
  static SerialQueue& of(const std::string& name) {
    static auto* queues = new std::map<std::string, SerialQueue*>();  // never destroyed, as the queues
    static auto* mutex = new std::mutex();
    const std::lock_guard lock(*mutex);
    auto [it, made] = queues->try_emplace(name, nullptr);
    if (made) it->second = new SerialQueue();
    return *it->second;
  }
  void push(std::function<void()> job) {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  SerialQueue() {
    std::thread([this] {
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mutex_);
          ready_.wait(lock, [this] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
};

// One call waiting for its answer. Its implicit destructor cannot throw;
// bugprone-exception-escape cannot see through nlohmann::json's (see Message).
struct PendingReply {  // NOLINT(bugprone-exception-escape)
  std::shared_ptr<BridgeState> state;
  unsigned long generation;
  WebKitScriptMessageReply* reply;  // owned reference
  JSCContext* context;              // owned reference
  CommandResult result;
};

// A string result larger than this reaches the page in pieces of at most this
// size, each its own reply: the main loop is never busy with more than one
// piece at a time, however large the result.
constexpr std::size_t kPiece = 1024 * 1024;

JSCValue* string_value(JSCContext* context, std::string_view text) {
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  JSCValue* js = jsc_value_new_string_from_bytes(context, bytes);
  g_bytes_unref(bytes);
  return js;
}

// The end of the piece that starts at `offset`, never inside a UTF-8 sequence.
std::size_t piece_end(const std::string& text, std::size_t offset) {
  std::size_t end = std::min(text.size(), offset + kPiece);
  while (end < text.size() && end > offset && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end > offset ? end : std::min(text.size(), offset + kPiece);
}

void settle(std::unique_ptr<PendingReply> pending) {
  const bool current = pending->state->view != nullptr && pending->generation == pending->state->generation;
  if (current && pending->result && pending->result->is_string() &&
      pending->result->get_ref<const std::string&>().size() > kPiece) {
    auto& state = *pending->state;
    const std::string id = std::to_string(++state.next_large_id);
    const std::size_t length = pending->result->get_ref<const std::string&>().size();
    state.large_results[id] = std::move(pending->result->get_ref<std::string&>());
    const nlohmann::json marker = {{"$pieces", id}, {"bytes", length}};
    JSCValue* js = jsc_value_new_from_json(pending->context, marker.dump().c_str());
    webkit_script_message_reply_return_value(pending->reply, js);
    g_object_unref(js);
  } else if (current) {
    if (!pending->result) {
      webkit_script_message_reply_return_error_message(pending->reply, pending->result.error().c_str());
    } else {
      const nlohmann::json& value = *pending->result;
      JSCValue* js = nullptr;
      if (value.is_string()) {
        js = string_value(pending->context, value.get_ref<const std::string&>());
      } else if (value.is_null()) {
        js = jsc_value_new_null(pending->context);
      } else {
        js = jsc_value_new_from_json(pending->context, value.dump().c_str());
      }
      webkit_script_message_reply_return_value(pending->reply, js);
      g_object_unref(js);
    }
  }
  webkit_script_message_reply_unref(pending->reply);
  g_object_unref(pending->context);
}

gboolean settle_cb(gpointer data) {
  settle(std::unique_ptr<PendingReply>(static_cast<PendingReply*>(data)));
  return G_SOURCE_REMOVE;
}

void reject_now(WebKitScriptMessageReply* reply, const std::string& text) {
  webkit_script_message_reply_return_error_message(reply, text.c_str());
}

// The implicit move of nlohmann::json is noexcept; bugprone-exception-escape
// cannot see through its invariant assertion.
struct Message {  // NOLINT(bugprone-exception-escape)
  std::string secret, command;
  nlohmann::json args;
  std::string piece_of;  // a request for a piece of a large result: its id
  std::size_t piece_offset = 0;
};

Message read_message(std::string_view text) {
  Message message;
  const auto parsed = nlohmann::json::parse(text, nullptr, false);
  if (!parsed.is_object()) return message;
  if (auto it = parsed.find("s"); it != parsed.end() && it->is_string()) message.secret = *it;
  if (auto it = parsed.find("c"); it != parsed.end() && it->is_string()) message.command = *it;
  if (auto it = parsed.find("a"); it != parsed.end()) message.args = *it;
  if (auto it = parsed.find("p"); it != parsed.end() && it->is_string()) message.piece_of = *it;
  if (auto it = parsed.find("o"); it != parsed.end() && it->is_number_unsigned()) {
    message.piece_offset = it->get<std::size_t>();
  }
  return message;
}

// Answers a request for the piece of a large result that starts at the
// offset; the result is forgotten once its last piece has been given.
void reply_piece(BridgeState& state, const Message& message, JSCValue* value, WebKitScriptMessageReply* reply) {
  const auto it = state.large_results.find(message.piece_of);
  if (it == state.large_results.end() || message.piece_offset >= it->second.size()) {
    reject_now(reply, "no such result");
    return;
  }
  const std::size_t end = piece_end(it->second, message.piece_offset);
  JSCValue* js = string_value(jsc_value_get_context(value),
                              std::string_view(it->second).substr(message.piece_offset, end - message.piece_offset));
  webkit_script_message_reply_return_value(reply, js);
  g_object_unref(js);
  if (end >= it->second.size()) state.large_results.erase(it);
}

// The message's UTF-8 bytes, read in place (a vision call's can be tens of
// megabytes); null when the message is not a string.
using MessageBytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>;

MessageBytes message_bytes(JSCValue* value) {
  return {jsc_value_is_string(value) ? jsc_value_to_string_as_bytes(value) : nullptr, &g_bytes_unref};
}

std::string_view text_of(const MessageBytes& bytes) {
  if (!bytes) return {};
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return data != nullptr ? std::string_view(data, size) : std::string_view();
}

gboolean message_cb(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<BridgeState>*>(data);
  // Only a message of this run's start-of-document script, of a size the
  // page's largest call needs, is read as JSON; others are refused unread.
  const MessageBytes bytes = message_bytes(value);
  const std::string_view received = text_of(bytes);
  const Screening screening = bytes ? screen_message(received, state->secret) : Screening::without_secret;
  if (screening == Screening::too_big) {
    ++state->counts.too_big;
    reject_now(reply, too_big_text(received.size()));
    return TRUE;
  }
  if (screening == Screening::without_secret) {
    ++state->counts.without_secret;
    reject_now(reply, std::string(kWithoutSecretText));
    return TRUE;
  }
  ++state->counts.read;
  const Message message = read_message(received);
  if (state->view == nullptr) {
    reject_now(reply, not_allowed_text(message.command));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(state->view);
  const Caller caller{state->label, uri ? uri : "", message.secret};
  if (!call_allowed(caller, state->secret)) {
    reject_now(reply, not_allowed_text(message.command));
    return TRUE;
  }
  if (!message.piece_of.empty()) {
    reply_piece(*state, message, value, reply);
    return TRUE;
  }
  auto call = prepare_call(*state->table, message.command, message.args);
  if (!call) {
    reject_now(reply, call.error());
    return TRUE;
  }

  auto pending = std::make_unique<PendingReply>();
  pending->state = state;
  pending->generation = state->generation;
  pending->reply = webkit_script_message_reply_ref(reply);
  pending->context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  auto job = [call = *call, pending = pending.release()]() mutable {
    pending->result = call.run();
    g_idle_add_full(G_PRIORITY_DEFAULT, settle_cb, pending, nullptr);
  };
  if (call->command->ordering == Ordering::Serial) {
    SerialQueue::of(call->command->name).push(std::move(job));
  } else {
    std::thread(std::move(job)).detach();
  }
  return TRUE;
}

void load_cb(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<BridgeState>*>(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    ++state->generation;
    state->large_results.clear();
  }
}

void destroy_cb(GtkWidget*, gpointer data) {
  auto& state = *static_cast<std::shared_ptr<BridgeState>*>(data);
  state->view = nullptr;
}

void delete_state(gpointer data, GClosure*) { delete static_cast<std::shared_ptr<BridgeState>*>(data); }

}  // namespace

Bridge::Bridge(WebKitWebView* view, WebKitUserContentManager* manager, const CommandTable& table,
               std::string window_label)
    : state_(std::make_shared<BridgeState>()) {
  state_->view = view;
  state_->manager = manager;
  state_->table = &table;
  state_->label = std::move(window_label);
  state_->secret = new_run_secret();

  // Injected into the app's own documents only: no other document ever holds
  // the script, or the secret in it.
  const std::string source = start_of_document_script(state_->secret);
  const std::string app_documents = std::string(config::kAppOrigin) + "/*";
  const gchar* const allow_list[] = {app_documents.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);

  const std::string handler(kHandlerName);
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  state_->message_handler =
      g_signal_connect_data(manager, signal.c_str(), G_CALLBACK(message_cb), new std::shared_ptr<BridgeState>(state_),
                            delete_state, GConnectFlags{});
  state_->load_handler = g_signal_connect_data(view, "load-changed", G_CALLBACK(load_cb),
                                               new std::shared_ptr<BridgeState>(state_), delete_state, GConnectFlags{});
  state_->destroy_handler = g_signal_connect_data(
      view, "destroy", G_CALLBACK(destroy_cb), new std::shared_ptr<BridgeState>(state_), delete_state, GConnectFlags{});
}

std::size_t Bridge::held_results() const { return state_->large_results.size(); }

MessageCounts Bridge::message_counts() const { return state_->counts; }

Bridge::~Bridge() {
  if (state_->view != nullptr) {
    g_signal_handler_disconnect(state_->view, state_->load_handler);
    g_signal_handler_disconnect(state_->view, state_->destroy_handler);
    g_signal_handler_disconnect(state_->manager, state_->message_handler);
    state_->view = nullptr;
  }
}

}  // namespace quiltane::bridge
