#pragma once
// The daemon's entry: the command line, then either the helper daemon or the SNTP-only server.
#include <memory>
#include <string>
#include <vector>

#include "helpers/netd/NetdSettings.h"
#include "networking/NetdServer.h"
#include "networking/SNTP.h"

namespace keltonetd {

// One vmnet interface per request, in host-only mode when asked for and shared otherwise, with
// an SNTP server on its gateway unless the settings turn that off. A failing start is the
// factory's failure (the server answers the client with its text).
vmnetd::NetdServer::Factory makeBackendFactory(bool sntpForSessions, std::shared_ptr<vmnetd::SNTPService> sntp);

// Runs the program with the arguments after its name. Returns only for help (0), an unknown
// argument (64) or a start failure (1); a signal ends the process with status 0.
int runNetd(const std::vector<std::string>& args);

}  // namespace keltonetd
