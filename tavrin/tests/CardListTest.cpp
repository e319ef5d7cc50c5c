#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/TestLoop.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Event.h"
#include "platform/ui/ViewDisplay.h"
#include "platform/ui/Window.h"
#include "tavrin/VMCardView.h"

namespace {

using namespace tavrin;

class CardListTest : public ::testing::Test {
 protected:
  runloop::TestLoop loop;
  std::shared_ptr<ui::NSView> host = ui::NSView::make(CGRect(0, 0, 600, 400));
  std::shared_ptr<CardListView> list = CardListView::make();

  std::vector<std::shared_ptr<VMCardView>> cards(size_t n, bool compact) {
    std::vector<std::shared_ptr<VMCardView>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(VMCardView::make("/vm/" + std::to_string(i) + ".vm", compact));
    return out;
  }
};

TEST_F(CardListTest, LargeCardsStackWithInsetsAndSpacing) {
  host->addSubview(list);
  list->setCards(cards(3, false));
  EXPECT_EQ(list->cards()[0]->frame(), CGRect(16, 8, 568, 136));
  EXPECT_EQ(list->cards()[1]->frame(), CGRect(16, 152, 568, 136));
  EXPECT_EQ(list->cards()[2]->frame(), CGRect(16, 296, 568, 136));
  EXPECT_EQ(list->contentHeight(), 440);
}

TEST_F(CardListTest, CompactCardsAndTheEdges) {
  host->addSubview(list);
  list->compact = true;
  list->setCards(cards(10, true));
  EXPECT_EQ(list->cards()[1]->frame().minY(), 62);
  EXPECT_EQ(list->contentHeight(), 548);
  EXPECT_EQ(CardListView::contentHeight(0, false), 16);
  auto narrow = ui::NSView::make(CGRect(0, 0, 20, 100));
  auto other = CardListView::make();
  narrow->addSubview(other);
  other->setCards(cards(1, false));
  EXPECT_EQ(other->cards()[0]->frame().width(), 0);
}

TEST_F(CardListTest, ArrowsMoveAndReturnActs) {
  std::vector<int> moves;
  int returns = 0;
  list->onMove = [&](int step) { moves.push_back(step); };
  list->onReturn = [&] { ++returns; };
  for (uint16_t code : {123, 126, 124, 125, 36, 76, 0 /* a letter */}) {
    ui::NSEvent e;
    e.type = ui::NSEventType::keyDown;
    e.keyCode = code;
    list->keyDown(e);
  }
  EXPECT_EQ(moves, (std::vector<int>{-1, -1, 1, 1}));
  EXPECT_EQ(returns, 2);
}

TEST_F(CardListTest, CardClicksSelectAndDoubleClickRunsThePrimaryAction) {
  auto card = VMCardView::make("/vm/a.vm", false);
  std::vector<std::string> calls;
  card->onSelect = [&] { calls.push_back("select"); };
  card->onPrimary = [&] { calls.push_back("primary"); };
  card->onStop = [&] { calls.push_back("stop"); };
  ui::NSEvent click;
  click.type = ui::NSEventType::leftMouseDown;
  click.clickCount = 1;
  card->mouseDown(click);
  click.clickCount = 2;
  card->mouseDown(click);
  card->stopPressed();
  EXPECT_EQ(calls, (std::vector<std::string>{"select", "select", "primary", "select", "stop"}));
}

TEST_F(CardListTest, AFreshCardShowsAStoppedVMWithHiddenControls) {
  auto card = VMCardView::make("/vm/a.vm", false);
  EXPECT_EQ(card->state().kind, kelto::RunnerState::stopped);
  EXPECT_EQ(card->playButton()->alphaValue(), 0);
  EXPECT_EQ(card->actions()->alphaValue(), 0);
  EXPECT_TRUE(card->nameLabel()->stringValue().empty());
  EXPECT_TRUE(card->playDisc()->isHidden());
  card->setHovering(true);
  EXPECT_EQ(card->playButton()->alphaValue(), 1);
  EXPECT_EQ(card->actions()->alphaValue(), 1);
  // The white play symbol shows on its dark disc, not on the toolkit's light button face.
  EXPECT_FALSE(card->playButton()->isBordered());
  EXPECT_FALSE(card->playDisc()->isHidden());
  EXPECT_EQ(card->playDisc()->alphaValue(), 1);
  EXPECT_EQ(card->playDisc()->frame(), card->playButton()->frame());
  ASSERT_TRUE(card->playDisc()->layer()->backgroundColor);
  EXPECT_LT(card->playDisc()->layer()->backgroundColor->red, 0.2);
  EXPECT_GT(card->playDisc()->layer()->backgroundColor->alpha, 0.3);
  // Invisible controls let clicks through to the card.
  card->setHovering(false);
  auto at = card->actions()->frame().origin;
  EXPECT_EQ(card->hitTest(CGPoint{at.x + 4, at.y + 4}), card);
}

TEST_F(CardListTest, ThePointerFadesTheOverlayAndTheRowInAndOut) {
  auto card = VMCardView::make("/vm/a.vm", false);
  card->setHovering(true);
  // The values land at once; what is drawn follows over 0.15 s.
  EXPECT_EQ(card->playButton()->alphaValue(), 1);
  EXPECT_EQ(card->actions()->alphaValue(), 1);
  EXPECT_FALSE(card->actions()->isHidden());
  EXPECT_LT(card->actions()->presentationAlpha(), 0.5);
  loop.advance(0.075);
  EXPECT_GT(card->actions()->presentationAlpha(), 0.2);
  EXPECT_LT(card->actions()->presentationAlpha(), 1);
  loop.advance(0.1);
  EXPECT_EQ(card->actions()->presentationAlpha(), 1);
  EXPECT_EQ(card->playButton()->presentationAlpha(), 1);
  // Leaving: the row stays in sight while it fades, then is put away.
  card->setHovering(false);
  EXPECT_EQ(card->actions()->alphaValue(), 0);
  EXPECT_FALSE(card->actions()->isHidden());
  loop.advance(0.075);
  EXPECT_GT(card->actions()->presentationAlpha(), 0);
  loop.advance(0.1);
  EXPECT_EQ(card->actions()->presentationAlpha(), 0);
  EXPECT_TRUE(card->actions()->isHidden());
  EXPECT_TRUE(card->playDisc()->isHidden());
  // Back under the pointer before a fade-out ends: the late end leaves the row in sight.
  card->setHovering(true);
  card->setHovering(false);
  card->setHovering(true);
  loop.advance(0.3);
  EXPECT_FALSE(card->actions()->isHidden());
  EXPECT_EQ(card->actions()->presentationAlpha(), 1);
}

TEST_F(CardListTest, ActionButtonsAreRoundBorderlessFacesThatFadeWhenDisabled) {
  auto card = VMCardView::make("/vm/a.vm", false);
  card->setHovering(true);
  const std::vector<std::shared_ptr<ui::NSButton>> row{card->startButton(), card->suspendButton(), card->stopButton(),
                                                       card->settingsButton(), card->moreButton()};
  ASSERT_EQ(card->actionFaces().size(), row.size());
  // A stopped VM: start, settings and more can be pressed, suspend and stop cannot.
  const bool enabled[] = {true, false, false, true, true};
  for (size_t i = 0; i < row.size(); ++i) {
    const auto& face = card->actionFaces()[i];
    SCOPED_TRACE(row[i]->toolTip());
    EXPECT_FALSE(row[i]->isBordered());
    EXPECT_EQ(row[i]->superview(), face);
    EXPECT_EQ(row[i]->frame(), CGRect(0, 0, 32, 32));
    EXPECT_EQ(face->superview(), card->actions());
    EXPECT_EQ(face->frame(), CGRect(40.0 * double(i), 0, 32, 32));
    EXPECT_DOUBLE_EQ(face->layer()->cornerRadius, 16);
    EXPECT_EQ(row[i]->isEnabled(), enabled[i]);
    ASSERT_TRUE(face->layer()->backgroundColor);
    EXPECT_DOUBLE_EQ(face->layer()->backgroundColor->alpha, enabled[i] ? 0.08 : 0.04);
    EXPECT_TRUE(row[i]->image);
  }
  // Running: stop and suspend come alive, their faces with them.
  kelto::VMBundle bundle;
  bundle.url = "/nonexistent/A.vm";
  bundle.config.name = "A";
  card->update(bundle, kelto::VMRunner::State::running(42), std::nullopt);
  for (size_t i : {size_t(1), size_t(2)}) {
    EXPECT_TRUE(row[i]->isEnabled());
    EXPECT_DOUBLE_EQ(card->actionFaces()[i]->layer()->backgroundColor->alpha, 0.08);
  }
  // A click on a face's middle reaches its button.
  auto face = card->actionFaces()[3];
  CGPoint middle{card->actions()->frame().minX() + face->frame().midX(), card->actions()->frame().minY() + 16};
  EXPECT_EQ(card->hitTest(middle), card->settingsButton());
}

TEST_F(CardListTest, ASelectedCardFollowsItsWindowsKeyState) {
  auto window = ui::NSWindow::make(CGRect(0, 0, 640, 200), ui::NSWindowStyle::titled);
  auto other = ui::NSWindow::make(CGRect(0, 0, 100, 100), ui::NSWindowStyle::titled);
  auto card = VMCardView::make("/vm/a.vm", false);
  window->contentView()->addSubview(card);
  card->setSelected(true);
  auto alpha = [&] { return card->layer()->backgroundColor.value_or(ui::NSColor::clear()).alpha; };
  window->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18) << "selected in the key window: the accent";
  other->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.08) << "the window went to the background, the card with it";
  window->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18);
  // Out of the window it listens no more.
  card->removeFromSuperview();
  other->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18);
}

