#pragma once
// The snapshots of a VM as a forest: a parent map that always stands (missing metadata filled
// in by name order, dead links, self-links and cycles cut), the tree built from it, subtree and
// path questions, and which snapshot actions are allowed at a moment. Pure functions of the
// entries given; nothing is cached. Every walk is iterative, so chains of any depth are safe.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/library/SnapshotInfo.h"

namespace kelto {

struct SnapshotNode {
  SnapshotEntry entry;
  std::vector<SnapshotNode> children;  // ascending by folder name

  SnapshotNode() = default;
  SnapshotNode(SnapshotEntry entry) : entry(std::move(entry)) {}
  SnapshotNode(SnapshotNode&&) = default;
  SnapshotNode& operator=(SnapshotNode&&) = default;
  SnapshotNode(const SnapshotNode&) = default;
  SnapshotNode& operator=(const SnapshotNode&) = default;
  // Tears deep chains down without recursion.
  ~SnapshotNode();

  bool operator==(const SnapshotNode& other) const;
};

namespace SnapshotTree {

using ParentMap = std::map<std::string, std::optional<std::string>>;

ParentMap resolvedParents(const std::vector<SnapshotEntry>& entries);
std::vector<SnapshotNode> build(const std::vector<SnapshotEntry>& entries);
std::optional<std::string> parentAfterDeleting(const std::string& name, const std::vector<SnapshotEntry>& entries);
// The snapshot and all its descendants, descendants first (post-order, children ascending).
std::vector<std::string> subtree(const std::string& name, const std::vector<SnapshotEntry>& entries);
// From the root down to the snapshot.
std::vector<std::string> path(const std::string& name, const std::vector<SnapshotEntry>& entries);

}  // namespace SnapshotTree

// "delete" is spelt with an underscore because the word is reserved.
enum class SnapshotAction { take, revert, delete_, deleteSubtree, rename, editNotes };

namespace SnapshotActions {

inline constexpr SnapshotAction allCases[] = {SnapshotAction::take,          SnapshotAction::revert,
                                              SnapshotAction::delete_,        SnapshotAction::deleteSubtree,
                                              SnapshotAction::rename,        SnapshotAction::editNotes};

std::optional<std::string> blockedReason(SnapshotAction action, const std::optional<SnapshotEntry>& selection,
                                         bool vmActive, bool suspended, int64_t childCount);
inline bool isEnabled(SnapshotAction action, const std::optional<SnapshotEntry>& selection, bool vmActive,
                      bool suspended, int64_t childCount) {
  return !blockedReason(action, selection, vmActive, suspended, childCount);
}

}  // namespace SnapshotActions
}  // namespace kelto
