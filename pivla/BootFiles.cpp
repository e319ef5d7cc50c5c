#include "pivla/BootFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

#include "vmm/assembly/UEFIVarStore.h"
#include "vmm/machine/HVError.h"
#include "vmm/storage/ImageLock.h"

namespace pivla {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// Every byte equal to the one before it and the first `v`: the library's compare runs through
// a 64 MiB image many times faster than a byte loop.
bool allBytes(std::span<const uint8_t> bytes, uint8_t v) {
  return bytes.empty() || (bytes[0] == v && std::memcmp(bytes.data(), bytes.data() + 1, bytes.size() - 1) == 0);
}

}  // namespace

std::optional<std::string> unreadableReason(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errnoText(errno);
  if (S_ISDIR(st.st_mode)) return std::string("bir klasör");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoText(errno);
  ::close(fd);
  if (S_ISREG(st.st_mode) && st.st_size == 0) return std::string("boş dosya");
  return std::nullopt;
}

std::optional<std::string> firmwareProblem(const std::string& path, uint64_t flashSize,
                                           std::shared_ptr<davoz::HostPages>* image) {
  if (auto why = unreadableReason(path)) return why;
  // A file larger than the flash is refused by its size, before it is read.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > flashSize) {
    return "flaştan büyük (" + std::to_string(st.st_size) + " > " + std::to_string(flashSize) + " bayt)";
  }
  uint64_t read = 0;
  auto flash = davoz::HostPages::erasedFlashFromFile(path, flashSize, &read);
  if (!flash && errno == EFBIG) return "flaştan büyük (en çok " + std::to_string(flashSize) + " bayt)";
  if (!flash) return errnoText(errno);
  // An erased or zeroed image holds no code: the processor would spin on it without a word.
  const std::span<const uint8_t> bytes(flash->data(), read);
  if (allBytes(bytes, 0x00) || allBytes(bytes, 0xFF)) return std::string("kod içermiyor (boş flaş imajı)");
  if (image) *image = std::move(flash);
  return std::nullopt;
}

std::optional<std::string> varStoreProblem(const std::string& path, uint64_t flashSize,
                                           std::shared_ptr<davoz::HostPages>* image) {
  if (image) image->reset();
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    return errnoText(errno);
  }
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) != 0) return errnoText(errno);
  if (S_ISDIR(st.st_mode)) return std::string("bir klasör");
  if (!S_ISREG(st.st_mode)) return std::string("normal dosya değil");
  if (static_cast<uint64_t>(st.st_size) != flashSize) {
    return "değişken deposu değil: boyutu " + std::to_string(st.st_size) + " bayt, beklenen " +
           std::to_string(flashSize);
  }
  uint64_t read = 0;
  auto flash = davoz::HostPages::erasedFlashFromFile(path, flashSize, &read);
  if (!flash) return errnoText(errno);
  if (read != flashSize) {
    return "değişken deposu değil: boyutu " + std::to_string(read) + " bayt, beklenen " + std::to_string(flashSize);
  }
  // A blank template (zeros) or an erased flash is formatted by the firmware on first boot.
  const std::span<const uint8_t> bytes(flash->data(), read);
  if (!allBytes(bytes, 0x00) && !allBytes(bytes, 0xFF)) {
    try {
      (void)davoz::UEFIVarStore::platformConfig(bytes);
    } catch (const davoz::UEFIVarStore::Error&) {
      return std::string("değişken deposu değil: EDK2 değişken deposu başlığı yok");
    }
  }
  if (image) *image = std::move(flash);
  return std::nullopt;
}

std::optional<std::string> holdVarStore(const std::string& path, std::shared_ptr<void>* held) {
  held->reset();
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // No folder to make it in is no folder the store could be saved into either: nothing for
    // another runner to overwrite.
    if (fd < 0) return std::nullopt;
  }
  if (fd < 0) return errnoText(errno);
  try {
    davoz::ImageLock::hold(fd, path, false);
  } catch (const davoz::HVError&) {
    ::close(fd);
    return std::string("başka bir VM tarafından kullanılıyor");
  }
  // The lock lives as long as the descriptor; the kernel drops it when the runner ends.
  *held = std::shared_ptr<void>(new int(fd), [](void* p) {
    auto* owned = static_cast<int*>(p);
    ::close(*owned);
    delete owned;
  });
  return std::nullopt;
}

}  // namespace pivla
