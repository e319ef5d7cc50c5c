// The driver started on our virtio GPU: feature negotiation with and without blob resources,
// registry values, the initial mode from the firmware display, the mode list from the device's
// EDID (checked with edid-decode) and removal that leaks nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <regex>
#include <set>

#include "guest/sorvanblob/tests/BlobMachine.h"

namespace {

using namespace blobtest;
using Size = std::pair<ULONG, ULONG>;

// Keeps the driver's index order, which the mode list test relies on: fixed entries first, the
// custom one last.
std::vector<Size> modeList(SorvanAdapter& a) {
  std::vector<Size> out;
  for (ULONG i = 0; i < a.ModeCount(); ++i) out.emplace_back(a.Mode(i)->VisScreenWidth, a.Mode(i)->VisScreenHeight);
  return out;
}

// A missing value and one of another type both give nullopt, which compares unequal to any number,
// so a test fails rather than reads stray bytes.
std::optional<uint32_t> dword(Machine& m, const std::string& name) {
  auto it = m.kernel.registry().find(name);
  if (it == m.kernel.registry().end() || it->second.type != REG_DWORD) return std::nullopt;
  uint32_t v;
  std::memcpy(&v, it->second.data.data(), 4);
  return v;
}

// A REG_SZ value read back as ASCII, every UTF-16 unit kept (a terminator shows as '\0').
std::string utf16(Machine& m, const std::string& name) {
  const auto& v = m.kernel.registry()[name];
  if (v.type != REG_SZ) return "<not REG_SZ>";
  std::string out;
  // Takes the low byte of each little-endian unit, which is enough for ASCII. The bound i + 1
  // skips an odd last byte.
  for (size_t i = 0; i + 1 < v.data.size(); i += 2) out += static_cast<char>(v.data[i]);
  return out;
}

// Each of the four combinations gets a fresh Machine, so nothing carries over from one start to
// the next.
TEST(SorvanBlobStart, StartsWithAndWithoutBlobResources) {
  for (bool blob : {false, true}) {
    for (bool msix : {false, true}) {
      SCOPED_TRACE(std::string(blob ? "blob" : "classic") + (msix ? ", MSI-X" : ", INTx"));
      Options o;
      o.blob = blob;
      o.msix = msix;
      Machine m(o);
      ASSERT_EQ(m.boot(), STATUS_SUCCESS);
      SorvanAdapter& a = m.adapter();
      EXPECT_TRUE(m.dod().IsStarted());
      EXPECT_TRUE(m.dod().IsHardwareReady());
      EXPECT_EQ(a.BlobScanout(), blob);
      EXPECT_EQ(m.device->negotiatedFeatures(), a.GuestFeatures());
      // Bit 32 is VERSION_1, bit 1 EDID and bit 3 blob resources: 0x100000002 without blobs,
      // 0x10000000A with them. Equality also catches a feature accepted beyond these.
      EXPECT_EQ(a.GuestFeatures(), (1ull << 32) | 2 | (blob ? 8 : 0)) << "VERSION_1, EDID and, when offered, blobs";
      EXPECT_EQ(m.display->sources(), 1u);
      EXPECT_EQ(m.display->children(), 1u);
      EXPECT_GE(a.FrameBufferSegment().Size(), 16u << 20);
      EXPECT_TRUE(a.FrameBufferSegment().IsSystemMemory());
      EXPECT_EQ(a.CursorSegment().Size(), 0x4000u);
      EXPECT_FALSE(a.CursorSegment().IsContiguous()) << "contiguous memory only from 1 MiB on";
      EXPECT_EQ(utf16(m, "HardwareInformation.ChipType"), "QEMU VIRTIO GPU") << "REG_SZ without a terminator";
      EXPECT_EQ(utf16(m, "HardwareInformation.BiosString"), "SEABIOS VIRTIO GPU");
      EXPECT_EQ(dword(m, "SorvanAdapterID"), a.AdapterId());
      EXPECT_EQ(dword(m, "HardwareInformation.MemorySize"), 0u);
      // Stopping first checks that removal also works on a device that is already stopped; other
      // tests remove a running one.
      EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
      EXPECT_FALSE(m.dod().IsStarted());
      m.removeAndCheckClean();
    }
  }
}

// A firmware size is taken over when usable, a too small one is raised to 640 x 480, and a missing
// or refused one gives 1024 x 768.
TEST(SorvanBlobStart, InitialModeFollowsTheFirmwareDisplay) {
  struct Case {
    const char* what;
    UINT w, h;
    std::optional<NTSTATUS> fail;
    UINT mw, mh;
  };
  const Case cases[] = {
      {"800 x 600", 800, 600, std::nullopt, 800, 600},
      {"320 x 200", 320, 200, std::nullopt, 640, 480},
      {"none", 0, 0, std::nullopt, 1024, 768},
      {"refused", 0, 0, STATUS_NOT_SUPPORTED, 1024, 768},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o;
    // The pitch is four bytes a pixel, so 800 wide gives 3200; the empty cases describe a display
    // of zero size.
    o.postDisplay = {c.w, c.h, c.w * 4, D3DDDIFMT_X8R8G8B8, {}, 0, 0};
    o.failPostDisplay = c.fail;
    Machine m(o);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    const auto& info = m.dod().CurrentMode().DispInfo;
    EXPECT_EQ(info.Width, c.mw);
    EXPECT_EQ(info.Height, c.mh);
    EXPECT_EQ(info.Pitch, c.mw * 4);
    // The registry keeps what the firmware reported, not the mode chosen from it: the 320 x 200
    // case records 320 and 200 although the mode is 640 x 480. A refusal records its status and
    // zero sizes.
    EXPECT_EQ(dword(m, "KeltoPostStatus"), uint32_t(c.fail.value_or(STATUS_SUCCESS)));
    EXPECT_EQ(dword(m, "KeltoPostWidth"), c.fail ? 0u : c.w);
    EXPECT_EQ(dword(m, "KeltoPostHeight"), c.fail ? 0u : c.h);
    m.removeAndCheckClean();
  }
}

// HWCursor holds "1" but as a string, so it must not switch the cursor on, while the DWORD 1
// beside it does take effect.
TEST(SorvanBlobStart, RegistrySwitchesAreReadOnlyAsFourByteDwords) {
  Machine m;
  m.kernel.registry()["HWCursor"] = RegistryValue::string("1");
  m.kernel.registry()["FlexResolution"] = RegistryValue::dword(1);
  m.kernel.registry()["UsePresentProgress"] = RegistryValue::dword(0);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.dod().Flags() & SORVANBLOB_HW_CURSOR, 0u);
  EXPECT_NE(m.dod().Flags() & SORVANBLOB_FLEX_RES, 0u);
  EXPECT_EQ(m.dod().Flags() & SORVANBLOB_PRESENT_PROGRESS, 0u);
  DXGKARG_SETPOINTERPOSITION p{};
  EXPECT_EQ(m.display->setPointerPosition(p), STATUS_NOT_IMPLEMENTED);
  // The shape is well formed, with a pitch of 32 * 4 = 128, so the refusal comes from the missing
  // hardware cursor and not from bad arguments.
  std::vector<uint32_t> px(32 * 32, 0xFFFFFFFFu);
  DXGKARG_SETPOINTERSHAPE s{};
  s.Flags.Color = 1;
  s.Width = s.Height = 32;
  s.Pitch = 128;
  s.pPixels = px.data();
  EXPECT_EQ(m.display->setPointerShape(s), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(m.adapter().Cursor(), nullptr);
  EXPECT_EQ(m.window->transport().queues()[1].lastAvail, 0u) << "no cursor command without the hardware cursor";
  DXGK_DRIVERCAPS caps;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_EQ(caps.MaxPointerWidth, 0u);
  EXPECT_TRUE(caps.SupportNonVGA) << "a VGA-compatible function";
  m.removeAndCheckClean();
}

// Class 0x0380 is a display controller that is not VGA-compatible, unlike the default 0x0300, so
// the driver must clear its VGA flag and refuse the system display.
TEST(SorvanBlobStart, NonVgaFunctionOffersNoSystemDisplay) {
  Options o;
  o.classCode = 0x038000;
  Machine m(o);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.dod().Flags() & SORVANBLOB_VGA, 0u);
  UINT w, h;
  D3DDDIFORMAT f;
  EXPECT_EQ(m.display->systemDisplayEnable(0, &w, &h, &f), STATUS_UNSUCCESSFUL);
  DXGK_DRIVERCAPS caps;
  ASSERT_EQ(m.display->queryAdapterInfo(DXGKQAITYPE_DRIVERCAPS, &caps, sizeof caps), STATUS_SUCCESS);
  EXPECT_FALSE(caps.SupportNonVGA);
  // One child, plus room for the empty entry that closes the list.
  std::vector<DXGK_CHILD_DESCRIPTOR> children(2);
  ASSERT_EQ(m.display->queryChildRelations(children), STATUS_SUCCESS);
  EXPECT_EQ(children[0].HpdAwareness, ULONG{HpdAwarenessInterruptible});
  EXPECT_EQ(children[0].ChildCapabilities.InterfaceTechnology, ULONG{D3DKMDT_VOT_HD15});
  m.removeAndCheckClean();
}

