#pragma once
// One open disk image, opened once by the board and handed to the device that serves it (NVMe,
// virtio-blk, AHCI): checked before the open (DiskImageCheck), opened for reading only or for
// reading and writing (never created), locked for as long as it stays open (ImageLock), warmed
// when it is a fresh clone (CloneWarmup), and sized. The device reads and writes through fd();
// the descriptor closes, and the locks go, with the last owner.
//
// Move-only, but share() hands the same open to a second device (an ISO on both the NVMe and
// the AHCI bus): one descriptor, one lock, one size for both. What the image holds never
// changes after the open, so its owners may read it from any thread; each device serialises its
// own I/O on the descriptor.
#include <cstdint>
#include <memory>
#include <string>

namespace davoz {

class DiskImage {
 public:
  // The device the image is opened for; it names the image in the refusals.
  enum class Device {
    nvme,         // "NVMe imajı açılamadı: <path> (<why>)"
    virtioBlock,  // "disk açılamadı: <path> (<why>)"
  };
  struct Options {
    Device device = Device::nvme;
    // The device's block: an image shorter than one is refused, and blocks() counts whole ones.
    uint64_t blockSize = 512;
    bool readOnly = false;
    // Warm a writable image as it opens (StorageSettings::cloneWarmup).
    bool cloneWarmup = false;
  };

  // Opens the image at `path` for a disk; throws HVError::guest with the device's refusal when
  // the path is no usable image or cannot be opened, and ImageLock's refusal when another
  // machine holds it.
  static DiskImage open(const std::string& path, const Options& options);
  // Opens an installation image for the DVD drive: read-only under a shared lock, its size as
  // the file's or the block device's. Throws HVError::guest("ISO açılamadı: <path>") when it
  // cannot be opened, and ImageLock's refusal while a machine writes it.
  static DiskImage openISO(const std::string& path);

  // Another owner of this same open image.
  DiskImage share() const { return DiskImage(open_); }

  DiskImage(DiskImage&& other) noexcept = default;
  DiskImage& operator=(DiskImage&& other) noexcept = default;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;
  ~DiskImage() = default;

  // -1 once the image has been moved away; the other accessors ask an image that owns its open.
  int fd() const { return open_ ? open_->fd : -1; }
  const std::string& path() const { return open_->path; }
  bool readOnly() const { return open_->readOnly; }
  uint64_t blockSize() const { return open_->blockSize; }
  // The image's size in bytes when it was opened, and the whole blocks in it.
  uint64_t bytes() const { return open_->bytes; }
  uint64_t blocks() const { return open_->bytes / open_->blockSize; }

 private:
  // The open itself, shared by the image's owners; it closes the descriptor.
  struct Open {
    int fd = -1;
    std::string path;
    bool readOnly = true;
    uint64_t blockSize = 512;
    uint64_t bytes = 0;
    ~Open();
  };
  explicit DiskImage(std::shared_ptr<const Open> open) : open_(std::move(open)) {}
  static DiskImage made(int fd, std::string path, bool readOnly, uint64_t blockSize, uint64_t bytes);

  std::shared_ptr<const Open> open_;
};

}  // namespace davoz
