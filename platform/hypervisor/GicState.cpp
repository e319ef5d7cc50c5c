// Saving and restoring the GIC's state (hv_gic_state_*, hv_gic_set_state).
#include <cstring>
#include <vector>

#include "platform/hypervisor/Vm.h"

using hypervisor::Gic;
using hypervisor::gicFor;
using hypervisor::Vm;

// A snapshot taken once at creation. The bytes do not follow later GIC changes, so the size and
// data calls agree with each other.
struct hv_gic_state_s {
  std::vector<uint8_t> bytes;
};

hv_gic_state_t hv_gic_state_create() {
  // The call returns a handle, so an injected failure can only show up as null, just like a
  // missing VM or GIC.
  if (hypervisor::injected("hv_gic_state_create")) return nullptr;
  auto vm = hypervisor::currentVm();
  if (!vm || !vm->gic()) return nullptr;
  return new hv_gic_state_s{vm->gic()->saveState()};
}

void hv_gic_state_release(hv_gic_state_t state) { delete state; }

hv_return_t hv_gic_state_get_size(hv_gic_state_t state, size_t* size) {
  HV_INJECT("hv_gic_state_get_size");
  if (!state || !size) return HV_BAD_ARGUMENT;
  *size = state->bytes.size();
  return HV_SUCCESS;
}

hv_return_t hv_gic_state_get_data(hv_gic_state_t state, void* data) {
  HV_INJECT("hv_gic_state_get_data");
  if (!state || !data) return HV_BAD_ARGUMENT;
  // Copies the whole snapshot without knowing the buffer's size; the caller must provide at least
  // what hv_gic_state_get_size reported.
  std::memcpy(data, state->bytes.data(), state->bytes.size());
  return HV_SUCCESS;
}

hv_return_t hv_gic_set_state(const void* data, size_t size) {
  HV_INJECT("hv_gic_set_state");
  // Null is allowed with size 0; the empty span then goes to restoreState, which decides.
  if (!data && size) return HV_BAD_ARGUMENT;
  std::shared_ptr<Vm> vm;
  Gic* gic = nullptr;
  if (auto r = gicFor(vm, gic, std::nullopt, nullptr); r != HV_SUCCESS) return r;
  hypervisor::CpuMask changed = 0;
  if (!gic->restoreState({static_cast<const uint8_t*>(data), size}, &changed))
    return HV_BAD_ARGUMENT;
  vm->refresh(changed);
  return HV_SUCCESS;
}
