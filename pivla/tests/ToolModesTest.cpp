#include "pivla/ToolModes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs the built runner with the given arguments (shell words) and collects its standard output.
Result runPivla(const std::string& args, const std::string& env = "") {
  const bool ownStderr = args.find("2>") != std::string::npos;
  std::string cmd = env + (env.empty() ? "" : " ") + "'" + PIVLA_EXE + "' " + args + (ownStderr ? "" : " 2>/dev/null");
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
      {"gic", "gic modu: hvc(0); UART: \"GU\\n\"\n"},
  };
  for (const auto& c : cases) {
    Result r = runPivla(c.args);
    EXPECT_EQ(r.out, c.line) << c.args;
    EXPECT_EQ(r.status, 0) << c.args;
  }
}

// Runs the runner with the given environment and arguments (shell words) and collects its
// standard error.
Result runPivlaStderr(const std::string& env, const std::string& args) {
  return runPivla(args + " 2>&1 >/dev/null", env);
}

TEST(PivlaTest, HelpListsModesAndSettingsAndAnUnknownModeIsRefused) {
  Result help = runPivla("--help");
  EXPECT_EQ(help.status, 0);
  for (const char* part : {"uefi", "linux <ARM64 Image>", "mkdisk", "HV_MEM", "HV_NET_MAC"}) {
    EXPECT_NE(help.out.find(part), std::string::npos) << part << "\n" << help.out;
  }
  Result unknown = runPivla("bilinmeyen");
  EXPECT_EQ(unknown.status, 64);
  EXPECT_EQ(unknown.out, "");
  EXPECT_NE(runPivlaStderr("", "bilinmeyen").out.find("bilinmeyen kip: bilinmeyen"), std::string::npos);
}

