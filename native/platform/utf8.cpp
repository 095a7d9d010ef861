#include "platform/utf8.h"

#include <cstdint>
#include <cstring>

namespace quiltane::utf8 {

namespace {

constexpr char32_t kDecodeError = 0xFFFFFFFF;

// One step of the Encoding Standard's UTF-8 decoder over bytes[i..]. Returns the scalar value,
// or kDecodeError, and advances i past the bytes consumed; a byte that ends an invalid
// sequence without belonging to it is left for the next step.
char32_t decode_one(std::string_view bytes, std::size_t& i) {
  const auto byte = static_cast<unsigned char>(bytes[i++]);
  if (byte <= 0x7F) return byte;
  unsigned needed = 0;
  char32_t code_point = 0;
  unsigned char lower = 0x80;
  unsigned char upper = 0xBF;
  if (byte >= 0xC2 && byte <= 0xDF) {
    needed = 1;
    code_point = byte & 0x1F;
  } else if (byte >= 0xE0 && byte <= 0xEF) {
    if (byte == 0xE0) lower = 0xA0;  // no overlong three-byte forms
    if (byte == 0xED) upper = 0x9F;  // no surrogates
    needed = 2;
    code_point = byte & 0x0F;
  } else if (byte >= 0xF0 && byte <= 0xF4) {
    if (byte == 0xF0) lower = 0x90;  // no overlong four-byte forms
    if (byte == 0xF4) upper = 0x8F;  // nothing beyond U+10FFFF
    needed = 3;
    code_point = byte & 0x07;
  } else {
    return kDecodeError;
  }
  for (unsigned seen = 0; seen < needed; ++seen) {
    if (i >= bytes.size()) return kDecodeError;
    const auto next = static_cast<unsigned char>(bytes[i]);
    if (next < lower || next > upper) return kDecodeError;  // not consumed
    lower = 0x80;
    upper = 0xBF;
    code_point = (code_point << 6) | (next & 0x3F);
    ++i;
  }
  return code_point;
}

// Whether `bytes` is well-formed UTF-8. Answers are mostly ASCII (JSON, base64
// images), so ASCII is skipped eight bytes at a time.
bool is_well_formed(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint64_t word = 0;
    while (i + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += sizeof word;
    }
    if (i >= bytes.size()) break;
    if (decode_one(bytes, i) == kDecodeError) return false;
  }
  return true;
}

}  // namespace

std::u32string decode(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t c = decode_one(bytes, i);
    out.push_back(c == kDecodeError ? kReplacementCharacter : c);
  }
  return out;
}

bool decode_or_fail(std::string_view bytes, std::u32string& out) {
  out.clear();
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const char32_t c = decode_one(bytes, i);
    if (c == kDecodeError) return false;
    out.push_back(c);
  }
  return true;
}

std::string decode_lossy(std::string bytes) {
  if (is_well_formed(bytes)) return bytes;
  const std::string_view in = bytes;
  std::string text;
  text.reserve(in.size() + in.size() / 8);
  for (std::size_t i = 0; i < in.size();) {
    const std::size_t start = i;
    const char32_t c = decode_one(in, i);
    if (c == kDecodeError) {
      append(text, kReplacementCharacter);
    } else {
      text.append(in.substr(start, i - start));
    }
  }
  return text;
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode(std::u32string_view input) {
  std::string out;
  out.reserve(input.size());
  for (const char32_t c : input) append(out, c);
  return out;
}

std::string_view cut(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace quiltane::utf8
