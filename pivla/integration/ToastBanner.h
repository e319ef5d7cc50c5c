#pragma once
// A toast shown as a floating panel of its own in the top right corner of the main screen, for
// runs where the platform's notification centre cannot show it (no application bundle, or no
// permission). A click or its own close ends it once; the owner stacks and times the banners.
//
// Main thread only.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"
#include "vmm/agent/NotifyTrayMessages.h"

namespace pivla {

class ToastBanner : public ui::NSPanel {
 public:
  using OnClose = std::function<void(ToastBanner& banner, bool clicked)>;
  static constexpr double width = 340, height = 84;
  // Style: a non-activating panel without a title bar.
  static constexpr ui::NSWindowStyleMask style = ui::NSWindowStyle::nonactivatingPanel;
  // Joins all spaces, transient, ignores window cycling.
  static constexpr ui::NSWindowCollectionBehavior behavior = ui::NSWindowCollection::canJoinAllSpaces |
                                                             ui::NSWindowCollection::transient |
                                                             ui::NSWindowCollection::ignoresCycle;

  // `subtitle`: the line above the title (the application and the guest's system).
  static std::shared_ptr<ToastBanner> make(const davoz::GuestToast& toast, const std::string& subtitle,
                                           std::shared_ptr<ui::NSImage> icon, OnClose onClose);

  // Orders the panel out and reports to the owner, once; later calls do nothing.
  void close(bool clicked);
  using NSWindow::close;
  bool closed() const { return closed_; }

  // A click anywhere on the banner.
  void sendEvent(const ui::NSEvent& event) override;

  // The texts as shown, for screen readers and tests.
  std::string subtitleText() const { return subtitle_->stringValue(); }
  std::string titleText() const { return title_->stringValue(); }
  std::string bodyText() const { return body_->stringValue(); }
  std::shared_ptr<ui::NSImage> iconImage() const { return icon_->image(); }
  // Where the icon is drawn in its 32-point square (tests read it).
  CGRect iconRect() const { return icon_->imageRect(); }
  bool bodyWraps() const { return body_->wraps(); }  // for tests
  // The lines as drawn, after wrapping and truncation (tests read them).
  std::vector<std::string> titleLines() const { return title_->displayedLines(); }
  std::vector<std::string> bodyLines() const { return body_->displayedLines(); }
  const std::string& accessibilityLabel() const { return accessibilityLabel_; }

  // A (2r+1)-point square filled with a black rounded rectangle of radius r, stretched by the
  // content view with caps of r on every side.
  static std::shared_ptr<ui::NSImage> maskImage(double radius);
  // The mask the content view was given; tests read it.
  std::shared_ptr<ui::NSImage> contentMask() const { return mask_; }

 private:
  ToastBanner();
  void build(const davoz::GuestToast& toast, const std::string& subtitle, std::shared_ptr<ui::NSImage> icon);

  OnClose onClose_;
  bool closed_ = false;
  std::shared_ptr<ui::NSImageView> icon_;
  std::shared_ptr<ui::NSTextField> subtitle_, title_, body_;
  std::shared_ptr<ui::NSImage> mask_;
  std::string accessibilityLabel_;
};

}  // namespace pivla
