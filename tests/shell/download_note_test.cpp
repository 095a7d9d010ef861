// The Activity log's line for a refused download: the file's name, from the
// suggestion or the address, safe to show.
#include "shell/guards/download_note.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quiltane {
namespace {

// The suggested name wins unless it is blank, then the last segment of the address without query
// and fragment, then "a file". Cleaning applies to both sources, and after percent-decoding: %0A
// is removed just like a raw line break.
TEST(DownloadNote, TheNameShown) {
  const std::string long_name(kDownloadNameMax + 10, 'n');
  std::string accents;  // kDownloadNameMax characters, twice as many bytes
  // "é" is two bytes in UTF-8, so this name is 60 characters but 120 bytes. It must come through
  // whole; a cut by bytes would shorten it.
  for (std::size_t i = 0; i < kDownloadNameMax; ++i) accents += "é";
  struct Case {
    const char* name;
    std::string suggested;
    std::string address;
    std::string shown;
  } cases[] = {
      {"the suggestion first", "report.pdf", "http://127.0.0.1:9/x/other.bin", "report.pdf"},
      {"else the address's last segment", "", "http://127.0.0.1:9/x/other.bin?v=1#top", "other.bin"},
      {"percent-decoded", "", "http://127.0.0.1:9/files/my%20notes%C3%A9.txt", "my notesé.txt"},
      {"a suggestion of blanks counts as none", "  ", "http://127.0.0.1:9/a.txt", "a.txt"},
      {"no name at all", "", "http://127.0.0.1:9/", "a file"},
      {"no address either", "", "", "a file"},
      {"control characters go", std::string("a\nb\rc\td\x1b[0m\x7f") + "\xc2\x85" + "e.txt", "", "abcd[0me.txt"},
      {"a decoded control goes too", "", "http://127.0.0.1:9/x%0Ay%00z.txt", "xyz.txt"},
      {"text-reordering marks go", "invoice\u202Etxt.exe", "", "invoicetxt.exe"},
      {"isolates and marks go", "\u2066a\u2069\u200Eb\u200F", "", "ab"},
      {"malformed UTF-8 is replaced", "a\xff.txt", "", "a\uFFFD.txt"},
      {"blanks at the ends go", "  a.txt  ", "", "a.txt"},
      {"a long name is cut", long_name, "", std::string(kDownloadNameMax - 1, 'n') + "…"},
      {"to 60 characters", std::string(61, 'n'), "", std::string(59, 'n') + "…"},
      {"60 are kept", std::string(60, 'n'), "", std::string(60, 'n')},
      {"the cut counts characters, not bytes", accents, "", accents},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_name(c.suggested, c.address), c.shown) << c.name;
  }
}

// A single file is named, several are only counted.
TEST(DownloadNote, TheLines) {
  EXPECT_EQ(download_refused_line("Ask", "a.txt"), "Ask tried to download a.txt; nothing was saved");
  EXPECT_EQ(downloads_refused_line("Wallet", 12), "Wallet tried to download 12 files; nothing was saved");
}

// Each step: at second `at`, `source` tries a download of `name` (or, with
// no source, the counted lines due then are asked for); `lines` are what the
// log gets at that moment.
TEST(DownloadNote, AtMostOneLinePerAppAMinute) {
  using namespace std::chrono_literals;
  struct Step {
    int at;
    const char* source;  // null: the lines due
    const char* name;
    std::vector<std::string> lines;
  };
  // The first refusal of an app is told at once and starts its minute.
  std::vector<Step> steps{{0, "Wallet", "f0.txt", {"Wallet tried to download f0.txt; nothing was saved"}}};
  // These eleven tries, at seconds 1 to 11, give no line of their own; they come back as "11
  // files" at second 60.
  for (int i = 1; i < 12; ++i) steps.push_back({i, "Wallet", "more.txt", {}});
  // Each app has its own minute: Ask's runs from 5 to 65, Wallet's from 0 to 60. A counted line
  // starts a new minute as well, so g.txt at 61 waits until 120 and h.txt at 179 until 180.
  // Nothing waits at 240, so i.txt at 241 is told at once.
  const std::vector<Step> rest{
      {5, "Ask", "a.txt", {"Ask tried to download a.txt; nothing was saved"}},
      {6, "Ask", "b.txt", {}},
      {59, nullptr, nullptr, {}},
      {60, nullptr, nullptr, {"Wallet tried to download 11 files; nothing was saved"}},
      {61, "Wallet", "g.txt", {}},
      {65, nullptr, nullptr, {"Ask tried to download b.txt; nothing was saved"}},  // one: its name
      {119, nullptr, nullptr, {}},
      {120, nullptr, nullptr, {"Wallet tried to download g.txt; nothing was saved"}},
      {179, "Wallet", "h.txt", {}},  // within the minute of the last line
      {180, nullptr, nullptr, {"Wallet tried to download h.txt; nothing was saved"}},
      {240, nullptr, nullptr, {}},  // a quiet minute
      {241, "Wallet", "i.txt", {"Wallet tried to download i.txt; nothing was saved"}},
      {242, "A web app", "j.txt", {"A web app tried to download j.txt; nothing was saved"}},
  };
  steps.insert(steps.end(), rest.begin(), rest.end());
  // Times are passed in, so the test plays four minutes without waiting.
  const DownloadLines::Time start{};
  DownloadLines lines;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.at);
    const auto now = start + std::chrono::seconds(step.at);
    std::vector<std::string> got;
    if (step.source != nullptr) {
      // refused gives a line only if the app may write one now; otherwise it counts the try for a
      // later due().
      if (auto line = lines.refused(step.source, step.name, now)) got.push_back(*line);
    } else {
      got = lines.due(now);
    }
    EXPECT_EQ(got, step.lines);
  }
}

TEST(DownloadNote, WhenTheNextCountedLineIsDue) {
  using namespace std::chrono_literals;
  const DownloadLines::Time start{};
  // A span of 2 seconds in place of the minute seen above.
  DownloadLines lines(2s);
  EXPECT_EQ(lines.next_due(), std::nullopt);
  lines.refused("Ask", "a", start);
  EXPECT_EQ(lines.next_due(), std::nullopt);  // told at once: nothing waits
  lines.refused("Ask", "b", start + 1s);
  lines.refused("Wallet", "c", start + 1s);
  lines.refused("Wallet", "d", start + 1500ms);
  // The earliest of the waiting apps counts: Ask was told at 0 and is due at 2, Wallet was told at
  // 1 and is due at 3.
  EXPECT_EQ(lines.next_due(), start + 2s);
  EXPECT_EQ(lines.due(start + 2s), std::vector<std::string>{"Ask tried to download b; nothing was saved"});
  EXPECT_EQ(lines.next_due(), start + 3s);
  // c was already told when it was refused, so only d is left, and a single waiting file is named.
  EXPECT_EQ(lines.due(start + 3s), std::vector<std::string>{"Wallet tried to download d; nothing was saved"});
  // The line just given starts a new span, but with no refusal waiting there is nothing to wake up
  // for.
  EXPECT_EQ(lines.next_due(), std::nullopt);
}

}  // namespace
}  // namespace quiltane
