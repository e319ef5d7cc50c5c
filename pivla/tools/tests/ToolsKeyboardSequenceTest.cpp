// The keyboard install sequence against the fake Windows of FakeWindows.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "pivla/tools/tests/FakeWindows.h"

namespace pivla {
namespace {

using Outcome = ToolsKeyboardSequence::Outcome;
using toolstest::FakeWindows;

Outcome runOn(FakeWindows& w, std::optional<bool> numLock, bool gpu = false) {
  ToolsKeyboardSequence sequence(w.guest(), w.sleep());
  w.sequence = &sequence;
  Outcome out = sequence.run(numLock, gpu);
  w.sequence = nullptr;
  return out;
}

class ToolsKeyboardSequenceTest : public ::testing::Test {
 protected:
  Outcome run(std::optional<bool> numLock, bool gpu = false) { return runOn(win, numLock, gpu); }
  FakeWindows win;
};

TEST_F(ToolsKeyboardSequenceTest, TypesTheCommandIntoTheRunDialogAndAcceptsTheElevationPrompt) {
  win.writeLEDs(true);
  EXPECT_EQ(run(true, true), Outcome::sent(true));
  EXPECT_EQ(win.command, davoz::ToolsKeyboardInstall::command(true));
  EXPECT_TRUE(win.uacAccepted);
  EXPECT_EQ(win.screen, FakeWindows::Screen::desktop);
  EXPECT_EQ(std::count(win.codes.begin(), win.codes.end(), 69), 0) << "NumLock known on: no tap";
  // The dialog (1 s after Windows+R) is seen at the third check, 400 ms apart: the first
  // keystroke of the typing (End) follows at once.
  const auto end = std::find(win.codes.begin(), win.codes.end(), 107) - win.codes.begin();
  const auto metaR = std::find(win.codes.begin(), win.codes.end(), 19) - win.codes.begin();
  EXPECT_EQ(win.keyTimes[size_t(end)] - win.keyTimes[size_t(metaR)], 28 + 28 + 28 + 3 * 400);
}

TEST_F(ToolsKeyboardSequenceTest, NumLockStatesAllTypeTheSameCommand) {
  struct Case {
    std::optional<bool> known;  // what the sequence is told at the start
    bool guestOn;               // the guest's NumLock before the run
    int numLockTaps;
  };
  // Told "unknown" with the guest's NumLock on: the tap turns it off, so the typing turns it on
  // for the codes and off again afterwards.
  for (auto c : {Case{std::nullopt, false, 1}, Case{std::nullopt, true, 3}, Case{true, true, 0},
                 Case{false, false, 2}}) {
    SCOPED_TRACE(std::to_string(c.known.has_value()) + std::to_string(c.guestOn));
    FakeWindows w;
    if (c.known || c.guestOn) w.writeLEDs(c.guestOn);
    EXPECT_EQ(runOn(w, c.known), Outcome::sent(true));
    EXPECT_EQ(w.command, davoz::ToolsKeyboardInstall::command(false));
    EXPECT_EQ(std::count(w.codes.begin(), w.codes.end(), 69), c.numLockTaps);
    EXPECT_EQ(w.guestNumLock, c.known ? c.guestOn : !c.guestOn);
  }
}

TEST_F(ToolsKeyboardSequenceTest, FailuresStopAtTheirStepAndCloseTheDialogWhereTheyShould) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setUp;
    std::optional<bool> numLock;
    Outcome outcome;
    bool escSent;
    bool anyKey;
  };
  const std::vector<Case> cases{
      {"no picture", [](FakeWindows& w) { w.hasPicture = false; }, true, Outcome::failed("kare yok"), false, false},
      {"no dialog", [](FakeWindows& w) { w.runDelayMs = 60000; }, true,
       Outcome::failed("Çalıştır penceresi görülmedi"), true, true},
      {"LEDs never written", [](FakeWindows& w) { w.answersNumLock = false; }, std::nullopt,
       Outcome::failed("Num Lock durumu bilinmiyor"), true, true},
      {"input while opening", [](FakeWindows& w) { w.abortAfterKeys = 2; }, true,
       Outcome::failed("kullanıcı girdisi (Çalıştır)"), false, true},
      {"input while typing", [](FakeWindows& w) { w.abortAfterKeys = 40; }, true,
       Outcome::failed("kullanıcı girdisi (yazarken)"), true, true},
      {"no prompt (UAC off)", [](FakeWindows& w) { w.uacEnabled = false; }, true, Outcome::sent(false), false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    if (c.numLock) w.writeLEDs(true);
    c.setUp(w);
    EXPECT_EQ(runOn(w, c.numLock), c.outcome);
    EXPECT_EQ(std::count(w.codes.begin(), w.codes.end(), 1) > 0, c.escSent);
    EXPECT_EQ(!w.codes.empty(), c.anyKey);
    // Nothing stays pressed in the guest.
    if (c.anyKey) {
      ASSERT_FALSE(w.reports.empty());
      EXPECT_EQ(w.reports.back(), std::vector<uint8_t>(8, 0));
    }
  }
}

TEST_F(ToolsKeyboardSequenceTest, AbortWhileTypingReleasesTheModifiersBeforeEsc) {
  win.writeLEDs(true);
  win.abortAfterKeys = 41;  // inside a character: Alt is held
  EXPECT_EQ(run(true), Outcome::failed("kullanıcı girdisi (yazarken)"));
  std::vector<int> tail(win.codes.end() - 6, win.codes.end());
  EXPECT_EQ(tail, (std::vector<int>{-56, -42, -29, -125, 1, -1}));
  EXPECT_EQ(win.screen, FakeWindows::Screen::desktop) << "the dialog was closed";
}

// The user's input may stop a key combination between its presses and its releases: whatever
// the sequence pressed is let go, while the Run dialog stays as it is.
TEST_F(ToolsKeyboardSequenceTest, AnAbortInsideAKeyCombinationLeavesNoKeyDown) {
  FakeWindows clean;
  clean.writeLEDs(true);
  ASSERT_EQ(runOn(clean, true), Outcome::sent(true));
  const auto ctrl = std::find(clean.codes.begin(), clean.codes.end(), 29) - clean.codes.begin();
  ASSERT_LT(size_t(ctrl), clean.codes.size());
  const struct {
    const char* name;
    size_t afterKeys;
    Outcome outcome;
  } cases[] = {
      {"Windows pressed for Windows+R", 3, Outcome::failed("kullanıcı girdisi (Çalıştır)")},
      {"Ctrl pressed for Ctrl+Shift+Enter", size_t(ctrl) + 1, Outcome::failed("kullanıcı girdisi (gönderirken)")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows w;
    w.writeLEDs(true);
    w.abortAfterKeys = c.afterKeys;
    EXPECT_EQ(runOn(w, true), c.outcome);
    ASSERT_FALSE(w.reports.empty());
    EXPECT_EQ(w.reports.back(), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(std::count(w.codes.begin(), w.codes.end(), 1), 0) << "no Esc: the dialog is left open";
  }
}

// Closing the Run dialog stops at the user's input like every other step: an Esc already pressed
// is let go all the same.
TEST_F(ToolsKeyboardSequenceTest, AnAbortWhileClosingTheDialogLeavesEscUp) {
  struct Case {
    const char* name;
    std::function<void(FakeWindows&)> setUp;
    std::optional<bool> numLock;
    Outcome outcome;
  };
  const std::vector<Case> cases{
      {"no dialog", [](FakeWindows& w) { w.runDelayMs = 60000; }, true,
       Outcome::failed("Çalıştır penceresi görülmedi")},
      {"LEDs never written", [](FakeWindows& w) { w.answersNumLock = false; }, std::nullopt,
       Outcome::failed("Num Lock durumu bilinmiyor")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWindows clean;
    if (c.numLock) clean.writeLEDs(true);
    c.setUp(clean);
    ASSERT_EQ(runOn(clean, c.numLock), c.outcome);
    const auto esc = std::find(clean.codes.begin(), clean.codes.end(), 1) - clean.codes.begin();
    ASSERT_LT(size_t(esc), clean.codes.size());
    FakeWindows w;
    if (c.numLock) w.writeLEDs(true);
    c.setUp(w);
    w.abortAfterKeys = size_t(esc) + 1;  // right after Esc went down
    EXPECT_EQ(runOn(w, c.numLock), c.outcome);
    ASSERT_FALSE(w.reports.empty());
    EXPECT_EQ(w.reports.back(), std::vector<uint8_t>(8, 0));
    EXPECT_EQ(w.codes.back(), -1) << "Esc released last";
  }
}

TEST_F(ToolsKeyboardSequenceTest, EveryKeyEventIsFollowedByEightMilliseconds) {
  win.writeLEDs(true);
  run(true);
  // Ctrl, Shift, Enter of the elevated submit: 20 ms after each in the list, plus 8.
  const auto ctrl = std::find(win.codes.begin(), win.codes.end(), 29) - win.codes.begin();
  ASSERT_LT(size_t(ctrl) + 2, win.keyTimes.size());
  EXPECT_EQ(win.codes[size_t(ctrl) + 1], 42);
  EXPECT_EQ(win.keyTimes[size_t(ctrl) + 1] - win.keyTimes[size_t(ctrl)], 28);
  EXPECT_EQ(win.keyTimes[size_t(ctrl) + 2] - win.keyTimes[size_t(ctrl) + 1], 28);
}

TEST(ToolsScreenSampling, AreaMeansAt320PixelsWide) {
  struct Case {
    int w, h, sw, sh;
  };
  for (auto c : {Case{1280, 800, 320, 200}, Case{1920, 1080, 320, 180}, Case{1000, 1, 320, 1}, Case{100, 10, 320, 32}, Case{333, 777, 320, 747}}) {
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t* p = &px[(size_t(y) * c.w + x) * 4];
        p[0] = uint8_t(x % 256), p[1] = uint8_t(y % 256), p[2] = uint8_t((x + y) % 2 ? 200 : 100), p[3] = 77;
      }
    auto image = graphics::CGImage::create(c.w, c.h, c.w * 4, graphics::PixelLayout::bgrx, px);
    ASSERT_TRUE(image);
    auto s = ToolsKeyboardSequence::sample(*image);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->width, c.sw);
    EXPECT_EQ(s->height, c.sh);
    if (c.w == 1280) {
      // Sample (1, 1) covers columns 4-7 and rows 4-7: blue 4..7 → 5, green 5, red half 100 half 200.
      const uint8_t* p = s->pixel(1, 1);
      EXPECT_EQ(p[0], 150);
      EXPECT_EQ(p[1], 5);
      EXPECT_EQ(p[2], 5);
      EXPECT_EQ(p[3], 0);
    }
  }
}

TEST(ToolsScreenSampling, APictureMuchTallerThanWideGivesNoSample) {
  struct Case {
    int w, h;
    bool sampled;
  };
  // 1280 rows is the most a sample has: 320 x 1280 still samples, one row more does not.
  for (auto c : {Case{320, 1280, true}, Case{320, 1282, false}, Case{1, 100, false}, Case{8, 1000, false}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> px(size_t(c.w) * c.h * 4, 0x80);
    auto image = graphics::CGImage::create(c.w, c.h, c.w * 4, graphics::PixelLayout::bgrx, px);
    ASSERT_TRUE(image);
    auto s = ToolsKeyboardSequence::sample(*image);
    EXPECT_EQ(s.has_value(), c.sampled);
    if (s) {
      EXPECT_EQ(s->height, c.h);
    }
  }
}

}  // namespace
}  // namespace pivla
