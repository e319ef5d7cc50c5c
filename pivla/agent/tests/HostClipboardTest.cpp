#include "pivla/agent/HostClipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/testing/ScratchDir.h"
#include "core/library/ShareSettings.h"
#include "pivla/agent/tests/FakePasteboard.h"
#include "platform/graphics/ImageIO.h"
#include "platform/ui/Pasteboard.h"

namespace pivla {
namespace {

using davoz::ClipboardContent;
using testing::FakePasteboard;

std::vector<uint8_t> encoded(int width, int height, const char* type, uint8_t blue = 10) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4, 0);
  for (size_t i = 0; i < pixels.size(); i += 4) pixels[i] = blue;
  auto image = graphics::CGImage::create(width, height, width * 4, graphics::PixelLayout::bgrx, pixels);
  auto d = graphics::CGImageDestination::createWithData(type);
  d->addImage(image);
  EXPECT_TRUE(d->finalize());
  return d->data();
}

// A PNG whose header claims a picture of the given size and whose data is missing: only a
// decoder that trusts the header before the size check would get anywhere with it.
std::vector<uint8_t> claimedPNG(uint32_t width, uint32_t height) {
  std::vector<uint8_t> out{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  auto be32 = [&](uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(uint8_t(v >> s));
  };
  std::vector<uint8_t> ihdr{'I', 'H', 'D', 'R'};
  for (uint32_t v : {width, height})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(uint8_t(v >> s));
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  be32(13);
  out.insert(out.end(), ihdr.begin(), ihdr.end());
  be32(uint32_t(crc32(0, ihdr.data(), uInt(ihdr.size()))));
  return out;
}

std::optional<std::pair<int, int>> pngSize(const std::vector<uint8_t>& data) {
  auto source = graphics::CGImageSource::createWithData(data);
  if (!source || source->type() != graphics::kUTTypePNG) return std::nullopt;
  return source->pixelSize(0);
}

class HostClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir / "share/docs");
    std::filesystem::create_directories(dir / "outside");
    std::ofstream(dir / "share/docs/a.txt") << "a";
    std::ofstream(dir / "outside/secret.txt") << "gizli";
    ::symlink((dir / "outside").c_str(), (dir / "share/escape").c_str());
    const nlohmann::json list = nlohmann::json::array({{{"name", "Ortak"}, {"path", dir / "share"}, {"readOnly", false}}});
    shares = HostClipboard::shares(kelto::ShareSettings::shares({{"HV_SHARES", list.dump()}}, dir.path()));
  }
  base::testing::ScratchDir dir{"host-clipboard"};
  std::vector<davoz::ClipboardFiles::Share> shares;
  FakePasteboard board;
};

TEST_F(HostClipboardTest, EveryImageBecomesABoundedPNG) {
  auto fromTIFF = HostClipboard::pngFromImageData(encoded(40, 30, graphics::kUTTypeTIFF));
  ASSERT_TRUE(fromTIFF);
  EXPECT_EQ(pngSize(*fromTIFF), std::make_pair(40, 30));
  auto decoded = graphics::CGImageSource::createWithData(*fromTIFF)->createImageAtIndex(0);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->layout(), graphics::PixelLayout::premultipliedBGRA);
  EXPECT_EQ(decoded->pixel(5, 5), (std::array<uint8_t, 4>{10, 0, 0, 255}));

  // 5000 × 4000 is 20,000,000 pixels: refused from the header alone.
  EXPECT_FALSE(HostClipboard::pngFromImageData(claimedPNG(5000, 4000)));
  EXPECT_FALSE(HostClipboard::pngFromImageData(claimedPNG(0, 10)));
  const std::vector<uint8_t> text{'h', 'e', 'l', 'l', 'o'};
  EXPECT_FALSE(HostClipboard::pngFromImageData(text));
  EXPECT_FALSE(HostClipboard::pngFromImageData({}));
}

