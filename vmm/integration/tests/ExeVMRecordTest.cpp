/*
 * Covers how a VM is picked for a program and where the facts for that choice come from. Records
 * are JSON files in a folder; reading them pairs each with a running flag obtained by probing its
 * process id, and a candidate made from the two goes to ExeVMChooser. The record tests use a
 * made-up probe. The RunnerProcess test starts real child processes, because there a process
 * counts as alive by its name and its owner.
 */
#include "vmm/integration/ExeVMRecord.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

#include "vmm/integration/RunnerProcess.h"

namespace davoz {
namespace {

ExeVMCandidate cand(std::string name, std::optional<std::string> bundle, bool running, std::optional<double> used) {
  return {std::move(name), std::move(bundle), running, used};
}

TEST(ExeVMChooser, PreferredNameOrBundleWinsRunningOrNot) {
  // Both candidates have the same name, so asking for "Win" gives the first, and only the bundle
  // path can reach the second, which is stopped.
  std::vector<ExeVMCandidate> c = {cand("Win", "/vms/a.vm", true, 10), cand("Win", "/vms/b.vm", false, 5)};
  EXPECT_EQ(ExeVMChooser::choose(c, "/vms/b.vm"), c[1]);
  EXPECT_EQ(ExeVMChooser::choose(c, "Win"), c[0]);
  EXPECT_EQ(ExeVMChooser::choose(c, "win"), c[0]) << "no match (case differs): falls to the running rule";
}

TEST(ExeVMChooser, RunningThenLatestThenEarliestOnTies) {
  struct Case {
    const char* what;
    std::vector<ExeVMCandidate> candidates;
    std::optional<std::string> preferred;
    std::optional<size_t> expected;
  };
  // Running candidates go before stopped ones, then the latest time wins, and a tie goes to the
  // earlier entry. A preference that is empty or matches nothing changes none of this. A missing
  // time ranks below 0, so b with time 0 beats a without one.
  const std::vector<Case> cases = {
      {"only running beats later stopped",
       {cand("a", {}, false, 100), cand("b", {}, true, 1), cand("c", {}, false, 200)}, std::nullopt, 1},
      {"latest running", {cand("a", {}, true, 1), cand("b", {}, true, 3), cand("c", {}, true, 2)}, "", 1},
      {"equal running times: first", {cand("a", {}, true, 7), cand("b", {}, true, 7)}, std::nullopt, 0},
      {"none running: latest of all", {cand("a", {}, false, 1), cand("b", {}, false, 9)}, "nomatch", 1},
      {"absent time is the distant past", {cand("a", {}, false, {}), cand("b", {}, false, 0)}, std::nullopt, 1},
      {"all absent: first", {cand("a", {}, false, {}), cand("b", {}, false, {})}, std::nullopt, 0},
      {"empty", {}, "x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ExeVMChooser::choose(c.candidates, c.preferred);
    if (c.expected) {
      // Stops the test here when nothing was chosen, as the next check dereferences the result.
      ASSERT_TRUE(got) << c.what;
      EXPECT_EQ(*got, c.candidates[*c.expected]) << c.what;
    } else {
      EXPECT_FALSE(got) << c.what;
    }
  }
}

TEST(ExeVMRecord, FileNameHashesTheVMName) {
  // The digits are those AppShim::fnv gives for the same text, and leading zeros are left out here
  // too, as "daa" shows.
  EXPECT_EQ(ExeVMRecord::fileName(""), "vm-14650fb0739d0383.json");
  EXPECT_EQ(ExeVMRecord::fileName("abc"), "vm-e16801510db89efd.json");
  EXPECT_EQ(ExeVMRecord::fileName("daa"), "vm-cbacc5126437817.json");
}

TEST(ExeVMRecord, JSONRequiresFourKeysAndLeavesOutAbsentOptionals) {
  ExeVMRecord r{"Win 11", std::nullopt, "/Applications/Tavrin.app", 4242, 1700000000.25, true};
  auto j = r.toJSON();
  EXPECT_FALSE(j.contains("bundlePath"));
  EXPECT_EQ(ExeVMRecord::fromJSON(j), r);
  // The fraction .25 is exact in binary, so the stored time can be compared for equality.
  EXPECT_EQ(j["updated"].get<double>(), 1700000000.25);

  for (const char* key : {"name", "pid", "updated", "gameMode"}) {
    auto missing = j;
    missing.erase(key);
    EXPECT_FALSE(ExeVMRecord::fromJSON(missing)) << key;
  }
  auto wrong = j;
  // A number is not taken for a boolean, and below, a process id that does not fit 32 bits is
  // refused and not cut down to some other process's id.
  wrong["gameMode"] = 1;
  EXPECT_FALSE(ExeVMRecord::fromJSON(wrong));
  wrong = j;
  wrong["pid"] = 5000000000LL;
  EXPECT_FALSE(ExeVMRecord::fromJSON(wrong)) << "beyond 32 bits";
  auto nulls = j;
  // A null path reads like a missing one, and unknown keys are skipped, so a record with extra
  // entries still decodes.
  nulls["bundlePath"] = nullptr;
  nulls["extra"] = "ignored";
  EXPECT_EQ(ExeVMRecord::fromJSON(nulls), r);
  EXPECT_FALSE(ExeVMRecord::decode("not json"));
}

TEST(ExeVMRecord, CandidateCarriesTheUpdateTime) {
  ExeVMRecord r{"W", "/b.vm", std::nullopt, 9, 12.5, false};
  EXPECT_EQ(r.candidate(true), cand("W", "/b.vm", true, 12.5));
}

class RecordFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("records-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  void put(const std::string& name, const std::string& text) { std::ofstream(dir / name) << text; }
  std::filesystem::path dir;
};

// A file is considered only if its name starts with "vm-" and ends in ".json", and it is dropped
// without an error when it does not decode. A missing folder gives an empty list.
TEST_F(RecordFolderTest, OnlyDecodableVMRecordsOfThisUserAreRead) {
  ExeVMRecord good{"A", "/a.vm", std::nullopt, 77, 1, false};
  put("vm-1.json", good.toJSON().dump());
  put("vm-2.json", R"({"name":"B","updated":1,"gameMode":false})");  // no pid
  put("other.json", good.toJSON().dump());
  put("vm-3.txt", good.toJSON().dump());
  // A link planted in the folder is not followed.
  put("target", good.toJSON().dump());
  // The target is a valid record whose own name does not qualify. If the link were followed, two
  // records would come back and not one.
  std::filesystem::create_symlink(dir / "target", dir / "vm-4.json");
  std::vector<int64_t> probed;
  auto got = ExeVMRecord::readFolder(dir.string(), [&](int64_t pid) {
    probed.push_back(pid);
    return pid == 77;
  });
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first, good);
  EXPECT_TRUE(got[0].second);
  EXPECT_TRUE(ExeVMRecord::readFolder((dir / "missing").string()).empty());
}

TEST(RunnerProcess, OnlyAProcessNamedLikeTheRunnerOfThisUserIsAlive) {
  // Zero and negative numbers name no single process, and 1 is the system's first process, so none
  // of them can be a runner.
  EXPECT_FALSE(RunnerProcess::isAlive(0));
  EXPECT_FALSE(RunnerProcess::isAlive(1));
  EXPECT_FALSE(RunnerProcess::isAlive(-5));
  EXPECT_FALSE(RunnerProcess::isAlive(::getpid())) << "the test itself is not named pivla";
  // A real process that calls itself pivla: a copy of sleep under that name.
  auto dir = std::filesystem::temp_directory_path() / ("pivla-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto fake = dir / "pivla-fake";
  std::filesystem::copy_file("/bin/sleep", fake);
  pid_t child = ::fork();
  if (child == 0) {
    ::execl(fake.c_str(), "pivla-fake", "30", nullptr);
    // Reached only if the program could not be started. _exit leaves at once, without running the
    // exit handlers copied from the test process.
    _exit(127);
  }
  bool alive = false;
  // Until exec has replaced it, the child still carries the test's name and is not seen as a
  // runner. It is asked up to 500 times, 10 ms apart, so about 5 seconds.
  for (int i = 0; i < 500 && !alive; ++i) {
    alive = RunnerProcess::isAlive(child);
    if (!alive) ::usleep(10000);
  }
  EXPECT_TRUE(alive);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The wait above matters: a killed child stays in the process table until its parent collects
  // it.
  EXPECT_FALSE(RunnerProcess::isAlive(child)) << "reaped";

  // The same program under another user is not our runner.
  if (::getuid() == 0) {
    ::chmod(dir.c_str(), 0755);
    // The folder was opened to others just before, so that this child can still reach the program
    // after giving up root.
    pid_t other = ::fork();
    if (other == 0) {
      // The group has to change first, because without root the process could no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(126);
      ::execl(fake.c_str(), "pivla-fake", "30", nullptr);
      _exit(127);
    }
    bool started = false;
    for (int i = 0; i < 500 && !started; ++i) {
      // Waits for the name and not for isAlive, which should stay false throughout. Asked before
      // exec, it would be false because of the name and prove nothing about the owner.
      auto n = RunnerProcess::name(other);
      started = n && n->rfind("pivla", 0) == 0;
      if (!started) ::usleep(10000);
    }
    EXPECT_TRUE(started);
    EXPECT_FALSE(RunnerProcess::isAlive(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);
  }
  std::filesystem::remove_all(dir);
}

TEST(RunnerProcess, AliveFileText) {
  // Blanks and a newline around the number are fine, and a sign is read too; -3 parses although
  // isAlive refuses negative ids. Anything else in the text fails it, as does 2147483648, one more
  // than 32 signed bits hold.
  EXPECT_EQ(RunnerProcess::parsePid(" 1234\n"), 1234);
  EXPECT_EQ(RunnerProcess::parsePid("+42"), 42);
  EXPECT_EQ(RunnerProcess::parsePid("-3"), -3);
  EXPECT_EQ(RunnerProcess::parsePid(""), std::nullopt);
  EXPECT_EQ(RunnerProcess::parsePid("12a"), std::nullopt);
  EXPECT_EQ(RunnerProcess::parsePid("2147483648"), std::nullopt);
  EXPECT_EQ(RunnerProcess::parsePid("1 2"), std::nullopt);
}

}  // namespace
}  // namespace davoz
