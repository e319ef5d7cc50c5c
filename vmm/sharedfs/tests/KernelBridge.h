#pragma once
// Mounts a ShareFS through /dev/fuse so that the real Linux kernel is the client: the kernel's
// FUSE requests have the same layout as virtio-fs requests. One thread reads a request, passes it
// to ShareFS::handle and writes the reply, like the virtio-fs device's worker.
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "vmm/sharedfs/ShareFS.h"

namespace davoz::testing {

class KernelBridge {
 public:
  // Nothing (with the reason) when the machine refuses the mount.
  static std::unique_ptr<KernelBridge> mount(ShareFS& fs, const std::string& mountPoint,
                                             std::string& why) {
    int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      why = std::string("/dev/fuse açılamadı: ") + std::strerror(errno);
      return nullptr;
    }
    std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" +
                       std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
    if (::mount("sharefs", mountPoint.c_str(), "fuse.sharefs", MS_NOSUID | MS_NODEV,
                opts.c_str()) != 0) {
      why = std::string("FUSE bağlanamadı: ") + std::strerror(errno);
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<KernelBridge>(new KernelBridge(fs, mountPoint, fd));
  }

  ~KernelBridge() {
    ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Aborting the connection wakes the reader.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint64_t requests() const { return requests_.load(); }

 private:
  KernelBridge(ShareFS& fs, std::string mountPoint, int fd)
      : fs_(fs), mountPoint_(std::move(mountPoint)), fd_(fd) {
    thread_ = std::thread([this] { loop(); });
  }

  void loop() {
    std::vector<uint8_t> buf(static_cast<size_t>(fs_.maxIO()) + 64 * 1024);
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
        return;  // ENODEV: unmounted
      }
      requests_++;
      auto reply = fs_.handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
      if (reply) {
        ssize_t w = ::write(fd_, reply->data(), reply->size());
        (void)w;  // ENOENT: the request was interrupted meanwhile
      }
    }
  }

  ShareFS& fs_;
  std::string mountPoint_;
  int fd_;
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace davoz::testing