TEST_F(HostClipboardTest, FilesInsideAShareTravelAsShareRelativePathsWithoutTheImage) {
  board.setString("metin");
  board.writeFileURLs({dir / "share/docs/a.txt", dir / "outside/secret.txt"});
  board.setData(encoded(4, 4, graphics::kUTTypePNG), HostPasteboard::typePNG);
  const ClipboardContent inside = HostClipboard::readHostPasteboard(board, shares);
  EXPECT_EQ(inside.text, "metin");
  EXPECT_EQ(inside.files, (std::vector<std::string>{"Ortak/docs/a.txt"}));
  EXPECT_FALSE(inside.png);

  // Only files outside every share: no files, the image instead.
  board.writeFileURLs({dir / "outside/secret.txt"});
  const ClipboardContent outside = HostClipboard::readHostPasteboard(board, shares);
  EXPECT_FALSE(outside.files);
  ASSERT_TRUE(outside.png);
  EXPECT_EQ(pngSize(*outside.png), std::make_pair(4, 4));

  // An agent without rich clipboard reads the text alone.
  EXPECT_EQ(HostClipboard::readPasteboard(false, board, shares), (ClipboardContent{"metin", std::nullopt, std::nullopt}));
}

TEST_F(HostClipboardTest, TIFFOnlyImagesAreReadAsPNG) {
  board.setData(encoded(8, 6, graphics::kUTTypeTIFF), HostPasteboard::typeTIFF);
  const ClipboardContent content = HostClipboard::readHostPasteboard(board, {});
  ASSERT_TRUE(content.png);
  EXPECT_EQ(pngSize(*content.png), std::make_pair(8, 6));
}

TEST_F(HostClipboardTest, GuestContentIsWrittenWithTIFFAndOnlyExistingFilesInsideTheShare) {
  const auto png = encoded(12, 9, graphics::kUTTypePNG);
  ClipboardContent content{"konuk", png,
                           std::vector<std::string>{"Ortak/docs/a.txt", "Ortak/missing.txt", "Ortak/escape/secret.txt",
                                                    "Ortak/../outside/secret.txt", "Yok/a.txt"}};
  HostClipboard::writeHostPasteboard(content, board, shares);
  EXPECT_EQ(board.string(), "konuk");
  EXPECT_EQ(board.fileURLs(), (std::vector<std::string>{davoz::ClipboardFiles::realPath(dir / "share/docs/a.txt")}));
  EXPECT_EQ(board.data(HostPasteboard::typePNG), png);
  auto tiff = board.data(HostPasteboard::typeTIFF);
  ASSERT_TRUE(tiff);
  auto source = graphics::CGImageSource::createWithData(*tiff);
  ASSERT_TRUE(source);
  EXPECT_EQ(source->type(), graphics::kUTTypeTIFF);
  EXPECT_EQ(source->pixelSize(0), std::make_pair(12, 9));
}

TEST_F(HostClipboardTest, AnOversizedGuestPictureIsNeverDecoded) {
  const auto huge = claimedPNG(8192, 8192);
  HostClipboard::writeHostPasteboard(ClipboardContent{std::nullopt, huge, std::nullopt}, board, shares);
  EXPECT_EQ(board.data(HostPasteboard::typePNG), huge);
  EXPECT_FALSE(board.data(HostPasteboard::typeTIFF));
}

TEST_F(HostClipboardTest, ContentWithoutExistingFilesLeavesThePasteboardCleared) {
  board.setString("eski");
  HostClipboard::writeHostPasteboard(ClipboardContent{std::nullopt, std::nullopt, std::vector<std::string>{"Ortak/yok.txt"}},
                                     board, shares);
  EXPECT_FALSE(board.string());
  EXPECT_TRUE(board.fileURLs().empty());
}

TEST_F(HostClipboardTest, TheUIPasteboardCarriesTheContent) {
  auto general = generalPasteboard();
  const auto before = general->changeCount();
  HostClipboard::writeHostPasteboard(ClipboardContent{"genel", std::nullopt, std::vector<std::string>{"Ortak/docs/a.txt"}},
                                     *general, shares);
  EXPECT_GT(general->changeCount(), before);
  EXPECT_EQ(ui::NSPasteboard::general().stringForType(), "genel");
  const auto read = HostClipboard::readHostPasteboard(*general, shares);
  EXPECT_EQ(read.text, "genel");
  EXPECT_EQ(read.files, (std::vector<std::string>{"Ortak/docs/a.txt"}));
}

}  // namespace
}  // namespace pivla
