/*
 * Drives the Command-key remapper and the filter for uncaptured keys through scripted input and
 * compares what they return. In the table test a row gets a fresh remapper, and its steps run in
 * order against that one object, so an expected list depends on the steps before it. The other two
 * tests call the objects directly and check their state between calls.
 */
#include "vmm/input/ShortcutRemapper.h"

#include <gtest/gtest.h>

#include <string>

namespace davoz {
namespace {

using Events = std::vector<MacShortcutRemapper::Event>;

constexpr uint16_t kLeftCmd = 55, kRightCmd = 54;
constexpr uint16_t kMacC = 8, kMacV = 9, kMacQ = 12;
// These codes come out in the returned events, while the kMac values go in as the mac argument. In
// the expected lists below, 29 is Ctrl, 125 the left Windows key and 126 the right one.
constexpr uint16_t kC = 46, kV = 47, kQ = 16;

Events down(uint16_t c) { return {{c, true}}; }
Events up(uint16_t c) { return {{c, false}}; }

// One step of a sequence: an input to the remapper and the events it must return.
struct RemapStep {
  // The kind decides which fields count: Key uses mac, code and down, CommandKey ignores code, and
  // Click and Reset read only expected.
  enum Kind { CommandKey, Key, Click, Reset } kind;
  uint16_t mac = 0;
  // Empty for a Mac key that has no code to send, such as 63 in the table.
  std::optional<uint16_t> code;
  bool down = false;
  Events expected;
};

// These helpers fill RemapStep by position, so their value order must follow the field order.
RemapStep cmd(uint16_t mac, bool d, Events e) { return {RemapStep::CommandKey, mac, std::nullopt, d, e}; }
RemapStep key(uint16_t mac, std::optional<uint16_t> code, bool d, Events e) {
  return {RemapStep::Key, mac, code, d, e};
}
RemapStep click(Events e) { return {RemapStep::Click, 0, std::nullopt, false, e}; }
RemapStep reset(Events e) { return {RemapStep::Reset, 0, std::nullopt, false, e}; }

struct Sequence {
  std::string name;
  bool enabled;
  bool suppress;
  std::vector<RemapStep> steps;
};

TEST(MacShortcutRemapperTest, Sequences) {
  // When enabled, a Command press returns nothing at first. The first coded key brings Ctrl down
  // ahead of itself, so Command, C, V gives {29 down, 46 down} and then only {47 down}. The last
  // Command release lifts Ctrl after a chord, or taps 125 if there was none.
  const Sequence sequences[] = {
      {"lone left Command taps the Windows key", true, false,
       {cmd(kLeftCmd, true, {}), cmd(kLeftCmd, false, {{125, true}, {125, false}})}},
      {"lone right Command taps the left Windows key", true, false,
       {cmd(kRightCmd, true, {}), cmd(kRightCmd, false, {{125, true}, {125, false}})}},
      {"Command+C and V become one Ctrl chord", true, false,
       {cmd(kLeftCmd, true, {}), key(kMacC, kC, true, {{29, true}, {kC, true}}),
        key(kMacV, kV, true, down(kV)), key(kMacC, kC, false, up(kC)),
        key(kMacV, kV, false, up(kV)), cmd(kLeftCmd, false, up(29))}},
      {"both Command keys: the tap comes with the last release", true, false,
       {cmd(kLeftCmd, true, {}), cmd(kRightCmd, true, {}), cmd(kLeftCmd, false, {}),
        cmd(kRightCmd, false, {{125, true}, {125, false}})}},
      {"repeated press and stray release change nothing", true, false,
       {cmd(kLeftCmd, true, {}), cmd(kLeftCmd, true, {}), cmd(kRightCmd, false, {}),
        cmd(kLeftCmd, false, {{125, true}, {125, false}}), cmd(kLeftCmd, false, {})}},
      {"suppressed: lone tap gives nothing, chords still work", true, true,
       {cmd(kLeftCmd, true, {}), cmd(kLeftCmd, false, {}), cmd(kLeftCmd, true, {}),
        key(kMacC, kC, true, {{29, true}, {kC, true}}), key(kMacC, kC, false, up(kC)),
        cmd(kLeftCmd, false, up(29))}},
      {"disabled: Command is the Windows key of its side", false, false,
       {cmd(kRightCmd, true, down(126)), key(kMacC, kC, true, down(kC)),
        key(kMacC, kC, false, up(kC)), cmd(kRightCmd, false, up(126)),
        cmd(kLeftCmd, true, down(125)), cmd(kLeftCmd, false, up(125))}},
      {"disabled and suppressed: nothing", false, true,
       {cmd(kRightCmd, true, {}), cmd(kRightCmd, false, {}), cmd(kLeftCmd, true, {}),
        cmd(kLeftCmd, false, {})}},
      {"Command+Q is swallowed with its late release (enabled)", true, false,
       {cmd(kLeftCmd, true, {}), key(kMacQ, kQ, true, {}), cmd(kLeftCmd, false, {}),
        key(kMacQ, kQ, false, {}), key(kMacQ, kQ, true, down(kQ))}},
      {"Command+Q is swallowed with its late release (disabled)", false, false,
       {cmd(kLeftCmd, true, down(125)), key(kMacQ, kQ, true, {}), cmd(kLeftCmd, false, up(125)),
        key(kMacQ, kQ, false, {})}},
      {"click with Command presses Ctrl once", true, false,
       {click({}), cmd(kLeftCmd, true, {}), click(down(29)), click({}),
        cmd(kLeftCmd, false, up(29))}},
      {"click while disabled gives nothing", false, true,
       {cmd(kLeftCmd, true, {}), click({}), cmd(kLeftCmd, false, {})}},
      {"keys without a code give nothing and make no chord", true, false,
       {cmd(kLeftCmd, true, {}), key(63, std::nullopt, true, {}),
        key(63, std::nullopt, false, {}), cmd(kLeftCmd, false, {{125, true}, {125, false}})}},
      {"reset after disabled Command keys releases both Windows keys", false, false,
       {cmd(kRightCmd, true, down(126)), cmd(kLeftCmd, true, down(125)),
        reset({{125, false}, {126, false}}), cmd(kLeftCmd, false, {}), reset({})}},
      {"reset after a chord releases Ctrl", true, false,
       {cmd(kLeftCmd, true, {}), key(kMacC, kC, true, {{29, true}, {kC, true}}),
        reset(up(29)), cmd(kLeftCmd, false, {}), cmd(kLeftCmd, true, {}),
        cmd(kLeftCmd, false, {{125, true}, {125, false}})}},
      {"reset forgets a swallowed Q", true, false,
       {cmd(kLeftCmd, true, {}), key(kMacQ, kQ, true, {}), reset({}),
        key(kMacQ, kQ, false, up(kQ))}},
  };
  for (const auto& seq : sequences) {
    MacShortcutRemapper r(seq.enabled);
    // Set before the first step, because the expected lists assume one setting for the whole row.
    r.suppressWindowsKey = seq.suppress;
    for (size_t i = 0; i < seq.steps.size(); ++i) {
      const RemapStep& s = seq.steps[i];
      Events got;
      switch (s.kind) {
        case RemapStep::CommandKey: got = r.command(s.mac, s.down); break;
        case RemapStep::Key: got = r.key(s.mac, s.code, s.down); break;
        case RemapStep::Click: got = r.click(); break;
        case RemapStep::Reset: got = r.reset(); break;
      }
      // An assertion that stops the test, since after one mismatch the remapper's state no longer
      // fits the later steps. The step index in the message counts from 0.
      ASSERT_EQ(got, s.expected) << seq.name << ", step " << i;
    }
    // A new row must therefore end with both Command keys released, or with a reset.
    EXPECT_FALSE(r.commandHeld()) << seq.name;
    // No step, reset included, may change the two settings.
    EXPECT_EQ(r.enabled, seq.enabled);
    EXPECT_EQ(r.suppressWindowsKey, seq.suppress);
  }
}

TEST(MacShortcutRemapperTest, CommandHeldFollowsBothKeys) {
  MacShortcutRemapper r(true);
  EXPECT_FALSE(r.commandHeld());
  r.command(kRightCmd, true);
  EXPECT_TRUE(r.commandHeld());
  r.command(kLeftCmd, true);
  r.command(kRightCmd, false);
  // Right Command is up again, but left went down in between, so one release must not clear the
  // held state.
  EXPECT_TRUE(r.commandHeld());
  r.command(kLeftCmd, false);
  EXPECT_FALSE(r.commandHeld());
}

TEST(UncapturedCommandFilterTest, ShortcutsStayWithTheMac) {
  UncapturedCommandFilter f;
  // The arguments after the key are down, captured and Command held, as the cases below show.
  EXPECT_FALSE(f.shouldForward(kMacC, true, false, true));
  EXPECT_EQ(f.swallowed(), (std::set<uint16_t>{kMacC}));
  // The release is swallowed even though Command is gone by then; the next one passes.
  EXPECT_FALSE(f.shouldForward(kMacC, false, false, false));
  // The first release used up the entry, so a second one is no longer held back.
  EXPECT_TRUE(f.shouldForward(kMacC, false, false, false));
  // Without Command, or while captured, a press passes and drops a stale entry.
  EXPECT_TRUE(f.shouldForward(kMacV, true, false, false));
  EXPECT_FALSE(f.shouldForward(kMacC, true, false, true));
  // If the entry from the press above survived this forwarded press, the release that follows
  // would be swallowed and the key would stay down.
  EXPECT_TRUE(f.shouldForward(kMacC, true, true, true));
  EXPECT_TRUE(f.swallowed().empty());
  EXPECT_TRUE(f.shouldForward(kMacC, false, false, false));

  EXPECT_FALSE(f.shouldForward(kMacV, true, false, true));
  f.reset();
  EXPECT_TRUE(f.swallowed().empty());
  // After the reset, the release of a key whose press was swallowed passes like any other.
  EXPECT_TRUE(f.shouldForward(kMacV, false, true, true));
}

}  // namespace
}  // namespace davoz
