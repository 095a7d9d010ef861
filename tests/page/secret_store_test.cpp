// The image-key commands against the Secret Service of the test's own world
// (gnome-keyring on a private session bus): called directly, and through the
// bridge from the page. In the worlds without a Secret Service (a bus without
// one, or no bus at all) both commands must fail with an error string at once,
// and the page must carry on. Every call settles: a service that does not
// answer costs the reach limit, while an unlock prompt that the service shows
// may take as long as the user does.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "commands/autostart.h"
#include "commands/secret_store.h"
#include "fake_secret_service.h"
#include "page_harness.h"
#include "secret_service_world.h"
#include "shell/app/product_commands.h"

namespace quiltane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// A command result as JSON for comparisons: the value, or {"error": text}.
json outcome(const CommandResult& result) {
  if (result) return *result;
  return json{{"error", result.error()}};
}

// A short reach limit, so that the cases of a service that never answers take
// a fraction of a second.
constexpr auto kShortReach = 300ms;

struct Timed {
  CommandResult result;
  std::chrono::milliseconds took;
};

// Runs `call` on a thread of its own and waits at most `limit` for it: a call
// that never settles fails the test instead of hanging it (the thread is then
// left behind).
std::optional<Timed> settled_within(std::function<CommandResult()> call, std::chrono::milliseconds limit) {
  struct Shared {
    std::mutex mutex;
    std::optional<Timed> done;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, call = std::move(call)] {
    const auto began = Clock::now();
    CommandResult result = call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    std::lock_guard lock(shared->mutex);
    shared->done = Timed{std::move(result), took};
  }).detach();
  const bool settled = pump_until(
      [&] {
        std::lock_guard lock(shared->mutex);
        return shared->done.has_value();
      },
      limit);
  if (!settled) return std::nullopt;
  std::lock_guard lock(shared->mutex);
  return shared->done;
}

class WithSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_has_secret_service()) GTEST_SKIP() << "this world has no Secret Service";
  }
};

class WithoutSecretService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (world_has_secret_service()) GTEST_SKIP() << "this world has a Secret Service";
  }
};

// ---------------------------------------------------------------- direct calls

using SecretCommands = WithSecretService;

TEST_F(SecretCommands, StoreFetchReplaceAndUnknownNames) {
  struct Step {
    const char* what;
    const char* name;
    std::optional<std::string> store;  // stored first, when given
    json fetched;                      // what a fetch of `name` gives afterwards
  };
  const std::string long_value(8192, 'k');
  const Step steps[] = {
      {"a name never stored", "qn_direct-a", std::nullopt, nullptr},
      {"first store", "qn_direct-a", "first value", "first value"},
      {"a second store replaces the first", "qn_direct-a", "second value", "second value"},
      {"another name is kept apart", "qn_direct-b", "other value", "other value"},
      {"the first name is untouched by it", "qn_direct-a", std::nullopt, "second value"},
      {"blanks and non-ASCII are kept exactly", "qn_direct-a", "  ключ 🔑\tk  ", "  ключ 🔑\tk  "},
      {"a long value", "qn_direct-a", long_value, long_value},
      {"an emptied key is stored as empty, not left behind", "qn_direct-a", "", ""},
      {"names differ by case", "QN_DIRECT-A", std::nullopt, nullptr},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.store) {
      EXPECT_EQ(outcome(commands::secret_set(step.name, *step.store)), json(nullptr));
    }
    EXPECT_EQ(outcome(commands::secret_get(step.name)), step.fetched);
  }
}

