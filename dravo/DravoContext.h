#pragma once
// One invocation of the tool: the parsed command line, the VM store it works on, the state
// folder, and where its output goes. Handlers print through it so that "--json" is honoured in
// one place.
#include <iosfwd>
#include <string>
#include <vector>

#include "core/cli/CLIError.h"
#include "core/cli/CLIJSON.h"
#include "core/cli/CLISpec.h"
#include "core/cli/CLIStateFolder.h"
#include "core/library/VMStore.h"

namespace dravo {

// The store root: "--root" when given and not empty, else $DRAVO_ROOT when not empty, else the
// default library folder.
std::string storeRoot(const kelto::CLIInvocation& invocation);

class Context {
 public:
  Context(kelto::CLIInvocation invocation, std::ostream& out, std::ostream& err);

  const kelto::CLIInvocation& invocation() const { return invocation_; }
  bool json() const { return invocation_.json; }
  const std::string& root() const { return root_; }
  const kelto::VMStore& store() const { return store_; }
  const kelto::CLIPaths& paths() const { return paths_; }
  const std::string& command() const { return invocation_.command; }
  const std::vector<std::string>& args() const { return invocation_.args; }

  std::vector<kelto::VMBundle> bundles() const { return store_.list(); }
  kelto::VMStore::Listing listing() const { return store_.listAll(); }
  // Throws CLIError (notFound) as the resolver words it.
  kelto::VMBundle resolveVM(const std::string& query) const;

  // A text for the user on standard output (nothing is added).
  void print(const std::string& text) const;
  // The JSON value, pretty-printed, with a final line feed.
  void printJSON(const kelto::CLIJSON& value) const;
  // A progress or warning line on standard error.
  void note(const std::string& line) const;
  // The command's failure with the given code and text, marked with this command.
  kelto::CLIError error(kelto::CLIExit code, const std::string& message) const {
    return kelto::CLIError(code, message, invocation_.command);
  }

  std::ostream& out() const { return out_; }

 private:
  kelto::CLIInvocation invocation_;
  std::string root_;
  kelto::VMStore store_;
  kelto::CLIPaths paths_;
  std::ostream& out_;
  std::ostream& err_;
};

// The path of this program, for the supervisor it leaves behind.
std::string selfExecutable();
// The runner this tool starts: KELTO_PIVLA, the locator's answer when it exists, else the
// build tree's "pivla/pivla" beside this program's folder.
std::string runnerExecutable();
// The firmware code image to hand the runner, when one is known.
std::optional<std::string> firmwareCode();

}  // namespace dravo
