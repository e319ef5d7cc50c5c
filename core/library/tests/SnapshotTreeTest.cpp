// The parent map with its repairs, the tree, subtree and path, re-linking before a deletion,
// editing a snapshot and the actions' blocked reasons.
#include <gtest/gtest.h>

#include "core/library/KeltoCoreError.h"
#include "core/library/SnapshotTree.h"
#include "core/library/tests/SnapshotTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Entries from a short notation: "name" has no metadata, "name>parent" names its parent,
// "name>" has metadata without a parent.
std::vector<SnapshotEntry> entries(const std::vector<std::string>& lines) {
  std::vector<SnapshotEntry> list;
  for (const auto& line : lines) {
    auto arrow = line.find('>');
    std::string name = line.substr(0, arrow);
    std::optional<SnapshotInfo> info;
    // The two forms without a parent differ: "A" leaves the info empty, so the tree may pick a
    // parent for it, while "A>" has info that names none and makes A a root.
    if (arrow != std::string::npos) {
      info = SnapshotInfo{};
      if (arrow + 1 < line.size()) info->parent = line.substr(arrow + 1);
    }
    // Entries keep the order given, so a test can pass them unsorted. The "/s/" paths are only
    // labels here.
    list.push_back(SnapshotEntry{VMSnapshot(name, "/s/" + name), info});
  }
  return list;
}

std::string describe(const SnapshotTree::ParentMap& parents) {
  std::string out;
  // A root prints as "-", and each item ends in a space, the last one too. The expected strings
  // rely on the map running in name order.
  for (const auto& [name, parent] : parents) out += name + ":" + parent.value_or("-") + " ";
  return out;
}

TEST(SnapshotTreeTest, ResolvedParentsTable) {
  struct Case {
    std::vector<std::string> entries;
    std::string parents;
  };
  // An entry without metadata hangs under the name before it; one naming itself or an unlisted
  // parent becomes a root. The loop rows fit a check in name order, where a name whose upward walk
  // runs into a loop loses its own link. With A>B, B>C, C>B, A is cut first, then B, and C keeps
  // B. With D>B instead of A, B is already cut when D is checked, so D keeps its parent.
  const Case cases[] = {
      {{"C", "A", "B"}, "A:- B:A C:B "},
      {{"A>", "B>gone"}, "A:- B:- "},
      {{"A>A"}, "A:- "},
      {{"A>B", "B>A"}, "A:- B:A "},
      {{"A>B", "B>C", "C>B"}, "A:- B:- C:B "},
      {{"B>C", "C>B", "D>B"}, "B:- C:B D:B "},
      // Without metadata, C hangs under its predecessor B although B sits on another branch.
      {{"A>", "B>A", "B2>A", "C"}, "A:- B:A B2:A C:B2 "},
      {{"A>", "B", "C>A"}, "A:- B:A C:A "},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(SnapshotTree::resolvedParents(entries(c.entries))), c.parents);
}

TEST(SnapshotTreeTest, BuildSubtreePathAndParent) {
  // The list is out of name order on purpose: C comes before B here, yet B must be the first child
  // of A.
  auto list = entries({"D>B", "C>A", "B>A", "A>", "E>"});
  auto roots = SnapshotTree::build(list);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].entry.name(), "A");
  ASSERT_EQ(roots[0].children.size(), 2u);
  EXPECT_EQ(roots[0].children[0].entry.name(), "B");
  EXPECT_EQ(roots[0].children[0].children.at(0).entry.name(), "D");
  EXPECT_EQ(roots[0].children[1].entry.name(), "C");
  EXPECT_EQ(roots[1].entry.name(), "E");
  EXPECT_TRUE(roots[1].children.empty());
  EXPECT_EQ(roots, SnapshotTree::build(list));
  // Only D moves, from B to C. The roots and their direct children keep their names, so equality
  // must compare deeper levels to notice.
  EXPECT_FALSE(roots == SnapshotTree::build(entries({"D>C", "C>A", "B>A", "A>", "E>"})));

  using V = std::vector<std::string>;
  // Children come before their parent, so deleting in this order reaches A last. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(SnapshotTree::subtree("A", list), (V{"D", "B", "C", "A"}));
  EXPECT_EQ(SnapshotTree::subtree("C", list), V{"C"});
  EXPECT_EQ(SnapshotTree::subtree("X", list), V{});
  EXPECT_EQ(SnapshotTree::path("D", list), (V{"A", "B", "D"}));
  EXPECT_EQ(SnapshotTree::path("A", list), V{"A"});
  EXPECT_EQ(SnapshotTree::path("X", list), V{});
  // An empty result stands for both a root and an unknown name, so a caller cannot tell the two
  // apart from it.
  EXPECT_EQ(SnapshotTree::parentAfterDeleting("D", list), "B");
  EXPECT_EQ(SnapshotTree::parentAfterDeleting("A", list), std::nullopt);
  EXPECT_EQ(SnapshotTree::parentAfterDeleting("X", list), std::nullopt);
}