// The stored item is what other versions of the program (and the desktop's
// key manager) find: one item per setting, labelled, in the default
// collection, under the program's schema and attributes.
TEST_F(SecretCommands, OneLabelledItemInTheDefaultCollection) {
  for (const char* value : {"one", "two", "three"}) {
    ASSERT_EQ(outcome(commands::secret_set("qn_e-imgkey", value)), json(nullptr));
  }

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  ASSERT_NE(service, nullptr) << (error ? error->message : "");
  SecretCollection* collection =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  const std::string collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));

  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("app"), const_cast<char*>("network.orvik.quiltane"));
  g_hash_table_insert(attributes, const_cast<char*>("setting"), const_cast<char*>("qn_e-imgkey"));
  GList* items = secret_service_search_sync(
      service, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
      &error);
  g_hash_table_unref(attributes);
  ASSERT_EQ(error, nullptr) << error->message;

  ASSERT_EQ(g_list_length(items), 1u) << "three stores under one setting must leave one item";
  auto* item = SECRET_ITEM(items->data);
  gchar* label = secret_item_get_label(item);
  EXPECT_STREQ(label, "ORVIK Quiltane image key");
  g_free(label);
  GHashTable* item_attributes = secret_item_get_attributes(item);
  EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(item_attributes, "xdg:schema")),
               "network.orvik.quiltane.Setting");
  g_hash_table_unref(item_attributes);
  const std::string item_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
  EXPECT_EQ(item_path.rfind(collection_path + "/", 0), 0u) << item_path << " is not in " << collection_path;
  SecretValue* secret = secret_item_get_secret(item);
  ASSERT_NE(secret, nullptr);
  EXPECT_STREQ(secret_value_get_text(secret), "three");
  secret_value_unref(secret);

  g_list_free_full(items, g_object_unref);
  g_object_unref(collection);
  g_object_unref(service);
}

using SecretCommandsAbsent = WithoutSecretService;

