#pragma once
// The try-out mode ("Deneme modu"): each run of a disposable VM works on clones of its disk and
// variable store in the bundle's ".deneme" folder; at the end they are thrown away, or, when the
// user asked to keep the changes, moved over the VM's own files. A folder left behind by a
// crash is settled before the next start. All state lives in the folder's files.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/library/VMBundle.h"

namespace kelto {

enum class DisposableOutcome { discarded, promoted, inUse };

namespace DisposablePolicy {

enum class Action { leave, promote, discard };

Action leftoverAction(bool ownerAlive, bool keep, bool promoting, bool hasDisk);
Action finishAction(bool keep, bool hasDisk);

}  // namespace DisposablePolicy

// A signed 32-bit decimal with an optional sign, nothing else; white space is the caller's.
std::optional<int32_t> parseProcessID(std::string_view text);
// Whether `pid` is a live process whose executable is named "pivla".
bool isLivePivla(int32_t pid);

struct DisposableSession {
  static constexpr const char* dirName = ".deneme";
  static constexpr const char* envKey = "HV_DISPOSABLE";
  static constexpr const char* keepFile = "sakla";
  static constexpr const char* ownerFile = "sahip";
  static constexpr const char* promotingFile = "tasiniyor";

  std::string dir;
  std::string baseDisk;
  std::string baseVars;

  explicit DisposableSession(const VMBundle& bundle);

  std::string diskURL() const;
  std::string varsURL() const;
  std::string keepURL() const;
  bool exists() const;
  bool keepRequested() const;

  void setKeep(bool keep) const;
  void apply(Environment& environment) const;
  void recordOwner(int32_t pid) const;

  std::optional<DisposableOutcome> recoverLeftover() const;
  static DisposableSession begin(const VMBundle& bundle);
  DisposableOutcome finish() const;
  static void recoverBeforeNormalStart(const VMBundle& bundle);

  bool operator==(const DisposableSession&) const = default;

 private:
  bool ownerAlive() const;
  void promote() const;
};

}  // namespace kelto
