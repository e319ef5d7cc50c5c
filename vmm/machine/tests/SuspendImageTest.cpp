/*
 * Exercises the stored form of a suspended machine: the encoded image with its topology, info and
 * tagged sections, and the sparse RAM file with its summary of chunk hashes. The image tests
 * encode a small sample, damage it, and compare the error from decode with the one expected from
 * the first check that should object. The RAM tests write memory to a scratch file, look at its
 * holes and mode, and read it back through the summary returned by write, which read needs in
 * order to verify the file. The loading tests put unsuitable file types at the expected paths and
 * require an error instead of a blocked read.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "vmm/machine/MachineSuspend.h"
#include "vmm/snapshot/StateWriter.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/machine/SuspendImage.h"
#include "vmm/machine/SuspendRAM.h"
#include "vmm/snapshot/XXH64.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "base/testing/ReadFile.h"

namespace davoz {
namespace {

using Bytes = std::vector<uint8_t>;

// Replaces the file checksum so that only the deeper checks can object.
Bytes resealed(Bytes file) {
  // The last eight bytes are the file checksum, taken over everything before them. The input must
  // have at least eight bytes, or the subtraction wraps to a huge size.
  file.resize(file.size() - 8);
  const uint64_t h = XXH64::hash(file);
  // The hash is stored lowest byte first.
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(h >> (8 * i)));
  return file;
}

// Three sections with different shapes: a plain payload, an empty one, and a tag containing
// punctuation with a version other than 1.
SuspendImage sample() {
  return {"ram=1;cpus=2", "agent=-;created=1700000000",
          {{"vcpus", 1, {1, 2, 3, 4}}, {"gic", 1, {}}, {"dev:0@b000000:pl011", 3, {9, 8, 7}}}};
}

TEST(SuspendImage, EmptyImageIsFortyBytesAndDecodesBack) {
  const SuspendImage empty;
  const Bytes file = empty.encode();
  // Magic takes 8 bytes, the version 4 and the trailing checksum 8, which leaves 20 for the
  // framing of the empty topology, info and section list.
  ASSERT_EQ(file.size(), 40u);
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), Bytes({'K', 'E', 'L', 'T', 'O', 'S', 'U', 'S'}));
  EXPECT_EQ(SuspendImage::decode(file), empty);
}

TEST(SuspendImage, SectionsRoundTripAndAreFoundByTag) {
  SuspendImage image = sample();
  // A second "gic" makes the tag ambiguous. Encoding keeps both entries in order, while lookup
  // returns the earlier one, with version 1.
  image.sections.push_back({"gic", 2, {5}});
  const SuspendImage back = SuspendImage::decode(image.encode());
  EXPECT_EQ(back, image);
  ASSERT_NE(back.section("gic"), nullptr);
  EXPECT_EQ(back.section("gic")->version, 1u) << "the first section with the tag";
  EXPECT_EQ(back.section("ram"), nullptr);
}

// Every single flipped byte and every cut of a real image is refused, each with the text of the
// check that must catch it first.
TEST(SuspendImage, EveryFlippedByteAndEveryCutIsRefused) {
  // The expected errors fix the order of the checks in decode: length, magic, version, file
  // checksum, then the body. A change to that order changes which message a damaged file gets.
  const Bytes file = sample().encode();
  for (size_t i = 0; i < file.size(); ++i) {
    Bytes bad = file;
    bad[i] ^= 0x20;
    const SuspendError e = errorOf([&] { SuspendImage::decode(bad); });
    if (i < 8) {
      EXPECT_EQ(e, SuspendError::corrupt("sihirli sayı yok (Tavrin askı dosyası değil)")) << i;
    } else if (i < 12) {
      uint32_t version = 0;
      // Rebuilds the little-endian version from the damaged bytes. Flipping byte 8 turns 1 into
      // 33, and flipping byte 9 gives 0x2001, so the message must say 8193.
      for (int k = 3; k >= 0; --k) version = version << 8 | bad[8 + static_cast<size_t>(k)];
      EXPECT_EQ(e, SuspendError::unsupportedVersion("biçim " + std::to_string(version) +
                                                    ", beklenen 1"))
          << i;
    } else {
      EXPECT_EQ(e, SuspendError::corrupt("dosya sağlaması tutmuyor")) << i;
    }
  }
  for (size_t n = 0; n < file.size(); ++n) {
    const Bytes cut(file.begin(), file.begin() + static_cast<long>(n));
    const SuspendError e = errorOf([&] { SuspendImage::decode(cut); });
    // Twenty bytes is magic, version and checksum together. Anything shorter is reported by its
    // length, even below 8 bytes, where the magic is incomplete as well.
    if (n < 20) {
      EXPECT_EQ(e, SuspendError::truncated("dosya " + std::to_string(n) + " bayt")) << n;
    } else {
      EXPECT_EQ(e, SuspendError::corrupt("dosya sağlaması tutmuyor")) << n;
      // With the checksum made to fit, the body itself is found short.
      if (n >= 28) {
        // Resealing overwrites the last eight bytes of the cut. At n = 28 the first 20 bytes are
        // kept, ending just before the topology text, and even the longest cut loses one byte of
        // the body, so the parser has to run out of input.
        const SuspendError inner = errorOf([&] { SuspendImage::decode(resealed(cut)); });
        EXPECT_EQ(inner.errorCase(), SuspendError::Case::truncated) << n;
        // rfind with position 0 matches only at the start, so this is a prefix test; the rest of
        // the detail varies with the place of the cut.
        EXPECT_EQ(inner.detail().rfind("başlık: ", 0), 0u) << n << " " << inner.detail();
      }
    }
  }
}

TEST(SuspendImage, DeeperDamageIsNamed) {
  const Bytes file = sample().encode();
  struct Case {
    const char* name;
    Bytes bytes;
    SuspendError error;
  };
  Bytes payloadFlip = file;
  // The "vcpus" payload starts after magic, version, topology, info, count, tag, version and
  // length: find it by its bytes.
  const Bytes needle = {1, 2, 3, 4};
  auto at = std::search(payloadFlip.begin(), payloadFlip.end(), needle.begin(), needle.end());
  ASSERT_NE(at, payloadFlip.end());
  // Changes the third payload byte from 3 to 0xFC. After resealing, the file checksum fits again,
  // so only the section's own checksum can notice.
  at[2] ^= 0xFF;
  Bytes version2 = file;
  version2[8] = 2;  // checksum left wrong as well: the version is named first
  Bytes extra = file;
  // Inserted before the old checksum, which resealed then strips and recomputes over body plus
  // three bytes. The parser finishes its sections and finds 3 bytes left over.
  extra.insert(extra.end() - 8, {0xAA, 0xBB, 0xCC});
  Bytes badUTF8 = file;
  // The byte 0xFF cannot occur anywhere in valid UTF-8, so the decoder must refuse the text
  // whatever follows it.
  badUTF8[20] = 0xFF;  // first byte of the topology
  // The "short" entry is one byte below the 20-byte minimum and also has a wrong magic, which
  // shows that the length is judged first.
  const Case cases[] = {
      {"payload", resealed(payloadFlip), SuspendError::corrupt("bölüm vcpus sağlaması tutmuyor")},
      {"version", version2, SuspendError::unsupportedVersion("biçim 2, beklenen 1")},
      {"trailing", resealed(extra), SuspendError::corrupt("başlık sonunda 3 fazla bayt")},
      {"utf8", resealed(badUTF8), SuspendError::corrupt("başlık: UTF-8 değil")},
      {"short", Bytes(19, 'K'), SuspendError::truncated("dosya 19 bayt")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(errorOf([&] { SuspendImage::decode(c.bytes); }), c.error) << c.name;
  }
}

// ---- RAM file ----

constexpr uint64_t kMiB = SuspendRAM::chunkSize;
constexpr uint64_t kPage = SuspendRAM::pageSize;

// 3 MiB of RAM with data only in the second MiB: pages 0, 1, 2 and 40 of that chunk.
Bytes threeMiB() {
  Bytes ram(3 * kMiB, 0);
  for (uint64_t page : {0u, 1u, 2u, 40u}) {
    // The stored value is the low byte of the offset, so each page begins with 0, then has 97 at
    // offset 97 and 35 at offset 291. A zero test that looked only at a page's first byte would
    // wrongly drop these pages.
    for (uint64_t i = 0; i < kPage; i += 97) ram[kMiB + page * kPage + i] = static_cast<uint8_t>(i);
  }
  ram[kMiB + 40 * kPage + kPage - 1] = 0x5A;  // a page whose only data is its last byte
  return ram;
}

TEST(SuspendRAM, ZeroPagesAreHolesAndChunksAreHashed) {
  base::testing::ScratchDir dir("suspend-ram");
  const std::string path = dir / "ram.bin";
  Bytes ram = threeMiB();
  const SuspendRAM::Summary s = SuspendRAM::write(ram.data(), ram.size(), path);
  EXPECT_EQ(s.size, 3 * kMiB);
  EXPECT_EQ(s.dataBytes, 4 * kPage);
  ASSERT_EQ(s.chunkHashes.size(), 3u);
  // Zero stands for a chunk with no data at all, so read can tell from the summary that it must
  // clear the chunk.
  EXPECT_EQ(s.chunkHashes[0], 0u);
  // Setting the lowest bit keeps a data chunk's hash from ever being 0, which would mark it as
  // empty. Whoever compares hashes has to apply the same bit.
  EXPECT_EQ(s.chunkHashes[1], XXH64::hash(ram.data() + kMiB, kMiB) | 1);
  EXPECT_EQ(s.chunkHashes[2], 0u);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The last MiB is all zero and never written, yet the file must still have its full length,
  // because read compares the size with the summary.
  EXPECT_EQ(static_cast<uint64_t>(st.st_size), 3 * kMiB);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds guest memory";
  // The data sits exactly where non-zero pages were; everything else is a hole.
  int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // The seeks walk the layout edge by edge: data from page 0 of the second MiB, a hole from page
  // 3, data again at page 40, a hole from page 41. The last search for data fails because only a
  // hole remains up to the end.
  EXPECT_EQ(::lseek(fd, 0, SEEK_DATA), static_cast<off_t>(kMiB));
  EXPECT_EQ(::lseek(fd, static_cast<off_t>(kMiB), SEEK_HOLE), static_cast<off_t>(kMiB + 3 * kPage));
  EXPECT_EQ(::lseek(fd, static_cast<off_t>(kMiB + 3 * kPage), SEEK_DATA),
            static_cast<off_t>(kMiB + 40 * kPage));
  EXPECT_EQ(::lseek(fd, static_cast<off_t>(kMiB + 40 * kPage), SEEK_HOLE),
            static_cast<off_t>(kMiB + 41 * kPage));
  EXPECT_EQ(::lseek(fd, static_cast<off_t>(kMiB + 41 * kPage), SEEK_DATA), -1) << "nothing after";
  ::close(fd);

  // Read back into RAM that is not fresh: stored chunks are replaced, zero chunks cleared.
  Bytes dirty(3 * kMiB, 0xEE);
  SuspendRAM::read(dirty.data(), s, path);
  EXPECT_EQ(dirty, ram);

  EXPECT_EQ(SuspendRAM::Summary::decode(s.encode()), s);
}

TEST(SuspendRAM, DamagedFilesAndSummariesAreRefused) {
  base::testing::ScratchDir dir("suspend-ram");
  const std::string path = dir / "ram.bin";
  Bytes ram = threeMiB();
  const SuspendRAM::Summary s = SuspendRAM::write(ram.data(), ram.size(), path);
  Bytes target(ram.size());

  // Flips the lowest bit of one byte in place; opening for both input and output keeps the rest of
  // the file. Calling it twice at the same offset restores the file, and the stream closes on
  // return, so the next read sees the change.
  auto flipAt = [&](uint64_t offset) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    f.read(&c, 1);
    c ^= 1;
    f.seekp(static_cast<std::streamoff>(offset));
    f.write(&c, 1);
  };
  flipAt(kMiB + 5);
  EXPECT_EQ(errorOf([&] { SuspendRAM::read(target.data(), s, path); }),
            SuspendError::corrupt("RAM parçası 1 (0x100000) sağlaması tutmuyor"));
  // Undoes the damage, so that the next failure can come only from the file's size.
  flipAt(kMiB + 5);

  // The lost byte belongs to the third chunk, which is a hole with hash 0, so no chunk hash would
  // reveal the cut. The size comparison has to.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(3 * kMiB - 1)), 0);
  EXPECT_EQ(errorOf([&] { SuspendRAM::read(target.data(), s, path); }),
            SuspendError::corrupt("RAM dosyası boyutu 3145727 ≠ 3145728"));

  EXPECT_EQ(errorOf([&] { SuspendRAM::read(target.data(), s, dir / "none.bin"); }),
            SuspendError::io(dir / "none.bin" + " açılamadı: No such file or directory"));

  // Builds the summary layout by hand, since the cases need sizes and hash counts that contradict
  // each other.
  auto summaryBytes = [](uint64_t size, uint64_t chunk, std::vector<uint64_t> hashes) {
    StateWriter w;
    w.u64(size);
    w.u64(chunk);
    w.u64(0);
    w.u64s(hashes);
    return w.data;
  };
  // A chunk size of 65536 would need 48 hashes for 3 MiB, but the error names the chunk size, so
  // that is checked before the count. With 1 MiB chunks, the next case needs 3 hashes and has 2.
  EXPECT_EQ(errorOf([&] { SuspendRAM::Summary::decode(summaryBytes(3 * kMiB, 65536, {0, 0, 0})); }),
            SuspendError::unsupportedVersion("RAM parça boyutu 65536"));
  EXPECT_EQ(errorOf([&] { SuspendRAM::Summary::decode(summaryBytes(3 * kMiB, kMiB, {0, 0})); }),
            SuspendError::corrupt("RAM parça sayısı 2"));
  // Two 8-byte fields use 16 of the 20 bytes, so the third asks for 8 with 4 left.
  EXPECT_EQ(errorOf([&] { SuspendRAM::Summary::decode(Bytes(20, 0)); }),
            SuspendError::truncated("ram: 8 bayt istendi, 4 kaldı"));
}

TEST(SuspendRAM, AStaleFileAtThePathIsReplacedNotReused) {
  base::testing::ScratchDir dir("suspend-ram");
  const std::string path = dir / "ram.bin";
  {
    std::ofstream f(path, std::ios::binary);
    f << std::string(2 * kMiB, 'x');
  }
  // The mode given when opening a file applies only if the file is created, so a loosely readable
  // leftover tests that write still ends with 0600.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  Bytes ram(2 * kMiB, 0);
  // Only the second MiB gets data. The first is skipped as a hole, so its old 'x' bytes would show
  // through if the leftover file were merely overwritten.
  ram[kMiB + 1] = 7;
  const SuspendRAM::Summary s = SuspendRAM::write(ram.data(), ram.size(), path);
  EXPECT_EQ(s.chunkHashes[0], 0u);
  Bytes back = base::testing::readBytes(path);
  EXPECT_EQ(back, ram) << "old bytes must not survive in the zero pages";
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A bundle's files are the user's: a state file that is a device, a pipe, a folder or a giant is
// refused at once (a read that blocked or filled memory would hang the runner before it boots).
TEST(SuspendImage, OnlyARegularStateFileOfBoundedSizeIsRead) {
  base::testing::ScratchDir dir("suspend-load");
  const std::string good = dir / "good";
  ASSERT_EQ(::mkdir(good.c_str(), 0700), 0);
  {
    const Bytes file = sample().encode();
    std::ofstream(good + "/state.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
  }
  // The control case: a regular file of this name loads, so the refusals below come from what was
  // planted and not from the path.
  EXPECT_EQ(MachineSuspend::loadImage(good).topology, sample().topology);

  struct Case {
    const char* name;
    // Each planter returns void because the ASSERT macros leave the enclosing function with a bare
    // return. A failed one therefore ends only the planter, not the test.
    std::function<void(const std::string&)> plant;
    std::string reason;
  } cases[] = {
      {"zero", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); }, "düzenli dosya değil"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "düzenli dosya değil"},
      {"folder", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "düzenli dosya değil"},
      {"huge",
       [](const std::string& p) {
         std::ofstream(p).close();
         // Extending an empty file makes a sparse one, so going one byte over the limit costs
         // almost no disk space.
         ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(SuspendImage::maxStateBytes + 1)), 0);
       },
       "çok büyük (" + std::to_string(SuspendImage::maxStateBytes + 1) + " bayt, en çok " +
           std::to_string(SuspendImage::maxStateBytes) + ")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = dir / c.name;
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    c.plant(folder + "/state.bin");
    EXPECT_EQ(errorOf([&] { MachineSuspend::loadImage(folder); }),
              SuspendError::io(folder + "/state.bin okunamadı: " + c.reason));
  }
  // A missing file gets the bare message with no reason after it, unlike the refused kinds above.
  EXPECT_EQ(errorOf([&] { MachineSuspend::loadImage(dir / "none"); }),
            SuspendError::io(dir / "none" + "/state.bin okunamadı"));
}

TEST(SuspendRAM, ARAMFileThatIsAPipeIsRefusedWithoutWaiting) {
  base::testing::ScratchDir dir("suspend-ram");
  const std::string path = dir / "ram.bin";
  // Opening a FIFO for reading normally waits for a writer, and there is none here, so a plain
  // blocking open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  Bytes ram(kMiB, 0);
  SuspendRAM::Summary s;
  // Size and hash count agree, which leaves the file's type as the only thing to refuse.
  s.size = kMiB;
  s.chunkHashes = {0};
  EXPECT_EQ(errorOf([&] { SuspendRAM::read(ram.data(), s, path); }),
            SuspendError::io(path + " açılamadı: düzenli dosya değil"));
}

}  // namespace
}  // namespace davoz
