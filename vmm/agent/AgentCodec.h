#pragma once
// Frames of the agent channel: a 4-byte little-endian payload length, then a UTF-8 JSON object
// with a string "type". The framer cuts the received byte stream into payloads; the codec turns
// payloads into messages and back.
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <vector>

#include "vmm/agent/AgentMessage.h"

namespace davoz {

class AgentProtocolError : public std::exception {
 public:
  enum class Kind { frameTooLarge, invalidJSON, missingType };
  static AgentProtocolError frameTooLarge(uint64_t length) { return {Kind::frameTooLarge, length}; }
  static AgentProtocolError invalidJSON() { return {Kind::invalidJSON, 0}; }
  static AgentProtocolError missingType() { return {Kind::missingType, 0}; }

  Kind kind() const { return kind_; }
  uint64_t length() const { return length_; }
  // The case name with its payload: "frameTooLarge(16777217)", "invalidJSON".
  const std::string& rendering() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }
  bool operator==(const AgentProtocolError& o) const {
    return kind_ == o.kind_ && length_ == o.length_;
  }

 private:
  AgentProtocolError(Kind kind, uint64_t length);
  Kind kind_;
  uint64_t length_;
  std::string text_;
};

namespace AgentCodec {
inline constexpr int64_t maxFrame = 0x1000000;
std::vector<uint8_t> encodeJSON(const AgentMessage& message);
AgentMessage decodeJSON(std::span<const uint8_t> payload);
std::vector<uint8_t> framePayload(std::span<const uint8_t> payload);
std::vector<uint8_t> frame(const AgentMessage& message);
}  // namespace AgentCodec

// Reassembles payloads from a byte stream. One owner, one thread at a time.
class AgentFramer {
 public:
  explicit AgentFramer(int64_t maxFrame = AgentCodec::maxFrame) : maxFrame_(maxFrame) {}
  // Appends the bytes and returns the payloads they complete, in order. An announced length
  // above maxFrame empties the buffer and throws frameTooLarge.
  std::vector<std::vector<uint8_t>> push(std::span<const uint8_t> data);
  void reset();
  size_t bufferedCount() const { return buf_.size(); }
  int64_t maxFrame() const { return maxFrame_; }

 private:
  int64_t maxFrame_;
  std::vector<uint8_t> buf_;
};

}  // namespace davoz
