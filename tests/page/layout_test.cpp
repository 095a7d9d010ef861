// The page as the user first meets it, in the real web view: the document
// head, the element tree, every text, the controls, the accessibility hooks,
// and the looks that a style regression would break, at the window's
// configured size (1180 x 820) and at its minimum (900 x 640).
//
// The static contract is read twice: from the document as served by the app
// scheme (parsed, nothing run), and from the live page where the page script
// leaves an element alone at load (the first health poll rewrites the pill
// text and the first model detection replaces the log placeholder).
//
// With QUILTANE_SCREENSHOT_DIR set, Screenshot.WindowAtBothSizes saves the window at
// both sizes there (layout-1180.png, layout-900.png).
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "page_harness.h"
#include "shell/page/app_scheme_serve.h"
#include "test_addresses.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

// A viewport in CSS pixels, as innerWidth and innerHeight report it. The same numbers are given to
// the harness options and to gtk_window_resize, and expect_viewport then checks that the page
// really got them.
struct Size {
  int width, height;
};
// GoogleTest finds this by argument-dependent lookup and prints a PageSize parameter with it, so a
// failing case reads 1180x820 rather than a dump of raw bytes.
void PrintTo(const Size& size, std::ostream* os) { *os << size.width << "x" << size.height; }
constexpr Size kConfigured{1180, 820};
constexpr Size kMinimum{900, 640};

// Gives `served`: the page exactly as the app scheme serves it, parsed but not
// run. (Its text comes from the app scheme's own serving: the page's policy
// lets it fetch from the coordinator only, not itself.)
std::string served_script() {
  const SchemeResponse response = serve_app_request("quiltane://localhost/", embedded_page_store());
  const std::string text(response.body.begin(), response.body.end());
  // Dumping the text as JSON turns it into a quoted and escaped JavaScript string literal, so
  // quotes and line breaks in the page cannot end it early. The line break at the end lets a
  // caller append its own script directly.
  return "const served = new DOMParser().parseFromString(" + json(text).dump() + ", 'text/html');\n";
}

// outline(doc, skip): the element tree under <body>, one entry per element in
// document order, indented by depth: the tag where it carries meaning (none
// for plain blocks: div, section, p; "h" for a heading below the first level),
// then #id, .classes (sorted), and the attributes that script and labels rely
// on. Children of the elements whose ids are in `skip` are left out.
constexpr const char* kOutline = R"JS(
  const outline = (doc, skip) => {
    const generic = ['DIV', 'SECTION', 'P'];
    const out = [];
    const walk = (parent, depth) => {
      for (const el of parent.children) {
        if (el.tagName === 'SCRIPT') continue;
        let entry = ' '.repeat(depth * 2);
        if (!generic.includes(el.tagName)) entry += /^H[2-6]$/.test(el.tagName) ? 'h' : el.tagName.toLowerCase();
        if (el.id) entry += '#' + el.id;
        entry += [...el.classList].sort().map((c) => '.' + c).join('');
        for (const attr of ['data-v', 'for', 'title']) {
          if (el.hasAttribute(attr)) entry += '[' + attr + '=' + el.getAttribute(attr) + ']';
        }
        if (el.tagName === 'INPUT') entry += '[type=' + el.getAttribute('type') + ']';
        out.push(entry);
        if (!skip.includes(el.id)) walk(el, depth + 1);
      }
    };
    walk(doc.body, 0);
    return out;
  };
)JS";

// The result outline must give for the served document. Two blanks stand for one level, so "
// span.dot" is at depth 2: inside .brand, inside header.bar. Classes are sorted, which is why the
// Earn tab reads button.on.tab whatever order the markup has them in. ElementTreeInDocumentOrder
// compares the whole list, so an element added, moved or nested differently in the page needs the
// same change here.
const std::vector<std::string> kTree = {
    "header.bar",
    "  .brand",
    "    span.dot",
    "    b",
    "  nav.tabs",
    "    button.on.tab[data-v=earn]",
    "    button.tab[data-v=ask]",
    "    button.tab[data-v=wallet]",
    "  .sp",
    "  .netpill",
    "    span#net-d.d",
    "    span#net-t",
    "main.views",
    "  #v-earn.earn.on.view",
    "    .cfg",
    "      h1",
    "      .lede",
    "      .fld",
    "        label[for=e-id]",
    "        input#e-id[type=text]",
    "        .hint",
    "      .fld",
    "        label[for=e-base]",
    "        input#e-base[type=text]",
    "        .hint",
    "        #e-base-why.hint.why",
    "      .fld",
    "        label[for=e-model]",
    "        .row2",
    "          select#e-model",
    "            option",
    "          button#e-detect.startbtn",
    "      details.adv",
    "        summary",
    "        .fld",
    "          label[for=e-vision]",
    "          input#e-vision[type=text]",
    "          .hint",
    "        .fld",
    "          label[for=e-imgbase]",
    "          input#e-imgbase[type=text]",
    "          #e-imgbase-why.hint.why",
    "        .row2",
    "          .fld",
    "            label[for=e-imgmodel]",
    "            input#e-imgmodel[type=text]",
    "          .fld",
    "            label[for=e-imgkey]",
    "            input#e-imgkey[type=password]",
    "      #e-caps.caps",
    "      details#e-when.adv.when",
    "        summary",
    "        .chk",
    "          input#e-autorun[type=checkbox]",
    "          label[for=e-autorun]",
    "        .chk",
    "          input#e-session[type=checkbox]",
    "          label[for=e-session]",
    "        .chk",
    "          input#e-onbattery[type=checkbox]",
    "          label[for=e-onbattery]",
    "        #e-battery-note.hint",
    "        .chk",
    "          input#e-inuse[type=checkbox]",
    "          label[for=e-inuse]",
    "        .chk.sub",
    "          label#e-idlemin-a[for=e-idlemin]",
    "          input#e-idlemin[type=number]",
    "          label#e-idlemin-b[for=e-idlemin]",
    "        #e-idle-note.hint",
    "        .chk",
    "          input#e-hours[type=checkbox]",
    "          label[for=e-hours]",
    "        .chk.hours.sub",
    "          input#e-hours-from[type=time]",
    "          span",
    "          input#e-hours-to[type=time]",
    "        #e-hours-note.hint",
    "        .chk",
    "          input#e-keep[type=checkbox]",
    "          label[for=e-keep]",
    "        .chk",
    "          input#e-awake[type=checkbox]",
    "          label[for=e-awake]",
    "        #e-awake-note.hint",
    "        .chk",
    "          input#e-notify[type=checkbox]",
    "          label[for=e-notify]",
    "      button#e-toggle.startbtn",
    "      .note",
    "    .emain",
    "      .stats",
    "        .stat",
    "          .k",
    "          .v",
    "            span#s-earned",
    "            small",
    "          #s-earn-rate.r",
    "        .stat",
    "          .k",
    "          #s-tasks.v",
    "          #s-task-rate.r",
    "          #s-last.r",
    "        .stat",
    "          .k",
    "          #s-workers.v",
    "      .day",
    "        .hd",
    "          .k",
    "          .lg",
    "            i.a",
    "            i.f",
    "          #s-model.m",
    "        svg#s-chart",
    "        .ax",
    "          span",
    "          span",
    "      .status",
    "        span#run-d.d",
    "        span#run-t",
    "      h.logk",
    "      #log.log",
    "        .empty",
    "  #v-ask.view",
    "    h1.visually-hidden",
    "  #v-wallet.view",
    "    h1.visually-hidden",
};

