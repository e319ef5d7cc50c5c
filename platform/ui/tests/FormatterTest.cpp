#include "platform/ui/Formatter.h"

#include <gtest/gtest.h>

#include <QLineEdit>

#include "platform/ui/Backing.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Sound.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;

// Whole numbers from 1 to 50, as a count field takes them.
std::shared_ptr<NSNumberFormatter> countFormatter() {
  auto f = NSNumberFormatter::make();
  f->allowsFloats = false;
  f->minimum = 1;
  f->maximum = 50;
  return f;
}

TEST(NumberFormatterTest, WhatACountFormatterTakesWhileTypingAndWhenEditingEnds) {
  struct Case {
    std::string text;
    bool partial;
    std::optional<double> number;
  };
  const std::vector<Case> cases{
      {"", true, std::nullopt},       {"1", true, 1},
      {"50", true, 50},               {"7", true, 7},
      {"+7", true, 7},                {"+", true, std::nullopt},
      {"0", true, std::nullopt},      // below the minimum, but "05" is on its way
      {"51", false, std::nullopt},    // past the maximum, and more digits only go further
      {"500", false, std::nullopt},   {"99999999999999999999999", false, std::nullopt},
      {"2,5", false, std::nullopt},   {"2.5", false, std::nullopt},
      {"2,", false, std::nullopt},    {"-1", false, std::nullopt},
      {"-", false, std::nullopt},     {"a", false, std::nullopt},
      {"1 ", false, std::nullopt},    {" 1", false, std::nullopt},
      {"1e1", false, std::nullopt},   {"٣", false, std::nullopt},
  };
  auto f = countFormatter();
  for (auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(f->isPartialStringValid(c.text), c.partial);
    EXPECT_EQ(f->numberFromString(c.text), c.number);
  }
}

TEST(NumberFormatterTest, FractionsAndNegativesWhereTheFormatterAllowsThem) {
  auto f = NSNumberFormatter::make();
  f->minimum = -10;
  f->maximum = 10;
  struct Case {
    std::string text;
    bool partial;
    std::optional<double> number;
  };
  const std::vector<Case> cases{
      {"2,5", true, 2.5},  {"2.25", true, 2.25},         {"-9,5", true, -9.5},
      {"-", true, std::nullopt}, {"2,", true, std::nullopt}, {",5", true, 0.5},
      {"10,5", true, std::nullopt},  // past the maximum only by its fraction: typed on, refused at the end
      {"11", false, std::nullopt}, {"-11", false, std::nullopt}, {"1,2,3", false, std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(f->isPartialStringValid(c.text), c.partial);
    auto n = f->numberFromString(c.text);
    ASSERT_EQ(n.has_value(), c.number.has_value());
    if (n) {
      EXPECT_DOUBLE_EQ(*n, *c.number);
    }
  }
  // Without a range any size is taken; a formatter with no minimum takes a minus.
  auto open = NSNumberFormatter::make();
  EXPECT_EQ(open->numberFromString("-123456"), -123456);
}

class FormattedFieldTest : public uitest::UITest {
 protected:
  void SetUp() override {
    w = window(CGRect(0, 0, 300, 200));
    w->makeKeyAndOrderFront();
    field = NSTextField::make("10");
    field->setFrame(CGRect(10, 10, 60, 24));
    field->action = "typed:";
    w->setActionHandler("typed:", [this](NSObject*) { sent.push_back(field->stringValue()); });
    w->contentView()->addSubview(field);
    field->setFormatter(countFormatter());
    NSSound::clearPlayed();
    ASSERT_TRUE(w->makeFirstResponder(field));
  }
  // Everything selected, then the delete key.
  void clear() {
    qobject_cast<QLineEdit*>(field->backing().widget.data())->selectAll();
    driver.pressKey(51);
    ASSERT_EQ(field->stringValue(), "");
  }
  std::shared_ptr<NSWindow> w;
  std::shared_ptr<NSTextField> field;
  std::vector<std::string> sent;
};

TEST_F(FormattedFieldTest, KeysThatCannotLeadToACountAreRefusedAsTheyAreTyped) {
  ASSERT_TRUE(field->formatter());
  clear();
  driver.type("5");
  driver.pressKey(43, 0, ",");  // comma: no fractions here
  driver.pressKey(47, 0, ".");
  driver.type("x");
  EXPECT_EQ(field->stringValue(), "5");
  driver.type("5");  // 55 is past 50
  EXPECT_EQ(field->stringValue(), "5");
  driver.type("0");
  EXPECT_EQ(field->stringValue(), "50");
  driver.type("\n");
  EXPECT_EQ(sent, std::vector<std::string>{"50"});
  EXPECT_TRUE(NSSound::played().empty());
}

TEST_F(FormattedFieldTest, ATextRefusedWhenEditingEndsGivesWayToTheHeldValueWithABeep) {
  clear();
  driver.type("0");  // on its way to a number, but not one
  EXPECT_EQ(field->stringValue(), "0");
  driver.type("\n");
  EXPECT_EQ(field->stringValue(), "10");
  EXPECT_EQ(sent, std::vector<std::string>{"10"});
  EXPECT_EQ(NSSound::played(), std::vector<std::string>{"beep"});
  // An accepted count becomes the held value that a later refusal puts back.
  clear();
  driver.type("42\n");
  clear();
  driver.type("\n");
  EXPECT_EQ(field->stringValue(), "42");
  EXPECT_EQ(sent, (std::vector<std::string>{"10", "42", "42"}));
  // Without the formatter any text is typed and sent.
  field->setFormatter(nullptr);
  EXPECT_EQ(qobject_cast<QLineEdit*>(field->backing().widget.data())->validator(), nullptr);
  clear();
  driver.type("abc\n");
  EXPECT_EQ(sent.back(), "abc");
}

}  // namespace
