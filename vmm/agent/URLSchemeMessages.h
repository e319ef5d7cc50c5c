/*
 * Each message is one alternative of URLSchemeMessage::value and carries a seq; URLSchemeCodec
 * moves them to and from JSON. URLOpenState has a strict parser, which reports unknown words, and
 * a lenient one for decoding, which maps them to other.
 */
#pragma once
// URL routing between host and guest: the scheme list and URL opening messages.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

// The values index the table of wire words, so a new state needs an entry at the same position
// there and in allURLOpenStates.
enum class URLOpenState { opened, invalid, unregistered, failed, other };
std::string toString(URLOpenState s);
std::optional<URLOpenState> parseURLOpenState(const std::string& raw);
URLOpenState urlOpenStateFromWire(const std::string& raw);
const std::vector<URLOpenState>& allURLOpenStates();

struct URLSchemeMessage {
  struct Request {
    int64_t seq = 0;
    bool operator==(const Request&) const = default;
  };
  struct Schemes {
    int64_t seq = 0;
    std::string text;
    bool truncated = false;
    bool operator==(const Schemes&) const = default;
  };
  struct Open {
    int64_t seq = 0;
    std::string url;
    bool operator==(const Open&) const = default;
  };
  struct OpenStatus {
    int64_t seq = 0;
    URLOpenState state = URLOpenState::other;
    // Absent is distinct from 0: encode leaves the member out when there is no code.
    std::optional<int64_t> code;
    std::string detail;
    bool operator==(const OpenStatus&) const = default;
  };
  // The order fixes the names returned by type().
  std::variant<Request, Schemes, Open, OpenStatus> value;
  bool operator==(const URLSchemeMessage&) const = default;
  std::string type() const;
};

namespace URLSchemeCodec {
// 1,048,576, counted in characters like the two limits below, so the byte size can be larger.
inline constexpr size_t maxText = 0x100000;
inline constexpr size_t maxURL = 8192;
inline constexpr size_t maxDetail = 512;
void encode(const URLSchemeMessage& message, nlohmann::json& into);
std::optional<URLSchemeMessage> decode(const std::string& type, const nlohmann::json& json);
}  // namespace URLSchemeCodec

}  // namespace davoz