// Every text the user sees at load, by selector, in document order.
struct TextRow {
  // May match several elements. The row's texts then hold one entry for each match, in document
  // order, so an extra or a missing match fails the row as much as a wrong word does.
  const char* selector;
  std::vector<std::string> texts;
  bool live;  // also unchanged in the live page (nothing at load rewrites it)
};

// Texts are compared as textContent, before any styling, so captions that show in capitals stand
// here in mixed case. An element's text includes that of its children, and rows may overlap:
// ".stat .v" gives "0 OVK" for the first figure, while "#s-earned" and ".stat .v small" give its
// two parts, "0" and "OVK".
const std::vector<TextRow> kTexts = {
    {"title", {"ORVIK Quiltane"}, true},
    {".brand b", {"Quiltane"}, true},
    {".tab", {"Earn", "Ask", "Wallet"}, true},
    {"#net-t", {"checking network"}, false},
    {".cfg h1", {"Earn"}, true},
    {".lede",
     {"Run a model on this machine, join the Quiltane network, and earn OVK for verified AI work. Your model never "
      "leaves your computer, and a worker never fabricates an answer."},
     true},
    {".fld label",
     {"Payout address or worker name", "Local model endpoint", "Text model", "Vision model (reads images)",
      "Image endpoint (creates images)", "Image model", "Image key"},
     true},
    {".hint:not(.why)",
     {"Earnings accrue to this id. Use your OVK address so payouts can reach you.",
      "Ollama by default. Any local OpenAI-compatible server works.", "Leave blank if you do not want image tasks.",
      "Battery state is not available.", "Idle time is not available on this desktop.", "Same start and end: all day.",
      "Not available: this computer has no logind."},
     true},
    {".hint.why", {"", ""}, true},
    {"#e-model option", {"detecting\u2026"}, true},
    {"#e-detect", {"Detect"}, true},
    {".adv summary", {"Vision and image creation (optional)", "When to earn"}, true},
    {".chk label",
     {"Start earning when the program starts", "Start with my session", "Pause on battery power",
      "Pause while I use the computer", "after", "minutes idle", "Earn only between",
      "Keep earning when the window is closed", "Keep the computer awake while earning", "Tell me when earning stops"},
     true},
    {".hours span", {"and"}, true},
    {"#e-toggle", {"Start earning"}, true},
    {".note",
     {"Rewards are for verified work only, paid from each task's fee. On-chain settlement and batch payouts are "
      "operator run. Nothing is minted. Information, not financial advice."},
     true},
    {".stat .k", {"Earned", "Tasks done", "Models online"}, true},
    {".stat .v", {"0 OVK", "0", "\u2013"}, true},
    {"#s-earned", {"0"}, true},
    {".stat .v small", {"OVK"}, true},
    {".stat .r", {"\u2013 OVK/h", "\u2013/h", "none answered yet"}, true},
    {".day .k", {"Last 24 hours"}, true},
    {".day .lg", {"answered failed"}, true},
    {"#s-model", {"model: no task answered yet"}, true},
    {".day .ax span", {"24 h ago", "now"}, true},
    {"#run-t", {"Idle. Set a model and press Start."}, true},
    {".logk", {"Activity"}, true},
    {"#log .empty", {"Worker activity will appear here."}, false},
};

// Opens a fresh page at the configured size for each test and, when the test ends, turns the
// script errors the page collected into failures. open builds a new harness; resize keeps the page
// and its state and changes only the window. Both wait for the viewport to reach the new size, so
// geometry read afterwards belongs to that size.
class Layout : public ::testing::Test {
 protected:
  std::unique_ptr<PageHarness> page;

  void SetUp() override { open(kConfigured); }

  void TearDown() override {
    // TearDown runs even when SetUp skipped the test. A skipped Screenshot test never calls open,
    // so there is no page to ask for errors.
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }

