/*
 * Turns the argument words into a parsed invocation, finds the command in a fixed table and runs
 * its handler on a Context built for that one call. The handler's return value becomes the exit
 * status. Failures travel as exceptions to runTool, which brings them into the form of a CLIError
 * and hands them to report for printing. Help, version and completion are answered here; the other
 * handlers come from Commands.h.
 */
#include "dravo/Dispatch.h"

#include <algorithm>
#include <functional>
#include <iostream>
#include <map>

#include "core/cli/CLICompletion.h"
#include "core/library/KeltoCoreError.h"
#include "dravo/Commands.h"
#include "dravo/FileErrors.h"

namespace dravo {

namespace {

int helpCommand(Context& ctx) {
  std::optional<std::string> name;
  if (!ctx.args().empty()) {
    std::string joined;
    // Joins the words with single spaces, so "help snapshot create" looks up the command "snapshot
    // create".
    for (const auto& word : ctx.args()) joined += (joined.empty() ? "" : " ") + word;
    name = joined;
    // The library answers a name it does not know with the general help; asked by name, the
    // user learns that the name is wrong instead.
    const auto& groups = kelto::CLISpec::groups();
    // A group name is accepted as well as a full command name; only a word that is neither becomes
    // a usage error.
    if (!kelto::CLISpec::spec(joined) && std::find(groups.begin(), groups.end(), joined) == groups.end()) {
      std::string message = "help: bilinmeyen komut: " + joined;
      if (auto s = kelto::CLISpec::suggestion(joined)) message += " (bunu mu demek istediniz: " + *s + "?)";
      throw ctx.error(kelto::CLIExit::usage, message + " — komutlar: dravo help");
    }
  }
  ctx.print(kelto::CLISpec::help(name));
  return 0;
}

int versionCommand(Context& ctx) {
  if (ctx.json())
    ctx.printJSON(kelto::CLIJSON::object({{"tool", kelto::CLIJSON::string(kelto::CLISpec::tool)},
                                          {"version", kelto::CLIJSON::string(kelto::CLISpec::version)}}));
  else
    ctx.print(std::string(kelto::CLISpec::tool) + " " + kelto::CLISpec::version + "\n");
  return 0;
}

int completionCommand(Context& ctx) {
  // Reads the first argument without a size check, so the command line must have been checked for
  // one before this handler runs.
  if (ctx.args()[0] != "zsh")
    throw ctx.error(kelto::CLIExit::usage, "completion: desteklenmeyen kabuk: " + ctx.args()[0] + " (yalnız zsh)");
  ctx.print(kelto::CLICompletion::zsh());
  return 0;
}

using Handler = std::function<int(Context&)>;

// Keys must equal invocation.command exactly, two-word commands included. A command the parser
// accepts but this table lacks ends in runTool as an unknown command.
const std::map<std::string, Handler>& handlers() {
  static const std::map<std::string, Handler> table{
      {"list", listCommand},
      {"status", statusCommand},
      {"start", startCommand},
      {"stop", stopCommand},
      {"restart", restartCommand},
      {"pause", pauseCommand},
      {"resume", resumeCommand},
      {"suspend", suspendCommand},
      {"snapshot list", snapshotListCommand},
      {"snapshot create", snapshotCreateCommand},
      {"snapshot restore", snapshotRestoreCommand},
      {"snapshot delete", snapshotDeleteCommand},
      {"clone", cloneCommand},
      {"delete", deleteCommand},
      {"rename", renameCommand},
      {"exec", execCommand},
      {"run", runCommand},
      {"copy-to", copyToCommand},
      {"copy-from", copyFromCommand},
      {"send-keys", sendKeysCommand},
      {"type", typeCommand},
      {"screenshot", screenshotCommand},
      {"tools", toolsCommand},
      {"fullscreen-scale", fullscreenScaleCommand},
      {"automation", automationCommand},
      {"import", importCommand},
      {"convert-disk", convertDiskCommand},
      {"completion", completionCommand},
      {"help", helpCommand},
      {"version", versionCommand},
      {"__supervise", superviseCommand},
  };
  return table;
}

int report(const kelto::CLIError& e, bool json, std::ostream& out, std::ostream& err) {
  if (json)
    out << e.json().render(true) << "\n" << std::flush;
  else
    err << "dravo: " << e.message() << "\n" << std::flush;
  return kelto::rawValue(e.code());
}

}  // namespace

int runTool(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  kelto::CLIInvocation invocation;
  try {
    invocation = kelto::CLISpec::parse(arguments);
  } catch (const kelto::CLIError& e) {
    // The parse failed, so "--json" is known only from the words themselves.
    bool json = false;
    // Words after "--" are not options of this tool, so in "exec vm -- prog --json" the last word
    // leaves the error as plain text.
    for (const auto& a : arguments) {
      if (a == "--") break;
      if (a == "--json" || a.starts_with("--json=")) json = true;
    }
    return report(e, json, out, err);
  }
  const bool json = invocation.json;
  try {
    // "help" itself is left out, so it always reaches helpCommand. For the other commands the help
    // text is printed before any store root is worked out.
    if (invocation.help && invocation.command != "help") {
      out << kelto::CLISpec::help(invocation.command) << std::flush;
      return 0;
    }
    // Context receives a copy, which keeps invocation.command intact for the catch blocks below.
    Context ctx(invocation, out, err);
    auto it = handlers().find(invocation.command);
    if (it == handlers().end())
      throw kelto::CLIError(kelto::CLIExit::usage, "bilinmeyen komut: " + invocation.command);
    return it->second(ctx);
  } catch (const kelto::CLIError& e) {
    return report(e, json, out, err);
  } catch (const kelto::KeltoCoreError& e) {
    return report(kelto::CLIError(kelto::CLIExit::failure, e.description(), invocation.command), json, out, err);
  } catch (const std::exception& e) {
    // Catch clauses are tried in order, so this general one stays last. The exception's own text
    // is used only when fileErrorMessage has no wording for it.
    std::string message = fileErrorMessage(e).value_or(e.what());
    return report(kelto::CLIError(kelto::CLIExit::failure, message, invocation.command), json, out, err);
  }
}

}  // namespace dravo
