/*
 * Reads and writes the space-separated key=value text of a foreground acknowledgement, and answers
 * three small questions about whether to ask for focus. parse() splits the text into a map first
 * and then converts the fields it knows, so key order does not matter and unknown keys are
 * ignored. detail() writes a form that parse() can read back, while traceText() writes a similar
 * line for the trace. The functions share no state.
 */
#include "vmm/seamless/CoherenceFgAck.h"

#include <charconv>
#include <cstdio>
#include <map>

namespace davoz {

namespace {

// A decimal number with an optional sign; "+" is accepted as well as "-".
template <class T>
std::optional<T> parseNumber(const std::string& s) {
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // std::from_chars takes a leading "-" but not "+", so the plus is skipped by hand. The check
  // after it stops "+-5" from being read as -5.
  if (b != e && *b == '+') {
    ++b;
    if (b != e && *b == '-') return std::nullopt;
  }
  if (b == e) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(b, e, v);
  // The whole text must be used and the value must fit: "12x" and an integer beyond 64 bits both
  // give nothing, not a partial or clamped number.
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

std::optional<int64_t> parseInt(const std::string& s) { return parseNumber<int64_t>(s); }
std::optional<double> parseDouble(const std::string& s) { return parseNumber<double>(s); }

}  // namespace

std::string CoherenceFgAck::toString(Result r) {
  switch (r) {
    case Result::ok: return "ok";
    case Result::timeout: return "timeout";
    case Result::gone: return "gone";
  }
  return "";
}

std::optional<CoherenceFgAck::Result> CoherenceFgAck::parseResult(const std::string& raw) {
  for (auto r : {Result::ok, Result::timeout, Result::gone})
    if (toString(r) == raw) return r;
  return std::nullopt;
}

std::optional<CoherenceFgAck> CoherenceFgAck::parse(const std::string& detail) {
  std::map<std::string, std::string> pairs;
  size_t i = 0;
  // The bound includes size() itself. After the last piece i becomes size() + 1, which ends the
  // loop, and empty text takes one pass that skips an empty piece.
  while (i <= detail.size()) {
    size_t j = detail.find(' ', i);
    if (j == std::string::npos) j = detail.size();
    std::string piece = detail.substr(i, j - i);
    i = j + 1;
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string::npos) continue;
    // Splits at the first "=", so a value may itself contain one. A repeated key keeps its last
    // value.
    pairs[piece.substr(0, eq)] = piece.substr(eq + 1);
  }
  auto get = [&](const char* key) -> std::optional<std::string> {
    auto it = pairs.find(key);
    if (it == pairs.end()) return std::nullopt;
    return it->second;
  };
  auto id = get("id") ? parseInt(*get("id")) : std::nullopt;
  auto result = get("r") ? parseResult(*get("r")) : std::nullopt;
  if (!id || !result) return std::nullopt;
  CoherenceFgAck ack;
  ack.id = *id;
  ack.result = *result;
  // Unlike id and r, an unreadable ms or try does not reject the message; it falls back to 0.
  ack.ms = get("ms") ? parseDouble(*get("ms")).value_or(0) : 0;
  ack.tries = get("try") ? parseInt(*get("try")).value_or(0) : 0;
  ack.via = get("via");
  return ack;
}

std::string CoherenceFgAck::detail() const {
  char ms_[64];
  // One decimal is kept, so 12.34 is written as 12.3 and a parsed copy may not compare equal to
  // the original.
  std::snprintf(ms_, sizeof ms_, "%.1f", ms);
  std::string out = "id=" + std::to_string(id) + " r=" + toString(result) + " ms=" + ms_ +
                    " try=" + std::to_string(tries);
  if (via && !via->empty()) out += " via=" + *via;
  return out;
}

std::string CoherenceFgAck::traceText() const {
  char ms_[64];
  std::snprintf(ms_, sizeof ms_, "%.1f", ms);
  // The time goes out as guest=12.3ms, a key parse() does not look up, so this line is no
  // substitute for detail().
  std::string out = "fgack id=" + std::to_string(id) + " r=" + toString(result) + " guest=" + ms_ +
                    "ms try=" + std::to_string(tries);
  if (via && !via->empty()) out += " via=" + *via;
  return out;
}

bool CoherenceFgAck::capable(const std::string& caps, const std::string& word) {
  size_t i = 0;
  while (i <= caps.size()) {
    size_t j = caps.find(',', i);
    if (j == std::string::npos) j = caps.size();
    std::string piece = caps.substr(i, j - i);
    i = j + 1;
    size_t b = piece.find_first_not_of(" \t");
    if (b == std::string::npos) continue;
    size_t e = piece.find_last_not_of(" \t");
    // Compares the whole trimmed word, so "fgack2" does not grant "fgack". Blank entries were
    // skipped above, and word itself is not trimmed.
    if (piece.substr(b, e - b + 1) == word) return true;
  }
  return false;
}

bool CoherenceFgAck::pointEnabled(const std::optional<std::string>& env) {
  return env && *env == "1";
}

bool CoherenceFgAck::needsFocus(int64_t target, std::optional<int64_t> foreground,
                                bool hiddenAtPoint, bool pointCapable) {
  // An unknown foreground window counts as a mismatch. When the target is already in front, being
  // hidden at the point matters only if the agent is point capable; otherwise the answer is false.
  return !foreground || *foreground != target || (hiddenAtPoint && pointCapable);
}

}  // namespace davoz
