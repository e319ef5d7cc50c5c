// Fuzzes the readers of files other processes write: the runner's exec result, the supervisor
// and owner records, and program-run requests. The first byte picks the reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/cli/CLIError.h"
#include "core/cli/CLIExec.h"
#include "core/cli/CLIGuiRun.h"
#include "core/cli/CLIStateFolder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0:
      try {
        auto r = kelto::CLIExecResult::parse(text);
        (void)r.exitStatus();
        (void)r.errorMessage();
        (void)r.json().render(true);
      } catch (const kelto::CLIError&) {
      }
      break;
    case 1:
      if (auto r = kelto::CLISupervisorRecord::parse(text)) (void)r->line();
      break;
    case 2:
      if (auto r = kelto::CLIAppOwnerRecord::parse(text)) (void)r->line();
      break;
    case 3:
      if (auto r = kelto::CLIGuiRun::Request::decode(text)) (void)r->encode();
      break;
  }
  return 0;
}
