// The Earn view's settings in the real page: restored at load, saved at every
// change (six in local storage, the image key in the Secret Service of the
// test's world), the capability chips, and the image key's rules: stored only
// when it changed, never an older value after a newer one, moved out of local
// storage when an earlier version left it there, and never written to disk by
// the web view.
//
// A restart is a second harness on the same data directory, in the same
// process, after the first one is gone. The web view's local storage lives in
// WebKit's network process, which the harnesses of one process share, so the
// second page reads what the first wrote whether or not it has reached the disk
// yet; repeated restarts in one process never lost a value. Only the on-disk
// check waits for WebKit to write its files.
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "commands/secret_store.h"
#include "page_harness.h"
#include "secret_service_world.h"
#include "stub_model_server.h"

namespace quiltane::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const char* const kSixFields[] = {"e-id", "e-base", "e-model", "e-vision", "e-imgbase", "e-imgmodel"};
constexpr const char* kKeyName = "qn_e-imgkey";
const std::vector<std::string> kFiveModels = {"llama3.2:latest", "qwen2.5:7b", "mistral:7b", "gemma2:9b", "phi3:mini"};

// Script helpers put in front of every snippet run in the page. `edit` is one
// keystroke, paste or deletion: the field takes the new value and gets one
// input event, as when a person edits it.
constexpr const char* kPrelude = R"JS(
const edit = (id, value) => { const f = $(id); f.value = value; f.dispatchEvent(new Event('input', { bubbles: true })); };
const typeInto = (id, text) => { for (const ch of text) edit(id, $(id).value + ch); };
const chipsOn = () => [...$('e-caps').children].filter((c) => c.classList.contains('on')).map((c) => c.textContent);
const chips = () => [...$('e-caps').children].map((c) => ({ tag: c.tagName, cls: c.className, text: c.textContent }));
const fields = () => Object.fromEntries(testSurface.CFG.map((id) => [id, $(id).value]));
const allEntries = () => {
  const out = {};
  for (let i = 0; i < localStorage.length; i++) out[localStorage.key(i)] = localStorage.getItem(localStorage.key(i));
  return out;
};
const settings = () => Object.fromEntries(Object.entries(allEntries()).filter(([name]) => name.startsWith('qn_')));
// Key stores are carried out one after another in call order, so once this
// store has answered, every store the page made before it has too.
const fenceStores = () => testSurface.invoke('secret_set', { name: 'qn_test-fence', value: '' }).catch(() => null);
)JS";

std::string js_string(const std::string& text) { return json(text).dump(); }

json keyring(const std::string& name) {
  const CommandResult result = commands::secret_get(name);
  if (!result) return json{{"error", result.error()}};
  return *result;
}

