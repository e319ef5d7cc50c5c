// Summary of a large program (bytes read, time against `wrestool -l`), PNG encoding of a
// 1024 x 1024 picture against libpng at the same zlib level, and the icons of a hostile icon
// file (time and peak memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <png.h>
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

constexpr size_t kFillerBytes = 48 * 1024 * 1024;

Bytes iconDIB(int size) {
    Bytes b(40, 0);
    put32(b, 0, 40);
    put32(b, 4, static_cast<uint32_t>(size));
    put32(b, 8, static_cast<uint32_t>(size * 2));
    put16(b, 12, 1);
    put16(b, 14, 32);
    for (int i = 0; i < size * size; ++i) b.insert(b.end(), {static_cast<uint8_t>(i), 80, 160, 255});
    b.resize(b.size() + static_cast<size_t>(size * ((size + 31) / 32 * 4)), 0);
    return b;
}

// A PE32+ program of about 48 MiB whose resources (version and three icons) lie at its end.
const std::string& largeProgram() {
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
            put16(e, 12, static_cast<uint16_t>(id));
            group.insert(group.end(), e.begin(), e.end());
            icons.names.push_back({static_cast<uint32_t>(id++), {{0x409, iconDIB(size)}}});
        }
        ResourceTree tree{{icons, {14, {{1, {{0x409, group}}}}}, {16, {{1, {{0x409, root.build()}}}}}}};
        PEBuilder pe;
        auto imports = importSection(0x1000, {"KERNEL32.dll", "USER32.dll"}, {});
        pe.sections.push_back(imports.section);
        pe.dirs[1] = {imports.importRVA, 40};
        pe.sections.push_back({0x10000, 0, Bytes(kFillerBytes, 0x90)});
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
        bytesRead = reads = 0;
        ExeByteSource counting(size, [&](int64_t off, int64_t n) {
            auto b = inner.read(off, n);
            bytesRead += static_cast<int64_t>(b.size());
            ++reads;
            return b;
        });
        auto s = ExeSummaryReader::summary(counting, "large-program.exe");
        if (!s || s->icons.size() != 3 || s->title() != "Big") state.SkipWithError("summary incomplete");
        benchmark::DoNotOptimize(s);
        ::close(fd);
    }
    double ours = secondsOf([&] { benchmark::DoNotOptimize(ExeSummaryReader::summaryOfFile(path)); }, 20);
    double wrestool = secondsOf([&] { (void)!std::system(("wrestool -l '" + path + "' > /dev/null").c_str()); }, 5);
    state.counters["file_bytes"] = static_cast<double>(kFillerBytes);
    state.counters["bytes_read"] = static_cast<double>(bytesRead);
    state.counters["reads"] = static_cast<double>(reads);
    state.counters["time_vs_wrestool"] = ours / wrestool;
}
BENCHMARK(BM_SummaryOfLargeProgram)->Unit(benchmark::kMicrosecond);

RGBAImage picture() {
    std::mt19937 rng(1);
    RGBAImage img{1024, 1024, Bytes(1024 * 1024 * 4)};
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        size_t p = i / 4;
        img.pixels[i] = static_cast<uint8_t>(p % 1024 / 4);
        img.pixels[i + 1] = static_cast<uint8_t>(p / 1024 / 4);
        img.pixels[i + 2] = static_cast<uint8_t>(rng() & 0x0F);
        img.pixels[i + 3] = 255;
    }
    return img;
}

void BM_PNGCodecEncode1024(benchmark::State& state) {
    RGBAImage img = picture();
    size_t size = 0;
    for (auto _ : state) {
        auto png = PNGCodec::encode(img);
        size = png.size();
        benchmark::DoNotOptimize(png);
    }
    state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_PNGCodecEncode1024)->Unit(benchmark::kMillisecond);

void BM_LibpngEncode1024(benchmark::State& state) {
    RGBAImage img = picture();
    size_t size = 0;
    for (auto _ : state) {
        Bytes out;
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(
            png, &out,
            [](png_structp p, png_bytep data, png_size_t n) {
                auto* o = static_cast<Bytes*>(png_get_io_ptr(p));
                o->insert(o->end(), data, data + n);
            },
            nullptr);
        png_set_IHDR(png, info, 1024, 1024, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_compression_level(png, PNGCodec::compressionLevel);
        png_set_filter(png, 0, PNG_FILTER_NONE);  // the same row encoding as ours
        png_write_info(png, info);
        for (int y = 0; y < 1024; ++y) png_write_row(png, img.pixels.data() + y * 4096);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
        size = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.counters["png_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_LibpngEncode1024)->Unit(benchmark::kMillisecond);

}  // namespace

// An icon file of about 4 MiB whose 128 directory entries all name one 1024 x 992 32-bit
// bitmap. Peak memory is the process's high-water mark, in MiB.
void BM_IconOfHostileDirectory(benchmark::State& state) {
    const uint32_t width = 1024, height = 992;
    Bytes dib(40, 0);
    put32(dib, 0, 40);
    put32(dib, 4, width);
    put32(dib, 8, 2 * height);
    put16(dib, 12, 1);
    put16(dib, 14, 32);
    dib.resize(40 + width * height * 4 + width / 8 * height, 0x40);
    Bytes ico(6, 0);
    put16(ico, 2, 1);
    put16(ico, 4, 128);
    for (int k = 0; k < 128; ++k) {
        Bytes e(16, 0);
        put16(e, 6, 32);
        put32(e, 8, static_cast<uint32_t>(dib.size()));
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
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024;
}
BENCHMARK(BM_IconOfHostileDirectory)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