TEST(SnapshotTreeTest, DeepChainsAndLongCyclesStayIterative) {
  // 20,000 snapshots without metadata form one chain; recursion would run out of stack.
  std::vector<std::string> lines;
  // The longest text, "019999>000000", takes 13 characters and the closing zero, which fits in 16.
  char name[16];
  for (int i = 0; i < 20000; ++i) {
    // Zero padding makes name order equal number order; without it "10" would sort before "2" and
    // the chain would link differently.
    std::snprintf(name, sizeof name, "%06d", i);
    lines.push_back(name);
  }
  auto chain = entries(lines);
  auto roots = SnapshotTree::build(chain);
  ASSERT_EQ(roots.size(), 1u);
  // Points into roots, which must stay unchanged during the walk. Depth starts at 1 because the
  // root counts.
  const SnapshotNode* deepest = &roots[0];
  size_t depth = 1;
  while (!deepest->children.empty()) deepest = &deepest->children[0], ++depth;
  EXPECT_EQ(depth, 20000u);
  EXPECT_EQ(deepest->entry.name(), "019999");
  // Comparison has to cope with this depth too, and so does destruction, both of the temporary
  // tree here and of roots at the end of the test.
  EXPECT_TRUE(roots == SnapshotTree::build(chain));
  auto all = SnapshotTree::subtree("000000", chain);
  ASSERT_EQ(all.size(), 20000u);
  EXPECT_EQ(all.front(), "019999");
  EXPECT_EQ(SnapshotTree::path("019999", chain).size(), 20000u);

  // One cycle through every name: only the first name loses its link.
  std::vector<std::string> ring;
  for (int i = 0; i < 20000; ++i) {
    // The remainder closes the ring: 19999 names 000000 as its parent.
    std::snprintf(name, sizeof name, "%06d>%06d", i, (i + 1) % 20000);
    ring.push_back(name);
  }
  auto parents = SnapshotTree::resolvedParents(entries(ring));
  EXPECT_EQ(parents.at("000000"), std::nullopt);
  EXPECT_EQ(parents.at("000001"), "000002");
  EXPECT_EQ(parents.at("019999"), "000000");
}

TEST(SnapshotTreeTest, RelinkBeforeDeleting) {
  ScopedTimeZone zone("Europe/Istanbul");
  base::testing::ScratchDir dir("kelto-snapshots");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  // Metadata without a parent makes a the root. b and d name their parents, and c finds b only as
  // its predecessor, so both kinds of child are covered.
  auto a = makeSnapshotFolder(bundle, "2025-03-01_10-00-00", R"({"notes":"a"})");
  auto b = makeSnapshotFolder(bundle, "2025-03-02_10-00-00", parentJSON(a.name));
  auto c = makeSnapshotFolder(bundle, "2025-03-03_10-00-00");  // no metadata: hangs under b
  auto d = makeSnapshotFolder(bundle, "2025-03-04_10-00-00", R"({"notes":"keep","displayName":"D","parent":")" + b.name + R"("})");
  bundle.setCurrentSnapshotName(b.name);

  // This runs while b is still listed, because its children and its parent are read from the tree.
  // Without it, d would name a missing parent after the deletion and become a root instead of
  // moving to a.
  bundle.relinkChildren(b);
  // c had no metadata, so a file is created and its date taken from the folder name: 10:00 in
  // Istanbul is 07:00 UTC. d below already had a file, and its missing date stays missing.
  EXPECT_EQ(SnapshotInfo::load(c.url), (SnapshotInfo{std::nullopt, "", utc(2025, 3, 3, 7, 0, 0), a.name, std::nullopt}));
  EXPECT_EQ(SnapshotInfo::load(d.url), (SnapshotInfo{"D", "keep", std::nullopt, a.name, std::nullopt}));
  EXPECT_EQ(bundle.currentSnapshotName(), a.name);
  EXPECT_EQ(SnapshotInfo::load(a.url)->notes, "a") << "the parent itself is not rewritten";

  // A current root with children: the children become roots, the marker empties.
  bundle.relinkChildren(a);
  // Looks at the raw text because loading treats a missing key and a null alike. The file itself
  // must stay: without metadata, c would hang under its predecessor again.
  EXPECT_EQ(readFile(c.url + "/snapshot.json").find("parent"), std::string::npos);
  EXPECT_EQ(SnapshotInfo::load(d.url)->parent, std::nullopt);
  EXPECT_EQ(readFile(bundle.currentSnapshotMarkerURL()), "");
  EXPECT_EQ(bundle.currentSnapshotName(), std::nullopt);

  bundle.relinkChildren(VMSnapshot("unlisted", bundle.snapshotsURL() + "/unlisted"));  // does nothing, throws nothing
}

