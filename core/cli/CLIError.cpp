#include "core/cli/CLIError.h"

namespace kelto {

std::optional<CLIExit> cliExitFromRaw(int32_t raw) {
  for (CLIExit e : allCLIExits)
    if (rawValue(e) == raw) return e;
  return std::nullopt;
}

const char* cliExitKind(CLIExit code) {
  switch (code) {
    case CLIExit::ok: return "ok";
    case CLIExit::failure: return "failure";
    case CLIExit::usage: return "usage";
    case CLIExit::notFound: return "notFound";
    case CLIExit::badState: return "badState";
    case CLIExit::timeout: return "timeout";
    case CLIExit::unavailable: return "unavailable";
    case CLIExit::guestTimeout: return "guestTimeout";
    case CLIExit::transport: return "transport";
  }
  return "failure";
}

CLIJSON CLIError::json() const {
  return CLIJSON::object({{"error", CLIJSON::object({
                                        {"code", CLIJSON::num(rawValue(code_))},
                                        {"kind", CLIJSON::string(cliExitKind(code_))},
                                        {"message", CLIJSON::string(message_)},
                                    })}});
}

}  // namespace kelto
