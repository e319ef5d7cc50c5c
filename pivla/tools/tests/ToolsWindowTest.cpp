// The updater made by the window's overlay coordinator: its banners land in the coordinator's
// strip as banner views whose buttons act on the updater.
#include <gtest/gtest.h>

#include "pivla/tools/ToolsUpdater.h"
#include "pivla/tools/ToolsWindow.h"
#include "pivla/window/VMOverlayCoordinator.h"
#include "pivla/window/tests/WindowTestSupport.h"

namespace pivla {
namespace {

class ToolsWindowTest : public windowtest::WindowTest {
 protected:
  ~ToolsWindowTest() override { windowHooks.overlay = {}; }
};

TEST_F(ToolsWindowTest, TheCoordinatorMakesTheUpdaterAndShowsItsBanners) {
  auto tools = std::make_shared<ToolsSlot>();
  installToolsWindowFactories(windowHooks, tools);
  testing::internal::CaptureStderr();
  open({{"HV_GUEST_OS", "windows"}});
  testing::internal::GetCapturedStderr();
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator);
  ASSERT_TRUE(coordinator->toolsUpdater);
  auto updater = tools->updater();
  ASSERT_TRUE(updater);

  const size_t before = coordinator->banners().size();
  testing::internal::CaptureStderr();
  updater->install();  // no agent: the request waits and the banner says so
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(coordinator->banners().size(), before + 1);
  auto banner = std::dynamic_pointer_cast<VMBannerView>(coordinator->banners().back());
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->text(), "Tavrin Araçları ajanı çalışmıyor: Windows'ta araç CD'sindeki install.cmd'yi çift tıklayın");
  EXPECT_TRUE(banner->isWarning());
  EXPECT_EQ(banner->symbol(), "exclamationmark.triangle.fill");
  EXPECT_EQ(banner->toolTip(), "Ayrıntılar Windows'ta: C:\\Windows\\Temp\\kelto-setup.log");
  // The close button shows a cross, not its title.
  std::vector<std::string> titles;
  std::shared_ptr<ui::NSButton> close;
  for (auto& [button, action] : banner->actions) {
    auto b = button.lock();
    ASSERT_TRUE(b);
    if (banner->styleOf(*b) == VMBannerView::ButtonStyle::close) {
      close = b;
    } else {
      titles.push_back(b->title());
    }
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"CD'yi Tak"}));
  // Its "CD'yi Tak" is the window's offer of the tools CD (no control center here: the steps).
  testkit::Responder answers;
  answers.answerAlert("Tavrin Araçları CD'si takılı değil", "Tamam");
  for (auto& [button, action] : banner->actions)
    if (auto b = button.lock(); b && b->title() == "CD'yi Tak") banner->pressed(*b);
  EXPECT_EQ(answers.alertsSeen().size(), 1u);
  ASSERT_TRUE(close);
  banner->pressed(*close);
  loop.advance(1);  // the banner fades out
  driver.settle();
  EXPECT_FALSE(updater->bannerShown());
  EXPECT_EQ(coordinator->banners().size(), before);
}

TEST_F(ToolsWindowTest, NoUpdaterForALinuxGuest) {
  auto tools = std::make_shared<ToolsSlot>();
  installToolsWindowFactories(windowHooks, tools);
  open({{"HV_GUEST_OS", "linux"}});
  auto coordinator = VMOverlayCoordinator::attached(parts.controller.get());
  ASSERT_TRUE(coordinator);
  EXPECT_FALSE(coordinator->toolsUpdater);
  EXPECT_FALSE(tools->updater());
}

}  // namespace
}  // namespace pivla
