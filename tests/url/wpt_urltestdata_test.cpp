// Runs the web-platform-tests URL conformance data (data/urltestdata.json) through the parser
// and compares every field.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "url_case.h"

namespace quiltane::url::test {
namespace {

// Cases that need Unicode IDNA Compatibility Processing (UTS #46) as the URL Standard uses it,
// which libidn2 2.3.3 (Debian 12) does not give: it applies the IDNA2008 validity rules on top
// of the UTS #46 mapping, so symbols and some code points valid under UTS #46 are refused.
struct SkippedCase {
  std::string_view input;
  std::string_view base;  // "" for a null base
  std::string_view reason;
};

constexpr std::array<SkippedCase, 2> kSkipped{{
    {"ftp://%e2%98%83", "", "U+2603 SNOWMAN is valid in UTS #46; libidn2 refuses it as IDNA2008 DISALLOWED"},
    {"https://%e2%98%83", "", "U+2603 SNOWMAN is valid in UTS #46; libidn2 refuses it as IDNA2008 DISALLOWED"},
}};

const SkippedCase* find_skipped(const UrlCase& url_case) {
  for (const auto& skipped : kSkipped) {
    if (skipped.input == url_case.input && skipped.base == url_case.base.value_or("")) return &skipped;
  }
  return nullptr;
}

bool is_special(const std::string& scheme) {
  constexpr std::array<std::string_view, 6> kSpecial{"ftp", "file", "http", "https", "ws", "wss"};
  return std::find(kSpecial.begin(), kSpecial.end(), scheme) != kSpecial.end();
}

// Whether the case's input or base is written with a special scheme, or its result has one.
bool involves_special_scheme(const UrlCase& url_case) {
  if (is_special(written_scheme(url_case.input))) return true;
  if (url_case.base && is_special(written_scheme(*url_case.base))) return true;
  if (!url_case.failure) {
    const std::string protocol = url_case.expected.at("protocol").get<std::string>();
    return is_special(protocol.substr(0, protocol.size() - 1));
  }
  return false;
}

TEST(WptUrlTestData, EveryCaseWithASpecialSchemeParsesAsExpected) {
  const auto cases = load_cases(QUILTANE_URL_TESTDATA);
  ASSERT_TRUE(cases.has_value());
  ASSERT_GT(cases->size(), 800u) << "the URL test data file looks truncated";

  int passed = 0;
  int skipped = 0;
  int not_special = 0;
  int not_special_passed = 0;
  for (const auto& url_case : *cases) {
    if (const SkippedCase* skip = find_skipped(url_case)) {
      ++skipped;
      std::printf("skipped: %s (%.*s)\n", url_case.name().c_str(), static_cast<int>(skip->reason.size()),
                  skip->reason.data());
      continue;
    }
    if (!involves_special_scheme(url_case)) {
      ++not_special;
      // Checked too, as the parser implements the non-special paths as well.
      if (check_case(url_case)) ++not_special_passed;
      continue;
    }
    if (check_case(url_case)) ++passed;
  }
  std::printf("wpt urltestdata: %d passed, %d skipped (listed), %d not special (%d of them passed)\n", passed, skipped,
              not_special, not_special_passed);
  // Each listed case must still be in the data file, so the list does not go stale.
  for (const auto& skip : kSkipped) {
    const bool present = std::any_of(cases->begin(), cases->end(), [&](const UrlCase& c) {
      return c.input == skip.input && c.base.value_or("") == skip.base;
    });
    EXPECT_TRUE(present) << "skipped case <" << skip.input << "> is no longer in the data file";
  }
}

}  // namespace
}  // namespace quiltane::url::test