// Every resolution edid-decode finds in the device's EDID (640 x 480 and up) is offered, and the
// driver offers nothing else but its two fixed entries and the host's size at the end.
std::set<Size> decodedSizes(const std::vector<uint8_t>& edid, std::string* text) {
  char path[] = "/tmp/kelto-blob-edid-XXXXXX";
  int fd = ::mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, edid.data(), edid.size()), static_cast<ssize_t>(edid.size()));
  ::close(fd);
  // Error output is captured too. popen starts a shell, so it succeeds even without the tool; the
  // shell's complaint then lands in text and the caller sees an empty set.
  std::string cmd = std::string("edid-decode ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_TRUE(p) << "edid-decode (deps/display.txt)";
  std::array<char, 4096> buf;
  size_t n;
  while (p && (n = std::fread(buf.data(), 1, buf.size(), p)) > 0) text->append(buf.data(), n);
  if (p) ::pclose(p);
  ::unlink(path);
  // A set, because the same size is often listed at several refresh rates.
  std::set<Size> sizes;
  // Finds a timing label, then the first size after it on the same line: "DTD 1: 1920x1080" gives
  // groups 1920 and 1080. Sizes on lines without such a label are ignored.
  std::regex timing(R"((DMT|CTA|VIC|DTD|Std|Standard|Established|IBM|Apple|[0-9]:)[^\n]*?\b(\d{3,5})x(\d{3,5}))");
  for (std::sregex_iterator it(text->begin(), text->end(), timing), end; it != end; ++it) {
    ULONG w = std::stoul((*it)[2]), h = std::stoul((*it)[3]);
    // Both sides must reach the minimum, so 720 x 400 is dropped for its height.
    if (w >= 640 && h >= 480) sizes.insert({w, h});
  }
  return sizes;
}

