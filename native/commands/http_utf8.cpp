#include "commands/http_utf8.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace quiltane::commands::http {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at `pos`, or 0 when the
// sequence is ill-formed; `consumed` then tells how many bytes the maximal
// subpart covers (always at least one).
std::size_t sequence_length(std::string_view s, std::size_t pos, std::size_t& consumed) {
  const auto lead = static_cast<unsigned char>(s[pos]);
  consumed = 1;
  if (lead < 0x80) return 1;

  std::size_t needed = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    needed = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    needed = 2;
    if (lead == 0xE0) lower = 0xA0;  // no overlong three-byte forms
    if (lead == 0xED) upper = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    needed = 3;
    if (lead == 0xF0) lower = 0x90;  // no overlong four-byte forms
    if (lead == 0xF4) upper = 0x8F;  // nothing beyond U+10FFFF
  } else {
    return 0;
  }

  for (std::size_t i = 1; i <= needed; ++i) {
    if (pos + i >= s.size()) return 0;
    const auto byte = static_cast<unsigned char>(s[pos + i]);
    if (byte < lower || byte > upper) return 0;
    lower = 0x80;
    upper = 0xBF;
    consumed = i + 1;
  }
  return needed + 1;
}

bool is_valid(std::string_view s) {
  std::size_t pos = 0;
  std::size_t consumed = 0;
  while (pos < s.size()) {
    // Answers are mostly ASCII (JSON, base64 images): skip it eight bytes at a time.
    std::uint64_t word = 0;
    while (pos + sizeof word <= s.size()) {
      std::memcpy(&word, s.data() + pos, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      pos += sizeof word;
    }
    if (pos >= s.size()) break;
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t n = sequence_length(s, pos, consumed);
    if (n == 0) return false;
    pos += n;
  }
  return true;
}

}  // namespace

std::string decode_utf8_lossy(std::string bytes) {
  if (is_valid(bytes)) return bytes;

  const std::string_view s = bytes;
  std::string text;
  text.reserve(s.size() + s.size() / 8);
  std::size_t pos = 0;
  std::size_t consumed = 0;
  while (pos < s.size()) {
    const std::size_t n = sequence_length(s, pos, consumed);
    if (n == 0) {
      text += kReplacement;
      pos += consumed;
    } else {
      text.append(s.substr(pos, n));
      pos += n;
    }
  }
  return text;
}

}  // namespace quiltane::commands::http
