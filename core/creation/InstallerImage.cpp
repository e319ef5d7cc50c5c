#include "core/creation/InstallerImage.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/creation/GuestSystemGuess.h"

namespace kelto {

namespace {

// ECMA-119: volume descriptors are 2048-byte sectors from sector 16 on, ended by a terminator.
constexpr off_t kFirstDescriptor = 16 * 2048;
constexpr int kMaxDescriptors = 32;  // more are not made by any mastering tool
constexpr size_t kLabelOffset = 40, kLabelLength = 32;

bool readAt(int fd, off_t offset, std::array<uint8_t, 2048>& sector) {
  size_t done = 0;
  while (done < sector.size()) {
    const ssize_t n = ::pread(fd, sector.data() + done, sector.size() - done, offset + off_t(done));
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

}  // namespace

std::optional<std::string> InstallerImage::volumeLabel(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> label;
  std::array<uint8_t, 2048> sector{};
  for (int i = 0; i < kMaxDescriptors && readAt(fd, kFirstDescriptor + off_t(i) * 2048, sector); ++i) {
    if (std::memcmp(sector.data() + 1, "CD001", 5) != 0) break;
    if (sector[0] == 255) break;  // set terminator
    if (sector[0] != 1) continue;  // not the primary descriptor
    std::string text(reinterpret_cast<const char*>(sector.data() + kLabelOffset), kLabelLength);
    // d-characters padded with spaces; anything outside printable ASCII ends the label.
    size_t end = 0;
    while (end < text.size() && text[end] >= 0x20 && text[end] < 0x7f) ++end;
    text.resize(end);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    label = text;
    break;
  }
  ::close(fd);
  return label;
}

bool InstallerImage::isLinuxInstaller(const std::string& path) {
  const auto label = volumeLabel(path);
  return label && !label->empty() && guessedGuestOS(*label, {}) == VMGuestOS::linux;
}

}  // namespace kelto