  void open(Size size) {
    HarnessOptions options;
    options.width = size.width;
    options.height = size.height;
    page = std::make_unique<PageHarness>(options);
    expect_viewport(size);
  }

  void resize(Size size) {
    gtk_window_resize(GTK_WINDOW(page->window()), size.width, size.height);
    expect_viewport(size);
  }

  void expect_viewport(Size size) {
    // Completes the expression begun in the wait below. For 1180 x 820 the page evaluates
    // "innerWidth === 1180 && innerHeight === 820", so both sides must match at the same moment.
    const std::string want = std::to_string(size.width) + " && innerHeight === " + std::to_string(size.height);
    // The assertion returns from this helper only. When it fails during SetUp, GoogleTest does not
    // run the test body; when it fails in a resize made by the body, the body goes on and its
    // later checks may fail as well.
    ASSERT_TRUE(page->wait_until("innerWidth === " + want))
        << "viewport never became " << size.width << "x" << size.height << "; it is "
        << page->run("return [innerWidth, innerHeight];").dump();
  }
};

TEST_F(Layout, HeadDeclaresLanguageCharsetTitleAndViewport) {
  // Each pair holds the served value first and the live one second. The charset pair differs in
  // spelling because the two are read differently: the served one is the attribute as written, the
  // live one is document.characterSet, which gives the encoding's standard name, "UTF-8".
  const json head = page->run(served_script() + R"JS(
    const viewport = (doc) => { const m = doc.querySelector('meta[name=viewport]'); return m && m.content; };
    const charset = (doc) => { const m = doc.querySelector('meta[charset]'); return m && m.getAttribute('charset'); };
    return {
      lang: [served.documentElement.lang, document.documentElement.lang],
      charset: [charset(served), document.characterSet],
      title: [served.title, document.title],
      viewport: [viewport(served), viewport(document)],
      headChildren: [...served.head.children].map((e) => e.tagName),
    };
  )JS");
  struct Row {
    const char* key;
    // A braced list of strings becomes a JSON array, so {"en", "en"} compares equal to the
    // two-element array the script returns under the same key.
    json expected;
  } rows[] = {
      {"lang", {"en", "en"}},
      {"charset", {"utf-8", "UTF-8"}},
      {"title", {"ORVIK Quiltane", "ORVIK Quiltane"}},
      {"viewport", {"width=device-width,initial-scale=1", "width=device-width,initial-scale=1"}},
      // Style inline in the head; nothing else is loaded from there.
      {"headChildren", {"META", "META", "TITLE", "STYLE"}},
  };
  for (const auto& row : rows) EXPECT_EQ(head[row.key], row.expected) << row.key;
}

TEST_F(Layout, ElementTreeInDocumentOrder) {
  // The skip list is used for the live page only. It hides the children of #e-caps, #log and
  // #s-chart, but not those elements themselves, so their own entries must still be in place.
  const json trees = page->run(served_script() + kOutline + R"JS(
    return {
      served: outline(served, []),
      live: outline(document, ['e-caps', 'log', 's-chart']),
      scripts: [...served.body.children].filter((e) => e.tagName === 'SCRIPT').length,
      lastIsScript: served.body.lastElementChild.tagName === 'SCRIPT',
    };
  )JS");
  const auto& expected = kTree;
  EXPECT_EQ(trees["served"].get<std::vector<std::string>>(), expected);

  // The live page: the same tree, except what script fills (chips) or rewrites (the log's content).
  auto live_expected = expected;
  // erase removes every equal entry, and the log placeholder is the only one with this text and
  // depth. The other two skipped elements have no children in kTree, so nothing else has to go. A
  // second .empty at the same depth would be dropped here too.
  std::erase(live_expected, "        .empty");
  EXPECT_EQ(trees["live"].get<std::vector<std::string>>(), live_expected);

  // One inline script, after all markup.
  EXPECT_EQ(trees["scripts"], 1);
  EXPECT_EQ(trees["lastIsScript"], true);
}

TEST_F(Layout, EveryVisibleTextAtLoad) {
  json selectors = json::array();
  // All selectors go to the page in one array, so index i in both the "served" and the "live"
  // result belongs to row i of kTexts.
  for (const auto& row : kTexts) selectors.push_back(row.selector);
  // The brand is read through childNodes, which unlike children includes text nodes. A blank or
  // line break between its parts would therefore appear as an entry of its own and fail the
  // comparison.
  const json texts = page->run(served_script() + "const selectors = " + selectors.dump() + R"JS(;
    const read = (doc) => selectors.map((s) => [...doc.querySelectorAll(s)].map((e) => e.textContent));
    const brand = (doc) => [...doc.querySelector('.brand').childNodes].map((n) =>
        n.nodeType === Node.TEXT_NODE ? 'text ' + n.data : n.tagName.toLowerCase() + ' ' + n.textContent);
    return { served: read(served), live: read(document), brand: [brand(served), brand(document)] };
  )JS");
  for (size_t i = 0; i < kTexts.size(); ++i) {
    SCOPED_TRACE(kTexts[i].selector);
    EXPECT_EQ(texts["served"][i].get<std::vector<std::string>>(), kTexts[i].texts) << "as served";
    // Rows marked false are checked in the served document only. Their live text depends on how
    // far the first health poll and model detection have got by the time it is read.
    if (kTexts[i].live) {
      EXPECT_EQ(texts["live"][i].get<std::vector<std::string>>(), kTexts[i].texts) << "live";
    }
  }
  // The brand: the mark, the word "ORVIK", the product word in a bold element;
  // no blank between them in the markup (the row's gap makes it).
  const json brand = {"span ", "text ORVIK", "b Quiltane"};
  // The mark is an empty span, so its entry is the tag name, one blank and nothing more: "span ".
  EXPECT_EQ(texts["brand"][0], brand) << "as served";
  EXPECT_EQ(texts["brand"][1], brand) << "live";
}

