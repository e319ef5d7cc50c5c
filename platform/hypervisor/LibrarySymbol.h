#pragma once
// The emulator library's own routines that it exports but does not declare, found by name.
#include <dlfcn.h>
#include <unicorn/unicorn.h>

namespace hypervisor {

// The one build of the library whose internals we know: 2.0.1, release.
inline bool knownLibraryBuild() { return uc_version(nullptr, nullptr) == 0x020001FFu; }

// `name` as F, or null. `from` is RTLD_NEXT for a routine this program defines over the
// library's, to reach the library's own.
template <typename F>
F librarySymbol(const char* name, void* from = RTLD_DEFAULT) {
  return reinterpret_cast<F>(dlsym(from, name));
}

// The library's own definition of a routine this program defines over it.
template <typename F>
F libraryDefinition(const char* name) {
  return librarySymbol<F>(name, RTLD_NEXT);
}

}  // namespace hypervisor
