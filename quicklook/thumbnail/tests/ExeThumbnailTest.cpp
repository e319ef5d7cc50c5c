// The thumbnail extension: its sizing rules, and its pictures drawn by the extension host on
// the inspection fixtures and on programs whose icons are small or not square.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "exe-inspect/ExeSummary.h"
#include "platform/quicklook/QLHost.h"
#include "platform/quicklook/tests/EntryFunction.h"
#include "quicklook/thumbnail/ExeThumbnailProvider.h"

using keltoql::ExeThumbnailProvider;
using nlohmann::json;

namespace {

std::string fixture(const std::string& name) { return std::string(EXE_FIXTURES) + "/" + name; }
std::string small(const std::string& name) { return std::string(THUMBNAIL_FIXTURES) + "/" + name; }

// An unopened or missing file comes back as an empty vector, not as an error, so the caller's
// check on the decoded picture is what reports it.
std::vector<uint8_t> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), {});
}

// A decoded picture with its pixels as 0xAARRGGBB (premultiplied).
struct Picture {
  std::shared_ptr<quicklook::CGImage> image;
  int width() const { return image->width(); }
  int height() const { return image->height(); }
  uint32_t at(int x, int y) const {
    // cairo may hold back drawing; flushing finishes it before the pixel memory is read directly.
    cairo_surface_flush(image->surface());
    // Rows can be padded, so the row offset is y times the stride in bytes, not y times the width.
    // Neither x nor y is checked here: both must lie inside the picture.
    const uint8_t* row = cairo_image_surface_get_data(image->surface()) + y * cairo_image_surface_get_stride(image->surface());
    return reinterpret_cast<const uint32_t*>(row)[x];
  }
};

std::optional<Picture> decode(const std::vector<uint8_t>& png) {
  auto source = quicklook::CGImageSource::createWithData(png);
  // Gives nullopt both when the bytes are no readable image and when the first image in them fails
  // to decode, so tests can assert on the optional alone.
  if (!source || !source->createImageAtIndex(0)) return std::nullopt;
  return Picture{source->createImageAtIndex(0)};
}

struct Thumbnail {
  int status = -1;
  json meta;
  std::optional<Picture> picture;
};

// Draws one thumbnail by running ql-host in a shell and collects what it left in a fresh folder.
// The path is wrapped in single quotes, so it must not contain one; max and scale go in bare.
// Status is the host's exit code, or -1 when the command did not exit normally.
Thumbnail runHost(const std::string& file, const std::string& max, const std::string& scale) {
  base::testing::ScratchDir out("ql-thumb");
  Thumbnail t;
  int st = std::system((std::string(QL_HOST) + " -x " + THUMBNAIL_BUNDLE + " -o " + out.path() + " thumbnail '" + file +
                        "' " + max + " " + scale + " 2>/dev/null").c_str());
  t.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream meta(out / "thumbnail.json");
  // With exceptions turned off, absent or malformed JSON yields a discarded value instead of
  // throwing, and the test goes on to its own assertions.
  t.meta = json::parse(meta, nullptr, false);
  t.picture = decode(readBytes(out / "thumbnail.png"));
  return t;
}

}  // namespace

TEST(ExeThumbnail, SideAndPixels) {
  struct Case {
    CGSize max;
    CGFloat scale;
    CGFloat side;
    int64_t pixels;
  };
  // The side is the smaller dimension and the pixel count is rounded up: 100.2 points at 1.5 make
  // 150.3, hence 151. An empty maximum still gives one point and one pixel.
  const std::vector<Case> cases = {
      {{256, 128}, 2, 128, 256},
      {{0, 0}, 1, 1, 1},
      {{64, 64}, 0.5, 64, 64},  // a scale below 1 counts as 1
      {{100.2, 300}, 1.5, 100.2, 151},
      {{32, 32}, 3, 32, 96},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.max.width) + "x" + std::to_string(c.max.height) + "@" + std::to_string(c.scale));
    EXPECT_DOUBLE_EQ(ExeThumbnailProvider::side(c.max), c.side);
    EXPECT_EQ(ExeThumbnailProvider::pixels(ExeThumbnailProvider::side(c.max), c.scale), c.pixels);
  }
}

