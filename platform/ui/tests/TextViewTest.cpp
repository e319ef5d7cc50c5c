// The multi-line text view under real key events: Return makes a new line, a read-only view
// takes no typing, and only a person's edits are reported.
#include "platform/ui/TextView.h"

#include <gtest/gtest.h>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using uitest::UITest;

class TextViewTest : public UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 500, 400));
    w->makeKeyAndOrderFront();
    view = NSTextView::make(CGRect(10, 10, 300, 120));
    w->contentView()->addSubview(view);
  }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<NSTextView> view;
};

TEST_F(TextViewTest, ReturnStartsANewLineAndEditsAreReported) {
  std::vector<std::string> changes;
  view->onTextChange = [&](const std::string& t) { changes.push_back(t); };
  view->setString("ilk");
  EXPECT_TRUE(changes.empty()) << "a change made by code is not a person's edit";
  ASSERT_TRUE(w->makeFirstResponder(view));
  view->setString("");
  driver.type("Kurulum bitti\nsurucu 2 yuklu\n");
  EXPECT_EQ(view->string(), "Kurulum bitti\nsurucu 2 yuklu\n");
  ASSERT_FALSE(changes.empty());
  EXPECT_EQ(changes.back(), view->string());
}

TEST_F(TextViewTest, SetStringKeepsEveryLineAndAReadOnlyViewTakesNoKeys) {
  const std::string text = "bir\n\niki — üç\nson";
  view->setString(text);
  EXPECT_EQ(view->string(), text);

  view->setEditable(false);
  EXPECT_FALSE(view->acceptsFirstResponder());
  EXPECT_FALSE(w->makeFirstResponder(view));
  // Even with the keyboard focus forced onto it, typing changes nothing.
  view->backing().widget->setFocus();
  driver.type("x\n");
  EXPECT_EQ(view->string(), text);
}

// A field beside the view still sends its action on Return; the view swallows Return itself.
TEST_F(TextViewTest, ReturnInTheViewSendsNoAction) {
  int sent = 0;
  w->setActionHandler("submit:", [&](NSObject*) { ++sent; });
  auto field = NSTextField::make();
  field->setFrame(CGRect(10, 150, 200, 24));
  field->action = "submit:";
  w->contentView()->addSubview(field);
  ASSERT_TRUE(w->makeFirstResponder(view));
  driver.type("a\nb");
  EXPECT_EQ(sent, 0);
  ASSERT_TRUE(w->makeFirstResponder(field));
  driver.type("c\n");
  EXPECT_EQ(sent, 1);
  EXPECT_EQ(view->string(), "a\nb");
}

}  // namespace
