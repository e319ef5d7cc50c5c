#pragma once
// Alerts and open panels. Shown as Qt dialogs in a session; while an answerer is installed
// (tests' Responder) every alert, panel and sheet goes to it instead and takes its answer.
//
// Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace ui {

constexpr NSModalResponse NSAlertFirstButtonReturn = 1000;
constexpr NSModalResponse NSAlertSecondButtonReturn = 1001;
constexpr NSModalResponse NSAlertThirdButtonReturn = 1002;

enum class NSAlertStyle { warning, informational, critical };

class NSAlert : public NSObject {
 public:
  static std::shared_ptr<NSAlert> make();
  std::string messageText;
  std::string informativeText;
  NSAlertStyle alertStyle = NSAlertStyle::warning;
  std::shared_ptr<NSImage> icon;
  bool showsSuppressionButton = false;
  std::shared_ptr<NSView> accessoryView;

  // Buttons in the order added; the first answers NSAlertFirstButtonReturn and so on.
  std::shared_ptr<NSButton> addButtonWithTitle(const std::string& title);
  const std::vector<std::shared_ptr<NSButton>>& buttons() const { return buttons_; }
  // The "do not show again" check box (made on first use).
  std::shared_ptr<NSButton> suppressionButton();

  NSModalResponse runModal();
  void beginSheetModalForWindow(const std::shared_ptr<NSWindow>& window,
                                std::function<void(NSModalResponse)> completion);

 private:
  NSAlert() = default;
  std::vector<std::shared_ptr<NSButton>> buttons_;
  std::shared_ptr<NSButton> suppression_;
};

// An alert on the screen now as the sheet of `window` (its dialog hangs on that window): the
// number it has among the windows, its frame on the screen and its title. Lists of what is on
// the screen read it beside the window's own sheet. None while the window shows no alert.
struct AlertSheet {
  int windowNumber = 0;
  CGRect frame;
  std::string title;
};
std::optional<AlertSheet> alertSheetOf(const NSWindow& window);

class NSOpenPanel : public NSObject {
 public:
  static std::shared_ptr<NSOpenPanel> openPanel();
  std::string title, message, prompt;
  bool canChooseFiles = true;
  bool canChooseDirectories = false;
  bool allowsMultipleSelection = false;
  bool canCreateDirectories = false;
  // File name extensions without the dot; empty allows every file.
  std::vector<std::string> allowedFileTypes;
  std::optional<std::string> directoryURL;
  // The delegate's say on each chosen path (false: refused, the panel stays open).
  std::function<bool(const std::string&)> shouldEnableURL;
  std::function<bool(const std::string&, std::string& error)> validateURL;

  std::vector<std::string> URLs() const { return urls_; }
  std::optional<std::string> URL() const {
    return urls_.empty() ? std::nullopt : std::optional(urls_.front());
  }
  NSModalResponse runModal();
  void beginSheetModalForWindow(const std::shared_ptr<NSWindow>& window,
                                std::function<void(NSModalResponse)> completion);
  // Applies the filters and delegate to a choice; true when the choice stands (answerers and
  // the Qt dialog both go through this).
  bool acceptChoice(const std::vector<std::string>& paths);
  std::string lastValidationError;

 private:
  NSOpenPanel() = default;
  std::vector<std::string> urls_;
};

// Who answers modal questions instead of a person (the test kit's Responder sets one). The
// alert's and the panel's handler return the response (an answerer may set the suppression box or choose paths through the object).
struct ModalAnswerer {
  std::function<NSModalResponse(NSAlert&, const std::shared_ptr<NSWindow>& sheetWindow)> alert;
  std::function<NSModalResponse(NSOpenPanel&)> openPanel;
};
void setModalAnswerer(std::shared_ptr<ModalAnswerer> answerer);
std::shared_ptr<ModalAnswerer> modalAnswerer();

}  // namespace ui
