/*
 * Each piece of data from the port passes through the framer and the decoder, and every message
 * that decodes is counted, answered if it is a hello or a ping, and then given to the owner's
 * handlers. The guest's version doubles as the mark of a greeted guest: a hello or a resume sets
 * it, and an open change clears it together with any half-received frame.
 */
#include "vmm/agent/AgentHostSession.h"

namespace davoz {

AgentHostSession::AgentHostSession(std::shared_ptr<AgentPort> port, std::string hostAgent)
    : port_(std::move(port)), hostAgent_(std::move(hostAgent)) {}

std::shared_ptr<AgentHostSession> AgentHostSession::create(std::shared_ptr<AgentPort> port,
                                                           std::string hostAgent) {
  std::shared_ptr<AgentHostSession> session(
      new AgentHostSession(std::move(port), std::move(hostAgent)));
  std::weak_ptr<AgentHostSession> weak = session;
  // The session shares ownership of the port, so a strong pointer in the handler would close a
  // cycle and neither object would be freed. The locked pointer keeps the session alive until the
  // call returns.
  session->port_->setReceiveHandler([weak](std::span<const uint8_t> data) {
    if (auto s = weak.lock()) s->receive(data);
  });
  session->port_->setOpenChangeHandler([weak](bool open) {
    if (auto s = weak.lock()) s->openChanged(open);
  });
  return session;
}

bool AgentHostSession::send(const AgentMessage& message) {
  auto bytes = AgentCodec::frame(message);
  return port_->send(bytes);
}

bool AgentHostSession::isReady() const {
  bool haveVersion;
  {
    std::lock_guard lock(stateLock_);
    haveVersion = guestVersion_.has_value();
  }
  return haveVersion && port_->isOpen();
}

std::optional<int64_t> AgentHostSession::guestVersion() const {
  std::lock_guard lock(stateLock_);
  return guestVersion_;
}

uint64_t AgentHostSession::receivedCount() const {
  std::lock_guard lock(stateLock_);
  return received_;
}

void AgentHostSession::sendHello() {
  (void)send(AgentMessage{AgentMessage::Hello{AgentMessage::protocolVersion, hostAgent_}});
}

bool AgentHostSession::resumeAfterSuspend(int64_t version) {
  // Checked before the version is stored, so a refused resume leaves the session's state as it
  // was.
  if (!port_->isOpen()) return false;
  {
    std::lock_guard lock(stateLock_);
    guestVersion_ = version;
  }
  sendHello();
  if (onHello) onHello(version);
  return true;
}

void AgentHostSession::receive(std::span<const uint8_t> data) {
  std::vector<std::vector<uint8_t>> payloads;
  try {
    payloads = framer_.push(data);
  } catch (const AgentProtocolError& e) {
    if (log) log->info(base::LogTag::agent, "çerçeve hatası: " + e.rendering());
    return;
  }
  for (const auto& payload : payloads) {
    std::optional<AgentMessage> decoded;
    try {
      decoded = AgentCodec::decodeJSON(payload);
    } catch (const AgentProtocolError&) {
      if (log) log->info(base::LogTag::agent, "geçersiz ileti (" + std::to_string(payload.size()) + " bayt)");
      // Only this payload is skipped, uncounted; the frame boundaries are still right, so the rest
      // of the batch is handled.
      continue;
    }
    const AgentMessage& message = *decoded;
    {
      std::lock_guard lock(stateLock_);
      ++received_;
    }
    if (auto* hello = message.get<AgentMessage::Hello>()) {
      {
        std::lock_guard lock(stateLock_);
        // Stored before onHello runs, so a handler that reads guestVersion already sees the new
        // value.
        guestVersion_ = hello->version;
      }
      sendHello();
      if (onHello) onHello(hello->version);
    } else if (auto* ping = message.get<AgentMessage::Ping>()) {
      (void)send(AgentMessage{AgentMessage::Pong{ping->seq}});
    }
    if (onMessage) onMessage(message);
  }
}

void AgentHostSession::openChanged(bool open) {
  // Left-over bytes of a partial frame would otherwise be taken as the start of the next stream
  // and shift its frame boundaries.
  framer_.reset();
  {
    std::lock_guard lock(stateLock_);
    guestVersion_.reset();
  }
  if (onOpenChange) onOpenChange(open);
}

}  // namespace davoz
