/*
 * Checks how ExeOpenPlanner::decide turns a path, a router, the known VM records with their
 * running flags, a preferred VM, an elevation flag and a time into one decision: reject, run
 * natively, or send a run request to a VM. All of these are passed in the call, so no VM, record
 * folder or process is needed. A default router leads to a VM or a rejection; the native route
 * appears once a backend is set and preferred.
 */
#include "vmm/integration/ExeOpenPlanner.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Records = std::vector<std::pair<ExeVMRecord, bool>>;

// Control app and process id are fixed, so two records differ only in what a test sets.
ExeVMRecord rec(std::string name, std::string bundle, double updated, bool game = false) {
  return {std::move(name), std::move(bundle), "/Apps/Tavrin", 100, updated, game};
}

// Throws, and so fails the test, when the decision is of another kind. The reference points into
// the decision, which must be kept in a variable for as long as the result is used.
const ExeOpenDecision::VM& vmOf(const ExeOpenDecision& d) { return std::get<ExeOpenDecision::VM>(d.value); }

class NativeBackend : public ExeNativeBackend {
 public:
  std::string name() const override { return "fake"; }
  bool canRun(const std::string&, WindowsExecutable::Kind) const override { return true; }
};

// A running VM does not help here: the file type is judged first, and the reason names the file
// without its folder.
TEST(ExeOpenPlanner, RejectsFilesThatAreNotWindowsPrograms) {
  auto d = ExeOpenPlanner::decide("/Users/a/notes.txt", {}, {{rec("W", "/w.vm", 1), true}}, {}, false, 50);
  EXPECT_TRUE(d == (ExeOpenDecision{ExeOpenDecision::Reject{"“notes.txt” bir Windows programı değil"}}));
}

TEST(ExeOpenPlanner, NativeRouteNeedsNoRecords) {
  ExeRouter r;
  // The route is preferred and the backend accepts everything, so an empty record list does no
  // harm.
  r.preferred = ExeRoute::native;
  r.native = std::make_shared<NativeBackend>();
  const auto d = ExeOpenPlanner::decide("/a/game.exe", r, {}, {}, false, 1);
  ASSERT_TRUE(std::holds_alternative<ExeOpenDecision::Native>(d.value));
  EXPECT_EQ(std::get<ExeOpenDecision::Native>(d.value).path, "/a/game.exe");
}

TEST(ExeOpenPlanner, NoRecordsIsARejection) {
  auto d = ExeOpenPlanner::decide("/a/game.exe", {}, {}, {}, false, 1);
  EXPECT_EQ(std::get<ExeOpenDecision::Reject>(d.value).reason,
            "Windows VM'i bulunamadı — VM'i bir kez Tavrin Kontrol Merkezi'nden başlatın");
}

TEST(ExeOpenPlanner, StoppedVMIsToBeStartedAndTheRequestCopiesItsRecord) {
  // The true is the wish to elevate and becomes ExeElevation::always; with false, further down, it
  // is automatic. The time passed in becomes the request's creation time.
  const auto d = ExeOpenPlanner::decide("/a/game.exe", {}, {{rec("W", "/w.vm", 1), false}}, {}, true, 1234.5);
  const auto& vm = vmOf(d);
  EXPECT_TRUE(vm.startVM);
  EXPECT_EQ(vm.record, rec("W", "/w.vm", 1));
  EXPECT_EQ(vm.request, ExeRunRequest("W", std::string("/w.vm"), "/a/game.exe", "", ExeElevation::always, false, 1234.5));
  EXPECT_EQ(vm.request.version, 1);
  const auto plain = ExeOpenPlanner::decide("/a/game.exe", {}, {{rec("W", "/w.vm", 1), false}}, {}, false, 1);
  EXPECT_EQ(vmOf(plain).request.elevation, ExeElevation::automatic);
}

TEST(ExeOpenPlanner, PreferredStoppedVMBeatsARunningOne) {
  // A is running and was used later, so it would win on both counts if B were not asked for by
  // name.
  Records records = {{rec("A", "/a.vm", 5), true}, {rec("B", "/b.vm", 1), false}};
  const auto d = ExeOpenPlanner::decide("/x/app.exe", {}, records, "B", false, 1);
  const auto& vm = vmOf(d);
  EXPECT_EQ(vm.record.name, "B");
  EXPECT_TRUE(vm.startVM);
}

TEST(ExeOpenPlanner, GameModeSkipsInstallersAndScripts) {
  Records records = {{rec("G", "/g.vm", 1, /*game=*/true), true}};
  // The flag needs a VM in game mode and a fitting file. A shortcut counts as a game, while a
  // setup program, recognised by its name, a script and an installer package do not.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/a/setup.exe", false}, {"/a/game.exe", true}, {"/a/game.lnk", true},
      {"/a/run.bat", false},   {"/a/x.msi", false},
  };
  for (const auto& [path, game] : cases) {
    const auto d = ExeOpenPlanner::decide(path, {}, records, {}, false, 1);
    const auto& vm = vmOf(d);
    EXPECT_EQ(vm.request.game, game) << path;
    EXPECT_FALSE(vm.startVM);
  }
}

TEST(ExeOpenPlanner, IdenticalRecordsUseTheFirst) {
  auto first = rec("W", "/w.vm", 3);
  auto second = first;
  second.controlApp = "/elsewhere";  // not part of the candidate
  Records records = {{first, true}, {second, true}};
  const auto d = ExeOpenPlanner::decide("/a/g.exe", {}, records, {}, false, 1);
  // Both records fit the chosen candidate. Comparing the whole record shows the first was taken,
  // since the second has another control app.
  EXPECT_EQ(vmOf(d).record, first);
}

}  // namespace
}  // namespace davoz
