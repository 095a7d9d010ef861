// The Activity log in the real page: the first line takes the placeholder's
// place, each line's structure and colour by kind, messages shown as text,
// the 300-line cap, scrolling to the newest line (by the next frame drawn,
// once for all the lines written before it), and line breaks kept.
//
// Every page starts with one real line: the first model detection, 400 ms
// after load, finds no model server in the test's network and writes
// "could not reach a local model at ...". Each test waits for that line, so
// the lines it writes itself come after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "page_harness.h"
#include "shell/page/page_log.h"

namespace quiltane::test {
namespace {

using nlohmann::json;

constexpr const char* kDetectionLine = "could not reach a local model at http://127.0.0.1:11434 (";

// Messages of the log's lines, top to bottom.
constexpr const char* kMessages = "[...testSurface.logBox.children].map((l) => l.lastElementChild.textContent)";

class ActivityLog : public ::testing::Test {
 protected:
  std::unique_ptr<PageHarness> page;

  void SetUp() override {
    page = std::make_unique<PageHarness>();
    ASSERT_TRUE(page->wait_until("document.querySelector('#log .l')")) << "the first detection wrote no line";
  }

  void TearDown() override {
    if (!page) return;
    for (const auto& e : page->page_errors()) ADD_FAILURE() << "page error: " << e;
  }

  std::vector<std::string> messages() {
    return page->run(std::string("return ") + kMessages + ";").get<std::vector<std::string>>();
  }
};

std::vector<std::string> numbered(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("w" + std::to_string(i));
  return out;
}

TEST_F(ActivityLog, FirstLineTakesThePlaceholdersPlace) {
  const json got = page->run(R"JS(
    return {
      children: [...testSurface.logBox.children].map((e) => e.className),
      placeholders: testSurface.logBox.querySelectorAll('.empty').length,
      kind: testSurface.logBox.querySelector('.l').lastElementChild.className,
      message: testSurface.logBox.querySelector('.l').lastElementChild.textContent,
    };
  )JS");
  EXPECT_EQ(got["children"], json{"l"});
  EXPECT_EQ(got["placeholders"], 0);
  EXPECT_EQ(got["kind"], "er");
  EXPECT_TRUE(got["message"].get<std::string>().starts_with(kDetectionLine)) << got["message"];

  // The placeholder never comes back.
  page->run("testSurface.log('second', 'ok');");
  EXPECT_EQ(page->run("return [...testSurface.logBox.children].map((e) => e.className);"), json({"l", "l"}));
}

TEST_F(ActivityLog, LineStructureAndColourByKind) {
  struct Row {
    json kind;  // null: log() called without a kind
    const char* colour;
  } rows[] = {
      {"ok", "rgb(52, 214, 198)"},      // --teal
      {"er", "rgb(255, 138, 138)"},     // --red
      {"in", "rgb(95, 165, 255)"},      // --blue
      {"t", "rgb(101, 122, 143)"},      // as the time stamp
      {nullptr, "rgb(143, 162, 180)"},  // --muted, the box's own colour
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.kind.dump());
    const std::string call =
        row.kind.is_null() ? "testSurface.log(message)" : "testSurface.log(message, " + row.kind.dump() + ")";
    const json got = page->run(R"JS(
      const message = 'a line of kind ' + )JS" +
                               row.kind.dump() + R"JS(;
      const before = Date.now();
      )JS" + call + R"JS(;
      const after = Date.now();
      // The stamps that the moment of writing may have had.
      const stamps = [];
      for (let s = Math.floor(before / 1000); s <= Math.floor(after / 1000); s++) {
        stamps.push(new Date(s * 1000).toLocaleTimeString());
      }
      const line = testSurface.logBox.lastElementChild;
      return {
        message, stamps,
        tag: line.tagName, cls: line.className, display: getComputedStyle(line).display,
        nodes: [...line.childNodes].map((n) => n.nodeType === Node.TEXT_NODE ? { text: n.data } :
            { tag: n.tagName, cls: n.getAttribute('class'), text: n.textContent, elements: n.childElementCount }),
        stampColour: getComputedStyle(line.firstElementChild).color,
        colour: getComputedStyle(line.lastElementChild).color,
      };
    )JS");
    EXPECT_EQ(got["tag"], "DIV");
    EXPECT_EQ(got["cls"], "l");
    EXPECT_EQ(got["display"], "block");
    ASSERT_EQ(got["nodes"].size(), 3u) << got["nodes"].dump();
    const json& stamp = got["nodes"][0];
    EXPECT_EQ(stamp["tag"], "SPAN");
    EXPECT_EQ(stamp["cls"], "t");
    EXPECT_EQ(stamp["elements"], 0);
    const auto& stamps = got["stamps"];
    EXPECT_NE(std::find(stamps.begin(), stamps.end(), stamp["text"]), stamps.end())
        << "stamp " << stamp["text"] << " is not the time of writing " << stamps.dump();
    // Hours, minutes and seconds (en-US: "3:04:05 PM").
    EXPECT_TRUE(std::ranges::count(stamp["text"].get<std::string>(), ':') == 2) << stamp["text"];
    EXPECT_EQ(got["nodes"][1], json({{"text", " "}}));
    EXPECT_EQ(got["nodes"][2], json({{"tag", "SPAN"}, {"cls", row.kind}, {"text", got["message"]}, {"elements", 0}}));
    EXPECT_EQ(got["stampColour"], "rgb(101, 122, 143)");  // --faint lifted to 4.5:1 on the log's background
    EXPECT_EQ(got["colour"], row.colour);
  }
}

