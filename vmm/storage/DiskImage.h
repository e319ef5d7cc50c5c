#pragma once
// One open disk image, opened once by the board and handed to the device that serves it (NVMe,
// virtio-blk, AHCI): checked before the open (DiskImageCheck), opened for reading only or for
// reading and writing (never created), locked for as long as it stays open (ImageLock), warmed
// when it is a fresh clone (CloneWarmup), and sized. The device reads and writes through fd();
// the descriptor closes, and the locks go, with the last owner.
//
// Move-only; not thread-safe by itself: the device that owns it serialises its own I/O.
#include <cstdint>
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
  // the file's. Throws HVError::guest("ISO açılamadı: <path>") when it cannot be opened, and
  // ImageLock's refusal while a machine writes it.
  static DiskImage openISO(const std::string& path);

  DiskImage(DiskImage&& other) noexcept;
  DiskImage& operator=(DiskImage&& other) noexcept;
  DiskImage(const DiskImage&) = delete;
  DiskImage& operator=(const DiskImage&) = delete;
  ~DiskImage();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  bool readOnly() const { return readOnly_; }
  uint64_t blockSize() const { return blockSize_; }
  // The image's size in bytes when it was opened, and the whole blocks in it.
  uint64_t bytes() const { return bytes_; }
  uint64_t blocks() const { return bytes_ / blockSize_; }

 private:
  DiskImage(int fd, std::string path, bool readOnly, uint64_t blockSize, uint64_t bytes);

  int fd_ = -1;
  std::string path_;
  bool readOnly_ = true;
  uint64_t blockSize_ = 512;
  uint64_t bytes_ = 0;
};

}  // namespace davoz
