#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Semaphore.h"
#include "base/testing/ScratchDir.h"
#include "vmm/storage/BlockIOWorker.h"

namespace davoz {
namespace {

// A scratch image in a temporary folder, created sparse at the given size.
class ImageFile : public ::testing::Test {
 protected:
  void SetUp() override {
    path = scratch / "disk.img";
    fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
  }
  void TearDown() override {
    close(fd);
  }

  // Fills [0, size) with a pattern written as real data (every block allocated).
  std::vector<uint8_t> fill(size_t size) {
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(i * 13 + 1 + i / 4096);
    EXPECT_EQ(pwrite(fd, data.data(), size, 0), static_cast<ssize_t>(size));
    EXPECT_EQ(fsync(fd), 0);
    return data;
  }
  std::vector<uint8_t> contents() {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    std::vector<uint8_t> out(static_cast<size_t>(st.st_size));
    EXPECT_EQ(pread(fd, out.data(), out.size(), 0), static_cast<ssize_t>(out.size()));
    return out;
  }
  int64_t blocks() {
    fsync(fd);
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_blocks;
  }
  off_t size() {
    struct stat st {};
    EXPECT_EQ(fstat(fd, &st), 0);
    return st.st_size;
  }
  // Bytes of the file that are holes. Unlike a change in st_blocks, this leaves out the file
  // system's own blocks (an extent tree that grows when a refill lands in scattered free space).
  uint64_t holeBytes() {
    const off_t end = size();
    uint64_t holes = 0;
    off_t at = 0;
    while (at < end) {
      off_t data = lseek(fd, at, SEEK_DATA);
      if (data < 0) return holes + uint64_t(end - at);  // ENXIO: the rest is a hole
      holes += uint64_t(data - at);
      at = lseek(fd, data, SEEK_HOLE);
      EXPECT_GE(at, 0);
      if (at < 0) break;
    }
    return holes;
  }

