// The back end and the whole command layer over Debian's libvirglrenderer, its render server
// and Mesa's CPU Vulkan driver (lavapipe).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "vmm/gpu3d/GPU3DRendererFactory.h"
#include "vmm/gpu3d/VirglRendererBackend.h"
#include "vmm/gpu3d/tests/GPU3DTestSupport.h"

namespace davoz::gpu3dtest {
namespace {

using namespace std::chrono_literals;

// The Vulkan loader finds the driver through this manifest. Its name carries the architecture, so
// the default suits an x86_64 host with the driver at this path.
constexpr const char* kLavapipe = "/usr/share/vulkan/icd.d/lvp_icd.x86_64.json";

// Fence reports from the poll thread, waited for without sleeping longer than needed.
struct Reports {
  // Guards seen between the thread that reports a fence and the test thread in waitFor.
  std::mutex lock;
  std::condition_variable changed;
  // Context, ring, fence id. An absent ring marks a fence of the context as a whole, which is not
  // the same as ring 0.
  std::vector<std::tuple<uint32_t, std::optional<uint8_t>, uint64_t>> seen;
  void add(uint32_t c, std::optional<uint8_t> r, uint64_t id) {
    std::lock_guard guard(lock);
    seen.emplace_back(c, r, id);
    changed.notify_all();
  }
  // The count runs from the start of the test, so waitFor(2) after waitFor(1) waits for one more
  // report. The predicate is tested before sleeping, so a fence that retired earlier is not
  // missed. Returns false after ten seconds.
  bool waitFor(size_t count) {
    std::unique_lock guard(lock);
    return changed.wait_for(guard, 10s, [&] { return seen.size() >= count; });
  }
};

class VirglReal : public ::testing::Test {
 protected:
  // The final 0 in setenv keeps a value that is already set, so the environment can choose another
  // driver.
  void SetUp() override {
    // Before any thread of the library exists: the render server inherits it.
    ::setenv("VK_DRIVER_FILES", kLavapipe, 0);
  }
  // Takes the real path through the factory and the real library loader. The result is null when
  // the factory gives nothing or another kind of renderer, so callers assert it first. The page
  // size is a parameter so that a test can impose the 16 KiB rule on any host. Both log sinks
  // capture the fixture, so the backend must not log after the fixture is gone.
  std::shared_ptr<VirglRendererBackend> build(int64_t page = 4096) {
    GPU3DSettings settings;
    settings.enabled = true;
    settings.renderer = "virgl";
    auto r = GPU3DRendererFactory::make(
        *GPU3DConfig::from(settings), nullptr, page, GPU3DRendererFactory::openLibrary,
        base::Logger::toLines([this](const std::string& l) { lines.push_back(l); }),
        base::Logger::toLines([this](const std::string& l) {
          std::lock_guard guard(backendLock);
          backendLines.push_back(l);
        }));
    return std::dynamic_pointer_cast<VirglRendererBackend>(r);
  }
  std::vector<std::string> lines;
  std::mutex backendLock;
  std::vector<std::string> backendLines;
};

TEST_F(VirglReal, FactoryInitialisesVenusAndLogsTheCapsets) {
  auto backend = build();
  ASSERT_TRUE(backend) << (lines.empty() ? "" : lines[0]);
  ASSERT_EQ(backend->capsets().size(), 1u);
  const GPU3DCapset& venus = backend->capsets()[0];
  EXPECT_EQ(venus.id, 4u);
  EXPECT_GT(venus.data.size(), 0u);
  ASSERT_EQ(lines.size(), 1u);
  // Version and size depend on the installed library, so they are taken from the capset itself.
  // The flags are a literal: changing what the backend passes to the library must fail here.
  EXPECT_EQ(lines[0], "[gpu3d] virgl: libvirglrenderer.so.1 initialized, flags=0x2c2, capsets=4:v" +
                          std::to_string(venus.maxVersion) + "/" +
                          std::to_string(venus.data.size()) + "B");
  EXPECT_TRUE(backend->hasPollTimer());
  EXPECT_FALSE(backend->usesCtx0Fences());
}

TEST_F(VirglReal, ARingFenceRetiresThroughThePoll) {
  auto backend = build();
  ASSERT_TRUE(backend);
  Reports reports;
  // Set before the first fence so that no retirement goes unreported. It can run on the poll
  // thread or, for a global fence, inside createFence, so the test must not hold the reports' lock
  // while making a fence.
  backend->setFenceRetired([&](uint32_t c, std::optional<uint8_t> r, uint64_t id) { reports.add(c, r, id); });
  backend->createContext(1, 4, "venus");
  EXPECT_EQ(backend->contexts(), (std::set<uint32_t>{1}));
  backend->createFence(1, 0, 7);
  ASSERT_TRUE(reports.waitFor(1));
  EXPECT_EQ(reports.seen[0], std::make_tuple(1u, std::optional<uint8_t>(0), uint64_t{7}));
  backend->createFence(1, std::nullopt, 8);
  ASSERT_TRUE(reports.waitFor(2)) << "a global fence retires inline";
  EXPECT_EQ(std::get<2>(reports.seen[1]), 8u);
}

TEST_F(VirglReal, HostBlobsMapPageAlignedAndReleaseByGeneration) {
  auto backend = build();
  ASSERT_TRUE(backend);
  backend->createContext(1, 4, "venus");
  // The arguments are resource, context, memory type, flags, blob id and size, in that order.
  auto first = backend->createBlob({5, 1, 2, 1, 0, 65536}, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(first->pointer) % 4096, 0u);
  // The library may give more than was asked for, hence "at least", but the size must still be
  // whole pages.
  EXPECT_GE(first->size, 65536);
  EXPECT_EQ(first->size % 4096, 0);
  EXPECT_EQ(first->mapInfo, 1u);
  first->pointer[0] = 0x5A;  // the mapping is the guest's memory: writable
  // The last requested byte, 65536 - 1, shows that the mapping reaches to the end.
  first->pointer[65535] = 0xA5;
  EXPECT_EQ(backend->mappedCount(), 1u);

  // Unref ends the mapping at once, although the test still holds first.
  backend->unref(5);
  EXPECT_EQ(backend->mappedCount(), 0u);
  auto second = backend->createBlob({5, 1, 2, 1, 0, 65536}, {});
  ASSERT_TRUE(second);
  // Both blobs used resource id 5, so a release that looked at the id alone would drop the new
  // mapping. The count goes 1, 0 after unref, 1 for second, still 1 after this stale release, and
  // 0 once second is released.
  first.reset();
  EXPECT_EQ(backend->mappedCount(), 1u) << "an old release leaves the new mapping";
  second->pointer[0] = 1;
  second.reset();
  EXPECT_EQ(backend->mappedCount(), 0u);
  // Venus knows no device memory 99: the library refuses, the guest hears 0x1200.
  try {
    backend->createBlob({6, 1, 2, 0, 99, 65536}, {});
    ADD_FAILURE() << "accepted";
  } catch (const GPU3DFailure& f) {
    EXPECT_EQ(f.code, 0x1200u);
  }
  std::lock_guard guard(backendLock);
  ASSERT_FALSE(backendLines.empty());
  // rfind with position 0 can match at the start alone, which makes it a prefix test. The text
  // stops at "rc=" because the number is the library's own.
  EXPECT_EQ(backendLines.back().rfind(
                "[gpu3d] virgl: resource_create_blob(res=6, ctx=1, mem=2, flags=0x0, size=65536) rc=",
                0),
            0u)
      << backendLines.back();
}

TEST_F(VirglReal, The16KiBRuleRefusesA4KiBBlob) {
  auto backend = build(16384);
  ASSERT_TRUE(backend);
  backend->createContext(1, 4, "venus");
  try {
    // 4096 is not a multiple of 16384, so the blob is refused wherever the library happens to map
    // it. That is why the expected line leaves out the address.
    backend->createBlob({5, 1, 2, 1, 0, 4096}, {});
    ADD_FAILURE() << "accepted";
  } catch (const GPU3DFailure& f) {
    EXPECT_EQ(f.code, 0x1200u);
  }
  std::lock_guard guard(backendLock);
  ASSERT_FALSE(backendLines.empty());
  const std::string& line = backendLines.back();
  EXPECT_EQ(line.rfind("[gpu3d] virgl: blob res=5 size=4096: mapping 0x", 0), 0u) << line;
  EXPECT_TRUE(line.ends_with(" not 16384-byte granular (16 KiB rule; needs MoltenVK/virgl 16K "
                             "patches)"))
      << line;
  // The refusal comes after the library has produced an address, so this checks that no mapping
  // stays counted.
  EXPECT_EQ(backend->mappedCount(), 0u);
}

TEST_F(VirglReal, TheCommandLayerDefersMapsAndCounts) {
  auto backend = build();
  ASSERT_TRUE(backend);
  auto layer = VirtioGPU3DLayer::create(GPU3DConfig{1 << 20, "virgl", std::nullopt, false}, backend,
                                        4096);
  std::vector<std::string> layerLines;
  layer->log = base::Logger::toLines([&](const std::string& l) { layerLines.push_back(l); });
  std::mutex lock;
  std::condition_variable ready;
  int wakes = 0;
  // This may fire before the test starts to wait. Counting wakes under the lock keeps an early one
  // from being lost.
  layer->onDeferredReady = [&] {
    std::lock_guard guard(lock);
    ++wakes;
    ready.notify_all();
  };
  Window window;
  window.install(*layer);
  layer->setHostVisibleBase(0x8'0000'0000);
  auto run = [&](const std::vector<uint8_t>& req) {
    return layer->intercept(req, allFeatures, nullptr)->type;
  };

  ASSERT_EQ(run(ctxCreate(1, 4, "venus")), P::okNoData);
  ASSERT_EQ(run(createBlob(5, 1, 2, 1, 65536)), P::okNoData);
  ASSERT_EQ(run(createBlob(6, 1, 2, 1, 65536)), P::okNoData);

  // A fenced attach on ring 0: kept until the poll reports the fence, then given back. The
  // renderer may retire it before the layer is asked; then there is nothing to keep.
  Req attach = ctxAttach(1, 5).ring(0).fence(21);
  ASSERT_EQ(run(attach), P::okNoData);
  if (layer->deferCompletion(attach.bytes(), P::okNoData, 3, 24, false)) {
    std::unique_lock guard(lock);
    ASSERT_TRUE(ready.wait_for(guard, 10s, [&] { return wakes > 0; }));
    // The callback takes the same lock, so it is released before calling back into the layer.
    guard.unlock();
    EXPECT_EQ(layer->takeCompleted(), (std::vector<VirtioGPU3D::Completion>{{3, 24}}));
  } else {
    EXPECT_TRUE(layer->takeCompleted().empty());
  }
  // Holds on both branches: fence 21 has retired whether or not its completion was kept.
  EXPECT_EQ(layer->lastRetiredFence(1, 0), 21u);

  auto mapped = layer->intercept(mapBlob(5, 0x10000).bytes(), allFeatures, nullptr);
  ASSERT_EQ(mapped->type, P::okMapInfo);
  EXPECT_EQ(mapped->body, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  ASSERT_EQ(window.calls.size(), 1u);
  // The window base plus the requested offset: 0x8'0000'0000 + 0x10000 = 0x8'0001'0000.
  EXPECT_EQ(window.calls[0], (Window::Call{true, layer->resource(5)->host->pointer,
                                           0x8'0001'0000, 65536}));

  EXPECT_EQ(run(createBlob(7, 1, 2, 1, 4ull << 30)), P::errOutOfMemory) << "past the budget";
  // 1048576 - 32768 + 65536 = 1081344, which is 32768 bytes past the 1 MiB window.
  EXPECT_EQ(run(mapBlob(6, (1 << 20) - 32768)), P::errInvalidParameter) << "past the window";
  // Blob 5 covers 0x10000 to 0x1FFFF, so 0x18000 falls inside it and 0x20000 is the first free
  // offset. The two refusals must leave blob 6 unmapped, or the next map would fail.
  EXPECT_EQ(run(mapBlob(6, 0x18000)), P::errInvalidParameter) << "overlaps blob 5";
  EXPECT_EQ(run(mapBlob(6, 0x20000)), P::okMapInfo);
  // Dropping a mapped resource must also take it out of the guest's window, as the last recorded
  // call shows.
  EXPECT_EQ(run(unref(5)), P::okNoData);
  EXPECT_EQ(window.calls.back(), (Window::Call{false, nullptr, 0x8'0001'0000, 65536}));

  layer->statsLogInterval = 1;
  EXPECT_EQ(run(submit(1, {})), P::okNoData);
  ASSERT_EQ(layerLines.size(), 1u);
  // Failures are tallied apart from successes: blobs 5 and 6 were made and 7 refused, and two maps
  // worked and two failed. The mapped amount is 64 KiB now and was 128 KiB at its peak, and both
  // round down to 0MiB.
  EXPECT_EQ(layerLines[0],
            "[gpu3d] stats: unref=1 blob_create=2 ctx_create=1 ctx_attach=1 submit=1 map_blob=2 "
            "fences=1/1 submit_bytes=0 hv_mapped=0MiB hv_peak=0MiB failed: blob_create=1 "
            "map_blob=2");
  // Blob 6 is still mapped and context 1 still exists, so the reset has both to clear.
  layer->reset();
  EXPECT_EQ(backend->mappedCount(), 0u);
  EXPECT_TRUE(backend->contexts().empty());
}

}  // namespace
}  // namespace davoz::gpu3dtest
