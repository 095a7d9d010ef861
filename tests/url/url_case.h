#pragma once
// One case in the schema of the web-platform-tests file urltestdata.json, and the check that
// runs it against quiltane::url::parse.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <vector>

namespace quiltane::url::test {

struct UrlCase {
  std::string input;
  std::optional<std::string> base;
  bool failure = false;
  nlohmann::json expected;  // the case object: href, protocol, ..., origin when present

  std::string name() const;  // input and base, for failure messages
};

// Reads a JSON file of cases; strings in the file are comments and are left out. Fails the
// calling test (and returns nothing) when the file is missing or not JSON. Lone UTF-16
// surrogate escapes, which a URL string can not hold, are read as U+FFFD, as the URL API does
// when it converts its argument to a scalar value string.
std::optional<std::vector<UrlCase>> load_cases(const std::string& path);

// Parses the case's input against its base, each copied into a heap buffer of exactly its size,
// and checks every expected field with gtest assertions. Returns whether all of them held.
bool check_case(const UrlCase& url_case);

// The scheme written at the start of a URL string (lowercased), or "" when it has none.
std::string written_scheme(const std::string& input);

}  // namespace quiltane::url::test
