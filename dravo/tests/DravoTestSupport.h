#pragma once
// The tool's tests run the built "dravo" as a user would, in a private world: a temporary folder
// with its own VM library (DRAVO_ROOT), home, trash and settings, and a chosen runner (the real
// "pivla" or the stand-in that answers the automation channel). Whatever a test leaves running
// is stopped at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/library/VMBundle.h"
#include "platform/proc/Process.h"

namespace dravotest {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a shell line; its standard output and status.
inline Result sh(const std::string& line) {
  proc::Spec spec;
  spec.executable = "/bin/sh";
  spec.arguments = {"-c", line};
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  auto r = proc::runAndWait(spec);
  return {r.termination.reason == proc::Termination::Reason::exit ? r.termination.status : -1, r.output, r.error};
}

inline bool eventually(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return done();
}

class DravoTest : public ::testing::Test {
 protected:
  // The runner the tool starts; the real one unless a suite says otherwise.
  virtual std::string runner() const { return PIVLA_EXE; }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dravo-test-XXXXXX").string();
    work_ = ::mkdtemp(pattern.data());
    fs::create_directories(work_ / "home");
    root_ = work_ / "lib";
    env_ = proc::currentEnvironment();
    env_["DRAVO_ROOT"] = root_.string();
    env_["HOME"] = (work_ / "home").string();
    env_["XDG_DATA_HOME"] = (work_ / "home/.local/share").string();
    env_["XDG_CONFIG_HOME"] = (work_ / "home/.config").string();
    env_["KELTO_PIVLA"] = runner();
    env_["KELTO_FIRMWARE"] = "/usr/share/AAVMF/AAVMF_CODE.fd";
  }

  void TearDown() override {
    // Stop whatever is still running, then clean up.
    Result list = dravo({"list", "-q"});
    std::istringstream names(list.out);
    for (std::string name; std::getline(names, name);) dravo({"stop", "--force", "-t", "20", name});
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
    std::error_code ec;
    fs::remove_all(work_, ec);
  }

  Result dravo(const std::vector<std::string>& args, const proc::Environment& extra = {}) const {
    proc::Spec spec;
    spec.executable = DRAVO_EXE;
    spec.arguments = args;
    proc::Environment env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    spec.environment = env;
    spec.workingDirectory = work_.string();
    spec.output = proc::Stream::pipe();
    spec.error = proc::Stream::pipe();
    auto r = proc::runAndWait(spec);
    return {r.termination.reason == proc::Termination::Reason::exit ? r.termination.status : -1, r.output, r.error};
  }

  // `jq -e FILTER` over a text: true when the filter's last output is neither false nor null.
  bool jq(const std::string& json, const std::string& filter) const {
    fs::path file = work_ / "jq-input.json";
    std::ofstream(file) << json;
    return sh("jq -e '" + filter + "' '" + file.string() + "' >/dev/null").status == 0;
  }

  // A VM over a blank 64 MiB disk and a copy of the published variable store, registered with
  // "dravo import"; `extraEnv` goes into its configuration.
  fs::path makeVM(const std::string& name, const std::map<std::string, std::string>& extraEnv = {}) {
    // On an XFS library the files lie on the same volume, so that they can be cloned.
    fs::path files = (mounted_ ? root_ / "disks" : work_) / ("files-" + name);
    fs::create_directories(files);
    {
      std::ofstream disk(files / "disk.img");
    }
    fs::resize_file(files / "disk.img", 64 << 20);
    fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", files / "vars.fd");
    Result r = dravo({"import", name, (files / "disk.img").string(), (files / "vars.fd").string(), "--memory", "512",
                      "--cpus", "1"});
    EXPECT_EQ(r.status, 0) << r.err;
    fs::path bundle = root_ / (name + ".vm");
    if (!extraEnv.empty()) {
      auto b = kelto::VMBundle::load(bundle.string());
      for (const auto& [k, v] : extraEnv) b.config.extraEnv[k] = v;
      b.save();
    }
    return bundle;
  }

  // Puts the library on a fresh XFS volume (reflinks on), so snapshots and clones are real file
  // clones. Returns false where the machine refuses loop mounts.
  bool libraryOnXFS() {
    fs::path image = work_ / "xfs.img";
    {
      std::ofstream(image).flush();
    }
    fs::resize_file(image, 512 << 20);
    if (sh("mkfs.xfs -q -m reflink=1 '" + image.string() + "'").status != 0) return false;
    fs::create_directories(root_);
    if (sh("mount -o loop '" + image.string() + "' '" + root_.string() + "'").status != 0) return false;
    mounted_ = root_;
    return true;
  }

  // Puts the library on a fresh ext4 volume, whose files cannot be cloned. Returns false where
  // the machine refuses loop mounts.
  bool libraryOnExt4() {
    fs::path image = work_ / "ext4.img";
    {
      std::ofstream(image).flush();
    }
    fs::resize_file(image, 256 << 20);
    if (sh("mkfs.ext4 -q -F '" + image.string() + "'").status != 0) return false;
    fs::create_directories(root_);
    if (sh("mount -o loop '" + image.string() + "' '" + root_.string() + "'").status != 0) return false;
    mounted_ = root_;
    return true;
  }

  fs::path work_;
  fs::path root_;
  proc::Environment env_;
  std::optional<fs::path> mounted_;
};

}  // namespace dravotest
