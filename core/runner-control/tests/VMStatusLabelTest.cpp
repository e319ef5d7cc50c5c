// The status text and tone of a VM row.
#include <gtest/gtest.h>

#include "core/runner-control/ExternalKeltoCore.h"
#include "core/runner-control/VMStatusLabel.h"

namespace kelto {
namespace {

using VMStatusLabel::Label;
using VMStatusLabel::Tone;

// The rows pin which input wins. For a stopped VM the activity is ignored and only the saved flag
// decides: saved with "stopping" still reads "Askıda", unsaved with "suspending" reads "Durdu".
// For a running, external or paused VM an activity in progress replaces the state's own text, and
// the saved flag does not show.
TEST(VMStatusLabelTest, Resolve) {
  struct Case {
    RunnerProcessState state;
    bool saved;
    std::optional<VMActivity> activity;
    Label label;
  };
  const Case cases[] = {
      {RunnerProcessState::stopped, true, VMActivity::stopping, {"Askıda", Tone::suspended}},
      {RunnerProcessState::stopped, false, VMActivity::suspending, {"Durdu", Tone::stopped}},
      {RunnerProcessState::running, true, VMActivity::suspending, {"Askıya alınıyor…", Tone::busy}},
      {RunnerProcessState::external, false, VMActivity::stopping, {"Durduruluyor…", Tone::busy}},
      {RunnerProcessState::paused, false, VMActivity::restarting, {"Yeniden başlatılıyor…", Tone::busy}},
      {RunnerProcessState::running, false, std::nullopt, {"Çalışıyor", Tone::running}},
      {RunnerProcessState::external, false, std::nullopt, {"Çalışıyor (başka süreç)", Tone::external}},
      {RunnerProcessState::paused, false, std::nullopt, {"Duraklatıldı", Tone::paused}},
      {RunnerProcessState::shuttingDown, false, std::nullopt, {"Kapanıyor…", Tone::busy}},
      {RunnerProcessState::restarting, false, std::nullopt, {"Yeniden başlatılıyor…", Tone::busy}},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which row failed,
  // as every row shares this one line.
  for (const auto& c : cases) EXPECT_EQ(VMStatusLabel::resolve(c.state, c.saved, c.activity), c.label) << c.label.text;
}

TEST(VMStatusLabelTest, Activities) {
  EXPECT_EQ(parseVMActivity("stopping"), VMActivity::stopping);
  // Matching is case-sensitive: a capital first letter yields no activity.
  EXPECT_FALSE(parseVMActivity("Stopping"));
  EXPECT_EQ(activityText(VMActivity::suspending), "Askıya alınıyor…");
  EXPECT_EQ(ExternalKeltoCore::activity(ExternalKeltoCore::Action::restart), VMActivity::restarting);
}

}  // namespace
}  // namespace kelto