TEST_F(Layout, ControlsAtLoad) {
  // Fresh data directory and key store: every field shows the markup's value.
  struct Field {
    const char* id;
    const char* type;
    const char* value;
    // getAttribute returns null for a missing attribute, which arrives as JSON null and equals the
    // nullptr given for e-base. An empty placeholder would arrive as "" and fail.
    json placeholder;  // null: none
  } fields[] = {
      {"e-id", "text", "", "orvik:\u2026 (or a name)"},
      {"e-base", "text", "http://127.0.0.1:11434", nullptr},
      {"e-vision", "text", "", "e.g. llava"},
      {"e-imgbase", "text", "", "https://\u2026/v1 (OpenAI-compatible)"},
      {"e-imgmodel", "text", "", "gpt-image-1"},
      {"e-imgkey", "password", "", "key"},
  };
  for (const auto& field : fields) {
    SCOPED_TRACE(field.id);
    // label.control follows the label's "for" to the element it really labels, so comparing it
    // with el checks the link in both directions. Comparing the nearest .fld of both also demands
    // that the caption stands in the same block as its field.
    const json got = page->run(std::string("const el = $('") + field.id + R"JS(');
      const label = document.querySelector('label[for="' + el.id + '"]');
      return {
        type: el.type, value: el.value, spellcheck: el.spellcheck, spellAttr: el.getAttribute('spellcheck'),
        placeholder: el.getAttribute('placeholder'),
        labelled: label !== null && label.control === el && label.closest('.fld') === el.closest('.fld'),
      };
    )JS");
    EXPECT_EQ(got["type"], field.type);
    EXPECT_EQ(got["value"], field.value);
    // The property gives the state in effect, the attribute shows that the markup sets it on this
    // very element. Asking for both rules out a value that is merely inherited or a default.
    EXPECT_EQ(got["spellcheck"], false);
    EXPECT_EQ(got["spellAttr"], "false");
    EXPECT_EQ(got["placeholder"], field.placeholder);
    EXPECT_EQ(got["labelled"], true) << "its caption is not a label for it";
  }

  // querySelector takes the first match, so advOpen speaks of the vision and image section; the
  // "When to earn" block has the class adv as well but comes later. Checkboxes are left out of the
  // spellcheck list because they hold no text.
  const json got = page->run(R"JS(
    const list = $('e-model');
    return {
      options: [...list.options].map((o) => [o.text, o.value]),
      listLabelled: document.querySelector('label[for=e-model]').control === list,
      everyLabelHasControl: [...document.querySelectorAll('.fld label')].every((l) => l.control !== null),
      inputsWithSpellcheck: [...document.querySelectorAll('input:not([type=checkbox])')].filter((i) => i.spellcheck).map((i) => i.id),
      advOpen: document.querySelector('.adv').open,
      tabsOn: [...document.querySelectorAll('.tab.on')].map((t) => t.dataset.v),
      viewsOn: [...document.querySelectorAll('.view.on')].map((v) => v.id),
      frames: [...document.querySelectorAll('iframe')].map((f) => [f.id, f.title, f.hasAttribute('src')]),
      dots: [$('net-d').className, $('run-d').className],
      toggleStop: $('e-toggle').classList.contains('stop'),
    };
  )JS");
  // An option without a value attribute reports its text as its value. The empty second entry
  // therefore shows that the placeholder sets an empty value, and "detecting…" cannot be read from
  // the list as if it were a model name.
  EXPECT_EQ(got["options"], json::parse(R"([["detecting…", ""]])"));
  EXPECT_EQ(got["listLabelled"], true);
  EXPECT_EQ(got["everyLabelHasControl"], true);
  EXPECT_EQ(got["inputsWithSpellcheck"], json::array());
  EXPECT_EQ(got["advOpen"], false);
  // The braces matter: json{"earn"} is an array of one string, like the list the script returns,
  // while json("earn") would be a bare string and never equal to it.
  EXPECT_EQ(got["tabsOn"], json{"earn"});
  EXPECT_EQ(got["viewsOn"], json{"v-earn"});
  EXPECT_EQ(got["frames"], json::array()) << "the web apps have views of their own, not frames of the page";
  // className is compared as a whole, so a dot that already carries a state class next to "d"
  // fails here.
  EXPECT_EQ(got["dots"], json({"d", "d"}));
  EXPECT_EQ(got["toggleStop"], false);
}

TEST_F(Layout, AccessibilityHooks) {
  struct Row {
    const char* selector;
    const char* attribute;
    std::vector<std::string> values;
  } rows[] = {
      {"#net-t", "aria-live", {"polite"}},
      {"#run-t", "aria-live", {"polite"}},
      {".stat .v", "aria-live", {"polite", "polite", "polite"}},
      {"#s-chart", "role", {"img"}},
      {"#s-chart", "aria-label", {"Tasks per 10 minutes, last 24 hours: 0 answered, 0 failed"}},
      {"#log", "role", {"log"}},
      {"nav.tabs", "aria-label", {"Views"}},
      {"input[type=time]", "aria-label", {"Start of your hours", "End of your hours"}},
  };
  // The script returns one value for each match, in document order, and null where the attribute
  // is missing. ".stat .v" must therefore give exactly three "polite": a fourth figure, or one
  // without the attribute, fails. The selector is put between single quotes, so a row's selector
  // must not contain one.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.selector);
    const json got = page->run(std::string("return [...document.querySelectorAll('") + row.selector +
                               "')].map((e) => e.getAttribute('" + row.attribute + "'));");
    EXPECT_EQ(got, json(row.values));
  }
}

