#include "networking/NetdClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "networking/UnixSocket.h"

namespace vmnetd {

void NetdSession::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  ::close(controlFD_);
}

namespace NetdClient {

namespace {

std::string envValue(const Env& env, const char* key) {
  auto it = env.find(key);
  return it == env.end() ? std::string() : it->second;
}

std::string unreachableMessage(const std::string& connectError) {
  return "Ağ yardımcısına (kelto-netd) bağlanılamadı: " + connectError + ". Hizmet çalışıyor mu? " +
         "`sudo launchctl kickstart -k system/com.kelto.netd` ya da yeniden kurun: " + NetdProtocol::installHint;
}

}  // namespace

bool isInstalled(const std::string& socketPath) {
  struct stat st{};
  return ::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string missingMessage(const std::string& socketPath) {
  return "Ağ yardımcısı (kelto-netd) kurulu değil: " + socketPath + " bulunamadı. " +
         "Bir kez kurun (yönetici parolası yalnızca kurulumda sorulur): " + NetdProtocol::installHint +
         " \u2014 ya da ağsız açmak için HV_NET=none kullanın.";
}

std::optional<std::string> requestMAC(const Env& env) {
  auto it = env.find("HV_NET_MAC");
  if (it == env.end() || !NetdRequest::isValidMAC(it->second)) return std::nullopt;
  return it->second;
}

Plan plan(const Env& env, bool helperInstalled) {
  std::string modeText = envValue(env, "HV_NET_MODE");
  if (modeText.empty()) modeText = "shared";
  auto mode = parseNetdMode(modeText);
  if (!mode) throw NetdError("HV_NET_MODE geçersiz: " + modeText + " (shared|host)");

  std::string net = envValue(env, "HV_NET");
  if (net == "none" || net == "off" || net == "0") return Plan::makeNone();
  if (net == "user" || net == "usernat" || net == "nat") return Plan::makeUser();
  if (net == "helper" || net == "netd") {
    if (!helperInstalled) throw NetdError(missingMessage(NetdProtocol::socketPath));
    return Plan::makeHelper(*mode, true);
  }
  if (net.empty() || net == "auto") {
    std::string fdText = envValue(env, "HV_NET_FD");
    if (!fdText.empty()) {
      const char* first = fdText.data();
      const char* last = first + fdText.size();
      if (*first == '+' && fdText.size() > 1) ++first;
      int32_t fd = -1;
      auto [ptr, ec] = std::from_chars(first, last, fd);
      if (ec != std::errc() || ptr != last || fd < 0) throw NetdError("HV_NET_FD geçersiz: " + fdText);
      return Plan::makeFD(fd);
    }
    std::string vmnet = envValue(env, "HV_VMNET");
    if (!vmnet.empty()) return Plan::makeVmnet(vmnet);
    return helperInstalled ? Plan::makeHelper(*mode, false) : Plan::makeNone();
  }
  throw NetdError("HV_NET geçersiz: " + net + " (user|helper|none|auto)");
}

std::shared_ptr<NetdSession> open(const NetdRequest& request, const std::string& socketPath, double timeout) {
  int sock;
  try {
    sock = UnixSocket::connect(socketPath);
  } catch (const NetdError& e) {
    if (!isInstalled(socketPath)) throw NetdError(missingMessage(socketPath));
    throw NetdError(unreachableMessage(e.description()));
  }
  std::optional<int> frameFD;
  try {
    UnixSocket::setRecvTimeout(sock, timeout);
    UnixSocket::send(sock, request.encodedLine());
    auto got = UnixSocket::recvLine(sock, NetdProtocol::maxReplyBytes);
    frameFD = got.fd;
    NetdReply reply = NetdReply::parse(got.line);
    if (!reply.ok) throw NetdError("Ağ yardımcısı isteği reddetti: " + reply.error.value_or("bilinmeyen hata"));
    if (!frameFD) throw NetdError("Ağ yardımcısı dosya tanıtıcısı göndermedi");
    UnixSocket::setRecvTimeout(sock, 0);
    uint8_t ack = NetdProtocol::ack;
    (void)::send(sock, &ack, 1, MSG_NOSIGNAL);
    return std::make_shared<NetdSession>(sock, *frameFD, std::move(reply));
  } catch (...) {
    if (frameFD) ::close(*frameFD);
    ::close(sock);
    throw;
  }
}

}  // namespace NetdClient

}  // namespace vmnetd
