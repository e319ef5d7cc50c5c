// The commands on the VM library: snapshots, clone, delete, rename, import, disk conversion and
// the per-VM settings the tool can change.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "base/PathRules.h"
#include "core/cli/CLIControlLines.h"
#include "core/cli/CLISnapshotResolver.h"
#include "core/cli/CLIText.h"
#include "core/cli/CLIVMRemoval.h"
#include "core/creation/DiskGuestSystem.h"
#include "core/creation/DiskImport.h"
#include "core/creation/ExistingDiskImport.h"
#include "core/creation/UEFIVariableImport.h"
#include "core/library/SnapshotTree.h"
#include "core/library/VMMemoryRange.h"
#include "core/library/VMPowerDisplaySettings.h"
#include "core/library/VMSnapshot.h"
#include "dravo/Commands.h"
#include "dravo/FileErrors.h"
#include "dravo/Lifecycle.h"
#include "platform/defaults/UserDefaults.h"

namespace dravo {

using kelto::CLIExit;
using kelto::CLIJSON;

namespace {

namespace fs = std::filesystem;

// A VM that must be shut down for the command; throws badState with `why` otherwise.
VMFacts requireStopped(const Context& ctx, const kelto::VMBundle& bundle, const std::string& why) {
  // The facts are gathered at this call, so the answer holds for this moment only. active() is
  // wider than having a runner: a VM that is still opening counts as active before its runner
  // appears, and is refused as well.
  VMFacts facts = factsFor(ctx, bundle);
  if (facts.active())
    throw ctx.error(CLIExit::badState, bundle.config.name + " çalışıyor (" + kelto::cliVMStateText(facts.state) +
                                           "); " + why);
  return facts;
}

// Reads an option as a decimal number without a sign. An absent option gives `fallback`, but a
// present and empty one is an error. The first character must be a digit because strtoll itself
// would take leading spaces and a sign: "8" passes, while "-8", " 8" and "8G" are refused.
int64_t wholeNumber(const Context& ctx, const std::string& option, int64_t fallback) {
  auto text = ctx.invocation().value(option);
  if (!text) return fallback;
  // strtoll reports an out-of-range number only through errno and never resets it, so an old value
  // would make a good number look bad.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(text->c_str(), &end, 10);
  if (text->empty() || *end != '\0' || errno != 0 || !std::isdigit(static_cast<unsigned char>((*text)[0])))
    throw ctx.error(CLIExit::usage, "--" + option + " geçersiz: '" + *text + "' (tam sayı bekleniyor)");
  return v;
}

// The name a new or renamed VM gets, stripped as the rename strips it; refused (usage) with the
// same rules for both commands. `current` is the VM being renamed, absent for a new one.
std::string checkedNewName(const Context& ctx, const std::string& proposed, const kelto::VMBundle* current) {
  std::vector<std::string> others;
  // The VM being renamed is left out by its folder, not by its name, so its own name is no clash
  // while another VM's equal name still is.
  for (const auto& b : ctx.bundles())
    if (!current || b.url != current->url) others.push_back(b.config.name);
  std::string name = kelto::clitext::trimSpacesAndTabs(proposed);
  // This check comes before the lookup below, which builds a folder path from the name.
  if (auto why = bundleNameError(ctx.root(), name)) throw ctx.error(CLIExit::usage, *why);
  std::error_code ec;
  // With the error code, a lookup that fails reads as "no such folder" instead of throwing. An
  // empty name is not looked up at all.
  const bool folderExists = !name.empty() && fs::exists(ctx.store().bundleURL(name), ec);
  if (auto why = kelto::CLIVMRemoval::renameError(current ? current->config.name : std::string(), proposed, others,
                                                  folderExists))
    throw ctx.error(CLIExit::usage, *why);
  return name;
}

// Why the disk cannot be opened for writing (a read-only mount, no permission), or nothing.
std::optional<std::string> diskWriteError(const std::string& disk) {
  // Without O_CREAT or O_TRUNC the probe neither creates a missing file nor changes an existing
  // one. It asks the system itself, so a read-only mount is noticed as well as the permission
  // bits.
  const int fd = ::open(disk.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return fileErrorReason(errno);
  ::close(fd);
  return std::nullopt;
}

// Makes a path from the command line independent of the current folder. A leading "~" goes to
// expandTilde and is returned as that gives it; any other path is joined to the current folder and
// tidied as text, without following links: from /a/b, "../c/./d.img" becomes /a/c/d.img.
std::string absolute(const std::string& path) {
  if (path.starts_with("~")) return base::paths::expandTilde(path);
  return fs::absolute(path).lexically_normal().string();
}

// Nothing comes back both for a snapshot without a parent and for a name that is not in the map;
// callers cannot tell the two apart. Each call resolves the whole tree, so for a full list it is
// cheaper to keep the map, as the list command does.
std::optional<std::string> parentOf(const std::vector<kelto::SnapshotEntry>& entries, const std::string& name) {
  auto parents = kelto::SnapshotTree::resolvedParents(entries);
  auto it = parents.find(name);
  return it == parents.end() ? std::nullopt : it->second;
}

// Restore and delete both find their snapshot here, so the same query means the same snapshot in
// either command.
kelto::SnapshotEntry resolveSnapshot(const kelto::VMBundle& bundle, const std::string& query) {
  return kelto::CLISnapshotResolver::resolve(query, bundle.snapshotEntries(), bundle.currentSnapshotName());
}

// Counts direct children only: in a chain A, B, C, where each is the parent of the next, A has 1
// child and not 2.
int64_t childCount(const std::vector<kelto::SnapshotEntry>& entries, const std::string& name) {
  int64_t n = 0;
  for (const auto& [child, parent] : kelto::SnapshotTree::resolvedParents(entries))
    if (parent && *parent == name) ++n;
  return n;
}

}  // namespace

// Reads the entries, the current name and the parents once, before either output is built, so that
// rows or items of one listing agree with each other.
int snapshotListCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  auto entries = bundle.snapshotEntries();
  auto current = bundle.currentSnapshotName();
  auto parents = kelto::SnapshotTree::resolvedParents(entries);
  if (ctx.json()) {
    CLIJSON::Array items;
    for (const auto& e : entries) {
      // The map's value is itself optional, so a missing key and a root snapshot both end up as
      // "no parent" in the JSON.
      auto it = parents.find(e.snapshot.name);
      items.push_back(kelto::cliJSON(e, current, it == parents.end() ? std::nullopt : it->second));
    }
    ctx.printJSON(CLIJSON::array(std::move(items)));
    return 0;
  }
  std::vector<std::vector<std::string>> rows;
  for (const auto& e : entries) {
    // There may be no current snapshot, and then no row gets the star.
    bool isCurrent = current && *current == e.snapshot.name;
    std::string notes = e.info ? e.info->notes : "";
    // A table row has room for one line: notes of "before update\nsecond try" show as "before
    // update …". The JSON branch does not pass through this cut.
    if (auto nl = notes.find('\n'); nl != std::string::npos) notes = notes.substr(0, nl) + " …";
    rows.push_back({isCurrent ? "*" : "", e.snapshot.name, e.title(), notes});
  }
  ctx.print(kelto::CLITable::render({"", "AD", "BAŞLIK", "NOTLAR"}, rows));
  return 0;
}

// Takes a snapshot in one of two ways: through the runner when --live is given and a runner
// exists, otherwise from the bundle at rest. --live on a stopped VM is therefore no error; it
// simply takes the second way.
int snapshotCreateCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  VMFacts facts = factsFor(ctx, bundle);
  const bool live = inv.flag("live");
  bool suspended = bundle.hasSuspendState();
  // Only "running without --live" is passed as running, so the flag lifts that one obstacle while
  // a suspended state is still put to the same rules. The count of 0 stands for children, which a
  // new snapshot cannot have.
  if (auto why = kelto::SnapshotActions::blockedReason(kelto::SnapshotAction::take, std::nullopt,
                                                       facts.active() && !live, suspended, 0))
    throw ctx.error(CLIExit::badState, bundle.config.name + ": " + *why +
                                           (facts.active() ? " (çalışırken: dravo snapshot create --live)" : ""));
  // An active VM without a runner is still opening. Without this check it would have no pid and
  // fall through to the snapshot meant for a VM at rest.
  if (live && facts.active() && facts.runners.empty())
    throw ctx.error(CLIExit::badState, bundle.config.name + " açılıyor; --live için pivla henüz yok");
  // The title stays optional, so a missing --name can be told from a given one; missing notes
  // simply become empty text.
  std::optional<std::string> title = inv.value("name");
  std::string notes = inv.value("notes").value_or("");
  kelto::VMSnapshot snapshot =
      live && facts.pid() ? kelto::takeLiveSnapshot(bundle, facts.pid(), title, notes)
                          : bundle.takeSnapshot(std::chrono::system_clock::now(), "", title, notes);
  if (ctx.json()) {
    // The entries are read again because the JSON needs the full entry and its parent, which only
    // the updated tree can give.
    auto entries = bundle.snapshotEntries();
    for (const auto& e : entries)
      if (e.snapshot.name == snapshot.name) {
        ctx.printJSON(kelto::cliJSON(e, bundle.currentSnapshotName(), parentOf(entries, e.snapshot.name)));
        return 0;
      }
  }
  ctx.print("anlık görüntü alındı: " + snapshot.name + "\n");
  return 0;
}

