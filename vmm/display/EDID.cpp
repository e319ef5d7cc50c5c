/*
 * Turns a wanted window size into the bytes of a monitor description. The size is first fitted to
 * the pixel cap, then the base block and the extension are filled at fixed offsets, and each
 * block's checksum is written last because it covers the bytes before it. The cap comes from the
 * size of the host-visible window, and the same cap decides whether a native panel size is used.
 * The functions share no mutable state.
 */
#include "vmm/display/EDID.h"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace davoz::EDID {

namespace {

// A decimal integer of digits only, or nothing.
std::optional<long> decimal(const std::string& s) {
  // Nine digits give at most 999,999,999, which fits a 32-bit long, so the loop below cannot
  // overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// Chooses the last byte so that the 128 bytes of the block add up to a multiple of 256. A sum of
// 300 leaves 44 and gives 212; the outer modulo turns 256 into 0 when nothing is left over.
// Changing a byte of the block afterwards makes the result stale.
void checksum(std::vector<uint8_t>& e, size_t block) {
  unsigned sum = 0;
  for (size_t i = block; i < block + 127; ++i) sum += e[i];
  e[block + 127] = static_cast<uint8_t>((256 - sum % 256) % 256);
}

// The cap is the largest value that fits the 12 bits a timing descriptor has for each image
// dimension.
int toMillimetres(int pixels, double mmPerPixel) {
  // std::lround rounds halves away from zero.
  return static_cast<int>(std::min<long>(4095, std::lround(pixels * mmPerPixel)));
}

}  // namespace

// A missing size counts as a small window, and a window of exactly the threshold already gets the
// larger cap.
int maxModePixels(std::optional<uint64_t> hostVisibleBytes) {
  return hostVisibleBytes && *hostVisibleBytes >= largeModeMinWindowBytes
             ? largeWindowMaxModePixels
             : edidMaxModePixels;
}

Size preferredSize(int w, int h, int maxPixels) {
  w = std::max(w, 1);
  h = std::max(h, 1);
  if (w <= 4095 && h <= 4095 && static_cast<int64_t>(w) * h <= maxPixels) return {w, h};
  double area = static_cast<double>(w) * h;
  // One factor scales both sides, so the shape is kept up to rounding. 5000 × 3000 under a cap of
  // 8,294,400 gives about 0.7436, then 3712 × 2230. Rounding down keeps the result within the cap,
  // and the minimums of 8 and 2 keep very thin sizes from reaching zero.
  double f = std::min({std::sqrt(maxPixels / area), 4095.0 / h, 4095.0 / w});
  int width = std::max(8, static_cast<int>(f * w) / 8 * 8);
  int height = std::max(2, static_cast<int>(f * h) / 2 * 2);
  return {width, height};
}

std::optional<Size> parseNativeSize(const std::string& given) {
  std::string text = given;
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    size_t x = text.find('x', start);
    if (x == std::string::npos) x = text.size();
    // Empty pieces are dropped, so a doubled or trailing x does not change the count of pieces.
    if (x > start) pieces.push_back(text.substr(start, x - start));
    start = x + 1;
  }
  if (pieces.size() != 2) return std::nullopt;
  auto w = decimal(pieces[0]), h = decimal(pieces[1]);
  if (!w || !h || *w < 640 || *w > 4095 || *h < 480 || *h > 4095) return std::nullopt;
  return Size{static_cast<int>(*w), static_cast<int>(*h)};
}

std::optional<Size> nativeSize(std::optional<Size> requested, int maxPixels) {
  // A size over the cap is dropped and not scaled down. The 64-bit product keeps large sides from
  // overflowing.
  if (!requested || int64_t{requested->first} * requested->second > maxPixels) return std::nullopt;
  return requested;
}

std::vector<uint8_t> detailedTiming(int w, int h, double ppi, std::optional<Size> imageOf) {
  const double mmPerPixel = 25.4 / ppi;
  // 460 µs of vertical blank in a 60 Hz frame: h × 460 / (10^6 / 60 − 460), rounded up.
  int vblank = std::max<int>(15, static_cast<int>((int64_t{h} * 27600 + 972399) / 972400));
  // The pixel clock counts units of 10 kHz, rounded up and held to 16 bits. For 1920 × 1080 the
  // blanking is 31 lines, and 2080 × 1111 × 60 gives 13866, or 138.66 MHz.
  int64_t clock = std::min<int64_t>(
      65535, ((int64_t{w} + 160) * (h + vblank) * 60 + 9999) / 10000);
  const Size image = imageOf.value_or(Size{w, h});
  int hmm = toMillimetres(image.first, mmPerPixel), vmm = toMillimetres(image.second, mmPerPixel);
  return {static_cast<uint8_t>(clock),
          static_cast<uint8_t>(clock >> 8),
          static_cast<uint8_t>(w),
          160,
          static_cast<uint8_t>((w >> 8) << 4),
          static_cast<uint8_t>(h),
          static_cast<uint8_t>(vblank),
          static_cast<uint8_t>(((h >> 8) << 4) | (vblank >> 8)),
          0x30,
          0x20,
          0x36,
          0x00,
          static_cast<uint8_t>(hmm),
          static_cast<uint8_t>(vmm),
          static_cast<uint8_t>(((hmm >> 8) << 4) | (vmm >> 8)),
          0,
          0,
          0x1A};
}