TEST_F(SecretCommandsAbsent, FailWithAnErrorStringAtOnce) {
  struct Case {
    const char* what;
    CommandResult (*call)();
  } cases[] = {
      {"store", [] { return commands::secret_set("qn_e-imgkey", "some key"); }},
      {"fetch", [] { return commands::secret_get("qn_e-imgkey"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto settled = settled_within(c.call, 20s);
    ASSERT_TRUE(settled.has_value()) << "the call did not settle within 20 s";
    ASSERT_FALSE(settled->result.has_value()) << "succeeded with " << settled->result->dump();
    EXPECT_FALSE(settled->result.error().empty());
    EXPECT_LT(settled->took, 5s) << "the failure took " << settled->took.count() << " ms";
  }
}

// The world without a bus has none to offer in any way: the session bus
// address leads nowhere, so no bus can be autolaunched through the X display
// (which would start a keyring that waits on a prompt nobody sees).
TEST(WorldWithoutBus, NoSessionBusCanBeReached) {
  if (world_has_session_bus()) GTEST_SKIP() << "this world has a session bus";
  const auto began = Clock::now();
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  const auto took = Clock::now() - began;
  EXPECT_EQ(bus, nullptr) << "a session bus answered at " << g_dbus_connection_get_unique_name(bus);
  if (bus != nullptr) g_object_unref(bus);
  if (error != nullptr) g_error_free(error);
  EXPECT_LT(took, 2s);
}

// A keyring daemon that keeps its name on the bus but answers nothing: each
// call gives up once the reach limit has passed, with an error text, and the
// service is used again as soon as it answers.
TEST_F(SecretCommands, AServiceThatStopsAnsweringCostsTheReachLimit) {
  const auto daemon = secret_service_pid();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  {
    HeldStopped stopped(*daemon);
    ASSERT_TRUE(stopped.stopped());
    struct Case {
      const char* what;
      std::function<CommandResult()> call;
      const char* error;
    } cases[] = {
        {"store", [] { return commands::secret_set("qn_hung", "lost", kShortReach); },
         "secret store failed: no answer from the Secret Service within 300 ms"},
        {"fetch", [] { return commands::secret_get("qn_hung", kShortReach); },
         "secret lookup failed: no answer from the Secret Service within 300 ms"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what);
      const auto settled = settled_within(c.call, 20s);
      ASSERT_TRUE(settled.has_value()) << "the call did not settle within 20 s";
      EXPECT_EQ(outcome(settled->result), json({{"error", c.error}}));
      EXPECT_GE(settled->took, kShortReach);
      EXPECT_LT(settled->took, 3s);
    }
  }
  EXPECT_EQ(outcome(commands::secret_set("qn_hung", "answered again")), json(nullptr));
  EXPECT_EQ(outcome(commands::secret_get("qn_hung")), json("answered again"));
}

// ---------------------------------------------------------------- from the page

class FromPage : public ::testing::Test {
 protected:
  std::unique_ptr<PageHarness> page;
  void SetUp() override { page = std::make_unique<PageHarness>(); }
  void TearDown() override {
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }
};

class SecretCommandsFromPage : public FromPage {
 protected:
  void SetUp() override {
    if (!world_has_secret_service()) GTEST_SKIP() << "this world has no Secret Service";
    FromPage::SetUp();
  }
};

TEST_F(SecretCommandsFromPage, StoreFetchAndUnknownName) {
  ASSERT_EQ(outcome(commands::secret_set("qn_page-native", "stored natively")), json(nullptr));
  const json got = page->run(R"JS(
    const out = {};
    out.stored = await testSurface.invoke('secret_set', { name: 'qn_page-a', value: 'from the page' });
    out.fetched = await testSurface.invoke('secret_get', { name: 'qn_page-a' });
    out.native = await testSurface.invoke('secret_get', { name: 'qn_page-native' });
    out.unknown = await testSurface.invoke('secret_get', { name: 'qn_page-never-stored' });
    return out;)JS");
  EXPECT_EQ(
      got,
      json({{"stored", nullptr}, {"fetched", "from the page"}, {"native", "stored natively"}, {"unknown", nullptr}}));
  EXPECT_EQ(outcome(commands::secret_get("qn_page-a")), json("from the page"));
}

// Stores made back to back without waiting are carried out in call order, so
// the last one made is the one that stays.
TEST_F(SecretCommandsFromPage, ManyRapidStoresEndWithTheLastValue) {
  const json got = page->run(R"JS(
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(testSurface.invoke('secret_set', { name: 'qn_page-rapid', value: 'value ' + i }));
    const results = await Promise.all(calls);
    return { allNull: results.every((r) => r === null),
             last: await testSurface.invoke('secret_get', { name: 'qn_page-rapid' }) };)JS",
                             60s);
  EXPECT_EQ(got, json({{"allNull", true}, {"last", "value 99"}}));
  EXPECT_EQ(outcome(commands::secret_get("qn_page-rapid")), json("value 99"));
}

// Stores run one after another; one that hangs on a service that does not
// answer gives up at the reach limit, and the stores behind it go ahead.
TEST(SecretStoresFromPage, AHungStoreDoesNotHoldUpTheOnesBehindIt) {
  if (!world_has_secret_service()) GTEST_SKIP() << "this world has no Secret Service";
  const bridge::CommandTable commands = product_commands(kShortReach);
  HarnessOptions options;
  options.commands = &commands;
  PageHarness page(options);
  const auto daemon = secret_service_pid();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();

  HeldStopped stopped(*daemon);
  ASSERT_TRUE(stopped.stopped());
  page.run(R"JS(
    const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: e }));
    window.__first = settle(testSurface.invoke('secret_set', { name: 'qn_queue', value: 'first' }));
    window.__second = settle(testSurface.invoke('secret_set', { name: 'qn_queue', value: 'second' }));
    return null;)JS");
  const json first = page.run("return await window.__first;", 20s);
  EXPECT_EQ(first, json({{"err", "secret store failed: no answer from the Secret Service within 300 ms"}}));
  stopped.resume();

  // The store queued behind the hung one settles too, one way or the other
  // (it began while the service was still stopped), and a later one succeeds.
  const json later = page.run(R"JS(
    const second = await window.__second;
    const third = await testSurface.invoke('secret_set', { name: 'qn_queue', value: 'third' });
    return { second: 'ok' in second || typeof second.err === 'string', third };)JS",
                              20s);
  EXPECT_EQ(later, json({{"second", true}, {"third", nullptr}}));
  EXPECT_EQ(outcome(commands::secret_get("qn_queue")), json("third"));
  for (const auto& e : page.page_errors()) ADD_FAILURE() << "page error: " << e;
}

