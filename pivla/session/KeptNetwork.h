#pragma once
// What must stay open for the whole run: the helper tears the interface down when its session
// closes, and the NAT ends when its frame socket does. The network set-up fills it; the session
// keeps it.
#include <memory>

#include "networking/NetdClient.h"
#include "networking/UserNAT.h"

namespace pivla {

struct KeptNetwork {
  std::shared_ptr<vmnetd::NetdSession> netdSession;
  std::shared_ptr<vmnetd::UserNAT> userNAT;
};

}  // namespace pivla
