#include "platform/hypervisor/WaitHint.h"

#include <cstdlib>

#include "platform/hypervisor/LibrarySymbol.h"
#include "platform/hypervisor/Vcpu.h"

namespace hypervisor {

constinit thread_local Vcpu* tExecutingVcpu [[gnu::tls_model("initial-exec")]] = nullptr;

namespace {

using Helper = void (*)(void* env);

// The library's own helpers, which leave the execution loop and never return.
const Helper gWfe = librarySymbol<Helper>("helper_wfe_aarch64", RTLD_NEXT);
const Helper gYield = librarySymbol<Helper>("helper_yield_aarch64", RTLD_NEXT);

[[noreturn]] void hint(Helper library, void* env) {
  if (Vcpu* v = tExecutingVcpu) v->waitHint();
  // The library calls these names only where it defines them, so its own is always found.
  if (!library) std::abort();
  library(env);
  std::abort();  // the library's helper leaves through the execution loop
}

}  // namespace

}  // namespace hypervisor

extern "C" __attribute__((visibility("default"))) void helper_wfe_aarch64(void* env) {
  hypervisor::hint(hypervisor::gWfe, env);
}
extern "C" __attribute__((visibility("default"))) void helper_yield_aarch64(void* env) {
  hypervisor::hint(hypervisor::gYield, env);
}