class SecretCommandsFromPageAbsent : public FromPage {
 protected:
  void SetUp() override {
    if (world_has_secret_service()) GTEST_SKIP() << "this world has a Secret Service";
    FromPage::SetUp();
  }
};

// Both calls are rejected with a string, quickly; the page goes on: the key
// typed in serves for the run, the other settings are saved, the chips drawn.
TEST_F(SecretCommandsFromPageAbsent, RejectedQuicklyAndThePageCarriesOn) {
  const json got = page->run(R"JS(
    const attempt = async (call) => {
      const began = performance.now();
      try { return { ok: await call(), ms: performance.now() - began }; }
      catch (e) { return { type: typeof e, empty: String(e) === '', ms: performance.now() - began }; }
    };
    return {
      store: await attempt(() => testSurface.invoke('secret_set', { name: 'qn_e-imgkey', value: 'k' })),
      fetch: await attempt(() => testSurface.invoke('secret_get', { name: 'qn_e-imgkey' })),
    };)JS",
                             30s);
  for (const char* which : {"store", "fetch"}) {
    SCOPED_TRACE(which);
    EXPECT_EQ(got[which].value("type", ""), "string") << got.dump();
    EXPECT_EQ(got[which].value("empty", true), false);
    EXPECT_LT(got[which].value("ms", 1e9), 5000.0);
  }

  const json after = page->run(R"JS(
    const key = $('e-imgkey');
    for (const ch of 'typed key') { key.value += ch; key.dispatchEvent(new Event('input', { bubbles: true })); }
    const vision = $('e-vision');
    vision.value = 'llava'; vision.dispatchEvent(new Event('input', { bubbles: true }));
    // Stores run in call order: once this one has answered, so has every store before it.
    await testSurface.invoke('secret_set', { name: 'qn_fence', value: '' }).catch(() => {});
    return {
      key: key.value,
      vision: localStorage.getItem('qn_e-vision'),
      keyEntry: localStorage.getItem('qn_e-imgkey'),
      chips: [...$('e-caps').children].filter((c) => c.classList.contains('on')).map((c) => c.textContent),
    };)JS");
  EXPECT_EQ(after,
            json({{"key", "typed key"}, {"vision", "llava"}, {"keyEntry", nullptr}, {"chips", {"text", "image"}}}));
}

// ---------------------------------------------------------------- reach limit, not prompt limit

// A stand-in service on a bus that has no Secret Service of its own: one that
// takes the name and answers nothing fails within the limit; one that answers
// at once but shows an unlock prompt the user takes longer than the limit to
// answer stores the value.
class StandInService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world_has_session_bus() || world_has_secret_service()) {
      GTEST_SKIP() << "needs a session bus without a Secret Service";
    }
  }
};

TEST_F(StandInService, ThatNeverAnswersFailsWithinTheLimit) {
  FakeSecretServiceOptions options;
  options.silent = true;
  FakeSecretService service(options);
  ASSERT_TRUE(service.start().has_value());
  for (const bool store : {true, false}) {
    SCOPED_TRACE(store ? "store" : "fetch");
    const auto settled = settled_within(
        [store] {
          return store ? commands::secret_set("qn_stand_in", "v", kShortReach)
                       : commands::secret_get("qn_stand_in", kShortReach);
        },
        20s);
    ASSERT_TRUE(settled.has_value()) << "the call did not settle within 20 s";
    EXPECT_EQ(outcome(settled->result),
              json({{"error", std::string(store ? "secret store" : "secret lookup") +
                                  " failed: no answer from the Secret Service within 300 ms"}}));
    EXPECT_LT(settled->took, 3s);
  }
}

