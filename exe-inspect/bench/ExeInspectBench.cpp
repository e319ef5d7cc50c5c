// Summary of a large program (bytes read, time against `wrestool -l`) and the icons of a hostile
// icon file (time and peak memory). PNG encoding against libpng is png_encode_bench.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <random>

#include "exe-inspect/ExeSummary.h"
#include "exe-inspect/PNGCodec.h"
#include "exe-inspect/WindowsFileIcon.h"
#include "exe-inspect/tests/Support.h"

using namespace exeinspect;
using namespace exeinspect::testing;

namespace {

// Large enough that reading the whole file would stand out in the bytes_read counter.
constexpr size_t kFillerBytes = 48 * 1024 * 1024;

// Builds a 32-bit icon bitmap: a 40-byte header, the pixels in blue, green, red, alpha order, then
// a zeroed mask. The header's height is doubled because it counts the colour rows and the mask
// rows together.
Bytes iconDIB(int size) {
    Bytes b(40, 0);
    put32(b, 0, 40);
    put32(b, 4, static_cast<uint32_t>(size));
    put32(b, 8, static_cast<uint32_t>(size * 2));
    put16(b, 12, 1);
    put16(b, 14, 32);
    for (int i = 0; i < size * size; ++i) b.insert(b.end(), {static_cast<uint8_t>(i), 80, 160, 255});
    // Mask rows hold one bit per pixel, padded to four bytes: at size 48 a row takes 79 / 32 * 4 =
    // 8 bytes, or 384 in all.
    b.resize(b.size() + static_cast<size_t>(size * ((size + 31) / 32 * 4)), 0);
    return b;
}

// A PE32+ program of about 48 MiB whose resources (version and three icons) lie at its end.
const std::string& largeProgram() {
    // The static initialiser builds and writes the file once per process; later calls just return
    // its path.
    static const std::string path = [] {
        VersionNode root = VersionNode::binary(u"VS_VERSION_INFO", fixedFileInfo(0x10002, 0x30004, 0x10002, 0x30004));
        root.children = {VersionNode::block(
            u"StringFileInfo", {VersionNode::block(u"040904B0", {VersionNode::text(u"ProductName", u"Big"),
                                                                 VersionNode::text(u"CompanyName", u"Bench")})})};
        Bytes group(6, 0);
        put16(group, 2, 1);
        put16(group, 4, 3);
        ResourceTree::Type icons{3, {}};
        int id = 1;
        for (int size : {16, 32, 48}) {
            Bytes e(14, 0);
            e[0] = e[1] = static_cast<uint8_t>(size);
            put16(e, 6, 32);
            // A group entry names its icon by resource ID instead of a file offset. The same `id`
            // numbers the icon below and is increased only there, so the two match.
            put16(e, 12, static_cast<uint16_t>(id));
            group.insert(group.end(), e.begin(), e.end());
            icons.names.push_back({static_cast<uint32_t>(id++), {{0x409, iconDIB(size)}}});
        }
        // Types 3, 14 and 16 are icons, icon group and version, listed in ascending order.
        ResourceTree tree{{icons, {14, {{1, {{0x409, group}}}}}, {16, {{1, {{0x409, root.build()}}}}}}};
        PEBuilder pe;
        auto imports = importSection(0x1000, {"KERNEL32.dll", "USER32.dll"}, {});
        pe.sections.push_back(imports.section);
        pe.dirs[1] = {imports.importRVA, 40};
        pe.sections.push_back({0x10000, 0, Bytes(kFillerBytes, 0x90)});
        // The resource section follows the filler directly, at 0x10000 + 0x3000000 = 0x3010000.
        // The address must be known before the tree is built, since resource data is referred to
        // by RVA.
        uint32_t rsrcVA = 0x10000 + static_cast<uint32_t>(kFillerBytes);
        Bytes rsrc = tree.build(rsrcVA);
        pe.dirs[2] = {rsrcVA, static_cast<uint32_t>(rsrc.size())};
        pe.sections.push_back({rsrcVA, 0, rsrc});
        std::string p = tempPath("large-program.exe");
        writeFile(p, pe.build());
        return p;
    }();
    return path;
}

// Returns the mean time of one call; `repeat` must be at least 1.
double secondsOf(const std::function<void()>& fn, int repeat) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < repeat; ++i) fn();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() / repeat;
}