// Goes back to a snapshot, and only with the VM inactive: unlike create there is no flag that
// lifts the running check. Both the VM's activity and its suspended state are put to blockedReason
// before anything is changed.
int snapshotRestoreCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  kelto::SnapshotEntry entry = resolveSnapshot(bundle, ctx.args()[1]);
  VMFacts facts = factsFor(ctx, bundle);
  if (auto why = kelto::SnapshotActions::blockedReason(kelto::SnapshotAction::revert, entry, facts.active(),
                                                       bundle.hasSuspendState(), 0))
    throw ctx.error(CLIExit::badState, bundle.config.name + ": " + *why);
  bundle.revert(entry.snapshot);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)},
                                   {"restored", CLIJSON::string(entry.snapshot.name)}}));
  else
    ctx.print(bundle.config.name + " şu görüntüye döndü: " + entry.snapshot.name + " (" + entry.title() + ")\n");
  return 0;
}

// Deletes one snapshot or, with --subtree, the snapshot and what descends from it. Both ways fill
// `removed`, so the output below need not know which was used.
int snapshotDeleteCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  auto entries = bundle.snapshotEntries();
  kelto::SnapshotEntry entry = resolveSnapshot(bundle, ctx.args()[1]);
  const bool subtree = ctx.invocation().flag("subtree");
  auto action = subtree ? kelto::SnapshotAction::deleteSubtree : kelto::SnapshotAction::delete_;
  // The running and suspended arguments are fixed to false, so the decision rests on the action,
  // the entry and its number of direct children.
  if (auto why = kelto::SnapshotActions::blockedReason(action, entry, false, false,
                                                       childCount(entries, entry.snapshot.name)))
    throw ctx.error(CLIExit::badState, *why);
  std::vector<std::string> removed;
  if (subtree) {
    // The bundle reports which names went, since the entry alone does not tell what hung below it.
    removed = bundle.deleteSnapshotSubtree(entry.snapshot);
  } else {
    bundle.deleteSnapshot(entry.snapshot);
    removed.push_back(entry.snapshot.name);
  }
  if (ctx.json()) {
    CLIJSON::Array names;
    for (const auto& n : removed) names.push_back(CLIJSON::string(n));
    ctx.printJSON(CLIJSON::object({{"deleted", CLIJSON::array(std::move(names))}}));
  } else {
    std::string text;
    for (const auto& n : removed) text += "silindi: " + n + "\n";
    ctx.print(text);
  }
  return 0;
}