// Files a run cannot boot from end it before any machine exists, with a line naming the file
// and the reason and a non-zero status; a variable store that is not one is left untouched.
TEST(PivlaTest, UnusableBootFilesAndSettingsEndTheRunWithTheirReason) {
  auto dir = std::filesystem::temp_directory_path() / ("pivla-files-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string empty = (dir / "empty.fd").string(), notes = (dir / "notes.txt").string();
  { std::ofstream(empty).flush(); }
  { std::ofstream(notes) << "alışveriş listesi\n"; }
  const std::string code = "/usr/share/AAVMF/AAVMF_CODE.fd";
  struct Case {
    std::string env;
    std::string args;
    int status;
    std::string line;
  };
  const Case cases[] = {
      {"", "uefi '" + empty + "'", 2, "UEFI ürün yazılımı kullanılamaz: " + empty + ": boş dosya"},
      {"HV_VARS='" + notes + "'", "uefi " + code, 2, "HV_VARS kullanılamaz: " + notes + ": değişken deposu değil"},
      {"", "uefi " + code + " '" + dir.string() + "'", 2, "UEFI değişken deposu kullanılamaz: " + dir.string() + ": bir klasör"},
      {"", "linux '" + (dir / "yok").string() + "'", 64, "çekirdek okunamadı: " + (dir / "yok").string() + ": No such file"},
      {"", "linux '" + notes + "' '" + (dir / "yok.img").string() + "'", 2,
       "initrd okunamadı: " + (dir / "yok.img").string() + ": No such file"},
      {"HV_NET_MAC=ff:ff:ff:ff:ff:ff", "uefi " + code, 2, "HV_NET_MAC=\"ff:ff:ff:ff:ff:ff\" kabul edilmez"},
      {"HV_DISK='" + dir.string() + "'", "uefi " + code, 2, "disk imajı bir klasör, dosya değil: " + dir.string()},
      {"HV_DISK='" + empty + "'", "uefi " + code, 2,
       "NVMe imajı açılamadı: " + empty + " (bir bloktan küçük: 0 bayt, blok 512 bayt)"},
      {"HV_DISK=/dev/zero", "uefi " + code, 2, "NVMe imajı açılamadı: /dev/zero (normal dosya ya da blok aygıtı değil)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env + " " + c.args);
    Result r = runPivlaStderr("HV_NET=none " + c.env, c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.out.find(c.line), std::string::npos) << r.out;
  }
  std::ifstream in(notes);
  std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(kept, "alışveriş listesi\n");
  std::filesystem::remove_all(dir);
}

// A second runner on a variable store another runner is using is refused before it boots, as it
// is on a disk image, and the first one's store stays as it is.
TEST(PivlaTest, ASecondRunnerOnAVariableStoreInUseIsRefused) {
  // A store there already, and one a new VM's first run has not saved yet.
  for (const bool present : {true, false}) {
    SCOPED_TRACE(present ? "store present" : "store not made yet");
    auto dir = std::filesystem::temp_directory_path() /
               ("pivla-vars-" + std::to_string(::getpid()) + (present ? "-present" : "-new"));
    std::filesystem::create_directories(dir);
    const std::string vars = (dir / "vars.fd").string(), code = "/usr/share/AAVMF/AAVMF_CODE.fd";
    const std::string lockFile = present ? vars : vars + ".lock";
    if (present) std::filesystem::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", vars);
    const std::string log = (dir / "first.log").string();
    const std::string first = "HV_NET=none HV_SHUTDOWN_TIMEOUT=0 HV_VARS='" + vars + "' '" + PIVLA_EXE + "' uefi " +
                              code + " /usr/share/AAVMF/AAVMF_VARS.fd >'" + log + "' 2>&1 & echo $!";
    FILE* p = ::popen(first.c_str(), "r");
    ASSERT_TRUE(p);
    int pid = 0;
    ASSERT_EQ(std::fscanf(p, "%d", &pid), 1);
    ::pclose(p);
    // The first runner holds the store once its vCPUs are made; it says so by its vCPU line.
    std::string seen;
    for (int i = 0; i < 600 && seen.find("vCPU sayısı") == std::string::npos; ++i) {
      ::usleep(100000);
      std::ifstream in(log);
      seen.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_NE(seen.find("vCPU sayısı"), std::string::npos) << seen;
    Result second = runPivlaStderr("HV_NET=none HV_VARS='" + vars + "'", "uefi " + code);
    EXPECT_EQ(second.status, 2);
    EXPECT_NE(second.out.find("HV_VARS kullanılamaz: " + vars + ": başka bir VM tarafından kullanılıyor"),
              std::string::npos)
        << second.out;
    ::kill(pid, SIGKILL);
    // The kernel drops the lock with the killed runner's descriptors.
    auto locked = [&] {
      const int fd = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
      struct flock probe {};
      probe.l_type = F_WRLCK;
      probe.l_whence = SEEK_SET;
      const bool held = fd >= 0 && ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
      if (fd >= 0) ::close(fd);
      return held;
    };
    for (int i = 0; i < 600 && locked(); ++i) ::usleep(100000);
    // Once the first has gone the store is free again: this run gets past it to the disk, which
    // it refuses.
    Result third = runPivlaStderr("HV_NET=none HV_DISK=/dev/zero HV_VARS='" + vars + "'", "uefi " + code);
    EXPECT_EQ(third.status, 2);
    EXPECT_EQ(third.out.find("başka bir VM tarafından kullanılıyor"), std::string::npos) << third.out;
    EXPECT_NE(third.out.find("NVMe imajı açılamadı: /dev/zero"), std::string::npos) << third.out;
    std::filesystem::remove_all(dir);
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

// Standard output and standard error together, for the cases whose point is the message.
Result runPivlaWithErrors(const std::string& args, const std::string& shellPrefix = "") {
  std::string cmd = shellPrefix + "'" + PIVLA_EXE + "' " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  Result r{-1, {}};
  if (!p) return r;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
  int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

TEST(PivlaTest, MkdiskSaysWhatItCannotUse) {
  auto dir = std::filesystem::temp_directory_path() / ("pivla-mkdisk-bad-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "folder.img");
  const std::string folder = (dir / "folder.img").string(), dangling = (dir / "dangling.img").string();
  ASSERT_EQ(::symlink((dir / "nowhere").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {folder, "HATA: " + folder + " bir klasör, disk imajı oluşturulmadı\n"},
      {dangling, "HATA: " + dangling + " hedefi olmayan bir bağlantı, disk imajı oluşturulmadı\n"},
  };
  for (const auto& c : cases) {
    Result r = runPivlaWithErrors("mkdisk '" + c.path + "' 1");
    EXPECT_EQ(r.status, 2) << c.path;
    EXPECT_EQ(r.out, c.message);
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));
  EXPECT_TRUE(std::filesystem::is_empty(folder));

  // A size the file system refuses (here: over the process's file-size limit) leaves nothing.
  const std::string big = (dir / "big.img").string();
  Result r = runPivlaWithErrors("mkdisk '" + big + "' 2", "trap '' XFSZ; ulimit -f 1024; ");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "HATA: ftruncate başarısız: " + big + " (File too large)\n");
  struct stat st;
  EXPECT_NE(::lstat(big.c_str(), &st), 0) << "an empty file was left behind";

  // A size that is no whole number keeps the 64 GiB default, and says so.
  for (const std::string size : {"abc", "", "1e300", "inf", "1.5"}) {
    const std::string path = (dir / ("d" + std::to_string(size.size()) + size + ".img")).string();
    r = runPivlaWithErrors("mkdisk '" + path + "' '" + size + "'");
    EXPECT_EQ(r.status, 0) << size;
    EXPECT_EQ(r.out, "uyarı: boyut '" + size + "' bir tam sayı değil; 64 GB kullanılıyor\ndisk: " + path + "\n");
  }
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
