// Runs the web-platform-tests domain-to-ASCII data (data/toascii.json) the way its own harness
// does: the input becomes the host of "https://<input>/x", whose host must then be the output,
// or the parse must fail when the output is null.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string_view>

#include "platform/url.h"

namespace quiltane::url::test {
namespace {

// Inputs whose expected result needs UTS #46 as the URL Standard uses it, which libidn2 2.3.3
// (Debian 12) does not give.
struct SkippedInput {
  std::string_view input;
  std::string_view reason;
};

// The lookup matches these inputs byte for byte, so each must be spelled exactly as the data
// file's decoded UTF-8 string. The number of entries also feeds the final check, which expects one
// skipped data row per entry: a duplicate entry here would never be matched and would make that
// check fail.
constexpr std::array<SkippedInput, 12> kSkipped{{
    {"a\u2020--", "U+2020 DAGGER is valid in UTS #46; libidn2 refuses it (IDNA2008 DISALLOWED, hyphen rules)"},
    {"-\u2020", "U+2020 DAGGER is valid in UTS #46; libidn2 refuses it (IDNA2008 DISALLOWED, hyphen rules)"},
    {"x01234567890123456789012345678901234567890123456789012345678901\u2020",
     "U+2020 DAGGER, IDNA2008 DISALLOWED in libidn2, in a label longer than 63 octets"},
    {"look\u180Eout.net", "U+180E is ignored by current UTS #46; libidn2's tables disallow it"},
    {"look\u206Bout.net", "U+206B is ignored by current UTS #46; libidn2's tables disallow it"},
    {"www.lookout\u2027net", "U+2027 is valid in UTS #46; libidn2 refuses it as IDNA2008 DISALLOWED"},
    {"\u04C0.com", "current UTS #46 maps U+04C0 to U+04CF; libidn2's tables disallow it"},
    {"\u1E9E.com", "current UTS #46 maps U+1E9E to U+00DF; libidn2's older tables map it to \"ss\""},
    {"\u1E9E.foo.com", "current UTS #46 maps U+1E9E to U+00DF; libidn2's older tables map it to \"ss\""},
    {"\u2183.com", "current UTS #46 maps U+2183 to U+2184; libidn2's tables disallow it"},
    {"\u2665.net", "U+2665 is valid in UTS #46; libidn2 refuses it as IDNA2008 DISALLOWED"},
    {"\U0002F868.com", "current UTS #46 maps U+2F868 to U+36FC; libidn2's tables disallow it"},
}};

// Returns a pointer into the static table, valid for the whole run, or nullptr when the input is
// to be tested.
const SkippedInput* find_skipped(const std::string& input) {
  for (const auto& skipped : kSkipped) {
    if (skipped.input == input) return &skipped;
  }
  return nullptr;
}

TEST(WptToAscii, HostsConvertAsExpected) {
  std::ifstream file(QUILTANE_URL_TOASCII, std::ios::binary);
  ASSERT_TRUE(file) << "cannot open " << QUILTANE_URL_TOASCII;
  std::stringstream text;
  text << file.rdbuf();
  // With exceptions turned off, malformed text comes back as a discarded value, so the assertion
  // below reports it instead of a throw ending the test.
  const auto json = nlohmann::json::parse(text.str(), nullptr, false);
  ASSERT_TRUE(!json.is_discarded() && json.is_array()) << QUILTANE_URL_TOASCII << " is not a JSON array";

  int passed = 0;
  int skipped = 0;
  for (const auto& entry : json) {
    if (entry.is_string()) continue;  // a comment
    const std::string input = entry.at("input").get<std::string>();
    // Looked up before parsing, so a listed input is never run and counts as neither passed nor
    // failed.
    if (const SkippedInput* skip = find_skipped(input)) {
      ++skipped;
      // A string_view carries no promise of a terminating NUL, hence the explicit length for
      // printf.
      std::printf("skipped: <%s> (%.*s)\n", input.c_str(), static_cast<int>(skip->reason.size()), skip->reason.data());
      continue;
    }
    SCOPED_TRACE("input <" + input + ">");
    const auto url = parse("https://" + input + "/x");
    if (entry.at("output").is_null()) {
      // gtest evaluates the streamed message only when the expectation fails, which is exactly
      // when url holds a value to dereference.
      EXPECT_FALSE(url.has_value()) << "expected failure, got host <" << url->host_and_port() << ">";
      if (!url) ++passed;
      continue;
    }
    const std::string output = entry.at("output").get<std::string>();
    if (!url) {
      ADD_FAILURE() << "expected host <" << output << ">, got failure";
      continue;
    }
    EXPECT_EQ(url->host_and_port(), output);
    // Matching the same output both with and without the port shows that no port was split off the
    // input.
    EXPECT_EQ(url->hostname(), output);
    // Catches an input that ends the host early: "a/b" would give host "a" and path "/b/x" rather
    // than "/x".
    EXPECT_EQ(url->pathname(), "/x");
    // The tally only feeds the printed summary; the expectations above decide the test.
    if (url->host_and_port() == output && url->pathname() == "/x") ++passed;
  }
  std::printf("wpt toascii: %d passed, %d skipped (listed)\n", passed, skipped);
  EXPECT_EQ(skipped, static_cast<int>(kSkipped.size())) << "a listed input is no longer in the data file";
}

}  // namespace
}  // namespace quiltane::url::test