TEST(SnapshotTreeTest, UpdateSnapshot) {
  ScopedTimeZone zone("UTC");
  base::testing::ScratchDir dir("kelto-snapshots");
  VMBundle bundle(dir / "Win.vm", VMConfig());
  auto a = makeSnapshotFolder(bundle, "2025-03-01_10-00-00", R"({"notes":"eski","displayName":"İlk"})");
  auto b = makeSnapshotFolder(bundle, "2025-03-02_10-00-00");

  auto fails = [&](const VMSnapshot& s, std::optional<std::string> name, std::optional<std::string> notes) {
    try {
      bundle.updateSnapshot(s, name, notes);
    } catch (const KeltoCoreError& e) {
      return e.description();
    }
    // The lambda's return type is deduced, so this must be a std::string like the description
    // above. The text makes a missing exception show up as a plain mismatch.
    return std::string("no error");
  };
  // An empty optional leaves a field as it is, while an empty string is a new value and has to
  // pass the naming rules.
  EXPECT_EQ(fails(a, "", std::nullopt), "Ad boş olamaz.");
  EXPECT_EQ(fails(a, std::nullopt, std::string(2001, 'x')), "Açıklama en fazla 2000 karakter olabilir.");
  EXPECT_EQ(fails(VMSnapshot("yok", bundle.snapshotsURL() + "/yok"), "x", std::nullopt), "Anlık görüntü bulunamadı: yok");
  EXPECT_EQ(SnapshotInfo::load(a.url)->displayName, "İlk") << "nothing written on failure";

  // Notes keep their outer spaces, whereas the name in the next update is trimmed before it is
  // stored.
  bundle.updateSnapshot(a, std::nullopt, " yeni not ");
  EXPECT_EQ(SnapshotInfo::load(a.url), (SnapshotInfo{"İlk", " yeni not ", std::nullopt, std::nullopt, std::nullopt}));
  bundle.updateSnapshot(a, "  Temiz \n", std::nullopt);
  EXPECT_EQ(SnapshotInfo::load(a.url)->displayName, "Temiz");

  bundle.updateSnapshot(b, "Sonra", std::nullopt);
  // Editing b creates its first metadata file, which must record the parent it had only by
  // position. With just a name in the file, b would turn into a root.
  EXPECT_EQ(SnapshotInfo::load(b.url), (SnapshotInfo{"Sonra", "", utc(2025, 3, 2, 10, 0, 0), a.name, std::nullopt}));
}

TEST(SnapshotActionTest, BlockedReasons) {
  std::optional<SnapshotEntry> some = SnapshotEntry{VMSnapshot("s", "/s"), std::nullopt};
  std::optional<SnapshotEntry> none;
  const char* select = "Bir anlık görüntü seçin.";
  struct Case {
    SnapshotAction action;
    bool selected, active, suspended;
    int64_t children;
    std::optional<std::string> reason;
  };
  // A missing selection is reported first, except for take, which needs none. A running machine is
  // reported before a suspended one, and both block only take and revert. Deleting a subtree also
  // needs at least one child, while a plain delete ignores the count.
  const Case cases[] = {
      {SnapshotAction::take, false, false, false, 0, std::nullopt},
      {SnapshotAction::take, false, true, true, 0, "VM çalışırken elle anlık görüntü alınamaz — önce kapatın."},
      {SnapshotAction::take, true, false, true, 0, "VM askıda — önce devam ettirip kapatın."},
      {SnapshotAction::revert, false, true, false, 0, select},
      {SnapshotAction::revert, true, true, true, 0, "VM çalışırken geri dönülemez — önce kapatın."},
      {SnapshotAction::revert, true, false, true, 0,
       "VM askıda — geri dönmek askı kaydını geçersiz kılar; önce devam ettirip kapatın."},
      {SnapshotAction::revert, true, false, false, 0, std::nullopt},
      {SnapshotAction::delete_, false, false, false, 3, select},
      {SnapshotAction::delete_, true, true, true, 0, std::nullopt},
      {SnapshotAction::deleteSubtree, false, false, false, 0, select},
      {SnapshotAction::deleteSubtree, true, false, false, 0, "Bu görüntünün sonraki görüntüsü yok."},
      {SnapshotAction::deleteSubtree, true, true, true, 1, std::nullopt},
      {SnapshotAction::rename, false, false, false, 0, select},
      {SnapshotAction::rename, true, true, true, 0, std::nullopt},
      {SnapshotAction::editNotes, false, false, false, 0, select},
      {SnapshotAction::editNotes, true, true, false, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto selection = c.selected ? some : none;
    EXPECT_EQ(SnapshotActions::blockedReason(c.action, selection, c.active, c.suspended, c.children), c.reason)
        << static_cast<int>(c.action);
    // The enabled state must agree with the reason in every row, so a disabled action can explain
    // itself.
    EXPECT_EQ(SnapshotActions::isEnabled(c.action, selection, c.active, c.suspended, c.children), !c.reason);
  }
}

}  // namespace
}  // namespace kelto
