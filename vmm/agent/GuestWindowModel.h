#pragma once
// The guest's windows, desktop and the host's seamless configuration as plain values, and the
// JSON object forms the seamless agent messages carry. Coordinates are guest pixels, y down.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace davoz {

struct CoherencePixelRect {
  int64_t x = 0, y = 0, width = 0, height = 0;
  CoherencePixelRect() = default;
  CoherencePixelRect(int64_t x_, int64_t y_, int64_t w, int64_t h)
      : x(x_), y(y_), width(w), height(h) {}
  explicit CoherencePixelRect(std::tuple<int64_t, int64_t, int64_t, int64_t> t)
      : x(std::get<0>(t)), y(std::get<1>(t)), width(std::get<2>(t)), height(std::get<3>(t)) {}
  int64_t maxX() const { return x + width; }
  int64_t maxY() const { return y + height; }
  // Contains o with `tolerance` pixels of slack on every side.
  bool covers(const CoherencePixelRect& o, int64_t tolerance) const;
  // Area of the intersection; 0 for disjoint or touching rectangles.
  int64_t overlap(const CoherencePixelRect& o) const;
  bool operator==(const CoherencePixelRect&) const = default;
};

enum class GuestWindowState { normal, minimized, maximized };
enum class GuestWindowKind { app, popup };
std::string toString(GuestWindowState s);
std::string toString(GuestWindowKind k);
std::optional<GuestWindowState> parseGuestWindowState(const std::string& raw);
std::optional<GuestWindowKind> parseGuestWindowKind(const std::string& raw);

struct GuestWindowDWM {
  CoherencePixelRect frame;
  std::optional<CoherencePixelRect> buttons;
  std::optional<std::vector<CoherencePixelRect>> caption;
  bool operator==(const GuestWindowDWM&) const = default;
};

struct GuestWindowInfo {
  int64_t id = 0;
  int64_t x = 0, y = 0, width = 0, height = 0;
  std::string title;
  int64_t z = 0;
  GuestWindowState state = GuestWindowState::normal;
  GuestWindowKind kind = GuestWindowKind::app;
  std::optional<int64_t> owner;
  std::optional<std::string> process;
  bool fullscreen = false;
  std::optional<bool> topmost;
  bool notification = false;
  std::optional<std::vector<CoherencePixelRect>> cards;
  std::optional<GuestWindowDWM> dwm;
  bool operator==(const GuestWindowInfo&) const = default;
};

struct GuestWindowList {
  int64_t seq = 0;
  int64_t screenW = 0, screenH = 0;
  std::optional<int64_t> foreground;
  std::vector<GuestWindowInfo> windows;
  std::optional<std::vector<CoherencePixelRect>> taskbars;
  std::optional<std::vector<CoherencePixelRect>> workAreas;
  std::optional<int64_t> dpi;
  bool operator==(const GuestWindowList&) const = default;
};

struct CoherenceInsets {
  int64_t left = 0, top = 0, right = 0, bottom = 0;
  static CoherenceInsets zero() { return {}; }
  // Engine interface for callers that test insets; the runner sends insets as they are.
  bool isZero() const { return left == 0 && top == 0 && right == 0 && bottom == 0; }
  bool operator==(const CoherenceInsets&) const = default;
};

struct CoherenceGuestScreen {
  CoherencePixelRect frame;
  CoherencePixelRect work;
  bool operator==(const CoherenceGuestScreen&) const = default;
};

struct CoherenceGuestConfig {
  CoherenceInsets insets;
  bool showTaskbar = false;
  bool detectFullscreen = true;
  std::vector<CoherenceGuestScreen> screens;
  std::optional<bool> dark;
  bool operator==(const CoherenceGuestConfig&) const = default;
};

struct GuestApp {
  std::string name;
  std::string target;
  std::optional<std::string> icon;
  std::optional<std::vector<std::string>> exts;
  bool operator==(const GuestApp&) const = default;
};

// JSON object forms. Reading never fails as a whole; see each key's fallback.
namespace GuestWindowJSON {
GuestWindowList readWindowList(const nlohmann::json& object);
void writeWindowList(const GuestWindowList& list, nlohmann::json& into);
// One "apps" entry; nothing when "name" or "target" is not text.
std::optional<GuestApp> readApp(const nlohmann::json& entry);
nlohmann::json writeApp(const GuestApp& app);
CoherenceGuestConfig readConfig(const nlohmann::json& object);
nlohmann::json writeConfig(const CoherenceGuestConfig& config);
nlohmann::json writeRects(const std::vector<CoherencePixelRect>& rects);
}  // namespace GuestWindowJSON

}  // namespace davoz
