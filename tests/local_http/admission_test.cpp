#include <string>

#include <gtest/gtest.h>

#include "commands/local_admit.h"
#include "commands/local_http.h"

namespace {

using quiltane::commands::admitted;
using quiltane::commands::kNotLocalhost;
using quiltane::commands::local_admit;
using quiltane::commands::local_http;

struct AdmissionCase {
  const char* url;
  bool admitted;
};

const AdmissionCase kAdmissionCases[] = {
    {"http://127.0.0.1:11434/api/tags", true},
    {"http://localhost:11434", true},
    {"http://[::1]:8080/v1/chat/completions", true},
    {"http://0.0.0.0:11434", true},
    {"HTTP://LOCALHOST:11434", true},
    {"http://127.1:11434", true},
    {"http://LocalHost/", true},
    {"http://127.0.0.1:80/", true},
    {"http://user:pass@127.0.0.1:11434/", true},
    {"http://127.0.0.1:11434/path?query#fragment", true},
    {"http://%6C%6F%63%61%6C%68%6F%73%74:11434/", true},  // percent-encoded "localhost"
    {"http://\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C"
     "\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF\xBD\x94:11434/",
     true},  // full-width "localhost"
    {"http://127\xE3\x80\x82"
     "0\xE3\x80\x82"
     "0\xE3\x80\x82"
     "1/",
     true},  // ideographic full stops
    {"http://[0:0:0:0:0:0:0:1]:8080/", true},
    {"http://0x7f.0.0.1/", true},
    {"http://2130706433/", true},           // 127.0.0.1 as one number
    {"http://0/", true},                    // 0.0.0.0
    {"  http://localhost:11434/  ", true},  // outer blanks are stripped
    {"http://loc\talhost/", true},          // tabs are removed

    {"https://127.0.0.1:11434", false},
    {"http://localhost.example:11434", false},
    {"http://127.0.0.2:11434", false},
    {"http://192.168.1.5:11434", false},
    {"http://localhost./", false},
    {"http://localhost@192.168.1.5:11434/", false},
    {"127.0.0.1:11434", false},
    {"localhost:11434", false},
    {"http://127.0.0.1@192.168.1.5/", false},
    {"http://192.168.1.5#@127.0.0.1/", false},
    {"http://localhost%2E/", false},
    {"http://[::2]/", false},
    {"http://[::ffff:127.0.0.1]/", false},
    {"http://127.0.0.1.example/", false},
    {"http://localhost:99999/", false},
    {"http://local host/", false},
    {"ws://localhost/", false},
    {"ftp://127.0.0.1/", false},
    {"file:///etc/passwd", false},
    {"http://", false},
    {"", false},
};

TEST(Admission, OnlyPlainHttpToLoopbackHosts) {
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(admitted(c.url), c.admitted);
  }
}

// A refused URL fails with the admission error, whatever the method; with an
// unsupported method nothing could be sent even if admission let it through.
TEST(Admission, RefusedUrlErrorComesBeforeTheMethodError) {
  for (const AdmissionCase& c : kAdmissionCases) {
    if (c.admitted) continue;
    for (const char* method : {"put", "HEAD", " get"}) {
      SCOPED_TRACE(std::string(method) + " " + c.url);
      const auto result = local_http(method, c.url, std::nullopt, std::nullopt);
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error(), kNotLocalhost);
    }
  }
}

// local_admit gives the page local_http's own verdict: null for every URL
// local_http admits, its refusal text for every URL it refuses.
TEST(Admission, LocalAdmitAnswersWithTheSameRule) {
  for (const AdmissionCase& c : kAdmissionCases) {
    SCOPED_TRACE(c.url);
    const auto verdict = local_admit(c.url);
    ASSERT_TRUE(verdict.has_value()) << verdict.error();
    if (c.admitted) {
      EXPECT_TRUE(verdict->is_null()) << verdict->dump();
    } else {
      EXPECT_EQ(*verdict, kNotLocalhost);
    }
  }
}

}  // namespace
