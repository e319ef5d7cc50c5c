#pragma once
// The command-line tool's vocabulary as data: every command with its aliases, synopsis, argument
// limits, options and help texts. The parser, the help and the completion script are driven by
// this table alone, so nothing about a command is written twice.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kelto {

struct CLIOption {
  std::string name;
  std::optional<char> shortName;
  std::optional<std::string> value;  // present: the option takes a value shown by this name
  std::string help;

  CLIOption(std::string n, std::optional<std::string> v, std::string h)
      : name(std::move(n)), value(std::move(v)), help(std::move(h)) {}
  CLIOption(std::string n, char s, std::optional<std::string> v, std::string h)
      : name(std::move(n)), shortName(s), value(std::move(v)), help(std::move(h)) {}
  bool operator==(const CLIOption&) const = default;
};

struct CLICommandSpec {
  std::string name;
  std::vector<std::string> aliases;
  std::string args;
  int minArgs = 0;
  std::optional<int> maxArgs;
  std::optional<int> rawTailAfter;
  std::vector<CLIOption> options;
  std::string summary;
  std::string details;
  bool hidden = false;

  // "dravo <name>[ [seçenekler]][ <args>]".
  std::string usage() const;
  bool operator==(const CLICommandSpec&) const = default;
};

// One parsed command line.
struct CLIInvocation {
  std::string command = "help";
  std::vector<std::string> args;
  std::set<std::string> flags;
  std::map<std::string, std::string> values;
  bool json = false;
  std::optional<std::string> root;
  bool help = false;

  bool flag(const std::string& name) const { return flags.count(name) != 0; }
  std::optional<std::string> value(const std::string& name) const;
  // The option's value read as non-negative finite seconds, or `fallback` when it was not given.
  // Throws CLIError (usage) for anything else.
  double seconds(const std::string& name, double fallback) const;
  bool operator==(const CLIInvocation&) const = default;
};

namespace CLISpec {

inline constexpr const char* tool = "dravo";
inline constexpr const char* version = "1.0";

const std::vector<CLICommandSpec>& commands();
const std::vector<std::string>& groups();
const std::vector<CLIOption>& globalOptions();
const std::vector<CLIOption>& startOptions();

// The first entry named `name` or holding it as an alias (exact comparison).
const CLICommandSpec* spec(const std::string& name);
// The rest of every command name that begins with the group word and one space.
std::vector<std::string> subcommands(const std::string& group);

// Throws CLIError (usage) for a malformed command line.
CLIInvocation parse(const std::vector<std::string>& arguments);
// The closest visible command name or alias within edit distance 2.
std::optional<std::string> suggestion(const std::string& word);

// General help when `name` is absent or unknown; group or command help otherwise.
std::string help(const std::optional<std::string>& name = std::nullopt);

}  // namespace CLISpec

// Levenshtein distance over user-perceived characters.
size_t graphemeEditDistance(const std::string& a, const std::string& b);
// Appends spaces up to `width` user-perceived characters, or two when the text has width or more.
std::string fillColumn(const std::string& text, size_t width);

}  // namespace kelto
