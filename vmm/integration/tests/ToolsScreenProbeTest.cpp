#include "vmm/integration/ToolsScreenProbe.h"

#include <gtest/gtest.h>

#include <functional>

namespace davoz {
namespace {

using Sample = ToolsScreenSample;

struct RGB {
  uint8_t r, g, b;
};

// A frame drawn at the guest's resolution, then reduced to a sample the way the runner does:
// 320 pixels wide, the height in proportion, each sample pixel the mean of its area.
struct Frame {
  int w, h;
  std::vector<RGB> px;
  Frame(int w, int h, RGB fill) : w(w), h(h), px(size_t(w) * size_t(h), fill) {}
  void rect(int x, int y, int rw, int rh, RGB c) {
    for (int yy = std::max(0, y); yy < std::min(h, y + rh); ++yy)
      for (int xx = std::max(0, x); xx < std::min(w, x + rw); ++xx) px[size_t(yy) * size_t(w) + size_t(xx)] = c;
  }
  void each(const std::function<RGB(int, int, RGB)>& f) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) px[size_t(y) * size_t(w) + size_t(x)] = f(x, y, px[size_t(y) * size_t(w) + size_t(x)]);
  }
  Sample sample() const {
    const int sw = 320, sh = std::max(1, int(double(h) * 320 / w + 0.5));
    std::vector<uint8_t> out(size_t(sw) * size_t(sh) * 4);
    for (int y = 0; y < sh; ++y)
      for (int x = 0; x < sw; ++x) {
        int x0 = x * w / sw, x1 = std::max(x0 + 1, (x + 1) * w / sw);
        int y0 = y * h / sh, y1 = std::max(y0 + 1, (y + 1) * h / sh);
        long r = 0, g = 0, b = 0, n = 0;
        for (int yy = y0; yy < y1; ++yy)
          for (int xx = x0; xx < x1; ++xx) {
            const RGB& c = px[size_t(yy) * size_t(w) + size_t(xx)];
            r += c.r, g += c.g, b += c.b, ++n;
          }
        uint8_t* p = &out[(size_t(y) * sw + size_t(x)) * 4];
        p[0] = uint8_t(r / n), p[1] = uint8_t(g / n), p[2] = uint8_t(b / n), p[3] = 0;
      }
    return *Sample::make(sw, sh, out);
  }
};

// A desktop: a blue gradient wallpaper with a few icons, and a light taskbar of 48 rows with
// application buttons in the middle and the tray (clock, icons) at the right.
Frame desktop(bool withTaskbar = true) {
  Frame f(1280, 800, {0, 0, 0});
  f.each([](int x, int y, RGB) { return RGB{uint8_t(20 + y / 8), uint8_t(60 + x / 16), uint8_t(160)}; });
  for (int i = 0; i < 4; ++i) f.rect(24, 24 + i * 110, 64, 64, {230, 200, 60});
  if (withTaskbar) {
    f.rect(0, 752, 1280, 48, {238, 238, 242});
    for (int i = 0; i < 6; ++i) f.rect(520 + i * 44, 760, 32, 32, {30, 110, 200});
    f.rect(1130, 764, 120, 10, {20, 20, 20});
    f.rect(1130, 780, 90, 8, {20, 20, 20});
    f.rect(1090, 766, 20, 20, {40, 40, 40});
  }
  return f;
}

TEST(ToolsScreenSample, MakeAndCrop) {
  EXPECT_FALSE(Sample::make(10, 10, std::vector<uint8_t>(399)));
  EXPECT_TRUE(Sample::make(10, 10, std::vector<uint8_t>(401)));
  EXPECT_FALSE(Sample::make(0, 10, {}));
  auto s = *Sample::make(4, 4, std::vector<uint8_t>(64, 9));
  EXPECT_EQ(s.cropped({0, 0, 4, 4}), s);
  EXPECT_EQ(s.cropped({2, 2, 3, 3}), s) << "sticks out";
  EXPECT_EQ(s.cropped({1, 1, 2, 2}).width, 2);
}

TEST(ToolsScreenSample, ContentRect) {
  auto black = *Sample::make(320, 200, std::vector<uint8_t>(320 * 200 * 4, 0));
  EXPECT_EQ(black.contentRect(), (Sample::Rect{0, 0, 320, 200}));
  EXPECT_FALSE(ToolsScreenProbe::taskbar(black));
  Frame small(320, 200, {0, 0, 0});
  small.rect(10, 10, 70, 150, {255, 255, 255});
  EXPECT_EQ(small.sample().contentRect(), (Sample::Rect{0, 0, 320, 200})) << "narrower than a quarter";
  // A 4:3 desktop letterboxed in a 16:10 frame.
  Frame boxed(1280, 800, {0, 0, 0});
  Frame inner = desktop();
  for (int y = 0; y < 800; ++y)
    for (int x = 0; x < 1066; ++x) boxed.px[size_t(y) * 1280 + size_t(x + 107)] = inner.px[size_t(y) * 1280 + size_t(x * 1280 / 1066)];
  auto s = boxed.sample();
  auto r = s.contentRect();
  EXPECT_NEAR(r.x, 27, 1);
  EXPECT_NEAR(r.w, 266, 2);
  EXPECT_TRUE(ToolsScreenProbe::taskbar(s));
}

