// The Activity log's line for a refused download: the file's name, from the
// suggestion or the address, safe to show.
#include "shell/guards/download_note.h"

#include <gtest/gtest.h>

#include <string>

namespace quiltane {
namespace {

TEST(DownloadNote, TheNameShown) {
  const std::string long_name(kDownloadNameMax + 10, 'n');
  std::string accents;  // kDownloadNameMax characters, twice as many bytes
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
      {"the cut counts characters, not bytes", accents, "", accents},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(download_name(c.suggested, c.address), c.shown) << c.name;
  }
}

TEST(DownloadNote, TheLine) {
  EXPECT_EQ(download_refused_line("a.txt"), "a web app tried to download a.txt; nothing was saved");
}

}  // namespace
}  // namespace quiltane
