#include <string>

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace {

namespace utf8 = quiltane::utf8;

const std::string kFFFD = "\xEF\xBF\xBD";

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string text;  // the bytes decoded with replacement, as UTF-8
};

// One U+FFFD per maximal subpart of an ill-formed sequence; a byte that ends
// a sequence without belonging to it starts the next one.
const Utf8Case kCases[] = {
    {"empty", "", ""},
    {"ascii", "{\"a\":1}", "{\"a\":1}"},
    {"two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"nul survives", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"byte order mark kept", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
    {"lone continuation", "a\x80z", "a" + kFFFD + "z"},
    {"byte FF", "\xFF", kFFFD},
    {"lead beyond F4", "a\xF5z", "a" + kFFFD + "z"},
    {"overlong two-byte lead C0", "\xC0\x80", kFFFD + kFFFD},
    {"overlong three-byte lead and one byte", "\xE0\x80", kFFFD + kFFFD},
    {"overlong three-byte", "\xE0\x80\x80", kFFFD + kFFFD + kFFFD},
    {"overlong four-byte", "\xF0\x80\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
    {"surrogate", "\xED\xA0\x80", kFFFD + kFFFD + kFFFD},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},
    {"truncated at the end", "ab\xE2\x82", "ab" + kFFFD},
    {"truncated four-byte", "\xF0\x9F\x98", kFFFD},
    {"truncated before ascii", "\xE2\x82z", kFFFD + "z"},
    {"lead followed by lead", "\xC3\xC3\xA9", kFFFD + "\xC3\xA9"},
    {"highest scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
    {"latin-1 text", "caf\xE9 cr\xE8me", "caf" + kFFFD + " cr" + kFFFD + "me"},
    {"invalid after eight ascii bytes", "abcdefgh\xFFij", "abcdefgh" + kFFFD + "ij"},
};

// The three ways in: bytes to UTF-8 text, bytes to code points, and the
// strict form that refuses what the others replace.
TEST(Utf8Decode, ReplacesEachMaximalSubpart) {
  for (const Utf8Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::decode_lossy(c.bytes), c.text);
    EXPECT_EQ(utf8::encode(utf8::decode(c.bytes)), c.text);
    std::u32string strict;
    EXPECT_EQ(utf8::decode_or_fail(c.bytes, strict), c.text == c.bytes);
  }
}

// A cut never ends inside a character: it moves back to the character's
// start, and takes nothing off a text that fits.
TEST(Utf8Cut, EndsOnACharacterBoundary) {
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  const struct {
    const char* name;
    std::string text;
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"fits", "ab" + euro, 5, "ab" + euro},
      {"at a boundary", "ab" + euro + "c", 5, "ab" + euro},
      {"inside the character", "ab" + euro + "c", 4, "ab"},
      {"right after its lead", "ab" + euro, 3, "ab"},
      {"nothing", euro, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8::cut(c.text, c.limit), c.cut);
  }
}

}  // namespace