TEST(SorvanBlobModes, ModeListComesFromTheDeviceEdidAndDisplayInfo) {
  for (auto [w, h] : {Size{1920, 1080}, Size{1280, 800}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Options o;
    o.width = int(w);
    o.height = int(h);
    Machine m(o);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    std::vector<uint8_t> edid;
    ASSERT_EQ(m.display->queryDeviceDescriptor(0, 0, edid), STATUS_SUCCESS);
    // A base block and one extension block, 128 bytes each.
    ASSERT_EQ(edid.size(), 256u);
    std::string text;
    std::set<Size> decoded = decodedSizes(edid, &text);
    ASSERT_FALSE(decoded.empty()) << text;
    auto list = modeList(m.adapter());
    // Stops the test here on a shorter list, since the iterators below step over two entries in
    // front and one at the end.
    ASSERT_GE(list.size(), 3u);
    EXPECT_EQ(list[0], Size(640, 480));
    EXPECT_EQ(list[1], Size(1024, 768));
    EXPECT_EQ(list.back(), Size(w, h)) << "the custom entry follows the host's scan-out";
    EXPECT_EQ(m.adapter().CurrentModeIndex(), 1);
    EXPECT_EQ(m.adapter().CustomModeIndex(), list.size() - 1);
    // Only the middle is compared with the EDID. The two fixed sizes are erased from the expected
    // set because the driver lists them in front and must not repeat them.
    std::set<Size> offered(list.begin() + 2, list.end() - 1);
    std::set<Size> expected = decoded;
    expected.erase({640, 480});
    expected.erase({1024, 768});
    EXPECT_EQ(offered, expected) << text;
    m.removeAndCheckClean();
  }
}

}  // namespace

