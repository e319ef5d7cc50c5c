/*
 * Finds out by trial whether a folder's file system can clone files and remembers clear answers
 * per folder. An unclear result is reported as supported but not stored, so the next call probes
 * again.
 */
#include "core/library/CloneSupport.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kelto {

const char* const CloneSupport::unsupportedText =
    "Kitaplığın dosya sistemi dosya klonlarını desteklemeli (XFS, Btrfs); bu kitaplığınki desteklemediği için "
    "anlık görüntü, klon ve güncelleme öncesi yedek kapalı. Kitaplığı böyle bir birime taşıyın ya da "
    "KELTO_STORE_ROOT ile oradaki bir klasörü seçin.";

CloneSupport::CloneSupport(Probe probe) : probe_(std::move(probe)) {}

std::shared_ptr<CloneSupport> CloneSupport::make(Probe probe) { return std::make_shared<CloneSupport>(std::move(probe)); }

bool CloneSupport::supported(const std::string& folder) {
  if (auto it = answers_.find(folder); it != answers_.end()) return it->second;
  auto answer = probe_ ? probe_(folder) : std::nullopt;
  // Saying yes here leaves the commands enabled; a real failure then shows up when one is used.
  if (!answer) return true;
  answers_[folder] = *answer;
  return *answer;
}

std::optional<bool> CloneSupport::probeFolder(const std::string& folder) {
  std::string sourcePath = folder + "/.kelto-klon-deneme-XXXXXX";
  // mkstemp writes the chosen name over the XXXXXX in place, so the string later names the file to
  // unlink.
  int source = ::mkstemp(sourcePath.data());
  if (source < 0) return std::nullopt;
  std::optional<bool> answer;
  // A block of data: a clone of an empty file proves little on some file systems.
  char block[4096];
  std::memset(block, 0x4b, sizeof block);
  std::string clonePath = folder + "/.kelto-klon-deneme-XXXXXX";
  int clone = -1;
  // The chain stops at the first failure. A full disk, for example, leaves clone at -1 and the
  // answer empty, which means unknown, not unsupported.
  if (::write(source, block, sizeof block) == ssize_t(sizeof block) && ::fsync(source) == 0 &&
      (clone = ::mkstemp(clonePath.data())) >= 0) {
    if (::ioctl(clone, FICLONE, source) == 0)
      answer = true;
    else if (errno == EOPNOTSUPP || errno == ENOTTY || errno == EINVAL || errno == EXDEV || errno == ENOSYS)
      answer = false;  // the file system has no clones (any other error says nothing about it)
  }
  if (clone >= 0) {
    ::close(clone);
    ::unlink(clonePath.c_str());
  }
  ::close(source);
  ::unlink(sourcePath.c_str());
  return answer;
}

}  // namespace kelto
