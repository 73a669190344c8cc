#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Helper/IPCListener/Win/PacketServices/StunEndpoint.h"

// STUN Binding requests and the parts of a Binding response the helper reads (RFC 5389, with the
// CHANGE-REQUEST and OTHER-ADDRESS attributes of RFC 5780). IPv4 only.
namespace StunMessage {

constexpr std::size_t kHeaderBytes = 20;
constexpr std::size_t kTransactionIdOffset = 8;
constexpr std::size_t kTransactionIdBytes = 12;

// 20 bytes, or 28 with CHANGE-REQUEST. The transaction id comes from a cryptographic generator, so that
// nobody off the path can forge an answer; empty when that generator cannot start.
std::vector<std::uint8_t> buildStunBindingRequest(bool changeIp, bool changePort);

// True when the datagram is a Binding success response to the request: type, magic cookie and transaction
// id all match.
bool isAnswerTo(const std::vector<std::uint8_t>& request, const std::uint8_t* data, std::size_t size);

// Reads XOR-MAPPED-ADDRESS ("a.b.c.d:port") and an IPv4 OTHER-ADDRESS from the attributes after the
// header. Each output is written only when its attribute is found; a later copy wins. Reading ends at an
// attribute that runs past the data.
void parseStunAttributes(const std::uint8_t* data, std::size_t size, std::string& mappedAddress,
                         StunEndpoint& otherAddress);

}  // namespace StunMessage