// The page's script runs in one function scope of its own: the only names it
// gives the window are the shorthand $ and the tests' testSurface, and the
// control entry the native side calls, which cannot be replaced, removed or
// listed, and is the testSurface's `control`. The bridge puts __NATIVE__
// there, and the harness __pageErrors; the names a window has anyway are
// read off a blank frame.
TEST_F(Layout, ScriptLeavesOnlyItsThreeNamesOnTheWindow) {
  // The blank frame's names have to be read while it is attached, because contentWindow is null
  // once it is removed. It is removed before the page's own names are listed, so it leaves no
  // trace there. Purely numeric names are dropped, since a window exposes its child frames under
  // their index.
  const json got = page->run(R"JS(
    const frame = document.createElement('iframe');
    frame.hidden = true;
    document.body.append(frame);
    const blank = new Set(Object.getOwnPropertyNames(frame.contentWindow));
    frame.remove();
    const control = Object.getOwnPropertyDescriptor(window, '__QUILTANE_CONTROL__');
    return {
      names: Object.getOwnPropertyNames(window).filter((name) => !blank.has(name) && !/^[0-9]+$/.test(name)).sort(),
      control: control && [typeof control.value, control.writable, control.configurable, control.enumerable,
        control.value === testSurface.control],
    };
  )JS");
  // The script's sort goes by character code, which puts "$" first and "__N" and "__Q" before
  // "__p". A name added here must go to its place in that order, because arrays are compared
  // element by element.
  EXPECT_EQ(got["names"], json({"$", "__NATIVE__", "__QUILTANE_CONTROL__", "__pageErrors", "testSurface"}));
  // In order: the type, writable, configurable, enumerable, and whether the value is the same
  // function as testSurface.control. The three false values are what keep it from being replaced,
  // removed or listed.
  EXPECT_EQ(got["control"], json({"function", false, false, false, true}));
}

