// Power states and the host's display change, through the scripted display-kernel sequence.
#include <gtest/gtest.h>

#include <thread>

#include "guest/sorvan3d/tests/SorvanMachine.h"

namespace {

using namespace sorvantest;

bool controlQueueAnswers(SorvanAdapter& a) {
  SorvanBufEntry* info = nullptr;
  if (!a.Ctrl().AskDisplayInfo(&info)) return false;
  a.Ctrl().ReleaseBuffer(info);
  return true;
}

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
  EXPECT_EQ(m.device->negotiatedFeatures(), a.DriverFeatures());
  EXPECT_TRUE(controlQueueAnswers(a));
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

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
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = -1;
  void* pixels = MmAllocateContiguousMemory(kW * kH * 4, highest);
  SorvanAdapter& a = m.adapter();
  ULONG res = a.ResourceIds().GetId();
  struct { ULONGLONG addr; ULONG length, pad; } entry{static_cast<ULONGLONG>(MmGetPhysicalAddress(pixels).QuadPart), kW * kH * 4, 0};
  ASSERT_EQ(a.Ctrl().CreateResource(res, 2, kW, kH), 0);
  ASSERT_EQ(a.Ctrl().AttachBacking(res, &entry, 1), 0);
  ASSERT_EQ(a.Ctrl().SetScanout(0, res, kW, kH, 0, 0), 0);
  ASSERT_TRUE(controlQueueAnswers(a));

  ASSERT_TRUE(m.device->setPreferredSize(1280, 800));
  bool seen = false;
  for (int i = 0; i < 2000 && !seen; ++i) {
    seen = m.display->childStatuses().size() >= 2 && a.Edid().GetCustomMode().width == 1280;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(seen) << "the worker re-read the host size and re-announced the monitor";
  auto statuses = m.display->childStatuses();
  EXPECT_FALSE(statuses[0].HotPlug.Connected);
  EXPECT_TRUE(statuses[1].HotPlug.Connected);
  EXPECT_EQ(a.Edid().GetCustomMode().height, 800);
  EXPECT_TRUE(m.kernel.sawLine("NotifyResolutionEvent"));
  std::vector<uint8_t> mode(40, 0);
  mode[0] = 1;
  mode[2] = 4;
  ASSERT_EQ(m.display->escape(device, mode), STATUS_SUCCESS);
  EXPECT_EQ(mode[4] | mode[5] << 8, 1280);
  EXPECT_EQ(mode[6] | mode[7] << 8, 800);

  EXPECT_EQ(a.Ctrl().SetScanout(0, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(a.Ctrl().DestroyResource(res), 0);
  ASSERT_TRUE(controlQueueAnswers(a));
  MmFreeContiguousMemory(pixels);
  EXPECT_EQ(m.display->destroyDevice(device), STATUS_SUCCESS);
  EXPECT_EQ(m.display->stopDevice(), STATUS_SUCCESS);
  m.removeAndCheckClean();
}

}  // namespace
