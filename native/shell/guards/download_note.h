#pragma once
// The Activity log's lines for downloads the program refused: which file a
// web app tried to save, named as the person would recognise it and safe to
// show, and at most one line per app a minute. Pure.
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quiltane {

// Longest name shown, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kDownloadNameMax = 60;

// The file's name: the suggested file name when there is one, else the last
// path segment of the address (percent-decoded, without query or fragment).
// Control characters and the marks that reorder text are taken out, malformed
// UTF-8 is replaced, and blanks are trimmed; "a file" when nothing is left.
std::string download_name(std::string_view suggested, std::string_view address);

// "SOURCE tried to download NAME; nothing was saved"; SOURCE is the app
// ("Ask", "Wallet"), or "A web app" for a view that is neither.
std::string download_refused_line(std::string_view source, std::string_view name);
// "SOURCE tried to download COUNT files; nothing was saved"
std::string downloads_refused_line(std::string_view source, std::size_t count);

// Gathers the lines: the first download of an app after a quiet minute is
// told at once, with its name; the app's downloads after that are counted
// and told in one line when that minute has passed ("Wallet tried to
// download 12 files; nothing was saved", or the name when only one came),
// which starts the app's next minute. So each app gets at most one line a
// minute, however many downloads it tries.
class DownloadLines {
 public:
  using Time = std::chrono::steady_clock::time_point;

  explicit DownloadLines(std::chrono::milliseconds period = std::chrono::minutes(1)) : period_(period) {}

  // A refused download of `name` by `source` at `now`: the line to write now,
  // or nothing when it waits to be counted in the next.
  std::optional<std::string> refused(const std::string& source, const std::string& name, Time now);
  // The counted lines whose minute has passed by `now`.
  std::vector<std::string> due(Time now);
  // When the next counted line is due; nothing when no download waits.
  std::optional<Time> next_due() const;

 private:
  struct Source {
    Time last_line;
    std::size_t waiting = 0;
    std::string first_waiting;  // the name of the first download waiting
  };
  std::chrono::milliseconds period_;
  std::map<std::string, Source> sources_;
};

}  // namespace quiltane
