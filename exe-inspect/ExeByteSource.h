#pragma once
// The random-access byte source every parser of the library reads through. A read returns at most
// `count` bytes from `offset`, fewer at the end, none out of range; it never fails or throws, so
// callers compare what they got with what they asked for.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace exeinspect {

struct ExeByteSource {
    using ReadFunction = std::function<std::vector<uint8_t>(int64_t offset, int64_t count)>;

    int64_t size = 0;
    ReadFunction read;

    ExeByteSource(int64_t size, ReadFunction read) : size(size), read(std::move(read)) {}

    // Copies the buffer once; reads are served from the copy.
    static ExeByteSource fromData(std::span<const uint8_t> data);
    // Reads through an open file descriptor that the caller keeps open for the source's lifetime.
    // Each read seeks the descriptor, so the source must be used from one thread at a time.
    static ExeByteSource fromHandle(int fd, int64_t size);
};

// A read-only descriptor on a regular file, closed on destruction. Used by the `...File`
// entry points that open the file themselves.
class OpenFile {
public:
    explicit OpenFile(const std::string& path);
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    bool isOpen() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    // The size learnt by seeking to the end; absent when that fails.
    std::optional<int64_t> size() const;

private:
    int fd_ = -1;
};

}  // namespace exeinspect
