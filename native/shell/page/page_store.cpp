/*
 * Finds a page file by comparing its key with the stored entries from the front, so the first
 * match wins, and unpacks its bytes with Brotli's streaming decoder on each look-up.
 */
#include "shell/page/page_store.h"

#include <brotli/decode.h>

#include <memory>

namespace quiltane {

namespace {

std::optional<std::vector<std::uint8_t>> unpack(std::span<const std::uint8_t> packed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::vector<std::uint8_t> out;
  std::size_t available_in = packed.size();
  const std::uint8_t* next_in = packed.data();
  std::uint8_t chunk[16384];
  for (;;) {
    // The output window starts afresh each round, while available_in and next_in carry on where
    // the decoder stopped.
    std::size_t available_out = sizeof chunk;
    std::uint8_t* next_out = chunk;
    const auto result =
        BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // Appended before the result is looked at, since the final round can produce bytes too: a file
    // of 20000 bytes needs at least two rounds of this 16384-byte chunk.
    out.insert(out.end(), chunk, next_out);
    if (result == BROTLI_DECODER_RESULT_SUCCESS) return out;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or truncated input
  }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> PageStore::look_up(std::string_view key) const {
  for (const auto& file : files_) {
    if (file.key == key) return unpack(file.brotli);
  }
  return std::nullopt;
}

std::string_view PageStore::policy_of(std::string_view key) const {
  for (const auto& file : files_) {
    if (file.key == key) return file.policy;
  }
  return {};
}

std::string PageStore::key_from_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::string(path);
  return "/" + std::string(path);
}

}  // namespace quiltane
