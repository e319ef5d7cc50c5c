#pragma once
// Small helpers every Tavrin window shares: the system colours these windows use (light
// appearance), fixed-origin layouts of columns, rows and caption grids (the UI layer has no
// constraint solver, and every page here is rebuilt whenever its content changes, so a layout
// computed once per build is enough), the system beep, and the byte and path texts.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Controls.h"

namespace tavrin {

namespace SystemColor {
inline constexpr ui::NSColor label{0, 0, 0, 0.85};
inline constexpr ui::NSColor secondaryLabel{0, 0, 0, 0.5};
inline constexpr ui::NSColor tertiaryLabel{0, 0, 0, 0.26};
inline constexpr ui::NSColor separator{0, 0, 0, 0.1};
inline constexpr ui::NSColor controlAccent{0, 0.478, 1, 1};
inline constexpr ui::NSColor systemRed{1, 0.231, 0.188, 1};
inline constexpr ui::NSColor systemOrange{1, 0.584, 0, 1};
inline constexpr ui::NSColor systemGreen{0.204, 0.78, 0.349, 1};
inline constexpr ui::NSColor systemBlue{0, 0.478, 1, 1};
inline constexpr ui::NSColor systemPurple{0.686, 0.322, 0.871, 1};
inline ui::NSColor withAlpha(ui::NSColor c, double alpha) { return {c.red, c.green, c.blue, alpha}; }
}  // namespace SystemColor

// A label sized for its text (about 7 points per character at the small system sizes).
std::shared_ptr<ui::NSTextField> label(const std::string& text, double maxWidth = 0);
// Resizes a label to its current text.
void fitLabel(ui::NSTextField& label, double maxWidth = 0);

// A plain view holding `views` top to bottom, leading edges aligned; sized to fit.
std::shared_ptr<ui::NSView> column(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing,
                                   double inset = 0);
// A plain view holding `views` left to right, centred on one another; sized to fit.
std::shared_ptr<ui::NSView> row(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing);
// Two columns: right-aligned captions ending in a colon, then the values.
std::shared_ptr<ui::NSView> captionGrid(
    const std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>>& rows,
    double rowSpacing, double columnSpacing);

// The system beep; counted, so tests can tell a refused press from an ignored one.
void beep();
int beepCount();

// "~/..." for a path inside the home folder.
std::string abbreviatingWithTilde(const std::string& path);
// Binary units (1 KB = 1,024 bytes), the conversion sheet's and summary's style: "64 GB",
// "1,5 GB", "512 bayt".
std::string binaryByteCount(uint64_t bytes);
// Decimal units, the file style (text::byteCount).
std::string fileByteCount(int64_t bytes);
// Blanks and tabs removed at both ends.
std::string trimBlanks(const std::string& text);

}  // namespace tavrin
