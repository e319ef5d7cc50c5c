/*
 * Turns VM state and settings into display text: a resolved status label gets a colour by its
 * tone, a guessed guest system is checked against the configured one, and memory is written in the
 * larger unit where it divides evenly.
 */
#include "tavrin/Labels.h"

#include "core/creation/GuestSystemGuess.h"
#include "core/runner-control/VMStatusLabel.h"

namespace tavrin {

StatusPresentation statusPresentation(kelto::RunnerProcessState state, bool hasSavedState,
                                      std::optional<kelto::VMActivity> activity) {
  auto label = kelto::VMStatusLabel::resolve(state, hasSavedState, activity);
  using Tone = kelto::VMStatusLabel::Tone;
  // Gives the colour a defined value even if a tone matches no case.
  ui::NSColor color = SystemColors::gray;
  switch (label.tone) {
    case Tone::stopped: color = SystemColors::gray; break;
    case Tone::running: color = SystemColors::green; break;
    case Tone::paused: color = SystemColors::orange; break;
    case Tone::busy: color = SystemColors::yellow; break;
    case Tone::external: color = SystemColors::teal; break;
    case Tone::suspended: color = SystemColors::indigo; break;
  }
  return {label.text, color};
}

std::string guestSystemLabel(const kelto::VMConfig& config) {
  std::string guess = kelto::guessedGuestSystem(config.name, config.isoPaths);
  // A Linux guest (an imported disk showed it, or its settings say so) is never shown as Windows.
  if (config.guestOS == kelto::VMGuestOS::linux && guess.rfind("Windows", 0) == 0) return "Linux";
  return guess;
}

std::string memoryText(int64_t megabytes) {
  // 8192 becomes "8 GB", while 1536 is not a multiple of 1024 and stays "1536 MB" instead of being
  // rounded.
  if (megabytes % 1024 == 0) return std::to_string(megabytes / 1024) + " GB";
  return std::to_string(megabytes) + " MB";
}

}  // namespace tavrin
