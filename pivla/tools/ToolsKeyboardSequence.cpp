/*
 * Opens the guest's Run dialog by key presses, types a command into it and submits it, comparing
 * reduced screen pictures to learn whether each window came up. `run` drives everything: `play`
 * sends prepared key steps, `capture` fetches a picture and `sample` shrinks it for the probe.
 * `play` records in `held_` which keys are down, and the abort paths use that record to let them
 * go. The order matters, since a picture taken before a key sequence is the baseline for the
 * checks after it.
 */
#include "pivla/tools/ToolsKeyboardSequence.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "pivla/window/GuestView.h"

namespace pivla {

using davoz::ToolsKeyboardInstall;
using davoz::ToolsScreenProbe;
using davoz::ToolsScreenSample;

ToolsKeyboardSequence::ToolsKeyboardSequence(Guest& guest, std::function<void(int ms)> sleep)
    : guest_(guest), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
}

// A 1920x1080 picture gives round(1080 * 320 / 1920) = 180 rows. An empty picture, or one whose
// scaled height exceeds the limit, is turned down before any buffer is allocated.
std::optional<ToolsScreenSample> ToolsKeyboardSequence::sample(const graphics::CGImage& image) {
  const int w = image.width(), h = image.height();
  if (w <= 0 || h <= 0) return std::nullopt;
  const int sw = ToolsScreenProbe::sampleWidth;
  const double scaled = std::round(double(h) * sw / w);
  if (scaled > maxSampleHeight) return std::nullopt;
  const int sh = std::max(1, int(scaled));
  const auto px = image.pixels();
  const size_t bpr = size_t(image.bytesPerRow());
  std::vector<uint8_t> out(size_t(sw) * size_t(sh) * 4);
  // Column spans once; each sample pixel is the mean of its area (at least one source pixel).
  std::vector<int> x0(sw), x1(sw);
  // At width 1920, sample column 1 covers source columns 6 up to but excluding 12. At width 100
  // both bounds come out as 0, so the end is raised to 1 and the span never becomes empty, which
  // keeps the divisor `n` below above zero.
  for (int x = 0; x < sw; ++x) {
    x0[x] = int(int64_t(x) * w / sw);
    x1[x] = std::max(x0[x] + 1, int(int64_t(x + 1) * w / sw));
    x1[x] = std::min(x1[x], w);
    x0[x] = std::min(x0[x], w - 1);
  }
  std::vector<uint32_t> sums(size_t(sw) * 3);
  for (int y = 0; y < sh; ++y) {
    int y0 = int(int64_t(y) * h / sh);
    int y1 = std::min(h, std::max(y0 + 1, int(int64_t(y + 1) * h / sh)));
    y0 = std::min(y0, h - 1);
    std::fill(sums.begin(), sums.end(), 0);
    for (int yy = y0; yy < y1; ++yy) {
      const uint8_t* row = px.data() + size_t(yy) * bpr;
      for (int x = 0; x < sw; ++x) {
        uint32_t b = 0, g = 0, r = 0;
        for (int xx = x0[x]; xx < x1[x]; ++xx) {
          const uint8_t* p = row + size_t(xx) * 4;
          b += p[0], g += p[1], r += p[2];
        }
        sums[size_t(x) * 3] += r, sums[size_t(x) * 3 + 1] += g, sums[size_t(x) * 3 + 2] += b;
      }
    }
    for (int x = 0; x < sw; ++x) {
      const uint32_t n = uint32_t(y1 - y0) * uint32_t(x1[x] - x0[x]);
      uint8_t* o = &out[(size_t(y) * size_t(sw) + size_t(x)) * 4];
      o[0] = uint8_t(sums[size_t(x) * 3] / n);
      o[1] = uint8_t(sums[size_t(x) * 3 + 1] / n);
      o[2] = uint8_t(sums[size_t(x) * 3 + 2] / n);
      o[3] = 0;
    }
  }
  return ToolsScreenSample::make(sw, sh, std::move(out));
}

std::shared_ptr<const graphics::CGImage> ToolsKeyboardSequence::pictureOf(GuestView& view) {
  return view.picture();
}