namespace {

using namespace blobtest;

// The virtio GPU's own id is 0x1050. The device is added but its start fails, so dod() works here
// while adapter() would dereference null.
TEST(SorvanBlobStart, AnotherVirtioDeviceIdFailsTheStart) {
  Options o;
  o.deviceID = 0x1051;
  Machine m(o);
  EXPECT_EQ(m.boot(), STATUS_NO_MEMORY);
  EXPECT_EQ(m.dod().Adapter(), nullptr);
  EXPECT_FALSE(m.dod().IsStarted());
  m.removeAndCheckClean();
}

TEST(SorvanBlobStart, AnImpossibleScanoutCountIsHeldToSixteen) {
  Options o;
  // num_scanouts is the third 32-bit word of the device config, so it sits at 0x2000 + 8.
  o.bar0[0x2008] = 0xFFFFFFFFu;  // num_scanouts
  Machine m(o);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.adapter().NumScanouts(), 16u);
  // The host's size still gets through, so the bad count did not upset reading the display info.
  EXPECT_EQ(m.adapter().Mode(m.adapter().CustomModeIndex())->VisScreenWidth, 1024u);
  m.removeAndCheckClean();
}

TEST(SorvanBlobStart, AnOversizedDisplayInterfaceIsTruncatedAndReportedAsOlder) {
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  ASSERT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  // Restart with the display kernel's interface claiming more than the driver keeps.
  DXGKRNL_INTERFACE iface = *m.dod().Interface();
  // The driver keeps 0x240 bytes, so 0x400 claims more than it has room for.
  iface.Size = 0x400;
  DXGK_START_INFO start{};
  ULONG sources = 0, children = 0;
  // Called directly, not through startDevice, so that the altered interface is the one the driver
  // receives.
  ASSERT_EQ(m.display->ddi().DxgkDdiStartDevice(m.display->context(), &start, &iface, &sources, &children),
            STATUS_SUCCESS);
  EXPECT_EQ(m.dod().Interface()->Size, 0x240u);
  EXPECT_EQ(m.dod().Interface()->Version, 0x11008u);
  EXPECT_EQ(m.dod().Interface()->DxgkCbQueueDpc, iface.DxgkCbQueueDpc) << "the callbacks are kept";
  m.removeAndCheckClean();
}

}  // namespace

