#pragma once
// UTF-8 as the WHATWG Encoding Standard decodes it: every malformed sequence
// becomes one U+FFFD per maximal subpart (so "\xE0\x80" gives two), and a
// byte that ends a sequence without belonging to it starts the next one. The
// one decoder of the program: the URL parser, local_http's answers and the app
// scheme's paths and pages all go through it.
#include <cstddef>
#include <string>
#include <string_view>

namespace quiltane::utf8 {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// UTF-8 decode with replacement. A leading byte order mark is kept (the URL
// Standard uses "UTF-8 decode without BOM").
[[nodiscard]] std::u32string decode(std::string_view bytes);

// UTF-8 decode without BOM or fail: false when the bytes are not well-formed UTF-8.
[[nodiscard]] bool decode_or_fail(std::string_view bytes, std::u32string& out);

// The same decoding with the text given back as UTF-8: `bytes` with every
// malformed sequence replaced. Well-formed input comes back without a copy.
[[nodiscard]] std::string decode_lossy(std::string bytes);

// Appends the UTF-8 encoding of one scalar value.
void append(std::string& out, char32_t c);

// UTF-8 encoding of a code point string.
[[nodiscard]] std::string encode(std::u32string_view input);

// The first `limit` bytes of `text` at most, never ending inside a character.
[[nodiscard]] std::string_view cut(std::string_view text, std::size_t limit);

}  // namespace quiltane::utf8