  base::testing::ScratchDir scratch{"kelto-blockio"};
  std::string path;
  int fd = -1;
};

TEST(IOWorker, RunsItemsInOrderOnItsOwnThreadAndCountsThem) {
  auto worker = std::make_shared<IOWorker>("nvme-io.disk.img", false, base::QoS::userInitiated);
  EXPECT_EQ(worker->label(), "nvme-io.disk.img");
  EXPECT_FALSE(worker->synchronous());
  EXPECT_TRUE(IOWorker("x", true, base::QoS::utility).synchronous());

  base::Semaphore gate;
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  const int kItems = 50;
  worker->submit([&] { gate.wait(); });
  for (int i = 0; i < kItems; ++i)
    worker->submit([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  // The first item holds the queue: nothing behind it has run.
  EXPECT_EQ(worker->inFlight(), uint64_t(kItems + 1));
  EXPECT_EQ(worker->completed(), 0u);
  gate.signal();
  worker->drain();
  EXPECT_EQ(worker->inFlight(), 0u);
  EXPECT_EQ(worker->completed(), uint64_t(kItems + 1));
  std::vector<int> expected(kItems);
  std::iota(expected.begin(), expected.end(), 0);
  EXPECT_EQ(order, expected);
  ASSERT_EQ(threads.size(), size_t(kItems));
  for (auto id : threads) {
    EXPECT_NE(id, std::this_thread::get_id());
    EXPECT_EQ(id, threads.front());
  }
  // The counters keep growing across batches.
  worker->submit([] {});
  worker->drain();
  EXPECT_EQ(worker->completed(), uint64_t(kItems + 2));
}

TEST(IOWorker, DestructionRunsWhatWasQueued) {
  int ran = 0;
  {
    IOWorker worker("w", false, base::QoS::defaultQoS);
    for (int i = 0; i < 10; ++i) worker.submit([&] { ++ran; });
  }
  EXPECT_EQ(ran, 10);
}

// A vectored call against an in-memory file that moves at most `maxPerCall` bytes a call and
// can be told to fail the next calls with given results.
struct FakeFile {
  std::vector<uint8_t> bytes;
  size_t maxPerCall = SIZE_MAX;
  std::deque<std::pair<ssize_t, int>> scripted;  // (result, errno) for the next calls
  std::vector<int> counts;                        // elements passed to each call
  bool write = false;

  ssize_t operator()(const iovec* iov, int count, int64_t offset) {
    counts.push_back(count);
    if (!scripted.empty()) {
      auto [result, err] = scripted.front();
      scripted.pop_front();
      errno = err;
      if (result <= 0) return result;
    }
    size_t moved = 0;
    auto at = static_cast<size_t>(offset);
    for (int k = 0; k < count && moved < maxPerCall; ++k) {
      if (iov[k].iov_len == 0) continue;
      size_t n = std::min(iov[k].iov_len, maxPerCall - moved);
      if (!write) n = std::min(n, bytes.size() > at ? bytes.size() - at : 0);
      if (n == 0) break;
      if (write) {
        if (bytes.size() < at + n) bytes.resize(at + n);
        std::memcpy(bytes.data() + at, iov[k].iov_base, n);
      } else {
        std::memcpy(iov[k].iov_base, bytes.data() + at, n);
      }
      at += n;
      moved += n;
      if (n < iov[k].iov_len) break;
    }
    return static_cast<ssize_t>(moved);
  }
};

TEST(BlockIOTransfer, MovesEveryByteThroughShortAndInterruptedCalls) {
  struct Case {
    const char* name;
    std::vector<size_t> lengths;  // buffer elements
    size_t maxPerCall;
    std::vector<std::pair<ssize_t, int>> scripted;
    bool ok;
    std::vector<int> counts;  // expected elements per call; empty: do not check
  } cases[] = {
      {"empty list", {}, SIZE_MAX, {}, true, {}},
      {"only empty elements", {0, 0, 0}, SIZE_MAX, {}, true, {}},
      {"one call", {512, 0, 100, 4096}, SIZE_MAX, {}, true, {4}},
      {"short calls advance inside elements", {1000, 24, 3000}, 700, {}, true, {3, 3, 1, 1, 1, 1}},
      {"interrupted then resumed", {512, 512}, SIZE_MAX, {{-1, EINTR}, {-1, EINTR}}, true,
       {2, 2, 2}},
      {"error", {512, 512}, SIZE_MAX, {{-1, EIO}}, false, {2}},
      {"no progress", {512}, SIZE_MAX, {{0, 0}}, false, {1}},
      {"1500 elements in two calls", std::vector<size_t>(1500, 8), SIZE_MAX, {}, true, {1024, 476}},
  };
  for (const auto& c : cases) {
    for (bool write : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (write ? " write" : " read"));
      size_t total = std::accumulate(c.lengths.begin(), c.lengths.end(), size_t(0));
      const int64_t offset = 333;
      std::vector<uint8_t> source(total);
      for (size_t i = 0; i < total; ++i) source[i] = static_cast<uint8_t>(i * 31 + 7);

      FakeFile file;
      file.write = write;
      file.maxPerCall = c.maxPerCall;
      file.scripted.assign(c.scripted.begin(), c.scripted.end());
      if (!write) {
        file.bytes.assign(offset, 0xEE);
        file.bytes.insert(file.bytes.end(), source.begin(), source.end());
      }
      // Guest buffers: one block, elements separated by gaps that must stay untouched.
      std::vector<uint8_t> memory(total + 16 * c.lengths.size() + 16, 0xAA);
      std::vector<iovec> iov;
      size_t pos = 16, src = 0;
      for (size_t len : c.lengths) {
        iov.push_back({memory.data() + pos, len});
        if (write && len) std::memcpy(memory.data() + pos, source.data() + src, len);
        pos += len + 16;
        src += len;
      }
      auto before = iov;
      auto fake = [&file](const iovec* v, int n, int64_t at) { return file(v, n, at); };
      EXPECT_EQ(BlockIO::detail::transferWith(iov, offset, fake), c.ok);
      EXPECT_EQ(file.counts, c.counts);
      EXPECT_EQ(iov.size(), before.size());
      for (size_t k = 0; k < iov.size(); ++k) {
        EXPECT_EQ(iov[k].iov_base, before[k].iov_base);
        EXPECT_EQ(iov[k].iov_len, before[k].iov_len);
      }
      if (!c.ok) continue;
      // Gather what ended up on the other side, in guest order.
      std::vector<uint8_t> moved;
      if (write) {
        if (total) moved.assign(file.bytes.begin() + offset, file.bytes.end());
      } else {
        for (const auto& v : iov) {
          auto* b = static_cast<uint8_t*>(v.iov_base);
          moved.insert(moved.end(), b, b + v.iov_len);
        }
        pos = 0;
        for (const auto& v : iov) {
          // The gap before each element is untouched.
          auto* b = static_cast<uint8_t*>(v.iov_base);
          for (uint8_t* g = memory.data() + pos; g < b; ++g) ASSERT_EQ(*g, 0xAA);
          pos = static_cast<size_t>(b - memory.data()) + v.iov_len;
        }
      }
      EXPECT_EQ(moved, source);
    }
  }
}

TEST_F(ImageFile, ScatterWriteAndGatherReadOnARealSparseImage) {
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  std::vector<uint8_t> a(4096), b(1000), c(3096);
  for (size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i);
  for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 3);
  for (size_t i = 0; i < c.size(); ++i) c[i] = uint8_t(i * 5);
  iovec out[] = {{a.data(), a.size()}, {nullptr, 0}, {b.data(), b.size()}, {c.data(), c.size()}};
  ASSERT_TRUE(BlockIO::transfer(fd, out, 65536, true));
  EXPECT_EQ(size(), 1 << 20);

  // Read back split differently.
  std::vector<uint8_t> x(5000), y(3192);
  iovec in[] = {{x.data(), x.size()}, {y.data(), y.size()}};
  ASSERT_TRUE(BlockIO::transfer(fd, in, 65536, false));
  std::vector<uint8_t> expected = a;
  expected.insert(expected.end(), b.begin(), b.end());
  expected.insert(expected.end(), c.begin(), c.end());
  std::vector<uint8_t> got = x;
  got.insert(got.end(), y.begin(), y.end());
  EXPECT_EQ(got, expected);

  // A read that runs past the end of the file fails.
  std::vector<uint8_t> tail(8192);
  iovec past[] = {{tail.data(), tail.size()}};
  EXPECT_FALSE(BlockIO::transfer(fd, past, (1 << 20) - 4096, false));
  // A bad descriptor fails.
  EXPECT_FALSE(BlockIO::transfer(-1, in, 0, false));
}

TEST_F(ImageFile, TransferWithoutWaitingServesOnlyWhatThePageCacheHolds) {
  std::vector<uint8_t> data(16384);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  iovec out[] = {{data.data(), data.size()}};
  ASSERT_TRUE(BlockIO::transfer(fd, out, 0, true));
  std::vector<uint8_t> back(data.size());
  iovec in[] = {{back.data(), back.size()}};
  // Clean and evicted, the pages make the read say it would block. The kernel still starts its
  // readahead for such a read and, on a fast disk, may finish it before it looks again and serve
  // the read; so a few tries, of which one must say it. A file system that keeps everything in
  // memory (tmpfs) never has to wait.
  bool cached = false, wouldBlock = false;
  for (int attempt = 0; attempt < 20 && !wouldBlock; ++attempt) {
    ASSERT_EQ(fdatasync(fd), 0);
    ASSERT_EQ(posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED), 0);
    void* map = mmap(nullptr, data.size(), PROT_READ, MAP_SHARED, fd, 0);
    ASSERT_NE(map, MAP_FAILED);
    unsigned char resident[4] = {};
    ASSERT_EQ(mincore(map, data.size(), resident), 0);
    munmap(map, data.size());
    cached = std::all_of(std::begin(resident), std::end(resident), [](unsigned char r) { return r & 1; });
    std::fill(back.begin(), back.end(), 0);
    const BlockIO::Outcome outcome = BlockIO::transferNoWait(fd, in, 0, false);
    if (cached) {
      EXPECT_EQ(outcome, BlockIO::Outcome::done);
      EXPECT_EQ(back, data);
      break;
    }
    ASSERT_NE(outcome, BlockIO::Outcome::failed);
    if (outcome == BlockIO::Outcome::done) {
      EXPECT_EQ(back, data);
    }
    wouldBlock = outcome == BlockIO::Outcome::wouldBlock;
  }
  if (!cached) {
    EXPECT_TRUE(wouldBlock) << "every read of evicted pages was served";
  }