TEST_F(CardListTest, CardsTakeTheOtherShadesWhenTheAppearanceChanges) {
  using graphics::SystemColor;
  using ui::NSAppearanceName;
  ui::setAppearance(NSAppearanceName::aqua);
  auto window = ui::NSWindow::make(CGRect(0, 0, 640, 200), ui::NSWindowStyle::titled);
  auto selected = VMCardView::make("/vm/a.vm", false), hovered = VMCardView::make("/vm/b.vm", false);
  window->contentView()->addSubview(selected);
  window->contentView()->addSubview(hovered);
  window->makeKeyAndOrderFront();
  selected->setSelected(true);
  hovered->setHovering(true);
  for (auto a : {NSAppearanceName::darkAqua, NSAppearanceName::aqua}) {
    ui::setAppearance(a);
    loop.runUntilIdle();
    auto accent = ui::systemColor(SystemColor::controlAccent, a), label = ui::systemColor(SystemColor::label, a);
    EXPECT_EQ(selected->layer()->backgroundColor, (ui::NSColor{accent.red, accent.green, accent.blue, 0.18}));
    EXPECT_EQ(hovered->layer()->backgroundColor, (ui::NSColor{label.red, label.green, label.blue, 0.05}));
    // The guest-system line is secondary text.
    EXPECT_EQ(selected->osLabel()->textColor(), ui::systemColor(SystemColor::secondaryLabel, a));
  }
  ui::setAppearance(std::nullopt);
}

