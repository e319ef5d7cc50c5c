/*
 * Settles what one invocation works with: the library root, the store and paths derived from it,
 * the output streams, and the programs to start. Choices made by option or environment variable
 * come before computed defaults. Output is flushed on each call.
 */
#include "dravo/DravoContext.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "base/PathRules.h"
#include "core/cli/CLIResolvers.h"
#include "core/cli/CLIText.h"
#include "core/library/ResourceLocator.h"

namespace dravo {

namespace {

bool exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// The regular-file test matters because a directory can pass the X_OK check too.
bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::string storeRoot(const kelto::CLIInvocation& invocation) {
  if (invocation.root && !invocation.root->empty()) return kelto::VMStore::absoluteRoot(*invocation.root);
  if (const char* env = std::getenv("DRAVO_ROOT"); env && *env) return kelto::VMStore::absoluteRoot(env);
  return kelto::VMStore::defaultRoot();
}

// Members are initialised in the order the class declares them: root_ reads invocation_, then
// store_ and paths_ read root_. Reordering the declarations would read unset members. The streams
// are held by reference and must outlive the Context.
Context::Context(kelto::CLIInvocation invocation, std::ostream& out, std::ostream& err)
    : invocation_(std::move(invocation)),
      root_(storeRoot(invocation_)),
      store_(root_, nullptr, kelto::VMStore::systemTrash()),
      paths_(root_),
      out_(out),
      err_(err) {}

kelto::VMBundle Context::resolveVM(const std::string& query) const {
  // An empty name names no VM: a wrong command line, not a VM that is missing.
  if (kelto::clitext::trimSpacesAndTabs(query).empty()) throw error(kelto::CLIExit::usage, "VM adı boş olamaz.");
  return kelto::CLIVMResolver::resolve(query, bundles(), exists);
}

void Context::print(const std::string& text) const { out_ << text << std::flush; }

void Context::printJSON(const kelto::CLIJSON& value) const { out_ << value.render(true) << "\n" << std::flush; }

void Context::note(const std::string& line) const { err_ << line << "\n" << std::flush; }

std::string selfExecutable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string("dravo") : path.string();
}

std::string runnerExecutable() {
  // A path from the environment is returned without checking that it can be run.
  if (const char* env = std::getenv("KELTO_PIVLA"); env && *env) return env;
  std::string located = kelto::ResourceLocator::current().pivla();
  if (isExecutable(located)) return located;
  // A development build: build/dravo/dravo beside build/pivla/pivla.
  std::string self = selfExecutable();
  // Going up twice from /src/build/dravo/dravo gives /src/build, hence /src/build/pivla/pivla.
  std::string sibling = base::paths::append(base::paths::parent(base::paths::parent(self)), "pivla/pivla");
  if (isExecutable(sibling)) return sibling;
  // With no executable found, the located path is still returned, so callers cannot take the
  // result as proof that a runner exists.
  return located;
}

std::optional<std::string> firmwareCode() { return kelto::ResourceLocator::current().firmwareCode(); }

}  // namespace dravo
