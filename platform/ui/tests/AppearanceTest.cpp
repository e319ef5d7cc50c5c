// The effective appearance: set by the application or taken from the host's palette, the change
// notice, Qt's palette following a set appearance, and the system colours resolved in it.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPalette>

#include "platform/notify/NotificationCenter.h"
#include "platform/ui/Appearance.h"
#include "platform/ui/tests/UITestSupport.h"

namespace {

using namespace ui;
using graphics::SystemColor;

class AppearanceTest : public uitest::UITest {
 protected:
  void SetUp() override {
    setAppearance(std::nullopt);
    host_ = QApplication::palette();
    token_ = notify::NotificationCenter::defaultCenter().addObserver(
        NSApplicationDidChangeEffectiveAppearanceNotification, nullptr, nullptr,
        [this](const notify::Notification&) { ++changes_; });
  }
  void TearDown() override {
    notify::NotificationCenter::defaultCenter().removeObserver(token_);
    setAppearance(std::nullopt);
    QApplication::setPalette(host_);
  }
  static int windowLightness() { return QApplication::palette().color(QPalette::Window).lightness(); }
  static QPalette hostDark() {
    QPalette p = QApplication::palette();
    p.setColor(QPalette::Window, QColor(20, 20, 24));
    return p;
  }

  QPalette host_;
  notify::ObserverToken token_ = 0;
  int changes_ = 0;
};

TEST_F(AppearanceTest, SettingsNameAnAppearanceOnlyWhenWrittenExactly) {
  struct Case {
    std::optional<std::string> value;
    std::optional<NSAppearanceName> appearance;
  };
  for (const auto& c : std::vector<Case>{{"dark", NSAppearanceName::darkAqua},
                                         {"light", NSAppearanceName::aqua},
                                         {"Dark", std::nullopt},
                                         {"dark ", std::nullopt},
                                         {"", std::nullopt},
                                         {std::nullopt, std::nullopt}})
    EXPECT_EQ(appearanceFromSetting(c.value), c.appearance) << c.value.value_or("(none)");
}

TEST_F(AppearanceTest, ASetAppearanceRecoloursQtAndIsAnnouncedOncePerChange) {
  ASSERT_FALSE(effectiveAppearanceIsDark()) << "the offscreen host is light";
  ASSERT_GE(windowLightness(), 128);
  setAppearance(NSAppearanceName::darkAqua);
  EXPECT_TRUE(effectiveAppearanceIsDark());
  EXPECT_EQ(changes_, 1);
  EXPECT_LT(windowLightness(), 128) << "the toolkit's widgets take the dark palette";
  EXPECT_GT(QApplication::palette().color(QPalette::WindowText).lightness(), 128);
  setEffectiveAppearanceDark(true);  // the same again: no notice
  EXPECT_EQ(changes_, 1);
  setAppearance(NSAppearanceName::aqua);
  EXPECT_FALSE(effectiveAppearanceIsDark());
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), host_.color(QPalette::Window));
  setAppearance(std::nullopt);  // the host's, which is light too: no change
  EXPECT_EQ(changes_, 2);
  EXPECT_EQ(QApplication::palette().color(QPalette::Window), host_.color(QPalette::Window));
}

TEST_F(AppearanceTest, WithoutASettingTheHostsPaletteDecides) {
  ASSERT_FALSE(effectiveAppearanceIsDark());
  QApplication::setPalette(hostDark());  // the host switches its theme
  EXPECT_TRUE(effectiveAppearanceIsDark());
  EXPECT_EQ(changes_, 1);
  // A set light appearance wins over the dark host, and keeps winning when the host changes.
  setAppearance(NSAppearanceName::aqua);
  EXPECT_FALSE(effectiveAppearanceIsDark());
  EXPECT_EQ(changes_, 2);
  EXPECT_GE(windowLightness(), 128) << "a light palette replaces the host's dark one";
  QApplication::setPalette(host_);
  QApplication::setPalette(hostDark());
  EXPECT_FALSE(effectiveAppearanceIsDark());
  EXPECT_GE(windowLightness(), 128);
  EXPECT_EQ(changes_, 2);
  // Following the host again: its dark palette comes back, and with it the dark appearance.
  setAppearance(std::nullopt);
  EXPECT_TRUE(effectiveAppearanceIsDark());
  EXPECT_LT(windowLightness(), 128);
  EXPECT_EQ(changes_, 3);
}

TEST_F(AppearanceTest, SystemColoursFollowTheEffectiveAppearance) {
  const auto lightLabel = systemColor(SystemColor::label);
  EXPECT_EQ(lightLabel, (NSColor{0, 0, 0, 0.85}));
  setEffectiveAppearanceDark(true);
  EXPECT_EQ(systemColor(SystemColor::label), (NSColor{1, 1, 1, 0.85}));
  EXPECT_EQ(systemColor(SystemColor::label, NSAppearanceName::aqua), lightLabel) << "a named appearance is kept";
  EXPECT_NE(systemColor(SystemColor::controlAccent), systemColor(SystemColor::controlAccent, NSAppearanceName::aqua));
  // The text of switched-off controls: a faint shade of the appearance's text.
  struct Shade {
    NSAppearanceName appearance;
    NSColor expected;
  } shades[] = {{NSAppearanceName::aqua, {0, 0, 0, 0.25}}, {NSAppearanceName::darkAqua, {1, 1, 1, 0.25}}};
  for (const auto& s : shades) {
    EXPECT_EQ(systemColor(SystemColor::disabledControlText, s.appearance), s.expected);
  }
}

}  // namespace
