#pragma once
// The host syncs that keep a suspend image and its disk in step across a host power cut. The
// guest's writes are made durable with fdatasync, which need not carry the disk's modification
// time; "disk.stamp" records that time, so each step makes the time it relies on durable:
// - syncDiskTime, at a suspend before the stamp is taken: the recorded time is the one a power
//   cut leaves, so a good image is not refused (and thrown away) after one.
// - removeImage, at a resume before the guest may write the disk again: "state.bin" goes first
//   and the folder is flushed (from then on the folder is no saved state), then the other files,
//   the folder flushed again, the folder itself and its parent flushed. A power cut at any
//   instant leaves the whole image or one without "state.bin"; after the call returns, nothing.
// - outdateDiskStamp, for an image that stays (kept on purpose, or its removal failed): the
//   disk's time is moved on and made durable with a full fsync, before the guest runs; the
//   durable time can then no longer equal the recorded one, whatever later writes lose.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace davoz {

class SuspendDurability {
 public:
  // The calls whose order makes the result durable; each gives 0 or the errno. Tests record
  // them to replay a power cut. `where` is the path of the folder or file the call acts on.
  struct Disk {
    std::function<int(int folderFD, const std::string& where, const std::string& name, int flags)> unlinkAt;
    std::function<int(int fd, const std::string& where)> fsync;
    std::function<int(int fd, const std::string& where, const timespec& modified)> setModified;
    static Disk system();
  };

  struct Result {
    bool stateGone = false;  // "state.bin" is durably gone: the folder is no saved state any more
    bool removed = false;    // the folder is durably gone
    std::string error;       // the first failure, "<path>: <system text>"; empty on success
  };
  static Result removeImage(const std::filesystem::path& directory, const Disk& disk = Disk::system());

  // Empty on success, otherwise "<path>: <system text>". A file that cannot be synced (a pipe, a
  // device without a cache) or that is on a read-only file system has nothing to make durable.
  static std::string syncDiskTime(const std::string& disk, const Disk& calls = Disk::system());

  // Empty on success, otherwise "<path>: <system text>".
  static std::string outdateDiskStamp(const std::string& disk, const Disk& calls = Disk::system());
};

}  // namespace davoz
