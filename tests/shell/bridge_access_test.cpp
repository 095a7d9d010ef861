#include <gtest/gtest.h>

#include "shell/bridge_access.h"
#include "shell/bridge_script.h"

namespace quiltane::bridge {
namespace {

TEST(BridgeAccess, OnlyTheAppsTopDocumentWithTheSecret) {
  const std::string secret = new_run_secret();
  struct Case {
    const char* name;
    Caller caller;
    bool allowed;
  } cases[] = {
      {"app page", {"main", "quiltane://localhost", secret}, true},
      {"app page with path and query", {"main", "quiltane://localhost/index.html?x#y", secret}, true},
      {"no secret (a frame posting directly)", {"main", "quiltane://localhost", ""}, false},
      {"wrong secret", {"main", "quiltane://localhost", std::string(secret.size(), 'a')}, false},
      {"secret prefix", {"main", "quiltane://localhost", secret.substr(1)}, false},
      {"top frame navigated to a remote site", {"main", "https://ask.orvik.network/", secret}, false},
      {"loopback site", {"main", "http://127.0.0.1:8080/", secret}, false},
      {"other host of the scheme", {"main", "quiltane://evil/", secret}, false},
      {"look-alike host", {"main", "quiltane://localhost.evil/", secret}, false},
      {"host in user info", {"main", "quiltane://localhost@evil/", secret}, false},
      {"other scheme named alike", {"main", "quiltanex://localhost/", secret}, false},
      {"another window", {"other", "quiltane://localhost", secret}, false},
      {"empty uri", {"main", "", secret}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(call_allowed(c.caller, secret), c.allowed);
  }
  EXPECT_FALSE(call_allowed({"main", "quiltane://localhost", ""}, ""));
}

TEST(BridgeAccess, SecretsAreFreshAndLong) {
  const std::string a = new_run_secret(), b = new_run_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  const std::string script = start_of_document_script(a);
  EXPECT_NE(script.find(a), std::string::npos);
  EXPECT_NE(script.find("'quiltane://localhost'"), std::string::npos);
}

}  // namespace
}  // namespace quiltane::bridge
