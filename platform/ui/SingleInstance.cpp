#include "platform/ui/SingleInstance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QByteArray>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <iostream>

#include "base/FNV1a.h"
#include "platform/ui/Backing.h"

namespace ui {

namespace {

// How long a later start waits for the running process; it answers from its event loop, which a
// modal alert keeps turning.
constexpr int kHandOverMilliseconds = 5000;

QByteArray encodeArguments(const std::vector<std::string>& arguments) {
  QByteArray bytes;
  for (const auto& a : arguments) {
    bytes.append(a.data(), qsizetype(a.size()));
    bytes.append('\0');
  }
  return bytes;
}

std::vector<std::string> decodeArguments(const QByteArray& bytes) {
  std::vector<std::string> out;
  qsizetype start = 0;
  for (qsizetype i = 0; i < bytes.size(); ++i)
    if (bytes[i] == '\0') {
      out.emplace_back(bytes.constData() + start, size_t(i - start));
      start = i + 1;
    }
  return out;  // an unterminated tail was cut off: dropped
}

// Holds an exclusive lock on a file while it lives, so two starts at once do not both listen.
class SingleInstanceLock {
 public:
  explicit SingleInstanceLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SingleInstanceLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  SingleInstanceLock(const SingleInstanceLock&) = delete;
  SingleInstanceLock& operator=(const SingleInstanceLock&) = delete;

 private:
  int fd_;
};

}  // namespace

struct SingleInstanceBacking {
  QPointer<QLocalServer> server;
  ~SingleInstanceBacking() { delete server.data(); }
};

SingleInstance::SingleInstance(const std::string& folder, const std::string& program, const std::string& key)
    : path_(folder + "/" + program + "-" + base::FNV1a::hex(base::FNV1a::hash(key)) + ".sock"),
      backing_(std::make_unique<SingleInstanceBacking>()) {}

SingleInstance::~SingleInstance() = default;

bool SingleInstance::claim(const std::vector<std::string>& arguments) {
  ensureQtApplication();
  SingleInstanceLock lock(path_ + ".lock");
  if (handOver(arguments)) return false;
  listen();
  return true;
}

bool SingleInstance::handOver(const std::vector<std::string>& arguments) {
  QLocalSocket socket;
  socket.connectToServer(qs(path_));
  if (!socket.waitForConnected(kHandOverMilliseconds)) return false;
  socket.write(encodeArguments(arguments));
  socket.write("\n", 1);  // the end of the request
  socket.waitForBytesWritten(kHandOverMilliseconds);
  // The answer says the running process took the request; one that took it and then went away
  // has taken it too.
  socket.waitForReadyRead(kHandOverMilliseconds);
  return true;
}

void SingleInstance::listen() {
  // Nothing answered under the lock: a socket file left there belongs to a process that ended.
  QLocalServer::removeServer(qs(path_));
  auto* server = new QLocalServer();
  server->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server->listen(qs(path_))) {
    std::cerr << "kelto: " << path_ << " dinlenemiyor: " << ss(server->errorString()) << std::endl;
    delete server;
    return;
  }
  backing_->server = server;
  QObject::connect(server, &QLocalServer::newConnection, server, [this, server] {
    while (QLocalSocket* peer = server->nextPendingConnection()) {
      QObject::connect(peer, &QLocalSocket::disconnected, peer, &QObject::deleteLater);
      auto buffer = std::make_shared<QByteArray>();
      QObject::connect(peer, &QLocalSocket::readyRead, peer, [this, peer, buffer] {
        buffer->append(peer->readAll());
        // A request is the arguments, each ended by a NUL, then a newline; anything longer than
        // a command line could be is not one.
        if (buffer->size() > (1 << 20)) {
          peer->abort();
          return;
        }
        const qsizetype n = buffer->size();
        if (n == 0 || buffer->back() != '\n' || (n > 1 && (*buffer)[n - 2] != '\0')) return;
        buffer->chop(1);
        auto arguments = decodeArguments(*buffer);
        buffer->clear();
        peer->write("1", 1);
        peer->flush();
        if (onLaterStart) onLaterStart(arguments);
      });
    }
  });
}

}  // namespace ui
