// The clone sheet's texts stand whole: its note, wrapped at its width, has the lines it needs,
// clear of the name field below it and of the title above it.
#include <gtest/gtest.h>

#include "platform/ui/Application.h"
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

}  // namespace
