#pragma once
// The engine's page: 4 KiB instead of this library build's 1 KiB. The library translates arm64
// with the smallest page its 32-bit ARM cores need, and its page-size setting is refused for
// arm64. AArch64 has no page below 4 KiB, while at 1 KiB a translated block ends at every 1 KiB
// boundary, a jump into the next 1 KiB is looked up instead of chained, and a TLB entry covers a
// quarter of a guest page (a 4 KiB copy fills four). The setting's field in the engine's state is
// located once per process by the setting's own write in a scratch 32-bit ARM engine, then
// checked in a scratch arm64 engine: written there before the engine initialises, the library
// must report a 4 KiB page and run code across a 4 KiB boundary. When either fails, engines keep
// the library's page.
#include <unicorn/unicorn.h>

#include <cstddef>
#include <string>

namespace hypervisor {

class EnginePage {
 public:
  static constexpr unsigned kBits = 12;

  // The located field, or nullptr when it could not be located or checked.
  static const EnginePage* get();
  // Why get() is nullptr (empty when it is not).
  static std::string problem();

  // `uc` translates with 4 KiB pages. Before anything initialises the engine (its first
  // mapping, hook or register call).
  void attach(uc_engine* uc) const;

  // Gives a freshly opened engine 4 KiB pages: through the library's own setting where the
  // library accepts it for arm64 (later builds do), else through the located field. Returns
  // whether the engine got them; the first engine that does not says why, once per process,
  // since every vCPU then runs slower.
  static bool applyTo(uc_engine* uc);

  size_t bitsOffset = 0;  // the engine's state -> the page bits it initialises with
};

}  // namespace hypervisor