TEST_F(StandInService, ThatPromptsTakesAsLongAsTheUser) {
  FakeSecretServiceOptions options;
  options.prompt_time = 1500ms;  // five times the reach limit
  FakeSecretService service(options);
  ASSERT_TRUE(service.start().has_value());
  const auto settled =
      settled_within([] { return commands::secret_set("qn_stand_in", "after the prompt", kShortReach); }, 20s);
  ASSERT_TRUE(settled.has_value()) << "the call did not settle within 20 s";
  EXPECT_EQ(outcome(settled->result), json(nullptr));
  EXPECT_GE(settled->took, 1500ms);
  EXPECT_EQ(service.prompts_shown(), 1);
  EXPECT_EQ(service.items_created(), 1);
}

// A service that leaves the bus while its unlock prompt is open (it crashed,
// or the session ends) settles the store, which would otherwise wait on the
// prompt for good.
TEST_F(StandInService, ThatLeavesDuringAPromptSettlesTheStore) {
  FakeSecretServiceOptions options;
  options.prompt_time = kPromptNeverAnswered;
  options.leave_at_prompt = true;
  FakeSecretService service(options);
  ASSERT_TRUE(service.start().has_value());
  const auto settled =
      settled_within([] { return commands::secret_set("qn_stand_in", "behind a prompt", kShortReach); }, 20s);
  ASSERT_EQ(service.prompts_shown(), 1) << "the store never reached the prompt";
  ASSERT_TRUE(settled.has_value()) << "the store did not settle within 20 s of the service leaving";
  EXPECT_EQ(outcome(settled->result), json({{"error", "secret store failed: the secret store went away"}}));
}

// A store held by an unlock prompt that the user leaves open holds up the
// stores made after it, in call order, and nothing else: autostart_set, a
// serial command as well, answers at once. Once the user answers, both
// stores go through, in call order.
TEST_F(StandInService, AStoreWaitingOnAPromptHoldsUpNoOtherCommand) {
  FakeSecretServiceOptions options;
  options.prompt_time = kPromptNeverAnswered;
  FakeSecretService service(options);
  PageHarness page;
  ASSERT_TRUE(page.wait_until("testSurface.keyRestored"));
  ASSERT_TRUE(service.start().has_value());

  page.run(R"JS(
    const settle = (name, p) => {
      window[name] = 'waiting';
      p.then((v) => { window[name] = { ok: v }; }, (e) => { window[name] = { err: e }; });
    };
    window.settleAs = settle;
    settle('__held', testSurface.invoke('secret_set', { name: 'qn_held', value: 'behind a prompt' }));
    settle('__behind', testSurface.invoke('secret_set', { name: 'qn_held', value: 'after it' }));
    return null;)JS");
  ASSERT_TRUE(pump_until([&] { return service.prompts_shown() == 1; }, 10s)) << "the store never reached the prompt";

  page.run("window.settleAs('__autostart', testSurface.invoke('autostart_set', { state: 'on' })); return null;");
  EXPECT_TRUE(page.wait_until("window.__autostart !== 'waiting'", 1s)) << "autostart_set waited behind the store";
  EXPECT_EQ(page.run("return window.__autostart;"), json({{"ok", true}}));
  EXPECT_EQ(outcome(commands::autostart_get()), json(true)) << "the entry was not written";
  EXPECT_EQ(page.run("return [window.__held, window.__behind];"), json({"waiting", "waiting"}));
  EXPECT_EQ(service.items_created(), 1) << "the second store did not wait for the first";
  EXPECT_EQ(page.run("return await testSurface.invoke('autostart_set', { state: 'off' });"), json(false));

  service.answer_prompts();
  EXPECT_TRUE(page.wait_until("window.__held !== 'waiting' && window.__behind !== 'waiting'", 10s))
      << "the stores did not end once the prompts were answered";
  EXPECT_EQ(page.run("return [window.__held, window.__behind];"), json({{{"ok", nullptr}}, {{"ok", nullptr}}}));
  EXPECT_EQ(service.items_created(), 2);
  for (const auto& e : page.page_errors()) ADD_FAILURE() << "page error: " << e;
}

}  // namespace
}  // namespace quiltane::test
