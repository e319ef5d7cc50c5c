// The list orders: names with numbers, ties by folder, state ranks and last use.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "core/library/VMLibrarySort.h"
#include "core/library/tests/SnapshotTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

// Builds the bundle in memory only; the sort tests need a name and a folder path, not files.
VMBundle vm(const std::string& name, const std::string& folder) {
  VMConfig config;
  config.name = name;
  return VMBundle(folder, config);
}

// Reduces a list to its folders, which stay unique where names are equal or differ only in case,
// so the expected order is unambiguous.
std::vector<std::string> folders(const std::vector<VMBundle>& list) {
  std::vector<std::string> out;
  for (const auto& b : list) out.push_back(b.url);
  return out;
}

TEST(VMLibrarySortTest, OrdersAndTheirRawValues) {
  using namespace VMSortOrders;
  EXPECT_EQ(fromRawValue("lastUsed"), VMSortOrder::lastUsed);
  EXPECT_EQ(fromRawValue("LastUsed"), std::nullopt);
  EXPECT_EQ(fromRawValue(""), std::nullopt);
  std::vector<std::string> titles;
  // Checks that each raw value leads back to its order, and collects the titles in the sequence of
  // allCases, which the comparison below then fixes.
  for (auto order : allCases) {
    EXPECT_EQ(fromRawValue(rawValue(order)), order);
    titles.push_back(title(order));
  }
  EXPECT_EQ(titles, (std::vector<std::string>{"Ada Göre", "Duruma Göre", "Son Kullanıma Göre"}));
}

TEST(VMLibrarySortTest, NameStateAndLastUse) {
  std::vector<VMBundle> list = {vm("VM 10", "/a"), vm("VM 2", "/b"), vm("dev", "/d2"), vm("Dev", "/d1"),
                                vm("Arch", "/c"), vm("Zeta", "/z")};
  // Numbers inside names compare by value, so VM 2 comes before VM 10. "dev" and "Dev" tie and are
  // settled by folder, /d1 before /d2. Passing nullptr twice shows that this order asks for
  // neither state nor last use.
  EXPECT_EQ(folders(VMLibrarySort::sorted(list, VMSortOrder::name, nullptr, nullptr)),
            (std::vector<std::string>{"/c", "/d1", "/d2", "/b", "/a", "/z"}));

  std::map<std::string, RunnerProcessState> states = {{"/a", RunnerProcessState::stopped},      {"/b", RunnerProcessState::restarting},
                                               {"/c", RunnerProcessState::external},     {"/d1", RunnerProcessState::paused},
                                               {"/d2", RunnerProcessState::shuttingDown}, {"/z", RunnerProcessState::running}};
  auto stateOf = [&](const VMBundle& b) { return states.at(b.url); };
  // Against the name order only /z moves: running ranks ahead of paused, shutting down, restarting
  // and stopped, although Zeta is last by name.
  EXPECT_EQ(folders(VMLibrarySort::sorted(list, VMSortOrder::state, stateOf, nullptr)),
            (std::vector<std::string>{"/c", "/z", "/d1", "/d2", "/b", "/a"}));

  SnapshotTime t0 = utc(2025, 1, 1, 0, 0, 0);
  std::map<std::string, std::optional<SnapshotTime>> used = {{"/a", t0 + std::chrono::hours(1)}, {"/b", std::nullopt},
                                                             {"/c", std::nullopt},               {"/d1", t0},
                                                             {"/d2", t0},                        {"/z", std::nullopt}};
  auto usedOf = [&](const VMBundle& b) { return used.at(b.url); };
  // The newest use comes first. /d1 and /d2 share one time and fall back to name and folder.
  // Bundles never used go to the end, in name order among themselves: Arch, VM 2, Zeta.
  EXPECT_EQ(folders(VMLibrarySort::sorted(list, VMSortOrder::lastUsed, nullptr, usedOf)),
            (std::vector<std::string>{"/a", "/d1", "/d2", "/c", "/b", "/z"}));

  // One bundle: returned as it is, without asking for anything.
  int calls = 0;
  // Counts the state lookups, so the test can show that lists of one or none cause no such work.
  auto counting = [&](const VMBundle&) {
    ++calls;
    return RunnerProcessState::running;
  };
  EXPECT_EQ(VMLibrarySort::sorted({list[0]}, VMSortOrder::state, counting, nullptr).size(), 1u);
  EXPECT_TRUE(VMLibrarySort::sorted({}, VMSortOrder::state, counting, nullptr).empty());
  EXPECT_EQ(calls, 0);
}

TEST(VMLibrarySortTest, LastUsedDateIsTheNewerOfLogAndPreview) {
  base::testing::ScratchDir dir("kelto-sort");
  VMBundle bundle = vm("Win", dir / "Win.vm");
  ::mkdir(bundle.url.c_str(), 0755);
  // The folder exists but holds neither log nor preview, which gives no date rather than the
  // folder's own.
  EXPECT_EQ(VMLibrarySort::lastUsedDate(bundle), std::nullopt);
  auto touch = [](const std::string& path, time_t seconds) {
    // Written before the times are set, since writing would move the modification time to now.
    writeFile(path, "x");
    // The first entry is the access time, the second the modification time. Zero nanoseconds let
    // the comparison with whole seconds be exact.
    struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, 0);
  };
  touch(bundle.logURL(), 1000000);
  EXPECT_EQ(VMLibrarySort::lastUsedDate(bundle), std::chrono::system_clock::from_time_t(1000000));
  touch(bundle.previewURL(), 2000000);
  EXPECT_EQ(VMLibrarySort::lastUsedDate(bundle), std::chrono::system_clock::from_time_t(2000000));
  // The log overtakes the preview again, so the result follows the newer file and not a fixed
  // preference for one of them.
  touch(bundle.logURL(), 3000000);
  EXPECT_EQ(VMLibrarySort::lastUsedDate(bundle), std::chrono::system_clock::from_time_t(3000000));
}

}  // namespace
}  // namespace kelto
