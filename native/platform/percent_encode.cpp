/*
 * Turns code points into percent-encoded ASCII and percent-encoded text back into raw bytes.
 * Encoding tests each code point against the chosen set, then either copies it or escapes its
 * UTF-8 bytes one by one, appending to the caller's string. Decoding works on bytes alone, so its
 * result need not be valid UTF-8.
 */
#include "platform/percent_encode.h"

#include "platform/code_points.h"
#include "platform/utf8.h"

namespace quiltane::url::detail {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

// To percent-encode a byte: "%" followed by two ASCII upper hex digits.
void percent_encode_byte(unsigned char byte, std::string& out) {
  out.push_back('%');
  out.push_back(kUpperHex[byte >> 4]);
  out.push_back(kUpperHex[byte & 0x0F]);
}

bool in_extra(char32_t c, std::u32string_view extra) { return extra.find(c) != std::u32string_view::npos; }

}  // namespace

bool in_encode_set(char32_t c, EncodeSet set) {
  // Settles everything outside U+0020 to U+007E first, so the strings below list only printable
  // ASCII.
  if (c <= 0x1F || c > 0x7E) return true;  // the C0 control percent-encode set
  switch (set) {
    case EncodeSet::kC0Control:
      return false;
    case EncodeSet::kFragment:
      return in_extra(c, U" \"<>`");
    case EncodeSet::kQuery:
      return in_extra(c, U" \"#<>");
    case EncodeSet::kSpecialQuery:
      return in_extra(c, U" \"#<>'");
    case EncodeSet::kPath:
      return in_extra(c, U" \"#<>?^`{}");
    case EncodeSet::kUserinfo:
      return in_extra(c, U" \"#<>?^`{}/:;=@[\\]|");
    case EncodeSet::kComponent:
      return in_extra(c, U" \"#<>?^`{}/:;=@[\\]|$%&+,");
    case EncodeSet::kFormUrlencoded:
      return in_extra(c, U" \"#<>?^`{}/:;=@[\\]|$%&+,!'()~");
  }
  return true;
}

void utf8_percent_encode(char32_t c, EncodeSet set, std::string& out) {
  if (!in_encode_set(c, set)) {
    out.push_back(static_cast<char>(c));  // ASCII: every set holds all non-ASCII code points
    return;
  }
  // One code point can give several escapes: U+00E9 is the bytes C3 A9, so "%C3%A9" is appended.
  std::string bytes;
  utf8::append(bytes, c);
  for (const char byte : bytes) percent_encode_byte(static_cast<unsigned char>(byte), out);
}

void utf8_percent_encode(std::u32string_view input, EncodeSet set, std::string& out) {
  for (const char32_t c : input) utf8_percent_encode(c, set, out);
}

}  // namespace quiltane::url::detail

namespace quiltane::url {

std::string percent_decode(std::string_view input) {
  std::string output;
  output.reserve(input.size());
  for (std::size_t i = 0; i < input.size(); ++i) {
    const char byte = input[i];
    // The bound keeps both digit reads inside input; a trailing "%4" is copied as it stands.
    if (byte == '%' && i + 2 < input.size() && detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        detail::is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      output.push_back(static_cast<char>(detail::hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                         detail::hex_value(static_cast<unsigned char>(input[i + 2]))));
      // With the loop's own increment this passes the whole escape, so output is never decoded
      // twice: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      output.push_back(byte);
    }
  }
  return output;
}

}  // namespace quiltane::url
