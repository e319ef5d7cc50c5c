/*
 * Reads the network variables from an environment map into one settings value, treating unset and
 * empty text alike. Unusable mode, network choice or descriptor text becomes a refusal message,
 * and reading goes on so that the other fields are still filled. An unusable MAC is dropped, while
 * a loopback error is stored apart from the refusal.
 */
#include "networking/NetworkSettings.h"

#include <charconv>

#include "base/Environment.h"

namespace vmnetd {

namespace {

std::string textOf(const std::map<std::string, std::string>& env, const char* name) {
  return base::envValue(env, name).value_or(std::string());
}

bool isBlank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

// The whole text as a descriptor number, with an optional leading '+'.
std::optional<int32_t> descriptor(const std::string& text) {
  const char* first = text.data();
  const char* last = first + text.size();
  // from_chars accepts no '+', so it is skipped here: "+7" gives 7, while a lone "+" stays and
  // fails to parse.
  if (*first == '+' && text.size() > 1) ++first;
  int32_t fd = -1;
  auto [ptr, ec] = std::from_chars(first, last, fd);
  // Trailing text ("3x"), overflow and negative numbers ("-1", "+-1") are all turned away here.
  if (ec != std::errc() || ptr != last || fd < 0) return std::nullopt;
  return fd;
}

}  // namespace

NetworkSettings NetworkSettings::fromEnvironment(const std::map<std::string, std::string>& env) {
  NetworkSettings s;
  std::string modeText = textOf(env, "HV_NET_MODE");
  if (modeText.empty()) modeText = "shared";
  if (auto mode = parseNetdMode(modeText)) {
    s.mode = *mode;
  } else {
    s.refusal = "HV_NET_MODE geçersiz: " + modeText + " (shared|host)";
  }

  const std::string net = textOf(env, "HV_NET");
  if (net == "none" || net == "off" || net == "0") {
    s.choice = Choice::none;
  } else if (net == "user" || net == "usernat" || net == "nat") {
    s.choice = Choice::user;
  } else if (net == "helper" || net == "netd") {
    s.choice = Choice::helper;
  } else if (net.empty() || net == "auto") {
    s.choice = Choice::automatic;
    const std::string fdText = textOf(env, "HV_NET_FD");
    if (!fdText.empty()) {
      s.fd = descriptor(fdText);
      // A refusal already set by HV_NET_MODE stays, so the first problem is the one reported.
      if (!s.fd && !s.refusal) s.refusal = "HV_NET_FD geçersiz: " + fdText;
    }
  } else if (!s.refusal) {
    s.refusal = "HV_NET geçersiz: " + net + " (user|helper|none|auto)";
  }
  s.vmnet = textOf(env, "HV_VMNET");

  if (const std::string* mac = base::envFind(env, "HV_NET_MAC"); mac && NetdRequest::isValidMAC(*mac)) {
    s.helperMAC = *mac;
  }
  const std::string ntp = textOf(env, "HV_NET_NTP");
  if (ntp == "0") {
    s.timeServer = TimeServer::off;
  } else if (!ntp.empty()) {
    s.timeServer = TimeServer::given;
    s.timeServerAddress = ntp;
  }

  const std::string forwards = textOf(env, "HV_NET_FORWARD");
  s.forwards = UserNATForward::parse(forwards);
  // Text made only of white space counts as not given.
  s.forwardsGiven = !isBlank(forwards);
  try {
    // If parse throws, the assignment does not happen and hostLoopback keeps its default.
    s.hostLoopback = UserNATLoopback::parse(textOf(env, "HV_NET_HOST_LOOPBACK"));
  } catch (const NetdError& e) {
    s.hostLoopbackError = e.description();
  }
  return s;
}

}  // namespace vmnetd
