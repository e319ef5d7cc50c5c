/*
 * Runs the game mode rules against tables of expected answers. A state object merges a manual
 * switch with automatic reasons, and run() feeds it one set() after another, comparing three
 * answers after each. Step order matters, because an earlier step decides how a later one is
 * answered. The other tests cover effects, reason names, the suggested preset and a textual USB
 * override.
 */
#include "vmm/input/GameMode.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Reason = GameModeState::Reason;

// One set() call and what must hold right after it. The return value follows active(), not the
// stored reasons: a second reason on an active state gives false.
struct GameModeStep {
  Reason reason;
  bool on;
  bool changed;
  bool active;
  bool optedOut;
};

// Takes the state by value, so each sequence starts from its own copy.
void run(GameModeState state, const std::vector<GameModeStep>& steps, const char* name) {
  for (size_t i = 0; i < steps.size(); ++i) {
    const GameModeStep& s = steps[i];
    EXPECT_EQ(state.set(s.reason, s.on), s.changed) << name << ", step " << i;
    EXPECT_EQ(state.active(), s.active) << name << ", step " << i;
    EXPECT_EQ(state.userOptedOut(), s.optedOut) << name << ", step " << i;
  }
}

TEST(GameModeStateTest, Sequences) {
  // Manual off during automatic reasons opts out, and gameLaunch is then ignored. An automatic
  // reason going off ends the opt-out without activating anything; the next gameLaunch does that.
  run(GameModeState(true, true),
      {{Reason::gameLaunch, true, true, true, false},
       {Reason::fullscreenApp, true, false, true, false},
       {Reason::manual, false, true, false, true},
       {Reason::gameLaunch, true, false, false, true},
       {Reason::fullscreenApp, false, false, false, false},
       {Reason::gameLaunch, true, true, true, false}},
      "manual off beats the automatic reasons");
  run(GameModeState(false, true),
      {{Reason::gameLaunch, true, false, false, false},
       {Reason::fullscreenApp, true, false, false, false},
       {Reason::manual, true, true, true, false}},
      "not enabled for the VM");
  run(GameModeState(true, false),
      {{Reason::fullscreenApp, true, false, false, false},
       {Reason::gameLaunch, true, true, true, false}},
      "no full-screen trigger");
  // With no automatic reason held, manual off does not count as an opt-out.
  run(GameModeState(true, true),
      {{Reason::manual, true, true, true, false},
       {Reason::manual, true, false, true, false},
       {Reason::manual, false, true, false, false},
       {Reason::manual, false, false, false, false}},
      "manual alone");
  run(GameModeState(true, true),
      {{Reason::gameLaunch, true, true, true, false},
       {Reason::manual, false, true, false, true},
       {Reason::manual, true, true, true, false},
       {Reason::gameLaunch, true, false, true, false},
       {Reason::manual, false, true, false, true},
       {Reason::gameLaunch, false, false, false, false}},
      "manual on clears the opt-out");
}

TEST(GameModeStateTest, Effects) {
  GameModeState state(true, true);
  EXPECT_EQ(state.effects(), GameModeEffects::normal);
  // Spelled out field by field, so an edited constant fails here too.
  EXPECT_EQ(state.effects(), (GameModeEffects{false, false, false, false, false}));
  state.set(Reason::fullscreenApp, true);
  EXPECT_EQ(state.reasons(), std::set<Reason>{Reason::fullscreenApp});
  EXPECT_EQ(state.effects(), GameModeEffects::gaming);
  EXPECT_EQ(state.effects(), (GameModeEffects{true, true, true, true, true}));
}

TEST(GameModeStateTest, ReasonRawValues) {
  EXPECT_EQ(GameModeState::allReasons,
            (std::array{Reason::manual, Reason::gameLaunch, Reason::fullscreenApp}));
  for (Reason r : GameModeState::allReasons)
    EXPECT_EQ(GameModeState::reason(GameModeState::rawValue(r)), r);
  EXPECT_EQ(GameModeState::rawValue(Reason::gameLaunch), "gameLaunch");
  EXPECT_EQ(GameModeState::reason("gamelaunch"), std::nullopt);
  EXPECT_EQ(GameModeState::reason(""), std::nullopt);
}

TEST(GamePresetTest, Suggestions) {
  struct Case {
    int64_t h, M, c, m;
    GamePreset expected;
  };
  // The second result fits M / 2 held to 4096...16384, then raised to m: 65536 gives 16384, 3000
  // gives 4096. The flag is false in the two rows where the result equals (c, m).
  const Case cases[] = {
      {8, 16384, 4, 4096, {6, 8192, true}},
      {4, 8192, 4, 8192, {4, 8192, false}},
      {16, 65536, 2, 4096, {8, 16384, true}},
      {2, 8192, 4, 2048, {2, 4096, true}},
      {1, 3000, 1, 1024, {1, 4096, true}},
      {12, 65536, 10, 32768, {10, 32768, false}},  // never lowers what is configured
      {0, 0, 0, 0, {1, 4096, true}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(GamePreset::suggest(c.h, c.M, c.c, c.m), c.expected)
        << c.h << " " << c.M << " " << c.c << " " << c.m;
}

TEST(GameModeConfigTest, ExtraUSBDevices) {
  struct Case {
    std::optional<std::string> value;
    bool preference;
    bool expected;
  };
  // Recognised words are paired with the opposite preference, so falling back to it would fail.
  // Unrecognised text such as "2" yields the preference; case is ignored, but a leading space is
  // not.
  const Case cases[] = {
      {"TRUE", false, true}, {"1", false, true},  {"On", false, true},  {"yes", false, true},
      {"Off", true, false},  {"0", true, false},  {"NO", true, false},  {"false", true, false},
      {"2", true, true},     {"2", false, false}, {"", true, true},     {"", false, false},
      {" on", false, false}, {std::nullopt, true, true}, {std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GameModeConfig::extraUSBDevices(c.value, c.preference), c.expected)
        << c.value.value_or("(absent)") << " pref " << c.preference;
  }
}

}  // namespace
}  // namespace davoz
