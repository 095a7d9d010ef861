#include "url_case.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>

#include "platform/url.h"

namespace quiltane::url::test {

namespace {

// A copy of text in a heap block of exactly its size, so that AddressSanitizer sees a read past
// the end.
class ExactBuffer {
 public:
  explicit ExactBuffer(std::string_view text) : size_(text.size()), data_(new char[text.size()]) {
    if (size_ != 0) std::memcpy(data_.get(), text.data(), size_);
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> data_;
};

bool is_hex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// The value of a "\uXXXX" escape at text[i], if there is one there.
std::optional<unsigned> escape_at(const std::string& text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    if (!is_hex(text[k])) return std::nullopt;
  }
  return static_cast<unsigned>(std::stoul(text.substr(i + 2, 4), nullptr, 16));
}

// Replaces each "\uD800"-"\uDFFF" escape that is not half of a surrogate pair by "\uFFFD".
std::string replace_lone_surrogate_escapes(std::string text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') continue;
    if (i + 1 < text.size() && text[i + 1] == '\\') {  // an escaped backslash
      ++i;
      continue;
    }
    const auto unit = escape_at(text, i);
    if (!unit) continue;
    const bool high = *unit >= 0xD800 && *unit <= 0xDBFF;
    const bool low = *unit >= 0xDC00 && *unit <= 0xDFFF;
    if (high) {
      const auto next = escape_at(text, i + 6);
      if (next && *next >= 0xDC00 && *next <= 0xDFFF) {
        i += 11;  // a pair: keep both
        continue;
      }
    }
    if (high || low) text.replace(i, 6, "\\uFFFD");
    i += 5;
  }
  return text;
}

std::string field(const nlohmann::json& object, const char* key) { return object.at(key).get<std::string>(); }

}  // namespace

std::string UrlCase::name() const {
  return "input <" + input + "> base " + (base ? "<" + *base + ">" : std::string("null"));
}

std::optional<std::vector<UrlCase>> load_cases(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    ADD_FAILURE() << "cannot open URL test data file " << path << ": " << std::strerror(errno);
    return std::nullopt;
  }
  std::stringstream text;
  text << file.rdbuf();
  const auto json = nlohmann::json::parse(replace_lone_surrogate_escapes(text.str()), nullptr, false);
  if (json.is_discarded() || !json.is_array()) {
    ADD_FAILURE() << "URL test data file " << path << " is not a JSON array";
    return std::nullopt;
  }
  std::vector<UrlCase> cases;
  for (const auto& entry : json) {
    if (entry.is_string()) continue;  // a comment
    UrlCase url_case;
    url_case.input = field(entry, "input");
    if (entry.contains("base") && !entry.at("base").is_null()) url_case.base = field(entry, "base");
    url_case.failure = entry.value("failure", false);
    url_case.expected = entry;
    cases.push_back(std::move(url_case));
  }
  return cases;
}

bool check_case(const UrlCase& url_case) {
  SCOPED_TRACE(url_case.name());
  const int failures_before = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();

  std::optional<Url> base;
  if (url_case.base) {
    const ExactBuffer base_text(*url_case.base);
    base = parse(base_text.view());
    if (!base) {
      // A base that does not parse makes the whole case a failure.
      EXPECT_TRUE(url_case.failure) << "the base did not parse";
      return url_case.failure;
    }
  }
  const ExactBuffer input_text(url_case.input);
  const auto url = parse(input_text.view(), base ? &*base : nullptr);
  if (url_case.failure) {
    EXPECT_FALSE(url.has_value()) << "expected failure, got <" << url->href() << ">";
    return !url.has_value();
  }
  if (!url) {
    ADD_FAILURE() << "expected <" << field(url_case.expected, "href") << ">, got failure";
    return false;
  }
  const auto& e = url_case.expected;
  EXPECT_EQ(url->href(), field(e, "href"));
  EXPECT_EQ(url->protocol(), field(e, "protocol"));
  EXPECT_EQ(url->username, field(e, "username"));
  EXPECT_EQ(url->password, field(e, "password"));
  EXPECT_EQ(url->host_and_port(), field(e, "host"));
  EXPECT_EQ(url->hostname(), field(e, "hostname"));
  EXPECT_EQ(url->port_string(), field(e, "port"));
  EXPECT_EQ(url->pathname(), field(e, "pathname"));
  EXPECT_EQ(url->search(), field(e, "search"));
  EXPECT_EQ(url->hash(), field(e, "hash"));
  if (e.contains("origin")) {
    EXPECT_EQ(url->origin(), field(e, "origin"));
  }
  // The serializer's promise: parsing href gives back the same URL.
  const auto again = parse(url->href());
  EXPECT_TRUE(again.has_value() && again->href() == url->href())
      << "href <" << url->href() << "> does not re-parse to itself";

  const int failures_after = ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
  return failures_after == failures_before;
}

std::string written_scheme(const std::string& input) {
  std::string scheme;
  std::size_t i = 0;
  while (i < input.size() && static_cast<unsigned char>(input[i]) <= 0x20) ++i;  // C0 control or space
  for (; i < input.size(); ++i) {
    const char c = input[i];
    if (c == '\t' || c == '\n' || c == '\r') continue;
    if (c == ':') return scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0])) ? "" : scheme;
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
    scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return "";
}

}  // namespace quiltane::url::test
