/*
 * Checks PNG decoding, drawing, preview replies, the host's handling of completions and the
 * reading of extension info. Pictures are built in memory, drawn through a small provider and the
 * host, then decoded again to compare single pixels. The host tests use a local provider with
 * switchable behaviour and a scratch folder whose Info.json is rewritten for each case.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/ScratchDir.h"
#include "platform/quicklook/QLHost.h"

using namespace quicklook;

namespace {

// A PNG of w x h pixels through cairo's own writer, each pixel from `colour` (0xAARRGGBB).
std::vector<uint8_t> makePNG(int w, int h, const std::function<uint32_t(int, int)>& colour) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
  // Direct access to the pixels needs a flush before it and mark_dirty after it, so that cairo's
  // own view of the surface matches the memory.
  cairo_surface_flush(s);
  for (int y = 0; y < h; ++y) {
    // The stride counts bytes and may include padding, so the row offset is added to the byte
    // pointer before the cast.
    auto* row = reinterpret_cast<uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s));
    for (int x = 0; x < w; ++x) row[x] = colour(x, y);
  }
  cairo_surface_mark_dirty(s);
  std::vector<uint8_t> out;
  cairo_surface_write_to_png_stream(
      s,
      [](void* c, const unsigned char* d, unsigned int n) {
        // cairo hands over the PNG in several pieces, so each one is appended.
        static_cast<std::vector<uint8_t>*>(c)->insert(static_cast<std::vector<uint8_t>*>(c)->end(), d, d + n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// Decodes the whole PNG on each call and reads one pixel, with y counted down from the top row.
// The bytes must decode and the position must lie inside the picture, as neither is checked.
uint32_t pixel(const std::vector<uint8_t>& png, int x, int y) {
  auto image = CGImageSource::createWithData(png)->createImageAtIndex(0);
  cairo_surface_t* s = image->surface();
  return reinterpret_cast<const uint32_t*>(cairo_image_surface_get_data(s) + y * cairo_image_surface_get_stride(s))[x];
}

// Answers at once, on the caller's thread, with a square reply as wide as the requested maximum.
// The drawing block holds the image itself but reads `rect` and `quality` through `this` when it
// runs, so the provider must outlive the reply, and changes made before drawing take effect.
class FixedThumbnail : public QLThumbnailProvider {
 public:
  explicit FixedThumbnail(std::vector<uint8_t> png) : png_(std::move(png)) {}
  void provideThumbnail(const QLFileThumbnailRequest& request, Completion handler) override {
    auto image = CGImageSource::createWithData(png_)->createImageAtIndex(0);
    CGFloat side = request.maximumSize.width;
    handler(std::make_shared<QLThumbnailReply>(CGSize{side, side},
                                               [image, this](CGContext& c) {
                                                 c.setInterpolationQuality(quality);
                                                 c.drawImage(*image, rect);
                                                 return true;
                                               }),
            std::nullopt);
  }
  CGRect rect;
  CGInterpolationQuality quality = CGInterpolationQuality::none;

 private:
  std::vector<uint8_t> png_;
};

}  // namespace

TEST(CGImageSource, DecodesPNGOnly) {
  // Red grows by 80 per column and blue by 80 per row, so pixel (2, 1) is 0xFFA00050.
  auto png = makePNG(3, 2, [](int x, int y) { return 0xFF000000u | uint32_t(x * 80) << 16 | uint32_t(y * 80); });
  auto source = CGImageSource::createWithData(png);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->count(), 1u);
  auto image = source->createImageAtIndex(0);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 3);
  EXPECT_EQ(image->height(), 2);
  EXPECT_FALSE(source->createImageAtIndex(1));

  // Nine bytes pass the length check, so it is the signature comparison that rejects them.
  const std::vector<uint8_t> notAnImage = {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0};
  EXPECT_FALSE(CGImageSource::createWithData(notAnImage));
  // A cut-off PNG is a source without images.
  std::vector<uint8_t> cut(png.begin(), png.begin() + long(png.size() / 2));
  // Half of the bytes still hold the signature, so a source is made, but the reader runs out and
  // decoding fails.
  auto broken = CGImageSource::createWithData(cut);
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->count(), 0u);
  EXPECT_FALSE(broken->createImageAtIndex(0));
}

TEST(CGContext, LowerLeftOriginAndNearestNeighbour) {
  // 2 x 2: red, green on the top row; blue, white below.
  const uint32_t red = 0xFFFF0000, green = 0xFF00FF00, blue = 0xFF0000FF, white = 0xFFFFFFFF;
  auto png = makePNG(2, 2, [&](int x, int y) { return y == 0 ? (x == 0 ? red : green) : (x == 0 ? blue : white); });
  FixedThumbnail provider(png);
  // Into the lower-left 4 x 4 of an 8 x 8 context, at scale 2: 16 x 16 pixels, each source
  // pixel a 4 x 4 block, the picture right side up in the bottom-left quarter.
  provider.rect = CGRect(0, 0, 4, 4);
  auto outcome = QLHost::thumbnail(provider, {"unused", {8, 8}, 2});
  auto reply = std::get<std::shared_ptr<QLThumbnailReply>>(outcome);
  QLHost::Drawn drawn = QLHost::draw(*reply, 2);
  ASSERT_TRUE(drawn.drawn);
  EXPECT_EQ(drawn.pixelWidth, 16);
  EXPECT_EQ(drawn.pixelHeight, 16);
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) {
      // Pixels outside the drawn quarter must stay fully transparent. Inside it, (5, 13) is right
      // of x 4 and below y 12, so it must be white.
      uint32_t want = 0;
      if (x < 8 && y >= 8) want = (y < 12 ? (x < 4 ? red : green) : (x < 4 ? blue : white));
      ASSERT_EQ(pixel(drawn.png, x, y), want) << x << "," << y;
    }

  // Smoothing mixes the colours at the seams.
  provider.quality = CGInterpolationQuality::high;
  reply = std::get<std::shared_ptr<QLThumbnailReply>>(QLHost::thumbnail(provider, {"unused", {8, 8}, 2}));
  drawn = QLHost::draw(*reply, 2);
  // Column 4 is the first green column, right beside the last red one at 3, so a smoothing filter
  // has to blend the two here.
  uint32_t seam = pixel(drawn.png, 4, 10);
  EXPECT_NE(seam, red);
  EXPECT_NE(seam, green);
}

TEST(QLPreviewReply, DataBlockRunsOnceAndSetsAttachments) {
  int runs = 0;
  QLPreviewReply reply(kUTTypeHTML, {560, 420}, [&](QLPreviewReply& r) {
    ++runs;
    r.attachments["a.png"] = {{1, 2}, kUTTypePNG};
    return std::vector<uint8_t>{'<', 'p', '>'};
  });
  // Building the reply must not run the block.
  EXPECT_TRUE(reply.attachments.empty());
  EXPECT_EQ(reply.data(), (std::vector<uint8_t>{'<', 'p', '>'}));
  // This second call is served from the stored bytes, which the run count below confirms.
  EXPECT_EQ(reply.data().size(), 3u);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(reply.attachments.at("a.png").contentType, "public.png");
}

TEST(QLHost, CompletionAndItsAbsence) {
  struct Provider : QLPreviewProvider {
    int mode = 0;
    void providePreview(const QLFilePreviewRequest&, Completion handler) override {
      // The handler is copied into the thread because providePreview returns before it runs. The
      // host therefore has to wait for a completion that comes from another thread.
      if (mode == 0) std::thread([handler] { handler(nullptr, QLError{"X.Failure", 3}); }).detach();
      if (mode == 1) handler(nullptr, std::nullopt);
      // mode 2: never completes
    }
  } provider;
  EXPECT_EQ(std::get<QLError>(QLHost::preview(provider, {"f"})), (QLError{"X.Failure", 3}));
  provider.mode = 1;
  // A completion with neither a reply nor an error is turned into the host's own error, code 2.
  EXPECT_EQ(std::get<QLError>(QLHost::preview(provider, {"f"})), (QLError{"QLHost", 2}));
  provider.mode = 2;
  // The zero timeout gives the missing completion, code 1, without holding up the test.
  EXPECT_EQ(std::get<QLError>(QLHost::preview(provider, {"f"}, std::chrono::seconds(0))), (QLError{"QLHost", 1}));
  EXPECT_EQ(QLError({"X.Failure", 3}).description(), "The operation couldn’t be completed. (X.Failure error 3.)");
}

TEST(QLHost, ExtensionInfo) {
  base::testing::ScratchDir dir("ql-info");
  // The temporary stream closes at the end of the statement, so the text is on disk before it is
  // read, and each call replaces the earlier content.
  auto write = [&](const std::string& text) { std::ofstream(dir / "Info.json") << text; };
  write(R"({"CFBundleExecutable": "ext", "NSExtension": {"NSExtensionPointIdentifier": "com.apple.quicklook.preview",
            "NSExtensionPrincipalClass": "Cls"}})");
  auto info = readExtensionInfo(dir.path());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->executable, "ext");
  EXPECT_EQ(info->principalClass, "Cls");
  // A thumbnail host will not take a preview extension, and a missing object is an error.
  EXPECT_THROW(QLHost::loadThumbnailProvider(*info), std::runtime_error);
  // The extension point fits this time, but the folder holds no "ext" to load.
  EXPECT_THROW(QLHost::loadPreviewProvider(*info), std::runtime_error);

  // In turn: broken JSON, an array in place of an object, no NSExtension entry, and an executable
  // name that leads out of the bundle.
  for (const std::string bad : {"{", "[]", R"({"CFBundleExecutable": "ext"})",
                                R"({"CFBundleExecutable": "../ext", "NSExtension": {"NSExtensionPointIdentifier": "p",
                                    "NSExtensionPrincipalClass": "C"}})"}) {
    write(bad);
    EXPECT_FALSE(readExtensionInfo(dir.path())) << bad;
  }
  EXPECT_FALSE(readExtensionInfo(dir / "missing"));
}
