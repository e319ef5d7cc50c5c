#pragma once
// The guest's acknowledgement of a foreground request ("coh-fg" status detail), the agent's
// capability words, and the small decisions around them.
#include <cstdint>
#include <optional>
#include <string>

namespace davoz {

struct CoherenceFgAck {
  enum class Result { ok, timeout, gone };
  static std::string toString(Result r);
  static std::optional<Result> parseResult(const std::string& raw);

  static constexpr const char* statusKind = "coh-fg";
  static constexpr const char* capability = "fgack";
  static constexpr const char* pointCapability = "fgpt";

  int64_t id = 0;
  Result result = Result::ok;
  double ms = 0;
  int64_t tries = 0;
  std::optional<std::string> via;

  // Nothing when "id" or "r" is missing or does not read.
  static std::optional<CoherenceFgAck> parse(const std::string& detail);
  std::string detail() const;
  // The seamless trace's line for it: "fgack id=… r=… guest=…ms try=…" and " via=…" when given.
  std::string traceText() const;

  static bool capable(const std::string& caps, const std::string& word);
  // Engine interface: the runner's switch table reads the same "1" rule for every off-by-default
  // switch, this one included.
  static bool pointEnabled(const std::optional<std::string>& env);
  static bool needsFocus(int64_t target, std::optional<int64_t> foreground, bool hiddenAtPoint,
                         bool pointCapable);

  bool operator==(const CoherenceFgAck&) const = default;
};

}  // namespace davoz
