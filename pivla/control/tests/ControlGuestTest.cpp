// The control pipe, pause and suspend to disk against a real arm64 Linux guest (Debian's kernel
// and busybox): keys written into the pipe by other processes reach a shell that reads the
// virtio keyboard, a paused guest does not run until resumed, and a guest suspended through the
// pipe resumes in a fresh runner with its shell, its counter and its disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "pivla/tests/LinuxGuest.h"

namespace {

using namespace std::chrono_literals;
using linuxguest::Runner;

constexpr auto kBootLimit = 240s;
const char* const kCmdline = "console=ttyAMA0 panic=-1 quiet";

// A shell reading the first virtual terminal (the virtio keyboard) and answering on the serial
// console, and a counter that goes on as long as the guest runs.
const std::string kExtraInit = "insmod /lib/modules/virtio_input.ko\n" +
                               linuxguest::keyboardShellInit("/sys/bus/virtio/drivers/virtio_input/virtio*") +
                               linuxguest::kCounterLoop;

class ControlGuestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char dir[] = "/tmp/kelto-control-XXXXXX";
    work_ = mkdtemp(dir);
    guest_ = linuxguest::guestFolder();
    linuxguest::makeInitramfs(guest_, work_ + "/initrd.gz", kExtraInit);
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(work_); }

  static std::vector<std::string> bootArgs() { return {guest_ + "/Image", work_ + "/initrd.gz", kCmdline}; }

  // Writes `text` (printf escapes) into the pipe from a process of its own, which opens and
  // closes its end.
  static void feed(const std::string& fifo, const std::string& text) {
    int status = 0;
    const std::string out = linuxguest::shell("printf '" + text + "' > '" + fifo + "'", &status);
    ASSERT_EQ(status, 0) << out;
  }
  static size_t run(Runner& r, const std::string& command, const std::string& expected, size_t from) {
    r.type(command);
    const size_t at = r.waitFor(expected, 60s, from);
    EXPECT_NE(at, std::string::npos) << command << "\n" << r.log().substr(from);
    return at == std::string::npos ? from : at;
  }
  static std::string work_, guest_;
};

std::string ControlGuestTest::work_;
std::string ControlGuestTest::guest_;

TEST_F(ControlGuestTest, KeysFromThePipeReachTheGuestAndPauseHoldsItUntilResume) {
  const std::string fifo = work_ + "/keys.pipe";
  Runner r(bootArgs(), {"HV_MEM=256", "HV_GPU=1", "HV_CONTROL=" + fifo});
  size_t at = r.waitFor(linuxguest::kReady, kBootLimit);
  ASSERT_NE(at, std::string::npos) << r.log();
  ASSERT_NE(r.log().find("[control] dinleniyor: " + fifo), std::string::npos) << r.log();
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_NE(r.waitFor(linuxguest::kKeyboardPrompt, 120s), std::string::npos) << r.log();

  // "expr 31337 + 11111" typed on the virtio keyboard, in writes of every shape: split across
  // two writers, CR LF endings, tabs and runs of spaces, and a line of each kind of rejection.
  feed(fifo, "tap 18\\ntap 4");
  feed(fifo, "5\\r\\n");                                   // e x
  feed(fifo, "key\\t25   1 \\r\\nkey 25 0\\ntap 19\\n");      // p r
  feed(fifo, "KEY 57 1\\nkey 70000 1\\nkey 57\\n");           // rejected, nothing typed
  feed(fifo, "tap 57\\ntap 4\\ntap 2\\ntap 4\\ntap 4\\ntap 8\\ntap 57\\n");  // " 31337 "
  feed(fifo, "tap 42+13\\ntap 57\\ntap 2\\ntap 2\\ntap 2\\ntap 2\\ntap 2\\ntap 28\\n");  // "+ 11111\n"
  EXPECT_NE(r.waitFor("42448", 60s, at), std::string::npos) << r.log().substr(at);
  EXPECT_NE(r.log().find("[control] bilinmeyen komut yok sayıldı: KEY 57 1"), std::string::npos);
  EXPECT_NE(r.log().find("[control] geçersiz satır yok sayıldı: key 70000 1"), std::string::npos);
  EXPECT_NE(r.log().find("[control] geçersiz satır yok sayıldı: key 57\n"), std::string::npos);
  at = r.log().size();

  // Paused, the guest runs nothing of what is typed on its console; resumed, it does.
  feed(fifo, "pause\\n");
  at = r.waitFor("[duraklat] duraklatıldı (user)", 30s, at);
  ASSERT_NE(at, std::string::npos) << r.log();
  r.type("echo alive-$((2+3))");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(r.log().find("alive-5", at), std::string::npos) << r.log().substr(at);
  feed(fifo, "resume\\n");
  EXPECT_NE(r.waitFor("[duraklat] sürdürüldü (user)", 30s, at), std::string::npos) << r.log().substr(at);
  EXPECT_NE(r.waitFor("alive-5", 60s, at), std::string::npos) << r.log().substr(at);

  r.type("poweroff -f");
  EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
}

