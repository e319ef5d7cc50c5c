#pragma once
// Stops asked for from outside an engine, honoured at the start of a translated block without a
// block hook. The library checks its exit request (the one uc_emu_stop raises) at every block's
// start, and, in this build, after every guest load and store as well; a stop taken there leaves
// the block midway and the engine resumes at the block's start, executing its first
// instructions again. The engine has a flag of its own that leaves the checks after loads and
// stores out of the code it translates (meant for the 32-bit IT block, never set for arm64): with
// it set, uc_emu_stop lands at the next block's start only, from any thread. The flag is located
// once per process in the engine's state by its neighbours' shape and checked in a scratch
// engine (a store whose hook asks to stop must let the rest of its block run); when either fails
// the vCPUs keep their block hook.
//
// The library resets its stop request when an execution starts and when a hook moves PC, so a
// request made at those moments would be lost. The program defines the library's execution loop
// entry (`cpu_exec_aarch64`, reached through its linkage table), which runs at every start and
// every restart after such a reset: there the executing vCPU asks the engine to stop again when
// a request or an exit is pending (`Vcpu::enteringExecution`).
//
// The library clears its exit request at the top of its execution loop without a barrier before
// it reads the request's companion flag; a request landing in those few instructions is seen at
// the engine's next return to that loop (a missed block lookup, an exception, a hint), not at
// the next block. An issuer of a TLB invalidation waiting for the others asks again before it
// sleeps.
#include <unicorn/unicorn.h>

#include <cstddef>
#include <string>

namespace hypervisor {

class BlockStop {
 public:
  // The located flag, or nullptr when it could not be located or verified.
  static const BlockStop* get();
  // Why get() is nullptr (empty when it is not).
  static std::string problem();

  // Translation in `uc` from now on checks the exit request at block starts only. Before the
  // engine translates anything.
  void attach(uc_engine* uc) const;

  size_t flagOffset = 0;  // uc_struct -> no_exit_request
};

}  // namespace hypervisor