// The stopped check comes first, so a running VM is reported before a bad name. Its returned facts
// are not needed; only the throw matters.
int cloneCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  requireStopped(ctx, bundle, "klonlamak için önce kapatın");
  const std::string name = ctx.args()[1];
  // The new name goes to the store as typed, without the trimming that rename and import apply
  // through checkedNewName.
  if (auto why = ctx.store().cloneNameError(name)) throw ctx.error(CLIExit::usage, *why);
  kelto::VMBundle copy = ctx.store().clone(bundle, name);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(copy.config.name)}, {"path", CLIJSON::string(copy.url)}}));
  else
    ctx.print(bundle.config.name + " klonlandı: " + copy.config.name + " (" + copy.url + ")\n");
  return 0;
}

// Removes a VM by moving it to the Trash. deletePlan turns the VM's state and --force into one of
// three courses: refuse, stop first, or trash directly.
int deleteCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  VMFacts facts = factsFor(ctx, bundle);
  auto plan = kelto::CLIVMRemoval::deletePlan(bundle.config.name, facts.state, ctx.invocation().flag("force"));
  using Kind = kelto::CLIVMRemoval::DeletePlan::Kind;
  if (plan.kind == Kind::refuse) throw ctx.error(CLIExit::badState, plan.message);
  // The three values are force, wait and a timeout of 120 seconds. Waiting is essential: stopVM
  // throws when the VM does not end in time, so the bundle is never moved under a runner that is
  // still up. With force, stopVM allows min(120, 10) = 10 seconds before it sends SIGKILL.
  if (plan.kind == Kind::stopThenTrash) stopVM(ctx, bundle, StopOptions{true, true, 120});
  // Collected while the bundle is still in its place, and only reported: these files lie outside
  // the bundle and stay where they are.
  auto outside = kelto::CLIVMRemoval::outsideFiles(bundle);
  ctx.store().deleteVM(bundle);
  if (ctx.json()) {
    CLIJSON::Array kept;
    for (const auto& f : outside) kept.push_back(CLIJSON::string(f));
    // "trashed" is the path the bundle had before the move, not its place in the Trash.
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)},
                                   {"trashed", CLIJSON::string(bundle.url)},
                                   {"keptOutside", CLIJSON::array(std::move(kept))}}));
    return 0;
  }
  std::string text = bundle.config.name + " Çöp Sepeti'ne taşındı\n";
  for (const auto& f : outside) text += "paket dışındaki dosya yerinde kaldı: " + f + "\n";
  ctx.print(text);
  return 0;
}

