// The image-key commands against the Secret Service of the test's own world
// (gnome-keyring on a private session bus): called directly, and through the
// bridge from the page. In the worlds without a Secret Service (a bus without
// one, or no bus at all) both commands must fail with an error string at once,
// and the page must carry on.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "commands/secret_store.h"
#include "page_harness.h"

namespace quiltane::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// ctest runs this program in three worlds; the ones without a Secret Service
// set QUILTANE_SECRET_SERVICE=absent (see settings.cmake). Unset: the default
// world of tests/isolated, with gnome-keyring.
bool world_has_secret_service() {
  const char* value = std::getenv("QUILTANE_SECRET_SERVICE");
  return value == nullptr || std::string(value) != "absent";
}

// A command result as JSON for comparisons: the value, or {"error": text}.
json outcome(const CommandResult& result) {
  if (result) return *result;
  return json{{"error", result.error()}};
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
  SecretCollection* collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                  SECRET_COLLECTION_NONE, nullptr, &error);
  ASSERT_NE(collection, nullptr) << (error ? error->message : "");
  const std::string collection_path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));

  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("app"), const_cast<char*>("network.orvik.quiltane"));
  g_hash_table_insert(attributes, const_cast<char*>("setting"), const_cast<char*>("qn_e-imgkey"));
  GList* items = secret_service_search_sync(
      service, nullptr, attributes,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
      nullptr, &error);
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
    const auto began = Clock::now();
    const CommandResult result = c.call();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
    ASSERT_FALSE(result.has_value()) << "succeeded with " << result->dump();
    EXPECT_FALSE(result.error().empty());
    EXPECT_LT(took, 5s) << "the failure took " << took.count() << " ms";
  }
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
    out.stored = await invoke('secret_set', { name: 'qn_page-a', value: 'from the page' });
    out.fetched = await invoke('secret_get', { name: 'qn_page-a' });
    out.native = await invoke('secret_get', { name: 'qn_page-native' });
    out.unknown = await invoke('secret_get', { name: 'qn_page-never-stored' });
    return out;)JS");
  EXPECT_EQ(got, json({{"stored", nullptr},
                       {"fetched", "from the page"},
                       {"native", "stored natively"},
                       {"unknown", nullptr}}));
  EXPECT_EQ(outcome(commands::secret_get("qn_page-a")), json("from the page"));
}

// Stores made back to back without waiting are carried out in call order, so
// the last one made is the one that stays.
TEST_F(SecretCommandsFromPage, ManyRapidStoresEndWithTheLastValue) {
  const json got = page->run(R"JS(
    const calls = [];
    for (let i = 0; i < 100; i++) calls.push(invoke('secret_set', { name: 'qn_page-rapid', value: 'value ' + i }));
    const results = await Promise.all(calls);
    return { allNull: results.every((r) => r === null),
             last: await invoke('secret_get', { name: 'qn_page-rapid' }) };)JS",
                              60s);
  EXPECT_EQ(got, json({{"allNull", true}, {"last", "value 99"}}));
  EXPECT_EQ(outcome(commands::secret_get("qn_page-rapid")), json("value 99"));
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
      store: await attempt(() => invoke('secret_set', { name: 'qn_e-imgkey', value: 'k' })),
      fetch: await attempt(() => invoke('secret_get', { name: 'qn_e-imgkey' })),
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
    await invoke('secret_set', { name: 'qn_fence', value: '' }).catch(() => {});
    return {
      key: key.value,
      vision: localStorage.getItem('qn_e-vision'),
      keyEntry: localStorage.getItem('qn_e-imgkey'),
      chips: [...$('e-caps').children].filter((c) => c.classList.contains('on')).map((c) => c.textContent),
    };)JS");
  EXPECT_EQ(after, json({{"key", "typed key"},
                         {"vision", "llava"},
                         {"keyEntry", nullptr},
                         {"chips", {"text", "image"}}}));
}

}  // namespace
}  // namespace quiltane::test
