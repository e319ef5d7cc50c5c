#pragma once
// The guest window's state kept in a suspend image: the window frame, view mode, guest resolution
// and backing scale as the "display=" entry of the image's info text, with the rules that put the
// restored frame on a screen; and the hold that keeps the restored guest resolution until the
// user acts.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/geometry/CGGeometry.h"

namespace davoz {

struct SuspendDisplayState {
  // The window's view mode.
  enum class Mode { actual, fit, full };

  static constexpr int64_t currentVersion = 1;
  static constexpr const char* infoKey = "display";

  int64_t version = currentVersion;
  CGRect frame;
  Mode mode = Mode::actual;
  int64_t guestWidth = 0;
  int64_t guestHeight = 0;
  double backing = 1;

  SuspendDisplayState(CGRect frame, Mode mode, int64_t guestWidth, int64_t guestHeight,
                      double backing, int64_t version)
      : version(version),
        frame(frame),
        mode(mode),
        guestWidth(guestWidth),
        guestHeight(guestHeight),
        backing(backing) {}

  // "display=" and the nine fields: version, x, y, width, height, mode, guest width and height,
  // backing.
  std::string infoEntry() const;
  // `info` with this entry in place of any earlier display entry, last.
  std::string appended(std::string_view info) const;
  // The display entry of an info text; nothing when it is missing or any field is malformed or
  // out of range.
  static std::optional<SuspendDisplayState> parse(std::string_view info);

  // The screen (a visible frame) holding most of `frame`, the earlier on equal areas, the first
  // when `frame` lies on none; nothing for an empty list.
  static std::optional<CGRect> bestScreen(const CGRect& frame, const std::vector<CGRect>& among);
  // `frame` moved and resized into `visible`: never larger than it, never smaller than `minSize`
  // unless `visible` is. An empty `visible` leaves the frame unchanged.
  static CGRect clampedFrame(const CGRect& frame, const CGRect& visible, CGSize minSize);

  bool operator==(const SuspendDisplayState&) const = default;
};

std::string toString(SuspendDisplayState::Mode mode);
std::optional<SuspendDisplayState::Mode> parseSuspendDisplayMode(std::string_view raw);

// Keeps a resumed guest at its restored resolution: automatic changes wait until the user
// resizes, toggles full screen or changes a display setting.
struct ResumeDisplayHold {
  enum class Trigger {
    userResize,
    userFullScreen,
    restoredFullScreen,
    userDisplaySetting,
    agentLogon
  };

  bool active = false;

  explicit ResumeDisplayHold(bool resuming) : active(resuming) {}
  // Whether the automatic change may go ahead; a user trigger ends the hold.
  bool allows(Trigger trigger);

  bool operator==(const ResumeDisplayHold&) const = default;
};

}  // namespace davoz