TEST(ToolsScreenProbe, TaskbarBandWithMarks) {
  auto make = [](bool trayMarks) {
    Frame f(320, 200, {0, 0, 0});
    f.each([](int x, int y, RGB) { return RGB{uint8_t(40 + y), uint8_t(90 + x / 4), 120}; });
    f.rect(0, 184, 320, 16, {200, 200, 210});
    f.rect(100, 188, 60, 8, {20, 80, 160});
    if (trayMarks) f.rect(280, 188, 20, 8, {20, 80, 160});
    std::vector<uint8_t> bytes;
    for (auto& c : f.px) bytes.insert(bytes.end(), {c.r, c.g, c.b, 0});
    return *Sample::make(320, 200, bytes);
  };
  EXPECT_EQ(ToolsScreenProbe::taskbar(make(true)), (ToolsScreenProbe::Taskbar{184, 16}));
  EXPECT_FALSE(ToolsScreenProbe::taskbar(make(false)));
}

TEST(ToolsScreenProbe, TaskbarOfADrawnDesktop) {
  auto bar = ToolsScreenProbe::taskbar(desktop().sample());
  ASSERT_TRUE(bar);
  EXPECT_EQ(bar->top, 188);
  EXPECT_EQ(bar->height, 12);
  EXPECT_FALSE(ToolsScreenProbe::taskbar(desktop(false).sample()));
  Frame tiny(63 * 4, 200, {200, 200, 200});
  EXPECT_FALSE(ToolsScreenProbe::taskbar(tiny.sample()));
}

TEST(ToolsScreenProbe, RunDialog) {
  const Sample before = desktop().sample();
  // The Run dialog opens at the bottom left, just above the taskbar.
  Frame run = desktop();
  run.rect(12, 520, 460, 228, {250, 250, 250});
  run.rect(40, 640, 300, 26, {255, 255, 255});
  run.rect(40, 640, 300, 2, {0, 90, 200});
  EXPECT_TRUE(ToolsScreenProbe::runDialogAppeared(before, run.sample()));

  Frame busy = run;
  busy.rect(900, 80, 300, 200, {255, 255, 255});
  EXPECT_FALSE(ToolsScreenProbe::runDialogAppeared(before, busy.sample())) << "changes elsewhere too";
  Frame noBar = desktop(false);
  noBar.rect(12, 520, 460, 228, {250, 250, 250});
  EXPECT_FALSE(ToolsScreenProbe::runDialogAppeared(before, noBar.sample()));
  EXPECT_FALSE(ToolsScreenProbe::runDialogAppeared(before, before));
  Frame tall = desktop();
  tall.rect(12, 300, 160, 448, {250, 250, 250});
  EXPECT_FALSE(ToolsScreenProbe::runDialogAppeared(before, tall.sample())) << "higher than wide";
}

TEST(ToolsScreenProbe, UACPrompt) {
  const Sample before = desktop().sample();
  // The secure desktop: the wallpaper dimmed, no taskbar, the prompt in the middle.
  Frame prompt = desktop(false);
  prompt.each([](int, int, RGB c) { return RGB{uint8_t(c.r / 2), uint8_t(c.g / 2), uint8_t(c.b / 2)}; });
  prompt.rect(400, 200, 480, 360, {243, 243, 243});
  EXPECT_TRUE(ToolsScreenProbe::uacPrompt(before, prompt.sample()));
  Frame slightly = desktop(false);
  slightly.each([](int, int, RGB c) { return RGB{uint8_t(c.r * 9 / 10), uint8_t(c.g * 9 / 10), uint8_t(c.b * 9 / 10)}; });
  EXPECT_FALSE(ToolsScreenProbe::uacPrompt(before, slightly.sample())) << "not dark enough";
  EXPECT_FALSE(ToolsScreenProbe::uacPrompt(before, before)) << "taskbar still there";
  // A dark desktop cannot darken: side brightness below 8.
  Frame night(1280, 800, {4, 4, 6});
  night.rect(0, 752, 1280, 48, {230, 230, 230});
  for (int i = 0; i < 6; ++i) night.rect(520 + i * 44, 760, 32, 32, {30, 110, 200});
  night.rect(1130, 764, 120, 20, {20, 20, 20});
  ASSERT_TRUE(ToolsScreenProbe::taskbar(night.sample()));
  Frame black(1280, 800, {0, 0, 0});
  EXPECT_FALSE(ToolsScreenProbe::uacPrompt(night.sample(), black.sample()));
}

}  // namespace
}  // namespace davoz