TEST(ExeThumbnail, NearestNeighbourOnlyForSmallIconsBlownUpThreeTimes) {
  struct Case {
    int64_t iconWidth, pixels;
    bool nearest;
  };
  // Both conditions are tried at their edges. Width 48 needs 3 x 48 = 144 pixels, so 143 is
  // smoothed; width 49 is too wide however large the target, even at 1000. A width of 0 still
  // counts as small.
  const std::vector<Case> cases = {
      {32, 128, true}, {64, 128, false}, {48, 144, true}, {48, 143, false},
      {16, 47, false}, {16, 48, true},   {49, 1000, false}, {0, 3, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ExeThumbnailProvider::usesNearestNeighbour(c.iconWidth, c.pixels), c.nearest)
        << c.iconWidth << " for " << c.pixels;
}

TEST(ExeThumbnail, DrawRectFitsAndCentres) {
  // The ratio is 256 / 128 = 2, so the height is 128 / 2 = 64 and the space left over is split
  // evenly: (128 - 64) / 2 = 32 above and below.
  EXPECT_EQ(ExeThumbnailProvider::drawRect(128, 256, 128), CGRect(0, 32, 128, 64));
  EXPECT_EQ(ExeThumbnailProvider::drawRect(128, 128, 256), CGRect(32, 0, 64, 128));
  // An image smaller than the square is enlarged to fill it, not left at its own size.
  EXPECT_EQ(ExeThumbnailProvider::drawRect(100, 48, 48), CGRect(0, 0, 100, 100));
  // A height below 1 counts as 1: the ratio is 20.
  EXPECT_EQ(ExeThumbnailProvider::drawRect(10, 20, 0), CGRect(0, 4.75, 10, 0.5));
}

TEST(ExeThumbnail, ProgramAndPackageThumbnails) {
  struct Case {
    std::string file;
    std::string max, scale;
    int pixels;
    // JSON null stands for "no badge".
    json badge;
  };
  const std::vector<Case> cases = {
      {fixture("app64.exe"), "256x128", "2", 256, nullptr},
      {fixture("product.msi"), "64", "1", 64, "MSI"},
      {small("small.msi"), "40", "1.5", 60, "MSI"},
      {fixture("arm64.exe"), "0x0", "1", 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.max);
    Thumbnail t = runHost(c.file, c.max, c.scale);
    ASSERT_EQ(t.status, 0) << t.meta.dump();
    // The non-const operator[] inserts null for a key that is absent, so a null expectation holds
    // for a missing key as well as for an explicit null.
    EXPECT_EQ(t.meta["extensionBadge"], c.badge);
    EXPECT_EQ(t.meta["drawn"], true);
    ASSERT_TRUE(t.picture);
    EXPECT_EQ(t.picture->width(), c.pixels);
    EXPECT_EQ(t.picture->height(), c.pixels);
  }
  Thumbnail t = runHost(fixture("app64.exe"), "256x128", "2");
  // The context is measured in points: 128 here, although the same request at scale 2 yields a
  // picture 256 pixels wide.
  EXPECT_EQ(t.meta["contextSize"], (json{{"width", 128.0}, {"height", 128.0}}));
}

TEST(ExeThumbnail, SmallIconIsBlownUpWithoutSmoothing) {
  // The 32-pixel icon is the largest small32.exe has; 128 pixels make each icon pixel a 4 x 4
  // block of exactly its colour.
  auto summary = exeinspect::ExeSummaryReader::summaryOfFile(small("small32.exe"));
  ASSERT_TRUE(summary);
  auto icon = summary->bestIcon(128);
  ASSERT_TRUE(icon);
  // The comparison below divides coordinates by 4, which is right only for an icon of exactly 32
  // pixels (128 / 32 = 4).
  ASSERT_EQ(icon->width, 32);
  auto source = decode(icon->png);
  ASSERT_TRUE(source);
  Thumbnail t = runHost(small("small32.exe"), "128", "1");
  ASSERT_EQ(t.status, 0);
  ASSERT_TRUE(t.picture);
  int mismatched = 0;
  // Integer division maps each thumbnail pixel back to its icon pixel: (5, 9) must equal icon
  // pixel (1, 2). Smoothing would blend colours at block edges and be counted here.
  for (int y = 0; y < 128; ++y)
    for (int x = 0; x < 128; ++x)
      if (t.picture->at(x, y) != source->at(x / 4, y / 4)) ++mismatched;
  EXPECT_EQ(mismatched, 0);

  // The 48-pixel icon of small48.exe at 144 pixels: uniform 3 x 3 blocks.
  Thumbnail crisp = runHost(small("small48.exe"), "144", "1");
  ASSERT_TRUE(crisp.picture);
  int blocksBroken = 0;
  // x / 3 * 3 is the left column of the block holding x (5 gives 3), so pixels are compared with
  // their block's top left corner and the source icon is not needed.
  for (int y = 0; y < 144; ++y)
    for (int x = 0; x < 144; ++x)
      if (crisp.picture->at(x, y) != crisp.picture->at(x / 3 * 3, y / 3 * 3)) ++blocksBroken;
  EXPECT_EQ(blocksBroken, 0);
}

TEST(ExeThumbnail, WideIconIsDrawnFullWidthAndCentredVertically) {
  Thumbnail t = runHost(small("wide.exe"), "128", "1");
  ASSERT_EQ(t.status, 0);
  ASSERT_TRUE(t.picture);
  const uint32_t red = 0xFFFF0000, blue = 0xFF0000FF;
  // Rows 32..95 hold the picture; above and below stay transparent.
  for (int y : {0, 31, 96, 127})
    for (int x : {0, 64, 127}) EXPECT_EQ(t.picture->at(x, y) >> 24, 0u) << x << "," << y;
  // The samples keep a little away from the picture's edges and from the colour seam at column 64,
  // where scaling may mix neighbouring colours.
  for (int y : {33, 64, 94}) {
    EXPECT_EQ(t.picture->at(1, y), red) << y;
    EXPECT_EQ(t.picture->at(62, y), red) << y;
    EXPECT_EQ(t.picture->at(66, y), blue) << y;
    EXPECT_EQ(t.picture->at(126, y), blue) << y;
  }
}

TEST(ExeThumbnail, FileWithoutIconFails) {
  for (const std::string& file : {fixture("tool32.exe"), fixture("codepage0.msi"), fixture("readme.txt")}) {
    SCOPED_TRACE(file);
    Thumbnail t = runHost(file, "128", "1");
    EXPECT_EQ(t.status, 1);
    // Comparing the whole object also proves that no other keys are written on failure. Code 0 is
    // the value of Failure::noIcon.
    EXPECT_EQ(t.meta, (json{{"error",
                             {{"domain", "ExeThumbnailProvider.Failure"},
                              {"code", 0},
                              {"description", "The operation couldn’t be completed. (ExeThumbnailProvider.Failure error 0.)"}}}}));
    EXPECT_FALSE(t.picture);
  }
}

TEST(ExeThumbnail, CompletesOnTheCallingThread) {
  ExeThumbnailProvider provider;
  int calls = 0;
  // The handler captures locals by reference and calls is read straight after the call, with no
  // waiting. That holds only because the provider completes before returning; a later completion
  // would touch variables that are gone.
  provider.provideThumbnail({fixture("product.msi"), {32, 32}, 2},
                            [&](std::shared_ptr<quicklook::QLThumbnailReply> reply, std::optional<quicklook::QLError> error) {
                              ++calls;
                              // Inside the lambda a failed ASSERT leaves just the lambda; the
                              // count below is still checked.
                              ASSERT_TRUE(reply);
                              EXPECT_FALSE(error);
                              EXPECT_EQ(reply->extensionBadge, "MSI");
                              EXPECT_EQ(reply->contextSize(), (CGSize{32, 32}));
                            });
  EXPECT_EQ(calls, 1);
}

TEST(ExeThumbnail, EntryFunctionOutsideAHostReturns64) {
  auto run = quicklook::testing::runEntryFunction(std::string(THUMBNAIL_BUNDLE) + "/kelto-ql-thumbnail", "kelto_ql_thumbnail_main");
  ASSERT_TRUE(run) << dlerror();
  EXPECT_EQ(run->first, 64);
  EXPECT_EQ(run->second, "Quick Look uzantısıdır (.appex içinde çalışır)\n");
}

namespace {

struct HostRun {
  int status = -1;
  std::string err;
};

// Runs ql-host with the given words (shell-quoted by the caller) and an output folder of its own.
HostRun runHostWords(const std::string& words) {
  base::testing::ScratchDir out("ql-thumb-bad");
  const std::string errPath = out / "err.txt";
  // Unlike runHost, standard error is kept in a file, since the exact message is what the callers
  // compare.
  int st = std::system((std::string(QL_HOST) + " " + words + " 2>'" + errPath + "'").c_str());
  HostRun r;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream e(errPath);
  r.err = std::string(std::istreambuf_iterator<char>(e), {});
  return r;
}

}  // namespace

TEST(ExeThumbnail, HostRefusesWhatItCannotDrawAndNamesWhatIsMissing) {
  const std::string app = fixture("app64.exe");
  base::testing::ScratchDir out("ql-thumb-out");
  const std::string bundle = std::string(" -x ") + THUMBNAIL_BUNDLE;
  const std::string limits = "ql-host: küçük resim en çok 1024 nokta, ölçek 0'dan büyük ve en çok 3 olabilir: ";
  struct Case {
    std::string words;
    int status;
    std::string err;
  };
  // Bad limits are usage errors (64) and repeat the size and scale as typed; a missing output
  // folder or bundle is a failure at run time (1). The nan case matters because nan makes ordinary
  // range comparisons false, so a check written as "too small or too large" would let it through.
  const std::vector<Case> cases = {
      {bundle + " -o " + out.path() + " thumbnail '" + app + "' 65536 1", 64, limits + "65536 1\n"},
      {bundle + " -o " + out.path() + " thumbnail '" + app + "' 128 300", 64, limits + "128 300\n"},
      {bundle + " -o " + out.path() + " thumbnail '" + app + "' 128 nan", 64, limits + "128 nan\n"},
      {bundle + " -o " + out.path() + "/missing thumbnail '" + app + "' 128 1", 1,
       "ql-host: çıktı klasörü yok: " + out.path() + "/missing\n"},
      {" -x " + out.path() + "/nothing.appex -o " + out.path() + " thumbnail '" + app + "' 128 1", 1,
       "ql-host: uzantı paketi okunamadı: " + out.path() + "/nothing.appex\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words);
    HostRun r = runHostWords(c.words);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
  }
  // Several refused runs were pointed at this folder, so a picture here would mean that one was
  // drawn despite the error.
  EXPECT_FALSE(std::filesystem::exists(out / "thumbnail.png"));
  // The largest size allowed is drawn in full.
  Thumbnail t = runHost(app, "1024", "3");
  ASSERT_EQ(t.status, 0) << t.meta.dump();
  EXPECT_EQ(t.meta["drawn"], true);
  ASSERT_TRUE(t.picture);
  // 1024 points at scale 3 make 3072 pixels.
  EXPECT_EQ(t.picture->width(), 3072);
}
