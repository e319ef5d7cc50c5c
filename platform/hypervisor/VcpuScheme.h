#pragma once
// Calls of this stand-in with no counterpart on the real platform: how the VM's vCPUs share
// the host. In parallel, every vCPU's engine executes guest code on its own thread with no
// lock shared with the others; blocks are translated for a parallel context, so exclusives,
// CAS and the LSE atomics are host atomic operations and guest barriers host barriers
// (ParallelTranslation.h). In turns, one engine executes at a time (2 ms slices while another
// waits): the library's serial translation then keeps atomics correct.
//
// Parallel is the default where this library build allows it; a request for it falls back to
// turns otherwise, and hv_vm_get_vcpu_scheme says which one is in use.
#include "platform/hypervisor/Hypervisor.h"

#include <stdint.h>

// Any value may be passed; others than these two are refused.
typedef uint32_t hv_vcpu_scheme_t;
enum : hv_vcpu_scheme_t {
  HV_VCPU_SCHEME_PARALLEL = 0,
  HV_VCPU_SCHEME_TURNS = 1,
};

// Chooses the scheme of the current VM; only while it has no vCPUs (HV_BUSY otherwise).
// HV_SUCCESS also when parallel was asked for and turns are used instead.
hv_return_t hv_vm_set_vcpu_scheme(hv_vcpu_scheme_t scheme);

// The scheme the current VM uses (turns when there is no VM).
hv_vcpu_scheme_t hv_vm_get_vcpu_scheme(void);
