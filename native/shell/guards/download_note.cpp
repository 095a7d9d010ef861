/*
 * Makes the text that tells of refused downloads and decides when each line is due. download_name
 * cleans a name for display; DownloadLines keeps, per source, the time of its last line and a
 * count of downloads waiting. A caller passes each download to refused, then calls due once the
 * time from next_due has come. The clock is passed in, so nothing here waits or sets a timer.
 */
#include "shell/guards/download_note.h"

#include "platform/percent_encode.h"
#include "platform/utf8.h"

namespace quiltane {

namespace {

// C0 and C1 controls, DEL, and the bidirectional marks, embeddings, overrides
// and isolates, which could make a name read as another.
bool hidden(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

std::string shown(std::string_view text) {
  std::u32string clean;
  for (char32_t c : utf8::decode(text)) {
    if (!hidden(c)) clean.push_back(c);
  }
  const auto first = clean.find_first_not_of(U' ');
  if (first == std::u32string::npos) return {};
  // Trimmed after the hidden characters are gone, since removing them can bring blanks to the
  // edges.
  clean = clean.substr(first, clean.find_last_not_of(U' ') - first + 1);
  if (clean.size() > kDownloadNameMax) {
    // Counted in code points, not bytes: a name of 61 becomes its first 59 and the ellipsis, 60 in
    // all.
    clean.resize(kDownloadNameMax - 1);
    clean.push_back(U'…');
  }
  return utf8::encode(clean);
}

std::string_view last_segment(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  const auto slash = address.rfind('/');
  return slash == std::string_view::npos ? address : address.substr(slash + 1);
}

}  // namespace

std::string download_name(std::string_view suggested, std::string_view address) {
  std::string name = shown(suggested);
  // A suggested name made up only of blanks or hidden characters counts as none. The segment is
  // decoded before it is cleaned, so that escaped control characters are removed too.
  if (name.empty()) name = shown(url::percent_decode(last_segment(address)));
  return name.empty() ? std::string("a file") : name;
}

std::string download_refused_line(std::string_view source, std::string_view name) {
  return std::string(source) + " tried to download " + std::string(name) + "; nothing was saved";
}

std::string downloads_refused_line(std::string_view source, std::size_t count) {
  return std::string(source) + " tried to download " + std::to_string(count) + " files; nothing was saved";
}

std::optional<std::string> DownloadLines::refused(const std::string& source, const std::string& name, Time now) {
  auto [at, first] = sources_.try_emplace(source);
  Source& s = at->second;
  // A new source has no real last_line, so it is tested apart. While downloads wait, even a late
  // one joins them, or its line would overtake the count that due has yet to report.
  if (first || (s.waiting == 0 && now - s.last_line >= period_)) {
    s.last_line = now;
    return download_refused_line(source, name);
  }
  if (s.waiting++ == 0) s.first_waiting = name;
  return std::nullopt;
}

std::vector<std::string> DownloadLines::due(Time now) {
  std::vector<std::string> lines;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Source& s = it->second;
    if (now - s.last_line < period_) {
      ++it;
      continue;
    }
    if (s.waiting == 0) {
      // erase returns the next entry, so the loop must not advance again.
      it = sources_.erase(it);  // a quiet minute: the next download is told at once
      continue;
    }
    lines.push_back(s.waiting == 1 ? download_refused_line(it->first, s.first_waiting)
                                   : downloads_refused_line(it->first, s.waiting));
    s.last_line = now;
    s.waiting = 0;
    s.first_waiting.clear();
    ++it;
  }
  return lines;
}

std::optional<DownloadLines::Time> DownloadLines::next_due() const {
  std::optional<Time> next;
  for (const auto& [source, s] : sources_) {
    if (s.waiting == 0) continue;
    const Time at = s.last_line + period_;
    if (!next || at < *next) next = at;
  }
  return next;
}

}  // namespace quiltane
