#pragma once
// The introduction panel: a small floating window that explains seamless mode in four pages,
// each with a drawn picture, a title, a short text and rows with a badge, a bold line and a
// detail line. The user pages with "Geri" / "Devam" ("Bitti" on the last page), the page dots or
// the arrow keys, may tick "Bir daha gösterme", and on the window-mode page may leave seamless
// mode with "Pencere moduna dön". The panel decides nothing and stores nothing: its creator
// learns through `onClose`, exactly once, how it was closed.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pivla/seamless/start/CoherenceIntroArt.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"
#include "vmm/seamless/CoherenceIntro.h"

namespace pivla::seamless {

// What a row's badge shows: a system symbol by name, or a row number (1 to 4).
struct IntroLead {
  std::variant<std::string, int> value;
  static IntroLead symbol(std::string name) { return {std::move(name)}; }
  static IntroLead number(int n) { return {n}; }
  bool isNumber() const { return std::holds_alternative<int>(value); }
};

// A row's badge, 30 × 30 points, drawn flipped: the symbol in the accent colour on a tinted
// rounded square (the square alone for a symbol the system lacks), or a filled accent circle with
// the number in white.
class CoherenceIntroBadge : public ui::NSView {
 public:
  static std::shared_ptr<CoherenceIntroBadge> make(IntroLead lead);
  const IntroLead& lead() const { return lead_; }
  bool isFlipped() const override { return true; }
  void redraw(graphics::Appearance appearance);
  std::shared_ptr<ui::NSImage> picture() const { return picture_; }

 private:
  CoherenceIntroBadge() = default;
  IntroLead lead_;
  std::shared_ptr<ui::NSImage> picture_;
};

// The page dots: d = 7 wide, gap 9; a click selects the dot whose column (d + gap) it falls in.
class CoherenceIntroDots : public ui::NSView {
 public:
  static std::shared_ptr<CoherenceIntroDots> make();
  int64_t count = 0;
  int64_t current = 0;
  std::function<void(int64_t)> onSelect;
  double d = 7;
  double gap = 9;
  CGSize intrinsicContentSize() const;
  void redraw(graphics::Appearance appearance);
  void mouseDown(const ui::NSEvent& event) override;
  std::shared_ptr<ui::NSImage> picture() const { return picture_; }

 private:
  CoherenceIntroDots() = default;
  std::shared_ptr<ui::NSImage> picture_;
};

class CoherenceIntroPanel : public ui::NSPanel {
 public:
  static constexpr double kWidth = 600, kHeight = 556, kArtHeight = 230, kMargin = 32;

  // What the panel reads of the desktop when it animates or draws; its maker plays it.
  class Desktop {
   public:
    virtual ~Desktop() = default;
    // The system's reduce-motion setting, asked at each animation.
    virtual bool reduceMotion() const = 0;
    // The application's appearance, asked as the panel is made and after each change of the
    // effective appearance; the panel then redraws in it.
    virtual graphics::Appearance appearance() const = 0;
  };

  static std::shared_ptr<CoherenceIntroPanel> make(bool showWindowMode, bool dontShow, int64_t startIndex,
                                                   std::shared_ptr<const Desktop> desktop);
  // Without a desktop: motion, and the light appearance throughout.
  static std::shared_ptr<CoherenceIntroPanel> make(bool showWindowMode, bool dontShow, int64_t startIndex);
  // The appearance the panel draws in now.
  graphics::Appearance appearance() const { return appearance_; }
  const Desktop* desktop() const { return desktop_.get(); }

  std::function<void(davoz::CoherenceIntro::Close, bool)> onClose;
  std::weak_ptr<ui::NSObject> menuTarget;
  davoz::CoherenceIntroPager pager;

  void present(const std::optional<ui::NSScreen>& screen);
  void finish(bool windowMode);
  void showPage(bool animated);

  bool canBecomeKeyWindow() const override { return true; }
  bool canBecomeMainWindow() const override { return false; }
  std::shared_ptr<ui::NSObject> supplementalTargetForAction(const ui::Selector& action, ui::NSObject* sender) override;
  ~CoherenceIntroPanel() override;
  // Paging keys, Return, Escape, Command-[ and Command-W; true when the panel took the key.
  bool handleKey(const ui::NSEvent& event);

  // Redraws the picture, badges and dots for another appearance.
  void appearanceChanged();

  // The panel's parts, and below whether it has closed: tests read and press them.
  std::shared_ptr<CoherenceIntroArt> art() const { return art_; }
  std::shared_ptr<CoherenceIntroDots> dots() const { return dots_; }
  std::shared_ptr<ui::NSButton> dontShowBox() const { return dontShow_; }
  std::shared_ptr<ui::NSButton> backButton() const { return back_; }
  std::shared_ptr<ui::NSButton> nextButton() const { return next_; }
  std::shared_ptr<ui::NSView> pageHost() const { return pageHost_; }
  // The window-mode button of the page shown, when it has one.
  std::shared_ptr<ui::NSButton> windowModeButton() const { return windowModeButton_; }
  // The page view's texts: title, body, then each row's accessibility label; and its badges
  // (tests read both).
  const std::vector<std::string>& pageTexts() const { return pageTexts_; }
  const std::vector<std::shared_ptr<CoherenceIntroBadge>>& badges() const { return badges_; }
  // The page's text labels with the system colour each is drawn in (title and bold lines in the
  // label colour, body and detail lines in the secondary label colour).
  const std::vector<std::pair<std::shared_ptr<ui::NSTextField>, graphics::SystemColor>>& pageLabels() const {
    return pageLabels_;
  }
  bool didClose() const { return didClose_; }
  bool showWindowMode() const { return showWindowMode_; }
  // Screen-reader announcements made so far (text, priority).
  std::vector<std::pair<std::string, int>> announcements;

 private:
  CoherenceIntroPanel(bool showWindowMode, int64_t startIndex, std::shared_ptr<const Desktop> desktop);
  void buildLayout();
  std::shared_ptr<ui::NSView> makePageView(davoz::CoherenceIntro::Page page);
  bool reduceMotion() const;
  void nextPressed();
  void backPressed();

  bool showWindowMode_;
  std::shared_ptr<const Desktop> desktop_;
  graphics::Appearance appearance_ = graphics::Appearance::aqua;
  std::shared_ptr<CoherenceIntroArt> art_;
  std::shared_ptr<ui::NSView> pageHost_;
  std::shared_ptr<CoherenceIntroDots> dots_;
  std::shared_ptr<ui::NSButton> dontShow_, back_, next_, windowModeButton_;
  std::shared_ptr<ui::NSWindowDelegate> closeGuard_;
  std::vector<std::string> pageTexts_;
  std::vector<std::shared_ptr<CoherenceIntroBadge>> badges_;
  std::vector<std::pair<std::shared_ptr<ui::NSTextField>, graphics::SystemColor>> pageLabels_;
  // Gives a page label its system colour in the panel's appearance and keeps it for a change.
  void colourLabel(const std::shared_ptr<ui::NSTextField>& label, graphics::SystemColor colour);
  bool didClose_ = false;
  uint64_t keyMonitor_ = 0;
  std::optional<uint64_t> appearanceObserver_;
};

// The texts of a page, as the panel shows them.
struct IntroRow {
  IntroLead lead;
  std::string title;
  std::string detail;
};
struct IntroPageContent {
  std::string title, body, pictureLabel;
  std::vector<IntroRow> rows;
};
IntroPageContent introPageContent(davoz::CoherenceIntro::Page page);

}  // namespace pivla::seamless