TEST_F(ActivityLog, MarkupCharactersShowLiterally) {
  const std::vector<std::string> texts = {
      "<b>&amp;</b>",
      "could not reach a local model at http://x (HTTP 500 <html>&nbsp;</html>)",
      "<img src=x onerror=\"window.__injected = true\">",
      "a < b && c > d; x=\"y\" 'z'",
      "<!-- comment --><script>window.__injected = true</script>",
      "",
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    const json got = page->run("const message = " + json(text).dump() + R"JS(;
      testSurface.log(message, 'er');
      const span = testSurface.logBox.lastElementChild.lastElementChild;
      return {
        text: span.textContent, shown: span.innerText,
        elements: testSurface.logBox.lastElementChild.querySelectorAll('*').length,
        nodes: span.childNodes.length,
        injected: window.__injected === true,
      };
    )JS");
    EXPECT_EQ(got["text"], text);
    EXPECT_EQ(got["shown"], text);
    EXPECT_EQ(got["elements"], 2) << "only the two spans of the line";
    EXPECT_LE(got["nodes"], 1) << "one text node at most";
    EXPECT_EQ(got["injected"], false);
  }
  // A handler smuggled in as markup would run later, when its image fails to load.
  page->pump(300ms);
  EXPECT_EQ(page->run("return window.__injected === true;"), false) << "a message ran as markup";
}

TEST_F(ActivityLog, KeepsTheNewest300InOrder) {
  // The detection line is write 1; writes 2 to 301 push it out.
  // Generous limits for a loaded machine.
  page->run("for (let i = 2; i <= 301; i++) testSurface.log('w' + i, 'ok');", 60s);
  EXPECT_EQ(messages(), numbered(2, 301));

  page->run("for (let i = 302; i <= 1000; i++) testSurface.log('w' + i, 'ok');", 120s);
  EXPECT_EQ(messages(), numbered(701, 1000));
  EXPECT_EQ(
      page->run(
          "return testSurface.logBox.querySelectorAll(':scope > .l').length === testSurface.logBox.childNodes.length;"),
      true)
      << "the box holds line blocks only";
}

TEST_F(ActivityLog, AWriteTouchesOnlyTheNewAndTheDroppedLine) {
  // Observes one write; reports what changed in the box and whether the lines
  // that were there before are the very same nodes afterwards.
  const std::string observe = R"JS(
    const kept = [...testSurface.logBox.children];
    const observer = new MutationObserver(() => {});
    observer.observe(testSurface.logBox, { childList: true, subtree: true, attributes: true, characterData: true });
    testSurface.log('observed', 'ok');
    const records = observer.takeRecords();
    observer.disconnect();
    const now = [...testSurface.logBox.children];
    const added = records.flatMap((r) => [...r.addedNodes]);
    const removed = records.flatMap((r) => [...r.removedNodes]);
    return {
      count: now.length,
      otherTargets: records.filter((r) => r.target !== testSurface.logBox).length,
      added: added.length, addedIsLast: added[0] === testSurface.logBox.lastElementChild,
      removed: removed.length, removedWasFirst: removed.length === 1 && removed[0] === kept[0],
      keptSame: now.slice(0, -1).every((l, i) => l === kept[i + removed.length]),
    };
  )JS";

  // Below the cap: one line added, nothing removed.
  json got = page->run(observe);
  EXPECT_EQ(got["count"], 2);
  EXPECT_EQ(got["otherTargets"], 0);
  EXPECT_EQ(got["added"], 1);
  EXPECT_EQ(got["addedIsLast"], true);
  EXPECT_EQ(got["removed"], 0);
  EXPECT_EQ(got["keptSame"], true) << "earlier lines were rebuilt";

  // At the cap: one added, the oldest removed, the other 299 untouched.
  page->run("while (testSurface.logBox.children.length < 300) testSurface.log('filler', 't');", 60s);
  got = page->run(observe);
  EXPECT_EQ(got["count"], 300);
  EXPECT_EQ(got["otherTargets"], 0);
  EXPECT_EQ(got["added"], 1);
  EXPECT_EQ(got["addedIsLast"], true);
  EXPECT_EQ(got["removed"], 1);
  EXPECT_EQ(got["removedWasFirst"], true);
  EXPECT_EQ(got["keptSame"], true) << "earlier lines were rebuilt";
}

