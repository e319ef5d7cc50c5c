// Power states and the host's display change, through the scripted display-kernel sequence.
#include <gtest/gtest.h>

#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

// Proves the control queue works by a full round trip: a display query goes out and its answer
// comes back in a buffer. On success the caller owns that buffer and must release it; on failure
// none is released.
bool controlQueueAnswers(SorvanAdapter& a) {
  SorvanBufEntry* info = nullptr;
  if (!a.Ctrl().AskDisplayInfo(&info)) return false;
  a.Ctrl().ReleaseBuffer(info);
  return true;
}

// Walks one adapter through requests that must change nothing, then a real D3 and D0. The order
// matters: the readiness checks only mean something if the earlier requests left the adapter
// running.
TEST(SorvanPower, PowerDownAndUpAgain) {
  Machine m(kLoopback);
  EXPECT_EQ(DriverEntry(nullptr, nullptr), STATUS_SUCCESS);
  ASSERT_EQ(m.display->addDevice(), STATUS_SUCCESS);
  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS)
      << "before start: nothing done";
  ASSERT_EQ(m.display->startDevice(), STATUS_SUCCESS);
  SorvanAdapter& a = m.adapter();
  EXPECT_EQ(m.display->setPowerState(0, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_TRUE(a.IsHardwareReady()) << "the monitor child has no power handling";
  // DEVICE_POWER_STATE ends at PowerDeviceMaximum, which is 5, so 6 is no valid state and must be
  // refused for the adapter itself.
  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, static_cast<DEVICE_POWER_STATE>(6), PowerActionSleep),
            STATUS_INVALID_PARAMETER);

  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionSleep), STATUS_SUCCESS);
  EXPECT_FALSE(a.IsHardwareReady());
  EXPECT_EQ(a.PowerState(), PowerDeviceD3);
  EXPECT_EQ(m.kernel.liveThreads(), 0) << "the worker stops while powered down";
  EXPECT_EQ(m.device->negotiatedFeatures(), 0u) << "the device was reset";

  EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
  EXPECT_TRUE(a.IsHardwareReady());
  EXPECT_EQ(a.PowerState(), PowerDeviceD0);
  // The reset brought the negotiated set to 0, so equality here shows that power-up negotiated
  // again.
  EXPECT_EQ(m.device->negotiatedFeatures(), a.DriverFeatures());
  // The ready flag alone would not show that the rings carry commands again after the reset.
  EXPECT_TRUE(controlQueueAnswers(a));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

bool hidden(Machine& m) { return (m.adapter().VidPN().State().Flags & SORVAN_SOURCE_NOT_VISIBLE) != 0; }

// Back from D3 the sources are hidden before the adapter starts again; from D1 or D2 they stay.
TEST(SorvanPower, SourcesAreHiddenOnlyComingBackFromD3) {
  struct Case {
    DEVICE_POWER_STATE down;
    bool hides;
  };
  for (Case c : {Case{PowerDeviceD1, false}, Case{PowerDeviceD2, false}, Case{PowerDeviceD3, true}}) {
    SCOPED_TRACE(int(c.down));
    Machine m(kLoopback);
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    // Source 0 is made visible first. Without this known start, a source still hidden from boot
    // would fail the D1 and D2 cases and let D3 pass for the wrong reason.
    DXGKARG_SETVIDPNSOURCEVISIBILITY show{0, TRUE};
    ASSERT_EQ(m.display->ddi().DxgkDdiSetVidPnSourceVisibility(m.display->context(), &show), STATUS_SUCCESS);
    ASSERT_FALSE(hidden(m));
    ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, c.down, PowerActionSleep), STATUS_SUCCESS);
    EXPECT_FALSE(hidden(m)) << "powering down leaves the visibility alone";
    ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
    EXPECT_EQ(hidden(m), c.hides);
    EXPECT_TRUE(m.adapter().IsHardwareReady());
    // The expected text stops before the old state's name, because that differs between the three
    // cases.
    EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::SetPowerState HardwareUid = 0xffffffff ActionType = PowerActionNone "
                                 "DevicePowerState = PowerDeviceD0 AdapterPowerState = "));
    EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    m.removeAndCheckClean();
  }
}