void BM_SummaryOfLargeProgram(benchmark::State& state) {
    const std::string& path = largeProgram();
    int64_t bytesRead = 0, reads = 0;
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_RDONLY);
        int64_t size = ::lseek(fd, 0, SEEK_END);
        auto inner = ExeByteSource::fromHandle(fd, size);
        // Reset on each pass, so the counters describe a single summary and not the sum over all
        // iterations.
        bytesRead = reads = 0;
        // Wraps the file source to count what the reader asks for. The callback holds `inner` and
        // the counters by reference, so they must outlive it.
        ExeByteSource counting(size, [&](int64_t off, int64_t n) {
            auto b = inner.read(off, n);
            bytesRead += static_cast<int64_t>(b.size());
            ++reads;
            return b;
        });
        auto s = ExeSummaryReader::summary(counting, "large-program.exe");
        // Guards against timing a reader that gives up early: the three icons and the product name
        // must all be found.
        if (!s || s->icons.size() != 3 || s->title() != "Big") state.SkipWithError("summary incomplete");
        benchmark::DoNotOptimize(s);
        ::close(fd);
    }
    // These two timings run after the measured loop and so do not affect the benchmark's own time.
    // They go through summaryOfFile, which takes a path as wrestool does.
    double ours = secondsOf([&] { benchmark::DoNotOptimize(ExeSummaryReader::summaryOfFile(path)); }, 20);
    // Includes starting a shell and the process. The exit status is discarded, so the ratio has
    // meaning only where wrestool is installed.
    double wrestool = secondsOf([&] { (void)!std::system(("wrestool -l '" + path + "' > /dev/null").c_str()); }, 5);
    state.counters["file_bytes"] = static_cast<double>(kFillerBytes);
    state.counters["bytes_read"] = static_cast<double>(bytesRead);
    state.counters["reads"] = static_cast<double>(reads);
    // A value below 1 means the summary took less time than wrestool.
    state.counters["time_vs_wrestool"] = ours / wrestool;
}
BENCHMARK(BM_SummaryOfLargeProgram)->Unit(benchmark::kMicrosecond);

}  // namespace

// An icon file of about 4 MiB whose 128 directory entries all name one 1024 x 992 32-bit
// bitmap. Peak memory is the process's high-water mark, in MiB.
void BM_IconOfHostileDirectory(benchmark::State& state) {
    // The height keeps the input just inside the 0x400000 (4194304) byte limits. The bitmap takes
    // 40 + 4063232 + 126976 = 4190248 bytes and the file 4192302; at 1024 rows the pixels alone
    // would fill the limit.
    const uint32_t width = 1024, height = 992;
    Bytes dib(40, 0);
    put32(dib, 0, 40);
    put32(dib, 4, width);
    put32(dib, 8, 2 * height);
    put16(dib, 12, 1);
    put16(dib, 14, 32);
    // Header, pixels, then a mask of width / 8 = 128 bytes per row, already a multiple of four.
    dib.resize(40 + width * height * 4 + width / 8 * height, 0x40);
    Bytes ico(6, 0);
    put16(ico, 2, 1);
    put16(ico, 4, 128);
    for (int k = 0; k < 128; ++k) {
        Bytes e(16, 0);
        put16(e, 6, 32);
        put32(e, 8, static_cast<uint32_t>(dib.size()));
        // Each entry gets the same offset, 6 + 16 * 128 = 2054, just past the directory. Copying
        // the bitmap for all of them would take about 511 MiB, which is what the total limit in
        // rawEntries holds down.
        put32(e, 12, 6 + 16 * 128);
        ico.insert(ico.end(), e.begin(), e.end());
    }
    ico.insert(ico.end(), dib.begin(), dib.end());
    size_t images = 0;
    for (auto _ : state) {
        auto icons = WindowsFileIcon::icons(ExeByteSource::fromData(ico));
        images = icons ? icons->size() : 0;
        benchmark::DoNotOptimize(icons);
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    state.counters["images"] = static_cast<double>(images);
    state.counters["file_MiB"] = static_cast<double>(ico.size()) / (1 << 20);
    // ru_maxrss is in KiB on Linux, hence the division by 1024. It covers the whole process, so a
    // benchmark that ran earlier can set the peak; run this one alone to measure it.
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_IconOfHostileDirectory)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