// Renames through the store's ordinary save: the old bundle says which VM is meant, the changed
// configuration carries the new name.
int renameCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  requireStopped(ctx, bundle, "yeniden adlandırmak için önce kapatın");
  const std::string name = checkedNewName(ctx, ctx.args()[1], &bundle);
  // A copy is changed so that `bundle` keeps the old name, which the last message still prints.
  kelto::VMConfig config = bundle.config;
  config.name = name;
  // The path must be taken from the returned bundle, as `bundle.url` is still the folder from
  // before the save.
  kelto::VMBundle renamed = ctx.store().save(bundle, config);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(renamed.config.name)}, {"path", CLIJSON::string(renamed.url)}}));
  else
    ctx.print(bundle.config.name + " → " + renamed.config.name + " (" + renamed.url + ")\n");
  return 0;
}

// Registers an existing disk and variable store as a VM. The arguments are name, disk and VARS, in
// that order. The checks run before importExisting, so a refusal registers no VM; the one thing
// that may already have been written by then is a VARS file made by --nvram-from.
int importCommand(Context& ctx) {
  const auto& args = ctx.args();
  const std::string name = checkedNewName(ctx, args[0], nullptr);
  const std::string disk = absolute(args[1]);
  const std::string vars = absolute(args[2]);
  int64_t cpus = wholeNumber(ctx, "cpus", 2);
  // 4 GiB unless this host cannot give that much.
  const kelto::VMMemoryRange range = kelto::VMMemoryRange::current();
  // On a host whose upper limit is 3072 MB the default is 3072, on one with 16384 it is 4096. A
  // number given by the user is not lowered but checked against the range below.
  int64_t memory = wholeNumber(ctx, "memory", std::min<int64_t>(4096, range.maxMB));
  // The sizes the new-VM assistant and the settings offer on this host; the runner would run a
  // VM given more with another size.
  if (auto error = range.error(memory)) throw ctx.error(CLIExit::usage, *error);
  auto decision = kelto::ExistingDiskImport::classify(disk);
  if (decision.isRefused()) {
    // Only a missing file is "not found"; a folder, an empty file or an unknown format is a wrong argument.
    std::error_code ec;
    throw ctx.error(fs::exists(disk, ec) ? CLIExit::usage : CLIExit::notFound, decision.message);
  }
  // The new-VM assistant's rule: one disk image, one VM (a taken name is told first, by the store).
  if (auto other = ctx.store().vmUsingDisk(disk); other && !fs::exists(ctx.store().bundleURL(name)))
    throw ctx.error(CLIExit::usage, "Bu disk zaten '" + other->config.name + "' VM'si tarafından kullanılıyor.");
  // Import does not convert by itself; it hands the user the command to run, with the path quoted
  // so that spaces survive the shell.
  if (decision.needsConversion())
    throw ctx.error(CLIExit::usage, "disk ham değil (" + std::string(kelto::toString(decision.format)) +
                                        "); önce çevirin: dravo convert-disk " + kelto::shellQuoted(disk));
  // The runner opens the disk for writing; one it cannot write would fail only at the first start.
  if (auto why = diskWriteError(disk)) throw ctx.error(CLIExit::failure, "Disk yazılamıyor: " + disk + " (" + *why + ")");
  if (auto source = ctx.invocation().value("nvram-from")) {
    // An existing VARS file wins over --nvram-from: it may hold a guest's boot entries, so it is
    // kept and the user is told that the option had no effect.
    if (fs::exists(vars)) {
      ctx.note("VARS zaten var, --nvram-from kullanılmadı: " + vars);
    } else {
      auto report = kelto::EFIVarsImport::importVars(fs::path(absolute(*source)), fs::path(vars),
                                                     kelto::EFIVarsLayout::tavrin, false);
      // Success is judged by whether the file is there now, not by the report, whose message
      // serves both as the error's reason and as the note.
      if (!fs::exists(vars))
        throw ctx.error(CLIExit::failure, "VARS oluşturulamadı: " + vars + " — " + report.message);
      ctx.note(report.message);
    }
  } else if (!fs::exists(vars)) {
    // The store is part of the VM; a wrong path would otherwise go unnoticed until the first start.
    throw ctx.error(CLIExit::notFound, "VARS bulunamadı: " + vars +
                                           " (UEFI değişken deposu; başka bir kaynaktan oluşturmak için: --nvram-from KAYNAK)");
  }
  // Reached on every path that got this far, and needed because the checks above ask only whether
  // something exists: a folder given as VARS would pass them.
  if (!fs::is_regular_file(vars)) throw ctx.error(CLIExit::usage, "VARS bir dosya değil: " + vars);
  // The system the disk holds, where it can be read; else the default one.
  const kelto::VMGuestOS system = kelto::DiskGuestSystem::detectFile(disk).value_or(kelto::VMGuestOS::windows);
  // The VM is created without a network; the command has no option here that changes this.
  kelto::VMBundle bundle =
      ctx.store().importExisting(name, disk, vars, cpus, memory, {}, kelto::VMNetworkMode::none, system);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)}, {"path", CLIJSON::string(bundle.url)}}));
  else
    ctx.print(bundle.config.name + " kaydedildi: " + bundle.url + "\n");
  return 0;
}