TEST_F(Layout, LoadsNothingOfItsOwnFromOutside) {
  // Looks for outside sources in two ways: in the served markup, through attributes, elements and
  // the text of the styles, and in the live page, through the parsed style sheets and the list of
  // resources fetched. The coordinator's address is filtered out with a slash added, so that a
  // longer host or port beginning with the same text is still reported.
  const json got = page->run(served_script() + R"JS(
    const sheetsText = [...served.querySelectorAll('style')].map((s) => s.textContent).join('\n');
    const liveRules = [];
    for (const sheet of document.styleSheets) {
      liveRules.push({ href: sheet.href, rules: [...sheet.cssRules].map((r) => r.constructor.name) });
    }
    const liveCss = [...document.styleSheets].flatMap((s) => [...s.cssRules]).map((r) => r.cssText).join('\n');
    return {
      withSource: [...served.querySelectorAll('[src], [href], [srcset], [data], [poster], [background]')]
          .map((e) => e.outerHTML.slice(0, 80)),
      links: served.querySelectorAll('link').length,
      scriptsWithSrc: served.querySelectorAll('script[src]').length,
      objects: served.querySelectorAll('img, picture, video, audio, object, embed, svg image, use').length,
      styleImportsOrUrls: /@import|url\s*\(|@font-face/i.test(sheetsText),
      styleAttrUrls: [...served.querySelectorAll('[style]')].filter((e) => /url\s*\(/i.test(e.getAttribute('style'))).length,
      liveSheetHrefs: [...document.styleSheets].map((s) => s.href),
      liveCssUrls: /url\s*\(/i.test(liveCss),
      liveRuleKinds: [...new Set(liveRules.flatMap((s) => s.rules))].sort(),
      // The only traffic at load: the coordinator's health poll.
      resources: performance.getEntriesByType('resource').map((e) => e.name).filter((n) => !n.startsWith(testSurface.COORD + '/')),
      coord: testSurface.COORD,
    };
  )JS");
  EXPECT_EQ(got["withSource"], json::array());
  EXPECT_EQ(got["links"], 0);
  EXPECT_EQ(got["scriptsWithSrc"], 0);
  EXPECT_EQ(got["objects"], 0);
  EXPECT_EQ(got["styleImportsOrUrls"], false);
  EXPECT_EQ(got["styleAttrUrls"], 0);
  // An inline sheet has a null href. An array of one null therefore says two things: there is
  // exactly one sheet, and it was not loaded from an address.
  EXPECT_EQ(got["liveSheetHrefs"], json::array({nullptr}));
  EXPECT_EQ(got["liveCssUrls"], false);
  // Kinds are the constructor names of the top-level rules. An @import or @font-face rule has a
  // class of its own and is caught here, whatever its text looks like; so is a @media block, which
  // has to be added to this check if the page is ever to use one.
  for (const auto& kind : got["liveRuleKinds"]) {
    EXPECT_TRUE(kind == "CSSStyleRule" || kind == "CSSKeyframesRule") << "unexpected rule kind " << kind;
  }
  EXPECT_EQ(got["resources"], json::array());
  // The resource filter above takes its prefix from the page itself, so it proves something only
  // if that prefix is the expected coordinator.
  EXPECT_EQ(got["coord"], std::string(kCoordinatorUrl));
}

TEST_F(Layout, DesignTokensOnRoot) {
  const std::vector<std::pair<std::string, std::string>> tokens = {
      {"--void", "#06090e"},
      {"--void2", "#090f16"},
      {"--panel", "#0c141d"},
      {"--panel2", "#0f1926"},
      {"--elev", "#132030"},
      {"--line", "rgba(122, 150, 178, 0.14)"},
      {"--line2", "rgba(122, 160, 196, 0.28)"},
      {"--text", "#e9f0f6"},
      {"--muted", "#8fa2b4"},
      {"--faint", "#5a6d80"},
      {"--teal", "#34d6c6"},
      {"--blue", "#5fa5ff"},
      {"--violet", "#a15cf5"},
      {"--gold", "#f5b73c"},
      {"--red", "#ff8a8a"},
      {"--green", "#57e08e"},
      {"--grad", "linear-gradient(115deg, #e92aff, #a15cf5, #5fa5ff, #34d6c6)"},
      {"--serif", R"("Iowan Old Style", "Palatino Linotype", Palatino, Georgia, serif)"},
      {"--sans", R"("Inter", system-ui, -apple-system, "Segoe UI", Roboto, sans-serif)"},
      {"--mono", R"("Cascadia Code", ui-monospace, Consolas, Menlo, monospace)"},
  };
  // Names come from the :root rules, values from the computed style of the root element. Runs of
  // white space are reduced to one blank and the ends trimmed, so line breaks and indentation in
  // the style sheet do not matter, while the rest of each value has to match exactly.
  const json got = page->run(R"JS(
    const root = getComputedStyle(document.documentElement);
    const declared = [];
    for (const sheet of document.styleSheets) {
      for (const rule of sheet.cssRules) {
        if (rule.selectorText !== ':root') continue;
        for (const name of rule.style) if (name.startsWith('--')) declared.push(name);
      }
    }
    const value = (name) => root.getPropertyValue(name).trim().replace(/\s+/g, ' ');
    return { declared, values: Object.fromEntries(declared.map((n) => [n, value(n)])) };
  )JS");
  std::vector<std::string> names;
  for (const auto& [name, value] : tokens) {
    names.push_back(name);
    // A token the page does not declare yields "(missing)", so the failure names it instead of the
    // lookup throwing.
    EXPECT_EQ(got["values"].value(name, std::string("(missing)")), value) << name;
  }
  // Both lists are sorted because the order of declaration is of no interest. Duplicates stay in,
  // so a token declared in two :root rules is listed twice and fails the comparison, just as an
  // unknown token does.
  auto declared = got["declared"].get<std::vector<std::string>>();
  std::ranges::sort(declared);
  std::ranges::sort(names);
  EXPECT_EQ(declared, names) << "the root defines exactly the twenty tokens";
}

TEST_F(Layout, PanelKeepsItsWidthAndMainAreaTakesTheRest) {
  const std::string measure = R"JS(
    const box = (sel) => document.querySelector(sel).getBoundingClientRect();
    const cfg = box('.cfg'), main = box('.emain');
    return { vw: innerWidth, cfgLeft: cfg.left, cfg: cfg.width, mainLeft: main.left, main: main.width,
             mainRight: main.right, shrink: getComputedStyle(document.querySelector('.cfg')).flexShrink };
  )JS";
  // The same page is measured at both sizes, one after the other, so this also covers the layout
  // following a window that shrinks while it is open.
  for (const Size size : {kConfigured, kMinimum}) {
    SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height));
    resize(size);
    const json got = page->run(measure);
    EXPECT_EQ(got["cfgLeft"], 0);
    EXPECT_EQ(got["cfg"], 390);
    EXPECT_EQ(got["mainLeft"], 390);
    // The rest beside the panel: 1180 - 390 = 790 at the configured size and 900 - 390 = 510 at
    // the minimum.
    EXPECT_EQ(got["main"], size.width - 390);
    EXPECT_EQ(got["mainRight"], size.width);
    EXPECT_EQ(got["shrink"], "0");
  }
  // Narrower than the window can go: the panel still keeps 390 px and the main
  // area gives way, clipped inside the view; the page never scrolls sideways.
  const json squeezed = page->run(R"JS(
    document.body.style.width = '500px';
    const cfg = document.querySelector('.cfg').getBoundingClientRect().width;
    const main = document.querySelector('.emain').getBoundingClientRect().width;
    const earn = getComputedStyle($('v-earn')).overflow;
    scrollTo(10000, 0);
    const scrolled = [scrollX, document.scrollingElement.scrollLeft];
    document.body.style.width = '';
    return { cfg, main, earn, scrolled };
  )JS");
  EXPECT_EQ(squeezed["cfg"], 390);
  // The body was held at 500 px, so 500 - 390 = 110 is left. The script then clears the inline
  // width, and the page is back to its normal layout.
  EXPECT_EQ(squeezed["main"], 110);
  EXPECT_EQ(squeezed["earn"], "hidden");
  EXPECT_EQ(squeezed["scrolled"], json({0, 0}));
}