TEST_F(CardListTest, TheCardIsOneButtonForAssistiveTechnologies) {
  auto card = VMCardView::make("/vm/a.vm", false);
  EXPECT_EQ(card->accessibilityRole(), ui::NSAccessibilityRole::button);
  kelto::VMBundle bundle;
  bundle.url = "/nonexistent/Oyun.vm";
  bundle.config.name = "Oyun";
  bundle.config.disposable = true;
  card->update(bundle, kelto::VMRunner::State::stopped(), std::nullopt);
  // The disposable note stays on the visible line only.
  EXPECT_EQ(card->accessibilityLabel(), "Oyun, Windows 11, Durdu");
  EXPECT_EQ(card->playButton()->accessibilityLabel(), "Başlat");
  card->update(bundle, kelto::VMRunner::State::shuttingDown(7), std::nullopt);
  EXPECT_EQ(card->playButton()->accessibilityLabel(), "Pencereyi Öne Getir");
  EXPECT_EQ(card->stopButton()->accessibilityLabel(), "Hemen Kapat");
  EXPECT_EQ(card->settingsButton()->accessibilityLabel(), "Ayarlar");
}


// A preview file of one colour (blue, green, red, alpha bytes), 16 × 10 pixels.
void writePreview(const std::string& path, std::array<uint8_t, 4> bgra) {
  auto bitmap = graphics::CGBitmapContext::create(16, 10, graphics::PixelLayout::premultipliedBGRA);
  ASSERT_TRUE(bitmap);
  auto data = bitmap->data();
  for (size_t i = 0; i + 4 <= data.size(); i += 4) std::copy(bgra.begin(), bgra.end(), data.begin() + long(i));
  bitmap->markDirty();
  auto out = graphics::CGImageDestination::createWithURL(path, graphics::kUTTypePNG);
  ASSERT_TRUE(out);
  out->addImage(bitmap->makeImage());
  ASSERT_TRUE(out->finalize());
}

