#pragma once
// The command-line tool's state folder ".dravo" inside the VM store root, shared with the
// control-center application: the paths in it, the one-line records of the tool's supervisor and
// of the application, and the start view a start command asks for.
#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "core/library/VMBundle.h"

namespace kelto {

struct CLIPaths {
  std::string root;  // the VM store root

  explicit CLIPaths(std::string root) : root(std::move(root)) {}
  std::string base() const;
  std::string runDir() const;
  std::string tmpDir() const;
  std::string transferDir(const VMBundle& bundle) const;
  std::string defaultFIFO(const VMBundle& bundle) const;
  std::string supervisorFile(const VMBundle& bundle) const;
  std::string appOwnerFile(const VMBundle& bundle) const;
  // A non-empty "HV_CONTROL" of the configuration, verbatim; else the default FIFO.
  std::string fifo(const VMBundle& bundle) const;
  // The bundle folder's name without its extension ("a.b.vm" gives "a.b").
  static std::string vmName(const VMBundle& bundle);
  bool operator==(const CLIPaths&) const = default;
};

struct CLISupervisorRecord {
  int32_t pid = 0;
  int64_t started = 0;
  std::string view = "default";

  std::string line() const;
  static std::optional<CLISupervisorRecord> parse(std::string_view text);
  bool operator==(const CLISupervisorRecord&) const = default;
};

struct CLIAppOwnerRecord {
  static constexpr const char* marker = "kelto-app";
  int32_t appPid = 0;
  int32_t pivlaPid = 0;
  int64_t started = 0;

  std::string line() const;
  static std::optional<CLIAppOwnerRecord> parse(std::string_view text);
  bool operator==(const CLIAppOwnerRecord&) const = default;
};

enum class CLIStartView { defaultView, headless, coherence, window, fullscreen };

const char* cliStartViewText(CLIStartView view);
std::optional<CLIStartView> cliStartViewFromText(std::string_view text);
// headless, then coherence, window and fullscreen: the first flag present wins.
CLIStartView cliStartViewFromFlags(const std::set<std::string>& flags);
// "--<view>", nothing for the default view.
std::optional<std::string> cliStartViewFlag(CLIStartView view);
// The configuration to start with: the view, "HV_CONTROL" naming the FIFO, and the
// "dravo-transfer" share when a transfer folder is given and no share of that name exists.
VMConfig applyCLIStartView(CLIStartView view, VMConfig config, const std::string& fifo,
                           const std::optional<std::string>& transferDir);

}  // namespace kelto
