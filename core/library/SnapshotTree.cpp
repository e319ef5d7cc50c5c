/*
 * Works out how snapshots descend from one another and applies edits that must keep that descent
 * intact. resolvedParents is the base: it turns the entries into a map where every parent is a
 * listed name and no chain loops, and build, subtree and path rely on both properties. Walks use
 * explicit stacks or loops, so depth costs heap memory and not call stack. relinkChildren and, for
 * a snapshot without metadata, updateSnapshot take the parent they write from the same map.
 */
#include "core/library/SnapshotTree.h"

#include <algorithm>
#include <set>

#include "core/library/KeltoCoreError.h"
#include "core/library/LibraryText.h"
#include "core/library/VMBundle.h"

namespace kelto {

// Left to the default, destroying a chain would nest destructor calls level by level. Here the
// children move to a flat list first, so when a node dies its own list is empty and its destructor
// has nothing left to walk.
SnapshotNode::~SnapshotNode() {
  std::vector<SnapshotNode> pending = std::move(children);
  while (!pending.empty()) {
    SnapshotNode last = std::move(pending.back());
    pending.pop_back();
    for (auto& child : last.children) pending.push_back(std::move(child));
    last.children.clear();
  }
}

bool SnapshotNode::operator==(const SnapshotNode& other) const {
  std::vector<std::pair<const SnapshotNode*, const SnapshotNode*>> pending{{this, &other}};
  while (!pending.empty()) {
    auto [a, b] = pending.back();
    pending.pop_back();
    if (!(a->entry == b->entry) || a->children.size() != b->children.size()) return false;
    for (size_t i = 0; i < a->children.size(); ++i) pending.emplace_back(&a->children[i], &b->children[i]);
  }
  return true;
}

namespace SnapshotTree {
namespace {

using Children = std::map<std::string, std::vector<std::string>>;

// Children of each name, ascending (the map's keys are visited in ascending order).
Children childrenOf(const ParentMap& parents) {
  Children children;
  for (const auto& [name, parent] : parents)
    if (parent) children[*parent].push_back(name);
  return children;
}

// Each stack item holds a name and the index of its next child to visit; a name is emitted once
// that index reaches the end. With a holding b and c, the order is b, c, a. The walk ends only if
// children has no cycle, which resolvedParents ensures.
std::vector<std::string> postOrder(const std::string& root, const Children& children) {
  std::vector<std::string> order;
  static const std::vector<std::string> none;
  auto kids = [&](const std::string& name) -> const std::vector<std::string>& {
    auto it = children.find(name);
    return it == children.end() ? none : it->second;
  };
  std::vector<std::pair<std::string, size_t>> stack{{root, 0}};
  while (!stack.empty()) {
    auto& [name, next] = stack.back();
    const auto& list = kids(name);
    if (next < list.size()) {
      // Copied and counted before the emplace, which may reallocate the stack and leave name and
      // next dangling.
      std::string child = list[next++];
      stack.emplace_back(std::move(child), 0);
    } else {
      order.push_back(name);
      stack.pop_back();
    }
  }
  return order;
}

}  // namespace

ParentMap resolvedParents(const std::vector<SnapshotEntry>& entries) {
  std::map<std::string, const SnapshotEntry*> byName;
  for (const auto& entry : entries) byName.emplace(entry.name(), &entry);
  ParentMap parents;
  const std::string* previous = nullptr;
  for (const auto& [name, entry] : byName) {
    std::optional<std::string> parent;
    // A snapshot without readable metadata hangs under the one before it by name: if 2 of 1, 2, 3
    // has none, its parent is 1. One with metadata whose parent is absent, not listed or itself
    // becomes a root.
    if (!entry->info) {
      if (previous) parent = *previous;
    } else if (entry->info->parent && *entry->info->parent != name && byName.count(*entry->info->parent)) {
      parent = entry->info->parent;
    }
    parents.emplace(name, parent);
    previous = &name;
  }
  // Cut cycles in ascending order. Cuts only remove links, so a name once seen to end at a root
  // keeps ending there; remembering those keeps long chains linear.
  std::set<std::string> reachesRoot;
  for (auto& [name, parent] : parents) {
    // With a and b naming each other, the walk from a goes to b and meets a again, so a loses its
    // parent and becomes a root; the later walk from b stops at a, and b stays its child. Holding
    // the whole walk in seen ends it even when the loop does not include the starting name.
    std::set<std::string> seen{name};
    std::vector<const std::string*> walked;
    const std::optional<std::string>* link = &parent;
    bool cut = false;
    while (*link) {
      const std::string& next = **link;
      if (reachesRoot.count(next)) break;
      if (!seen.insert(next).second) {
        cut = true;
        break;
      }
      walked.push_back(&next);
      link = &parents.at(next);
    }
    if (cut) {
      parent.reset();
      reachesRoot.insert(name);
    } else {
      reachesRoot.insert(name);
      for (const auto* n : walked) reachesRoot.insert(*n);
    }
  }
  return parents;
}

std::vector<SnapshotNode> build(const std::vector<SnapshotEntry>& entries) {
  ParentMap parents = resolvedParents(entries);
  Children children = childrenOf(parents);
  std::map<std::string, const SnapshotEntry*> byName;
  for (const auto& entry : entries) byName.emplace(entry.name(), &entry);
  std::vector<SnapshotNode> roots;
  for (const auto& [name, parent] : parents) {
    if (parent) continue;
    // Post-order builds every child before its parent takes it.
    std::map<std::string, SnapshotNode> built;
    for (const auto& member : postOrder(name, children)) {
      SnapshotNode node(*byName.at(member));
      auto it = children.find(member);
      if (it != children.end())
        for (const auto& child : it->second) {
          auto done = built.find(child);
          // The child is moved out and its emptied slot erased, so after the last member only the
          // root is left in built.
          node.children.push_back(std::move(done->second));
          built.erase(done);
        }
      built.emplace(member, std::move(node));
    }
    roots.push_back(std::move(built.at(name)));
  }
  return roots;
}

// Nothing is returned both for a root and for a name that is not listed.
std::optional<std::string> parentAfterDeleting(const std::string& name, const std::vector<SnapshotEntry>& entries) {
  auto parents = resolvedParents(entries);
  auto it = parents.find(name);
  return it == parents.end() ? std::nullopt : it->second;
}

std::vector<std::string> subtree(const std::string& name, const std::vector<SnapshotEntry>& entries) {
  auto parents = resolvedParents(entries);
  if (!parents.count(name)) return {};
  return postOrder(name, childrenOf(parents));
}

std::vector<std::string> path(const std::string& name, const std::vector<SnapshotEntry>& entries) {
  auto parents = resolvedParents(entries);
  if (!parents.count(name)) return {};
  std::vector<std::string> reversed{name};
  for (auto parent = parents.at(name); parent; parent = parents.at(*parent)) reversed.push_back(*parent);
  return {reversed.rbegin(), reversed.rend()};
}

}  // namespace SnapshotTree

namespace SnapshotActions {

// Returns the message for the first obstacle, or nothing when the action is allowed. Taking a
// snapshot needs no selection, and deleting, renaming or editing notes depends on neither vmActive
// nor suspended.
std::optional<std::string> blockedReason(SnapshotAction action, const std::optional<SnapshotEntry>& selection,
                                         bool vmActive, bool suspended, int64_t childCount) {
  const char* select = "Bir anlık görüntü seçin.";
  switch (action) {
    case SnapshotAction::take:
      if (vmActive) return "VM çalışırken elle anlık görüntü alınamaz — önce kapatın.";
      if (suspended) return "VM askıda — önce devam ettirip kapatın.";
      return std::nullopt;
    case SnapshotAction::revert:
      if (!selection) return select;
      if (vmActive) return "VM çalışırken geri dönülemez — önce kapatın.";
      if (suspended) return "VM askıda — geri dönmek askı kaydını geçersiz kılar; önce devam ettirip kapatın.";
      return std::nullopt;
    case SnapshotAction::deleteSubtree:
      if (!selection) return select;
      if (childCount == 0) return "Bu görüntünün sonraki görüntüsü yok.";
      return std::nullopt;
    case SnapshotAction::delete_:
    case SnapshotAction::rename:
    case SnapshotAction::editNotes:
      if (!selection) return select;
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace SnapshotActions

// Must run while the snapshot is still listed, since its parent is looked up there and an unknown
// name returns without a change. With A, B and C in a chain, relinking for B writes A as the
// parent of C; for a root, the children become roots.
void VMBundle::relinkChildren(const VMSnapshot& snapshot) const {
  auto entries = snapshotEntries();
  auto parents = SnapshotTree::resolvedParents(entries);
  auto it = parents.find(snapshot.name);
  if (it == parents.end()) return;
  std::optional<std::string> newParent = it->second;
  for (const auto& entry : entries) {
    // Children are found in the resolved map, so one that hangs here only by name order counts too
    // and gets a file that states its new parent.
    if (entry.name() == snapshot.name || parents.at(entry.name()) != snapshot.name) continue;
    SnapshotInfo info = entry.info.value_or(SnapshotInfo{std::nullopt, "", entry.snapshot.date(), std::nullopt, std::nullopt});
    info.parent = newParent;
    try {
      info.save(entry.snapshot.url);
    } catch (const std::exception&) {
      // A child left unwritten becomes a root (or hangs under its predecessor); the tree stands.
    }
  }
  // The current snapshot moves to the parent as well; with no parent, an empty marker is written.
  if (currentSnapshotName() == snapshot.name) setCurrentSnapshotName(newParent);
}

// An argument left empty keeps its stored value. Both are checked before anything is read or
// written, so a refused edit changes nothing.
void VMBundle::updateSnapshot(const VMSnapshot& snapshot, const std::optional<std::string>& displayName,
                              const std::optional<std::string>& notes) const {
  if (displayName)
    if (auto error = SnapshotNaming::nameError(*displayName)) throw KeltoCoreError(*error);
  if (notes)
    if (auto error = SnapshotNaming::notesError(*notes)) throw KeltoCoreError(*error);
  auto entries = snapshotEntries();
  auto found = std::find_if(entries.begin(), entries.end(),
                            [&](const SnapshotEntry& e) { return e.name() == snapshot.name; });
  if (found == entries.end()) throw KeltoCoreError("Anlık görüntü bulunamadı: " + snapshot.name);
  SnapshotInfo info;
  if (found->info) {
    info = *found->info;
  } else {
    info.createdAt = snapshot.date();
    // Once a file exists, name order no longer supplies a parent, so the inferred one is written
    // down; without it the snapshot would turn into a root.
    info.parent = SnapshotTree::resolvedParents(entries).at(snapshot.name);
  }
  if (displayName) info.displayName = text::trimWhitespaceAndNewlines(*displayName);
  if (notes) info.notes = *notes;
  info.save(snapshot.url);
}

}  // namespace kelto
