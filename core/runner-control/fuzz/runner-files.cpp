// Fuzzes the readers of what the runner and other processes leave for the application: the 3D
// driver report and the three 3D files, /proc stat lines and lsof's pid lines. The first byte
// picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/runner-control/GPU3DGuard.h"
#include "core/runner-control/ProcessQueries.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto report = kelto::GPU3DDriverReport::parse(text);
      (void)report.signature();
      (void)report.supportsCombined();
      break;
    }
    case 1:
      if (auto guest = kelto::GPU3DGuestState::decode(text)) {
        auto mode = kelto::GPU3DGuard::decide(true, kelto::VMGuestOS::windows, {}, guest, std::nullopt);
        kelto::Environment env;
        kelto::GPU3DGuard::apply(mode, env, {}, std::nullopt, guest, true);
        (void)kelto::GPU3DGuard::statusText(true, kelto::VMGuestOS::windows, guest, std::nullopt);
      }
      break;
    case 2:
      if (auto state = kelto::GPU3DGuardState::decode(text)) (void)kelto::GPU3DGuardState::decode(state->encode());
      break;
    case 3:
      (void)kelto::GPU3DDesktopFailure::decode(text);
      break;
    case 4:
      (void)kelto::ProcessQueries::parseStat(text);
      break;
    case 5:
      (void)kelto::ProcessQueries::parsePidLines(text);
      (void)kelto::GPU3DGuard::versionAtLeast(text, "0.4.20754.941");
      break;
  }
  return 0;
}
