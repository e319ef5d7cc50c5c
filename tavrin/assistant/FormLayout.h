#pragma once
// Small helpers every Tavrin window shares: the system colours these windows use (light
// appearance), fixed-origin layouts of columns, rows and caption grids (the UI layer has no
// constraint solver, and every page here is rebuilt whenever its content changes, so a layout
// computed once per build is enough), the system beep, and the byte and path texts.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ui/Appearance.h"
#include "platform/ui/Controls.h"

namespace tavrin {

namespace SystemColor {
// A dynamic system colour: each use resolves it in the effective appearance, so that what is
// drawn after a change of appearance takes the other shade.
struct Dynamic {
  graphics::SystemColor which;
  operator ui::NSColor() const { return ui::systemColor(which); }
  ui::NSColor resolved() const { return ui::systemColor(which); }
};
inline constexpr Dynamic label{graphics::SystemColor::label};
inline constexpr Dynamic secondaryLabel{graphics::SystemColor::secondaryLabel};
inline constexpr Dynamic tertiaryLabel{graphics::SystemColor::tertiaryLabel};
inline constexpr Dynamic disabledControlText{graphics::SystemColor::disabledControlText};
inline constexpr Dynamic separator{graphics::SystemColor::separator};
inline constexpr Dynamic controlAccent{graphics::SystemColor::controlAccent};
inline constexpr Dynamic systemRed{graphics::SystemColor::systemRed};
inline constexpr Dynamic systemOrange{graphics::SystemColor::systemOrange};
inline constexpr Dynamic systemGreen{graphics::SystemColor::systemGreen};
inline constexpr Dynamic systemBlue{graphics::SystemColor::systemBlue};
inline constexpr ui::NSColor systemPurple{0.686, 0.322, 0.871, 1};
inline ui::NSColor withAlpha(ui::NSColor c, double alpha) { return {c.red, c.green, c.blue, alpha}; }
}  // namespace SystemColor

// Runs `refresh` on the main queue after each change of the effective appearance, as long as
// the returned observation lives (views keep it as a member and recolour in `refresh`).
class AppearanceObservation {
 public:
  explicit AppearanceObservation(std::function<void()> refresh);
  ~AppearanceObservation();
  AppearanceObservation(const AppearanceObservation&) = delete;
  AppearanceObservation& operator=(const AppearanceObservation&) = delete;

 private:
  uint64_t token_;
};

// A label sized for its text in its font; text wider than `maxWidth` goes on in further lines.
std::shared_ptr<ui::NSTextField> label(const std::string& text, double maxWidth = 0);
// The same in `font`; with a truncating `mode` the text stays on one line and is shortened
// there once it is wider than `maxWidth`.
std::shared_ptr<ui::NSTextField> label(const std::string& text, const ui::NSFont& font, double maxWidth = 0,
                                       ui::NSLineBreakMode mode = ui::NSLineBreakMode::byWordWrapping);
// Resizes a label to its current text (at most `maxWidth` wide when that is set).
void fitLabel(ui::NSTextField& label, double maxWidth = 0);

// A plain view holding `views` top to bottom, leading edges aligned; sized to fit.
std::shared_ptr<ui::NSView> column(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing,
                                   double inset = 0);
// A plain view holding `views` left to right, centred on one another; sized to fit.
std::shared_ptr<ui::NSView> row(const std::vector<std::shared_ptr<ui::NSView>>& views, double spacing);
// Two columns: right-aligned captions ending in a colon, each on the first baseline of its
// value, then the values (a CaptionGridView: it lays out again when a value grows). The caption column is
// as wide as its widest caption, and at least `captionWidth` (so that grids stacked on one page
// can put their values on one line). `spaceAfter` adds room below the rows it names (by index),
// beyond the row spacing, to set groups of rows apart.
std::shared_ptr<ui::NSView> captionGrid(
    const std::vector<std::pair<std::shared_ptr<ui::NSView>, std::shared_ptr<ui::NSView>>>& rows,
    double rowSpacing, double columnSpacing, double captionWidth = 0,
    const std::map<size_t, double>& spaceAfter = {});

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
