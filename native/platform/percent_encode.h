#pragma once
// Percent-encoded bytes and the percent-encode sets of the WHATWG URL Standard
// ("Percent-encoded bytes").
#include <string>
#include <string_view>

namespace quiltane::url::detail {

// The percent-encode sets. The fragment and query sets each extend the C0 control set; every
// later one extends the one above it.
enum class EncodeSet {
  kC0Control,       // C0 controls and code points above U+007E (~)
  kFragment,        // C0 control set + space " < > `
  kQuery,           // C0 control set + space " # < >
  kSpecialQuery,    // query set + '
  kPath,            // query set + ? ^ ` { }
  kUserinfo,        // path set + / : ; = @ [ \ ] |
  kComponent,       // userinfo set + $ % & + ,
  kFormUrlencoded,  // component set + ! ' ( ) ~
};

bool in_encode_set(char32_t c, EncodeSet set);

// UTF-8 percent-encode one scalar value using a percent-encode set; appends to out.
void utf8_percent_encode(char32_t c, EncodeSet set, std::string& out);

// UTF-8 percent-encode a string using a percent-encode set; appends to out.
void utf8_percent_encode(std::u32string_view input, EncodeSet set, std::string& out);

}  // namespace quiltane::url::detail

namespace quiltane::url {

// Percent-decode a byte sequence: "%" and two hex digits become that byte; any other byte,
// including a "%" without two hex digits after it, is kept. The one percent-decoder of the
// program: the host parser and the app scheme's paths use it.
std::string percent_decode(std::string_view input);

}  // namespace quiltane::url
