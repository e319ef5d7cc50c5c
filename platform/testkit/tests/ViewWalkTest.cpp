// The on-screen walk on small windows, offscreen: each kind of fault it looks for is found in a
// window that has it and named with the view, and what is shown whole by design (a truncating
// label, a document scrolled beyond its scroll view, a full overlay, a hidden view) is not.
#include "platform/testkit/ViewWalk.h"

#include <gtest/gtest.h>

#include <functional>

#include "platform/ui/Controls.h"
#include "platform/ui/VisualEffectView.h"
#include "platform/ui/Window.h"

namespace {

using ui::NSView;

std::shared_ptr<ui::NSTextField> labelAt(const std::string& text, CGRect frame) {
  auto l = ui::NSTextField::labelWithString(text);
  l->setFrame(frame);
  return l;
}

struct Case {
  const char* what;
  std::function<void(NSView& content)> build;
  // Matched as a substring of "view: fault", so it can name the view, the fault or both.
  const char* fault;  // a part of the one fault expected; empty: none
};

TEST(ViewWalkTest, EachFaultIsFoundAndWhatShowsByDesignIsNot) {
  const Case cases[] = {
      {"a label narrower than its text", [](NSView& c) { c.addSubview(labelAt("Bu Mac: 8 çekirdek, 16 GB", {{10, 10}, {40, 20}})); },
       "text cut"},
      {"a label past the window's edge", [](NSView& c) { c.addSubview(labelAt("Ağ:", {{380, 10}, {60, 20}})); },
       "outside the window's content"},
      {"a label past its container's bottom",
       [](NSView& c) {
         // The box spans y 100 to 140 in the window and the label 88 to 108. The label leaves the
         // box but not the content, so the cut is the only fault.
         auto box = NSView::make({{10, 100}, {200, 40}});
         box->addSubview(labelAt("Not", {{0, -12}, {60, 20}}));
         c.addSubview(box);
       },
       "cut by NSView"},
      {"a label partly under a footer drawn above it",
       [](NSView& c) {
         // In the window the label spans y 45 to 65 and the footer 0 to 60, so they share 15
         // points of height. The footer covers only part of the content view, so the walk does not
         // take it for an overlay.
         auto page = NSView::make({{0, 40}, {400, 200}});
         page->addSubview(labelAt("Bu Mac", {{10, 5}, {80, 20}}));
         c.addSubview(page);
         auto footer = ui::NSVisualEffectView::make({{0, 0}, {400, 60}});
         c.addSubview(footer);
       },
       "under NSVisualEffectView"},
      {"a label under another text",
       [](NSView& c) {
         // The two frames share 60 by 18 points. The label added later counts as the one above, so
         // only the first is at fault.
         c.addSubview(labelAt("Birinci", {{10, 10}, {80, 20}}));
         c.addSubview(labelAt("İkinci", {{30, 12}, {80, 20}}));
       },
       "under the text of NSTextField \"İkinci\""},
      {"a button of no size",
       [](NSView& c) {
         // The check of a view ends at a zero size, so its title adds no second fault for cut
         // text.
         auto b = ui::NSButton::make("Tamam");
         b->setFrame({{10, 10}, {0, 0}});
         c.addSubview(b);
       },
       "of zero size"},
      {"a wrapped label one line high",
       [](NSView& c) {
         auto l = labelAt("Bir iki üç dört beş altı yedi sekiz dokuz on on bir on iki", {{10, 10}, {80, 18}});
         l->setWraps(true);
         c.addSubview(l);
       },
       "wrapped text cut"},
      {"a truncating label", [](NSView& c) {
         // Like the first case the text is wider than its label, but this line break mode shortens
         // it, so the needed width is not held against it.
         auto l = labelAt("~/Belgeler/Sanal Makineler/Windows 11.kelto", {{10, 10}, {80, 20}});
         l->setLineBreakMode(ui::NSLineBreakMode::byTruncatingMiddle);
         c.addSubview(l);
       },
       ""},
      {"a document scrolled beyond its scroll view",
       [](NSView& c) {
         // The climb through the superviews stops at the document view. The label is therefore
         // compared neither with the scroll view's frame nor with the window's content.
         auto scroll = ui::NSScrollView::make({{10, 10}, {200, 100}});
         auto doc = NSView::make({{0, 0}, {180, 400}});
         doc->addSubview(labelAt("Alt satır", {{0, 10}, {100, 20}}));
         scroll->setDocumentView(doc);
         c.addSubview(scroll);
       },
       ""},
      {"a splash over the whole of its container",
       [](NSView& c) {
         // The effect view has the same frame as its container, which makes it an overlay. Were it
         // smaller but still over the label, this would be the footer case again.
         auto screen = NSView::make({{0, 0}, {400, 300}});
         screen->addSubview(labelAt("Konuk", {{10, 10}, {80, 20}}));
         screen->addSubview(ui::NSVisualEffectView::make({{0, 0}, {400, 300}}));
         c.addSubview(screen);
       },
       ""},
      {"a hidden label past the edge",
       [](NSView& c) {
         auto l = labelAt("Gizli", {{500, 10}, {60, 20}});
         l->setHidden(true);
         c.addSubview(l);
         // Hidden views are not counted, so this visible label is what satisfies the check in the
         // loop that something was walked.
         c.addSubview(labelAt("Görünür", {{10, 10}, {80, 20}}));
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new window for each case keeps the views of one case out of the next. Its frame lies well
    // inside the 1920 by 1080 screen passed below, so the window itself adds no fault.
    auto window = ui::NSWindow::make({{100, 100}, {400, 300}}, ui::NSWindowStyle::titled);
    window->setTitle("Deneme");
    auto content = NSView::make({{0, 0}, {400, 300}});
    window->setContentView(content);
    c.build(*content);
    const auto result = testkit::walkWindow(*window, {{0, 0}, {1920, 1080}});
    // Without this a case that expects no fault would also pass if the walk had looked at nothing.
    EXPECT_GT(result.viewsChecked, 0u);
    if (*c.fault == 0) {
      EXPECT_TRUE(result.faults.empty()) << testkit::faultText(result.faults);
    } else {
      // An assertion rather than an expectation, since the lines below read the first fault and
      // need it to exist.
      ASSERT_EQ(result.faults.size(), 1u) << testkit::faultText(result.faults);
      const std::string said = result.faults[0].view + ": " + result.faults[0].fault;
      EXPECT_NE(said.find(c.fault), std::string::npos) << said;
      EXPECT_EQ(result.faults[0].window, "Deneme");
    }
  }
}

TEST(ViewWalkTest, AWindowOffItsScreenIsAFault) {
  // From x 1800 a width of 400 reaches 2200, past the screen's 1920. The label sits well inside
  // the content, so the window's own position is the one fault.
  auto window = ui::NSWindow::make({{1800, 100}, {400, 300}}, ui::NSWindowStyle::titled);
  auto content = NSView::make({{0, 0}, {400, 300}});
  content->addSubview(labelAt("Kaydet", {{10, 10}, {80, 20}}));
  window->setContentView(content);
  const auto result = testkit::walkWindow(*window, {{0, 0}, {1920, 1080}});
  ASSERT_EQ(result.faults.size(), 1u) << testkit::faultText(result.faults);
  EXPECT_NE(result.faults[0].fault.find("not on its screen"), std::string::npos);
}

}  // namespace
