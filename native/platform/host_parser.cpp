#include "platform/host_parser.h"

#include <idn2.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/code_points.h"
#include "platform/percent_encode.h"
#include "platform/utf8.h"

namespace quiltane::url::detail {

namespace {

constexpr char32_t kEof = 0xFFFFFFFF;

// Strictly split on "." (empty items kept).
std::vector<std::string_view> split_on_dots(std::string_view input) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = input.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

struct Ipv4Number {
  std::uint64_t value;  // saturated: anything above 2^32 stays above it
  bool validation_error;
};

// https://url.spec.whatwg.org/#ipv4-number-parser
std::optional<Ipv4Number> parse_ipv4_number(std::string_view input) {
  // 1. If input is the empty string, then return failure.
  if (input.empty()) return std::nullopt;
  // 2-3. validationError false, R = 10.
  bool validation_error = false;
  unsigned radix = 10;
  // 4. A leading "0x" or "0X": R = 16.
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    validation_error = true;
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // 5. Otherwise a leading "0" with more after it: R = 8.
    validation_error = true;
    input.remove_prefix(1);
    radix = 8;
  }
  // 6. If input is the empty string, then return (0, true).
  if (input.empty()) return Ipv4Number{0, true};
  // 7-8. Every code point must be a radix-R digit; the value is the number they represent.
  constexpr std::uint64_t kSaturation = std::uint64_t{1} << 40;
  std::uint64_t output = 0;
  for (const char ch : input) {
    const auto c = static_cast<unsigned char>(ch);
    unsigned digit = 0;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = hex_value(c);
    } else if (is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    output = std::min(output * radix + digit, kSaturation);
  }
  // 9. Return (output, validationError).
  return Ipv4Number{output, validation_error};
}

bool has_forbidden_domain_code_point_besides_angle_brackets(std::u32string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char32_t c) { return c != U'<' && c != U'>' && is_forbidden_domain_code_point(c); });
}

struct Idn2Free {
  void operator()(char* p) const { idn2_free(p); }
};

// The label separators of UTS #46: U+002E and the three code points its mapping turns into it.
constexpr bool is_label_separator(char32_t c) {
  return c == U'.' || c == U'\uFF0E' || c == U'\u3002' || c == U'\uFF61';
}

bool starts_with_ace_prefix(std::u32string_view label) {
  return label.size() >= 4 && ascii_lowercase(label[0]) == U'x' && ascii_lowercase(label[1]) == U'n' &&
         label[2] == U'-' && label[3] == U'-';
}

// One label through libidn2's UTS #46 processing (nontransitional, NFC).
std::optional<std::string> label_to_ascii_idn2(std::u32string_view label) {
  const std::string encoded = utf8::encode(label);
  char* raw = nullptr;
  const int rc = idn2_to_ascii_8z(encoded.c_str(), &raw, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  std::unique_ptr<char, Idn2Free> output(raw);
  if (rc != IDN2_OK || !output) return std::nullopt;
  return std::string(output.get());
}

// Unicode ToASCII (UTS #46) with CheckHyphens, UseSTD3ASCIIRules and VerifyDnsLength false,
// CheckBidi and CheckJoiners true, and nontransitional processing. libidn2 does the mapping and
// validation of each label that needs it; it is given one label at a time, because on a whole
// domain it would also apply the hyphen and DNS length rules that these flags turn off. An
// ASCII label that is not an A-label comes through UTS #46 only lowercased.
std::optional<std::string> unicode_to_ascii(std::u32string_view domain) {
  std::string result;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = start;
    while (end < domain.size() && !is_label_separator(domain[end])) ++end;
    const std::u32string_view label = domain.substr(start, end - start);
    const bool ascii = std::all_of(label.begin(), label.end(), [](char32_t c) { return c < 0x80; });
    if (ascii && !starts_with_ace_prefix(label)) {
      for (const char32_t c : label) result.push_back(static_cast<char>(ascii_lowercase(c)));
    } else {
      auto converted = label_to_ascii_idn2(label);
      if (!converted) return std::nullopt;
      result += *converted;
    }
    if (end == domain.size()) return result;
    result.push_back('.');
    start = end + 1;
  }
}

}  // namespace

