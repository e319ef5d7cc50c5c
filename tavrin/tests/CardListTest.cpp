/*
 * Drives the card list and its cards directly and checks their frames, callbacks, colours, fades
 * and preview pictures. Two clocks meet here: fades move with loop.advance on the fixture's test
 * loop, so they can be read at exact moments, while preview decodes run on another thread and need
 * real sleeps followed by loop.runUntilIdle. Pixel checks draw a view through ui::cacheDisplay and
 * read the bytes as blue, green, red, alpha. The same few sizes (8-point margins, 16-point insets,
 * 32-point buttons) recur in several tests, so changing one of them breaks more than one
 * expectation.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/CGImage.h"
#include "platform/graphics/ImageIO.h"
#include "platform/runloop/TestLoop.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/Event.h"
#include "platform/ui/ViewDisplay.h"
#include "platform/ui/Window.h"
#include "tavrin/Labels.h"
#include "tavrin/VMCardView.h"

namespace {

using namespace tavrin;

// The loop is declared first, so it is there before the views are built and, since members are
// destroyed in reverse order, is still there when they go. The list starts outside the host; a
// test that checks its layout adds it first.
class CardListTest : public ::testing::Test {
 protected:
  runloop::TestLoop loop;
  std::shared_ptr<ui::NSView> host = ui::NSView::make(CGRect(0, 0, 600, 400));
  std::shared_ptr<CardListView> list = CardListView::make();

  // The paths run /vm/0.vm, /vm/1.vm and so on, so no two cards share one. The flag sets the style
  // of the cards alone: a compact test must also set list->compact, or the list would lay them out
  // as large rows.
  std::vector<std::shared_ptr<VMCardView>> cards(size_t n, bool compact) {
    std::vector<std::shared_ptr<VMCardView>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(VMCardView::make("/vm/" + std::to_string(i) + ".vm", compact));
    return out;
  }
};

TEST_F(CardListTest, LargeCardsStackWithInsetsAndSpacing) {
  host->addSubview(list);
  list->setCards(cards(3, false));
  // The host is 600 wide, and an inset of 16 at each side leaves 568. Going down, 8 + 136 + 8 =
  // 152 starts the second card, 152 + 136 + 8 = 296 the third, and 296 + 136 + 8 = 440 closes the
  // content.
  EXPECT_EQ(list->cards()[0]->frame(), CGRect(16, 8, 568, 136));
  EXPECT_EQ(list->cards()[1]->frame(), CGRect(16, 152, 568, 136));
  EXPECT_EQ(list->cards()[2]->frame(), CGRect(16, 296, 568, 136));
  EXPECT_EQ(list->contentHeight(), 440);
}

TEST_F(CardListTest, CompactCardsAndTheEdges) {
  host->addSubview(list);
  list->compact = true;
  list->setCards(cards(10, true));
  // A compact row is 46 high with the same 8 between rows: 8 + 46 + 8 = 62 for the second card,
  // and 8 + 10 × 46 + 9 × 8 + 8 = 548 for all ten.
  EXPECT_EQ(list->cards()[1]->frame().minY(), 62);
  EXPECT_EQ(list->contentHeight(), 548);
  // With no cards the top and bottom margins are still counted, 8 + 8.
  EXPECT_EQ(CardListView::contentHeight(0, false), 16);
  // The two insets need 32 points and this host has 20, so the plain sum gives a width of −12. It
  // has to stop at 0, not go negative.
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
  // Key codes for left, up, right, down, Return and keypad Enter, in that order. Left and up both
  // step by −1, right and down by +1. The last code must reach neither callback; if it did, the
  // list of moves or the count of returns would be one too long.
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
  // A double click arrives as two presses, with clickCount 1 and then 2. Both select, and the
  // second one then runs the primary action. Stop also selects before it acts, so the owner's
  // handler finds this card already selected.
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
  // The card has not been given a bundle through update yet, so these are the values it is built
  // with: a stopped state, an empty name and transparent controls.
  EXPECT_EQ(card->state().kind, kelto::RunnerProcessState::stopped);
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
  // Bounds instead of exact values: the disc must be dark and dense enough for a white symbol to
  // stand out, and its shade may be tuned within that.
  EXPECT_LT(card->playDisc()->layer()->backgroundColor->red, 0.2);
  EXPECT_GT(card->playDisc()->layer()->backgroundColor->alpha, 0.3);
  // Invisible controls let clicks through to the card.
  card->setHovering(false);
  // No time has passed since the pointer left, so the row is still fading on screen, yet clicks
  // must already miss it. The point lies 4 points inside the row's corner, within the first
  // button's 32-point square.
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
  // alphaValue is the value the fade is heading for, presentationAlpha the one drawn at this
  // moment. Right after the change the first is already 1 and the second still near 0.
  EXPECT_LT(card->actions()->presentationAlpha(), 0.5);
  // Half of the 0.15 s. The bounds around the drawn value are wide, so the test does not depend on
  // the exact curve of the fade.
  loop.advance(0.075);
  EXPECT_GT(card->actions()->presentationAlpha(), 0.2);
  EXPECT_LT(card->actions()->presentationAlpha(), 1);
  // 0.075 + 0.1 = 0.175 s, past the end, so the drawn value must equal the target exactly.
  loop.advance(0.1);
  EXPECT_EQ(card->actions()->presentationAlpha(), 1);
  EXPECT_EQ(card->playButton()->presentationAlpha(), 1);
  // Leaving: the row stays in sight while it fades, then is put away.
  card->setHovering(false);
  EXPECT_EQ(card->actions()->alphaValue(), 0);
  // Hiding a view takes it off the screen at once, so isHidden may turn true only when the
  // fade-out has ended, which the checks after the second advance confirm.
  EXPECT_FALSE(card->actions()->isHidden());
  loop.advance(0.075);
  EXPECT_GT(card->actions()->presentationAlpha(), 0);
  loop.advance(0.1);
  EXPECT_EQ(card->actions()->presentationAlpha(), 0);
  EXPECT_TRUE(card->actions()->isHidden());
  EXPECT_TRUE(card->playDisc()->isHidden());
  // Back under the pointer before a fade-out ends: the late end leaves the row in sight.
  card->setHovering(true);
  // Out and back in without any time between, so a fade-out is overtaken by a fade-in. The 0.3 s
  // below run past the end of both: a fade-out that hid the row on ending, without regard to the
  // pointer being back, would fail here.
  card->setHovering(false);
  card->setHovering(true);
  loop.advance(0.3);
  EXPECT_FALSE(card->actions()->isHidden());
  EXPECT_EQ(card->actions()->presentationAlpha(), 1);
}

TEST_F(CardListTest, ActionButtonsAreRoundBorderlessFacesThatFadeWhenDisabled) {
  auto card = VMCardView::make("/vm/a.vm", false);
  card->setHovering(true);
  // Listed in the order of actionFaces(), since the loop below pairs buttons and faces by index. A
  // button added to or moved within the row needs the same change here and in the enabled flags.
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
    // A 32-point face and an 8-point gap make a step of 40, so the faces start at 0, 40, 80, 120
    // and 160. The button fills its face, and a radius of 16, half the side, turns the square into
    // a circle.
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
  // Indexes 1 and 2 are suspend and stop. The face colour has to be set again by update, not just
  // once when the card is built, or these two would stay at 0.04.
  for (size_t i : {size_t(1), size_t(2)}) {
    EXPECT_TRUE(row[i]->isEnabled());
    EXPECT_DOUBLE_EQ(card->actionFaces()[i]->layer()->backgroundColor->alpha, 0.08);
  }
  // A click on a face's middle reaches its button.
  auto face = card->actionFaces()[3];
  // Adds the row's origin to a point inside the row to get card coordinates: the fourth face
  // starts at 3 × 40 = 120, so its middle is 136 from the row's left edge. The pointer is still
  // over the card, so the buttons take clicks.
  CGPoint middle{card->actions()->frame().minX() + face->frame().midX(), card->actions()->frame().minY() + 16};
  EXPECT_EQ(card->hitTest(middle), card->settingsButton());
}

TEST_F(CardListTest, ASelectedCardFollowsItsWindowsKeyState) {
  auto window = ui::NSWindow::make(CGRect(0, 0, 640, 200), ui::NSWindowStyle::titled);
  auto other = ui::NSWindow::make(CGRect(0, 0, 100, 100), ui::NSWindowStyle::titled);
  auto card = VMCardView::make("/vm/a.vm", false);
  window->contentView()->addSubview(card);
  card->setSelected(true);
  // A card without a background counts as clear, with alpha 0, so a missing colour fails the
  // comparison instead of reading an empty optional.
  auto alpha = [&] { return card->layer()->backgroundColor.value_or(ui::NSColor::clear()).alpha; };
  window->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18) << "selected in the key window: the accent";
  other->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.08) << "the window went to the background, the card with it";
  window->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18);
  // Out of the window it listens no more.
  card->removeFromSuperview();
  // If the card still followed the window, losing the key state here would take it from 0.18 to
  // 0.08.
  other->makeKeyAndOrderFront();
  EXPECT_DOUBLE_EQ(alpha(), 0.18);
}

TEST_F(CardListTest, CardsTakeTheOtherShadesWhenTheAppearanceChanges) {
  using graphics::SystemColor;
  using ui::NSAppearanceName;
  // The appearance is shared by the whole process, so the test starts from a known one and gives
  // the choice back at its end.
  ui::setAppearance(NSAppearanceName::aqua);
  auto window = ui::NSWindow::make(CGRect(0, 0, 640, 200), ui::NSWindowStyle::titled);
  auto selected = VMCardView::make("/vm/a.vm", false), hovered = VMCardView::make("/vm/b.vm", false);
  window->contentView()->addSubview(selected);
  window->contentView()->addSubview(hovered);
  window->makeKeyAndOrderFront();
  selected->setSelected(true);
  hovered->setHovering(true);
  // Dark comes first because light is already set; that way both turns of the loop are real
  // changes.
  for (auto a : {NSAppearanceName::darkAqua, NSAppearanceName::aqua}) {
    ui::setAppearance(a);
    // Drains the loop before the colours are read, so that work queued by the change has been
    // done.
    loop.runUntilIdle();
    auto accent = ui::systemColor(SystemColor::controlAccent, a), label = ui::systemColor(SystemColor::label, a);
    // Both shades take their red, green and blue from a system colour and set their own alpha: the
    // accent at 0.18 for a selected card, the label colour at 0.05 for one under the pointer. A
    // card that kept the colours computed earlier would fail after the switch.
    EXPECT_EQ(selected->layer()->backgroundColor, (ui::NSColor{accent.red, accent.green, accent.blue, 0.18}));
    EXPECT_EQ(hovered->layer()->backgroundColor, (ui::NSColor{label.red, label.green, label.blue, 0.05}));
    // The guest-system line is secondary text.
    EXPECT_EQ(selected->osLabel()->textColor(), ui::systemColor(SystemColor::secondaryLabel, a));
  }
  // The checks above are EXPECT, which do not leave the test, so this line is reached even after a
  // failure and later tests do not inherit the light appearance.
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
  // The spoken labels follow the state: during a shutdown the play button offers to bring the
  // window to the front, and the stop button offers to close at once.
  EXPECT_EQ(card->playButton()->accessibilityLabel(), "Pencereyi Öne Getir");
  EXPECT_EQ(card->stopButton()->accessibilityLabel(), "Hemen Kapat");
  EXPECT_EQ(card->settingsButton()->accessibilityLabel(), "Ayarlar");
}

// A PNG of w × h pixels, green, with red bands `band` pixels deep along two opposite edges: the
// top and bottom when `bandsAcross`, else the left and right.
void writeBandedPNG(const std::string& path, int w, int h, int band, bool bandsAcross) {
  std::vector<uint8_t> pixels(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // With h = 300 and band = 15, rows 0 to 14 and 285 to 299 are red. A band of 0 makes both
      // comparisons false, which gives a plain green picture.
      const bool red = bandsAcross ? (y < band || y >= h - band) : (x < band || x >= w - band);
      uint8_t* p = &pixels[(size_t(y) * size_t(w) + size_t(x)) * 4];
      // The bytes go blue, green, red, alpha, so red sits at index 2. With alpha at 255 the
      // premultiplied values equal the plain ones.
      p[0] = 0;
      p[1] = red ? 0 : 255;
      p[2] = red ? 255 : 0;
      p[3] = 255;
    }
  auto png = graphics::CGImageDestination::createWithURL(path, graphics::kUTTypePNG);
  ASSERT_TRUE(png);
  png->addImage(graphics::CGImage::create(w, h, w * 4, graphics::PixelLayout::premultipliedBGRA, pixels));
  ASSERT_TRUE(png->finalize());
}

// Gives the preview tests a folder of their own. The process id and the test's name are part of
// its name, so tests running side by side do not touch each other's files. The preview path is
// built from dir and must stay declared after it, as members are initialised in order of
// declaration.
class CardPreviewTest : public CardListTest {
 protected:
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("kelto-card-preview-" + std::to_string(::getpid()) + "-" +
                               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::string preview = (dir / "preview.png").string();
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // Runs the loop until the decode queued by the last reload has shown its picture. The decode
  // queue is the process's one, made under the loop of the first test that used it, so this
  // loop is not told of its work: it is asked again until the picture is there.
  void waitForPicture(VMCardView& card) {
    // Gives up after 4000 sleeps of 5 ms, about 20 s, so a decode that does not report fails the
    // test instead of hanging it.
    for (int i = 0; i < 4000 && !card.thumb()->image(); ++i) {
      loop.runUntilIdle();
      if (!card.thumb()->image()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(card.thumb()->image());
  }
};

TEST_F(CardPreviewTest, APictureOfAnotherShapeFillsTheBoxCutAtItsEdgesNotStretched) {
  // The bands lie wholly in what sticks out of a 192 × 120 box: a 4:3 screen loses 1/12 of its
  // height at the top and at the bottom, a 12:5 one 1/6 of its width at each side.
  struct Case {
    const char* name;
    int w, h, band;
    bool bandsAcross;
  };
  // 400 × 300 scaled to fill 192 × 120 becomes 192 × 144 and loses 12 rows at top and bottom, 25
  // in the file, so the 15-pixel bands vanish. 480 × 200 becomes 288 × 120 and loses 48 columns a
  // side, 80 in the file, more than its 50. Stretched instead, the bands would be 6 and 20 pixels
  // deep and show at the probed points.
  const Case cases[] = {{"taller than the box", 400, 300, 15, true}, {"wider than the box", 480, 200, 50, false}};
  for (const auto& c : cases) {
    auto card = VMCardView::make("/vm/a.vm", false);
    writeBandedPNG(preview, c.w, c.h, c.band, c.bandsAcross);
    card->reloadPreview(preview);
    waitForPicture(*card);
    EXPECT_TRUE(card->placeholderIcon()->isHidden()) << c.name;
    auto shot = ui::cacheDisplay(*card->thumb());
    ASSERT_TRUE(shot) << c.name;
    ASSERT_EQ(shot->pixelsWide(), 192) << c.name;
    ASSERT_EQ(shot->pixelsHigh(), 120) << c.name;
    // Every edge of the box and its middle show the green of the picture's middle.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{96, 1}, {96, 118}, {1, 60}, {190, 60}, {96, 60}}) {
      const uint8_t* p = &shot->bytes()[size_t(y) * size_t(shot->bytesPerRow()) + size_t(x) * 4];
      EXPECT_LT(p[2], 60) << c.name << " red at " << x << "," << y;
      EXPECT_GT(p[1], 190) << c.name << " green at " << x << "," << y;
    }
  }
}

TEST_F(CardPreviewTest, ThePictureFollowsItsFileAndIsDecodedAtTwiceTheBoxWithoutAWindow) {
  auto card = VMCardView::make("/vm/a.vm", false);
  ASSERT_FALSE(card->window());
  card->reloadPreview(preview);
  // Read without running the loop: for a path with no file the placeholder has to stand as soon as
  // reloadPreview returns.
  EXPECT_FALSE(card->thumb()->image());
  EXPECT_FALSE(card->placeholderIcon()->isHidden());

  writeBandedPNG(preview, 800, 500, 0, true);
  card->reloadPreview(preview);
  waitForPicture(*card);
  // Twice the 192 × 120 box. The file is 800 × 500, the same 8:5 shape, so both sides come out
  // exact.
  EXPECT_EQ(card->thumb()->image()->pixelsWide(), 384);
  EXPECT_EQ(card->thumb()->image()->pixelsHigh(), 240);
  EXPECT_TRUE(card->placeholderIcon()->isHidden());

  // The file goes: the placeholder is back at the next reload.
  std::filesystem::remove(preview);
  card->reloadPreview(preview);
  EXPECT_FALSE(card->thumb()->image());
  EXPECT_FALSE(card->placeholderIcon()->isHidden());

  // A new file is decoded again.
  writeBandedPNG(preview, 300, 300, 0, true);
  card->reloadPreview(preview);
  waitForPicture(*card);
  // Smaller than the 384 the box would take, so the picture keeps its own size and is not
  // enlarged.
  EXPECT_EQ(card->thumb()->image()->pixelsWide(), 300);
  EXPECT_TRUE(card->placeholderIcon()->isHidden());
}

TEST_F(CardPreviewTest, AnUnchangedFileIsNotDecodedAgainAndALateDecodeOfAGoneFileIsDropped) {
  // Decodes run one after the other on one queue and report back in that order: a second
  // card's picture showing means every decode queued before it has reported.
  const std::string other = (dir / "other.png").string();
  writeBandedPNG(other, 64, 40, 0, true);
  // Builds a new card on each call: it has no picture yet, so waiting for one really waits for a
  // decode queued now, behind the earlier ones.
  auto barrier = [&] {
    auto card = VMCardView::make("/vm/barrier.vm", false);
    card->reloadPreview(other);
    waitForPicture(*card);
  };

  auto card = VMCardView::make("/vm/a.vm", false);
  writeBandedPNG(preview, 200, 100, 0, true);
  card->reloadPreview(preview);
  waitForPicture(*card);
  // Kept to compare the image itself, not its look: a second decode of the same file would give
  // the same pixels in another image.
  const auto shown = card->thumb()->image();
  card->reloadPreview(preview);
  barrier();
  EXPECT_EQ(card->thumb()->image(), shown);

  // A decode still under way when the card is told of no picture is not shown.
  std::filesystem::last_write_time(preview, std::filesystem::last_write_time(preview) + std::chrono::seconds(5));
  card->reloadPreview(preview);
  // Comes before the loop runs again, and results are delivered through the loop, so the decode
  // queued just above can report only after the card was told of a missing file.
  card->reloadPreview((dir / "gone.png").string());
  barrier();
  EXPECT_FALSE(card->thumb()->image());
  EXPECT_FALSE(card->placeholderIcon()->isHidden());
}

TEST_F(CardListTest, TheTextsStandInOneColumnCentredOnTheCard) {
  kelto::VMBundle bundle("/vm/a.vm", {});
  bundle.config.name = "Ofis";
  for (bool compact : {false, true}) {
    SCOPED_TRACE(compact ? "compact" : "large");
    auto card = VMCardView::make(bundle.url, compact);
    card->setFrame(CGRect(0, 0, 600, compact ? VMCardView::compactRowHeight : VMCardView::rowHeight));
    card->update(bundle, kelto::VMRunner::State::stopped(), std::nullopt);
    const CGRect name = card->nameLabel()->frame(), state = card->stateLabel()->frame();
    // The status row: the dot and its text on one centre line, 8 points apart.
    const CGRect dot = card->stateDot()->frame();
    EXPECT_EQ(dot.size, (CGSize{8, 8}));
    EXPECT_DOUBLE_EQ(dot.midY(), state.midY());
    EXPECT_DOUBLE_EQ(state.minX() - dot.maxX(), 8);
    // The dot and its text may differ in height, so the row reaches from the lower bottom to the
    // higher top of the two. Here y grows upwards: the name has the largest values and the status
    // row the smallest.
    const double rowTop = std::max(state.maxY(), dot.maxY()), rowBottom = std::min(state.minY(), dot.minY());
    if (compact) {
      EXPECT_TRUE(card->osLabel()->isHidden());
      EXPECT_DOUBLE_EQ(name.minY() - rowTop, 4);
    } else {
      const CGRect os = card->osLabel()->frame();
      EXPECT_DOUBLE_EQ(name.minY() - os.maxY(), 4);
      EXPECT_DOUBLE_EQ(os.minY() - rowTop, 8);
    }
    // The whole block, from the top of the name to the bottom of the status row, has its middle on
    // the card's middle. A compact card leaves the system line out, and the block must be centred
    // without it.
    EXPECT_DOUBLE_EQ((name.maxY() + rowBottom) / 2, card->bounds().midY());
    // Each line is as high as its text.
    EXPECT_DOUBLE_EQ(name.height(), card->nameLabel()->fittingSize().height);
  }
}

TEST_F(CardListTest, TheStatusDotIsACircleInTheStatusColour) {
  kelto::VMBundle bundle("/vm/a.vm", {});
  auto card = VMCardView::make(bundle.url, false);
  for (auto state : {kelto::VMRunner::State::stopped(), kelto::VMRunner::State::running(42),
                     kelto::VMRunner::State::paused(42)}) {
    card->update(bundle, state, std::nullopt);
    // The expected colour comes from the same function the program uses, so the test checks that
    // the dot shows it and does not fix the shades themselves.
    const ui::NSColor want = statusPresentation(state.kind, false, std::nullopt).color;
    auto shot = ui::cacheDisplay(*card->stateDot());
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->pixelsWide(), 8);
    auto at = [&](int x, int y) { return &shot->bytes()[size_t(y) * size_t(shot->bytesPerRow()) + size_t(x) * 4]; };
    // Premultiplied blue, green, red, alpha in the middle; nothing in the corners.
    const uint8_t* middle = at(4, 4);
    // The colour parts are multiplied by alpha because the bytes are premultiplied; a tolerance of
    // 3 covers rounding.
    EXPECT_NEAR(middle[3], want.alpha * 255, 3) << int(state.kind);
    EXPECT_NEAR(middle[2], want.red * want.alpha * 255, 3) << int(state.kind);
    EXPECT_NEAR(middle[1], want.green * want.alpha * 255, 3) << int(state.kind);
    EXPECT_NEAR(middle[0], want.blue * want.alpha * 255, 3) << int(state.kind);
    // The circle has a radius of 4. The inner corner of pixel (0, 0) lies 3 across and 3 down from
    // the centre, about 4.24 away, so these four pixels are wholly outside and must be fully
    // clear.
    for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {7, 0}, {0, 7}, {7, 7}})
      EXPECT_EQ(at(x, y)[3], 0) << int(state.kind) << " corner " << x << "," << y;
  }
}

TEST_F(CardListTest, ThePartsOfACardStandTwiceTheMarginApart) {
  for (bool compact : {false, true}) {
    auto card = VMCardView::make("/vm/a.vm", compact);
    card->setFrame(CGRect(0, 0, 600, compact ? VMCardView::compactRowHeight : VMCardView::rowHeight));
    // The superview of the thumb is the box that cuts the picture. It keeps 8 points from the left
    // and top edges: a card 136 high puts it at y = 136 − 8 − 120 = 8, the same margin below.
    const CGRect box = card->thumb()->superview()->frame();
    EXPECT_EQ(box, CGRect(8, card->bounds().height() - 8 - (compact ? 30 : 120), compact ? 48 : 192,
                          compact ? 30 : 120))
        << compact;
    const CGRect row = card->actions()->frame();
    EXPECT_EQ(row.maxX(), 600 - 16) << compact;
    EXPECT_EQ(row.midY(), card->bounds().midY()) << compact;
    for (const auto& text : {card->nameLabel(), card->stateLabel()}) {
      // A lower bound, because the state text stands further right, behind its dot. The name
      // starts the column, so its position is checked exactly after the loop: 200 + 16 = 216 on a
      // large card, 56 + 16 = 72 on a compact one.
      EXPECT_GE(text->frame().minX(), box.maxX() + 16) << compact;
      EXPECT_LE(text->frame().maxX(), row.minX() - 16) << compact;
    }
    EXPECT_EQ(card->nameLabel()->frame().minX(), box.maxX() + 16) << compact;
  }
}

// A preview file of one colour (blue, green, red, alpha bytes), 16 × 10 pixels.
void writePreview(const std::string& path, std::array<uint8_t, 4> bgra) {
  auto bitmap = graphics::CGBitmapContext::create(16, 10, graphics::PixelLayout::premultipliedBGRA);
  ASSERT_TRUE(bitmap);
  auto data = bitmap->data();
  // Steps one pixel at a time; the i + 4 test keeps the last copy inside the buffer.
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
    // At most 500 sleeps of 10 ms, about 5 s. Real sleeps let the decode get on but do not move
    // the fade, which goes by the loop's own time, so waiting uses up none of it.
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
  // Opaque red in blue, green, red, alpha order; the second picture is opaque blue. The two share
  // no channel, so during the fade each byte tells how much of one picture is left.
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
  // Both files are written within moments of each other; setting the time 5 s ahead makes the
  // second one differ from the first whatever the precision of file times.
  fs::last_write_time(preview, fs::last_write_time(preview) + std::chrono::seconds(5));
  card->reloadPreview(preview);
  // The view holds the new image from the start of the fade; only the drawn pixels, read by
  // middle(), still mix in the old one.
  ASSERT_TRUE(decoded([&] { return card->thumb()->image() != first; }));
  EXPECT_EQ(card->thumb()->layer()->animationKeys(), std::vector<std::string>{"fade"});
  // 0.126 of 0.25 s is just over half, so red and blue should both be near 128. The next advance
  // brings the total to 0.256 s, past the end, when the animation must be gone.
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
  // Read without running the loop, so the picture, the fade and the placeholder must all have
  // changed by the time reloadPreview returns.
  EXPECT_FALSE(card->thumb()->image());
  EXPECT_TRUE(card->thumb()->layer()->animationKeys().empty());
  EXPECT_FALSE(card->placeholderIcon()->isHidden());
  fs::remove_all(dir);
}

}  // namespace
