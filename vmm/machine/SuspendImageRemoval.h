#pragma once
// What a resume does to its image before the guest may write the disk again, so that no host
// power cut can bring the image back beside a disk that has changed since:
// - remove: "state.bin" goes first and the folder is flushed (from then on the folder is no
//   saved state), then the other files, the folder flushed again, the folder itself and its
//   parent flushed. A power cut at any instant leaves the whole image or one without
//   "state.bin"; after the call returns, nothing.
// - outdateDiskStamp, for an image that stays (kept on purpose, or its removal failed): the
//   disk's modification time is moved on and made durable with a full fsync. The guest's own
//   writes are made durable with fdatasync, which need not carry the time; after this the
//   durable time can no longer equal the one the image's "disk.stamp" recorded.
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

namespace davoz {

class SuspendImageRemoval {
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
  static Result remove(const std::filesystem::path& directory, const Disk& disk = Disk::system());

  // Empty on success, otherwise "<path>: <system text>".
  static std::string outdateDiskStamp(const std::string& disk, const Disk& calls = Disk::system());
};

}  // namespace davoz
