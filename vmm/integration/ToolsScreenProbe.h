#pragma once
// Tests on small captures of the guest screen that stand in for eyes while the tools are typed
// in: is there a Windows taskbar, did the Run dialog open, did the UAC prompt darken the screen.
#include <cstdint>
#include <optional>
#include <vector>

namespace davoz {

struct ToolsScreenSample {
  struct Rect {
    int x = 0, y = 0, w = 0, h = 0;
    bool operator==(const Rect&) const = default;
  };

  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgbx;  // rows from the top, R G B and an ignored byte per pixel

  // Nothing unless both sizes are at least 1 and there are enough bytes; extra bytes are kept
  // but never read.
  static std::optional<ToolsScreenSample> make(int width, int height, std::vector<uint8_t> rgbx);
  bool operator==(const ToolsScreenSample&) const = default;

  Rect contentRect() const;
  ToolsScreenSample cropped(const Rect& r) const;
  ToolsScreenSample trimmingBlackBorders() const { return cropped(contentRect()); }

  const uint8_t* pixel(int x, int y) const { return &rgbx[(size_t(y) * size_t(width) + size_t(x)) * 4]; }
};

struct ToolsScreenProbe {
  static constexpr int sampleWidth = 320;
  struct Taskbar {
    int top = 0;
    int height = 0;
    bool operator==(const Taskbar&) const = default;
  };
  static std::optional<Taskbar> taskbar(const ToolsScreenSample& sample);
  static bool runDialogAppeared(const ToolsScreenSample& before, const ToolsScreenSample& after);
  static bool uacPrompt(const ToolsScreenSample& before, const ToolsScreenSample& after);
};

}  // namespace davoz
