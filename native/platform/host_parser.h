#pragma once
// The host parser and host serializer of the WHATWG URL Standard ("Hosts (domains and IP
// addresses)"). A host is kept in its serialized form: a domain ("example.com"), an IPv4
// address ("127.0.0.1"), an IPv6 address in brackets ("[::1]"), an opaque host, or "".
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quiltane::url::detail {

using Ipv4Address = std::uint32_t;
using Ipv6Address = std::array<std::uint16_t, 8>;

// The host parser: the serialized host, or nothing on failure.
std::optional<std::string> parse_host(std::u32string_view input, bool is_opaque);

// The parts, exposed for tests.
std::optional<std::string> domain_to_ascii(std::u32string_view domain);
bool ends_in_a_number(std::string_view input);
std::optional<Ipv4Address> parse_ipv4(std::string_view input);
std::optional<Ipv6Address> parse_ipv6(std::u32string_view input);
std::optional<std::string> parse_opaque_host(std::u32string_view input);
std::string serialize_ipv4(Ipv4Address address);
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace quiltane::url::detail
