#pragma once
// The vocabulary for a Windows program opened on the host: its kind by file name, whether it
// looks like an installer, elevation, and the route to a VM or to a native runner.
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace davoz {

struct WindowsExecutable {
  enum class Kind { exe, msi, lnk, script };

  struct DocType {
    std::string uti;
    std::vector<std::string> exts;
    std::string title;
    bool systemDeclared = false;
    bool operator==(const DocType&) const = default;
  };

  static const std::vector<DocType>& docTypes();
  // By the extension of the last path component alone (either slash separates); the file is
  // not opened.
  static std::optional<Kind> kind(const std::string& path);
  static bool isLikelyInstaller(const std::string& fileName, Kind kind);
};

std::string toString(WindowsExecutable::Kind k);
// Construction from the raw value, part of the kind's vocabulary; no stored format holds a kind
// yet, so only tests read one back.
std::optional<WindowsExecutable::Kind> parseKind(const std::string& raw);
std::string title(WindowsExecutable::Kind k);
const std::vector<WindowsExecutable::Kind>& allKinds();

enum class ExeElevation { automatic, always, never };
std::string toString(ExeElevation e);
std::optional<ExeElevation> parseElevation(const std::string& raw);
const std::vector<ExeElevation>& allElevations();
// Only `always` asks, and a shortcut is never started elevated.
bool elevate(ExeElevation e, WindowsExecutable::Kind kind);

enum class ExeRoute { vm, native };
std::string toString(ExeRoute r);
std::optional<ExeRoute> parseRoute(const std::string& raw);
std::string title(ExeRoute r);
const std::vector<ExeRoute>& allRoutes();

class ExeNativeBackend {
 public:
  virtual ~ExeNativeBackend() = default;
  virtual std::string name() const = 0;
  virtual bool canRun(const std::string& path, WindowsExecutable::Kind kind) const = 0;
};

// A command-line program on the host that runs Windows files: started as `executable open <path>`.
class CommandNativeBackend final : public ExeNativeBackend {
 public:
  explicit CommandNativeBackend(std::string executable) : executable(std::move(executable)) {}
  std::string name() const override;
  // exe and msi only, and only while the executable may be run by this user.
  bool canRun(const std::string& path, WindowsExecutable::Kind kind) const override;
  std::vector<std::string> arguments(const std::string& path) const { return {"open", path}; }
  bool operator==(const CommandNativeBackend& o) const { return executable == o.executable; }

  std::string executable;
};

struct ExeRouter {
  ExeRoute preferred = ExeRoute::vm;
  std::map<std::string, ExeRoute> perFile;
  std::shared_ptr<const ExeNativeBackend> native;

  // The native route stands only when a backend accepts the file; everything else goes to a VM.
  ExeRoute route(const std::string& path, WindowsExecutable::Kind kind) const;
  bool offersChoice(const std::string& path, WindowsExecutable::Kind kind) const;
};

}  // namespace davoz
