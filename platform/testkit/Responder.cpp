/*
 * Puts a scripted answerer in the place of the UI's current one and puts the old one back at the
 * end. Tests queue answers first; when the UI then asks, a callback takes a fitting answer out of
 * the queue, records the alert and returns the code of the chosen button. Alerts are matched by
 * their text, open panels strictly in order. The callbacks hold a plain pointer to this object, so
 * it must outlive every question asked through them.
 */
#include "platform/testkit/Responder.h"

#include <gtest/gtest.h>

#include "platform/ui/Window.h"

namespace testkit {

Responder::Responder() : previous_(ui::modalAnswerer()) {
  auto answerer = std::make_shared<ui::ModalAnswerer>();
  answerer->alert = [this](ui::NSAlert& alert, const std::shared_ptr<ui::NSWindow>& sheet) {
    Seen seen{alert.messageText, alert.informativeText, {}, sheet != nullptr, 0};
    for (auto& b : alert.buttons()) seen.buttons.push_back(b->title());
    // The oldest answer that matches is used, not simply the front one: answers for other alerts
    // stay queued for later.
    auto it = std::find_if(alerts_.begin(), alerts_.end(), [&](const AlertAnswer& a) {
      return a.match.empty() || alert.messageText.find(a.match) != std::string::npos;
    });
    if (it == alerts_.end()) {
      ADD_FAILURE() << "unscripted alert: \"" << alert.messageText << "\"";
      seen.answer = ui::NSModalResponseAbort;
      seen_.push_back(seen);
      return ui::NSModalResponseAbort;
    }
    AlertAnswer answer = *it;
    alerts_.erase(it);
    ui::NSModalResponse code = ui::NSModalResponseAbort;
    auto buttons = alert.buttons();
    // Button codes count up from the first: the third button gives NSAlertFirstButtonReturn + 2. A
    // title that is not found leaves the abort code, which fails the test below.
    for (size_t i = 0; i < buttons.size(); ++i)
      if (buttons[i]->title() == answer.button) code = ui::NSAlertFirstButtonReturn + int(i);
    // An alert without buttons has the one default button.
    if (buttons.empty() && !answer.button.empty()) code = ui::NSAlertFirstButtonReturn;
    if (code == ui::NSModalResponseAbort)
      ADD_FAILURE() << "alert \"" << alert.messageText << "\" has no button \"" << answer.button << "\"";
    if (answer.suppress) {
      EXPECT_TRUE(alert.showsSuppressionButton) << "alert \"" << alert.messageText << "\" has no suppression box";
      alert.suppressionButton()->setState(ui::NSControlStateValue::on);
    }
    seen.answer = code;
    seen_.push_back(seen);
    return code;
  };
  answerer->openPanel = [this](ui::NSOpenPanel& panel) {
    if (panels_.empty()) {
      ADD_FAILURE() << "unscripted open panel: \"" << panel.message << "\"";
      return ui::NSModalResponseCancel;
    }
    auto paths = panels_.front();
    panels_.pop_front();
    // An empty list is a scripted cancel and does not fail the test, unlike a panel without any
    // script.
    if (paths.empty()) return ui::NSModalResponseCancel;
    return panel.acceptChoice(paths) ? ui::NSModalResponseOK : ui::NSModalResponseCancel;
  };
  ui::setModalAnswerer(answerer);
}

// Responders that overlap must end in reverse order, or an older answerer is put back over a newer
// one.
Responder::~Responder() { ui::setModalAnswerer(previous_); }

Responder& Responder::answerAlert(const std::string& messageContains, const std::string& button,
                                  bool suppress) {
  alerts_.push_back({messageContains, button, suppress});
  return *this;
}

Responder& Responder::answerOpenPanel(std::vector<std::string> paths) {
  panels_.push_back(std::move(paths));
  return *this;
}

void Responder::endSheet(ui::NSWindow& window, ui::NSModalResponse code) {
  if (auto sheet = window.attachedSheet()) window.endSheet(sheet, code);
}

}  // namespace testkit
