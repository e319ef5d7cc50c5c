#pragma once
// One VM of the library as a card: preview picture (or a placeholder), a play overlay on it, the
// name, the guessed guest system with CPU count and memory, a status dot with its text, and a row
// of five action buttons (start, suspend, stop, settings, more). Large (192 × 120 preview) or
// compact (48 × 30), fixed when made. The card holds no VM logic: the control center feeds it
// states and acts on its callbacks.
//
// Main thread only, except the preview decode on the serial queue "kelto.preview-decode".
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/library/VMBundle.h"
#include "core/runner-control/VMRunner.h"
#include "platform/ui/Controls.h"
#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Menu.h"
#include "platform/ui/View.h"

namespace tavrin {

class AppearanceObservation;

// One round action button of a card: borderless, the symbol alone, on a round face of its own
// (the face is the button's superview: the toolkit's buttons draw no layer of ours). The face is
// fainter while the button is disabled and stronger while the pointer is over it, which the
// button follows through a tracking area of its own.
class RowActionButton : public ui::NSButton {
 public:
  static std::shared_ptr<RowActionButton> make(const std::string& symbol, const std::string& help);
  // The face the button sits on, with the button already inside it.
  const std::shared_ptr<ui::NSView>& face() const { return face_; }
  // The pointer is over the button (tests read it; the face shows it).
  bool over() const { return over_; }
  // Colours the face from the enabled and pointer states.
  void refreshLook();
  void mouseEntered(const ui::NSEvent& event) override;
  void mouseExited(const ui::NSEvent& event) override;

 private:
  RowActionButton();
  bool over_ = false;
  std::shared_ptr<ui::NSView> face_;
};

// The play overlay of a large card: a borderless button over a dark translucent disc that
// darkens while the pointer is over the button.
class OverlayButton : public ui::NSButton {
 public:
  static std::shared_ptr<OverlayButton> make();
  // The disc, a sibling the button lies on.
  const std::shared_ptr<ui::NSView>& disc() const { return disc_; }
  bool over() const { return over_; }
  void mouseEntered(const ui::NSEvent& event) override;
  void mouseExited(const ui::NSEvent& event) override;

 private:
  OverlayButton();
  void recolour();
  bool over_ = false;
  std::shared_ptr<ui::NSView> disc_;
};

// The preview picture of a card: its layer shows the picture filling the box in its own
// proportions (the overflow cut off). It takes no clicks: they reach the card.
class ThumbView : public ui::NSView {
 public:
  static std::shared_ptr<ThumbView> make();
  std::shared_ptr<ui::NSImage> image() const { return image_; }
  void setImage(std::shared_ptr<ui::NSImage> image);
  std::shared_ptr<ui::NSView> hitTest(CGPoint) override { return nullptr; }

 private:
  ThumbView() = default;
  std::shared_ptr<ui::NSImage> image_;
};

class VMCardView : public ui::NSView {
 public:
  static constexpr double rowHeight = 136, compactRowHeight = 46;
  static constexpr double margin = 8;

  static std::shared_ptr<VMCardView> make(std::string bundleURL, bool compact);

  const bool compact;
  const std::string bundleURL;

  // The getters of the two flags the control center sets are read by tests.
  bool isSelected() const { return selected_; }
  void setSelected(bool selected);
  bool hovering() const { return hovering_; }
  // Also puts the card's tracking area in the same state, so that a hover set from outside (the
  // demonstration scene) ends with the pointer's next move outside the card.
  void setHovering(bool hovering);
  bool externallyControllable() const { return externallyControllable_; }
  void setExternallyControllable(bool value);
  // For a VM run elsewhere: whether its guest is paused (the label says so), whether it can be
  // suspended from here, and why it cannot be steered from here (the dimmed buttons say it).
  // Takes effect with the next update().
  void setExternalControl(bool paused, bool suspendable, std::optional<std::string> refusal);

  std::function<void()> onSelect, onPrimary, onStop, onSuspend, onSettings;
  std::function<std::shared_ptr<ui::NSMenu>()> contextMenu;

  // Everything that depends on the VM, its runner state and its activity.
  void update(const kelto::VMBundle& bundle, const kelto::VMRunner::State& state,
              std::optional<kelto::VMActivity> activity);
  // Reads the preview again when its modification date changed.
  void reloadPreview(const std::string& previewURL);
  // The play overlay and the action row follow the pointer, the selection and the state; with
  // animation they fade in 0.15 s.
  void updateOverlay(bool animated = false);
  void updateActionEnablement();