// Removes the image key from the keyring, so that each test starts as on a
// desktop where the program never ran.
void forget_key() {
  static const SecretSchema schema = {
      "network.orvik.quiltane.Setting",
      SECRET_SCHEMA_NONE,
      {{"app", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
  };
  GError* error = nullptr;
  secret_password_clear_sync(&schema, nullptr, &error, "app", "network.orvik.quiltane", "setting", kKeyName, nullptr);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error) g_error_free(error);
  ASSERT_EQ(keyring(kKeyName), json(nullptr));
}

class SettingsPage : public ::testing::Test {
 protected:
  fs::path data_dir = make_temp_dir("quiltane-settings");
  std::unique_ptr<PageHarness> page;

  void TearDown() override {
    stop();
    std::error_code ignored;
    fs::remove_all(data_dir, ignored);
  }

  void start() {
    HarnessOptions options;
    options.data_dir = data_dir;
    page = std::make_unique<PageHarness>(options);
  }
  // Closes the window; the page must not have reported any error.
  void stop() {
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
    page.reset();
  }
  void restart() {
    stop();
    start();
  }

  json js(const std::string& body, std::chrono::milliseconds timeout = 20s) {
    return page->run(std::string(kPrelude) + body, timeout);
  }
  bool wait_js(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    return page->wait_until("(() => {" + std::string(kPrelude) + "return " + expression + ";})()", timeout);
  }
  void edit(const std::string& id, const std::string& value) {
    js("edit(" + js_string(id) + ", " + js_string(value) + ");");
  }
  void type_into(const std::string& id, const std::string& text) {
    js("typeInto(" + js_string(id) + ", " + js_string(text) + ");");
  }
  json field(const std::string& id) { return js("return $(" + js_string(id) + ").value;"); }
  json settings() { return js("return settings();"); }
  bool log_has(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    return wait_js("$('log').textContent.includes(" + js_string(text) + ")", timeout);
  }

  // Waits until the image-key routine is idle (no store running or waiting)
  // and every store it made has answered; gives what the keyring then holds.
  json settled_key() {
    EXPECT_TRUE(
        wait_js("testSurface.keyRestored && testSurface.keyInFlight === null && testSurface.keyPending === null"))
        << "the image-key stores did not settle";
    js("await fenceStores();");
    return keyring(kKeyName);
  }
  bool wait_keyring(const std::string& value, std::chrono::milliseconds timeout = 20s) {
    return pump_until([&] { return keyring(kKeyName) == json(value); }, timeout);
  }
};

// Tests that need the Secret Service of the default world.
class Settings : public SettingsPage {
 protected:
  void SetUp() override {
    if (!world_has_secret_service()) GTEST_SKIP() << "this world has no Secret Service";
    forget_key();
  }
};

// Tests for a desktop without a Secret Service.
class SettingsWithoutSecretService : public SettingsPage {
 protected:
  void SetUp() override {
    if (world_has_secret_service()) GTEST_SKIP() << "this world has a Secret Service";
  }
};

// A stub Ollama server on the default endpoint, listing `models` (through
// its rules, so that a test can change the list later).
std::unique_ptr<tools::StubModelServer> model_server(const std::vector<std::string>& models) {
  tools::StubModelOptions options;
  options.port = 11434;
  auto server = std::make_unique<tools::StubModelServer>(options);
  auto started = server->start();
  EXPECT_TRUE(started.has_value()) << (started ? "" : started.error());
  EXPECT_TRUE(server->set_rules({{"models", models}}).has_value());
  return server;
}

// ---------------------------------------------------------------- restore and save

TEST_F(Settings, FirstStartShowsTheDefaults) {
  start();
  const std::string snapshot = R"JS(
    return {
      fields: fields(),
      options: [...$('e-model').options].map((o) => [o.value, o.text]),
      selected: $('e-model').selectedOptions[0].text,
      chips: chips(),
    };)JS";
  const json expected = {
      {"fields",
       {{"e-id", ""},
        {"e-base", "http://127.0.0.1:11434"},
        {"e-model", ""},
        {"e-vision", ""},
        {"e-imgbase", ""},
        {"e-imgmodel", ""},
        {"e-imgkey", ""}}},
      {"options", json::array({json::array({"", "detecting…"})})},
      {"selected", "detecting…"},
      {"chips",
       {{{"tag", "SPAN"}, {"cls", "cap on"}, {"text", "text"}},
        {{"tag", "SPAN"}, {"cls", "cap"}, {"text", "image"}},
        {{"tag", "SPAN"}, {"cls", "cap"}, {"text", "image-gen"}}}},
  };
  EXPECT_EQ(js(snapshot), expected) << "at load";
  // No model server listens: the first detection fails and changes nothing.
  ASSERT_TRUE(log_has("could not reach a local model"));
  EXPECT_EQ(js(snapshot), expected) << "after the first detection";
}

