/*
 * Checks how a guest hint selects a console rule and how that rule reads a frame. The hint tests
 * fix the accepted text and the status strings. The BootFrame tests then exercise the pixel scan
 * through the Frame helper, which owns a synthetic buffer. The last tests combine both: forGuest
 * supplies a rule, and consoleContent applies it to such buffers.
 */
#include <gtest/gtest.h>

#include <vector>

#include "vmm/display/policies/BootSplashRules.h"

namespace davoz {
namespace {

// fromText ignores case but not surrounding space, and falls back to unknown. An agent is expected
// for an unknown guest as well as for Windows, provided the flag is set; Linux is refused even
// then.
TEST(GuestOSHint, FromTextAndTheAgentRule) {
  EXPECT_EQ(GuestOSHint::fromText("Windows"), GuestOSHint::windows);
  EXPECT_EQ(GuestOSHint::fromText(" windows"), GuestOSHint::unknown) << "not trimmed";
  EXPECT_EQ(GuestOSHint::fromText("LINUX"), GuestOSHint::linux);
  EXPECT_EQ(GuestOSHint::fromText(std::nullopt), GuestOSHint::unknown);
  EXPECT_TRUE(GuestOSHint::agentExpected(GuestOSHint::windows, true));
  EXPECT_TRUE(GuestOSHint::agentExpected(GuestOSHint::unknown, true));
  EXPECT_FALSE(GuestOSHint::agentExpected(GuestOSHint::windows, false));
  EXPECT_FALSE(GuestOSHint::agentExpected(GuestOSHint::linux, true));
}

// Unlike fromText, fromRawValue is case-sensitive and returns an empty optional for text it does
// not know, so a bad value can be told from a real "unknown".
TEST(GuestOSHint, RawValuesAndSplashStatus) {
  EXPECT_EQ(GuestOSHint::fromRawValue("linux"), GuestOSHint::linux);
  EXPECT_FALSE(GuestOSHint::fromRawValue("Linux"));
  EXPECT_EQ(GuestOSHint(GuestOSHint::unknown).rawValue(), "unknown");
  EXPECT_EQ(GuestOSHint(GuestOSHint::windows).splashStatus(), "Windows başlatılıyor…");
  EXPECT_EQ(GuestOSHint(GuestOSHint::linux).splashStatus(), "Linux başlatılıyor…");
  EXPECT_EQ(GuestOSHint(GuestOSHint::unknown).splashStatus(), "Başlatılıyor…");
}

// A black BGRA frame with a few pixels set.
struct Frame {
  int width, height, stride;
  std::vector<uint8_t> bytes;
  // The last row carries no padding, so the buffer has the smallest length that still covers the
  // frame. For 8 x 4 with a stride of 40 that is 40 x 3 + 32 = 152 bytes. A stride of 0 selects
  // tightly packed rows, and h must be at least 1.
  Frame(int w, int h, int bytesPerRow = 0)
      : width(w),
        height(h),
        stride(bytesPerRow ? bytesPerRow : w * 4),
        bytes(size_t(stride) * (h - 1) + size_t(w) * 4, 0) {}
  // Coordinates are not checked, so x and y must lie inside the frame. Row 0 is the first row in
  // memory.
  void set(int x, int y, uint8_t b, uint8_t g, uint8_t r, uint8_t a = 255) {
    uint8_t* p = &bytes[size_t(y) * stride + size_t(x) * 4];
    p[0] = b, p[1] = g, p[2] = r, p[3] = a;
  }
  // The maximum edges are exclusive: CGRect(2, 2, 10, 3) sets columns 2 to 11 and rows 2 to 4,
  // which makes 30 pixels.
  void fill(CGRect area, uint8_t v) {
    for (int y = int(area.minY()); y < int(area.maxY()); ++y)
      for (int x = int(area.minX()); x < int(area.maxX()); ++x) set(x, y, v, v, v);
  }
  // With passStride false the scan has to derive the row distance from the width, which matches
  // the buffer only when the frame is tightly packed.
  bool has(CGRect region, int minPixels, uint8_t threshold = 24, bool passStride = true) const {
    return BootFrame::hasContent(bytes, width, height,
                                 passStride ? std::optional<int>(stride) : std::nullopt, region,
                                 minPixels, threshold);
  }
};

TEST(BootFrame, LitPixelsAndThreshold) {
  Frame f(10, 10);
  const CGRect all(0, 0, 1, 1);
  f.set(1, 1, 0, 0, 0, 255);  // only alpha is bright
  EXPECT_FALSE(f.has(all, 1));
  // A channel must exceed the threshold, so 24 against the default of 24 is still dark. Lowering
  // the threshold to 23 further down makes this same pixel count.
  f.set(2, 2, 0, 24, 0);
  EXPECT_FALSE(f.has(all, 1));
  f.set(3, 3, 0, 0, 25);
  EXPECT_TRUE(f.has(all, 1));
  EXPECT_TRUE(f.has(all, 0));  // minPixels 0 acts as 1
  EXPECT_FALSE(f.has(all, 2));
  EXPECT_TRUE(f.has(all, 2, 23));  // the 24 now counts too
}

TEST(BootFrame, RegionIsClippedAndMeasuredFromTheTop) {
  Frame f(20, 20);
  f.set(19, 19, 200, 200, 200);  // bottom-right pixel
  // 0.9 x 20 = 18, so the region starts at pixel 18, and its far side at 1.4 is cut to the frame.
  // It therefore includes pixel 19.
  EXPECT_TRUE(f.has(CGRect(0.9, 0.9, 0.5, 0.5), 1));
  EXPECT_FALSE(f.has(CGRect(0, 0, 0.9, 0.9), 1));
  f.set(0, 0, 200, 200, 200);  // top-left pixel: first row
  EXPECT_TRUE(f.has(CGRect(0, 0, 0.05, 0.05), 1));
  EXPECT_FALSE(f.has(CGRect(0.5, 0.5, 0, 0), 0));     // empty region
  EXPECT_FALSE(f.has(CGRect(1.5, 1.5, 1, 1), 1));     // outside
  // The far edge is at 0.02 x 20 = 0.4 pixels. A partly covered pixel counts, so the region still
  // reaches the first one.
  EXPECT_TRUE(f.has(CGRect(-1, -1, 1.02, 1.02), 1));  // reaches the first pixel
}

TEST(BootFrame, ShortOrInconsistentBuffersHoldNothing) {
  Frame f(8, 4, 40);  // padded rows
  f.set(7, 3, 255, 255, 255);
  const CGRect all(0, 0, 1, 1);
  EXPECT_TRUE(f.has(all, 1));
  // One byte short of the 152 needed: the whole frame is refused, not just the last row.
  std::vector<uint8_t> shorter(f.bytes.begin(), f.bytes.end() - 1);
  EXPECT_FALSE(BootFrame::hasContent(shorter, 8, 4, 40, all, 1, 24));
  EXPECT_FALSE(BootFrame::hasContent(f.bytes, 8, 4, 31, all, 1, 24));  // stride below width x 4
  EXPECT_FALSE(BootFrame::hasContent(f.bytes, 0, 4, 40, all, 1, 24));
  EXPECT_FALSE(BootFrame::hasContent(f.bytes, 8, -1, 40, all, 1, 24));
  EXPECT_FALSE(BootFrame::hasContent({}, 8, 4, std::nullopt, all, 1, 24));
  // 2^30 pixels of 4 bytes make 2^32 bytes a row, more than an int holds. The size check has to
  // reject this without wrapping round to a small number that the buffer would satisfy.
  EXPECT_FALSE(BootFrame::hasContent(f.bytes, 1 << 30, 1 << 30, std::nullopt, all, 1, 24));
  // Without a stride the rows are width x 4 apart: the buffer is long enough for that.
  Frame tight(8, 4);
  tight.set(7, 3, 255, 255, 255);
  EXPECT_TRUE(tight.has(all, 1, 24, false));
}

TEST(BootSplashConsoleRule, ForGuest) {
  using Rule = BootSplashConsoleRule;
  // The two defaults differ in where they look, how long they hold and whether a logo area must be
  // dark. A setting replaces only the hold, as withHold shows; the other fields stay those of the
  // guest.
  const Rule windowsDefault{Rule::topLeft, 8.0, 24, Rule::firmwareLogo};
  const Rule linuxDefault{CGRect(0, 0, 1, 1), 0, 24, std::nullopt};
  auto env = [](const char* v) { return std::optional<std::string>(v); };
  auto withHold = [](Rule r, double hold) {
    r.hold = hold;
    return r;
  };
  struct Case {
    GuestOSHint guest;
    std::optional<std::string> setting;  // HV_BOOT_SPLASH_CONSOLE
    std::optional<Rule> expected;
  };
  // Only the exact text "off" removes the rule. A complete finite decimal number sets the hold,
  // with negatives raised to 0. Anything else keeps the default, including "OFF", leading space,
  // hexadecimal, a bare exponent, and "1e999", which overflows a double.
  const Case cases[] = {
      {GuestOSHint::windows, {}, windowsDefault},
      {GuestOSHint::unknown, {}, windowsDefault},
      {GuestOSHint::linux, {}, linuxDefault},
      {GuestOSHint::windows, env("off"), std::nullopt},
      {GuestOSHint::linux, env("off"), std::nullopt},
      {GuestOSHint::windows, env("OFF"), windowsDefault},
      {GuestOSHint::windows, env("2.5"), withHold(windowsDefault, 2.5)},
      {GuestOSHint::linux, env("2.5"), withHold(linuxDefault, 2.5)},
      {GuestOSHint::windows, env("-3"), withHold(windowsDefault, 0)},
      {GuestOSHint::windows, env("0"), withHold(windowsDefault, 0)},
      {GuestOSHint::windows, env(" 2"), windowsDefault},
      {GuestOSHint::windows, env("inf"), windowsDefault},
      {GuestOSHint::windows, env("0x10"), windowsDefault},
      {GuestOSHint::windows, env("1e1"), withHold(windowsDefault, 10)},
      {GuestOSHint::windows, env(".5"), withHold(windowsDefault, 0.5)},
      {GuestOSHint::windows, env("3."), withHold(windowsDefault, 3)},
      {GuestOSHint::windows, env("."), windowsDefault},
      {GuestOSHint::windows, env("1e"), windowsDefault},
      {GuestOSHint::windows, env("+"), windowsDefault},
      {GuestOSHint::windows, env("1e999"), windowsDefault},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting.value_or("<unset>"));
    EXPECT_EQ(BootSplashConsoleRule::forGuest(c.guest, c.setting), c.expected);
  }
}

TEST(BootSplashConsoleRule, ConsoleTextNeedsADarkLogoArea) {
  auto rule = *BootSplashConsoleRule::forGuest(GuestOSHint::windows, {});
  Frame f(100, 100);
  EXPECT_FALSE(rule.consoleContent(f.bytes, 100, 100, std::nullopt));
  f.fill(CGRect(2, 2, 10, 3), 200);  // 30 lit pixels of text at the top left
  EXPECT_TRUE(rule.consoleContent(f.bytes, 100, 100, std::nullopt));
  // The text from the previous step is still in the frame; the lit logo area alone turns the
  // answer to false.
  f.fill(CGRect(45, 45, 10, 10), 200);  // the firmware logo in the centre
  EXPECT_FALSE(rule.consoleContent(f.bytes, 100, 100, std::nullopt));

  auto linuxRule = *BootSplashConsoleRule::forGuest(GuestOSHint::linux, {});
  // The same frame passes here because the Linux rule has no logo area and scans the whole
  // picture.
  EXPECT_TRUE(linuxRule.consoleContent(f.bytes, 100, 100, std::nullopt));
  Frame few(100, 100);
  few.fill(CGRect(80, 90, 10, 1), 200);  // 10 pixels: below minPixels
  EXPECT_FALSE(linuxRule.consoleContent(few.bytes, 100, 100, std::nullopt));
}

}  // namespace
}  // namespace davoz
