// Feeds guest frames, helper protocol lines and configuration texts to every parser that takes
// outside input. The first byte picks the parser; the rest is its input.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "networking/DHCPNTPOption.h"
#include "networking/NetdProtocol.h"
#include "networking/SNTP.h"
#include "networking/SendKeys.h"
#include "networking/UserNATForward.h"
#include "networking/UserNAT.h"
#include "networking/UserNATDNS.h"
#include "networking/UserNet.h"
#include "networking/UserNetDHCP.h"
#include "networking/UserNetReassembler.h"

using namespace vmnetd;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::span<const uint8_t> in(data + 1, size - 1);
  std::string text(in.begin(), in.end());
  static UserNetReassembler reassembler;
  static double now = 0;
  switch (data[0] % 8) {
    case 0: {
      UserNet::parseARP(in);
      if (auto ip = UserNet::parseIPv4(in)) {
        UserNet::parseTCP(ip->payload);
        UserNet::parseUDP(ip->payload);
        if (ip->fragment)
          if (auto info = UserNetReassembler::fragmentInfo(in))
            reassembler.accept(*ip, info->id, info->offset, info->more, now += 0.01);
      }
      break;
    }
    case 1:
      if (auto r = UserNetDHCP::parse(in)) UserNetDHCP::reply(*r, UserNetDHCP::Config{1, 2, 3, 4, {5}, 86400});
      break;
    case 2: DHCPNTPOption::inject(in, std::vector<uint8_t>{10, 0, 0, 1}); break;
    case 3:
      try {
        NetdRequest::parse(in);
      } catch (const NetdError&) {
      }
      try {
        NetdReply::parse(in);
      } catch (const NetdError&) {
      }
      break;
    case 4:
      SNTP::reply(in, 1, 2);
      UserNATDNS::failure(in);
      break;
    case 5:
      UserNATResolver::firstIPv4Nameserver(text);
      UserNATForward::parse(text);
      UserNATLoopback::validationError(text);
      break;
    case 6:
      try {
        SendKeyList::decode(std::vector<uint8_t>(in.begin(), in.end()));
      } catch (const SendKeyError&) {
      }
      break;
    case 7: {
      // A fragment sequence: each 5-byte record gives the offset in 8-byte units, the more-fragments
      // bit, the size and the TTL.
      for (size_t i = 0; i + 5 <= in.size(); i += 5) {
        UserNet::IPv4 f;
        f.src = 1, f.dst = 2, f.proto = 17, f.ttl = in[i + 4];
        f.payload.assign(size_t(in[i + 3]) * 8 + (in[i + 2] & 1 ? 0 : in[i + 2] >> 1), in[i + 4]);
        reassembler.accept(f, in[i] & 3, (size_t(in[i]) << 8 | in[i + 1]) * 8, in[i + 2] & 1, now += 0.001);
      }
      break;
    }
  }
  return 0;
}
