#pragma once
// Text in runs, each with its own font and colour: what a menu item shows when one title needs
// two fonts. A plain value; the runs are kept in order and empty runs are dropped.
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Font.h"
#include "platform/ui/Layer.h"

namespace ui {

struct NSAttributedStringRun {
  std::string text;
  NSFont font = NSFont::systemFontOfSize(NSFont::systemFontSize());
  // None: the colour the control draws its own text in.
  std::optional<NSColor> foregroundColor;
  bool operator==(const NSAttributedStringRun&) const = default;
};

class NSAttributedString {
 public:
  NSAttributedString() = default;
  NSAttributedString(const std::string& text, const NSFont& font, std::optional<NSColor> colour = std::nullopt) {
    append(text, font, colour);
  }
  void append(const std::string& text, const NSFont& font, std::optional<NSColor> colour = std::nullopt) {
    if (!text.empty()) runs_.push_back({text, font, colour});
  }
  const std::vector<NSAttributedStringRun>& runs() const { return runs_; }
  // The text without its attributes.
  std::string string() const {
    std::string s;
    for (const auto& r : runs_) s += r.text;
    return s;
  }
  bool empty() const { return runs_.empty(); }
  bool operator==(const NSAttributedString&) const = default;

 private:
  std::vector<NSAttributedStringRun> runs_;
};

}  // namespace ui
