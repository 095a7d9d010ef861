// Tables for the host parser's parts: IPv4 numbers in all their forms, the IPv6 parser and
// its compressing serializer, and the domain parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/code_points.h"
#include "platform/host_parser.h"
#include "platform/utf8.h"

namespace quiltane::url::detail {
namespace {

struct HostRow {
  const char* input;
  bool is_opaque;
  std::optional<std::string> expected;  // serialized host, or nothing for failure
};

class HostParserTest : public ::testing::TestWithParam<HostRow> {};

TEST_P(HostParserTest, ParsesAndSerializes) {
  const HostRow& row = GetParam();
  const auto host = parse_host(utf8::decode(row.input), row.is_opaque);
  EXPECT_EQ(host, row.expected) << "input <" << row.input << "> opaque " << row.is_opaque;
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostParserTest,
    ::testing::Values(
        // Domains are lowercased; percent-encoded bytes are decoded first.
        HostRow{"EXAMPLE.COM", false, "example.com"}, HostRow{"example%2Ecom", false, "example.com"},
        HostRow{"LOCALHOST", false, "localhost"}, HostRow{"localhost.", false, "localhost."},
        HostRow{"%6C%6Fcalhost", false, "localhost"},
        HostRow{"\xEF\xBD\x8C\xEF\xBD\x8F\xEF\xBD\x83\xEF\xBD\x81\xEF\xBD\x8C\xEF\xBD\x88\xEF\xBD\x8F\xEF\xBD\x93\xEF"
                "\xBD\x94",
                false, "localhost"},                                 // full-width letters
        HostRow{"fa\xC3\x9F.example", false, "xn--fa-hia.example"},  // nontransitional: ß kept
        HostRow{"example^example", false, std::nullopt}, HostRow{"exa mple", false, std::nullopt},
        HostRow{"a%25b", false, std::nullopt}, HostRow{"%ff", false, std::nullopt},
        // IPv4 in decimal, octal and hexadecimal parts, and with fewer than four parts.
        HostRow{"127.0.0.1", false, "127.0.0.1"}, HostRow{"127.1", false, "127.0.0.1"},
        HostRow{"0x7f.1", false, "127.0.0.1"}, HostRow{"0x7f.0.0.1", false, "127.0.0.1"},
        HostRow{"0177.0.0.1", false, "127.0.0.1"}, HostRow{"2130706433", false, "127.0.0.1"},
        HostRow{"0", false, "0.0.0.0"}, HostRow{"0x", false, "0.0.0.0"}, HostRow{"%30", false, "0.0.0.0"},
        HostRow{"0xffffffff", false, "255.255.255.255"}, HostRow{"127.0.0.1.", false, "127.0.0.1"},
        HostRow{"4294967296", false, std::nullopt}, HostRow{"256.0.0.1", false, std::nullopt},
        HostRow{"1.2.3.4.5", false, std::nullopt}, HostRow{"09", false, std::nullopt},
        HostRow{"example.255", false, std::nullopt}, HostRow{"1.2.3.09", false, std::nullopt},
        HostRow{"99999999999999999999999", false, std::nullopt},
        // IPv6, with the longest run of zero pieces compressed.
        HostRow{"[0:0::1]", false, "[::1]"}, HostRow{"[0:0:0:0:0:0:0:1]", false, "[::1]"},
        HostRow{"[::]", false, "[::]"}, HostRow{"[1:0:0:2:0:0:0:3]", false, "[1:0:0:2::3]"},
        HostRow{"[0:f:0:0:f:f:0:0]", false, "[0:f::f:f:0:0]"}, HostRow{"[1:2:3:4:5:6:7:8]", false, "[1:2:3:4:5:6:7:8]"},
        HostRow{"[1:0:2:3:4:5:6:7]", false, "[1:0:2:3:4:5:6:7]"},
        HostRow{"[::ffff:127.0.0.1]", false, "[::ffff:7f00:1]"}, HostRow{"[ABCD::]", false, "[abcd::]"},
        HostRow{"[0:0::1%5D", false, std::nullopt}, HostRow{"[0:0::%31]", false, std::nullopt},
        HostRow{"[1:2:3:4:5:6:7:8:9]", false, std::nullopt}, HostRow{"[1::2::3]", false, std::nullopt},
        HostRow{"[1:2:3]", false, std::nullopt}, HostRow{"[::1.2.3.04]", false, std::nullopt},
        HostRow{"[::1.2.3]", false, std::nullopt}, HostRow{"[:1]", false, std::nullopt},
        HostRow{"[1:]", false, std::nullopt}, HostRow{"[", false, std::nullopt}, HostRow{"[]", false, std::nullopt},
        // Opaque hosts keep their case and get the C0 control percent-encode set.
        HostRow{"EXAMPLE.COM", true, "EXAMPLE.COM"}, HostRow{"example%2Ecom", true, "example%2Ecom"},
        HostRow{"fa\xC3\x9F.example", true, "fa%C3%9F.example"}, HostRow{"0", true, "0"}, HostRow{"09", true, "09"},
        HostRow{"example^example", true, std::nullopt}, HostRow{"", true, ""}));

}  // namespace
}  // namespace quiltane::url::detail
