/*
 * Converts the URL messages to and from JSON, applying the same length limits in both directions.
 * Scheme lists and details are cut to fit, but a URL over its limit becomes empty, since a
 * shortened URL would point somewhere else. decode refuses only an unknown type; missing members
 * of a known one take defaults.
 */
#include "vmm/agent/URLSchemeMessages.h"

#include "base/Graphemes.h"
#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;
using USM = URLSchemeMessage;

namespace {
// Indexed by the enumerator's value, so the order must follow URLOpenState.
const char* const kStates[] = {"opened", "invalid", "unregistered", "failed", "other"};
}

std::string toString(URLOpenState s) { return kStates[static_cast<int>(s)]; }

std::optional<URLOpenState> parseURLOpenState(const std::string& raw) {
  for (URLOpenState s : allURLOpenStates())
    if (raw == kStates[static_cast<int>(s)]) return s;
  return std::nullopt;
}

URLOpenState urlOpenStateFromWire(const std::string& raw) {
  // An unlisted word, or an empty one, becomes other, and encoding the result again writes "other"
  // instead of the original word.
  return parseURLOpenState(raw).value_or(URLOpenState::other);
}

const std::vector<URLOpenState>& allURLOpenStates() {
  // The parser walks this list, so a state left out here could be written by toString but not read
  // back.
  static const std::vector<URLOpenState> all = {URLOpenState::opened, URLOpenState::invalid,
                                                URLOpenState::unregistered, URLOpenState::failed,
                                                URLOpenState::other};
  return all;
}

std::string URLSchemeMessage::type() const {
  // Same order as the alternatives of value.
  static const char* const names[] = {"url-schemes-request", "url-schemes", "open-url",
                                      "open-url-status"};
  return names[value.index()];
}

namespace {
// Cuts to `limit` characters; reports whether anything was cut.
std::pair<std::string, bool> cut(const std::string& s, size_t limit) {
  std::string out = base::graphemePrefix(s, limit);
  // A prefix differs from its source only by being shorter, so comparing byte sizes is enough and
  // no second character count is needed.
  bool wasCut = out.size() != s.size();
  return {std::move(out), wasCut};
}
std::string urlWithinLimit(const std::string& url) {
  // A URL of exactly 8192 characters passes unchanged; 8193 give an empty string.
  return base::graphemeCount(url) > URLSchemeCodec::maxURL ? std::string() : url;
}
}  // namespace

void URLSchemeCodec::encode(const URLSchemeMessage& message, nlohmann::json& into) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        // Every alternative has a seq, so it is written before the branches; a Request carries
        // nothing else.
        into["seq"] = m.seq;
        if constexpr (std::is_same_v<T, USM::Schemes>) {
          auto [text, wasCut] = cut(m.text, maxText);
          into["text"] = text;
          // A list already marked as truncated stays marked even if this cut removed nothing. The
          // member is left out when false, which decode reads as false.
          if (m.truncated || wasCut) into["truncated"] = true;
        } else if constexpr (std::is_same_v<T, USM::Open>) {
          into["url"] = urlWithinLimit(m.url);
        } else if constexpr (std::is_same_v<T, USM::OpenStatus>) {
          into["state"] = toString(m.state);
          into["detail"] = base::graphemePrefix(m.detail, maxDetail);
          if (m.code) into["code"] = *m.code;
        }
      },
      message.value);
}

std::optional<URLSchemeMessage> URLSchemeCodec::decode(const std::string& type,
                                                       const nlohmann::json& json) {
  // Booleans count here, so "seq": true reads as 1; a missing or out-of-range number reads as 0.
  int64_t seq = boundedInt(json, "seq", /*allowBool=*/true).value_or(0);
  auto text = [&](const char* key) { return string(json, key).value_or(""); };
  if (type == "url-schemes-request") return USM{USM::Request{seq}};
  if (type == "url-schemes") {
    auto [t, wasCut] = cut(text("text"), maxText);
    // Either the sender's mark or a cut made here sets truncated. looseBool takes any non-zero
    // number as true.
    return USM{USM::Schemes{seq, std::move(t), looseBool(json, "truncated").value_or(false) || wasCut}};
  }
  if (type == "open-url") return USM{USM::Open{seq, urlWithinLimit(text("url"))}};
  if (type == "open-url-status")
    return USM{USM::OpenStatus{seq, urlOpenStateFromWire(text("state")),
                           boundedInt(json, "code", /*allowBool=*/true),
                           base::graphemePrefix(text("detail"), maxDetail)}};
  return std::nullopt;
}

}  // namespace davoz
