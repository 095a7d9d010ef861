/*
 * Passes JSON requests to a function in the page and hands each outcome to the caller's callback.
 * Requests made before the page has loaded queue up and go out in order when the load finishes.
 * Timer, page reply and failure all end in settle(), where the first to arrive wins. Timers and
 * pending replies hold the call itself and not the State, so they can still settle it after the
 * PageControl is gone.
 */
#include "shell/page/page_control.h"

#include <utility>

namespace quiltane {

namespace {

// The request goes in as a string argument and is parsed there: nothing of
// it is ever script source.
constexpr const char* kCallBody = "return await window.__QUILTANE_CONTROL__(JSON.parse(request));";

struct Call {
  nlohmann::json request;
  std::chrono::milliseconds limit;
  PageControl::Answer answer;
  guint timer = 0;
  bool done = false;
};

}  // namespace

struct PageControl::State : std::enable_shared_from_this<PageControl::State> {
  WebKitWebView* view = nullptr;
  bool loaded = false;
  std::deque<std::shared_ptr<Call>> waiting;  // asked before the page had loaded
  gulong load_handler = 0;

  // A late reply after a timeout, or the reverse, finds `done` set and is dropped, so the answer
  // runs at most once. `done` is set before the answer is called, which may itself ask again.
  static void settle(const std::shared_ptr<Call>& call, std::expected<nlohmann::json, std::string> outcome) {
    if (call->done) return;
    call->done = true;
    if (call->timer != 0) g_source_remove(call->timer);
    call->timer = 0;
    call->answer(std::move(outcome));
  }

  // A timer's data: the call, kept alive until the timer is gone.
  static guint limit_timer(const std::shared_ptr<Call>& call, std::chrono::milliseconds limit, const char* why) {
    struct Data {
      std::shared_ptr<Call> call;
      const char* why;
    };
    return g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        [](gpointer data) -> gboolean {
          auto* d = static_cast<Data*>(data);
          // Cleared first, so that settle() does not remove the source that is running now;
          // G_SOURCE_REMOVE ends it.
          d->call->timer = 0;
          settle(d->call, std::unexpected(std::string(d->why)));
          return G_SOURCE_REMOVE;
        },
        new Data{call, why}, [](gpointer data) { delete static_cast<Data*>(data); });
  }

  void send(const std::shared_ptr<Call>& call) {
    // Replaces the timer for the page load, so time spent in the queue does not count against the
    // call's own limit.
    if (call->timer != 0) g_source_remove(call->timer);
    call->timer = limit_timer(call, call->limit, "the program did not answer in time");
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert(&args, "request", "s", call->request.dump().c_str());
    webkit_web_view_call_async_javascript_function(
        view, kCallBody, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes over the heap-allocated pointer made for this callback, so every return below
          // releases it.
          std::unique_ptr<std::shared_ptr<Call>> call(static_cast<std::shared_ptr<Call>*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          if (value == nullptr) {
            settle(*call, std::unexpected(std::string("the page failed: ") + (error ? error->message : "no value")));
            g_clear_error(&error);
            return;
          }
          char* text = jsc_value_to_json(value, 0);
          g_object_unref(value);
          // Parsing without exceptions yields a discarded value on bad text; a throw would have to
          // pass through WebKit's C frames.
          auto parsed = nlohmann::json::parse(text ? text : "", nullptr, false);
          g_free(text);
          if (parsed.is_discarded()) {
            settle(*call, std::unexpected(std::string("the page gave an answer that is not JSON")));
          } else {
            settle(*call, std::move(parsed));
          }
        },
        new std::shared_ptr<Call>(call));
  }

  void on_load(WebKitLoadEvent event) {
    // A reload makes new requests wait again until it has finished.
    if (event == WEBKIT_LOAD_STARTED) loaded = false;
    if (event != WEBKIT_LOAD_FINISHED) return;
    loaded = true;
    while (!waiting.empty()) {
      auto call = std::move(waiting.front());
      waiting.pop_front();
      // A call that timed out in the queue was answered then, and is only dropped here.
      if (!call->done) send(call);
    }
  }
};

PageControl::PageControl(WebKitWebView* view) : state_(std::make_shared<State>()) {
  state_->view = view;
  // A control made for a page that has loaded already asks it at once.
  state_->loaded = !webkit_web_view_is_loading(view) && webkit_web_view_get_uri(view) != nullptr;
  state_->load_handler =
      g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         static_cast<State*>(data)->on_load(event);
                       }),
                       state_.get());
}

// The handler holds a bare pointer to the State, so it must be gone before the State is.
PageControl::~PageControl() {
  // A view that has been destroyed (disposed, still referenced) has dropped its handlers already.
  if (state_->load_handler != 0 && g_signal_handler_is_connected(state_->view, state_->load_handler)) {
    g_signal_handler_disconnect(state_->view, state_->load_handler);
  }
}

bool PageControl::loaded() const { return state_->loaded; }

void PageControl::ask(nlohmann::json request, std::chrono::milliseconds limit, Answer answer) {
  auto call = std::make_shared<Call>(Call{std::move(request), limit, std::move(answer)});
  if (state_->loaded) {
    state_->send(call);
    return;
  }
  // A queued call has two limits in turn: kLoadLimit until the page has loaded, then its own from
  // send().
  call->timer = State::limit_timer(call, kLoadLimit, "the program's page did not load in time");
  state_->waiting.push_back(std::move(call));
}

}  // namespace quiltane