  ASSERT_TRUE(BlockIO::transfer(fd, in, 0, false));
  std::fill(back.begin(), back.end(), 0);
  EXPECT_EQ(BlockIO::transferNoWait(fd, in, 0, false), BlockIO::Outcome::done);
  EXPECT_EQ(back, data);
  // Past the end of the file and on a bad descriptor it fails like the ordinary transfer.
  EXPECT_EQ(BlockIO::transferNoWait(fd, in, 8192, false), BlockIO::Outcome::failed);
  EXPECT_EQ(BlockIO::transferNoWait(-1, in, 0, false), BlockIO::Outcome::failed);
}

TEST_F(ImageFile, WorkerRunsTransfersInlineOrQueued) {
  for (bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "synchronous" : "asynchronous");
    ASSERT_EQ(ftruncate(fd, 0), 0);
    ASSERT_EQ(ftruncate(fd, 256 * 4096), 0);
    IOWorker worker("nvme-io.disk.img", synchronous, base::QoS::userInitiated);
    const int kBlocks = 64;
    std::vector<std::vector<uint8_t>> data(kBlocks, std::vector<uint8_t>(4096));
    std::vector<int> finished;
    std::mutex finishedLock;
    std::vector<bool> results(kBlocks, false);
    for (int k = 0; k < kBlocks; ++k) {
      for (size_t i = 0; i < 4096; ++i) data[k][i] = uint8_t(k * 17 + i);
      // Scattered, descending: block k goes to slot (255 - 3k).
      auto command = [&, k] {
        iovec v[] = {{data[k].data(), 1000}, {data[k].data() + 1000, 3096}};
        results[k] = BlockIO::transfer(fd, v, int64_t(255 - 3 * k) * 4096, true);
        std::lock_guard guard(finishedLock);
        finished.push_back(k);
      };
      if (worker.synchronous())
        command();
      else
        worker.submit(command);
    }
    worker.drain();
    EXPECT_EQ(worker.inFlight(), 0u);
    EXPECT_EQ(worker.completed(), synchronous ? 0u : uint64_t(kBlocks));
    std::vector<int> expectedOrder(kBlocks);
    std::iota(expectedOrder.begin(), expectedOrder.end(), 0);
    EXPECT_EQ(finished, expectedOrder);
    auto image = contents();
    for (int k = 0; k < kBlocks; ++k) {
      EXPECT_TRUE(results[k]);
      size_t at = size_t(255 - 3 * k) * 4096;
      EXPECT_TRUE(std::equal(data[k].begin(), data[k].end(), image.begin() + at)) << k;
    }
    // Only the written blocks took space: the image stayed sparse.
    EXPECT_LE(blocks(), int64_t(kBlocks) * 4096 / 512 + 64);
  }
}