// https://url.spec.whatwg.org/#concept-domain-to-ascii : the domain parser, with beStrict false.
std::optional<std::string> domain_to_ascii(std::u32string_view domain) {
  // Steps 1-3 (the strict run) only report a validation error when beStrict is false.
  // 4. Let result be null.
  std::string result;
  const bool is_ascii = std::all_of(domain.begin(), domain.end(), [](char32_t c) { return c < 0x80; });
  if (is_ascii) {
    // 5. If domain is an ASCII string, then set result to domain, lowercased.
    result.reserve(domain.size());
    for (const char32_t c : domain) result.push_back(static_cast<char>(ascii_lowercase(c)));
  } else {
    // 6. Otherwise, set result to the result of running domain parser ToASCII with domain and
    // false; if that fails, return failure.
    // Unicode ToASCII with UseSTD3ASCIIRules false keeps ASCII code points (bar case), so a
    // forbidden domain code point in domain would still be in the result and fail step 8. The
    // exceptions are "<" and ">", which normalization to NFC can join with a following U+0338
    // into U+226E or U+226F. Failing early also keeps a NUL byte away from libidn2.
    if (has_forbidden_domain_code_point_besides_angle_brackets(domain)) return std::nullopt;
    auto converted = unicode_to_ascii(domain);
    if (!converted) return std::nullopt;
    result = std::move(*converted);
  }
  // 7. If result is the empty string, then return failure.
  if (result.empty()) return std::nullopt;
  // 8. If result contains a forbidden domain code point, then return failure.
  for (const char ch : result) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(ch))) return std::nullopt;
  }
  // 9. Return result.
  return result;
}

// https://url.spec.whatwg.org/#ends-in-a-number-checker
bool ends_in_a_number(std::string_view input) {
  // 2. Let parts be the result of strictly splitting input on ".".
  auto parts = split_on_dots(input);
  // 3. If the last item in parts is the empty string, then remove it.
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  // 4. Let last be the last item in parts.
  const std::string_view last = parts.back();
  // 5. If last is non-empty and contains only ASCII digits, then return true.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_ascii_digit(c); })) {
    return true;
  }
  // 6. If parsing last as an IPv4 number does not return failure, then return true.
  // 7. Return false.
  return parse_ipv4_number(last).has_value();
}

// https://url.spec.whatwg.org/#concept-ipv4-parser
std::optional<Ipv4Address> parse_ipv4(std::string_view input) {
  // 1. Let parts be the result of strictly splitting input on ".".
  auto parts = split_on_dots(input);
  // 2. If the last item in parts is the empty string, remove it (when there is more than one).
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  // 3-4. More than four parts is a failure.
  if (parts.size() > 4) return std::nullopt;
  // 5-6. Parse each part as an IPv4 number.
  std::vector<std::uint64_t> numbers;
  for (const std::string_view part : parts) {
    const auto result = parse_ipv4_number(part);
    if (!result) return std::nullopt;
    numbers.push_back(result->value);
  }
  // 8. If any but the last item in numbers is greater than 255, then return failure.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  // 9. If the last item is at least 256^(5 - numbers's size), then return failure.
  const std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  // 10-14. ipv4 = last, plus each other number n times 256^(3 - counter).
  std::uint64_t ipv4 = numbers.back();
  numbers.pop_back();
  for (std::size_t counter = 0; counter < numbers.size(); ++counter) {
    ipv4 += numbers[counter] << (8 * (3 - counter));
  }
  // 15. Return ipv4.
  return static_cast<Ipv4Address>(ipv4);
}

// https://url.spec.whatwg.org/#concept-ipv6-parser
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input) {
  // 1-4. address all zeros, pieceIndex 0, compress null, pointer at the start.
  Ipv6Address address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  const auto c = [&]() { return pointer < input.size() ? input[pointer] : kEof; };
  const auto remaining_starts_with = [&](char32_t x) { return pointer + 1 < input.size() && input[pointer + 1] == x; };

  // 5. If c is ":", then remaining must start with ":"; skip both and start compressing.
  if (c() == U':') {
    if (!remaining_starts_with(U':')) return std::nullopt;
    pointer += 2;
    ++piece_index;
    compress = piece_index;
  }

  // 6. While c is not the EOF code point:
  while (c() != kEof) {
    // 6.1. If pieceIndex is 8, return failure.
    if (piece_index == 8) return std::nullopt;
    // 6.2. If c is ":", it starts a compression; only one is allowed.
    if (c() == U':') {
      if (compress) return std::nullopt;
      ++pointer;
      ++piece_index;
      compress = piece_index;
      continue;
    }
    // 6.3-6.4. Up to four hex digits make a piece value.
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && is_ascii_hex_digit(c())) {
      value = value * 0x10 + hex_value(c());
      ++pointer;
      ++length;
    }
    // 6.5. If c is ".", the rest is an IPv4 address in the last two pieces.
    if (c() == U'.') {
      if (length == 0) return std::nullopt;
      pointer -= length;
      if (piece_index > 6) return std::nullopt;
      unsigned numbers_seen = 0;
      while (c() != kEof) {
        // ipv4Piece starts out null: -1 here.
        std::int32_t ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (c() == U'.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return std::nullopt;
          }
        }
        if (!is_ascii_digit(c())) return std::nullopt;
        while (is_ascii_digit(c())) {
          const auto number = static_cast<std::int32_t>(c() - U'0');
          if (ipv4_piece < 0) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;  // a leading zero
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++pointer;
        }
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // 6.6. Otherwise, if c is ":", move past it; it may not end the input.
    if (c() == U':') {
      ++pointer;
      if (c() == kEof) return std::nullopt;
    } else if (c() != kEof) {
      // 6.7. Otherwise, if c is not the EOF code point, return failure.
      return std::nullopt;
    }
    // 6.9-6.10. Store the piece and move on.
    address[piece_index] = static_cast<std::uint16_t>(value);
    ++piece_index;
  }

  if (compress) {
    // 7. Move the pieces after the compression to the end.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    // 8. Without a compression there must be exactly eight pieces.
    return std::nullopt;
  }
  // 9. Return address.
  return address;
}

