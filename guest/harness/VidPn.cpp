/*
 * Plays the operating system's side of the VidPN callbacks, so a display driver can query and edit
 * a topology and its mode sets in memory. Handles are the addresses of the harness's own objects,
 * and a global registry of live addresses is checked before one is dereferenced. Callbacks follow
 * a common path: validate the arguments, in most cases consume a failure queued by a test, then
 * act on the object and count what was handed out. Sets and modes move from created to assigned or
 * added, and a set is freed once nothing refers to it. Wrong releases, adds and assignments are
 * noted as misuse as well as refused, and the monitor mode set at the end follows the same
 * pattern.
 */
#include "guest/harness/VidPn.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

namespace guestharness {

namespace {

// Guards only the registry of addresses; the objects behind them have no lock of their own.
std::mutex g_registryLock;
std::set<const void*> g_live;  // every handle the harness has given out and not destroyed

// Compares the address without reading through it, so a stale or made-up pointer can be tested.
// Null is never live.
bool live(const void* p) {
  std::lock_guard guard(g_registryLock);
  return p && g_live.count(p);
}
void enroll(const void* p) {
  std::lock_guard guard(g_registryLock);
  g_live.insert(p);
}
void withdraw(const void* p) {
  std::lock_guard guard(g_registryLock);
  g_live.erase(p);
}

// Two modes are the same mode when everything but their id matches.
template <class Mode>
bool sameMode(const Mode& a, const Mode& b) {
  // Works on copies so that the Ids can be blanked without touching the stored modes. The
  // comparison covers the raw bytes of the whole structure, which is why new modes are zero-filled
  // when created.
  Mode x = a, y = b;
  x.Id = y.Id = 0;
  return std::memcmp(&x, &y, sizeof x) == 0;
}

}  // namespace

// Failures a test asked for, by callback name, and the misuse seen; a member of the objects'
// implementations, so it lives outside the unnamed namespace.
struct VidPnFaults {
  // Holds one status per callback name, so queuing a second failure for the same name replaces the
  // first.
  std::map<std::string, NTSTATUS> next;
  std::vector<std::string> misuse;
  // Removes the entry it returns, so a queued failure hits one call and the next call behaves
  // normally.
  std::optional<NTSTATUS> take(const char* fn) {
    auto it = next.find(fn);
    if (it == next.end()) return std::nullopt;
    NTSTATUS s = it->second;
    next.erase(it);
    return s;
  }
};

// One mode set: its modes, the modes created and not yet added or released, and how often the
// set and each of its modes is held.
template <class Mode>
struct VidPnModeSet {
  VidPn* owner = nullptr;
  UINT id = 0;  // source or target id
  // A mode's Id equals its index here. The modes are held by pointer so their addresses, which
  // drivers hold, survive growth of the vector.
  std::vector<std::unique_ptr<Mode>> modes;
  // Keyed by the address given to the driver, which is how add and release find the mode again.
  std::map<const Mode*, std::unique_ptr<Mode>> created;
  // Counts acquisitions per mode; an entry is removed when its count returns to zero, so an empty
  // map means nothing is held.
  std::map<const Mode*, int> heldModes;
  // The Id of the pinned mode, empty while none is pinned.
  std::optional<ULONG> pinned;
  // Acquisitions of the set itself, apart from those of its modes.
  int held = 0;
  // True while the owner's map for this kind of set points here.
  bool assigned = false;
  bool fresh = false;  // created and neither assigned nor released

  const Mode* pinnedMode() const {
    for (auto& m : modes)
      if (pinned && m->Id == *pinned) return m.get();
    return nullptr;
  }
  // Adds up everything the driver still has to give back. A set held once, with one mode created
  // but not added and another acquired twice, gives 1 + 1 + 2 = 4.
  int outstanding() const {
    int n = held + static_cast<int>(created.size()) + (fresh ? 1 : 0);
    for (auto& [m, c] : heldModes) n += c;
    return n;
  }
};

using SourceSet = VidPnModeSet<D3DKMDT_VIDPN_SOURCE_MODE>;
using TargetSet = VidPnModeSet<D3DKMDT_VIDPN_TARGET_MODE>;

struct VidPn::Impl {
  VidPn* self = nullptr;
  // Held by pointer so that the reference addPath returns stays valid when more paths are added.
  std::vector<std::unique_ptr<D3DKMDT_VIDPN_PRESENT_PATH>> paths;
  std::set<std::unique_ptr<D3DKMDT_VIDPN_PRESENT_PATH>> heldPaths;  // copies handed out
  // These two maps point to the set currently assigned to an id but do not own it; sourceSets and
  // targetSets do.
  std::map<UINT, SourceSet*> sources;
  std::map<UINT, TargetSet*> targets;
  std::set<std::unique_ptr<SourceSet>> sourceSets;
  std::set<std::unique_ptr<TargetSet>> targetSets;
  VidPnFaults faults;

