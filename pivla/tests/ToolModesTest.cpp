#include "pivla/ToolModes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs the built runner with the given arguments (shell words) and collects its standard output.
Result runPivla(const std::string& args) {
  std::string cmd = std::string("'") + PIVLA_EXE + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  Result r{-1, {}};
  if (!p) return r;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(PivlaTest, SelfTestsPrintTheirLine) {
  struct Case {
    const char* args;
    std::string line;
  };
  const std::string basic = "guest durdu: hvc(0); UART çıktısı: \"Hi\\n\"\n";
  const Case cases[] = {
      {"basic", basic},
      {"", basic},
      {"bilinmeyen", basic},
      {"gic", "gic modu: hvc(0); UART: \"GU\\n\"\n"},
  };
  for (const auto& c : cases) {
    Result r = runPivla(c.args);
    EXPECT_EQ(r.out, c.line) << c.args;
    EXPECT_EQ(r.status, 0) << c.args;
  }
}

TEST(PivlaTest, GICInfoLine) {
  Result r = runPivla("gicinfo");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("dist size=0x", 0), 0u) << r.out;
  EXPECT_NE(r.out.find(" cpus=1 vcpu bases=[0x8100000]\n"), std::string::npos) << r.out;
}

TEST(PivlaTest, Mkdisk) {
  auto dir = std::filesystem::temp_directory_path() / ("pivla-mkdisk-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string two = (dir / "two.img").string(), dflt = (dir / "default.img").string();

  Result r = runPivla("mkdisk '" + two + "' 2");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "disk: " + two + "\n");
  struct stat st;
  ASSERT_EQ(::stat(two.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{2} << 30);

  r = runPivla("mkdisk '" + dflt + "' iki");  // not a number: 64 GiB
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(::stat(dflt.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{64} << 30);

  r = runPivla("mkdisk '" + (dir / "zero.img").string() + "' 0");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");

  r = runPivla("mkdisk");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "kullanım: pivla mkdisk <yol> [GB]\n");
  std::filesystem::remove_all(dir);
}

TEST(PivlaTest, QuotedLiteral) {
  struct Case {
    std::vector<uint8_t> bytes;
    std::string expected;
  };
  const Case cases[] = {
      {{'H', 'i', '\n'}, "\"Hi\\n\""},
      {{}, "\"\""},
      {{'"', '\\', '\'', '\t', '\r', 0}, "\"\\\"\\\\\\'\\t\\r\\0\""},
      {{0x1B, 0x7F}, "\"\\u{1b}\\u{7f}\""},
      {{0xC3, 0xA7}, "\"ç\""},
      {{'a', 0xFF, 'b'}, "\"a\xEF\xBF\xBD" "b\""},
      {{0xE2, 0x82}, "\"\xEF\xBF\xBD\""},  // truncated sequence: one replacement
  };
  for (const auto& c : cases) EXPECT_EQ(pivla::quotedLiteral(c.bytes), c.expected);
}

}  // namespace
