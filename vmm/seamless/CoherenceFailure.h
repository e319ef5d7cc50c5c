#pragma once
// Why seamless mode cannot start or stopped, with the Turkish texts shown for each, the remedy
// offered, and the checks made before entering seamless mode.
#include <optional>
#include <string>
#include <vector>

namespace davoz {

class CoherenceFailure {
 public:
  enum Case {
    toolsMissing,
    toolsOutdated,
    noSession,
    lowMemory,
    displayConfigFailed,
    noDisplay,
    busy,
    vmPaused,
    timeout,
    repeatedFailures,
    agentLost,
  };
  enum class Remedy { installTools, updateTools, retry, none };

  constexpr CoherenceFailure(Case c) : case_(c) {}
  constexpr operator Case() const { return case_; }

  static const std::vector<CoherenceFailure>& allCases();
  static std::optional<CoherenceFailure> fromRawValue(const std::string& raw);
  // The short codes of the guest's "coh-fail" message.
  static std::optional<CoherenceFailure> fromGuestCode(const std::string& code);
  std::string rawValue() const;
  std::string title() const;
  std::string detail() const;
  Remedy remedy() const;
  bool isWarning() const;
  bool countsAsStartFailure() const;

  static std::string toString(Remedy r);
  // Engine interface: the runner reads remedies from the cases, never from text.
  static std::optional<Remedy> parseRemedy(const std::string& raw);

 private:
  Case case_;
};

namespace CoherencePrecheck {
inline constexpr int64_t minHostAvailableMB = 256;
std::optional<CoherenceFailure> failure(bool agentReady, std::optional<int64_t> agentVersion,
                                        bool paused, std::optional<int64_t> hostAvailableMB);
CoherenceFailure timeoutFailure(bool surfaceSeen, bool listSeen,
                                std::optional<CoherenceFailure> guestReported);
}  // namespace CoherencePrecheck

}  // namespace davoz
