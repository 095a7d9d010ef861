// The basic URL parser of the WHATWG URL Standard (https://url.spec.whatwg.org/#url-parsing),
// without the encoding, url and state override arguments: the encoding is always UTF-8 and
// every run starts in the scheme start state with a new URL.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/code_points.h"
#include "platform/host_parser.h"
#include "platform/percent_encode.h"
#include "platform/special_scheme.h"
#include "platform/url.h"
#include "platform/utf8.h"

namespace quiltane::url {

namespace {

using namespace detail;

// The states of the basic URL parser, named as in the Standard.
enum class State {
  SchemeStart,                    // scheme start state
  Scheme,                         // scheme state
  NoScheme,                       // no scheme state
  SpecialRelativeOrAuthority,     // special relative or authority state
  PathOrAuthority,                // path or authority state
  Relative,                       // relative state
  RelativeSlash,                  // relative slash state
  SpecialAuthoritySlashes,        // special authority slashes state
  SpecialAuthorityIgnoreSlashes,  // special authority ignore slashes state
  Authority,                      // authority state
  Host,                           // host state (and hostname state)
  Port,                           // port state
  File,                           // file state
  FileSlash,                      // file slash state
  FileHost,                       // file host state
  PathStart,                      // path start state
  Path,                           // path state
  OpaquePath,                     // opaque path state
  Query,                          // query state
  Fragment,                       // fragment state
};

// The EOF code point: a conceptual code point past the end of the input.
constexpr char32_t kEof = 0xFFFFFFFF;

// A single-dot URL path segment: "." or an ASCII case-insensitive match for "%2e".
bool is_single_dot_segment(std::u32string_view s) {
  return s == U"." || (s.size() == 3 && s[0] == U'%' && s[1] == U'2' && (s[2] == U'e' || s[2] == U'E'));
}

// A double-dot URL path segment: ".." or an ASCII case-insensitive match for ".%2e", "%2e." or
// "%2e%2e", i.e. two single-dot segments written one after the other.
bool is_double_dot_segment(std::u32string_view s) {
  switch (s.size()) {
    case 2:
      return s == U"..";
    case 4:
      return (s[0] == U'.' && is_single_dot_segment(s.substr(1))) ||
             (is_single_dot_segment(s.substr(0, 3)) && s[3] == U'.');
    case 6:
      return is_single_dot_segment(s.substr(0, 3)) && is_single_dot_segment(s.substr(3));
    default:
      return false;
  }
}

std::string to_ascii_string(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char32_t c : s) out.push_back(static_cast<char>(c));
  return out;
}

// Removes leading and trailing C0 control or space and every ASCII tab or newline
// (basic URL parser, steps 1 to 3).
std::u32string clean_input(std::u32string_view input) {
  while (!input.empty() && is_c0_control_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_control_or_space(input.back())) input.remove_suffix(1);
  std::u32string out;
  out.reserve(input.size());
  for (const char32_t c : input) {
    if (!is_ascii_tab_or_newline(c)) out.push_back(c);
  }
  return out;
}

// https://url.spec.whatwg.org/#shorten-a-urls-path
void shorten_path(Url& url) {
  auto& path = url.path;
  if (url.scheme == "file" && path.size() == 1 && is_normalized_windows_drive_letter(path[0])) return;
  if (!path.empty()) path.pop_back();
}

class Parser {
 public:
  Parser(std::u32string input, const Url* base) : input_(std::move(input)), base_(base) {}

  // Step 9: keep running the state machine; after each run, stop when the pointer points to
  // the EOF code point, otherwise increase it by 1.
  std::optional<Url> run() {
    const auto end = static_cast<std::ptrdiff_t>(input_.size());
    for (;;) {
      if (!step()) return std::nullopt;
      if (pointer_ >= end) break;
      ++pointer_;
    }
    // 10. Return url.
    return std::move(url_);
  }

 private:
  char32_t c() const {
    return pointer_ < static_cast<std::ptrdiff_t>(input_.size()) ? input_[static_cast<std::size_t>(pointer_)] : kEof;
  }