TEST_F(CardListTest, ANewPreviewDissolvesIntoTheOldOneInAQuarterSecond) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(::testing::TempDir()) / ("card-preview-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string preview = (dir / "preview.png").string();
  auto card = VMCardView::make((dir / "a.vm").string(), false);
  host->addSubview(card);
  card->setFrame(CGRect(0, 0, 600, VMCardView::rowHeight));
  // The decode runs on the card's own queue; its result comes back through the main queue.
  auto decoded = [&](auto done) {
    for (int i = 0; i < 500 && !done(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      loop.runUntilIdle();
    }
    return done();
  };
  auto middle = [&] {
    auto shot = ui::cacheDisplay(*card->thumb());
    const uint8_t* p = shot->bytes().data() + size_t(shot->pixelsHigh() / 2) * size_t(shot->bytesPerRow()) +
                       size_t(shot->pixelsWide() / 2) * 4;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  writePreview(preview, {0, 0, 255, 255});
  card->reloadPreview(preview);
  ASSERT_TRUE(decoded([&] { return card->thumb()->image() != nullptr; }));
  // The first picture shows at once, filling the box.
  EXPECT_TRUE(card->thumb()->layer()->animationKeys().empty());
  EXPECT_EQ(card->thumb()->layer()->contentsGravity, ui::kCAGravityResizeAspectFill);
  EXPECT_EQ(middle()[2], 255);
  EXPECT_TRUE(card->placeholderIcon()->isHidden());

  auto first = card->thumb()->image();
  writePreview(preview, {255, 0, 0, 255});
  fs::last_write_time(preview, fs::last_write_time(preview) + std::chrono::seconds(5));
  card->reloadPreview(preview);
  ASSERT_TRUE(decoded([&] { return card->thumb()->image() != first; }));
  EXPECT_EQ(card->thumb()->layer()->animationKeys(), std::vector<std::string>{"fade"});
  loop.advance(0.126);  // just past the step drawn halfway
  auto mid = middle();
  EXPECT_NEAR(mid[2], 128, 10) << "half the old red is left";
  EXPECT_NEAR(mid[0], 128, 10) << "half the new blue has come in";
  loop.advance(0.13);
  EXPECT_TRUE(card->thumb()->layer()->animationKeys().empty());
  EXPECT_EQ(middle()[0], 255);
  EXPECT_EQ(middle()[2], 0);

  // The picture going away shows the placeholder at once, without a fade.
  fs::remove(preview);
  card->reloadPreview(preview);
  EXPECT_FALSE(card->thumb()->image());
  EXPECT_TRUE(card->thumb()->layer()->animationKeys().empty());
  EXPECT_FALSE(card->placeholderIcon()->isHidden());
  fs::remove_all(dir);
}

}  // namespace
