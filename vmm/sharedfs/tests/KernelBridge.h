#pragma once
// Mounts a ShareFS through /dev/fuse so that the real Linux kernel is the client: the kernel's
// FUSE requests have the same layout as virtio-fs requests. One thread reads a request, passes it
// to ShareFS::handle and writes the reply, like the virtio-fs device's worker. Replies are built
// in one buffer kept for the life of the mount.
#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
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
    if (fd >= 0) {
      std::string opts = "fd=" + std::to_string(fd) + ",rootmode=40000,user_id=" +
                         std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid());
      if (::mount("sharefs", mountPoint.c_str(), "fuse.sharefs", MS_NOSUID | MS_NODEV,
                  opts.c_str()) == 0)
        return std::unique_ptr<KernelBridge>(new KernelBridge(fs, mountPoint, fd, false));
      why = std::string("mount: ") + std::strerror(errno);
      ::close(fd);
    } else {
      why = std::string("/dev/fuse: ") + std::strerror(errno);
    }
    // Without the right to mount, the set-uid helper mounts and hands the descriptor back.
    fd = viaFusermount(mountPoint, why);
    if (fd < 0) return nullptr;
    return std::unique_ptr<KernelBridge>(new KernelBridge(fs, mountPoint, fd, true));
  }

  ~KernelBridge() {
    if (helperMounted_) {
      std::string cmd = "fusermount3 -u -z '" + mountPoint_ + "' >/dev/null 2>&1";
      int rc = std::system(cmd.c_str());
      (void)rc;
    } else {
      ::umount2(mountPoint_.c_str(), MNT_DETACH);
    }
    // Aborting the connection wakes the reader.
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }

  uint64_t requests() const { return requests_.load(); }

 private:
  KernelBridge(ShareFS& fs, std::string mountPoint, int fd, bool helperMounted)
      : fs_(fs), mountPoint_(std::move(mountPoint)), fd_(fd), helperMounted_(helperMounted) {
    thread_ = std::thread([this] { loop(); });
  }

  // fusermount3 receives one end of a socket pair in _FUSE_COMMFD and sends the /dev/fuse
  // descriptor back over it (SCM_RIGHTS).
  static int viaFusermount(const std::string& mountPoint, std::string& why) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return -1;
    std::string env = "_FUSE_COMMFD=" + std::to_string(sv[0]);
    std::string opts = "rootmode=40000,user_id=" + std::to_string(::getuid()) +
                       ",group_id=" + std::to_string(::getgid()) + ",fsname=sharefs,subtype=sharefs";
    const char* argv[] = {"fusermount3", "-o", opts.c_str(), "--", mountPoint.c_str(), nullptr};
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(env.data());
    envp.push_back(nullptr);
    pid_t pid;
    int rc = ::posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), envp.data());
    ::close(sv[0]);
    if (rc != 0) {
      why += std::string("; fusermount3: ") + std::strerror(rc);
      ::close(sv[1]);
      return -1;
    }
    char byte;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = ::recvmsg(sv[1], &msg, 0);
    ::close(sv[1]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    cmsghdr* c = n > 0 ? CMSG_FIRSTHDR(&msg) : nullptr;
    if (!c || c->cmsg_type != SCM_RIGHTS) {
      why += "; fusermount3 refused the mount";
      return -1;
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
  }

  void loop() {
    std::vector<uint8_t> buf(static_cast<size_t>(fs_.maxIO()) + 64 * 1024);
    ShareFS::ReplyBuffer replies;
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == ENOENT || errno == EAGAIN) continue;
        return;  // ENODEV: unmounted
      }
      requests_++;
      auto reply = fs_.handle(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)), replies);
      if (reply) {
        ssize_t w = ::write(fd_, reply->data(), reply->size());
        (void)w;  // ENOENT: the request was interrupted meanwhile
      }
    }
  }

  ShareFS& fs_;
  std::string mountPoint_;
  int fd_;
  bool helperMounted_;
  std::atomic<uint64_t> requests_{0};
  std::thread thread_;
};

}  // namespace davoz::testing
