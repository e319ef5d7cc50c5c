#include "core/library/VMBundle.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/AtomicFile.h"
#include "base/Environment.h"
#include "base/FileBytes.h"
#include "base/PathRules.h"
#include "core/library/KeltoCoreError.h"
#include "platform/proc/Process.h"
#include "vmm/storage/CloneWarmup.h"

namespace kelto {

std::string VMBundle::configURL() const { return base::paths::append(url, configFileName); }
std::string VMBundle::logURL() const { return base::paths::append(url, "pivla.log"); }
std::string VMBundle::previewURL() const { return base::paths::append(url, "preview.png"); }
std::string VMBundle::snapshotsURL() const { return base::paths::append(url, "snapshots"); }

std::string VMBundle::resolve(const std::string& path) const {
  if (!path.empty() && path[0] == '/') return path;
  if (!path.empty() && path[0] == '~') return base::paths::expandTilde(path);
  return base::paths::append(url, path);
}

VMBundle VMBundle::load(const std::string& folder) {
  VMBundle probe(folder, VMConfig());
  // Anything may stand at the name: a pipe is refused without waiting for a writer, a device or
  // a giant without reading it.
  const base::RegularFile file = base::readRegularFile(probe.configURL(), maxConfigBytes);
  if (file.status == base::RegularFile::Status::notRegular || file.status == base::RegularFile::Status::tooLarge)
    throw KeltoCoreError(probe.configURL() + " okunamadı: " + file.reason(maxConfigBytes));
  if (!file.ok()) throw std::system_error(file.error ? file.error : EIO, std::generic_category(), probe.configURL());
  return VMBundle(folder, VMConfig::decode(std::string_view(reinterpret_cast<const char*>(file.bytes.data()),
                                                            file.bytes.size())));
}

void VMBundle::save() const {
  namespace fs = std::filesystem;
  // The folders this save makes, outermost last: a configuration that cannot be written (a full
  // volume) takes them away again, so no empty bundle is left to block the name.
  std::vector<fs::path> made;
  std::error_code ec;
  for (fs::path p = fs::path(url).lexically_normal(); !p.empty() && !fs::exists(fs::symlink_status(p, ec));
       p = p.parent_path()) {
    made.push_back(p);
    if (p == p.parent_path()) break;
  }
  fs::create_directories(url);
  try {
    base::writeFileAtomically(configURL(), config.encode());
  } catch (...) {
    for (const auto& folder : made) fs::remove(folder, ec);  // only while empty
    throw;
  }
}

namespace {

std::mutex& warmerLock() {
  static std::mutex lock;
  return lock;
}

VMBundle::DiskWarmer& currentWarmer() {
  static VMBundle::DiskWarmer warmer = VMBundle::defaultDiskWarmer();
  return warmer;
}

}  // namespace

VMBundle::DiskWarmer VMBundle::defaultDiskWarmer() {
  return [](const std::vector<std::string>& files) {
    std::vector<std::string> present;
    for (const auto& file : files) {
      std::error_code ec;
      if (std::filesystem::exists(file, ec)) present.push_back(file);
    }
    // Off exactly for "0", as for the runner's own disks.
    const bool warming = !base::envIs(proc::currentEnvironment(), "HV_DISK_WARMUP", "0");
    davoz::CloneWarmup::warmInBackground(present, warming, davoz::CloneWarmup::defaultMinBytes,
                                         davoz::CloneWarmup::utilityQueue(), nullptr);
  };
}

void VMBundle::finishDiskWarmup(double timeout) { davoz::CloneWarmup::waitForBackground(timeout); }

VMBundle::DiskWarmer VMBundle::diskWarmer() {
  std::lock_guard<std::mutex> guard(warmerLock());
  return currentWarmer();
}

void VMBundle::setDiskWarmer(DiskWarmer warmer) {
  std::lock_guard<std::mutex> guard(warmerLock());
  currentWarmer() = warmer ? std::move(warmer) : defaultDiskWarmer();
}

}  // namespace kelto
