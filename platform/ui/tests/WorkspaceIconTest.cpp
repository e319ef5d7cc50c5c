// The icon of a file or folder as the file manager shows it: drawn, at the asked size, different
// for a folder and a file, and there even for a path that is gone.
#include "platform/ui/WorkspaceIcon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/ui/tests/UITestSupport.h"

namespace {

namespace fs = std::filesystem;
using uitest::UITest;

// How many pixels of the image are not fully transparent.
size_t inked(const ui::NSImage& image) {
  size_t n = 0;
  for (int y = 0; y < image.pixelsHigh(); ++y)
    for (int x = 0; x < image.pixelsWide(); ++x)
      n += image.bytes()[size_t(y) * size_t(image.bytesPerRow()) + size_t(x) * 4 + 3] != 0;
  return n;
}

class WorkspaceIconTest : public UITest {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("workspace-icon-" + std::to_string(getpid()));
    fs::create_directories(dir / "klasör");
    std::ofstream(dir / "not.txt") << "metin";
  }
  void TearDown() override { fs::remove_all(dir); }
  fs::path dir;
};

TEST_F(WorkspaceIconTest, FoldersAndFilesHaveTheirOwnDrawnIcon) {
  auto folder = ui::iconForFile((dir / "klasör").string());
  auto file = ui::iconForFile((dir / "not.txt").string(), 32);
  auto gone = ui::iconForFile((dir / "yok").string());
  for (auto* image : {folder.get(), file.get(), gone.get()}) {
    ASSERT_TRUE(image);
    EXPECT_GT(inked(*image), 0u);
  }
  EXPECT_EQ(folder->size(), (CGSize{16, 16}));
  EXPECT_EQ(file->size(), (CGSize{32, 32}));
  auto file16 = ui::iconForFile((dir / "not.txt").string());
  EXPECT_NE(folder->bytes(), file16->bytes());
}

}  // namespace
