#pragma once
// A read-only loop block device over a file, for tests of images that are block devices. The
// kernel detaches it once its last descriptor closes, so a failed test leaves none behind.
// A machine without loop devices, or that does not let this user make one, gives none: the test
// then skips with the reason.
#include <fcntl.h>
#include <linux/loop.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace davoz::testing {

class LoopDevice {
 public:
  explicit LoopDevice(const std::string& file) {
    const int backing = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (backing < 0) {
      why_ = file + ": " + std::strerror(errno);
      return;
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
      why_ = std::string("/dev/loop-control: ") + std::strerror(errno);
      ::close(backing);
      return;
    }
    // Another process may take the free device between the two calls: try the next one.
    for (int attempt = 0; attempt < 8 && fd_ < 0; ++attempt) {
      const int n = ::ioctl(control, LOOP_CTL_GET_FREE);
      if (n < 0) {
        why_ = std::string("LOOP_CTL_GET_FREE: ") + std::strerror(errno);
        break;
      }
      const std::string path = "/dev/loop" + std::to_string(n);
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        why_ = path + ": " + std::strerror(errno);
        break;
      }
      loop_config config{};
      config.fd = static_cast<uint32_t>(backing);
      config.info.lo_flags = LO_FLAGS_READ_ONLY | LO_FLAGS_AUTOCLEAR;
      if (::ioctl(fd, LOOP_CONFIGURE, &config) == 0) {
        fd_ = fd;
        path_ = path;
        why_.clear();
        break;
      }
      why_ = "LOOP_CONFIGURE " + path + ": " + std::strerror(errno);
      ::close(fd);
      if (errno != EBUSY) break;
    }
    ::close(control);
    ::close(backing);
  }
  ~LoopDevice() {
    if (fd_ >= 0) ::close(fd_);
  }
  LoopDevice(const LoopDevice&) = delete;
  LoopDevice& operator=(const LoopDevice&) = delete;

  explicit operator bool() const { return fd_ >= 0; }
  // Why there is no device.
  const std::string& why() const { return why_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
  std::string why_;
};

}  // namespace davoz::testing