TEST_F(ActivityLog, EveryWriteScrollsToTheNewestLine) {
  struct Row {
    const char* name;
    int lines_before;    // lines in the box before the write (the cap is 300)
    const char* scroll;  // where the user had scrolled to
    const char* message;
  } rows[] = {
      {"scrolled to the top", 80, "0", "newest"},
      {"scrolled to the middle, message of four lines", 80, "testSurface.logBox.scrollHeight / 2", "a\nb\nc\nd"},
      {"full box, scrolled to the top", 300, "0", "newest at the cap"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const json got =
        page->run("while (testSurface.logBox.children.length < " + std::to_string(row.lines_before) +
                      ") testSurface.log('older line', 't');\n" + "testSurface.logBox.scrollTop = " + row.scroll +
                      ";\n" + "const message = " + json(row.message).dump() + R"JS(;
      const overflowing = testSurface.logBox.scrollHeight > testSurface.logBox.clientHeight;
      const scrolledUp = testSurface.logBox.scrollHeight - testSurface.logBox.clientHeight - testSurface.logBox.scrollTop > 50;
      testSurface.log(message, 'ok');
      // The line is there at once; the scroll comes with the next frame drawn.
      const last = testSurface.logBox.lastElementChild.lastElementChild.textContent === message;
      await new Promise((resolve) => requestAnimationFrame(() => resolve()));
      const line = testSurface.logBox.lastElementChild.getBoundingClientRect();
      const box = testSurface.logBox.getBoundingClientRect();
      return {
        overflowing, scrolledUp, last,
        gap: testSurface.logBox.scrollHeight - testSurface.logBox.clientHeight - testSurface.logBox.scrollTop,
        lineInView: line.top >= box.top && line.bottom <= box.bottom,
      };
    )JS",
                  60s);
    ASSERT_EQ(got["overflowing"], true) << "the box must overflow for this case";
    ASSERT_EQ(got["scrolledUp"], true) << "the box must start scrolled away from the bottom";
    EXPECT_LE(got["gap"].get<double>(), 1.0) << "not scrolled to the very bottom";
    EXPECT_EQ(got["lineInView"], true);
    EXPECT_EQ(got["last"], true);
  }
}

TEST_F(ActivityLog, LineBreaksAndBlanksStayInOneBlock) {
  const json got = page->run(R"JS(
    const lineHeight = parseFloat(getComputedStyle(testSurface.logBox).lineHeight);
    const write = (message, kind) => {
      const before = testSurface.logBox.children.length;
      testSurface.log(message, kind);
      const line = testSurface.logBox.lastElementChild;
      return {
        added: testSurface.logBox.children.length - before,
        text: line.lastElementChild.textContent,
        shown: line.innerText,
        rows: Math.round(line.getBoundingClientRect().height / lineHeight),
        whiteSpace: getComputedStyle(line).whiteSpace,
        wrap: getComputedStyle(line).overflowWrap,
        fitsWidth: line.getBoundingClientRect().right <= testSurface.logBox.getBoundingClientRect().right,
      };
    };
    return {
      lineHeight,
      feeds: write('loop: Error: first\nsecond\n  third, indented', 'er'),
      indented: write('  answered: yes', 'ok'),
      longWord: write('x'.repeat(2000), 'ok'),
      sideways: testSurface.logBox.scrollWidth - testSurface.logBox.clientWidth,
    };
  )JS");
  EXPECT_NEAR(got["lineHeight"].get<double>(), 11.5 * 1.6, 0.01);

  const json& feeds = got["feeds"];
  EXPECT_EQ(feeds["added"], 1);
  EXPECT_EQ(feeds["text"], "loop: Error: first\nsecond\n  third, indented");
  EXPECT_TRUE(feeds["shown"].get<std::string>().ends_with(" loop: Error: first\nsecond\n  third, indented"))
      << feeds["shown"];
  EXPECT_EQ(feeds["rows"], 3);
  EXPECT_EQ(feeds["whiteSpace"], "pre-wrap");

  const json& indented = got["indented"];
  EXPECT_TRUE(indented["shown"].get<std::string>().ends_with("   answered: yes")) << "the stamp's blank and two more";
  EXPECT_EQ(indented["rows"], 1);

  const json& long_word = got["longWord"];
  EXPECT_EQ(long_word["wrap"], "anywhere");
  EXPECT_GT(long_word["rows"], 1) << "a long word wraps inside the box";
  EXPECT_EQ(long_word["fitsWidth"], true);
  EXPECT_LE(got["sideways"], 0) << "the box never scrolls sideways";
}