TEST_F(Settings, EveryValueSurvivesARestart) {
  auto server = model_server(kFiveModels);
  start();
  ASSERT_TRUE(log_has("found 5 model(s)"));

  // Stored exactly as typed: blanks, case and non-ASCII text stay.
  const std::map<std::string, std::string> typed = {
      {"e-id", "0xA1b2C3 Worker Ärger"}, {"e-base", " http://127.0.0.1:11434/ "}, {"e-model", "mistral:7b"},
      {"e-vision", " llava:7b "},        {"e-imgbase", "http://127.0.0.1:7860"},  {"e-imgmodel", "SDXL Turbo"},
  };
  for (const auto& [id, value] : typed) edit(id, value);
  type_into("e-imgkey", "sk-persist-éü-42");
  ASSERT_TRUE(wait_keyring("sk-persist-éü-42"));

  restart();
  // The six local-storage fields are there at once; the key once fetched.
  for (const auto& [id, value] : typed) {
    EXPECT_EQ(field(id), json(value)) << id;
  }
  EXPECT_TRUE(wait_js("$('e-imgkey').value === " + js_string("sk-persist-éü-42"))) << field("e-imgkey");
  EXPECT_EQ(js("await testSurface.refreshAdmission(); return chipsOn();"), json({"text", "image", "image-gen"}));

  json expected_settings = json::object();
  for (const auto& [id, value] : typed) expected_settings["qn_" + id] = value;
  EXPECT_EQ(settings(), expected_settings) << "the key must not be in local storage";
}

// An entry that exists counts, even when empty: an emptied endpoint does not
// come back as the default, and an emptied key does not bring the old one back.
TEST_F(Settings, EmptiedFieldsComeBackEmpty) {
  ASSERT_TRUE(commands::secret_set(kKeyName, "old key").has_value());
  start();
  ASSERT_TRUE(wait_js("$('e-imgkey').value === 'old key'"));
  edit("e-base", "");
  for (const char* value : {"old ke", "old k", "old ", ""}) edit("e-imgkey", value);
  EXPECT_EQ(settled_key(), json(""));

  restart();
  ASSERT_TRUE(wait_js("testSurface.keyRestored"));
  EXPECT_EQ(field("e-base"), json(""));
  EXPECT_EQ(field("e-imgkey"), json(""));
  EXPECT_EQ(settings()["qn_e-base"], json(""));
}

TEST_F(Settings, StoredModelThirdOfFiveIsShownAtOnceAndKeptByDetection) {
  auto server = model_server(kFiveModels);
  start();
  ASSERT_TRUE(log_has("found 5 model(s)"));
  edit("e-model", "mistral:7b");
  ASSERT_EQ(settings()["qn_e-model"], json("mistral:7b"));

  // The server answers the model list late, so the restored list can be seen
  // before the first detection has finished.
  ASSERT_TRUE(
      server
          ->set_rules({{"models", kFiveModels}, {"rules", {{{"match", {{"path", "/api/tags"}}}, {"delay_ms", 6000}}}}})
          .has_value());
  restart();
  const json at_once = js(R"JS(
    return { value: $('e-model').value, text: $('e-model').selectedOptions[0].text,
             detected: $('log').textContent.includes('found 5 model(s)') };)JS");
  ASSERT_EQ(at_once["detected"], false) << "the detection finished before the check; it proves nothing";
  EXPECT_EQ(at_once["value"], "mistral:7b");
  EXPECT_EQ(at_once["text"], "mistral:7b");

  ASSERT_TRUE(log_has("found 5 model(s)"));
  EXPECT_EQ(js("return [...$('e-model').options].map((o) => o.value);"), json(kFiveModels));
  EXPECT_EQ(field("e-model"), json("mistral:7b"));
  EXPECT_EQ(settings()["qn_e-model"], json("mistral:7b"));
}

TEST_F(Settings, StoredModelTheServerNoLongerListsGivesWayToItsFirst) {
  auto server = model_server(kFiveModels);
  start();
  ASSERT_TRUE(log_has("found 5 model(s)"));
  edit("e-model", "gemma2:9b");

  // A late model list keeps the restored choice in view until the check has run.
  ASSERT_TRUE(server
                  ->set_rules({{"models", {"qwen3:8b", "llama3.1:8b"}},
                               {"rules", {{{"match", {{"path", "/api/tags"}}}, {"delay_ms", 3000}}}}})
                  .has_value());
  restart();
  const json before = js("return { value: $('e-model').value, detected: $('log').textContent.includes('found 2') };");
  ASSERT_EQ(before["detected"], false) << "the detection finished before the check; it proves nothing";
  EXPECT_EQ(before["value"], json("gemma2:9b")) << "before the detection";
  ASSERT_TRUE(log_has("found 2 model(s)")) << js("return $('log').textContent;");
  EXPECT_EQ(field("e-model"), json("qwen3:8b"));
  EXPECT_EQ(settings()["qn_e-model"], json("qwen3:8b")) << "the detection saves its choice";
}

