#pragma once
// A call of this stand-in with no counterpart on the real platform, which tells the host
// nothing when an interrupt becomes pending for a vCPU that is not running. The machine core
// uses it where it exists (HV_SUCCESS) to sleep in WFI until something changes, instead of
// re-reading the redistributor every poll slice.
//
// notify(context) is called whenever the GIC changes what may be pending for `vcpu`: an SGI
// sent to it, an SPI or MSI routed to it, its redistributor or the distributor written, a state
// restored. It runs on the thread that made the change, after the GIC state is updated (a read
// of the redistributor made after the call sees it), under the VM's lock: it must be short and
// must not call into the hypervisor. Calls may be spurious. A null `notify` removes it; the
// registration ends with the vCPU, and no call is made once hv_vcpu_destroy has returned.
// Any thread may make this call.
#include "platform/hypervisor/Hypervisor.h"

hv_return_t hv_vcpu_set_interrupt_notify(hv_vcpu_t vcpu, void (*notify)(void* context),
                                         void* context);