// Converts a disk image to raw, or with --info only describes it. Reading the image comes first in
// both cases, so an unreadable or unrecognised source fails before a target is touched.
int convertDiskCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  const fs::path source = absolute(ctx.args()[0]);
  if (!fs::exists(source)) throw ctx.error(CLIExit::notFound, "Dosya bulunamadı: " + source.string());
  kelto::DiskImageInfo info;
  try {
    info = kelto::DiskImport::inspect(source);
  } catch (const std::exception& e) {
    throw ctx.error(CLIExit::failure, "Disk okunamadı: " + std::string(e.what()));
  }
  // A file that no format claims reads as raw; only a name that says raw makes it a disk, as the
  // new-VM assistant decides for an existing disk.
  if (info.format == kelto::DiskImageFormat::raw) {
    // The extension comes with its dot, which the decision does not expect: ".img" becomes "img",
    // and a name without an extension stays empty.
    std::string extension = info.url.extension().string();
    if (!extension.empty()) extension.erase(0, 1);
    auto decision = kelto::ExistingDiskImport::decision(info.format, extension, info.virtualSize, 0);
    if (decision.isRefused())
      throw ctx.error(CLIExit::usage, "disk görüntüsü tanınmadı: " + info.url.string() + " — " + decision.message);
  }
  // Used by the --info output only. The conversion further down does not depend on it, since
  // importVars is given the source itself.
  auto nvram = kelto::EFIVarsImport::locate(source);
  if (inv.flag("info")) {
    if (ctx.json()) {
      // Both tests are needed: the search may find nothing, or give a result that has no file of
      // its own.
      ctx.printJSON(CLIJSON::object({{"path", CLIJSON::string(info.url.string())},
                                     {"format", CLIJSON::string(std::string(kelto::toString(info.format)))},
                                     {"virtualSize", CLIJSON::num(info.virtualSize)},
                                     {"nvram", nvram && nvram->url ? CLIJSON::string(nvram->url->string()) : CLIJSON::null()}}));
    } else {
      ctx.print("Biçim: " + std::string(kelto::toString(info.format)) + "\nBoyut: " +
                kelto::ExistingDiskImport::sizeText(info.virtualSize) + " (" + std::to_string(info.virtualSize) +
                " bayt)\nUEFI NVRAM: " + (nvram && nvram->url ? nvram->url->string() : std::string("yok")) + "\n");
    }
    return 0;
  }
  // The default target lies in the current folder, not beside the source, and only the last
  // extension is replaced: /vms/win.2.qcow2 converted from /tmp gives /tmp/win.2.raw.
  fs::path target = ctx.args().size() > 1 ? fs::path(absolute(ctx.args()[1]))
                                           : fs::current_path() / (source.stem().string() + ".raw");
  const bool force = inv.flag("force");
  // Starts outside 0 to 100 so that 0 % is reported too.
  int lastPercent = -1;
  try {
    kelto::DiskImport::convert(source, target, force, [&](uint64_t done, uint64_t total) {
      // A total of 0 counts as finished, which also avoids a division by zero. The division rounds
      // down: 999 of 1000 gives 99, so 100 appears only at the real end.
      int percent = total ? static_cast<int>(done * 100 / total) : 100;
      // The callback may come far more often than the percentage moves; noting changes only keeps
      // the output short.
      if (percent != lastPercent && !ctx.json()) ctx.note("çevriliyor: %" + std::to_string(percent));
      lastPercent = percent;
      return true;
    });
  } catch (const std::exception& e) {
    throw ctx.error(CLIExit::failure, e.what());
  }
  // Stays empty without --nvram, so the text output then has no extra line.
  std::optional<std::string> nvramMessage;
  if (auto nvramTarget = inv.value("nvram")) {
    // Runs only after the disk has been converted, and --force covers this target as well as the
    // disk.
    auto report = kelto::EFIVarsImport::importVars(source, fs::path(absolute(*nvramTarget)),
                                                   kelto::EFIVarsLayout::tavrin, force);
    nvramMessage = report.message;
  }
  if (ctx.json()) {
    ctx.printJSON(CLIJSON::object({{"target", CLIJSON::string(target.string())},
                                   {"format", CLIJSON::string(std::string(kelto::toString(info.format)))},
                                   {"virtualSize", CLIJSON::num(info.virtualSize)},
                                   {"nvram", CLIJSON::opt(nvramMessage)}}));
  } else {
    ctx.print("çevrildi: " + target.string() + "\n" + (nvramMessage ? *nvramMessage + "\n" : ""));
  }
  return 0;
}