// Power-up needs the display back from the kernel first; without it the adapter stays down.
// A render-only adapter has no display to take back.
TEST(SorvanPower, D0WithoutTheDisplayOwnershipStaysDown) {
  for (bool renderOnly : {false, true}) {
    SCOPED_TRACE(renderOnly ? "render only" : "display");
    Machine m(kLoopback, false, Shape{1024, 768, renderOnly});
    ASSERT_EQ(m.boot(), STATUS_SUCCESS);
    SorvanAdapter& a = m.adapter();
    ASSERT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD3, PowerActionHibernate), STATUS_SUCCESS);
    EXPECT_TRUE(m.kernel.sawLine("ActionType = PowerActionHibernate DevicePowerState = PowerDeviceD3 "
                                 "AdapterPowerState = PowerDeviceD0"));
    // Injected only after boot and power-down have succeeded, so the power-up below is the first
    // step that can meet it.
    m.display->failPostDisplay(STATUS_UNSUCCESSFUL);
    const NTSTATUS up = m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone);
    if (renderOnly) {
      EXPECT_EQ(up, STATUS_SUCCESS);
      EXPECT_TRUE(a.IsHardwareReady());
      EXPECT_EQ(a.PowerState(), PowerDeviceD0);
    } else {
      EXPECT_EQ(up, STATUS_UNSUCCESSFUL);
      // 0xc0000001 is the injected STATUS_UNSUCCESSFUL, passed on unchanged as the return value
      // too.
      EXPECT_TRUE(m.kernel.sawLine("SorvanAdapter::SetPowerState AcquirePostDisplayOwnership failed: 0xc0000001"));
      EXPECT_FALSE(a.IsHardwareReady());
      EXPECT_EQ(a.PowerState(), PowerDeviceD3);
      EXPECT_EQ(m.kernel.liveThreads(), 0);
      // With the injection cleared, the same request succeeds, so a failed power-up leaves the
      // adapter in a state from which D0 can be tried again.
      m.display->failPostDisplay(std::nullopt);
      EXPECT_EQ(m.display->setPowerState(DISPLAY_ADAPTER_HW_ID, PowerDeviceD0, PowerActionNone), STATUS_SUCCESS);
      EXPECT_TRUE(a.IsHardwareReady());
    }
    // A kernel with no firmware display hands over nothing: the release still describes one.
    DXGK_DISPLAY_INFORMATION info{};
    // For a display adapter the release call is itself the stop, so stopDevice is not called as
    // well. info starts zeroed, so 1024 by 768 must have been filled in by the call.
    if (!renderOnly) {
      EXPECT_EQ(m.display->ddi().DxgkDdiStopDeviceAndReleasePostDisplayOwnership(m.display->context(), 0, &info),
                STATUS_SUCCESS);
      EXPECT_EQ(info.Width, 1024u);
      EXPECT_EQ(info.Height, 768u);
    } else {
      EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
    }
    m.removeAndCheckClean();
  }
}

// Follows a host resize from the device's event through the worker to the custom mode, the
// monitor's hot-plug reports and finally the escape that reads the mode back.
TEST(SorvanDisplayChange, AHostResizeReachesTheCustomModeAndTheMonitor) {
  Machine m(kLoopback);
  ASSERT_EQ(m.boot(), STATUS_SUCCESS);
  HANDLE device = nullptr;
  ASSERT_EQ(m.display->createDevice(10, &device), STATUS_SUCCESS);
  std::vector<uint8_t> id(40, 0);
  id[2] = 4;
  ASSERT_EQ(m.display->escape(device, id), STATUS_SUCCESS);  // creates the resolution event
  EXPECT_EQ(m.adapter().Edid().GetCustomMode().width, 1024);

  // The device raises its display event once a scan-out was ever active.
  constexpr ULONG kW = 16, kH = 16;
  // -1 sets every address bit, so the allocation has no upper physical limit.
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  void* pixels = MmAllocateContiguousMemory(kW * kH * 4, highest);
  SorvanAdapter& a = m.adapter();
  ULONG res = a.ResourceIds().GetId();
  // The memory is physically contiguous, so one entry covers the whole surface: 16 * 16 * 4 = 1024
  // bytes.
  struct { ULONGLONG addr; ULONG length, pad; } entry{static_cast<ULONGLONG>(MmGetPhysicalAddress(pixels).QuadPart), kW * kH * 4, 0};
  ASSERT_EQ(a.Ctrl().CreateResource(res, 2, kW, kH), 0);
  ASSERT_EQ(a.Ctrl().AttachBacking(res, &entry, 1), 0);
  ASSERT_EQ(a.Ctrl().SetScanout(0, res, kW, kH, 0, 0), 0);
  ASSERT_TRUE(controlQueueAnswers(a));

  ASSERT_TRUE(m.device->setPreferredSize(1280, 800));
  bool seen = false;
  // The worker runs on its own thread, so the test polls, for at least 10 seconds (2000 * 5 ms)
  // before giving up. Waiting for two statuses also makes the indexing below valid.
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = m.display->childStatuses().size() >= 2 && a.Edid().GetCustomMode().width == 1280;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen) << "the worker re-read the host size and re-announced the monitor";
  auto statuses = m.display->childStatuses();
  // The monitor is reported unplugged and then plugged in again, in that order.
  EXPECT_FALSE(statuses[0].HotPlug.Connected);
  EXPECT_TRUE(statuses[1].HotPlug.Connected);
  EXPECT_EQ(a.Edid().GetCustomMode().height, 800);
  EXPECT_TRUE(m.kernel.sawLine("NotifyResolutionEvent"));
  std::vector<uint8_t> mode(40, 0);
  mode[0] = 1;
  mode[2] = 4;
  ASSERT_EQ(m.display->escape(device, mode), STATUS_SUCCESS);
  // Width and height come back as little-endian 16-bit values: 1280 is 0x0500, so byte 4 is 0x00
  // and byte 5 is 0x05; 800 is 0x0320, giving 0x20 and 0x03.
  EXPECT_EQ(mode[4] | mode[5] << 8, 1280);
  EXPECT_EQ(mode[6] | mode[7] << 8, 800);

  // The scan-out is moved off the resource before the resource is destroyed.
  EXPECT_EQ(a.Ctrl().SetScanout(0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(a.Ctrl().DestroyResource(res), 0);
  // A zero return from the calls above does not show that the device has handled them. This round
  // trip follows them on the same queue, and the pixel memory is freed only after it.
  ASSERT_TRUE(controlQueueAnswers(a));
  MmFreeContiguousMemory(pixels);
  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

}  // namespace
