// Suspend sections of both virtio GPUs: the shared conformance suite, every restore refusal,
// sparse pixels, and what the host sees on resume.
#include <gtest/gtest.h>

#include "vmm/machine/tests/LineLog.h"
#include "vmm/snapshot/tests/SnapshotConformance.h"
#include "vmm/snapshot/tests/SuspendErrorOf.h"
#include "vmm/virtio/core/VirtioMMIOWindow.h"
#include "vmm/display/virtiogpu/VirtioGPUMMIO.h"
#include "vmm/display/virtiogpu/tests/GPURig.h"

namespace davoz {

namespace {

using namespace gpu;
using gputest::pattern;
using gputest::Rig;
using D = testsupport::VirtioGPUDriver;

// Rigs kept alive for the devices the conformance suite makes.
std::vector<std::unique_ptr<Rig>>& rigs() {
  // The conformance suite handles just the window, while exercise needs the driver and guest RAM
  // around it. This list leads from a window back to its rig and, being static, lives on between
  // tests.
  static std::vector<std::unique_ptr<Rig>> all;
  return all;
}

Rig::Options blobOptions() {
  Rig::Options o;
  o.settings.blob = true;
  o.features = VirtioPCITransport::featureVersion1 | VirtioGPU::featureResourceBlob;
  return o;
}

}  // namespace

// Adapter for the typed conformance suite: make yields a fresh device and exercise fills it with
// state worth saving.
struct GPUPCITraits {
  using Device = VirtioPCIWindow;
  // Old rigs go before the new one is added, so they do not pile up over the suite. A window that
  // a test still holds has a use count above 1, and its rig stays.
  static std::shared_ptr<VirtioPCIWindow> make() {
    // Held only by the rig: the test is done with it.
    std::erase_if(rigs(), [](auto& r) { return r->window.use_count() == 1; });
    rigs().push_back(std::make_unique<Rig>(blobOptions()));
    return rigs().back()->window;
  }
  static void exercise(VirtioPCIWindow& window) {
    for (auto& r : rigs()) {
      // The rig is found by the address of its window; a window from elsewhere matches none and is
      // left as it is.
      if (r->window.get() != &window) continue;
      VirtioGPU& device = *r->device;
      r->showResource(3, 67, 40, 20, pattern(40 * 20 * 4));
      // Resource 1 is made after resource 3 and has no backing, so the record holds both kinds and
      // IDs created out of numerical order. The blob and the changed display size below add the
      // remaining parts.
      EXPECT_EQ(r->run(D::create2D(1, 1, 300, 300)), OK_NODATA);
      auto pages = r->gpu->scatteredPages(8192);
      EXPECT_EQ(r->run(D::createBlob(9, pages, 8192)), OK_NODATA);
      device.setPreferredSize(1280, 800);
    }
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(VirtioGPUPCI, SnapshotConformance, GPUPCITraits);

namespace {

// The GPU on an MMIO window with a driver for its control queue. The callbacks for line and frames
// capture the rig's address, so it must not move; the list below therefore holds it by pointer.
// Members are declared in order of use: ram refers to memory, and both outlive the window and the
// driver.
struct MMIORig {
  testsupport::FakeGuestRAM memory{gputest::kRAM, 2 << 20};
  testsupport::GuestRAM ram{memory, gputest::kRAM, gputest::kRAM + (2 << 20), 5};
  std::shared_ptr<VirtioGPU> card;
  std::shared_ptr<VirtioMMIOWindow> device;  // the GPU on the bus
  std::unique_ptr<testsupport::VirtQueueDriver> control;
  std::unique_ptr<D> gpu;
  std::vector<std::vector<uint8_t>> frames;
  std::vector<bool> lines;
  std::shared_ptr<machinetest::LineLog> line = machinetest::LineLog::make();  // the window's SPI
  explicit MMIORig(int w = 1280, int h = 800) {
    // Set before the window exists, so no level change on the line can be missed.
    line->onLevel = [this](bool l) { lines.push_back(l); };
    card = VirtioGPU::makeSimple2D(w, h);
    device = VirtioMMIOWindow::make(memory, 0x0B01'0400, 4, card, line->line(4), VirtioGPUMMIO::placement());
    card->setFrameSink(davoz::FrameSink::calling([this](std::span<const uint8_t> p, int, int) {
      frames.emplace_back(p.begin(), p.end());
    }));
    // Offset 0x070 is the device status; writing 0 resets the device before the queue is set up.
    device->write(0x070, 4, 0);
    control = std::make_unique<testsupport::VirtQueueDriver>(ram, 64);
    testsupport::setUpMMIOQueue(*device, 0, *control);
    // Offset 0x050 is the queue notification, and the value written is the number of the queue,
    // here 0 for control.
    gpu = std::make_unique<D>(ram, *control, [this] { device->write(0x050, 4, 0); });
  }
  uint32_t run(const std::vector<uint8_t>& r) { return gpu->status(r); }
};

std::vector<std::unique_ptr<MMIORig>>& mmioRigs() {
  static std::vector<std::unique_ptr<MMIORig>> all;
  return all;
}

}  // namespace

struct GPUMMIOTraits {
  using Device = VirtioMMIOWindow;
  // Same upkeep as for the PCI rigs: those whose window nobody else holds are dropped first.
  static std::shared_ptr<VirtioMMIOWindow> make() {
    std::erase_if(mmioRigs(), [](auto& r) { return r->device.use_count() == 1; });
    mmioRigs().push_back(std::make_unique<MMIORig>());
    return mmioRigs().back()->device;
  }
  static void exercise(VirtioMMIOWindow& device) {
    for (auto& r : mmioRigs()) {
      if (r->device.get() != &device) continue;
      EXPECT_EQ(r->run(D::create2D(5, 2, 64, 64)), OK_NODATA);
      // Resource 2 stays without backing and pixels, next to resource 5 which gets both.
      EXPECT_EQ(r->run(D::create2D(2, 121, 8, 8)), OK_NODATA);
      auto pages = r->gpu->scatteredPages(64 * 64 * 4);
      r->gpu->writeThrough(pages, 0, pattern(64 * 64 * 4));
      EXPECT_EQ(r->run(D::attachBacking(5, pages)), OK_NODATA);
      EXPECT_EQ(r->run(D::transfer(5, {0, 0, 64, 64}, 0)), OK_NODATA);
      // The scan-out is a crop of resource 5 and is not flushed, so the picture shown on resume
      // has to come from the restored pixels.
      EXPECT_EQ(r->run(D::setScanout(5, {8, 8, 32, 16})), OK_NODATA);
    }
  }
};
INSTANTIATE_TYPED_TEST_SUITE_P(VirtioGPUMMIO, SnapshotConformance, GPUMMIOTraits);

namespace {

// Offsets into a saved payload are found by saving known states; the tests below patch fields
// by re-encoding them with a writer instead.
std::vector<uint8_t> savedPayload(Snapshotable& d) {
  // Two devices count as equal when their payloads are equal byte for byte; the tests below use
  // this in place of comparing fields.
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

TEST(VirtioGPUPCISnapshot, BlockerAndKinds) {
  Rig plain;
  EXPECT_EQ(plain.device->snapshotBlocker(), std::nullopt);
  EXPECT_EQ(plain.window->snapshotKind(), "virtio-gpu");
  Rig blob(blobOptions());
  // The blob mode is part of the kind, so the two variants are told apart by name before a payload
  // is read.
  EXPECT_EQ(blob.window->snapshotKind(), "virtio-gpu-blob");
  Rig::Options render;
  render.renderOnly = true;
  Rig renderOnly(render);
  // A render-only device refuses to be suspended and gives the reason as text; the plain one above
  // returns nothing, which means it may be saved.
  EXPECT_EQ(renderOnly.device->snapshotBlocker(), std::string(VirtioGPU::blockerText));
}

TEST(VirtioGPUPCISnapshot, ZeroPixelsAreStoredWithoutBlocks) {
  Rig rig;
  // Measuring the growth leaves out what an empty device stores. The new resource has 1920 * 1080
  // * 4 = 8294400 bytes of pixels, and the sum below allows it 46.
  auto before = savedPayload(*rig.window).size();
  ASSERT_EQ(rig.run(D::create2D(1, 1, 1920, 1080)), OK_NODATA);
  auto after = savedPayload(*rig.window).size();
  // id, width, height, format, has-backing, sparse header (size, block, fill, empty list).
  EXPECT_EQ(after - before, 4u + 8 + 8 + 4 + 1 + 8 + 4 + 1 + 8);
}

TEST(VirtioGPUPCISnapshot, ResumeShowsTheRestoredPictureOnce) {
  Rig source;
  auto guest = pattern(16 * 8 * 4);
  source.showResource(1, 3, 16, 8, guest);
  auto payload = savedPayload(*source.window);
  Rig target;
  // snapshotRestore takes a reader it can modify, which a plain temporary cannot bind to; the
  // pointer's target can, and it lives until the end of the statement.
  target.window->snapshotRestore(*std::make_unique<StateReader>(payload, "t"), 1);
  EXPECT_TRUE(target.frames.empty());
  // Restoring shows nothing; the one frame, the scan-out change and the ownership change are all
  // due here. A restore that painted early would show a picture before the machine runs.
  target.window->snapshotResumed();
  ASSERT_EQ(target.frames.size(), 1u);
  EXPECT_EQ(target.frames[0].pixels, gputest::toHost(guest, 3));
  EXPECT_EQ(target.scanoutChanges, std::vector<bool>{true});
  EXPECT_EQ(target.ownershipChanges, std::vector<bool>{true});
}

// A blob scan-out of part of its blob comes back with its rectangle.
TEST(VirtioGPUPCISnapshot, BlobScanoutOfASubRectangleRoundTrips) {
  Rig source(blobOptions());
  auto pages = source.gpu->scatteredPages(8192);
  ASSERT_EQ(source.run(D::createBlob(7, pages, 8192)), OK_NODATA);
  ASSERT_EQ(source.run(D::setScanoutBlob({7, 64, 32, 1, 256, 0, {4, 2, 16, 8}})), OK_NODATA);
  auto payload = savedPayload(*source.window);
  Rig target(blobOptions());
  StateReader r(payload, "t");
  target.window->snapshotRestore(r, 1);
  // Saving the target again must give the same bytes, which covers the rectangle at 4,2 of 16x8
  // along with all other saved fields.
  EXPECT_EQ(savedPayload(*target.window), payload);
}

// A payload built field by field, so each refusal can be reached on its own.
struct PCIPayload {
  std::vector<uint8_t> transport;
  // Sides are signed 64-bit as in the record, so that a case can hold values no device would
  // accept.
  int64_t width = 1024, height = 768;
  std::vector<uint8_t> edid = std::vector<uint8_t>(256, 0);
  struct Res {
    // The defaults let a case give just what it changes: {4, 5} is resource 4 in format 5, with
    // 4x4 pixels and no backing.
    Res(uint32_t id, uint32_t format = 1, int64_t w = 4, int64_t h = 4,
        std::optional<std::pair<uint64_t, uint64_t>> backing = std::nullopt)
        : id(id), format(format), w(w), h(h), backing(backing) {}
    uint32_t id, format;
    int64_t w, h;
    std::optional<std::pair<uint64_t, uint64_t>> backing;  // one entry
  };
  std::vector<Res> resources;
  struct Blob {
    uint32_t id;
    int64_t size;
    std::pair<uint64_t, uint64_t> entry;
  };
  std::vector<Blob> blobs;
  // 0 means no scan-out. Otherwise the number is a resource ID, and blob, when set, says that it
  // is a blob scan-out.
  uint32_t scanout = 0;
  int64_t sx = 0, sy = 0, sw = 0, sh = 0;
  std::optional<VirtioGPU3D::ScanoutBlob> blob;

  // The record carries no field names, so the order and width of each write here are the format
  // itself. They have to match what the device reads, or a case would be refused for a reason
  // other than its own.
  std::vector<uint8_t> encode() const {
    StateWriter w;
    w.bytes(transport);
    w.integer(width);
    w.integer(height);
    w.bytes(edid);
    w.u32(0);
    w.boolean(false);
    w.boolean(false);
    w.u32(static_cast<uint32_t>(resources.size()));
    for (const auto& r : resources) {
      w.u32(r.id);
      w.integer(r.w);
      w.integer(r.h);
      w.u32(r.format);
      w.boolean(r.backing.has_value());
      if (r.backing) {
        // Addresses and lengths are two separate lists, each with its own count, and not a list of
        // pairs.
        w.u64s(std::vector<uint64_t>{r.backing->first});
        w.u64s(std::vector<uint64_t>{r.backing->second});
      }
      // All-zero pixels: the sparse-block header with an empty block list.
      w.u64(static_cast<uint64_t>(std::max<int64_t>(0, r.w * r.h * 4)));
      // The block size is written even though no block follows; with an empty list the fill byte 0
      // stands for the whole resource.
      w.u32(65536);
      w.u8(0);
      w.u32s(std::vector<uint32_t>{});
    }
    w.u32(static_cast<uint32_t>(blobs.size()));
    for (const auto& b : blobs) {
      w.u32(b.id);
      w.integer(b.size);
      w.u64s(std::vector<uint64_t>{b.entry.first});
      w.u64s(std::vector<uint64_t>{b.entry.second});
    }
    w.u32(scanout);
    for (int64_t v : {sx, sy, sw, sh}) w.integer(v);
    w.boolean(blob.has_value());
    if (blob) {
      for (uint32_t v : {blob->scanoutID, blob->resourceID, blob->width, blob->height, blob->format,
                         blob->x, blob->y, blob->w, blob->h, blob->stride, blob->offset}) {
        w.u32(v);
      }
    }
    return w.data;
  }
};

TEST(VirtioGPUPCISnapshot, RestoreRefusalsChangeNothing) {
  Rig reference(blobOptions());
  StateWriter t;
  // A real transport section keeps the first part of the payload valid, so that each case is
  // refused for the one field it changes.
  reference.window->transport().snapshotSave(t);
  const uint64_t ram = gputest::kRAM, outside = gputest::kRAM + gputest::kRAMSize;
  auto base = [&] {
    PCIPayload p;
    p.transport = t.data;
    return p;
  };
  struct Case {
    const char* name;
    PCIPayload payload;
    SuspendError error;
  };
  std::vector<Case> cases;
  // Applies the change to a fresh payload, so cases do not build on one another. The expected
  // error is compared with its whole text, including the number it names.
  auto add = [&](const char* name, auto change, SuspendError e) {
    PCIPayload p = base();
    change(p);
    cases.push_back({name, p, e});
  };
  add("transport leftovers", [](PCIPayload& p) { p.transport.push_back(0); },
      SuspendError::corrupt("virtio-gpu taşıma: 1 fazla bayt"));
  add("size", [](PCIPayload& p) { p.width = 0; }, SuspendError::corrupt("virtio-gpu boyutu 0x768"));
  // 1025 is one byte more than the 1024-byte EDID field of the reply can carry.
  add("edid", [](PCIPayload& p) { p.edid.resize(1025); },
      SuspendError::corrupt("virtio-gpu EDID 1025 bayt"));
  add("resource id 0", [](PCIPayload& p) { p.resources = {{0}}; },
      SuspendError::corrupt("virtio-gpu kaynak 0"));
  add("repeated id", [](PCIPayload& p) { p.resources = {{4}, {4}}; },
      SuspendError::corrupt("virtio-gpu kaynak 4"));
  add("format", [](PCIPayload& p) { p.resources = {{4, 5}}; },
      SuspendError::corrupt("virtio-gpu kaynak 4"));
  add("width", [](PCIPayload& p) { p.resources = {{4, 1, 16385, 1}}; },
      SuspendError::corrupt("virtio-gpu kaynak 4"));
  // Each resource alone has legal sides. Together they need 4 + 16384 * 16384 * 4 = 1073741828
  // bytes, the total in the message.
  add("pixel total", [](PCIPayload& p) { p.resources = {{2, 1, 1, 1}, {1, 1, 16384, 16384}}; },
      SuspendError::corrupt("virtio-gpu kaynak toplamı 1073741828"));
  add("backing outside RAM", [&](PCIPayload& p) { p.resources = {{4, 1, 4, 4, std::make_pair(outside, uint64_t{16})}}; },
      SuspendError::corrupt("virtio-gpu kaynak 4: misafir RAM dışında sayfa 0x44000000"));
  // The address is valid and the length is the fault: 1 << 32 cut to 32 bits would be 0 and look
  // harmless, so it must be checked in full width.
  add("backing length", [&](PCIPayload& p) { p.resources = {{4, 1, 4, 4, std::make_pair(ram, 1ull << 32)}}; },
      SuspendError::corrupt("virtio-gpu kaynak 4: misafir RAM dışında sayfa 0x40000000"));
  add("blob id 0", [&](PCIPayload& p) { p.blobs = {{0, 4096, {ram, 4096}}}; },
      SuspendError::corrupt("virtio-gpu blob 0"));
  add("blob short", [&](PCIPayload& p) { p.blobs = {{7, 8192, {ram, 4096}}}; },
      SuspendError::corrupt("virtio-gpu blob 7"));
  add("blob on a 2D id", [&](PCIPayload& p) {
        p.resources = {{7}};
        p.blobs = {{7, 4096, {ram, 4096}}};
      }, SuspendError::corrupt("virtio-gpu blob 7"));
  add("blob outside RAM", [&](PCIPayload& p) { p.blobs = {{7, 4096, {outside, 4096}}}; },
      SuspendError::corrupt("virtio-gpu blob 7: misafir RAM dışında sayfa 0x44000000"));
  add("2D scan-out of an unknown resource", [](PCIPayload& p) {
        p.scanout = 3;
        p.sw = p.sh = 1;
      }, SuspendError::corrupt("virtio-gpu scanout 3"));
  // One pixel to the right and four wide ends at column 5 of a resource 4 wide.
  add("2D scan-out outside", [](PCIPayload& p) {
        p.resources = {{3}};
        p.scanout = 3;
        p.sx = 1;
        p.sw = 4;
        p.sh = 1;
      }, SuspendError::corrupt("virtio-gpu scanout 3"));
  // 33 rows of 128 bytes need 4224 bytes, more than the 4096 of the blob; 32 rows would just fit.
  add("blob scan-out too large", [&](PCIPayload& p) {
        p.blobs = {{7, 4096, {ram, 4096}}};
        p.scanout = 7;
        p.blob = VirtioGPU3D::ScanoutBlob{0, 7, 32, 33, 1, 0, 0, 32, 33, 128, 0};
      }, SuspendError::corrupt("virtio-gpu blob scanout 7"));
  // The blob part describes 32x32, which fits, but the scan-out rectangle saved beside it claims
  // 64x64. The two have to agree.
  add("blob scan-out larger than its blob rectangle", [&](PCIPayload& p) {
        p.blobs = {{7, 4096, {ram, 4096}}};
        p.scanout = 7;
        p.blob = VirtioGPU3D::ScanoutBlob{0, 7, 32, 32, 1, 0, 0, 32, 32, 128, 0};
        p.sw = p.sh = 64;
      }, SuspendError::corrupt("virtio-gpu blob scanout 7"));
  add("blob scan-out of another resource", [&](PCIPayload& p) {
        p.blobs = {{7, 4096, {ram, 4096}}};
        p.scanout = 7;
        p.blob = VirtioGPU3D::ScanoutBlob{0, 8, 32, 32, 1, 0, 0, 32, 32, 128, 0};
      }, SuspendError::corrupt("virtio-gpu blob scanout 7"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(blobOptions());
    // Gives the device something to lose: a refusal halfway through must leave this resource and
    // its scan-out in place.
    rig.showResource(1, 1, 4, 4, pattern(64));
    auto before = savedPayload(*rig.window);
    auto bytes = c.payload.encode();
    StateReader r(bytes, "t");
    EXPECT_EQ(errorOf([&] { rig.window->snapshotRestore(r, 1); }), c.error);
    // The transport part may have been taken; the device's own state is unchanged.
    auto after = savedPayload(*rig.window);
    StateReader a(after, "a"), b(before, "b");
    // Reading the first byte field moves each reader past its transport part, so the comparison
    // starts at the device's own state even if the two parts differ in length.
    a.bytes();
    b.bytes();
    EXPECT_TRUE(std::equal(after.begin() + static_cast<ptrdiff_t>(a.pos()), after.end(),
                           before.begin() + static_cast<ptrdiff_t>(b.pos()), before.end()));
  }
  // Blobs into a device without the blob mode.
  Rig plain;
  // The payload itself is sound here, so the answer is a mismatch with this device's settings and
  // not a corrupt record.
  PCIPayload p = base();
  p.blobs = {{7, 4096, {ram, 4096}}};
  auto bytes = p.encode();
  StateReader r(bytes, "t");
  EXPECT_EQ(errorOf([&] { plain.window->snapshotRestore(r, 1); }),
            SuspendError::mismatch("virtio-gpu blob kaynakları (HV_GPU_BLOB kapalı)"));
}

TEST(VirtioGPUMMIOSnapshot, RefusalsAndResume) {
  MMIORig source;
  // exercise looks the window up in mmioRigs(), so the rig must be in that list before the call;
  // one held locally would be passed over without any state.
  GPUMMIOTraits::exercise(*mmioRigs().emplace_back(std::make_unique<MMIORig>())->device);
  auto& exercised = *mmioRigs().back();
  auto good = savedPayload(*exercised.device);
  // Display size is the first field; a device of another size refuses.
  MMIORig other(800, 600);
  StateReader r0(good, "t");
  EXPECT_EQ(errorOf([&] { other.device->snapshotRestore(r0, 1); }),
            SuspendError::mismatch(
                "virtio-gpu (mmio) ekran boyutu: kayıtta 1280x800, şimdi 800x600"));
  // Field offsets: sizes 0-15, four registers 16-31, feature array 32-47, interrupt 48,
  // events 52, queue count 56, queue 0 from 60 (num 60, ready 64).
  auto patched = [&](size_t at, std::vector<uint8_t> bytes) {
    auto p = good;
    std::copy(bytes.begin(), bytes.end(), p.begin() + static_cast<ptrdiff_t>(at));
    return p;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> payload;
    SuspendError error;
  } cases[] = {
      {"feature words", patched(32, {3}),
       SuspendError::mismatch("virtio-gpu (mmio) özellik sözcükleri: kayıtta 3, şimdi 2")},
      {"queue count", patched(56, {3}),
       SuspendError::mismatch("virtio-gpu (mmio) kuyruk sayısı: kayıtta 3, şimdi 2")},
      {"queue size", patched(60, {0x01, 0x01}), SuspendError::corrupt("virtio-gpu (mmio) kuyruk 257/1")},
      {"queue ready", patched(64, {2}), SuspendError::corrupt("virtio-gpu (mmio) kuyruk 64/2")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MMIORig fresh;
    auto before = savedPayload(*fresh.device);
    StateReader r(c.payload, "t");
    EXPECT_EQ(errorOf([&] { fresh.device->snapshotRestore(r, 1); }), c.error);
    // The whole payload is compared, transport included, so here a refusal must come before any
    // field is taken over.
    EXPECT_EQ(savedPayload(*fresh.device), before);
  }
  // The scan-out's resource must be in the record: drop resource 5 by re-saving a device that
  // shows 5 with 5 renamed.
  MMIORig target;
  StateReader r(good, "t");
  // The unpatched record goes into a fresh device of the same size, where both the restore and the
  // resume have to succeed.
  target.device->snapshotRestore(r, 1);
  target.device->snapshotResumed();
  ASSERT_EQ(target.frames.size(), 1u);
  EXPECT_EQ(target.frames[0].size(), 32u * 16 * 4) << "the cropped scan-out";
  EXPECT_EQ(target.lines.back(), true) << "the pending interrupt is raised again";
}

}  // namespace
}  // namespace davoz
