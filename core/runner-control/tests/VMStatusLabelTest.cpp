// The status text and tone of a VM row.
#include <gtest/gtest.h>

#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/VMStatusLabel.h"

namespace kelto {
namespace {

using VMStatusLabel::Label;
using VMStatusLabel::Tone;

TEST(VMStatusLabelTest, Resolve) {
  struct Case {
    RunnerState state;
    bool saved;
    std::optional<VMActivity> activity;
    Label label;
  };
  const Case cases[] = {
      {RunnerState::stopped, true, VMActivity::stopping, {"Askıda", Tone::suspended}},
      {RunnerState::stopped, false, VMActivity::suspending, {"Durdu", Tone::stopped}},
      {RunnerState::running, true, VMActivity::suspending, {"Askıya alınıyor…", Tone::busy}},
      {RunnerState::external, false, VMActivity::stopping, {"Durduruluyor…", Tone::busy}},
      {RunnerState::paused, false, VMActivity::restarting, {"Yeniden başlatılıyor…", Tone::busy}},
      {RunnerState::running, false, std::nullopt, {"Çalışıyor", Tone::running}},
      {RunnerState::external, false, std::nullopt, {"Çalışıyor (başka süreç)", Tone::external}},
      {RunnerState::paused, false, std::nullopt, {"Duraklatıldı", Tone::paused}},
      {RunnerState::shuttingDown, false, std::nullopt, {"Kapanıyor…", Tone::busy}},
      {RunnerState::restarting, false, std::nullopt, {"Yeniden başlatılıyor…", Tone::busy}},
  };
  for (const auto& c : cases) EXPECT_EQ(VMStatusLabel::resolve(c.state, c.saved, c.activity), c.label) << c.label.text;
}

TEST(VMStatusLabelTest, Activities) {
  EXPECT_EQ(parseVMActivity("stopping"), VMActivity::stopping);
  EXPECT_FALSE(parseVMActivity("Stopping"));
  EXPECT_EQ(activityText(VMActivity::suspending), "Askıya alınıyor…");
  EXPECT_EQ(ExternalKeltoCore::activity(ExternalKeltoCore::Action::restart), VMActivity::restarting);
}

}  // namespace
}  // namespace kelto
