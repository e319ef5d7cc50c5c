// The runner's pause state file: what a reader takes from it, and that it names one runner.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/runner-control/RunnerPauseState.h"

namespace kelto {
namespace {

// Checks the parsing of plain strings first, then reading through a file on disk. The text must be
// a JSON object with a positive pid and a boolean flag, and a read also compares the stored pid
// with the one the caller expects. Refusals come back as nullopt, so a caller cannot tell a
// missing file from a broken or foreign one.
TEST(RunnerPauseStateTest, OnlyAWellFormedStateIsRead) {
  struct Case {
    std::string text;
    std::optional<RunnerPauseState> expected;
  };
  // Key order and extra keys do not matter, but types do: 1 is not taken for true. 4294967297 is
  // 2^32 + 1, which would pass as pid 1 if cut to 32 bits.
  const Case cases[] = {
      {R"({"pid":12,"paused":true})", RunnerPauseState{12, true}},
      {R"({"paused":false,"pid":7,"more":1})", RunnerPauseState{7, false}},
      {RunnerPauseState{3, true}.text(), RunnerPauseState{3, true}},
      {R"({"pid":0,"paused":true})", std::nullopt},
      {R"({"pid":-4,"paused":true})", std::nullopt},
      {R"({"pid":4294967297,"paused":true})", std::nullopt},
      {R"({"pid":"12","paused":true})", std::nullopt},
      {R"({"pid":12,"paused":1})", std::nullopt},
      {R"({"pid":12})", std::nullopt},
      {R"([12,true])", std::nullopt},
      {R"({"pid":12,"paused":tr)", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnerPauseState::parse(c.text), c.expected) << c.text;
}

TEST(RunnerPauseStateTest, AFileSpeaksOnlyForItsOwnRunner) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pause-state-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string fifo = (dir / "vm.fifo").string();
  EXPECT_EQ(RunnerPauseState::path(fifo), fifo + ".state");
  const std::string file = RunnerPauseState::path(fifo);
  EXPECT_EQ(RunnerPauseState::read(file, 12), std::nullopt) << "no file";
  std::ofstream(file) << RunnerPauseState{12, true}.text();
  EXPECT_EQ(RunnerPauseState::read(file, 12), (RunnerPauseState{12, true}));
  EXPECT_EQ(RunnerPauseState::read(file, 13), std::nullopt) << "another run's runner";
  // JSON allows blanks before a value and the pid matches, so the size, over 8192 bytes, is what
  // is left to refuse.
  std::ofstream(file) << std::string(8192, ' ') << RunnerPauseState{12, true}.text();
  EXPECT_EQ(RunnerPauseState::read(file, 12), std::nullopt) << "too large to be the runner's";
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kelto