  // The code points after c; empty when c is the last one (or the EOF code point).
  std::u32string_view remaining() const {
    const auto next = static_cast<std::size_t>(pointer_ + 1);
    return next < input_.size() ? std::u32string_view(input_).substr(next) : std::u32string_view();
  }

  // The code point substring from the pointer to the end of the input.
  std::u32string_view from_pointer() const {
    const auto here = static_cast<std::size_t>(pointer_);
    return here < input_.size() ? std::u32string_view(input_).substr(here) : std::u32string_view();
  }

  bool remaining_starts_with(char32_t x) const {
    const auto rest = remaining();
    return !rest.empty() && rest.front() == x;
  }

  bool remaining_starts_with_two_hex_digits() const {
    const auto rest = remaining();
    return rest.size() >= 2 && is_ascii_hex_digit(rest[0]) && is_ascii_hex_digit(rest[1]);
  }

  bool is_special() const { return is_special_scheme(url_.scheme); }
  bool base_is_file() const { return base_ != nullptr && base_->scheme == "file"; }

  // c is one of EOF, "/", "?", "#", or "\" for a special URL: the end of an authority or host.
  bool at_authority_end() const {
    const char32_t ch = c();
    return ch == kEof || ch == U'/' || ch == U'?' || ch == U'#' || (is_special() && ch == U'\\');
  }

  // One run of the state machine. Returns false for "return failure".
  bool step() {
    switch (state_) {
      case State::SchemeStart:
        return scheme_start_state();
      case State::Scheme:
        return scheme_state();
      case State::NoScheme:
        return no_scheme_state();
      case State::SpecialRelativeOrAuthority:
        return special_relative_or_authority_state();
      case State::PathOrAuthority:
        return path_or_authority_state();
      case State::Relative:
        return relative_state();
      case State::RelativeSlash:
        return relative_slash_state();
      case State::SpecialAuthoritySlashes:
        return special_authority_slashes_state();
      case State::SpecialAuthorityIgnoreSlashes:
        return special_authority_ignore_slashes_state();
      case State::Authority:
        return authority_state();
      case State::Host:
        return host_state();
      case State::Port:
        return port_state();
      case State::File:
        return file_state();
      case State::FileSlash:
        return file_slash_state();
      case State::FileHost:
        return file_host_state();
      case State::PathStart:
        return path_start_state();
      case State::Path:
        return path_state();
      case State::OpaquePath:
        return opaque_path_state();
      case State::Query:
        return query_state();
      case State::Fragment:
        return fragment_state();
    }
    return false;
  }

