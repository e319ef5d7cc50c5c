/*
 * Decides which kind of network to use and opens sessions with the helper daemon. plan only
 * chooses, from the settings and the helper's presence; open does the exchange over the socket and
 * hands both descriptors to a NetdSession, whose close ends the control connection.
 */
#include "networking/NetdClient.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "networking/UnixSocket.h"

namespace vmnetd {

// Closes the control descriptor once, even if called by hand and again by the destructor; a second
// close could hit an unrelated descriptor that reused the number.
void NetdSession::close() {
  std::lock_guard guard(lock_);
  if (closed_) return;
  closed_ = true;
  ::close(controlFD_);
}

namespace NetdClient {

namespace {

std::string unreachableMessage(const std::string& connectError) {
  return "Ağ yardımcısına (kelto-netd) bağlanılamadı: " + connectError + ". Hizmet çalışıyor mu? " +
         "`sudo launchctl kickstart -k system/com.kelto.netd` ya da yeniden kurun: " + NetdProtocol::installHint;
}

}  // namespace

// True only says that a socket file exists, not that a daemon listens on it; open uses this to
// choose between its two connection errors.
bool isInstalled(const std::string& socketPath) {
  struct stat st{};
  return ::stat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

std::string missingMessage(const std::string& socketPath) {
  return "Ağ yardımcısı (kelto-netd) kurulu değil: " + socketPath + " bulunamadı. " +
         "Bir kez kurun (yönetici parolası yalnızca kurulumda sorulur): " + NetdProtocol::installHint +
         " \u2014 ya da ağsız açmak için HV_NET=none kullanın.";
}

Plan plan(const NetworkSettings& settings, bool helperInstalled) {
  if (settings.refusal) throw NetdError(*settings.refusal);
  switch (settings.choice) {
    case NetworkSettings::Choice::none: return Plan::makeNone();
    case NetworkSettings::Choice::user: return Plan::makeUser();
    case NetworkSettings::Choice::helper:
      if (!helperInstalled) throw NetdError(missingMessage(NetdProtocol::socketPath));
      return Plan::makeHelper(settings.mode, true);
    case NetworkSettings::Choice::automatic: break;
  }
  // The automatic choice goes by precedence: a given descriptor, then a vmnet name, then the
  // helper if installed, otherwise no network.
  if (settings.fd) return Plan::makeFD(*settings.fd);
  if (!settings.vmnet.empty()) return Plan::makeVmnet(settings.vmnet);
  return helperInstalled ? Plan::makeHelper(settings.mode, false) : Plan::makeNone();
}

std::shared_ptr<NetdSession> open(const NetdRequest& request, const std::string& socketPath, double timeout) {
  int sock;
  try {
    sock = UnixSocket::connect(socketPath);
  } catch (const NetdError& e) {
    if (!isInstalled(socketPath)) throw NetdError(missingMessage(socketPath));
    throw NetdError(unreachableMessage(e.description()));
  }
  // Kept outside the try so that the handler can close a descriptor that came with a refusal or an
  // unreadable reply.
  std::optional<int> frameFD;
  try {
    UnixSocket::setRecvTimeout(sock, timeout);
    UnixSocket::send(sock, request.encodedLine());
    auto got = UnixSocket::recvLine(sock, NetdProtocol::maxReplyBytes);
    frameFD = got.fd;
    NetdReply reply = NetdReply::parse(got.line);
    if (!reply.ok) throw NetdError("Ağ yardımcısı isteği reddetti: " + reply.error.value_or("bilinmeyen hata"));
    if (!frameFD) throw NetdError("Ağ yardımcısı dosya tanıtıcısı göndermedi");
    // The timeout is meant for the reply only; zero takes it off for the life of the session.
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
