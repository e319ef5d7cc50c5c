#pragma once
// Whether a press on a guest window hits its title bar (caption), where the guest itself would
// start moving the window: from the compositor's caption rectangles when they are present and
// trusted, else from a heuristic caption band that also learns spots per guest process.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vmm/agent/GuestWindowModel.h"

namespace davoz {

class CoherenceCaptionGuess {
 public:
  struct Spot {
    int64_t fromLeft = 0;
    int64_t fromRight = 0;
    int64_t y = 0;
    static Spot at(int64_t x, int64_t y, int64_t width) { return {x, width - x, y}; }
    bool near(const Spot& o, double radius) const;
    bool operator==(const Spot&) const = default;
  };
  enum class Verdict { learned, band, caption, no };

  double bandTop = 6;
  double bandBottom = 30;
  double buttonsWidth = 150;
  double leftFraction = 0.34;
  double radius = 22;
  int64_t maxSpots = 16;
  std::set<std::string> tabApps{"msedge.exe", "chrome.exe",          "firefox.exe",
                                "brave.exe",  "opera.exe",           "windowsterminal.exe",
                                "explorer.exe", "notepad.exe",       "code.exe"};
  std::map<std::string, std::vector<Spot>> ok;
  std::map<std::string, std::vector<Spot>> bad;

  Verdict verdict(const std::optional<std::string>& process, const Spot& local, int64_t height,
                  std::optional<int64_t> dpi, bool maximized) const;
  std::optional<bool> learned(const std::optional<std::string>& process, const Spot& local,
                              std::optional<int64_t> dpi) const;
  void confirmed(const std::optional<std::string>& process, const Spot& local,
                 std::optional<int64_t> dpi);
  void rejected(const std::optional<std::string>& process, const Spot& local,
                std::optional<int64_t> dpi);

 private:
  void teach(std::map<std::string, std::vector<Spot>>& into,
             std::map<std::string, std::vector<Spot>>& from,
             const std::optional<std::string>& process, const Spot& local,
             std::optional<int64_t> dpi);
};

namespace CoherenceCaptionRule {
enum class Source { dwm, fallback };
inline constexpr double minCaptionCoverage = 0.15;
std::pair<CoherenceCaptionGuess::Verdict, Source> verdict(const GuestWindowInfo& w, int64_t px,
                                                          int64_t py, std::optional<int64_t> dpi,
                                                          const CoherenceCaptionGuess& guess,
                                                          bool useDWM);
}  // namespace CoherenceCaptionRule

}  // namespace davoz
