#pragma once
// Guest WFE and YIELD: the hints a vCPU gives while it waits for another one (a spinlock, a
// flag another vCPU sets).
//
// The library completes both at once: its helpers (helper_wfe_aarch64, helper_yield_aarch64)
// leave the execution loop with its "yield" code, which the engine's outer loop ignores, and no
// hook sees them (the interrupt hook gets only architectural exceptions; the instruction hook
// knows MRS, MSR and SYS only). With one engine executing at a time, a vCPU spinning on a lock
// whose holder waits for the engine spun out its whole slice. The program defines the two
// helpers (the library reaches them through its helper table and its global offset table):
// while another vCPU waits for the engine, the executing vCPU's engine is asked to stop, and
// then the library's own helper runs. The translated code has already set PC past the hint, so
// the engine stops there and the run loop hands the engine over. A vCPU that no one waits for
// goes on at once, as before.
namespace hypervisor {

class Vcpu;

// The vCPU whose engine the calling thread executes; null outside execution (and for engines
// without a vCPU, such as the scratch engine of ExceptionEntry).
extern constinit thread_local Vcpu* tExecutingVcpu [[gnu::tls_model("initial-exec")]];

}  // namespace hypervisor
