/*
 * Checks a lossy UTF-8 decoder against a table of byte strings and expected texts. Well-formed
 * input must come back unchanged, and malformed input must yield replacement characters without
 * swallowing the valid bytes around it.
 */
#include <string>

#include <gtest/gtest.h>

#include "commands/http_utf8.h"

namespace {

using quiltane::commands::http::decode_utf8_lossy;

// U+FFFD, the replacement character, in UTF-8.
const std::string kFFFD = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;
};

// The number of replacements matters: E2 82 begins a valid sequence, so cut short it becomes one,
// while 80 cannot follow E0, so E0 80 80 becomes three.
TEST(DecodeUtf8Lossy, ReplacesEachMaximalSubpart) {
  const Utf8Case cases[] = {
      {"empty", "", ""},
      {"ascii", "{\"a\":1}", "{\"a\":1}"},
      {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"nul survives", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
      {"byte FF", "\xFF", kFFFD},
      {"lead beyond F4", "a\xF5z", "a" + kFFFD + "z"},
      {"overlong two-byte lead C0", "\xC0\x80", kFFFD + kFFFD},
      {"overlong three-byte", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
      {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
      {"truncated at the end", "ab\xE2\x82", "ab" + kFFFD},
      {"truncated four-byte", "\xF0\x9F\x98", kFFFD},
      {"truncated before ascii", "\xE2\x82z", kFFFD + "z"},
      {"lead followed by lead", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
      {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
      {"latin-1 text", "caf\xE9 cr\xE8me", "caf" + kFFFD + " cr" + kFFFD + "me"},
  };
  for (const Utf8Case& c : cases) {
    // Names the failing row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text);
  }
}

}  // namespace