TEST_F(Layout, OnlyTheViewWithOnIsDisplayed) {
  struct Row {
    const char* shown;  // id of the view given `on`; "" for none
    std::vector<std::string> display;
  } rows[] = {
      {"v-earn", {"flex", "none", "none"}},
      {"v-ask", {"none", "flex", "none"}},
      {"v-wallet", {"none", "none", "flex"}},
      {"", {"none", "none", "none"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shown);
    // Sets the class directly instead of pressing tabs, so only the style sheet is under test.
    // Everything is measured before the last loop gives "on" back to the Earn view, and each row
    // starts from the same state. With no view shown there is no rectangle to measure and "fills"
    // counts as true.
    const json got = page->run(std::string("const shown = '") + row.shown + R"JS(';
      const views = [...document.querySelectorAll('.view')];
      for (const v of views) v.classList.toggle('on', v.id === shown);
      const bar = document.querySelector('.bar').getBoundingClientRect();
      const display = views.map((v) => getComputedStyle(v).display);
      const rect = shown ? $(shown).getBoundingClientRect() : null;
      const fills = rect === null || (rect.top === bar.bottom && rect.bottom === innerHeight &&
                                      rect.left === 0 && rect.right === innerWidth);
      for (const v of views) v.classList.toggle('on', v.id === 'v-earn');
      return { ids: views.map((v) => v.id), display, fills };
    )JS");
    EXPECT_EQ(got["ids"], json({"v-earn", "v-ask", "v-wallet"}));
    EXPECT_EQ(got["display"].get<std::vector<std::string>>(), row.display);
    EXPECT_EQ(got["fills"], true) << "the shown view does not fill the window under the bar";
  }
}

TEST_F(Layout, CaptionsKeysAndActivityHeadingShowInCapitals) {
  // Every selector here also has a row in kTexts, which pins the stored wording; this test is
  // about the difference between what is stored and what is shown.
  for (const char* selector : {".fld label", ".stat .k", ".day .k", ".logk"}) {
    SCOPED_TRACE(selector);
    // The section is opened so that its captions are laid out and rendered.
    const json got = page->run(std::string("const selector = '") + selector + R"JS(';
      document.querySelector('.adv').open = true;
      const out = [...document.querySelectorAll(selector)].map((e) => ({
        transform: getComputedStyle(e).textTransform,
        stored: e.textContent,
        shown: e.innerText,
      }));
      document.querySelector('.adv').open = false;
      return out;
    )JS");
    // Without this, a selector that matches nothing would give an empty list, and the loop below
    // would pass without checking a thing.
    ASSERT_FALSE(got.empty());
    for (const auto& e : got) {
      const auto stored = e["stored"].get<std::string>();
      std::string upper = stored;
      // toupper is undefined for negative values, hence the cast to unsigned char. It works byte
      // by byte, which is enough as long as these captions are plain ASCII.
      for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      EXPECT_EQ(e["transform"], "uppercase") << stored;
      // textContent ignores text-transform and innerText follows it. "Image key" must be stored
      // like that and shown as "IMAGE KEY". Were the markup itself in capitals, the check on the
      // shown text would pass even without the style, so the two must differ.
      EXPECT_NE(stored, upper) << "stored in mixed case";
      EXPECT_EQ(e["shown"], upper) << "shown in capitals";
    }
  }
}

TEST_F(Layout, BrandWordPaintedWithTheGradient) {
  const json got = page->run(R"JS(
    const word = getComputedStyle(document.querySelector('.brand b'));
    const mark = getComputedStyle(document.querySelector('.brand .dot'));
    return {
      clip: word.backgroundClip, webkitClip: word.webkitBackgroundClip,
      fill: word.webkitTextFillColor, color: word.color,
      image: word.backgroundImage, mark: mark.backgroundImage,
      start: getComputedStyle($('e-toggle')).backgroundImage,
    };
  )JS");
  // The --grad token as computed style writes it out: the same angle and stops, with hex colours
  // turned into rgb, for example #e92aff into rgb(233, 42, 255). A change to the token in
  // DesignTokensOnRoot has to be carried over here.
  const char* gradient =
      "linear-gradient(115deg, rgb(233, 42, 255), rgb(161, 92, 245), rgb(95, 165, 255), rgb(52, 214, 198))";
  EXPECT_EQ(got["image"], gradient);
  EXPECT_EQ(got["mark"], gradient) << "the mark and the word share one gradient";
  EXPECT_EQ(got["start"], gradient);
  // The gradient is the background of the word's box; clipping it to the text leaves it only where
  // the letters are. It shows through because fill and colour are both fully transparent, so the
  // three checks belong together.
  EXPECT_EQ(got["webkitClip"], "text");
  EXPECT_EQ(got["fill"], "rgba(0, 0, 0, 0)") << "a solid text fill would hide the gradient";
  EXPECT_EQ(got["color"], "rgba(0, 0, 0, 0)");
}

// Runs the Layout fixture at a size given by the test parameter. Overriding SetUp replaces the
// configured size instead of opening a second page, and TearDown still reports page errors. The
// parameter comes through WithParamInterface because Layout already derives from ::testing::Test.
class PageSize : public Layout, public ::testing::WithParamInterface<Size> {
 protected:
  void SetUp() override { open(GetParam()); }
};

TEST_P(PageSize, PageFillsTheWindowAndNeverScrolls) {
  // Tries to scroll far beyond any content first and records how far the page got, then goes back
  // to the origin. The edges are measured in between, so a page that did move would also show it
  // in the bottom positions.
  const std::string check = R"JS(
    const doc = document.documentElement;
    scrollTo(10000, 10000);
    const view = $('v-earn').getBoundingClientRect();
    const main = document.querySelector('.emain').getBoundingClientRect();
    const log = $('log').getBoundingClientRect();
    const scrolled = [scrollX, scrollY];
    scrollTo(0, 0);
    return {
      viewport: [innerWidth, innerHeight],
      doc: [doc.scrollWidth, doc.scrollHeight],
      body: [document.body.scrollWidth, document.body.scrollHeight],
      scrolled,
      viewBottom: view.bottom, mainBottom: main.bottom,
      // The log box takes the height left in the main area, above its 20 px padding.
      logBottom: log.bottom,
    };
  )JS";
  const json expected_viewport = {GetParam().width, GetParam().height};
  // Closed first, then open, on the same page. Opening the section makes the panel's content
  // taller, and that extra height must not reach the document.
  for (const bool open_section : {false, true}) {
    SCOPED_TRACE(open_section ? "section open" : "section closed");
    page->run(std::string("document.querySelector('.adv').open = ") + (open_section ? "true" : "false") + ";");
    const json got = page->run(check);
    EXPECT_EQ(got["viewport"], expected_viewport);
    // scrollWidth and scrollHeight of the document are at least the viewport's size and grow with
    // content that overflows, so being equal to the viewport means that nothing sticks out.
    EXPECT_EQ(got["doc"], expected_viewport);
    EXPECT_EQ(got["body"], expected_viewport);
    EXPECT_EQ(got["scrolled"], json({0, 0}));
    EXPECT_EQ(got["viewBottom"], GetParam().height);
    EXPECT_EQ(got["mainBottom"], GetParam().height);
    // The log box ends 20 px above the window's lower edge: at 800 for a height of 820, and at 620
    // for 640.
    EXPECT_EQ(got["logBottom"], GetParam().height - 20);
  }
}