  // https://url.spec.whatwg.org/#scheme-start-state
  bool scheme_start_state() {
    if (is_ascii_alpha(c())) {
      // 1. Append c, lowercased, to buffer, and set state to scheme state.
      buffer_.push_back(ascii_lowercase(c()));
      state_ = State::Scheme;
    } else {
      // 2. Otherwise, set state to no scheme state and decrease pointer by 1.
      state_ = State::NoScheme;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#scheme-state
  bool scheme_state() {
    const char32_t ch = c();
    if (is_ascii_alphanumeric(ch) || ch == U'+' || ch == U'-' || ch == U'.') {
      // 1. Append c, lowercased, to buffer.
      buffer_.push_back(ascii_lowercase(ch));
      return true;
    }
    if (ch != U':') {
      // 3. Otherwise, set buffer to the empty string, state to no scheme state, and start over
      // from the first code point in input.
      buffer_.clear();
      state_ = State::NoScheme;
      pointer_ = -1;
      return true;
    }
    // 2. c is ":". Set url's scheme to buffer and buffer to the empty string.
    url_.scheme = to_ascii_string(buffer_);
    buffer_.clear();
    if (url_.scheme == "file") {
      // If url's scheme is "file", set state to file state.
      state_ = State::File;
    } else if (is_special() && base_ != nullptr && base_->scheme == url_.scheme) {
      // Otherwise, if url is special and base has the same scheme: special relative or
      // authority state.
      state_ = State::SpecialRelativeOrAuthority;
    } else if (is_special()) {
      // Otherwise, if url is special, set state to special authority slashes state.
      state_ = State::SpecialAuthoritySlashes;
    } else if (remaining_starts_with(U'/')) {
      // Otherwise, if remaining starts with "/", set state to path or authority state and
      // increase pointer by 1.
      state_ = State::PathOrAuthority;
      ++pointer_;
    } else {
      // Otherwise, set url's path to the empty string and state to opaque path state.
      url_.has_opaque_path = true;
      url_.opaque_path.clear();
      state_ = State::OpaquePath;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#no-scheme-state
  bool no_scheme_state() {
    // 1. If base is null, or base has an opaque path and c is not "#", return failure.
    if (base_ == nullptr || (base_->has_opaque_path && c() != U'#')) return false;
    if (base_->has_opaque_path) {
      // 2. Otherwise, if base has an opaque path and c is "#": copy scheme, path and query,
      // set fragment to the empty string and state to fragment state.
      url_.scheme = base_->scheme;
      url_.has_opaque_path = true;
      url_.opaque_path = base_->opaque_path;
      url_.query = base_->query;
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (base_->scheme != "file") {
      // 3. Otherwise, if base's scheme is not "file", relative state, decrease pointer by 1.
      state_ = State::Relative;
      --pointer_;
    } else {
      // 4. Otherwise, file state, decrease pointer by 1.
      state_ = State::File;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#special-relative-or-authority-state
  bool special_relative_or_authority_state() {
    if (c() == U'/' && remaining_starts_with(U'/')) {
      state_ = State::SpecialAuthorityIgnoreSlashes;
      ++pointer_;
    } else {
      state_ = State::Relative;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#path-or-authority-state
  bool path_or_authority_state() {
    if (c() == U'/') {
      state_ = State::Authority;
    } else {
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // Copies base's username, password, host and port.
  void copy_base_authority() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // https://url.spec.whatwg.org/#relative-state
  bool relative_state() {
    // 2. Set url's scheme to base's scheme.
    url_.scheme = base_->scheme;
    const char32_t ch = c();
    if (ch == U'/' || (is_special() && ch == U'\\')) {
      // 3-4. "/" (or "\" when special): relative slash state.
      state_ = State::RelativeSlash;
      return true;
    }
    // 5.1. Copy base's username, password, host, port, path and query.
    copy_base_authority();
    url_.path = base_->path;
    url_.query = base_->query;
    if (ch == U'?') {
      // 5.2. Query state with an empty query.
      url_.query = std::string();
      state_ = State::Query;
    } else if (ch == U'#') {
      // 5.3. Fragment state with an empty fragment.
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      // 5.4. Otherwise: no query, shorten the path, path state, decrease pointer by 1.
      url_.query.reset();
      shorten_path(url_);
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#relative-slash-state
  bool relative_slash_state() {
    const char32_t ch = c();
    if (is_special() && (ch == U'/' || ch == U'\\')) {
      // 1. Special authority ignore slashes state.
      state_ = State::SpecialAuthorityIgnoreSlashes;
    } else if (ch == U'/') {
      // 2. Authority state.
      state_ = State::Authority;
    } else {
      // 3. Copy base's username, password, host and port; path state; decrease pointer by 1.
      copy_base_authority();
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#special-authority-slashes-state
  bool special_authority_slashes_state() {
    if (c() == U'/' && remaining_starts_with(U'/')) {
      ++pointer_;
    } else {
      --pointer_;
    }
    state_ = State::SpecialAuthorityIgnoreSlashes;
    return true;
  }

  // https://url.spec.whatwg.org/#special-authority-ignore-slashes-state
  bool special_authority_ignore_slashes_state() {
    // 1. If c is neither "/" nor "\", authority state and decrease pointer by 1.
    // 2. Otherwise (a validation error), stay and skip it.
    if (c() != U'/' && c() != U'\\') {
      state_ = State::Authority;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#authority-state
  bool authority_state() {
    if (c() == U'@') {
      // 1.2. If atSignSeen is true, then prepend "%40" to buffer.
      if (at_sign_seen_) buffer_.insert(0, U"%40");
      // 1.3. Set atSignSeen to true.
      at_sign_seen_ = true;
      // 1.4. For each codePoint in buffer: the first ":" starts the password; everything else
      // is UTF-8 percent-encoded using the userinfo percent-encode set.
      for (const char32_t code_point : buffer_) {
        if (code_point == U':' && !password_token_seen_) {
          password_token_seen_ = true;
          continue;
        }
        utf8_percent_encode(code_point, EncodeSet::kUserinfo, password_token_seen_ ? url_.password : url_.username);
      }
      // 1.5. Set buffer to the empty string.
      buffer_.clear();
    } else if (at_authority_end()) {
      // 2.1. If atSignSeen is true and buffer is the empty string, return failure.
      if (at_sign_seen_ && buffer_.empty()) return false;
      // 2.2. Decrease pointer by buffer's code point length + 1, set buffer to the empty string,
      // and set state to host state.
      pointer_ -= static_cast<std::ptrdiff_t>(buffer_.size()) + 1;
      buffer_.clear();
      state_ = State::Host;
    } else {
      // 3. Otherwise, append c to buffer.
      buffer_.push_back(c());
    }
    return true;
  }

  // Host parsing buffer with "url is not special" and storing it as url's host.
  bool set_host_from_buffer() {
    auto host = parse_host(buffer_, !is_special());
    if (!host) return false;
    url_.host = std::move(*host);
    buffer_.clear();
    return true;
  }

  // https://url.spec.whatwg.org/#host-state
  bool host_state() {
    const char32_t ch = c();
    if (ch == U':' && !inside_brackets_) {
      // 2. A ":" outside brackets ends the host; an empty host is a failure.
      if (buffer_.empty()) return false;
      if (!set_host_from_buffer()) return false;
      state_ = State::Port;
    } else if (at_authority_end()) {
      // 3. Decrease pointer by 1; a special URL needs a non-empty host.
      --pointer_;
      if (is_special() && buffer_.empty()) return false;
      if (!set_host_from_buffer()) return false;
      state_ = State::PathStart;
    } else {
      // 4. Track brackets and append c to buffer.
      if (ch == U'[') inside_brackets_ = true;
      if (ch == U']') inside_brackets_ = false;
      buffer_.push_back(ch);
    }
    return true;
  }

  // https://url.spec.whatwg.org/#port-state
  bool port_state() {
    const char32_t ch = c();
    if (is_ascii_digit(ch)) {
      // 1. Append c to buffer.
      buffer_.push_back(ch);
      return true;
    }
    // 3. Anything but the end of the authority is a failure.
    if (!at_authority_end()) return false;
    // 2.1. If buffer is not the empty string, it is the port, unless it is out of range.
    if (!buffer_.empty()) {
      std::uint32_t port = 0;
      for (const char32_t digit : buffer_) {
        port = port * 10 + (digit - U'0');
        if (port > 0xFFFF) return false;
      }
      // Set url's port to null if port is the scheme's default port; otherwise to port.
      if (default_port(url_.scheme) == port) {
        url_.port.reset();
      } else {
        url_.port = static_cast<std::uint16_t>(port);
      }
      buffer_.clear();
    }
    // 2.3. Set state to path start state and decrease pointer by 1.
    state_ = State::PathStart;
    --pointer_;
    return true;
  }

  // https://url.spec.whatwg.org/#file-state
  bool file_state() {
    // 1-2. Scheme "file", host the empty string.
    url_.scheme = "file";
    url_.host = std::string();
    const char32_t ch = c();
    if (ch == U'/' || ch == U'\\') {
      // 3. File slash state.
      state_ = State::FileSlash;
    } else if (base_is_file()) {
      // 4.1. Copy base's host, path and query.
      url_.host = base_->host;
      url_.path = base_->path;
      url_.query = base_->query;
      if (ch == U'?') {
        // 4.2. Query state with an empty query.
        url_.query = std::string();
        state_ = State::Query;
      } else if (ch == U'#') {
        // 4.3. Fragment state with an empty fragment.
        url_.fragment = std::string();
        state_ = State::Fragment;
      } else if (ch != kEof) {
        // 4.4. No query; shorten the path unless the rest starts with a Windows drive letter,
        // which instead empties it (a Windows drive letter quirk); path state.
        url_.query.reset();
        if (!starts_with_windows_drive_letter(from_pointer())) {
          shorten_path(url_);
        } else {
          url_.path.clear();
        }
        state_ = State::Path;
        --pointer_;
      }
    } else {
      // 5. Otherwise, path state, and decrease pointer by 1.
      state_ = State::Path;
      --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#file-slash-state
  bool file_slash_state() {
    const char32_t ch = c();
    if (ch == U'/' || ch == U'\\') {
      // 1. File host state.
      state_ = State::FileHost;
      return true;
    }
    if (base_is_file()) {
      // 2.1.1. Set url's host to base's host.
      url_.host = base_->host;
      // 2.1.2. Keep base's drive letter unless the rest starts with one (a Windows drive letter
      // quirk).
      if (!starts_with_windows_drive_letter(from_pointer()) && !base_->path.empty() &&
          is_normalized_windows_drive_letter(base_->path[0])) {
        url_.path.push_back(base_->path[0]);
      }
    }
    // 2.2. Path state, and decrease pointer by 1.
    state_ = State::Path;
    --pointer_;
    return true;
  }

  // https://url.spec.whatwg.org/#file-host-state
  bool file_host_state() {
    const char32_t ch = c();
    if (ch != kEof && ch != U'/' && ch != U'\\' && ch != U'?' && ch != U'#') {
      // 2. Otherwise, append c to buffer.
      buffer_.push_back(ch);
      return true;
    }
    // 1. Decrease pointer by 1, and then:
    --pointer_;
    if (is_windows_drive_letter(buffer_)) {
      // 1.1. A Windows drive letter is not a host: path state, keeping buffer (a quirk).
      state_ = State::Path;
    } else if (buffer_.empty()) {
      // 1.2. An empty host; path start state.
      url_.host = std::string();
      state_ = State::PathStart;
    } else {
      // 1.3. Host parse buffer; "localhost" becomes the empty host.
      auto host = parse_host(buffer_, !is_special());
      if (!host) return false;
      if (*host == "localhost") host->clear();
      url_.host = std::move(*host);
      buffer_.clear();
      state_ = State::PathStart;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#path-start-state
  bool path_start_state() {
    const char32_t ch = c();
    if (is_special()) {
      // 1. Path state; a "/" or "\" is the path's own first slash.
      state_ = State::Path;
      if (ch != U'/' && ch != U'\\') --pointer_;
    } else if (ch == U'?') {
      // 2. Query state with an empty query.
      url_.query = std::string();
      state_ = State::Query;
    } else if (ch == U'#') {
      // 3. Fragment state with an empty fragment.
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (ch != kEof) {
      // 4. Path state.
      state_ = State::Path;
      if (ch != U'/') --pointer_;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#path-state
  bool path_state() {
    const char32_t ch = c();
    const bool slash = ch == U'/' || (is_special() && ch == U'\\');
    if (!(ch == kEof || slash || ch == U'?' || ch == U'#')) {
      // 2. UTF-8 percent-encode c using the path percent-encode set and append it to buffer.
      if (!in_encode_set(ch, EncodeSet::kPath)) {
        buffer_.push_back(ch);
      } else {
        std::string encoded;
        utf8_percent_encode(ch, EncodeSet::kPath, encoded);
        buffer_.append(encoded.begin(), encoded.end());
      }
      return true;
    }
    if (is_double_dot_segment(buffer_)) {
      // 1.2. A double-dot segment shortens the path; at the end it leaves an empty segment.
      shorten_path(url_);
      if (!slash) url_.path.emplace_back();
    } else if (is_single_dot_segment(buffer_) && !slash) {
      // 1.3. A single-dot segment at the end leaves an empty segment.
      url_.path.emplace_back();
    } else if (!is_single_dot_segment(buffer_)) {
      // 1.4. A file URL's first segment that is a drive letter is normalized to "X:".
      if (url_.scheme == "file" && url_.path.empty() && is_windows_drive_letter(buffer_)) buffer_[1] = U':';
      url_.path.push_back(to_ascii_string(buffer_));
    }
    // 1.5. Set buffer to the empty string.
    buffer_.clear();
    if (ch == U'?') {
      // 1.6. Query state with an empty query.
      url_.query = std::string();
      state_ = State::Query;
    } else if (ch == U'#') {
      // 1.7. Fragment state with an empty fragment.
      url_.fragment = std::string();
      state_ = State::Fragment;
    }
    return true;
  }

  // https://url.spec.whatwg.org/#cannot-be-a-base-url-path-state
  bool opaque_path_state() {
    const char32_t ch = c();
    if (ch == U'?') {
      // 1. Query state with an empty query.
      url_.query = std::string();
      state_ = State::Query;
    } else if (ch == U'#') {
      // 2. Fragment state with an empty fragment.
      url_.fragment = std::string();
      state_ = State::Fragment;
    } else if (ch == U' ') {
      // 3. A space right before "?" or "#" is encoded so that it survives serialization.
      const char32_t next = remaining().empty() ? kEof : remaining().front();
      url_.opaque_path += (next == U'?' || next == U'#') ? "%20" : " ";
    } else if (ch != kEof) {
      // 4. UTF-8 percent-encode c using the C0 control percent-encode set.
      utf8_percent_encode(ch, EncodeSet::kC0Control, url_.opaque_path);
    }
    return true;
  }

  // The query and fragment states are only entered once their part has been set
  // (at least to the empty string); this is that part.
  static std::string& entered_part(std::optional<std::string>& part) { return part ? *part : part.emplace(); }

  // https://url.spec.whatwg.org/#query-state
  bool query_state() {
    const char32_t ch = c();
    if (ch == U'#' || ch == kEof) {
      // 2. Percent-encode buffer with the special-query or query percent-encode set and append
      // it to url's query.
      const EncodeSet set = is_special() ? EncodeSet::kSpecialQuery : EncodeSet::kQuery;
      utf8_percent_encode(buffer_, set, entered_part(url_.query));
      buffer_.clear();
      if (ch == U'#') {
        url_.fragment = std::string();
        state_ = State::Fragment;
      }
    } else {
      // 3. Append c to buffer.
      buffer_.push_back(ch);
    }
    return true;
  }

  // https://url.spec.whatwg.org/#fragment-state
  bool fragment_state() {
    // 1. UTF-8 percent-encode c using the fragment percent-encode set.
    if (c() != kEof) utf8_percent_encode(c(), EncodeSet::kFragment, entered_part(url_.fragment));
    return true;
  }

  std::u32string input_;
  const Url* base_;
  Url url_;
  State state_ = State::SchemeStart;
  std::u32string buffer_;
  bool at_sign_seen_ = false;
  bool inside_brackets_ = false;
  bool password_token_seen_ = false;
  std::ptrdiff_t pointer_ = 0;
};

}  // namespace

// https://url.spec.whatwg.org/#concept-basic-url-parser
std::optional<Url> parse(std::string_view input, const Url* base) {
  // The input is decoded as UTF-8 (a malformed sequence becomes U+FFFD), so that the parser
  // works on a scalar value string.
  Parser parser(clean_input(utf8::decode(input)), base);
  return parser.run();
}

}  // namespace quiltane::url
