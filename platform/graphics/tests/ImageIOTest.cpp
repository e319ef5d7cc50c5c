/*
 * Writes generated pictures as PNG and TIFF, reads them back and compares the pixels, with
 * pngcheck and tiffinfo as independent judges of the files. Pictures go into a destination one by
 * one, finalize writes them out, and a source then gives type, count, sizes and decoded images by
 * index. The remaining tests feed the reader oversized, damaged or foreign bytes, some with
 * headers forged by the helpers here, and expect a null result where a picture must be refused.
 * Files live in a temporary folder that goes away with its test.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/FileBytes.h"
#include "platform/graphics/ImageIO.h"

// POSIX leaves this declaration to the program; runTool passes it on so that the child inherits
// the environment.
extern char** environ;

using namespace graphics;
namespace fs = std::filesystem;

namespace {

// Runs an outside checker; its exit status, with its output in `output`.
int runTool(const std::vector<std::string>& argv, std::string& output) {
  // The process id keeps test processes running side by side from sharing a log. Calls within one
  // process reuse the name, which works because each waits for its child before returning.
  fs::path log = fs::temp_directory_path() / ("graphics-tool-" + std::to_string(::getpid()) + ".log");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The actions run in the order they were added: stdout is already the log here, so stderr joins
  // it. The other way round, stderr would follow the old stdout.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  // The pointers borrow from argv, which outlives the spawn; the cast is there because the call
  // takes non-const char pointers.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  // Waiting before reading ensures that the tool has written all its output.
  waitpid(pid, &status, 0);
  std::ifstream in(log);
  output.assign(std::istreambuf_iterator<char>(in), {});
  fs::remove(log);
  // A tool killed by a signal has no exit status and gives -1, as does one that could not be
  // started, so neither passes for the 0 the tests expect.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Owns a fresh folder for one test and deletes it with all its contents on leaving scope,
// including when a failed ASSERT returns early.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable string and not a literal.
    std::string tmpl = (fs::temp_directory_path() / "graphics-io-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

// A picture with every kind of pixel: opaque colours, half and no coverage.
std::shared_ptr<const CGImage> sample(int w, int h, PixelLayout layout) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * 4];
      // Coverage repeats over every three columns as 255, 128, 0, so a picture at least three wide
      // has all kinds; bgrx is opaque throughout.
      uint8_t a = layout == PixelLayout::bgrx ? 255 : (x % 3 == 0 ? 255 : x % 3 == 1 ? 128 : 0);
      uint8_t b = static_cast<uint8_t>(x * 37), g = static_cast<uint8_t>(y * 53), r = static_cast<uint8_t>(x * y);
      // Colours are stored premultiplied, in the order blue, green, red, alpha. At x = 1 blue is
      // 37 and alpha 128, so the byte is 37 * 128 / 255 = 18; with alpha 0 all colour bytes become
      // 0.
      p[0] = static_cast<uint8_t>(b * a / 255);
      p[1] = static_cast<uint8_t>(g * a / 255);
      p[2] = static_cast<uint8_t>(r * a / 255);
      p[3] = a;
    }
  return CGImage::create(w, h, w * 4, layout, px);
}

// The ASSERT macros need a void function and return only from this one, so a calling test carries
// on after a mismatch. For bgrx the fourth byte carries no picture data and is not compared.
void expectSamePixels(const CGImage& got, const CGImage& want) {
  ASSERT_EQ(got.width(), want.width());
  ASSERT_EQ(got.height(), want.height());
  ASSERT_EQ(got.layout(), want.layout());
  int channels = want.layout() == PixelLayout::bgrx ? 3 : 4;
  for (int y = 0; y < want.height(); ++y)
    for (int x = 0; x < want.width(); ++x) {
      auto g = got.pixel(x, y), w = want.pixel(x, y);
      // Half-covered pixels lose a little precision to straight alpha in the file.
      int tolerance = w[3] == 255 || w[3] == 0 ? 0 : 1;
      for (int c = 0; c < channels; ++c)
        ASSERT_NEAR(g[c], w[c], tolerance) << "pixel " << x << "," << y << " byte " << c;
    }
}

std::vector<uint8_t> encoded(const std::string& type, std::vector<std::shared_ptr<const CGImage>> images) {
  auto dest = CGImageDestination::createWithData(type);
  // EXPECT stands here because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(dest);
  for (auto& i : images) dest->addImage(i);
  EXPECT_TRUE(dest->finalize());
  return dest->data();
}

// Overwrites four existing bytes, most significant first, as PNG stores its integers: 30000
// becomes 00 00 75 30. The vector is not grown, so at + 4 must lie within it.
void putBE32(std::vector<uint8_t>& d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// A PNG whose header claims another size (its CRC made right again).
std::vector<uint8_t> withClaimedSize(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  // Signature (8), IHDR length (4), "IHDR" (4), then width and height.
  putBE32(png, 16, w);
  putBE32(png, 20, h);
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, and is
  // stored right behind them at 12 + 17 = 29. Without the update a reader could reject the file
  // for its checksum and never get to judge the size.
  uint32_t crc = static_cast<uint32_t>(::crc32(0, png.data() + 12, 17));
  putBE32(png, 29, crc);
  return png;
}

// A minimal little-endian baseline TIFF header claiming w x h RGB pixels with one short strip.
std::vector<uint8_t> tiffClaiming(uint32_t w, uint32_t h) {
  std::vector<uint8_t> d = {'I', 'I', 42, 0, 8, 0, 0, 0};
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  // TIFF wants directory entries in ascending tag order, so a new one must go in at its sorted
  // place.
  const Entry entries[] = {{256, 4, 1, w},  {257, 4, 1, h},   {258, 3, 1, 8},  {259, 3, 1, 1},
                           {262, 3, 1, 2},  {273, 4, 1, 200}, {277, 3, 1, 3},  {278, 4, 1, h},
                           {279, 4, 1, 16}};
  auto le16 = [&](uint16_t v) { d.push_back(v & 0xff), d.push_back(v >> 8); };
  auto le32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) d.push_back(static_cast<uint8_t>(v >> (8 * i))); };
  le16(static_cast<uint16_t>(std::size(entries)));
  // Short values may be written as 32 bits because in little-endian order their two bytes still
  // come first in the four-byte field.
  for (const Entry& e : entries) le16(e.tag), le16(e.type), le32(e.count), le32(e.value);
  le32(0);
  // The strip is declared as 16 bytes at offset 200, so the data ends at 216. The directory takes
  // 8 + 2 + 9 * 12 + 4 = 122 bytes and stays clear of it.
  d.resize(216, 0x55);
  return d;
}

}  // namespace

TEST(ImageIOTest, PNGRoundTripsBothLayoutsAndPassesPngcheck) {
  TempDir dir;
  for (PixelLayout layout : {PixelLayout::bgrx, PixelLayout::premultipliedBGRA}) {
    auto image = sample(13, 7, layout);
    ASSERT_TRUE(image);
    std::string path = dir.file(toString(layout) + ".png");
    auto dest = CGImageDestination::createWithURL(path, kUTTypePNG);
    ASSERT_TRUE(dest);
    dest->addImage(image);
    ASSERT_TRUE(dest->finalize());

    std::string out;
    EXPECT_EQ(runTool({"pngcheck", "-v", path}, out), 0) << out;
    // Colour type 2 (RGB) without alpha, 6 (RGBA) with it.
    EXPECT_NE(out.find(layout == PixelLayout::bgrx ? "RGB" : "RGB+alpha"), std::string::npos) << out;
    EXPECT_NE(out.find("13 x 7"), std::string::npos) << out;

    auto source = CGImageSource::createWithURL(path);
    ASSERT_TRUE(source);
    EXPECT_EQ(source->type(), kUTTypePNG);
    EXPECT_EQ(source->count(), 1u);
    EXPECT_EQ(source->pixelSize(0), (std::pair<int, int>{13, 7}));
    auto back = source->createImageAtIndex(0);
    ASSERT_TRUE(back);
    expectSamePixels(*back, *image);
    EXPECT_FALSE(source->createImageAtIndex(1));
  }
}

TEST(ImageIOTest, TIFFKeepsEveryPageAndPassesTiffinfo) {
  TempDir dir;
  auto first = sample(9, 4, PixelLayout::premultipliedBGRA);
  auto second = sample(3, 11, PixelLayout::bgrx);
  std::string path = dir.file("pages.tiff");
  auto dest = CGImageDestination::createWithURL(path, kUTTypeTIFF);
  ASSERT_TRUE(dest);
  dest->addImage(first);
  dest->addImage(second);
  ASSERT_TRUE(dest->finalize());

  std::string out;
  EXPECT_EQ(runTool({"tiffinfo", path}, out), 0) << out;
  EXPECT_NE(out.find("Image Width: 9 Image Length: 4"), std::string::npos) << out;
  EXPECT_NE(out.find("Image Width: 3 Image Length: 11"), std::string::npos) << out;
  // Associated alpha means that the page holds premultiplied colours, as the source picture does.
  EXPECT_NE(out.find("Extra Samples: 1<assoc-alpha>"), std::string::npos) << out;

  auto source = CGImageSource::createWithURL(path);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->type(), kUTTypeTIFF);
  ASSERT_EQ(source->count(), 2u);
  EXPECT_EQ(source->pixelSize(1), (std::pair<int, int>{3, 11}));
  auto a = source->createImageAtIndex(0), b = source->createImageAtIndex(1);
  ASSERT_TRUE(a && b);
  expectSamePixels(*a, *first);
  expectSamePixels(*b, *second);
  EXPECT_FALSE(source->createImageAtIndex(2));
}

TEST(ImageIOTest, PicturesBeyondTheLimitsAreRefusedBeforeDecoding) {
  auto png = encoded(kUTTypePNG, {sample(100, 50, PixelLayout::bgrx)});
  auto tiff = encoded(kUTTypeTIFF, {sample(100, 50, PixelLayout::bgrx)});
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
    ImageLimits limits;
    bool decodes;
  };
  ImageLimits narrow;
  narrow.maxDimension = 64;
  ImageLimits few;
  // One less than the 100 * 50 = 5000 pixels of the sample, while the other limit trips on its
  // width of 100.
  few.maxPixels = 4999;
  const std::vector<Case> cases = {
      {"png within", png, {}, true},
      {"png edge", png, narrow, false},
      {"png pixels", png, few, false},
      {"tiff within", tiff, {}, true},
      {"tiff edge", tiff, narrow, false},
      {"tiff pixels", tiff, few, false},
      // Headers claiming pictures of gigabytes: refused on the header alone.
      {"png claims 30000 x 30000", withClaimedSize(png, 30000, 30000), {}, false},
      {"tiff claims 100000 x 100000", tiffClaiming(100000, 100000), {}, false},
  };
  for (const Case& k : cases) {
    auto source = CGImageSource::createWithData(k.data, k.limits);
    ASSERT_TRUE(source) << k.name;
    // Creating the source succeeds even for a picture over the limits; the refusal comes when the
    // image is asked for. The claimed size can still be queried, as the check after the loop
    // shows.
    EXPECT_EQ(source->createImageAtIndex(0) != nullptr, k.decodes) << k.name;
  }
  auto huge = CGImageSource::createWithData(withClaimedSize(png, 30000, 30000));
  EXPECT_EQ(huge->pixelSize(0), (std::pair<int, int>{30000, 30000}));
}

TEST(ImageIOTest, DamagedOrForeignBytesGiveNoPicture) {
  auto png = encoded(kUTTypePNG, {sample(40, 40, PixelLayout::premultipliedBGRA)});
  auto tiff = encoded(kUTTypeTIFF, {sample(40, 40, PixelLayout::premultipliedBGRA)});
  auto flipped = png;
  flipped[flipped.size() / 2] ^= 0x5a;  // inside the compressed data: its CRC no longer holds
  struct Case {
    std::string name;
    std::vector<uint8_t> data;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'}},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8)},
      {"png cut in half", std::vector<uint8_t>(png.begin(), png.begin() + png.size() / 2)},
      {"png damaged", flipped},
      {"tiff header only", std::vector<uint8_t>(tiff.begin(), tiff.begin() + 8)},
      {"tiff cut in half", std::vector<uint8_t>(tiff.begin(), tiff.begin() + tiff.size() / 2)},
      {"tiff strip past the end", tiffClaiming(10, 10)},
  };
  for (const Case& k : cases) {
    auto source = CGImageSource::createWithData(k.data);
    // Bytes may be turned away at once or only on decoding; both count, as long as no image comes
    // out.
    if (source) {
      EXPECT_FALSE(source->createImageAtIndex(0)) << k.name;
    }
  }
}

TEST(ImageIOTest, FilesAreReadOnlyWhenRegularAndSmallEnough) {
  TempDir dir;
  auto png = encoded(kUTTypePNG, {sample(8, 8, PixelLayout::bgrx)});
  std::string path = dir.file("small.png");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), png.size());
  ImageLimits tight;
  tight.maxFileBytes = static_cast<int64_t>(png.size()) - 1;
  EXPECT_TRUE(CGImageSource::createWithURL(path));
  EXPECT_FALSE(CGImageSource::createWithURL(path, tight));
  EXPECT_FALSE(CGImageSource::createWithURL(dir.file("missing.png")));
  EXPECT_FALSE(CGImageSource::createWithURL(dir.file("")));  // the folder itself
}

TEST(ImageIOTest, DestinationsRefuseUnknownTypesEmptyContentAndUnwritablePaths) {
  EXPECT_FALSE(CGImageDestination::createWithData("public.jpeg"));
  auto empty = CGImageDestination::createWithData(kUTTypePNG);
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->finalize());
  auto nowhere = CGImageDestination::createWithURL("/nonexistent-folder/x.png", kUTTypePNG);
  // The path is not tried on creation, so a missing folder shows up only as a failed finalize.
  ASSERT_TRUE(nowhere);
  nowhere->addImage(sample(2, 2, PixelLayout::bgrx));
  EXPECT_FALSE(nowhere->finalize());
}