std::optional<ToolsScreenSample> ToolsKeyboardSequence::capture() {
  auto picture = guest_.picture();
  if (!picture || picture->width() == 0) return std::nullopt;
  return sample(*picture);
}

// The flag is read before each step, so a pause or key already begun runs to its end. After a
// false return, keys may still be down and listed in `held_`; the caller has to release them.
bool ToolsKeyboardSequence::play(const ToolsKeyboardInstall::Steps& steps, bool stopOnAbort) {
  for (const auto& step : steps) {
    if (stopOnAbort && abortFlag.load()) return false;
    if (step.kind == ToolsKeyboardInstall::Step::Kind::sleep) {
      sleep_(step.ms);
    } else {
      guest_.sendKey(step.code, step.down);
      if (step.down) {
        held_.insert(step.code);
      } else {
        held_.erase(step.code);
      }
      sleep_(keyPauseMs);
    }
  }
  return true;
}

void ToolsKeyboardSequence::releaseModifiers() {
  // These four are released whether or not `held_` lists them; erasing them keeps `releaseHeld`
  // from sending the same release twice.
  for (uint16_t code : {56, 42, 29, 125}) {
    guest_.sendKey(code, false);
    held_.erase(code);
  }
  releaseHeld();
}

void ToolsKeyboardSequence::releaseHeld() {
  // A stop between a key's press and its release (a keypad digit, Windows of Windows+R) would
  // leave it down in the guest, under whatever the user types next.
  for (uint16_t code : held_) guest_.sendKey(code, false);
  held_.clear();
}

ToolsKeyboardSequence::Outcome ToolsKeyboardSequence::run(std::optional<bool> numLock, bool gpu) {
  auto before = capture();
  if (!before) return Outcome::failed("kare yok");
  if (!play(ToolsKeyboardInstall::openRun(), true)) {
    releaseHeld();
    return Outcome::failed("kullanıcı girdisi (Çalıştır)");
  }
  bool appeared = false;
  // Up to 10 checks 400 ms apart, so the dialog has about 4 seconds of pauses in which to appear.
  for (int i = 0; i < runChecks && !appeared; ++i) {
    sleep_(runCheckMs);
    auto after = capture();
    appeared = after && ToolsScreenProbe::runDialogAppeared(*before, *after);
  }
  if (!appeared) {
    play(ToolsKeyboardInstall::cancelRun(), true);
    releaseHeld();  // the user may have stopped it between Esc's press and release
    return Outcome::failed("Çalıştır penceresi görülmedi");
  }
  if (!numLock) {
    // A NumLock tap makes the guest write its LED state back.
    play(ToolsKeyboardInstall::tap({69}, 20), true);
    sleep_(numLockReadMs);
    numLock = guest_.readNumLock();
  }
  auto typing = ToolsKeyboardInstall::typeCommand(ToolsKeyboardInstall::command(gpu), numLock);
  if (!typing) {
    play(ToolsKeyboardInstall::cancelRun(), true);
    releaseHeld();  // the user may have stopped it between Esc's press and release
    return Outcome::failed("Num Lock durumu bilinmiyor");
  }
  if (!play(*typing, true)) {
    releaseModifiers();
    // The abort flag is already set here, so `play` must ignore it or the dialog would stay open.
    play(ToolsKeyboardInstall::cancelRun(), false);
    return Outcome::failed("kullanıcı girdisi (yazarken)");
  }
  sleep_(beforeSubmitMs);
  // A fresh baseline, now with the typed text on screen, so the prompt check compares against the
  // state just before submission.
  before = capture();
  if (!before) return Outcome::failed("kare yok");
  if (!play(ToolsKeyboardInstall::submitElevated(), true)) {
    releaseHeld();
    return Outcome::failed("kullanıcı girdisi (gönderirken)");
  }
  // After about 10 seconds of pauses without a prompt, the command still counts as submitted, with
  // `uac` false.
  for (int i = 0; i < uacChecks; ++i) {
    sleep_(uacCheckMs);
    auto after = capture();
    if (after && ToolsScreenProbe::uacPrompt(*before, *after)) {
      sleep_(uacAcceptMs);
      play(ToolsKeyboardInstall::acceptUAC(), false);
      return Outcome::sent(true);
    }
  }
  return Outcome::sent(false);
}

}  // namespace pivla
