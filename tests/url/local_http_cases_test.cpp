// Our own URL cases (data/local_http_cases.json, in the schema of urltestdata.json): the
// loopback forms and relative resolutions that the local_http admission rule relies on.
#include <gtest/gtest.h>

#include "url_case.h"

namespace quiltane::url::test {
namespace {

TEST(LocalHttpUrlCases, ParseAsExpected) {
  const auto cases = load_cases(QUILTANE_URL_LOCAL_HTTP_CASES);
  ASSERT_TRUE(cases.has_value());
  ASSERT_FALSE(cases->empty());
  for (const auto& url_case : *cases) check_case(url_case);
}

}  // namespace
}  // namespace quiltane::url::test
