#pragma once

#include <string>

// Checks of the textual arguments that arrive over the command socket. None of them throws.

bool containsNul(const std::u16string& text);
// Dotted-decimal IPv4 address as inet_pton accepts it.
bool isIpv4Address(const std::u16string& text);
// a.b.c.d/n with blanks allowed around the parts; out gets the plain decimal form. Host bits stay.
bool normalizeIpv4Cidr(const std::u16string& in, std::u16string& out);
// An IPv6 address with an optional prefix length of 1 to 3 digits, at most 128.
bool isValidIpv6Prefix(const std::u16string& text);
// "utun" followed by 1 to 3 decimal digits.
bool isValidInterfaceName(const std::u16string& name);
// Worth resolving as a DNS name: has a letter and a dot, and no ':' or '[' (so no address literal).
bool looksLikeHostName(const std::u16string& text);
// a.b.c.d:port with each group 0-255 (1-3 digits) and a port from 1 to 65535.
bool isValidIpv4Endpoint(const std::string& text);
// A public mapping that a STUN server may report: a valid IPv4 endpoint whose address is unicast and not
// zero (no 0.0.0.0/8, multicast, reserved or broadcast address); the port is from 1 to 65535 already.
bool isUsableMappedEndpoint(const std::string& text);
