// Commands that clone files: snapshots taken from the control center, revert, automatic
// snapshots on the virtual clock, clone and delete. They run on a loop-mounted XFS volume.
#include <filesystem>
#include <fstream>

#include <signal.h>

#include "core/library/VMSnapshot.h"
#include "platform/proc/Process.h"
#include "tavrin/AutoSnapshots.h"
#include "tavrin/CloneSheet.h"
#include "tavrin/tests/TavrinTestSupport.h"

namespace {

using namespace tavrin;
using tavtest::TavrinTest;
using kelto::RunnerProcessState;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SnapshotCloneDeleteTest : public TavrinTest {
 protected:
  void SetUp() override {
    if (!useReflinkVolume()) GTEST_SKIP() << skipReason_;
  }
  ~SnapshotCloneDeleteTest() override {
    if (runner_.valid()) {
      runner_.signal(SIGKILL);
      runner_.wait();
    }
  }
  // A process standing in for the VM's runner: a crash-consistent snapshot freezes it.
  int32_t runnerPid() {
    proc::Spec spec;
    spec.executable = "/bin/sleep";
    spec.arguments = {"600"};
    runner_ = proc::Child::spawn(spec);
    return runner_.pid();
  }
  proc::Child runner_;
};

TEST_F(SnapshotCloneDeleteTest, TakeAndRevertFromTheControlCenter) {
  auto vm = addVM("Anlık");
  auto cc = makeControl();
  cc->showWindow();
  EXPECT_FALSE(cc->isActionEnabled("revert"));
  cc->takeSnapshot();
  auto snaps = vm.snapshots();
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_EQ(cc->infoText(), "Anlık görüntü alındı: " + snaps[0].name);
  EXPECT_EQ(snaps[0].name.size(), 19u);  // date and time alone: no suffix
  EXPECT_TRUE(cc->isActionEnabled("revert"));

  responder_.answerAlert("Anlık görüntüye geri dön", "Vazgeç");
  cc->revertSnapshot();
  settle();
  responder_.answerAlert("Anlık görüntüye geri dön", "Geri Dön");
  cc->revertSnapshot();
  settle();
  EXPECT_EQ(cc->infoText(), snaps[0].name + " görüntüsüne geri dönüldü.");
  ASSERT_EQ(responder_.alertsSeen().size(), 2u);
  EXPECT_EQ(responder_.alertsSeen()[1].informativeText,
            "Anlık diski ve NVRAM'i seçilen görüntüyle değiştirilecek. Geçerli durum kaybolur (önce yeni bir görüntü "
            "alabilirsiniz).");
}

TEST_F(SnapshotCloneDeleteTest, AutomaticSnapshotsWaitForUptimeAndTheInterval) {
  auto vm = addVM("Otomatik");
  auto config = vm.config;
  config.autoSnapshotHours = 1;
  config.autoSnapshotKeep = 1;
  vm = store().save(vm, config);
  auto cc = makeControl();
  auto scheduler = std::make_shared<AutoSnapshotScheduler>(cc);
  // The VM runs under this application (a demonstration state stands in for the process).
  const int32_t pid = runnerPid();
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(pid);
  auto start = now_;
  scheduler->tick();
  EXPECT_EQ(scheduler->runningSince().at(vm.url).second, start);
  now_ = start + 59min;
  scheduler->tick();
  EXPECT_TRUE(vm.snapshots().empty());
  now_ = start + 61min;
  scheduler->tick();
  ASSERT_EQ(vm.snapshots().size(), 1u);
  EXPECT_TRUE(vm.snapshots()[0].isAutomatic());
  EXPECT_EQ(log_.back(), "kelto: Otomatik: otomatik anlık görüntü alındı (" + vm.snapshots()[0].name + ")");
  // The next one is due an hour after the newest automatic one; keep 1 prunes the older.
  now_ = start + 122min;
  scheduler->tick();
  ASSERT_EQ(vm.snapshots().size(), 1u);
  EXPECT_NE(log_.back().find(", 1 eski görüntü silindi"), std::string::npos);
  // Another state drops the uptime; a new process starts it again.
  cc->demoStates[vm.url] = kelto::VMRunner::State::paused(pid);
  scheduler->tick();
  EXPECT_TRUE(scheduler->runningSince().empty());
}

TEST_F(SnapshotCloneDeleteTest, AFailedAutomaticSnapshotWaitsAnHour) {
  auto vm = addVM("Bozuk");
  auto config = vm.config;
  config.autoSnapshotHours = 1;
  vm = store().save(vm, config);
  fs::remove(vm.diskURL());  // nothing to clone: the take fails
  auto cc = makeControl();
  auto scheduler = std::make_shared<AutoSnapshotScheduler>(cc);
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(runnerPid());
  auto start = now_;
  scheduler->tick();
  now_ = start + 61min;
  scheduler->tick();
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_.back().rfind("kelto: Bozuk otomatik anlık görüntü başarısız: ", 0), 0u);
  size_t lines = log_.size();
  now_ = start + 61min + 3599s;
  scheduler->tick();
  EXPECT_EQ(log_.size(), lines);
  now_ = start + 61min + 3600s;
  scheduler->tick();
  EXPECT_EQ(log_.size(), lines + 1);
}

TEST_F(SnapshotCloneDeleteTest, TheSchedulerRunsEveryMinuteOnTheRunLoop) {
  auto vm = addVM("Dakika");
  auto config = vm.config;
  config.autoSnapshotHours = 1;
  vm = store().save(vm, config);
  auto cc = makeControl();
  cc->demoStates[vm.url] = kelto::VMRunner::State::running(runnerPid());
  auto scheduler = std::make_shared<AutoSnapshotScheduler>(cc);
  scheduler->start(60);
  loop_.advance(59);
  EXPECT_TRUE(scheduler->runningSince().empty());
  loop_.advance(12);
  EXPECT_EQ(scheduler->runningSince().size(), 1u);
}

TEST_F(SnapshotCloneDeleteTest, CloneAsksForAValidNameAndSelectsTheClone) {
  auto vm = addVM("Win11 Kopya");
  auto cc = makeControl();
  cc->showWindow();
  cc->cloneVM();
  settle();
  auto sheet = cc->window()->attachedSheet();
  ASSERT_TRUE(sheet);
  auto field = std::dynamic_pointer_cast<ui::NSTextField>(sheet->initialFirstResponder());
  ASSERT_TRUE(field);
  EXPECT_EQ(field->stringValue(), "Win11 Kopya 2");  // its own name is taken
  // A name that differs only in case is taken too; OK stays off.
  field->setStringValue("WIN11 KOPYA");
  field->onTextChange(field->stringValue());
  std::shared_ptr<ui::NSButton> ok;
  for (auto& v : sheet->contentView()->subviews())
    if (auto b = std::dynamic_pointer_cast<ui::NSButton>(v); b && b->title() == "Klonla") ok = b;
  ASSERT_TRUE(ok);
  EXPECT_FALSE(ok->isEnabled());
  field->setStringValue("  Yeni Klon ");
  field->onTextChange(field->stringValue());
  EXPECT_TRUE(ok->isEnabled());
  ok->performClick();
  settle();
  EXPECT_FALSE(cc->window()->attachedSheet());
  ASSERT_EQ(cc->bundles().size(), 2u);
  auto clone = std::find_if(cc->bundles().begin(), cc->bundles().end(),
                            [](const kelto::VMBundle& b) { return b.config.name == "Yeni Klon"; });
  ASSERT_NE(clone, cc->bundles().end());
  EXPECT_EQ(cc->selectedURL(), clone->url);
}

}  // namespace
