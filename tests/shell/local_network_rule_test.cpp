// Which addresses reach this machine or its network, as the navigation rule
// reads them and as the content filter's patterns match them: one table, so
// the two never disagree.
#include "shell/views/local_network_rule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/url.h"

namespace quiltane {
namespace {

struct Case {
  const char* uri;
  bool local;
};

const Case kCases[] = {
    // loopback
    {"http://127.0.0.1/", true},
    {"http://127.0.0.1:11434/completion", true},
    {"https://127.255.10.3:8443/", true},
    {"http://127.1/", true},       // written 127.0.0.1
    {"http://2130706433/", true},  // 127.0.0.1 as one number
    {"http://0x7f.0.0.1/", true},  // in hex
    {"http://[::1]:8080/", true},
    {"http://[0:0:0:0:0:0:0:1]/", true},
    {"http://[::]/", true},
    {"http://[::ffff:127.0.0.1]/", true},  // IPv4-mapped, written [::ffff:7f00:1]
    {"http://[::ffff:192.168.0.1]/", true},
    {"http://localhost/", true},
    {"http://LOCALHOST:3000/", true},
    {"http://localhost./", true},
    {"http://model.localhost/", true},
    {"http://a.b.localhost:9/", true},
    {"http://0.0.0.0:8080/", true},
    {"http://0.1.2.3/", true},
    {"http://user:pw@127.0.0.1/", true},
    {"ws://127.0.0.1:9/socket", true},
    {"wss://localhost/socket", true},
    // private, link-local, unique-local
    {"http://10.0.0.1/", true},
    {"http://10.255.255.255:80/", true},
    {"http://172.16.0.1/", true},
    {"http://172.20.1.1/", true},
    {"http://172.31.255.254/", true},
    {"http://192.168.1.1/admin", true},
    {"http://169.254.169.254/latest/meta-data", true},
    {"http://[fc00::1]/", true},
    {"http://[fd12:3456::1]/", true},
    {"http://[fe80::1]/", true},
    {"http://[febf::1]/", true},
    // public
    {"https://ask.orvik.network/", false},
    {"http://172.15.0.1/", false},
    {"http://172.32.0.1/", false},
    {"http://192.169.0.1/", false},
    {"http://11.0.0.1/", false},
    {"http://128.0.0.1/", false},
    {"http://203.0.113.9/", false},
    {"http://127.0.0.1.nip.io/", false},  // a name: what it resolves to is not seen
    {"http://10.example.com/", false},
    {"http://localhost.example.com/", false},
    {"http://notlocalhost/", false},
    {"http://[2001:db8::1]/", false},
    {"http://[fc::1]/", false},  // the group 00fc, not fc00
    {"http://[fe7f::1]/", false},
    {"http://[fec0::1]/", false},
    {"http://[1::1]/", false},
    {"https://example.com/?u=http://127.0.0.1/", false},
    {"https://example.com/127.0.0.1/", false},
    {"data:text/html,http://127.0.0.1/", false},
    {"not a url", false},
};

// The URL as WebKit writes it: the parser's serialization.
std::string written(const char* uri) {
  const auto parsed = url::parse(uri);
  return parsed ? parsed->href() : uri;
}

TEST(LocalNetworkRule, TheNavigationRuleAndTheFilterAgree) {
  std::vector<std::regex> filters;
  for (const auto& f : local_network_url_filters()) {
    // WebKit's content-blocker patterns: no alternation, no counted repetition.
    EXPECT_EQ(f.find_first_of("|{}"), std::string::npos) << f;
    filters.emplace_back(f, std::regex::ECMAScript | std::regex::icase);
  }
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(reaches_local_network(c.uri), c.local);
    const std::string href = written(c.uri);
    const bool matched = std::ranges::any_of(filters, [&](const std::regex& r) { return std::regex_search(href, r); });
    EXPECT_EQ(matched, c.local) << href;
  }
}

// The app's own origin is the one exception, and only it: last, so that it
// lifts the blocks before it.
TEST(LocalNetworkRule, TheFilterKeepsTheAppsOwnOrigin) {
  const auto rules = nlohmann::json::parse(app_network_filter_rules("http://127.0.0.1:38701/start"));
  ASSERT_EQ(rules.size(), local_network_url_filters().size() + 1);
  for (std::size_t i = 0; i + 1 < rules.size(); ++i) EXPECT_EQ(rules[i]["action"]["type"], "block");
  const auto& own = rules.back();
  EXPECT_EQ(own["action"]["type"], "ignore-previous-rules");
  const std::regex exception(own["trigger"]["url-filter"].get<std::string>(),
                             std::regex::ECMAScript | std::regex::icase);
  EXPECT_TRUE(std::regex_search("http://127.0.0.1:38701/", exception));
  EXPECT_TRUE(std::regex_search("http://127.0.0.1:38701/img.png?x=1", exception));
  EXPECT_FALSE(std::regex_search("http://127.0.0.1:38702/", exception));
  EXPECT_FALSE(std::regex_search("http://127.0.0.1:387010/", exception));
  EXPECT_FALSE(std::regex_search("ws://127.0.0.1:38701/", exception));
  EXPECT_FALSE(std::regex_search("http://127.0.0.1:9/?http://127.0.0.1:38701/", exception));
  // A public app needs no exception, and gets the same blocks.
  const auto public_rules = nlohmann::json::parse(app_network_filter_rules("https://ask.orvik.network"));
  EXPECT_EQ(public_rules.size(), local_network_url_filters().size() + 1);
}

}  // namespace
}  // namespace quiltane