// https://url.spec.whatwg.org/#concept-opaque-host-parser
std::optional<std::string> parse_opaque_host(std::u32string_view input) {
  // 1. If input contains a forbidden host code point, return failure.
  if (std::any_of(input.begin(), input.end(), [](char32_t c) { return is_forbidden_host_code_point(c); })) {
    return std::nullopt;
  }
  // 2-3. Only validation errors.
  // 4. Return input, UTF-8 percent-encoded using the C0 control percent-encode set.
  std::string output;
  utf8_percent_encode(input, EncodeSet::kC0Control, output);
  return output;
}

// https://url.spec.whatwg.org/#concept-host-parser
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  // 1. An input in brackets is an IPv6 address.
  if (!input.empty() && input.front() == U'[') {
    if (input.size() < 2 || input.back() != U']') return std::nullopt;
    const auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return "[" + serialize_ipv6(*address) + "]";
  }
  // 2. If isOpaque is true, then return the result of opaque-host parsing input.
  if (is_opaque) return parse_opaque_host(input);
  // 3. Assert: input is not the empty string.
  if (input.empty()) return std::nullopt;
  // 5. Let domain be the result of running UTF-8 decode without BOM on the percent-decoding of
  // input. "UTF-8 decode without BOM or fail" with an early return is the same, as the domain
  // parser fails on U+FFFD.
  std::u32string domain;
  if (!utf8::decode_or_fail(percent_decode(utf8::encode(input)), domain)) return std::nullopt;
  // 6-7. Let asciiDomain be the result of running the domain parser with domain and false.
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return std::nullopt;
  // 8. If asciiDomain ends in a number, then return the result of IPv4 parsing asciiDomain.
  if (ends_in_a_number(*ascii_domain)) {
    const auto address = parse_ipv4(*ascii_domain);
    if (!address) return std::nullopt;
    return serialize_ipv4(*address);
  }
  // 9. Return asciiDomain.
  return ascii_domain;
}

// https://url.spec.whatwg.org/#concept-ipv4-serializer
std::string serialize_ipv4(Ipv4Address address) {
  std::string output;
  for (int shift = 24; shift >= 0; shift -= 8) {
    output += std::to_string((address >> shift) & 0xFF);
    if (shift != 0) output.push_back('.');
  }
  return output;
}

namespace {

// https://url.spec.whatwg.org/#find-the-ipv6-address-compressed-piece-index : the first longest
// run of two or more zero pieces.
std::optional<std::size_t> compressed_piece_index(const Ipv6Address& address) {
  std::optional<std::size_t> longest_index;
  std::size_t longest_size = 1;
  std::optional<std::size_t> found_index;
  std::size_t found_size = 0;
  for (std::size_t piece_index = 0; piece_index < address.size(); ++piece_index) {
    if (address[piece_index] != 0) {
      if (found_size > longest_size) {
        longest_index = found_index;
        longest_size = found_size;
      }
      found_index.reset();
      found_size = 0;
    } else {
      if (!found_index) found_index = piece_index;
      ++found_size;
    }
  }
  if (found_size > longest_size) return found_index;
  return longest_index;
}

}  // namespace

// https://url.spec.whatwg.org/#concept-ipv6-serializer
std::string serialize_ipv6(const Ipv6Address& address) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string output;
  const auto compress = compressed_piece_index(address);
  bool ignore0 = false;
  for (std::size_t piece_index = 0; piece_index < address.size(); ++piece_index) {
    if (ignore0 && address[piece_index] == 0) continue;
    ignore0 = false;
    if (compress == piece_index) {
      output += piece_index == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    // The shortest lowercase hexadecimal form.
    const std::uint16_t piece = address[piece_index];
    bool started = false;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const unsigned digit = (piece >> shift) & 0xF;
      if (digit != 0 || started || shift == 0) {
        output.push_back(kLowerHex[digit]);
        started = true;
      }
    }
    if (piece_index != 7) output.push_back(':');
  }
  return output;
}

}  // namespace quiltane::url::detail