std::vector<uint8_t> make(int width, int height, double ppi, std::optional<Size> native,
                          int maxPixels) {
  std::vector<uint8_t> e(256, 0);
  const Size preferred = preferredSize(width, height, maxPixels);
  const double mmPerPixel = 25.4 / ppi;
  // Copies into the fixed 256 bytes without growing them, so the offset plus the length must stay
  // within the buffer.
  auto put = [&](size_t at, const std::vector<uint8_t>& bytes) {
    std::copy(bytes.begin(), bytes.end(), e.begin() + static_cast<ptrdiff_t>(at));
  };
  put(0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00});
  put(8, {0x22, 0xCB, 0x50, 0x10, 0x01, 0x00, 0x00, 0x00, 0, 36, 1, 4, 0xA5});
  auto cm = [&](int pixels) {
    return static_cast<uint8_t>(std::clamp<long>(std::lround(mmPerPixel * pixels / 10), 0, 255));
  };
  e[21] = cm(preferred.first);
  e[22] = cm(preferred.second);
  e[23] = 120;
  e[24] = 0x06;
  // sRGB primaries and white point as 10-bit fractions.
  auto q = [](double v) { return static_cast<int>(std::lround(v * 1024)); };
  int rx = q(0.64), ry = q(0.33), gx = q(0.30), gy = q(0.60), bx = q(0.15), by = q(0.06),
      wx = q(0.3127), wy = q(0.3290);
  auto low = [](int a, int b, int c, int d) {
    return static_cast<uint8_t>((a & 3) << 6 | (b & 3) << 4 | (c & 3) << 2 | (d & 3));
  };
  // Each 10-bit fraction is split: 0.64 becomes 655, whose low two bits (3) are packed here and
  // whose upper eight (163) go into the bytes that follow.
  e[25] = low(rx, ry, gx, gy);
  e[26] = low(bx, by, wx, wy);
  int highs[] = {rx, ry, gx, gy, bx, by, wx, wy};
  for (int i = 0; i < 8; ++i) e[27 + static_cast<size_t>(i)] = static_cast<uint8_t>(highs[i] >> 2);
  put(35, {0x21, 0x08, 0x00});
  put(38, {0xD1, 0x00, 0xD1, 0xC0, 0xB3, 0x00, 0xA9, 0xC0, 0x95, 0x00, 0x81, 0x00, 0x81, 0x80,
           0x81, 0xC0});
  put(54, detailedTiming(preferred.first, preferred.second, ppi));
  const std::vector<uint8_t> name{0, 0, 0, 0xFC, 0, 'D', 'A', 'V', 'o', 'z', ' ',
                                  'D', 'i', 's', 'p', 'l', 'a', 'y'};
  const std::vector<uint8_t> range{0, 0, 0, 0xFD, 0, 0x18, 0x4B, 0x0F, 0xFF, 0x42, 0x01, 0x0A,
                                   0x20, 0x20, 0x20, 0x20, 0x20, 0x20};
  // A native size that equals the preferred mode or is among the extra modes is already listed, so
  // it gets no descriptor of its own.
  bool nativeDescriptor = native && *native != preferred &&
                          std::find(edidExtraModes.begin(), edidExtraModes.end(), *native) ==
                              edidExtraModes.end();
  if (nativeDescriptor) {
    // Timing descriptors precede display descriptors (EDID 1.4, 3.10.1). Every mode is shown on
    // the same panel: its image size is the preferred mode's, which bytes 21-22 cover.
    put(72, detailedTiming(native->first, native->second, ppi, preferred));
    put(90, name);
    put(108, range);
  } else {
    put(72, name);
    put(90, range);
    // Without a native timing the fourth descriptor slot is still filled, with a dummy entry.
    put(108, {0, 0, 0, 0x10, 0});
  }
  e[126] = 1;
  checksum(e, 0);

  // CTA-861 header (underscanned by default), then a Video Capability Data Block (RGB quantisation selectable, IT and CE
  // formats underscanned): CTA-861 requires one, and without it the block fails conformity.
  put(128, {0x02, 0x03, 0x07, 0x80, 0xE2, 0x00, 0x4A});
  std::vector<Size> modes;
  if (maxPixels >= largeWindowMaxModePixels) modes = edidLargeModes;
  modes.insert(modes.end(), edidExtraModes.begin(), edidExtraModes.end());
  size_t at = 7;
  for (const Size& m : modes) {
    if (m == preferred) continue;
    // Timings start after the seven header bytes and must end before the checksum at 127. Six fit,
    // ending at 115, which is just enough for the large mode and the five extra ones.
    if (at + 18 > 127) break;
    put(128 + at, detailedTiming(m.first, m.second, ppi, preferred));
    at += 18;
  }
  checksum(e, 128);
  return e;
}

}  // namespace davoz::EDID