// A log that overflows its box, written while another view is shown: when
// Earn comes back the newest line is in view, as after any write. A switch
// with nothing written meanwhile leaves the box where the user scrolled it.
TEST_F(ActivityLog, LinesWrittenWhileAnotherViewIsShown) {
  const json got = page->run(R"JS(
    const tab = (name) => document.querySelector('.tab[data-v=' + name + ']').click();
    const atBottom = () => testSurface.logBox.scrollHeight - testSurface.logBox.clientHeight - testSurface.logBox.scrollTop <= 1;
    for (let i = 0; i < 80; i++) testSurface.log('before ' + i, 't');
    const overflows = testSurface.logBox.scrollHeight > 2 * testSurface.logBox.clientHeight;
    const before = [...testSurface.logBox.children];
    tab('wallet');
    const hidden = getComputedStyle($('v-earn')).display;
    for (let i = 0; i < 5; i++) testSurface.log('written while hidden ' + i, 'in');
    // The log scrolls once per frame: let that frame come while the box is hidden.
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    await new Promise((resolve) => requestAnimationFrame(() => resolve()));
    tab('earn');
    const line = testSurface.logBox.lastElementChild;
    const back = {
      kept: before.every((l, i) => testSurface.logBox.children[i] === l),
      count: testSurface.logBox.children.length - before.length,
      last: line.lastElementChild.textContent,
      shown: line.getBoundingClientRect().height > 0,
      atBottom: atBottom(),
    };
    testSurface.logBox.scrollTop = 40;
    const scrolled = testSurface.logBox.scrollTop;
    tab('wallet');
    tab('earn');
    return { overflows, hidden, back, scrolledTo: scrolled, after: testSurface.logBox.scrollTop };
  )JS");
  EXPECT_EQ(got["overflows"], true) << "the log must overflow its box for this test to mean anything";
  EXPECT_EQ(got["hidden"], "none");
  const json& back = got["back"];
  EXPECT_EQ(back["kept"], true);
  EXPECT_EQ(back["count"], 5);
  EXPECT_EQ(back["last"], "written while hidden 4");
  EXPECT_EQ(back["shown"], true);
  EXPECT_EQ(back["atBottom"], true) << "the log came back scrolled up";
  EXPECT_EQ(got["after"], got["scrolledTo"]) << "a switch with nothing written moved the log";
}

// The native side's own lines (shell/page_log.h), through the control entry's
// "log": written in order with their kind, as one bounded line without
// control characters (core/native_note.js has the table). A request without
// a text is refused and writes nothing.
TEST_F(ActivityLog, NativeSideWritesItsOwnLines) {
  PageControl control(page->view());
  PageLog native;
  native.write("written before the control was given", "in");
  native.attach(control);
  native.write("a web app tried to download a\x1b[2Jb.txt;\nnothing was saved", "er");
  native.write("an unknown kind", "<b>");
  ASSERT_TRUE(
      page->wait_until("testSurface.logBox.lastElementChild.lastElementChild.textContent === 'an unknown kind'"))
      << ::testing::PrintToString(messages());
  const json lines = page->run(R"JS(
    return [...testSurface.logBox.children].slice(-3).map((l) => [l.lastElementChild.className, l.lastElementChild.textContent]);
  )JS");
  EXPECT_EQ(lines, json::array({json::array({"in", "written before the control was given"}),
                                json::array({"er", "a web app tried to download a [2Jb.txt; nothing was saved"}),
                                json::array({"in", "an unknown kind"})}));

  const std::size_t count = messages().size();
  EXPECT_EQ(page->run("return await window.__QUILTANE_CONTROL__({ cmd: 'log', kind: 'er' });"),
            json({{"code", 1}, {"text", "log takes a text"}}));
  EXPECT_EQ(page->run("return await window.__QUILTANE_CONTROL__({ cmd: 'log', text: ' \\n ' });"),
            json({{"code", 1}, {"text", "log takes a text"}}));
  EXPECT_EQ(page->run("return await window.__QUILTANE_CONTROL__({ cmd: 'log', text: 'x', kind: 'ok' });"),
            json({{"code", 0}, {"text", "Written."}}));
  ASSERT_TRUE(page->wait_until("testSurface.logBox.children.length === " + std::to_string(count + 1)));
}

}  // namespace
}  // namespace quiltane::test
