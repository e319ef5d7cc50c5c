#pragma once
// The answers the user-mode NAT's DNS address gives by itself, without the Mac's name server.
#include <cstdint>
#include <optional>
#include <span>

#include "networking/UserNet.h"

namespace vmnetd::UserNATDNS {

// The response to a guest's DNS query that cannot be relayed: the query's id, opcode and
// recursion wish, recursion available, and RCODE SERVFAIL with its first question copied back, so
// that the guest's resolver matches it to the query and gives up at once instead of waiting out
// its time-out. FORMERR, with no question, when the query has none or its first question cannot
// be read whole. Nothing when the bytes are no query (shorter than a header, or a response).
std::optional<UserNet::Bytes> failure(std::span<const uint8_t> query);

}  // namespace vmnetd::UserNATDNS
