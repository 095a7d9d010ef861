// libFuzzer target for the URL parser. Built only by scripts/fuzz-url (clang,
// -fsanitize=fuzzer,address,undefined); not part of the CMake build.
//
// Parses the bytes without a base, against a fixed base, and, when they hold a line break,
// the part after it against the part before it as base. Every URL that parses must serialize
// to ASCII, and parsing its href again must give the same href.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url.h"

namespace {

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& href, const std::string& again) {
  std::fprintf(stderr, "%s\n  input: <%.*s>\n  href:  <%s>\n  again: <%s>\n", what, static_cast<int>(input.size()),
               input.data(), href.c_str(), again.c_str());
  std::abort();
}

void check(std::string_view input, const quiltane::url::Url* base) {
  const auto url = quiltane::url::parse(input, base);
  if (!url) return;
  const std::string href = url->href();
  for (const char c : href) {
    if (static_cast<unsigned char>(c) >= 0x80) fail("href is not ASCII", input, href, "");
  }
  const auto again = quiltane::url::parse(href);
  if (!again) fail("href does not parse", input, href, "");
  if (again->href() != href) fail("href is not idempotent", input, href, again->href());
  // The getters must not trip the sanitizers either.
  (void)url->origin();
  (void)url->host_and_port();
  (void)url->href_without_credentials();
  (void)url->effective_port();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, nullptr);

  static const auto fixed_base = quiltane::url::parse("http://user:pass@localhost:11434/a/b?q#f");
  check(bytes, &*fixed_base);

  if (const auto newline = bytes.find('\n'); newline != std::string_view::npos) {
    const auto base = quiltane::url::parse(bytes.substr(0, newline));
    if (base) check(bytes.substr(newline + 1), &*base);
  }
  return 0;
}
