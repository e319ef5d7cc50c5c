// The properties sheet on its own: what OK hands on after the naming rule's trimming, and how the
// date row is drawn.
#include "tavrin/snapshots/SnapshotPropertiesSheet.h"

#include <gtest/gtest.h>

#include "tavrin/assistant/FormLayout.h"
#include "tavrin/assistant/tests/TavrinTestSupport.h"

namespace {

using namespace tavrintest;
using tavrin::SnapshotPropertiesSheet;

class SnapshotPropertiesSheetTest : public TavrinUITest {
 protected:
  void SetUp() override {
    host = ui::NSWindow::make(CGRect(100, 100, 700, 500), ui::NSWindowStyle::titled);
    host->makeKeyAndOrderFront();
  }
  std::shared_ptr<SnapshotPropertiesSheet> open(SnapshotPropertiesSheet::Mode mode,
                                                std::optional<kelto::SnapshotTime> date) {
    auto s = SnapshotPropertiesSheet::make(mode, "Ad", "", date, [this](const std::string& name, const std::string& notes) {
      done.push_back({name, notes});
    });
    s->present(host);
    driver.settle();
    return s;
  }
  static std::shared_ptr<ui::NSTextField> findLabel(ui::NSView& view, const std::string& text) {
    for (auto& sub : view.subviews()) {
      if (auto l = std::dynamic_pointer_cast<ui::NSTextField>(sub); l && !l->isEditable() && l->stringValue() == text)
        return l;
      if (auto found = findLabel(*sub, text)) return found;
    }
    return nullptr;
  }
  std::shared_ptr<ui::NSWindow> host;
  std::vector<std::pair<std::string, std::string>> done;
};

TEST_F(SnapshotPropertiesSheetTest, OKPassesTheNameTrimmedAsTheRuleTrimsIt) {
  struct Case {
    std::string typed, passed;
  };
  // The rule trims all Unicode white space and line breaks, so OK must too: otherwise a name the
  // rule accepted would be stored with what it ignored.
  const std::vector<Case> cases{
      {"  Önce  ", "Önce"},
      {"\tÖnce\r\n", "Önce"},
      {"\u00a0Güncellemeden önce\u3000", "Güncellemeden önce"},  // no-break and ideographic spaces
      {"\u2028Önce\u2029", "Önce"},                                // line and paragraph separators
      {"\u0085Önce\u2003", "Önce"},                                // next line, em space
      {"İki  kelime", "İki  kelime"},                              // inside, nothing changes
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.typed);
    done.clear();
    auto s = open(SnapshotPropertiesSheet::Mode::take, std::nullopt);
    s->nameField->setStringValue(c.typed);
    s->notesView->setString("  satır\n");
    s->validate();
    ASSERT_TRUE(s->okButton->isEnabled());
    s->ok();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].first, c.passed);
    EXPECT_EQ(done[0].second, "  satır\n");  // notes unchanged
    EXPECT_FALSE(host->attachedSheet());
  }
  // Nothing but such white space is an empty name: refused, with the sheet kept.
  auto s = open(SnapshotPropertiesSheet::Mode::take, std::nullopt);
  done.clear();
  s->nameField->setStringValue("\u00a0\u2028 ");
  s->ok();
  EXPECT_TRUE(done.empty());
  EXPECT_FALSE(s->okButton->isEnabled());
  EXPECT_TRUE(host->attachedSheet());
}

TEST_F(SnapshotPropertiesSheetTest, TheDateIsShownInTheSecondaryLabelColour) {
  const auto date = std::chrono::system_clock::from_time_t(1750000000);
  for (auto mode : {SnapshotPropertiesSheet::Mode::take, SnapshotPropertiesSheet::Mode::edit}) {
    auto s = open(mode, date);
    ASSERT_TRUE(s->dateLabel);
    EXPECT_EQ(s->dateLabel->stringValue(), kelto::SnapshotNaming::formatted(date));
    EXPECT_EQ(s->dateLabel->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
    // Its caption keeps the colour of the other captions.
    EXPECT_NE(s->dateCaption->textColor(), tavrin::SystemColor::secondaryLabel.resolved());
    s->cancel();
  }
  auto undated = open(SnapshotPropertiesSheet::Mode::edit, std::nullopt);
  EXPECT_FALSE(undated->dateLabel);
  undated->cancel();
}

TEST_F(SnapshotPropertiesSheetTest, TheTakeHintNamesTheFileClonesTheSnapshotIsKeptAs) {
  auto s = open(SnapshotPropertiesSheet::Mode::take, std::nullopt);
  ASSERT_TRUE(s->hintLabel);
  EXPECT_EQ(s->hintLabel->stringValue(),
            "Disk, NVRAM ve ayarlar dosya klonuyla saklanır; varsa son ekran önizlemesi küçük resim olur.");
  s->cancel();
}

// Each caption stands on the first baseline of its value: "Açıklama:" on the notes box's first
// line (not halfway down the box), the name's caption on the field's text.
TEST_F(SnapshotPropertiesSheetTest, CaptionsStandOnTheFirstBaselineOfTheirValues) {
  auto baselineInWindow = [](const ui::NSView& view) {
    const CGRect r = view.convertRectToView(view.bounds(), nullptr);
    return r.maxY() - view.firstBaselineOffsetFromTop();
  };
  auto s = open(SnapshotPropertiesSheet::Mode::edit, std::chrono::system_clock::from_time_t(1750000000));
  s->notesView->setString("İlk satır\nikinci satır");
  auto content = s->panel->contentView();
  const std::vector<std::pair<std::string, std::shared_ptr<ui::NSView>>> rows{
      {"Açıklama:", s->notesView}, {"Anlık Görüntü Adı:", s->nameField}, {"Oluşturulma:", s->dateLabel}};
  for (const auto& [text, value] : rows) {
    SCOPED_TRACE(text);
    auto caption = findLabel(*content, text);
    ASSERT_TRUE(caption);
    EXPECT_NEAR(baselineInWindow(*caption), baselineInWindow(*value), 0.5);
  }
  // The notes box's first line lies near its top: a caption halfway down the box is off it.
  EXPECT_LT(s->notesView->firstBaselineOffsetFromTop(), s->notesView->frame().height() / 3);
  s->cancel();
}

// The buttons end at the form's right margin, as the notes box does: OK stands at the edge.
TEST_F(SnapshotPropertiesSheetTest, OKStandsAtTheRightEdgeOfTheForm) {
  for (auto mode : {SnapshotPropertiesSheet::Mode::edit, SnapshotPropertiesSheet::Mode::take}) {
    auto s = open(mode, std::chrono::system_clock::from_time_t(1750000000));
    const double width = s->panel->contentView()->bounds().width();
    const CGRect ok = s->okButton->convertRectToView(s->okButton->bounds(), nullptr);
    const CGRect cancel = s->cancelButton->convertRectToView(s->cancelButton->bounds(), nullptr);
    EXPECT_NEAR(ok.maxX(), width - 20, 0.5);
    EXPECT_NEAR(cancel.maxX(), ok.minX() - 10, 0.5);
    s->cancel();
  }
}

}  // namespace
