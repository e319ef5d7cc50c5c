// The clone sheet's texts stand whole: its note, wrapped at its width, has the lines it needs,
// clear of the name field below it and of the title above it.
#include <gtest/gtest.h>

#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "platform/ui/Window.h"
#include "tavrin/CloneSheet.h"

namespace {

TEST(CloneSheetTest, TheNoteHasEveryLineItsSentenceNeeds) {
  ui::NSApplication::shared();
  kelto::VMBundle bundle;
  bundle.config.name = "Windows 11";
  auto sheet = tavrin::CloneSheet::make(bundle, "Windows 11 2", [](const std::string&) { return std::nullopt; });
  std::shared_ptr<ui::NSTextField> note, title;
  for (auto& v : sheet->panel()->contentView()->subviews())
    if (auto t = std::dynamic_pointer_cast<ui::NSTextField>(v)) {
      if (t->stringValue().find("Disk ve NVRAM dosya klonuyla anında kopyalanır;") != std::string::npos) note = t;
      if (t->stringValue().find("klonla") != std::string::npos) title = t;
    }
  ASSERT_TRUE(note && title);
  // The same sentence in the same font, laid out at the note's width.
  auto measure = ui::NSTextField::labelWithString(note->stringValue());
  measure->setFont(note->font());
  measure->setWraps(true);
  measure->setPreferredMaxLayoutWidth(note->frame().width());
  EXPECT_GE(note->frame().height(), measure->fittingSize().height) << "the sentence is cut";
  EXPECT_GE(note->frame().minY(), sheet->field()->frame().maxY());
  EXPECT_LE(note->frame().maxY(), title->frame().minY());
  EXPECT_LE(title->frame().maxY(), sheet->panel()->contentView()->frame().height());
}

// Return in the name field clones under the name typed, Escape cancels, and Return with a name
// that is refused leaves the sheet open; the window manager shows the sheet's own title.
TEST(CloneSheetTest, ReturnConfirmsAndEscapeCancelsFromTheNameField) {
  runloop::TestLoop loop;
  testkit::UIDriver driver;
  ui::NSApplication::shared();
  kelto::VMBundle bundle;
  bundle.config.name = "Windows 11";
  auto parent = ui::NSWindow::make(CGRect(0, 0, 600, 400), ui::NSWindowStyle::titled);
  parent->makeKeyAndOrderFront();
  struct Case {
    std::string typed;
    uint16_t key;
    bool ends;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"Yeni Klon ", 36, true, "Yeni Klon"},
      {"Yeni Klon", 76, true, "Yeni Klon"},  // keypad Enter
      {"Windows 11", 36, false, std::nullopt},
      {"Yeni Klon", 53, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed + " key " + std::to_string(c.key));
    auto sheet = tavrin::CloneSheet::make(bundle, "Windows 11 2", [](const std::string& name) {
      return name == "Windows 11" ? std::optional<std::string>("Bu adda bir VM zaten var.") : std::nullopt;
    });
    EXPECT_EQ(sheet->panel()->title(), "“Windows 11” klonla");
    bool ended = false;
    std::optional<std::string> got;
    sheet->present(parent, [&](std::optional<std::string> name) {
      ended = true;
      got = name;
    });
    sheet->field()->setStringValue(c.typed);
    sheet->field()->onTextChange(c.typed);
    ASSERT_EQ(ui::NSApplication::shared().keyWindow(), sheet->panel());
    driver.pressKey(c.key);
    loop.runUntilIdle();
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(got, c.name);
    EXPECT_EQ(parent->attachedSheet() != nullptr, !c.ends);
    if (parent->attachedSheet()) parent->endSheet(sheet->panel());
  }
}

}  // namespace
