/*
 * Drives the general pasteboard and privately named ones through writes and reads, and compares
 * the general one with the clipboard Qt holds. Text goes in on either side and is read on the
 * other, so both directions of the bridge are covered. The change count ties the checks together:
 * it has to grow when the content changes and stay put on a pasteboard that was not written. The
 * general pasteboard is shared by the tests, so each clears it before writing.
 */
#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QUrl>

#include "platform/ui/Pasteboard.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class PasteboardTest : public UITest {};

TEST_F(PasteboardTest, RoundTripsThroughTheSessionClipboard) {
  auto& pb = NSPasteboard::general();
  int64_t before = pb.changeCount();
  int64_t cleared = pb.clearContents();
  EXPECT_GT(cleared, before);
  ASSERT_TRUE(pb.setString("Merhaba dünya ğüşiöç"));
  // Adds a second type beside the text instead of replacing it, as both are read back below. The 0
  // and 255 bytes would be lost or changed if the data were handled as text.
  ASSERT_TRUE(pb.setData({0, 1, 2, 255}, "com.kelto.test"));
  EXPECT_GT(pb.changeCount(), cleared);
  EXPECT_EQ(pb.stringForType(), "Merhaba dünya ğüşiöç");
  EXPECT_EQ(pb.dataForType("com.kelto.test"), (std::vector<uint8_t>{0, 1, 2, 255}));
  auto types = pb.types();
  EXPECT_NE(std::find(types.begin(), types.end(), NSPasteboardTypeString), types.end());
  EXPECT_NE(std::find(types.begin(), types.end(), "com.kelto.test"), types.end());
  // Other programs see the text on the real clipboard.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "Merhaba dünya ğüşiöç");

  // Another program's copy replaces it and moves the change count.
  int64_t mine = pb.changeCount();
  // setText replaces the clipboard's whole content, so the custom type written above has to vanish
  // along with the old text.
  QGuiApplication::clipboard()->setText("başkası");
  EXPECT_GT(pb.changeCount(), mine);
  EXPECT_EQ(pb.stringForType(), "başkası");
  EXPECT_FALSE(pb.dataForType("com.kelto.test"));
}

TEST_F(PasteboardTest, FileURLsReadBackAsPathsOnly) {
  auto& pb = NSPasteboard::general();
  pb.clearContents();
  ASSERT_TRUE(pb.writeFileURLs({"/tmp/a b.txt", "/tmp/ç.iso"}));
  EXPECT_EQ(pb.readFileURLs(), (std::vector<std::string>{"/tmp/a b.txt", "/tmp/ç.iso"}));
  // Web addresses on the clipboard are not files.
  auto* mime = new QMimeData();
  mime->setUrls({QUrl("https://example.com/x"), QUrl::fromLocalFile("/tmp/y")});
  // The clipboard takes ownership of the mime object, so the test must not delete it.
  QGuiApplication::clipboard()->setMimeData(mime);
  EXPECT_EQ(pb.readFileURLs(), (std::vector<std::string>{"/tmp/y"}));
  pb.clearContents();
  EXPECT_FALSE(pb.stringForType());
  EXPECT_TRUE(pb.readFileURLs().empty());
}

// A pasteboard with a unique name keeps its items to itself: the clipboard, the general
// pasteboard and other private ones do not see them.
TEST_F(PasteboardTest, APrivatePasteboardSharesNothing) {
  auto& general = NSPasteboard::general();
  general.clearContents();
  ASSERT_TRUE(general.setString("genel"));
  const int64_t generalCount = general.changeCount();

  auto mine = NSPasteboard::withUniqueName();
  auto other = NSPasteboard::withUniqueName();
  ASSERT_NE(mine.get(), other.get());
  EXPECT_TRUE(mine->types().empty());
  EXPECT_FALSE(mine->stringForType()) << "the general pasteboard's text";
  // The paths come back percent-decoded: %20 becomes a space and %C3%A7 becomes ç. The https entry
  // is dropped, so three URLs give two paths in their written order.
  ASSERT_TRUE(mine->writeURLs({"file:///tmp/a%20b", "https://example.com/x", "file:///tmp/%C3%A7"}));
  EXPECT_EQ(mine->readFileURLs(), (std::vector<std::string>{"/tmp/a b", "/tmp/ç"}));
  ASSERT_TRUE(mine->setString("özel"));
  EXPECT_EQ(mine->stringForType(), "özel");
  // An exact count can be expected here because no other program writes to this pasteboard: the
  // two writes bring it to 2 and the clear below returns 3.
  EXPECT_EQ(mine->changeCount(), 2);

  EXPECT_TRUE(other->readFileURLs().empty());
  EXPECT_FALSE(other->stringForType());
  EXPECT_EQ(general.stringForType(), "genel");
  EXPECT_TRUE(general.readFileURLs().empty());
  EXPECT_EQ(general.changeCount(), generalCount);
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), "genel");

  EXPECT_EQ(mine->clearContents(), 3);
  EXPECT_TRUE(mine->readFileURLs().empty());
  EXPECT_EQ(general.stringForType(), "genel");
}

}  // namespace
