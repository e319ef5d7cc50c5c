/*
 * Matches the text exactly, case included; an absent value equals none of the words and ends at
 * ask.
 */
#include "pivla/settings/WindowCloseAction.h"

namespace pivla {

WindowCloseAction parseWindowCloseAction(const std::optional<std::string>& text) {
  if (text == "shutdown") return WindowCloseAction::shutdown;
  if (text == "forceStop") return WindowCloseAction::forceStop;
  if (text == "keepRunning") return WindowCloseAction::keepRunning;
  return WindowCloseAction::ask;
}

}  // namespace pivla
