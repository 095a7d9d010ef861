#pragma once
// The Activity log's line for a download the program refused: which file a
// web app tried to save, named as the person would recognise it and safe to
// show. Pure.
#include <cstddef>
#include <string>
#include <string_view>

namespace quiltane {

// Longest name shown, in characters; a longer one is cut and ends in "…".
inline constexpr std::size_t kDownloadNameMax = 80;

// The file's name: the suggested file name when there is one, else the last
// path segment of the address (percent-decoded, without query or fragment).
// Control characters and the marks that reorder text are taken out, malformed
// UTF-8 is replaced, and blanks are trimmed; "a file" when nothing is left.
std::string download_name(std::string_view suggested, std::string_view address);

// "a web app tried to download NAME; nothing was saved"
std::string download_refused_line(std::string_view name);

}  // namespace quiltane