// ---------------------------------------------------------------- chips and saving

// "image-gen" needs an image endpoint that local_http would admit: the chips
// follow each keystroke once the native side has judged the address. Which
// fields offer what, trimmed, is in tests/page_logic/caps.test.mjs.
TEST_F(Settings, ChipsFollowEachKeystrokeWithTrimmedFields) {
  start();
  struct Step {
    const char* what;
    const char* id;
    const char* value;
    json on;
  } steps[] = {
      {"a vision model after blanks", "e-vision", " \t l", {"text", "image"}},
      {"an image endpoint that local_http admits",
       "e-imgbase",
       "http://127.0.0.1:7860",
       {"text", "image", "image-gen"}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const json got = js("edit(" + js_string(step.id) + ", " + js_string(step.value) +
                        "); await testSurface.refreshAdmission();"
                        " return { on: chipsOn(), names: chips().map((c) => c.text), caps: testSurface.caps() };");
    EXPECT_EQ(got["on"], step.on);
    EXPECT_EQ(got["caps"], step.on) << "the list offered to the coordinator";
    EXPECT_EQ(got["names"], json({"text", "image", "image-gen"}));
  }
}

// One input event in any of the seven fields writes all six local-storage
// entries anew (here: after they were removed) and redraws the chips.
TEST_F(Settings, OneKeystrokeRewritesAllSixEntries) {
  start();
  std::map<std::string, std::string> values = {
      {"e-id", "worker-1"},  {"e-base", "http://127.0.0.1:11434"},     {"e-model", ""},
      {"e-vision", "llava"}, {"e-imgbase", "http://127.0.0.1:7860/v"}, {"e-imgmodel", "sdxl"}};
  for (const auto& [id, value] : values) edit(id, value);
  edit("e-imgkey", "key-");

  for (const char* id : {"e-id", "e-base", "e-model", "e-vision", "e-imgbase", "e-imgmodel", "e-imgkey"}) {
    SCOPED_TRACE(id);
    const bool is_list = std::string(id) == "e-model";
    const std::string input = is_list ? "edit('e-model', $('e-model').value);"  // the same choice again
                                      : "edit(" + js_string(id) + ", $(" + js_string(id) + ").value + 'x');";
    const json got = js(R"JS(
      for (const id of testSurface.CFG) localStorage.removeItem('qn_' + id);
      $('e-caps').replaceChildren();
      )JS" + input + R"JS(
      await testSurface.refreshAdmission();
      return { settings: settings(), chips: chipsOn() };)JS");
    if (!is_list && values.contains(id)) values[id] += "x";
    json expected = json::object();
    for (const char* six : kSixFields) expected[std::string("qn_") + six] = values[six];
    EXPECT_EQ(got["settings"], expected);
    EXPECT_EQ(got["chips"], json({"text", "image", "image-gen"}));
  }
}

// ---------------------------------------------------------------- the image key

// The key is stored only when it differs from the value last stored or
// fetched: saves caused by the other fields leave the keyring alone. Changing
// the keyring behind the page's back makes a needless store visible. The
// rule's cases are in tests/page_logic/key_store.test.mjs.
TEST_F(Settings, KeyIsStoredOnlyWhenItChanged) {
  ASSERT_TRUE(commands::secret_set(kKeyName, "restored key").has_value());
  start();
  ASSERT_TRUE(wait_js("$('e-imgkey').value === 'restored key'"));

  struct Step {
    const char* what;
    const char* id;
    const char* value;
    const char* key_before;  // set in the keyring by someone else first
    const char* expected;    // what the keyring holds once the page's stores are done
  } steps[] = {
      {"another field after the fetch", "e-id", "w", "changed elsewhere", "changed elsewhere"},
      {"a key keystroke", "e-imgkey", "restored key+", nullptr, "restored key+"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.key_before) {
      ASSERT_TRUE(commands::secret_set(kKeyName, step.key_before).has_value());
    }
    edit(step.id, step.value);
    EXPECT_EQ(settled_key(), json(step.expected));
  }
}

// Stores never overlap and a newer value is never overwritten by an older
// one: after any burst of edits the keyring ends with the field's last value.
// The native side runs stores one after another anyway, so the page's own part
// is watched at its door: it never has two stores out at once, and a burst
// typed in one go costs at most the store running and one for the last value.
// More bursts, against a store the test answers, are in
// tests/page_logic/key_store.test.mjs.
TEST_F(Settings, RapidKeyEditsEndWithTheLatestValue) {
  start();
  ASSERT_TRUE(wait_js("testSurface.keyRestored"));
  js(R"JS(
    const real = testSurface.invoke;
    window.__stores = { sent: 0, out: 0, most: 0 };
    testSurface.invoke = (cmd, args) => {
      if (cmd !== 'secret_set' || args.name !== 'qn_e-imgkey') return real(cmd, args);
      const s = window.__stores;
      s.sent += 1;
      s.out += 1;
      s.most = Math.max(s.most, s.out);
      const call = real(cmd, args);
      call.then(() => { s.out -= 1; }, () => { s.out -= 1; });
      return call;
    };)JS");
  auto prefixes = [](const std::string& text) {
    std::vector<std::string> out;
    for (size_t n = 1; n <= text.size(); ++n) out.push_back(text.substr(0, n));
    return out;
  };
  const std::string fifty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWX";
  struct Case {
    const char* what;
    std::vector<std::string> values;  // the field's value after each keystroke
    int pause_ms;                     // between keystrokes
    int most_stores;                  // stores the page may send for the burst
  } cases[] = {
      {"50 keystrokes in one go", prefixes(fifty), 0, 2},
      {"50 keystrokes 2 ms apart", prefixes("z" + fifty.substr(1)), 2, 50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    js("window.__stores.sent = 0; window.__stores.most = 0;");
    const json got =
        js("const values = " + json(c.values).dump() + ";" + "for (const v of values) { edit('e-imgkey', v); if (" +
               std::to_string(c.pause_ms) + ") await new Promise((r) => setTimeout(r, " + std::to_string(c.pause_ms) +
               ")); }" + "return $('e-imgkey').value;",
           60s);
    EXPECT_EQ(got, json(c.values.back()));
    EXPECT_EQ(settled_key(), json(c.values.back()));
    EXPECT_EQ(settings().count(kKeyName), 0u);
    const json stores = js("return window.__stores;");
    EXPECT_EQ(stores["most"], 1) << "stores overlapped: " << stores;
    EXPECT_LE(stores["sent"].get<int>(), c.most_stores) << stores;
  }
}

// While the restore's fetch is still waiting for the Secret Service, what the
// user types into the key field wins over the value the fetch brings back. The
// keyring daemon is held stopped (SIGSTOP) until the user has typed.
TEST_F(Settings, KeyTypedBeforeTheRestoreFinishedWins) {
  ASSERT_TRUE(commands::secret_set(kKeyName, "stored before").has_value());

  const auto daemon = secret_service_pid();
  ASSERT_TRUE(daemon.has_value()) << daemon.error();
  HeldStopped keyring_daemon(*daemon);
  ASSERT_TRUE(keyring_daemon.stopped());

  start();
  ASSERT_EQ(js("return testSurface.keyRestored;"), json(false)) << "the restore finished with the keyring stopped";
  type_into("e-imgkey", "typed early");
  keyring_daemon.resume();

  EXPECT_EQ(settled_key(), json("typed early"));
  EXPECT_EQ(field("e-imgkey"), json("typed early"));
}

TEST_F(Settings, KeyLeftInLocalStorageMovesToTheKeyring) {
  start();
  ASSERT_TRUE(wait_js("testSurface.keyRestored"));
  // What an earlier version of the page left behind.
  js("localStorage.setItem('qn_e-imgkey', 'legacy key');");

  restart();
  EXPECT_TRUE(wait_js("$('e-imgkey').value === 'legacy key'"));
  EXPECT_TRUE(wait_js("localStorage.getItem('qn_e-imgkey') === null"));
  EXPECT_EQ(keyring(kKeyName), json("legacy key"));

  restart();
  EXPECT_TRUE(wait_js("$('e-imgkey').value === 'legacy key'")) << "fetched from the keyring now";
  EXPECT_EQ(settings().count(kKeyName), 0u);
}

// The key typed in never reaches local storage, not even for a moment, and
// nothing the web view writes to its data directory holds it.
TEST_F(Settings, KeyIsNeverInLocalStorageNorInTheDataDirectory) {
  const std::string key = "sk-secret-9c41d7e2f0";
  const std::string marker = "marker-payout-5f2c9a7d";
  start();
  edit("e-id", marker);
  const json leaks = js("const key = " + js_string(key) + R"JS(;
    const leaks = [];
    for (const ch of key) {
      edit('e-imgkey', $('e-imgkey').value + ch);
      const typed = $('e-imgkey').value;
      for (const [name, value] of Object.entries(allEntries()))
        if (name === 'qn_e-imgkey' || (typed.length > 3 && (value.includes(typed) || name.includes(typed))))
          leaks.push(name);
    }
    return leaks;)JS");
  EXPECT_EQ(leaks, json::array());
  EXPECT_EQ(settled_key(), json(key));
  stop();

  // The payout address typed in the same run shows that local storage has
  // reached the disk before the directory is searched for the key.
  EXPECT_TRUE(pump_until([&] { return !files_holding(data_dir, marker).empty(); }, 60s))
      << "local storage never reached " << data_dir;
  EXPECT_EQ(files_holding(data_dir, key), std::vector<std::string>{});
}

// ---------------------------------------------------------------- no Secret Service

TEST_F(SettingsWithoutSecretService, KeyServesTheRunButIsNeverKept) {
  const std::string key = "sk-unkept-4e8a1b";
  const std::string marker = "marker-unkept-0d3f61";
  start();
  EXPECT_TRUE(wait_js("testSurface.keyRestored"));
  EXPECT_EQ(field("e-imgkey"), json(""));
  edit("e-id", marker);
  type_into("e-imgkey", key);
  edit("e-imgbase", "http://127.0.0.1:7860");
  js("await fenceStores();");
  EXPECT_EQ(field("e-imgkey"), json(key)) << "the key serves for the rest of the run";
  EXPECT_EQ(settings().count(kKeyName), 0u);
  EXPECT_EQ(js("await testSurface.refreshAdmission(); return chipsOn();"), json({"text", "image-gen"}));

  restart();
  EXPECT_TRUE(wait_js("testSurface.keyRestored"));
  EXPECT_EQ(field("e-imgkey"), json(""));
  EXPECT_EQ(field("e-id"), json(marker));
  EXPECT_EQ(settings().count(kKeyName), 0u);
  stop();

  EXPECT_TRUE(pump_until([&] { return !files_holding(data_dir, marker).empty(); }, 60s))
      << "local storage never reached " << data_dir;
  EXPECT_EQ(files_holding(data_dir, key), std::vector<std::string>{});
}

TEST_F(SettingsWithoutSecretService, KeyLeftInLocalStorageStaysUntilItCanMove) {
  start();
  ASSERT_TRUE(wait_js("testSurface.keyRestored"));
  js("localStorage.setItem('qn_e-imgkey', 'legacy key');");

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE("start " + std::to_string(run));
    restart();
    EXPECT_TRUE(wait_js("$('e-imgkey').value === 'legacy key'"));
    EXPECT_TRUE(wait_js("testSurface.keyRestored"));
    js("await fenceStores();");
    EXPECT_EQ(settings()[kKeyName], json("legacy key"));
    // A later save does not write the key into local storage either.
    edit("e-id", "w" + std::to_string(run));
    js("await fenceStores();");
    EXPECT_EQ(settings()[kKeyName], json("legacy key"));
  }
}

}  // namespace
}  // namespace quiltane::test
