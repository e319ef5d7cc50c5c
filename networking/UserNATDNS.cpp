#include "networking/UserNATDNS.h"

namespace vmnetd::UserNATDNS {

namespace {

constexpr size_t kHeader = 12;
constexpr uint8_t kFormErr = 1, kServFail = 2;

// The length of the question at the header's end (name, type, class), or nothing when it does
// not fit in the datagram or its name is not plain labels: a query's first name has nothing
// before it to point to, so a compression pointer there is malformed (and may loop).
std::optional<size_t> questionLength(std::span<const uint8_t> query) {
  size_t at = kHeader;
  size_t nameBytes = 0;
  for (;;) {
    if (at >= query.size()) return std::nullopt;
    const uint8_t label = query[at];
    if (label == 0) break;
    if (label > 63) return std::nullopt;
    nameBytes += 1u + label;
    if (nameBytes > 254) return std::nullopt;
    at += 1u + label;
  }
  at += 1 + 4;  // the root label, then type and class
  if (at > query.size()) return std::nullopt;
  return at - kHeader;
}

}  // namespace

std::optional<UserNet::Bytes> failure(std::span<const uint8_t> query) {
  if (query.size() < kHeader || (query[2] & 0x80)) return std::nullopt;
  const uint16_t questions = static_cast<uint16_t>(query[4] << 8 | query[5]);
  std::optional<size_t> question = questions > 0 ? questionLength(query) : std::nullopt;
  UserNet::Bytes reply = {
      query[0], query[1],
      static_cast<uint8_t>(0x80 | (query[2] & 0x79)),  // QR; the opcode and RD as asked
      static_cast<uint8_t>(0x80 | (question ? kServFail : kFormErr)),  // RA
      0, static_cast<uint8_t>(question ? 1 : 0), 0, 0, 0, 0, 0, 0};
  if (question) reply.insert(reply.end(), query.begin() + kHeader, query.begin() + kHeader + *question);
  return reply;
}

}  // namespace vmnetd::UserNATDNS