  // The parts, for the control center's tests and the demonstration scenes.
  const kelto::VMRunner::State& state() const { return state_; }
  std::optional<kelto::VMActivity> activity() const { return activity_; }
  const std::shared_ptr<ui::NSTextField>& nameLabel() const { return nameLabel_; }
  const std::shared_ptr<ui::NSTextField>& osLabel() const { return osLabel_; }
  const std::shared_ptr<ui::NSTextField>& stateLabel() const { return stateLabel_; }
  const std::shared_ptr<ui::NSView>& stateDot() const { return stateDot_; }
  const std::shared_ptr<OverlayButton>& playButton() const { return playButton_; }
  const std::shared_ptr<ui::NSView>& playDisc() const { return playButton_->disc(); }
  const std::shared_ptr<RowActionButton>& startButton() const { return startButton_; }
  const std::shared_ptr<RowActionButton>& stopButton() const { return stopButton_; }
  const std::shared_ptr<RowActionButton>& suspendButton() const { return suspendButton_; }
  const std::shared_ptr<RowActionButton>& settingsButton() const { return settingsButton_; }
  const std::shared_ptr<RowActionButton>& moreButton() const { return moreButton_; }
  const std::shared_ptr<ui::NSView>& actions() const { return actions_; }
  // The round faces under the action buttons, in the row's order (start, suspend, stop,
  // settings, more); each holds its button. The layout places them; tests read them.
  const std::vector<std::shared_ptr<ui::NSView>>& actionFaces() const { return actionFaces_; }
  const std::shared_ptr<ThumbView>& thumb() const { return thumb_; }
  const std::shared_ptr<ui::NSImageView>& placeholderIcon() const { return placeholder_; }
  ui::NSColor dotColor() const { return dotColor_; }
  std::optional<std::chrono::file_clock::time_point> previewDate() const { return previewDate_; }

  void mouseDown(const ui::NSEvent& event) override;
  void rightMouseDown(const ui::NSEvent& event) override;
  void mouseEntered(const ui::NSEvent& event) override;
  void mouseExited(const ui::NSEvent& event) override;
  void setFrame(CGRect frame) override;
  std::shared_ptr<ui::NSView> hitTest(CGPoint point) override;
  void viewDidMoveToWindow() override;
  ~VMCardView() override;

  // The action buttons' bodies: select first, then the callback.
  void playPressed();
  void stopPressed();
  void suspendPressed();
  void settingsPressed();
  void morePressed();

 private:
  VMCardView(std::string bundleURL, bool compact);
  void build();
  void layoutParts();
  void refreshAppearance();
  void refreshActionLook();
  void stopObservingKey();
  void applyPreview(std::shared_ptr<ui::NSImage> image);
  void hideFadedControls();
  bool canStart() const;
  bool canStop() const;
  bool canSuspend() const;

  bool selected_ = false, hovering_ = false, externallyControllable_ = false;
  bool externallyPaused_ = false, externallySuspendable_ = false;
  std::optional<std::string> externalRefusal_;
  kelto::VMRunner::State state_;
  std::optional<kelto::VMActivity> activity_;
  bool hasSavedState_ = false;
  std::shared_ptr<ui::NSView> thumbBox_;
  std::shared_ptr<ThumbView> thumb_;
  std::shared_ptr<ui::NSImageView> placeholder_;
  std::shared_ptr<OverlayButton> playButton_;
  std::string playSymbol_;  // shown by the play overlay and the start button
  std::shared_ptr<ui::NSTextField> nameLabel_, osLabel_, stateLabel_;
  std::shared_ptr<ui::NSView> stateDot_;
  std::shared_ptr<ui::CALayer> dotFill_;
  ui::NSColor dotColor_ = ui::NSColor::clear();
  std::shared_ptr<RowActionButton> startButton_, stopButton_, suspendButton_, settingsButton_, moreButton_;
  std::shared_ptr<ui::NSView> actions_;
  std::vector<std::shared_ptr<ui::NSView>> actionFaces_;
  std::optional<std::chrono::file_clock::time_point> previewDate_;
  bool hasPreview_ = false;
  std::vector<notify::ObserverToken> keyObservers_;
  std::unique_ptr<AppearanceObservation> appearance_;
};

// The cards stacked top to bottom with fixed insets and spacing; it takes the keyboard focus for
// the library and turns arrow keys, Return and Delete (BackSpace or the forward key) into
// callbacks.
class CardListView : public ui::NSView {
 public:
  static std::shared_ptr<CardListView> make();

  bool compact = false;
  std::function<void(int step)> onMove;
  std::function<void()> onReturn;
  std::function<void()> onDelete;
  std::function<void()> onBackgroundClick;

  const std::vector<std::shared_ptr<VMCardView>>& cards() const { return cards_; }
  void setCards(std::vector<std::shared_ptr<VMCardView>> cards);
  // Places the cards: x 16, y from the top 8 + (row + 8) × i, the width of the superview less
  // 32. Returns the content height.
  double layout();
  double contentHeight() const { return contentHeight_; }
  static double contentHeight(size_t cards, bool compact);

  bool isFlipped() const override { return true; }
  bool acceptsFirstResponder() const override { return true; }
  void keyDown(const ui::NSEvent& event) override;
  void mouseDown(const ui::NSEvent& event) override;

 private:
  CardListView() = default;
  std::vector<std::shared_ptr<VMCardView>> cards_;
  double contentHeight_ = 16;
};

}  // namespace tavrin
