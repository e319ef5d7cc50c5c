#pragma once
// The small views of the new-VM assistant's pages: a selectable choice tile, the row of step
// circles, a validation message under a control (the snapshot properties sheet uses it too),
// the existing-disk open panel's filter, a drop zone for one file and the card behind an
// option. They keep only what they draw and report user actions through closures that the
// page builders set (holding the assistant weakly).
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/creation/ValidationIssue.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/SymbolImage.h"
#include "tavrin/assistant/FormLayout.h"

namespace tavrin {

// An image view that remembers which system symbol it shows, so the symbol can be asked for.
class SymbolImageView : public ui::NSView {
 public:
  static std::shared_ptr<SymbolImageView> make(const std::string& symbol, double pointSize,
                                               const std::string& accessibilityDescription = {},
                                               ui::NSSymbolWeight weight = ui::NSSymbolWeight::regular);
  std::string symbol;
  std::string accessibilityDescription;
  double pointSize = 13;
  ui::NSSymbolWeight weight = ui::NSSymbolWeight::regular;
  ui::NSColor tint;
  void setSymbol(const std::string& name, const std::string& description = {});
  void setTint(ui::NSColor color);

 private:
  SymbolImageView() = default;
  void redraw();
};

class TileView : public ui::NSView {
 public:
  static std::shared_ptr<TileView> make(const std::string& symbol, const std::string& title,
                                        const std::string& subtitle, double symbolSize, double width,
                                        double height);

  // Tiles of one row start their titles at one height: each tile's stack is centred as if its
  // title and subtitle were as tall as the tallest ones of the row (the texts hang from the top).
  static void alignTitles(const std::vector<std::shared_ptr<TileView>>& tiles);

  // Tests read the flag back; the tile draws from it.
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  std::function<void()> onClick;
  std::function<void()> onDoubleClick;
  std::function<void(int)> onArrow;

  std::shared_ptr<SymbolImageView> icon;
  std::shared_ptr<ui::NSTextField> titleLabel;
  std::shared_ptr<ui::NSTextField> subtitleLabel;
  bool hovering = false;

  // Accessibility: radio button role, label = title, help = subtitle, value "seçili".
  std::string accessibilityLabel, accessibilityHelp;
  std::optional<std::string> accessibilityValue;
  bool accessibilityPerformPress();

  bool acceptsFirstResponder() const override { return true; }
  // The focus ring shows which tile Space would choose.
  bool becomeFirstResponder() override;
  bool resignFirstResponder() override;
  bool showsFocusRing() const { return focused_; }
  void mouseDown(const ui::NSEvent& event) override;
  void keyDown(const ui::NSEvent& event) override;
  void mouseEntered(const ui::NSEvent& event) override;
  void mouseExited(const ui::NSEvent& event) override;
  void updateTrackingAreas();
  // Redraws the layer from the state.
  void updateLayer();

 private:
  TileView() = default;
  bool selected_ = false;
  bool focused_ = false;
  std::unique_ptr<AppearanceObservation> appearance_;
};

class StepIndicatorView : public ui::NSView {
 public:
  static std::shared_ptr<StepIndicatorView> make(std::vector<std::string> titles);
  const std::vector<std::string>& titles() const { return titles_; }
  int current() const { return current_; }
  void setCurrent(int current);
  void rebuild();

  // What the last rebuild made, for each step: "done", "current" or "todo" (tests read it).
  std::vector<std::string> stepStates() const { return states_; }
  std::string accessibilityLabel;

 private:
  StepIndicatorView() = default;
  std::unique_ptr<AppearanceObservation> appearance_;
  std::vector<std::string> titles_;
  int current_ = 0;
  std::vector<std::string> states_;
};

class InlineIssueView : public ui::NSView {
 public:
  static std::shared_ptr<InlineIssueView> make(double maxWidth);
  const std::optional<kelto::ValidationIssue>& issue() const { return issue_; }
  void setIssue(std::optional<kelto::ValidationIssue> issue);
  void refresh();

  std::shared_ptr<SymbolImageView> icon;
  std::shared_ptr<ui::NSTextField> label;
  ui::NSColor labelColor;
  std::string accessibilityLabel;

 private:
  InlineIssueView() = default;
  void fitToMessage();
  double maxWidth_ = 0;
  std::optional<kelto::ValidationIssue> issue_;
};

// The open panel's say on existing disks: disk images by their extension and folders (a VM
// package is a folder) can be opened; only listed extensions can be chosen.
struct DiskPanelFilter {
  static bool shouldEnable(const std::string& path);
  // False with the message in `error` for an unlisted extension.
  static bool validate(const std::string& path, std::string& error);
  void install(ui::NSOpenPanel& panel) const;
};

class FileDropView : public ui::NSView {
 public:
  static std::shared_ptr<FileDropView> make(const std::string& text);
  std::function<void(const std::string&)> onDrop;
  std::set<std::string> allowedExtensions{"iso", "img"};
  bool highlighted = false;
  std::shared_ptr<ui::NSTextField> label;

  // The dragged file paths (file URLs only) → the accepted one: the first, when its extension is
  // allowed (any case).
  std::optional<std::string> droppedURL(const std::vector<std::string>& files) const;
  // The drag protocol: entering answers whether a copy would be accepted; performing hands the
  // file to onDrop. The window layer delivers no drags from other programs yet, so only tests
  // call these today.
  bool draggingEntered(const std::vector<std::string>& files);
  void draggingExited();
  bool performDragOperation(const std::vector<std::string>& files);

 private:
  FileDropView() = default;
};

class OptionCardView : public ui::NSView {
 public:
  static std::shared_ptr<OptionCardView> make(CGRect frame);
  std::shared_ptr<SymbolImageView> icon;
  std::shared_ptr<ui::NSButton> checkbox;
  std::shared_ptr<ui::NSTextField> detail;
  // Background and border in the effective appearance.
  void refreshColours();

 private:
  OptionCardView() = default;
  std::unique_ptr<AppearanceObservation> appearance_;
};

}  // namespace tavrin