namespace {

using namespace blobtest;

TEST(SorvanBlobStart, PhysicalMemoryAndPresentProgressSwitches) {
  Machine m;
  m.kernel.registry()["UsePhysicalMemory"] = RegistryValue::dword(1);
  m.kernel.registry()["UsePresentProgress"] = RegistryValue::dword(1);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  // The 16 KiB BAR 0 cannot hold a 16 MiB frame buffer: system memory, and the switch reads off.
  EXPECT_EQ(m.dod().Flags() & SORVANBLOB_PHYS_MEM, 0u);
  EXPECT_TRUE(m.adapter().FrameBufferSegment().IsSystemMemory());
  // Every control-queue interrupt reports present progress for source 0.
  ASSERT_EQ(m.display->setDisplayMode(1024, 768), STATUS_SUCCESS);
  bool progress = false;
  // Polls for about ten seconds, since the interrupt comes from the device's own progress and not
  // from the call above.
  for (int i = 0; i < 2000 && !progress; ++i) {
    for (const auto& n : m.display->interrupts())
      if (n.InterruptType == DXGK_INTERRUPT_DISPLAYONLY_PRESENT_PROGRESS && n.DisplayOnlyPresentProgress.VidPnSourceId == 0 &&
          n.DisplayOnlyPresentProgress.ProgressId == DXGK_PRESENT_DISPLAYONLY_PROGRESS_ID_COMPLETE)
        progress = true;
    if (!progress) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(progress);
  // A second bring-up while the device runs changes nothing.
  EXPECT_EQ(m.adapter().SorvanAdapterInit(), STATUS_SUCCESS);
  EXPECT_TRUE(m.kernel.sawLine("Already Initialized"));
  EXPECT_TRUE(m.dod().IsHardwareReady());

  // Connected starts as FALSE, so the check below passes only if the driver fills it in.
  DXGK_CHILD_STATUS status{StatusConnection, 0, {FALSE}};
  ASSERT_EQ(m.display->queryChildStatus(&status), STATUS_SUCCESS);
  EXPECT_TRUE(status.HotPlug.Connected);
  status.Type = StatusRotation;
  EXPECT_EQ(m.display->queryChildStatus(&status), STATUS_INVALID_PARAMETER);
  m.removeAndCheckClean();
}

}  // namespace

namespace {

using namespace blobtest;

// Both segments are locked MDLs of their own, and each page-list entry is the guest page the
// device reads at that offset of the segment.
TEST(SorvanBlobStart, SegmentPageListsComeFromLockedMdls) {
  // One MDL for the frame buffer and one for the cursor, both locked while the device runs.
  Machine m;
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  EXPECT_EQ(m.kernel.mdls().liveMdls(), 2);
  EXPECT_EQ(m.kernel.mdls().lockedMdls(), 2);
  for (const SorvanMemSegment* s : {&m.adapter().FrameBufferSegment(), &m.adapter().CursorSegment()}) {
    ASSERT_EQ(s->PageCount(), s->Size() / PAGE_SIZE);
    // First, second and last page: for the 16 KiB cursor segment these are 0, 1 and 3, the last at
    // offset 0x3000. Each entry covers one page, even where neighbours are contiguous.
    for (ULONG i : {0u, 1u, s->PageCount() - 1}) {
      SCOPED_TRACE(i);
      EXPECT_EQ(s->Pages()[i].pa,
                uint64_t(MmGetPhysicalAddress(s->VirtualAddress() + uint64_t{i} * PAGE_SIZE).QuadPart));
      EXPECT_EQ(s->Pages()[i].length, PAGE_SIZE);
    }
  }
  m.removeAndCheckClean();
}

// The first MDL allocation fails, which hits the frame buffer segment. Removal must still succeed
// and leave nothing behind after the half-finished start.
TEST(SorvanBlobStart, ASegmentWithoutAnMdlFailsTheStart) {
  Machine m;
  m.kernel.mdls().failAllocations(1);
  EXPECT_EQ(m.boot(), STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_TRUE(m.kernel.sawLine("SorvanMemSegment::Init insufficient resources to allocate MDLs\n"));
  EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::HWInit failed to allocate FB memory segment\n"));
  m.removeAndCheckClean();
}

}  // namespace
