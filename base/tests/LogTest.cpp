/*
 * Checks how log lines are built, filtered by level and handed to a sink. Most tests give a Logger
 * a sink of their own and compare the exact text it received; the two on the process's logger
 * capture standard error instead. Tag texts are compared literally, so rewording one in the code
 * breaks these tests.
 */
#include "base/Log.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

// The sink holds a pointer to this object, so a Collected must outlive the Logger using it:
// declare it first. Each line is copied out of the view, which need not stay valid after the call.
struct Collected {
  std::mutex lock;
  std::vector<std::string> lines;
  Logger::Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> guard(lock);
      lines.emplace_back(line);
    };
  }
};

// With LogTag::none the message goes out as it stands, even when it begins with a bracket of its
// own. An empty message still keeps the space after the tag.
TEST(LogTest, LinesCarryTheTagInBracketsOrNothing) {
  EXPECT_EQ(Logger::line(LogTag::suspend, "durum yazıldı"), "[askı] durum yazıldı\n");
  EXPECT_EQ(Logger::line(LogTag::suspendImage, "vCPU1: x"), "[suspend] vCPU1: x\n");
  EXPECT_EQ(Logger::line(LogTag::openOnHost, "a"), "[mac'te aç] a\n");
  EXPECT_EQ(Logger::line(LogTag::none, "[cpu0] pc=0x0"), "[cpu0] pc=0x0\n");
  EXPECT_EQ(Logger::line(LogTag::audio, ""), "[ses] \n");
}

TEST(LogTest, EveryTagHasItsOwnText) {
  std::set<std::string_view> seen;
  // The casts need the tags to be numbered without gaps from 1 up to logTagCount - 1. Value 0 is
  // left out of the check.
  for (int i = 1; i < logTagCount; ++i) {
    const auto tag = static_cast<LogTag>(i);
    const std::string_view text = toString(tag);
    ASSERT_FALSE(text.empty()) << i;
    EXPECT_TRUE(seen.insert(text).second) << "two tags share " << text;
    // A tag's text stands between brackets on a single line, so a bracket or newline in it would
    // blur where the tag ends.
    EXPECT_EQ(text.find_first_of("[]\n"), std::string_view::npos) << text;
  }
  // The texts the lines have always carried.
  const std::map<LogTag, std::string_view> known = {
      {LogTag::agent, "ajan"},        {LogTag::seamless, "kesintisiz"},
      {LogTag::hda, "hda"},           {LogTag::audio, "ses"},
      {LogTag::control, "control"},   {LogTag::toolsKeyboard, "araç-klavye"},
      {LogTag::traceGPU, "trace gpu"}, {LogTag::autoPause, "otomatik duraklat"},
      {LogTag::workspace, "workspace"}, {LogTag::virtioFS, "virtio-fs"},
  };
  for (const auto& [tag, text] : known) EXPECT_EQ(toString(tag), text);
}

TEST(LogTest, LevelsBelowTheMinimumAreDropped) {
  const LogLevel levels[] = {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error};
  for (LogLevel minimum : levels) {
    Collected out;
    Logger logger(out.sink(), minimum);
    for (LogLevel level : levels) logger.write(level, LogTag::disk, toString(level));
    std::vector<std::string> expected;
    for (LogLevel level : levels) {
      if (level >= minimum) expected.push_back("[disk] " + std::string(toString(level)) + "\n");
    }
    EXPECT_EQ(out.lines, expected) << toString(minimum);
  }
  // Only enabled is asked here, so the empty sink is not called.
  Logger logger(Logger::Sink(), LogLevel::error);
  EXPECT_FALSE(logger.enabled(LogLevel::warning));
  EXPECT_TRUE(logger.enabled(LogLevel::error));
}

// Each thread's payload has its own letter and length, 40 to 47, so a torn or mixed line becomes
// an extra key in counts and the size is no longer 8.
TEST(LogTest, ConcurrentWritersGiveWholeLinesOneCallEach) {
  constexpr int kThreads = 8, kLines = 500;
  std::string sinkText;  // the sink appends without a lock of its own: the logger serialises
  int calls = 0;
  Logger logger([&](std::string_view line) {
    sinkText.append(line);
    ++calls;
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it; the logger, captured by
    // reference, lives until the joins.
    threads.emplace_back([&logger, t] {
      const std::string payload(40 + t, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) {
        logger.write(LogLevel::info, LogTag::control, std::to_string(t) + " " + payload);
      }
    });
  }
  // calls and sinkText are plain variables, so they are read only after every writer has been
  // joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(calls, kThreads * kLines);
  std::map<std::string, int> counts;
  size_t start = 0;
  while (start < sinkText.size()) {
    size_t end = sinkText.find('\n', start);
    // Has to end the test at once: with end at npos, end + 1 wraps to 0 and the loop would start
    // over for ever.
    ASSERT_NE(end, std::string::npos);
    counts[sinkText.substr(start, end - start)] += 1;
    start = end + 1;
  }
  ASSERT_EQ(counts.size(), static_cast<size_t>(kThreads));
  for (int t = 0; t < kThreads; ++t) {
    const std::string expected =
        "[control] " + std::to_string(t) + " " + std::string(40 + t, static_cast<char>('a' + t));
    EXPECT_EQ(counts[expected], kLines) << expected;
  }
}

TEST(LogTest, FormatsLikePrintf) {
  EXPECT_EQ(format("vCPU%d durdu: %s", 3, "halted"), "vCPU3 durdu: halted");
  EXPECT_EQ(format("%s", ""), "");
  // A long result must come back whole, here 5002 characters with the two brackets.
  const std::string longText(5000, 'x');
  EXPECT_EQ(format("<%s>", longText.c_str()), "<" + longText + ">");
}

TEST(LogTest, TheProcessLoggerWritesToStandardError) {
  ::testing::internal::CaptureStderr();
  logInfo(LogTag::disk, "bir");
  logLine("[mmio yönlendirme: 3 aygıt, sıralı tablo]");
  logWarning(LogTag::none, "UYARI: iki");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[disk] bir\n[mmio yönlendirme: 3 aygıt, sıralı tablo]\nUYARI: iki\n");
}

// Only the newline that ends the line is removed: "iki\nsatır" arrives in one call with its inner
// break. The debug line must arrive as well, so this logger's minimum has to let debug through.
TEST(LogTest, ALineCollectorGetsEachLineWithoutItsNewline) {
  std::vector<std::string> got;
  auto logger = Logger::toLines([&](const std::string& line) { got.push_back(line); });
  logger->info(LogTag::audio, "mikrofon aygıtı yok");
  logger->error(LogTag::none, "iki\nsatır");
  logger->debug(LogTag::pci, "");
  EXPECT_EQ(got, (std::vector<std::string>{"[ses] mikrofon aygıtı yok", "iki\nsatır", "[pci] "}));
}

TEST(LogTest, TheSharedProcessLoggerIsTheProcessLogger) {
  const auto held = Logger::processShared();
  // Compares addresses: the shared pointer must refer to the very object process() returns, not to
  // a second logger with the same settings.
  EXPECT_EQ(held.get(), &Logger::process());
  ::testing::internal::CaptureStderr();
  held->warning(LogTag::traceFS, "notify q=1");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[trace fs] notify q=1\n");
}

}  // namespace
}  // namespace base
