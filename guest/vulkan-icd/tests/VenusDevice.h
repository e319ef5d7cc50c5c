#pragma once
// A Venus device over a renderer of the chain: four memory types (0 and 1 host visible, 2 and 3
// device local) and the primary ring of the harness's Venus.
#include <cstring>

#include "guest/sorvan3d/sorvan/sorvan3d/sorvan_allocation.h"
#include "guest/vulkan-icd/tests/VenusChain.h"
#include "guest/vulkan-icd/vn_device.h"

namespace venustest {

struct VenusDevice {
  explicit VenusDevice(Chain& c) : chain(c) {
    physical.memory_properties.memoryTypeCount = 4;
    physical.memory_properties.memoryTypes[0] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
    physical.memory_properties.memoryTypes[1] = {VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT, 0};
    physical.memory_properties.memoryTypes[2] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
    physical.memory_properties.memoryTypes[3] = {VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, 1};
    device.instance = &c.instance;
    device.physical_device = &physical;
    device.renderer = c.renderer;
    device.primary_ring = c.venus.createRing(c.renderer);
  }
  ~VenusDevice() { close(); }
  void close() {
    if (device.primary_ring) chain.venus.destroyRing(device.primary_ring);
    device.primary_ring = nullptr;
  }

  Chain& chain;
  vn_physical_device physical{};
  vn_device device{};
};

// A 64 x 64 B8G8R8A8 render-target texture record, as Direct3D 11 describes a shared one.
inline std::vector<uint8_t> textureRecord() {
  std::vector<uint8_t> r(72, 0);
  const uint32_t fields[] = {2, 1, 0xA, 64, 64, 1, 1};
  std::memcpy(r.data(), fields, sizeof fields);
  return r;
}

inline uint32_t hostResourceOf(Chain& c, D3DKMT_HANDLE handle) {
  auto* a = static_cast<SorvanAllocation*>(c.m.display->driverAllocation(handle));
  return a ? a->ResourceId() : 0;
}

// A shared texture of another device of the process, as Direct3D 11 makes one.
struct SharedTexture {
  D3DKMT_HANDLE adapter = 0, device = 0, allocation = 0, globalShare = 0;
  HANDLE handle() const { return reinterpret_cast<HANDLE>(uintptr_t{globalShare}); }
};

inline SharedTexture makeSharedTexture(Chain& c) {
  SharedTexture t;
  EXPECT_EQ(c.gdi->openAdapter(0, &t.adapter), STATUS_SUCCESS);
  D3DKMT_CREATEDEVICE d{};
  d.hAdapter = t.adapter;
  EXPECT_EQ(c.gdi->createDevice(&d), STATUS_SUCCESS);
  t.device = d.hDevice;
  EXPECT_EQ(c.gdi->createSharedAllocation(t.device, textureRecord(), &t.allocation, &t.globalShare), STATUS_SUCCESS);
  return t;
}

inline void releaseSharedTexture(Chain& c, const SharedTexture& t) {
  D3DKMT_DESTROYALLOCATION a{t.device, 0, &t.allocation, 1};
  EXPECT_EQ(c.gdi->destroyAllocation(&a), STATUS_SUCCESS);
  D3DKMT_DESTROYDEVICE d{t.device};
  EXPECT_EQ(c.gdi->destroyDevice(&d), STATUS_SUCCESS);
  D3DKMT_CLOSEADAPTER close{t.adapter};
  EXPECT_EQ(c.gdi->closeAdapter(&close), STATUS_SUCCESS);
}

}  // namespace venustest