  // The topology handle is the VidPN's internals: one topology per VidPN.
  D3DKMDT_HVIDPNTOPOLOGY topology() { return reinterpret_cast<D3DKMDT_HVIDPNTOPOLOGY>(this); }

  // These two pick the source or target containers by set type, so that the set code below is
  // written once for both kinds.
  template <class Set>
  std::set<std::unique_ptr<Set>>& setsOf();
  template <class Set>
  std::map<UINT, Set*>& assignedOf();

  // Drops a set that nobody holds, nobody will assign and that is no longer assigned.
  template <class Set>
  void collect(Set* s) {
    // Any one of these keeps the set alive. A replaced set that the driver still holds therefore
    // stays valid until its last release.
    if (s->held || s->assigned || s->fresh) return;
    if (!s->created.empty() || !s->heldModes.empty()) return;
    // The address leaves the registry before the set is freed, so a late call with the old handle
    // is refused instead of reading freed memory.
    withdraw(s);
    auto& sets = setsOf<Set>();
    // The container is ordered by owning pointers, so a raw pointer is found by walking it.
    for (auto it = sets.begin(); it != sets.end(); ++it)
      if (it->get() == s) {
        sets.erase(it);
        return;
      }
  }
  // The set starts with no state that keeps it alive, so the caller must mark it fresh or assigned
  // before anything calls collect on it.
  template <class Set>
  Set* newSet(UINT id) {
    auto s = std::make_unique<Set>();
    s->owner = self;
    s->id = id;
    Set* raw = s.get();
    setsOf<Set>().insert(std::move(s));
    enroll(raw);
    return raw;
  }
  // An id seen for the first time gets an empty assigned set, so acquiring one never fails for
  // lack of a set.
  template <class Set>
  Set* assignedOrNew(UINT id) {
    auto& a = assignedOf<Set>();
    auto it = a.find(id);
    if (it != a.end()) return it->second;
    Set* s = newSet<Set>(id);
    s->assigned = true;
    a[id] = s;
    return s;
  }
};

template <>
std::set<std::unique_ptr<SourceSet>>& VidPn::Impl::setsOf<SourceSet>() { return sourceSets; }
template <>
std::set<std::unique_ptr<TargetSet>>& VidPn::Impl::setsOf<TargetSet>() { return targetSets; }
template <>
std::map<UINT, SourceSet*>& VidPn::Impl::assignedOf<SourceSet>() { return sources; }
template <>
std::map<UINT, TargetSet*>& VidPn::Impl::assignedOf<TargetSet>() { return targets; }

namespace {

// Yields null for a handle that is not live, which the callbacks turn into
// STATUS_INVALID_PARAMETER.
VidPn::Impl* implOf(D3DKMDT_HVIDPN h) {
  VidPn* v = VidPn::fromHandle(h);
  return v ? &v->impl() : nullptr;
}

// The topology handle is the address of the Impl, not of the VidPn, so it needs its own registry
// entry and its own lookup.
VidPn::Impl* implOfTopology(D3DKMDT_HVIDPNTOPOLOGY t) {
  auto* impl = reinterpret_cast<VidPn::Impl*>(t);
  return live(impl) ? impl : nullptr;
}

template <class Set, class H>
Set* setOf(H h) {
  auto* s = reinterpret_cast<Set*>(h);
  return live(s) ? s : nullptr;
}

// Returns from the enclosing function when a failure is queued under this name. It stands after
// the argument checks, so a call with bad arguments does not use up the failure. The loop wrapper
// makes it a single statement.
#define FAULT(impl, name)                                  \
  do {                                                     \
    if (auto f = (impl)->faults.take(name)) return *f;     \
  } while (0)

// ---- mode set functions, shared by sources and targets.
template <class Set, class Mode, class H>
NTSTATUS msGetNumModes(H h, SIZE_T* n) {
  Set* s = setOf<Set>(h);
  if (!s || !n) return STATUS_INVALID_PARAMETER;
  FAULT(&s->owner->impl(), "pfnGetNumModes");
  *n = s->modes.size();
  return STATUS_SUCCESS;
}

// Each call adds one hold, even for a mode already held, and needs its own release.
template <class Set, class Mode>
NTSTATUS handOut(Set* s, const Mode* m, const Mode** out) {
  ++s->heldModes[m];
  *out = m;
  return STATUS_SUCCESS;
}

template <class Set, class Mode, class H>
NTSTATUS msAcquireFirst(H h, const Mode** out) {
  Set* s = setOf<Set>(h);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  // This status says the set is empty; out stays null and no hold is added.
  if (s->modes.empty()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET;
  return handOut(s, static_cast<const Mode*>(s->modes.front().get()), out);
}

template <class Set, class Mode, class H>
NTSTATUS msAcquireNext(H h, const Mode* current, const Mode** out) {
  Set* s = setOf<Set>(h);
  if (!s || !out || !current) return STATUS_INVALID_PARAMETER;
  *out = nullptr;
  for (size_t i = 0; i < s->modes.size(); ++i) {
    // Found by address, so current must be a pointer this set handed out or owns. Its hold is not
    // released here; the driver does that separately.
    if (s->modes[i].get() != current) continue;
    if (i + 1 == s->modes.size()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET;
    return handOut(s, static_cast<const Mode*>(s->modes[i + 1].get()), out);
  }
  return STATUS_INVALID_PARAMETER;
}

template <class Set, class Mode, class H>
NTSTATUS msAcquirePinned(H h, const Mode** out) {
  Set* s = setOf<Set>(h);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  FAULT(&s->owner->impl(), "pfnAcquirePinnedModeInfo");
  *out = nullptr;
  // Pinning is optional, so a set with modes can still have no pinned one.
  const Mode* m = s->pinnedMode();
  if (!m) return STATUS_GRAPHICS_MODE_NOT_PINNED;  // a success status with no mode
  return handOut(s, m, out);
}

template <class Set, class Mode, class H>
NTSTATUS msRelease(H h, const Mode* m) {
  Set* s = setOf<Set>(h);
  if (!s || !m) return STATUS_INVALID_PARAMETER;
  auto& impl = s->owner->impl();
  FAULT(&impl, "pfnReleaseModeInfo");
  // A mode that was created but not added is simply destroyed. collect may free the set, so s must
  // not be used after it.
  if (s->created.erase(m)) {
    impl.collect(s);
    return STATUS_SUCCESS;
  }
  auto it = s->heldModes.find(m);
  if (it == s->heldModes.end()) {
    impl.faults.misuse.push_back("pfnReleaseModeInfo of a mode that is not held");
    return STATUS_INVALID_PARAMETER;
  }
  // A mode acquired twice needs two releases; the entry goes with the second.
  if (--it->second == 0) s->heldModes.erase(it);
  impl.collect(s);
  return STATUS_SUCCESS;
}

template <class Set, class Mode, class H>
NTSTATUS msCreate(H h, Mode** out) {
  Set* s = setOf<Set>(h);
  if (!s || !out) return STATUS_INVALID_PARAMETER;
  FAULT(&s->owner->impl(), "pfnCreateNewModeInfo");
  auto m = std::make_unique<Mode>();
  // Zeroing also fills the padding, which the byte comparison in sameMode would otherwise see.
  std::memset(m.get(), 0, sizeof(Mode));
  *out = m.get();
  // The move happens only in the assignment, after the key has been read, so m.get() still gives
  // the address.
  s->created[m.get()] = std::move(m);
  return STATUS_SUCCESS;
}

template <class Set, class Mode, class H>
NTSTATUS msAdd(H h, const Mode* m) {
  Set* s = setOf<Set>(h);
  if (!s || !m) return STATUS_INVALID_PARAMETER;
  auto& impl = s->owner->impl();
  FAULT(&impl, "pfnAddMode");
  // Only modes from this set's own pfnCreateNewModeInfo can be added, and each only once, since a
  // successful add removes it from created.
  auto it = s->created.find(m);
  if (it == s->created.end()) {
    impl.faults.misuse.push_back("pfnAddMode of a mode this set did not create");
    return STATUS_INVALID_PARAMETER;
  }
  // On a duplicate the new mode stays in created, so the driver still has to release it.
  for (auto& existing : s->modes)
    if (sameMode(*existing, *m)) return STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET;
  auto owned = std::move(it->second);
  s->created.erase(it);
  // The Id is the next index: the third mode added gets 2. From here the set owns the mode, and
  // releasing it without acquiring it again counts as misuse.
  owned->Id = static_cast<ULONG>(s->modes.size());
  s->modes.push_back(std::move(owned));
  return STATUS_SUCCESS;
}

template <class Set, class Mode, class H>
NTSTATUS msPin(H h, ULONG id) {
  Set* s = setOf<Set>(h);
  if (!s) return STATUS_INVALID_PARAMETER;
  // Ids run from 0 without gaps, so with three modes 0 to 2 are accepted. A new pin replaces the
  // earlier one.
  if (id >= s->modes.size()) return STATUS_GRAPHICS_MODE_NOT_IN_MODESET;
  s->pinned = id;
  return STATUS_SUCCESS;
}

using SM = D3DKMDT_VIDPN_SOURCE_MODE;
using TM = D3DKMDT_VIDPN_TARGET_MODE;
using SH = D3DKMDT_HVIDPNSOURCEMODESET;
using TH = D3DKMDT_HVIDPNTARGETMODESET;

// The entries are positional and must stay in the order of the interface structure's members.
const DXGK_VIDPNSOURCEMODESET_INTERFACE kSourceSetInterface{
    msGetNumModes<SourceSet, SM, SH>, msAcquireFirst<SourceSet, SM, SH>, msAcquireNext<SourceSet, SM, SH>,
    msAcquirePinned<SourceSet, SM, SH>, msRelease<SourceSet, SM, SH>, msCreate<SourceSet, SM, SH>,
    msAdd<SourceSet, SM, SH>, msPin<SourceSet, SM, SH>};
const DXGK_VIDPNTARGETMODESET_INTERFACE kTargetSetInterface{
    msGetNumModes<TargetSet, TM, TH>, msAcquireFirst<TargetSet, TM, TH>, msAcquireNext<TargetSet, TM, TH>,
    msAcquirePinned<TargetSet, TM, TH>, msRelease<TargetSet, TM, TH>, msCreate<TargetSet, TM, TH>,
    msAdd<TargetSet, TM, TH>, msPin<TargetSet, TM, TH>};

// Gives acquire and create the function table that matches the set type they were instantiated
// for.
template <class Set>
const void* setInterface();
template <>
const void* setInterface<SourceSet>() { return &kSourceSetInterface; }
template <>
const void* setInterface<TargetSet>() { return &kTargetSetInterface; }

// ---- VidPN functions.
template <class Set, class H, class I>
NTSTATUS vAcquireSet(D3DKMDT_HVIDPN v, UINT id, H* out, const I** iface, const char* name) {
  auto* impl = implOf(v);
  if (!impl || !out || !iface) return STATUS_INVALID_PARAMETER;
  FAULT(impl, name);
  // Each acquire adds a hold on the same assigned set, so the driver and the tests see the same
  // modes.
  Set* s = impl->assignedOrNew<Set>(id);
  ++s->held;
  *out = reinterpret_cast<H>(s);
  *iface = static_cast<const I*>(setInterface<Set>());
  return STATUS_SUCCESS;
}

template <class Set, class H>
NTSTATUS vReleaseSet(D3DKMDT_HVIDPN v, H h, const char* name) {
  auto* impl = implOf(v);
  Set* s = setOf<Set>(h);
  if (!impl || !s) return STATUS_INVALID_PARAMETER;
  FAULT(impl, name);
  // Covers both ways a driver lets go: giving up a set it created, or dropping a hold from an
  // acquire. A set with modes still created or held outlives this call.
  if (s->fresh) {
    // A created set that is given up instead of assigned.
    s->fresh = false;
  } else if (s->held > 0) {
    --s->held;
  } else {
    impl->faults.misuse.push_back(std::string(name) + " of a set that is not held");
    return STATUS_INVALID_PARAMETER;
  }
  impl->collect(s);
  return STATUS_SUCCESS;
}

template <class Set, class H, class I>
NTSTATUS vCreateSet(D3DKMDT_HVIDPN v, UINT id, H* out, const I** iface, const char* name) {
  auto* impl = implOf(v);
  if (!impl || !out || !iface) return STATUS_INVALID_PARAMETER;
  FAULT(impl, name);
  Set* s = impl->newSet<Set>(id);
  // Marks the set as the driver's to assign or release. Until then it counts in outstanding, and
  // sourceModes and targetModes do not show it.
  s->fresh = true;
  *out = reinterpret_cast<H>(s);
  *iface = static_cast<const I*>(setInterface<Set>());
  return STATUS_SUCCESS;
}

template <class Set, class H>
NTSTATUS vAssignSet(D3DKMDT_HVIDPN v, UINT id, H h, const char* name) {
  auto* impl = implOf(v);
  Set* s = setOf<Set>(h);
  if (!impl || !s) return STATUS_INVALID_PARAMETER;
  FAULT(impl, name);
  // A set can be assigned once, and only to the id it was created for; a set created for source 0
  // is refused for source 1.
  if (!s->fresh || s->id != id) {
    impl->faults.misuse.push_back(std::string(name) + " of a set that was not created for this id");
    return STATUS_INVALID_PARAMETER;
  }
  auto& a = impl->assignedOf<Set>();
  if (auto it = a.find(id); it != a.end()) {
    // The old set is unlinked before collect, which may free it, so the map is not left with a
    // dangling pointer. If the driver still holds it, it lives on unassigned.
    it->second->assigned = false;
    Set* old = it->second;
    a.erase(it);
    impl->collect(old);
  }
  // Assigning ends the driver's duty to release the set, so it no longer counts as outstanding
  // unless acquired again.
  s->fresh = false;
  s->assigned = true;
  a[id] = s;
  return STATUS_SUCCESS;
}

NTSTATUS vGetTopology(D3DKMDT_HVIDPN, D3DKMDT_HVIDPNTOPOLOGY*, const DXGK_VIDPNTOPOLOGY_INTERFACE**);

// The callback name passed down is the key for failNext and the start of any misuse message.
NTSTATUS vAcquireSourceSet(D3DKMDT_HVIDPN v, UINT id, SH* out, const DXGK_VIDPNSOURCEMODESET_INTERFACE** i) {
  return vAcquireSet<SourceSet>(v, id, out, i, "pfnAcquireSourceModeSet");
}
NTSTATUS vReleaseSourceSet(D3DKMDT_HVIDPN v, SH h) { return vReleaseSet<SourceSet>(v, h, "pfnReleaseSourceModeSet"); }
NTSTATUS vCreateSourceSet(D3DKMDT_HVIDPN v, UINT id, SH* out, const DXGK_VIDPNSOURCEMODESET_INTERFACE** i) {
  return vCreateSet<SourceSet>(v, id, out, i, "pfnCreateNewSourceModeSet");
}
NTSTATUS vAssignSourceSet(D3DKMDT_HVIDPN v, UINT id, SH h) { return vAssignSet<SourceSet>(v, id, h, "pfnAssignSourceModeSet"); }
NTSTATUS vAcquireTargetSet(D3DKMDT_HVIDPN v, UINT id, TH* out, const DXGK_VIDPNTARGETMODESET_INTERFACE** i) {
  return vAcquireSet<TargetSet>(v, id, out, i, "pfnAcquireTargetModeSet");
}
NTSTATUS vReleaseTargetSet(D3DKMDT_HVIDPN v, TH h) { return vReleaseSet<TargetSet>(v, h, "pfnReleaseTargetModeSet"); }
NTSTATUS vCreateTargetSet(D3DKMDT_HVIDPN v, UINT id, TH* out, const DXGK_VIDPNTARGETMODESET_INTERFACE** i) {
  return vCreateSet<TargetSet>(v, id, out, i, "pfnCreateNewTargetModeSet");
}
NTSTATUS vAssignTargetSet(D3DKMDT_HVIDPN v, UINT id, TH h) { return vAssignSet<TargetSet>(v, id, h, "pfnAssignTargetModeSet"); }

// ---- topology functions.
using Path = D3DKMDT_VIDPN_PRESENT_PATH;

// Hands out a private copy, so what the driver holds does not change when the topology does. Each
// acquire makes a new copy, which must be released separately.
NTSTATUS tHandOut(VidPn::Impl* impl, const Path& p, const Path** out) {
  auto copy = std::make_unique<Path>(p);
  *out = copy.get();
  impl->heldPaths.insert(std::move(copy));
  return STATUS_SUCCESS;
}

NTSTATUS tGetNumPaths(D3DKMDT_HVIDPNTOPOLOGY t, SIZE_T* n) {
  auto* impl = implOfTopology(t);
  if (!impl || !n) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnGetNumPaths");
  *n = impl->paths.size();
  return STATUS_SUCCESS;
}

NTSTATUS tGetNumPathsFromSource(D3DKMDT_HVIDPNTOPOLOGY t, UINT source, SIZE_T* n) {
  auto* impl = implOfTopology(t);
  if (!impl || !n) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnGetNumPathsFromSource");
  *n = static_cast<SIZE_T>(std::count_if(impl->paths.begin(), impl->paths.end(),
                                         [&](auto& p) { return p->VidPnSourceId == source; }));
  // A source without paths gets an error status, with the count already set to 0.
  return *n ? STATUS_SUCCESS : STATUS_GRAPHICS_SOURCE_NOT_IN_TOPOLOGY;
}

NTSTATUS tEnumTargets(D3DKMDT_HVIDPNTOPOLOGY t, UINT source, SIZE_T index, UINT* target) {
  auto* impl = implOfTopology(t);
  if (!impl || !target) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnEnumPathTargetsFromSource");
  // The index counts only this source's paths. With paths 0 to 5, 1 to 6 and 0 to 7, source 0 at
  // index 1 gives target 7.
  SIZE_T i = 0;
  for (auto& p : impl->paths) {
    if (p->VidPnSourceId != source) continue;
    if (i++ == index) {
      *target = p->VidPnTargetId;
      return STATUS_SUCCESS;
    }
  }
  return STATUS_INVALID_PARAMETER;
}

NTSTATUS tAcquirePath(D3DKMDT_HVIDPNTOPOLOGY t, UINT source, UINT target, const Path** out) {
  auto* impl = implOfTopology(t);
  if (!impl || !out) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnAcquirePathInfo");
  *out = nullptr;
  // The first path with this pair is used if there are several.
  for (auto& p : impl->paths)
    if (p->VidPnSourceId == source && p->VidPnTargetId == target) return tHandOut(impl, *p, out);
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS tAcquireFirst(D3DKMDT_HVIDPNTOPOLOGY t, const Path** out) {
  auto* impl = implOfTopology(t);
  if (!impl || !out) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnAcquireFirstPathInfo");
  *out = nullptr;
  if (impl->paths.empty()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET;
  return tHandOut(impl, *impl->paths.front(), out);
}

NTSTATUS tAcquireNext(D3DKMDT_HVIDPNTOPOLOGY t, const Path* current, const Path** out) {
  auto* impl = implOfTopology(t);
  if (!impl || !out || !current) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnAcquireNextPathInfo");
  *out = nullptr;
  for (size_t i = 0; i < impl->paths.size(); ++i) {
    const Path& p = *impl->paths[i];
    // The position is found by source and target ids, since current is a copy whose address is not
    // in the list.
    if (p.VidPnSourceId != current->VidPnSourceId || p.VidPnTargetId != current->VidPnTargetId) continue;
    if (i + 1 == impl->paths.size()) return STATUS_GRAPHICS_NO_MORE_ELEMENTS_IN_DATASET;
    return tHandOut(impl, *impl->paths[i + 1], out);
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS tUpdateSupport(D3DKMDT_HVIDPNTOPOLOGY t, const Path* path) {
  auto* impl = implOfTopology(t);
  if (!impl || !path) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnUpdatePathSupportInfo");
  for (auto& p : impl->paths) {
    if (p->VidPnSourceId != path->VidPnSourceId || p->VidPnTargetId != path->VidPnTargetId) continue;
    // Only the scaling and rotation support flags are taken over; other differences in the
    // driver's path are ignored.
    p->ContentTransformation.ScalingSupport = path->ContentTransformation.ScalingSupport;
    p->ContentTransformation.RotationSupport = path->ContentTransformation.RotationSupport;
    return STATUS_SUCCESS;
  }
  return STATUS_GRAPHICS_PATH_NOT_IN_TOPOLOGY;
}

NTSTATUS tRelease(D3DKMDT_HVIDPNTOPOLOGY t, const Path* path) {
  auto* impl = implOfTopology(t);
  if (!impl || !path) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnReleasePathInfo");
  // Matched by address against the copies handed out, and erasing frees the copy. A second release
  // of it therefore lands in the misuse list.
  for (auto it = impl->heldPaths.begin(); it != impl->heldPaths.end(); ++it)
    if (it->get() == path) {
      impl->heldPaths.erase(it);
      return STATUS_SUCCESS;
    }
  impl->faults.misuse.push_back("pfnReleasePathInfo of a path that is not held");
  return STATUS_INVALID_PARAMETER;
}

// Positional, in the order the topology interface declares its functions.
const DXGK_VIDPNTOPOLOGY_INTERFACE kTopologyInterface{tGetNumPaths, tGetNumPathsFromSource, tEnumTargets,
                                                      tAcquirePath, tAcquireFirst, tAcquireNext,
                                                      tUpdateSupport, tRelease};

NTSTATUS vGetTopology(D3DKMDT_HVIDPN v, D3DKMDT_HVIDPNTOPOLOGY* t, const DXGK_VIDPNTOPOLOGY_INTERFACE** i) {
  auto* impl = implOf(v);
  if (!impl || !t || !i) return STATUS_INVALID_PARAMETER;
  // Getting the topology adds no hold, so there is nothing to release for it.
  FAULT(impl, "pfnGetTopology");
  *t = impl->topology();
  *i = &kTopologyInterface;
  return STATUS_SUCCESS;
}

const DXGK_VIDPN_INTERFACE kVidPnInterface{DXGK_VIDPN_INTERFACE_VERSION_V1, vGetTopology,
                                           vAcquireSourceSet, vReleaseSourceSet, vCreateSourceSet,
                                           vAssignSourceSet, vAcquireTargetSet, vReleaseTargetSet,
                                           vCreateTargetSet, vAssignTargetSet};

}  // namespace

VidPn::VidPn() : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  // Both addresses are registered because the VidPN handle is this object and the topology handle
  // is its Impl.
  enroll(this);
  enroll(impl_.get());
}

VidPn::~VidPn() {
  // Runs before the members are destroyed, so the VidPN, topology and mode set handles stop being
  // accepted before their memory goes.
  withdraw(this);
  withdraw(impl_.get());
  for (auto& s : impl_->sourceSets) withdraw(s.get());
  for (auto& s : impl_->targetSets) withdraw(s.get());
}

VidPn* VidPn::fromHandle(D3DKMDT_HVIDPN h) {
  // The cast alone reads nothing; the registry check comes before any use of the object.
  auto* v = reinterpret_cast<VidPn*>(h);
  return live(v) ? v : nullptr;
}

const DXGK_VIDPN_INTERFACE* VidPn::interface() { return &kVidPnInterface; }

// The returned reference lets a test adjust the path further, and it stays valid for the life of
// the VidPn. Scaling and rotation start unpinned, and everything else is zero.
D3DKMDT_VIDPN_PRESENT_PATH& VidPn::addPath(UINT source, UINT target) {
  auto p = std::make_unique<Path>();
  std::memset(p.get(), 0, sizeof(Path));
  p->VidPnSourceId = source;
  p->VidPnTargetId = target;
  p->ContentTransformation.Scaling = D3DKMDT_VPPS_UNPINNED;
  p->ContentTransformation.Rotation = D3DKMDT_VPPR_UNPINNED;
  impl_->paths.push_back(std::move(p));
  return *impl_->paths.back();
}

std::vector<D3DKMDT_VIDPN_PRESENT_PATH> VidPn::paths() const {
  std::vector<Path> out;
  for (auto& p : impl_->paths) out.push_back(*p);
  return out;
}

// Points at the stored path itself, unlike paths(), which returns copies.
D3DKMDT_VIDPN_PRESENT_PATH* VidPn::findPath(UINT source, UINT target) {
  for (auto& p : impl_->paths)
    if (p->VidPnSourceId == source && p->VidPnTargetId == target) return p.get();
  return nullptr;
}

// Shows only the set assigned to this source. An id without one gives an empty list, the same as a
// set without modes.
std::vector<D3DKMDT_VIDPN_SOURCE_MODE> VidPn::sourceModes(UINT source) const {
  std::vector<SM> out;
  if (auto it = impl_->sources.find(source); it != impl_->sources.end())
    for (auto& m : it->second->modes) out.push_back(*m);
  return out;
}

std::vector<D3DKMDT_VIDPN_TARGET_MODE> VidPn::targetModes(UINT target) const {
  std::vector<TM> out;
  if (auto it = impl_->targets.find(target); it != impl_->targets.end())
    for (auto& m : it->second->modes) out.push_back(*m);
  return out;
}

// Size and format must both match, and the first such mode is pinned. On false the earlier pin
// stays as it was.
bool VidPn::pinSourceMode(UINT source, UINT width, UINT height, D3DDDIFORMAT format) {
  auto it = impl_->sources.find(source);
  if (it == impl_->sources.end()) return false;
  for (auto& m : it->second->modes) {
    const auto& g = m->Format.Graphics;
    if (g.PrimSurfSize.cx == width && g.PrimSurfSize.cy == height && g.PixelFormat == format) {
      it->second->pinned = m->Id;
      return true;
    }
  }
  return false;
}

bool VidPn::pinTargetMode(UINT target, UINT width, UINT height) {
  auto it = impl_->targets.find(target);
  if (it == impl_->targets.end()) return false;
  for (auto& m : it->second->modes) {
    // Only the active size is compared, so of two 1920x1080 modes with different timings the one
    // added first is pinned.
    if (m->VideoSignalInfo.ActiveSize.cx == width && m->VideoSignalInfo.ActiveSize.cy == height) {
      it->second->pinned = m->Id;
      return true;
    }
  }
  return false;
}

// Appends to the assigned set, creating it if needed, and replaces any pin. The mode's own Id is
// overwritten by its index, and there is no duplicate check as in pfnAddMode.
void VidPn::putPinnedSourceMode(UINT source, const D3DKMDT_VIDPN_SOURCE_MODE& mode) {
  SourceSet* s = impl_->assignedOrNew<SourceSet>(source);
  auto m = std::make_unique<SM>(mode);
  m->Id = static_cast<ULONG>(s->modes.size());
  s->pinned = m->Id;
  s->modes.push_back(std::move(m));
}

// Returns a copy and adds no hold, so looking at the mode does not change outstanding.
std::optional<D3DKMDT_VIDPN_SOURCE_MODE> VidPn::pinnedSourceMode(UINT source) const {
  auto it = impl_->sources.find(source);
  if (it == impl_->sources.end()) return std::nullopt;
  const SM* m = it->second->pinnedMode();
  if (!m) return std::nullopt;
  return *m;
}

// Returns to 0 when the driver has released or passed on everything it acquired or created. Path
// copies count one each, and the sets add their own totals.
int VidPn::outstanding() const {
  int n = static_cast<int>(impl_->heldPaths.size());
  for (auto& s : impl_->sourceSets) n += s->outstanding();
  for (auto& s : impl_->targetSets) n += s->outstanding();
  return n;
}

std::vector<std::string> VidPn::misuse() const { return impl_->faults.misuse; }

// The name is not checked, so one that no callback looks up just stays queued. Source and target
// sets share names such as pfnAddMode, and whichever kind is called first takes the failure.
void VidPn::failNext(const std::string& function, NTSTATUS status) { impl_->faults.next[function] = status; }

// ---- monitor source mode set.
struct MonitorModeSet::Impl {
  std::vector<std::unique_ptr<D3DKMDT_MONITOR_SOURCE_MODE>> modes;
  // Modes the driver has created but neither added nor released, keyed by the address it was
  // given.
  std::map<const D3DKMDT_MONITOR_SOURCE_MODE*, std::unique_ptr<D3DKMDT_MONITOR_SOURCE_MODE>> created;
  VidPnFaults faults;
};

namespace {

using MM = D3DKMDT_MONITOR_SOURCE_MODE;

// Here the handle is the MonitorModeSet itself, and the registry check again comes before the
// object is used.
MonitorModeSet::Impl* monitorOf(D3DKMDT_HMONITORSOURCEMODESET h) {
  auto* m = reinterpret_cast<MonitorModeSet*>(h);
  return live(m) ? &m->impl() : nullptr;
}

NTSTATUS mCreate(D3DKMDT_HMONITORSOURCEMODESET h, MM** out) {
  auto* impl = monitorOf(h);
  if (!impl || !out) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnCreateNewModeInfo");
  auto m = std::make_unique<MM>();
  std::memset(m.get(), 0, sizeof(MM));
  *out = m.get();
  impl->created[m.get()] = std::move(m);
  return STATUS_SUCCESS;
}

NTSTATUS mAdd(D3DKMDT_HMONITORSOURCEMODESET h, const MM* m) {
  auto* impl = monitorOf(h);
  if (!impl || !m) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnAddMode");
  // Only a mode this set created and still waits for can be added, so adding one twice is misuse.
  auto it = impl->created.find(m);
  if (it == impl->created.end()) {
    impl->faults.misuse.push_back("pfnAddMode of a monitor mode this set did not create");
    return STATUS_INVALID_PARAMETER;
  }
  // The kernel keys monitor modes by their signal; origin and preference do not make a new one.
  for (auto& e : impl->modes)
    if (std::memcmp(&e->VideoSignalInfo, &m->VideoSignalInfo, sizeof m->VideoSignalInfo) == 0)
      return STATUS_GRAPHICS_MODE_ALREADY_IN_MODESET;
  // Ownership passes to the set and the Id becomes the next index. A refused duplicate does not
  // get this far and still has to be released.
  auto owned = std::move(it->second);
  impl->created.erase(it);
  owned->Id = static_cast<ULONG>(impl->modes.size());
  impl->modes.push_back(std::move(owned));
  return STATUS_SUCCESS;
}

NTSTATUS mRelease(D3DKMDT_HMONITORSOURCEMODESET h, const MM* m) {
  auto* impl = monitorOf(h);
  if (!impl || !m) return STATUS_INVALID_PARAMETER;
  FAULT(impl, "pfnReleaseModeInfo");
  // Only created modes can be released, since this interface has no call that acquires one.
  // Releasing a mode after a successful add is therefore misuse.
  if (impl->created.erase(m)) return STATUS_SUCCESS;
  impl->faults.misuse.push_back("pfnReleaseModeInfo of a monitor mode that is not held");
  return STATUS_INVALID_PARAMETER;
}
#undef FAULT

const DXGK_MONITORSOURCEMODESET_INTERFACE kMonitorInterface{mCreate, mAdd, mRelease};

}  // namespace

MonitorModeSet::MonitorModeSet() : impl_(std::make_unique<Impl>()) { enroll(this); }
// Taking the address out of the registry makes later calls with this handle fail their check.
MonitorModeSet::~MonitorModeSet() { withdraw(this); }

const DXGK_MONITORSOURCEMODESET_INTERFACE* MonitorModeSet::interface() { return &kMonitorInterface; }

// Puts a mode in place before the driver runs. It is not counted as outstanding, but an added mode
// with the same signal is then refused as a duplicate.
void MonitorModeSet::preload(const D3DKMDT_MONITOR_SOURCE_MODE& mode) {
  auto m = std::make_unique<MM>(mode);
  m->Id = static_cast<ULONG>(impl_->modes.size());
  impl_->modes.push_back(std::move(m));
}

std::vector<D3DKMDT_MONITOR_SOURCE_MODE> MonitorModeSet::modes() const {
  std::vector<MM> out;
  for (auto& m : impl_->modes) out.push_back(*m);
  return out;
}

// Only modes still waiting to be added or released count, since monitor modes are not handed out
// again.
int MonitorModeSet::outstanding() const { return static_cast<int>(impl_->created.size()); }
std::vector<std::string> MonitorModeSet::misuse() const { return impl_->faults.misuse; }
void MonitorModeSet::failNext(const std::string& function, NTSTATUS status) { impl_->faults.next[function] = status; }

}  // namespace guestharness