// The suffix is the width, so the cases end in /1180 and /900. GoogleTest wants these names to be
// unique, so another size with one of these widths would need the height in its name as well.
INSTANTIATE_TEST_SUITE_P(Window, PageSize, ::testing::Values(kConfigured, kMinimum),
                         [](const auto& info) { return std::to_string(info.param.width); });

TEST_F(Layout, OpenSectionInALowWindowScrollsOnlyThePanel) {
  resize(kMinimum);
  // The browser limits scrollTop to the largest possible value, so 1e6 means "to the very end".
  // The main area's position is noted after the section is opened but before the panel scrolls, so
  // mainMoved tells of the scrolling alone.
  const json got = page->run(R"JS(
    document.querySelector('.adv').open = true;
    const cfg = document.querySelector('.cfg');
    const before = document.querySelector('.emain').getBoundingClientRect().top;
    cfg.scrollTop = 1e6;
    return {
      overflowY: getComputedStyle(cfg).overflowY,
      taller: cfg.scrollHeight > cfg.clientHeight,
      scrolled: cfg.scrollTop > 0,
      barTop: document.querySelector('.bar').getBoundingClientRect().top,
      mainMoved: document.querySelector('.emain').getBoundingClientRect().top !== before,
      page: [scrollX, scrollY],
      // The last thing in the panel can be scrolled into view.
      noteVisible: document.querySelector('.note').getBoundingClientRect().bottom <= cfg.getBoundingClientRect().bottom,
    };
  )JS");
  EXPECT_EQ(got["overflowY"], "auto");
  EXPECT_EQ(got["taller"], true) << "the open section should not fit at 640 px";
  EXPECT_EQ(got["scrolled"], true);
  EXPECT_EQ(got["barTop"], 0);
  EXPECT_EQ(got["mainMoved"], false);
  EXPECT_EQ(got["page"], json({0, 0}));
  // After scrolling to the end, the lower edge of the note must lie at or above that of the panel.
  // Content cut off below the scrollable area would leave it lower.
  EXPECT_EQ(got["noteVisible"], true);
}

// Saves what the window shows, for a person to look at. Not a check.
void save_window(PageHarness& page, const std::filesystem::path& file) {
  // Two animation frames: the web process has painted what changed; then a
  // short settle for the frame to reach the window (a capture, not a check).
  page.run("await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));");
  page.pump(300ms);
  GdkWindow* window = gtk_widget_get_window(page.window());
  const int width = gdk_window_get_width(window), height = gdk_window_get_height(window);
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(window, 0, 0, width, height);
  ASSERT_NE(shot, nullptr) << "could not read the window";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(shot, file.c_str(), "png", &error, nullptr);
  // Released before the assertion, which returns from the function when saving failed and would
  // leave the image allocated.
  g_object_unref(shot);
  ASSERT_TRUE(saved) << file << ": " << (error ? error->message : "?");
}

// Runs only on request, since it writes files. It uses the ordinary Layout page, and Layout::SetUp
// is called only once the directory is known, so a skipped run does not open a window.
class Screenshot : public Layout {
 protected:
  const char* dir = std::getenv("QUILTANE_SCREENSHOT_DIR");
  void SetUp() override {
    // An empty value counts as unset. GTEST_SKIP returns from SetUp at once and keeps the test
    // body from running, so the body can use dir and page without checking them.
    if (dir == nullptr || *dir == '\0') GTEST_SKIP() << "set QUILTANE_SCREENSHOT_DIR to save screenshots";
    Layout::SetUp();
  }
};

TEST_F(Screenshot, WindowAtBothSizes) {
  // The first detection replaces the log's placeholder with a line of its own. Waiting for it
  // keeps that line above the samples written next, instead of somewhere among them.
  ASSERT_TRUE(page->wait_until("document.querySelector('#log .l')")) << "no first detection line";
  // The samples use the kinds 'ok', 'in', 'er' and 't' and one line with no kind, so that their
  // looks can be compared in a single picture.
  page->run(R"JS(
    testSurface.log('registered as worker-ab12c [text, image]', 'ok');
    testSurface.log('task t-1041 (text)', 'in');
    testSurface.log('  answered: The capital of France is Paris.', 'ok');
    testSurface.log('task t-1042 (image)', 'in');
    testSurface.log('  model error: Error: no vision model', 'er');
    testSurface.log('stopped', 't');
    testSurface.log('a line without a kind');
  )JS");
  // Nothing here creates the directory. If it does not exist, saving fails and save_window reports
  // the file and the error.
  save_window(*page, std::filesystem::path(dir) / "layout-1180.png");
  page->run("document.querySelector('.adv').open = true;");
  // The page is kept, so the second picture shows the same log lines, now at the minimum size and
  // with the optional section open: the case in which the panel has to scroll.
  resize(kMinimum);
  save_window(*page, std::filesystem::path(dir) / "layout-900.png");
}

}  // namespace
}  // namespace quiltane::test