TEST(BlockDiscardRanges, AlignedRange) {
  const uint64_t kMax = UINT64_MAX;
  struct Case {
    uint64_t offset, length, granule;
    std::optional<BlockDiscard::Range> expected;
  } cases[] = {
      {1000, 9000, 4096, BlockDiscard::Range{4096, 4096}},
      {0, 4095, 4096, std::nullopt},
      {0, 4096, 4096, BlockDiscard::Range{0, 4096}},
      {4096, 8192, 4096, BlockDiscard::Range{4096, 8192}},
      {1, 8190, 4096, std::nullopt},
      {100, 100000, 0, std::nullopt},
      {4096, 0, 4096, std::nullopt},
      {kMax - 10, 100, 4096, std::nullopt},              // end overflows
      {kMax - 100, 100, 4096, std::nullopt},             // rounding up passes the top
      {8192 * 3 + 5, 8192 * 4, 8192, BlockDiscard::Range{8192 * 4, 8192 * 3}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(BlockDiscard::alignedRange(c.offset, c.length, c.granule), c.expected)
        << c.offset << " " << c.length << " " << c.granule;
}

TEST(BlockDiscardRanges, ParsesNVMeRangeEntries) {
  // Three entries; the context attributes are noise that must not leak into the result.
  std::vector<uint8_t> list(48);
  struct Entry {
    uint32_t attrs, nlb;
    uint64_t slba;
  } entries[] = {{0xFFFFFFFF, 8, 0x1122334455667788}, {0x12345678, 0xFFFFFFFF, 0}, {7, 1, 42}};
  for (int k = 0; k < 3; ++k) {
    for (int b = 0; b < 4; ++b) list[16 * k + b] = uint8_t(entries[k].attrs >> (8 * b));
    for (int b = 0; b < 4; ++b) list[16 * k + 4 + b] = uint8_t(entries[k].nlb >> (8 * b));
    for (int b = 0; b < 8; ++b) list[16 * k + 8 + b] = uint8_t(entries[k].slba >> (8 * b));
  }
  struct Case {
    size_t bytes;
    int count;
    size_t expected;
  } cases[] = {{40, 4, 2}, {40, 1, 1}, {48, 3, 3}, {48, 10, 3}, {15, 3, 0}, {48, 0, 0}, {48, -1, 0}};
  for (const auto& c : cases) {
    auto ranges = BlockDiscard::parseNVMeRanges(std::span(list).first(c.bytes), c.count);
    ASSERT_EQ(ranges.size(), c.expected) << c.bytes << " " << c.count;
    for (size_t k = 0; k < ranges.size(); ++k)
      EXPECT_EQ(ranges[k], (BlockDiscard::NVMeRange{entries[k].slba, entries[k].nlb}));
  }
}

TEST(BlockDiscardRanges, ZeroWritingUsesOneBoundedBufferAndRetries) {
  struct Case {
    const char* name;
    uint64_t length;
    size_t maxPerWrite;
    std::vector<std::pair<ssize_t, int>> scripted;
    bool ok;
    std::vector<size_t> sizes;  // requested bytes per call
  } cases[] = {
      {"nothing", 0, SIZE_MAX, {}, true, {}},
      {"3 MiB in three writes", 3 << 20, SIZE_MAX, {}, true, {1 << 20, 1 << 20, 1 << 20}},
      {"small", 5000, SIZE_MAX, {}, true, {5000}},
      {"short writes continue", 5000, 2000, {}, true, {5000, 3000, 1000}},
      {"interrupted", 100, SIZE_MAX, {{-1, EINTR}}, true, {100, 100}},
      {"error", 100, SIZE_MAX, {{-1, ENOSPC}}, false, {100}},
      {"no progress", 100, SIZE_MAX, {{0, 0}}, false, {100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> sizes;
    std::deque<std::pair<ssize_t, int>> scripted(c.scripted.begin(), c.scripted.end());
    uint64_t next = 7000, written = 0;
    bool allZero = true, contiguous = true;
    auto fake = [&](const void* buf, size_t count, int64_t at) -> ssize_t {
      sizes.push_back(count);
      if (!scripted.empty()) {
        auto [r, e] = scripted.front();
        scripted.pop_front();
        errno = e;
        if (r <= 0) return r;
      }
      size_t n = std::min(count, c.maxPerWrite);
      auto* b = static_cast<const uint8_t*>(buf);
      allZero = allZero && std::all_of(b, b + n, [](uint8_t v) { return v == 0; });
      contiguous = contiguous && uint64_t(at) == next;
      next += n;
      written += n;
      return ssize_t(n);
    };
    EXPECT_EQ(BlockDiscard::detail::writeZerosWith(7000, c.length, fake), c.ok);
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_TRUE(allZero);
    EXPECT_TRUE(contiguous);
    if (c.ok) {
      EXPECT_EQ(written, c.length);
    }
  }
}

TEST_F(ImageFile, GranuleIsTheFileSystemBlockSize) {
  struct statfs fs {};
  ASSERT_EQ(fstatfs(fd, &fs), 0);
  EXPECT_EQ(BlockDiscard::granule(fd), uint64_t(fs.f_bsize));
  EXPECT_EQ(BlockDiscard::granule(-1), 4096u);
}

TEST_F(ImageFile, DiscardReleasesOnlyWholeGranules) {
  const uint64_t g = BlockDiscard::granule(fd);
  struct Case {
    uint64_t offset, length;
    uint64_t released;
  } cases[] = {
      {100, g - 200, 0},             // inside one granule: nothing
      {g + 1, g * 2, g},             // one whole granule inside
      {g * 4, g * 3, g * 3},         // aligned both ends
      {g * 8 + 10, g * 4 - 20, g * 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offset);
    auto original = fill(g * 16);
    ASSERT_EQ(holeBytes(), 0u);
    EXPECT_EQ(BlockDiscard::discard(fd, c.offset, c.length, g), c.released);
    EXPECT_EQ(holeBytes(), c.released);
    EXPECT_EQ(size(), off_t(g * 16));
    auto now = contents();
    auto aligned = BlockDiscard::alignedRange(c.offset, c.length, g);
    for (uint64_t i = 0; i < now.size(); ++i) {
      bool punched = aligned && i >= aligned->offset && i < aligned->offset + aligned->length;
      ASSERT_EQ(now[i], punched ? 0 : original[i]) << i;
    }
  }
  EXPECT_EQ(BlockDiscard::punchHole(-1, 0, g), EBADF);
  EXPECT_EQ(BlockDiscard::punchHole(fd, uint64_t(INT64_MAX) + 1, g), EINVAL);
}

TEST_F(ImageFile, ZeroRangePunchesTheInteriorAndWritesTheEdges) {
  struct Case {
    uint64_t offset, length, granule;
    int64_t punchedBlocks;  // 512-byte blocks released
  } cases[] = {
      {1000, 9000, 4096, 8},       // [4096, 8192) punched, edges written
      {4096, 8192, 4096, 16},      // all punched
      {1000, 2000, 4096, 0},       // no whole granule: written
      {1000, 3 << 20, 0, 0},       // no granule: all written
      {0, 0, 4096, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    const size_t fileSize = (4 << 20);
    auto original = fill(fileSize);
    ASSERT_EQ(holeBytes(), 0u);
    EXPECT_TRUE(BlockDiscard::zeroRange(fd, c.offset, c.length, c.granule));
    EXPECT_EQ(holeBytes(), uint64_t(c.punchedBlocks) * 512);
    EXPECT_EQ(size(), off_t(fileSize));
    auto now = contents();
    for (uint64_t i = 0; i < now.size(); ++i) {
      bool zeroed = i >= c.offset && i < c.offset + c.length;
      ASSERT_EQ(now[i], zeroed ? 0 : original[i]) << i;
    }
  }
}

TEST_F(ImageFile, ZeroRangeWritesZerosIntoHolesAndFailsOnlyWhenWritingFails) {
  // A sparse image: zeroing without a granule allocates the range with real zero bytes.
  ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
  ASSERT_EQ(holeBytes(), uint64_t(1) << 20);
  EXPECT_TRUE(BlockDiscard::zeroRange(fd, 8192, 65536, 0));
  EXPECT_EQ(holeBytes(), (uint64_t(1) << 20) - 65536);
  auto now = contents();
  EXPECT_TRUE(std::all_of(now.begin(), now.end(), [](uint8_t v) { return v == 0; }));

  // Neither punching nor writing works on a read-only descriptor.
  int ro = open(path.c_str(), O_RDONLY);
  ASSERT_GE(ro, 0);
  EXPECT_FALSE(BlockDiscard::zeroRange(ro, 1000, 9000, 4096));
  EXPECT_FALSE(BlockDiscard::zeroRange(ro, 1000, 9000, 0));
  EXPECT_EQ(BlockDiscard::discard(ro, 0, 8192, 4096), 0u);
  close(ro);
}

}  // namespace
}  // namespace davoz

namespace davoz {
namespace {

// A failing host disk is named in the log, each kind of failure (operation and errno) at once,
// its repeats counted and summed up at most once per kSummaryNanos and when the device goes: a
// guest retrying a failing write neither floods the log nor hides a different, later error.
TEST(HostIOErrorLog, EachKindOfErrorIsLoggedAndItsRepeatsSummedUp) {
  base::TestClock clock;
  std::vector<std::string> lines;
  base::Logger logger([&](std::string_view line) { lines.emplace_back(line); });
  const std::string prefix = "nvme: /vm/disk.img: ";
  auto line = [&](const char* op, int err, const char* tail = "") {
    return prefix + op + " başarısız: " + std::strerror(err) + " (errno " + std::to_string(err) + ")" + tail + "\n";
  };
  constexpr uint64_t kWindow = HostIOErrorLog::kSummaryNanos;
  struct Step {
    const char* op;
    int err;
    uint64_t after;                      // nanoseconds since the step before
    std::vector<std::string> expected;   // lines this step adds
  };
  {
    HostIOErrorLog log("nvme", "/vm/disk.img", clock, logger);
    const Step steps[] = {
        {"yazma", EIO, 0, {line("yazma", EIO)}},
        {"yazma", EIO, 1, {}},
        {"yazma", EIO, kWindow / 2, {}},
        {"yazma", ENOSPC, 0, {line("yazma", ENOSPC)}},
        {"okuma", EIO, 0, {line("okuma", EIO)}},
        {"fdatasync", EIO, 0, {line("fdatasync", EIO)}},
        // Ten seconds after the kind's last line: its repeats, this one included.
        {"yazma", EIO, kWindow / 2, {line("yazma", EIO, ", 3 kez daha")}},
        {"yazma", EIO, kWindow - 1, {}},
        {"yazma", EIO, 1, {line("yazma", EIO, ", 2 kez daha")}},
        {"yazma", ENOSPC, 1, {line("yazma", ENOSPC, ", 1 kez daha")}},
        {"okuma", EIO, 0, {line("okuma", EIO, ", 1 kez daha")}},
        {"okuma", EIO, 0, {}},
    };
    for (const auto& s : steps) {
      SCOPED_TRACE(std::string(s.op) + " " + std::to_string(s.err));
      clock.advance(s.after);
      const size_t before = lines.size();
      log.report(s.op, s.err);
      EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<ptrdiff_t>(before), lines.end()), s.expected);
    }
    for (int i = 0; i < 100000; ++i) log.report("yazma", EIO);
    lines.clear();
  }
  // What was not yet summed up is said as the device goes.
  std::sort(lines.begin(), lines.end());
  EXPECT_EQ(lines, (std::vector<std::string>{line("okuma", EIO, ", 1 kez daha"), line("yazma", EIO, ", 100000 kez daha")}));
}

}  // namespace
}  // namespace davoz
