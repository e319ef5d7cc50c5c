#pragma once
// Answers the UI's modal questions in tests: alerts (run modally or as sheets) and open panels
// take the next scripted answer that matches; an alert nobody scripted fails the running test.
//
// Tests only; main thread. Installs itself for its lifetime.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/ui/Alert.h"

namespace testkit {

class Responder {
 public:
  Responder();
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // The next alert whose message contains `messageContains` (empty: any) is answered with the
  // button titled `button`; with `suppress` its suppression box is ticked first.
  Responder& answerAlert(const std::string& messageContains, const std::string& button,
                         bool suppress = false);
  // The next open panel chooses `paths` (validated as the panel does); empty: cancels.
  Responder& answerOpenPanel(std::vector<std::string> paths);
  // Ends the sheet attached to `window` with `code` (a sheet is a window, not a question).
  static void endSheet(ui::NSWindow& window, ui::NSModalResponse code);

  struct Seen {
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons;
    bool asSheet = false;
    ui::NSModalResponse answer = 0;
  };
  const std::vector<Seen>& alertsSeen() const { return seen_; }
  // Scripted answers not used yet.
  size_t pending() const { return alerts_.size() + panels_.size(); }

 private:
  struct AlertAnswer {
    std::string match, button;
    bool suppress;
  };
  std::deque<AlertAnswer> alerts_;
  std::deque<std::vector<std::string>> panels_;
  std::vector<Seen> seen_;
  std::shared_ptr<ui::ModalAnswerer> previous_;
};

}  // namespace testkit
