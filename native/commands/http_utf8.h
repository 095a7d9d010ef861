#pragma once
// Turning answer bytes into text: UTF-8 decoding that never fails.
#include <string>

namespace quiltane::commands::http {

// Decodes `bytes` as UTF-8 and gives the text back as UTF-8. Every invalid
// sequence is replaced by U+FFFD, one replacement per maximal subpart of an
// ill-formed sequence (the WHATWG Encoding Standard's "UTF-8 decode" with
// replacement). Valid input comes back unchanged without a copy.
[[nodiscard]] std::string decode_utf8_lossy(std::string bytes);

}  // namespace quiltane::commands::http