TEST_F(ControlGuestTest, SuspendThroughThePipeResumesInAFreshRunnerWithShellCounterAndDisk) {
  const std::string fifo = work_ + "/suspend.pipe", disk = work_ + "/disk.img";
  const std::string image = work_ + "/vm/suspend.vmstate", spare = work_ + "/spare.vmstate";
  { std::ofstream(disk, std::ios::binary).seekp((16 << 20) - 1).put('\0'); }
  const std::vector<std::string> env = {"HV_MEM=256", "HV_DISK=" + disk, "HV_CONTROL=" + fifo};

  long before = -1;
  {
    Runner r(bootArgs(), env);
    size_t at = r.waitFor(linuxguest::kReady, kBootLimit);
    ASSERT_NE(at, std::string::npos) << r.log();
    at = run(r, "echo marker-xyzzy > /dev/vda; sync; echo wr''ote", "\nwrote\r\n", at);
    std::this_thread::sleep_for(2s);
    before = linuxguest::readCounter(r, at);
    ASSERT_GT(before, 0) << r.log().substr(at);
    feed(fifo, "suspend " + image + "\\n");
    EXPECT_EQ(r.waitExit(120s), 0) << r.log().substr(at);
    EXPECT_NE(r.log().find("[askı] kaydedildi: " + image + " (durum "), std::string::npos) << r.log().substr(at);
  }
  for (const char* name : {"state.bin", "ram.bin", "disk.stamp"}) {
    EXPECT_TRUE(std::filesystem::exists(image + "/" + name)) << name;
  }
  std::filesystem::copy(image, spare, std::filesystem::copy_options::recursive);

  {
    Runner r(bootArgs(), {"HV_MEM=256", "HV_DISK=" + disk, "HV_RESUME=" + image});
    size_t at = r.waitFor("[askı] kayıt tüketildi: " + image, 120s);
    ASSERT_NE(at, std::string::npos) << r.log();
    EXPECT_FALSE(std::filesystem::exists(image)) << "a resumed image is consumed";
    at = run(r, "head -c 12 /dev/vda; echo", "\nmarker-xyzzy\r\n", at);
    const long first = linuxguest::readCounter(r, at);
    EXPECT_GE(first, before) << "the counter goes on from where it was";
    std::this_thread::sleep_for(3s);
    EXPECT_GT(linuxguest::readCounter(r, at), first) << r.log().substr(at);
    r.type("poweroff -f");
    EXPECT_EQ(r.waitExit(60s), 0) << r.log().substr(at);
  }

  // The disk changed since the spare image was taken: the resume is refused with status 4.
  std::filesystem::last_write_time(disk, std::filesystem::last_write_time(disk) + 1s);
  Runner refused(bootArgs(), {"HV_MEM=256", "HV_DISK=" + disk, "HV_RESUME=" + spare});
  EXPECT_EQ(refused.waitExit(120s), 4) << refused.log();
  EXPECT_NE(refused.log().find("[askı] devam REDDEDİLDİ: askı durumu bu yapılandırmayla uyuşmuyor: "
                               "disk askıdan sonra değişmiş (kayıt "),
            std::string::npos)
      << refused.log();
}

}  // namespace