// Switches the VM's automation channel by keeping or removing one environment entry in its
// configuration. No stopped check is made, because the entry is read at the next start and a
// current run goes on as it is.
int automationCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  const std::string& word = ctx.args()[1];
  // Only these exact lower-case words pass, so the later tests may treat anything that is not "on"
  // as "off".
  if (word != "on" && word != "off")
    throw ctx.error(CLIExit::usage, "automation: 'on' ya da 'off' bekleniyor: " + word);
  kelto::VMConfig config = bundle.config;
  if (word == "on")
    config.extraEnv["HV_CONTROL"] = ctx.paths().defaultFIFO(bundle);
  else
    config.extraEnv.erase("HV_CONTROL");
  ctx.store().save(bundle, config);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)},
                                   {"automation", CLIJSON::boolean(word == "on")}}));
  else
    ctx.print(bundle.config.name + ": otomasyon kanalı " + (word == "on" ? "açık" : "kapalı") +
              " (bir sonraki açılışta etkili)\n");
  return 0;
}

// With the VM alone it shows the stored scale; with a second argument it stores a new one and
// tries to pass it to a running VM. The setting is kept in the defaults suite under the bundle's
// path, not in the VM's configuration.
int fullscreenScaleCommand(Context& ctx) {
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  auto defaults = UserDefaults::suite(kelto::FullScreenScale::suite);
  if (ctx.args().size() == 1) {
    auto scale = kelto::FullScreenScale::load(bundle.url, defaults.get());
    if (ctx.json())
      ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)},
                                     {"scale", CLIJSON::string(kelto::FullScreenScale::toString(scale))}}));
    else
      ctx.print(kelto::FullScreenScale::toString(scale) + " (" + kelto::FullScreenScale::title(scale) + ")\n");
    return 0;
  }
  auto scale = kelto::FullScreenScale::parse(ctx.args()[1]);
  if (!scale) throw ctx.error(CLIExit::usage, "geçersiz ölçek: '" + ctx.args()[1] + "' (auto, 1, 1.5 ya da 2)");
  // Saved before the runner is contacted, so the choice is kept even when the VM is stopped or the
  // message does not get through.
  kelto::FullScreenScale::save(*scale, bundle.url, defaults.get());
  // A running VM with an open channel takes it at once.
  VMFacts facts = factsFor(ctx, bundle);
  bool applied = false;
  // Both are needed: a runner may be up before its channel listens, and a pipe without a runner
  // has no reader.
  if (!facts.runners.empty() && facts.fifoReady) {
    try {
      sendLines(ctx, facts, {kelto::CLIControlLines::fullScreenScale(*scale)});
      applied = true;
    } catch (const kelto::CLIError& e) {
      // A failed send is only noted and the command still ends with 0, as the scale is already
      // stored; "applied" stays false to tell scripts the difference.
      ctx.note(e.message());
    }
  }
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)},
                                   {"scale", CLIJSON::string(kelto::FullScreenScale::toString(*scale))},
                                   {"applied", CLIJSON::boolean(applied)}}));
  else
    ctx.print(bundle.config.name + ": tam ekran ölçeği " + kelto::FullScreenScale::toString(*scale) +
              (applied ? " (uygulandı)" : "") + "\n");
  return 0;
}

}  // namespace dravo
