/*
 * Serves byte ranges from a private copy of a buffer or through a file descriptor, and opens the
 * regular files behind such descriptors. Both readers clamp a request to the source's size and
 * answer a bad range with an empty vector, so callers judge by length alone.
 */
#include "exe-inspect/ExeByteSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

namespace exeinspect {

ExeByteSource ExeByteSource::fromData(std::span<const uint8_t> data) {
    auto owned = std::make_shared<const std::vector<uint8_t>>(data.begin(), data.end());
    int64_t n = static_cast<int64_t>(owned->size());
    return ExeByteSource(n, [owned, n](int64_t offset, int64_t count) -> std::vector<uint8_t> {
        if (offset < 0 || count <= 0 || offset >= n) return {};
        int64_t end = offset + std::min(count, n - offset);  // no overflow: count clamped first
        return std::vector<uint8_t>(owned->begin() + offset, owned->begin() + end);
    });
}

ExeByteSource ExeByteSource::fromHandle(int fd, int64_t size) {
    return ExeByteSource(size, [fd, size](int64_t offset, int64_t count) -> std::vector<uint8_t> {
        // With size 100, offset 90 and count 50, the test passes and 10 bytes are wanted; offset
        // 100 gives none.
        if (offset < 0 || count < 1 || size - offset <= 0) return {};
        if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) return {};
        int64_t want = std::min(size - offset, count);
        std::vector<uint8_t> out(static_cast<size_t>(want));
        ssize_t got = ::read(fd, out.data(), out.size());
        if (got <= 0) return {};
        out.resize(static_cast<size_t>(got));
        return out;
    });
}

OpenFile::OpenFile(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open leaves fd_ at -1, which isOpen, size and the destructor test.
    if (fd < 0) return;
    struct stat st;
    // A folder opens read-only on Linux; it is not a file any parser can read.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    fd_ = fd;
}

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<int64_t> OpenFile::size() const {
    if (fd_ < 0) return std::nullopt;
    // This moves the shared file position, which fromHandle tolerates because it seeks before each
    // read.
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end < 0) return std::nullopt;
    return static_cast<int64_t>(end);
}

}  // namespace exeinspect
