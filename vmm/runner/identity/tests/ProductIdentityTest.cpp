/*
 * Tests the settings copy in three steps and then the choice of the application path. The plan is
 * compared as plain JSON, run is tried on a store in memory, and then on files written by a child
 * process. The path choice gets its files and registrations through functions that look into fixed
 * tables, so what is installed on the host has no effect.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/testing/ScratchDir.h"
#include "vmm/runner/identity/ProductIdentity.h"

namespace davoz {
namespace {

using Json = nlohmann::json;
using LegacyDefaultsMigration::flagKey;

TEST(LegacyDefaultsMigration, Plan) {
  // An expected nullopt means that nothing is to be written, which differs from a result holding
  // only the flag.
  struct Case {
    const char* name;
    std::optional<Json> legacy;
    Json current;
    std::optional<Json> expected;
  };
  // In the first case theme exists on both sides, so only volume and the flag are planned. In the
  // second the flag is false, yet being there is enough to stop the copy.
  const Case cases[] = {
      {"new settings win", Json{{"theme", "light"}, {"volume", 3}}, Json{{"theme", "dark"}},
       Json{{"volume", 3}, {flagKey, true}}},
      {"already migrated", Json{{"volume", 3}}, Json{{flagKey, false}}, std::nullopt},
      {"flag in the former domain is not copied", Json{{flagKey, false}, {"a", 1}}, Json::object(),
       Json{{"a", 1}, {flagKey, true}}},
      {"no former domain", std::nullopt, Json{{"x", 1}}, Json{{flagKey, true}}},
      {"empty former domain", Json::object(), Json::object(), Json{{flagKey, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LegacyDefaultsMigration::plan(c.legacy, c.current), c.expected);
  }
}

TEST(LegacyDefaultsMigration, RunCopiesOnce) {
  auto store = std::make_shared<defaults::MemoryStore>();
  // The domain here and the name given to run must agree, since run reads by the name and writes
  // through the object.
  UserDefaults target(store, ProductIdentity::bundleID);
  target.set("dark", "theme");
  Json legacy{{"theme", "light"}, {"volume", 3}};
  // Only volume counts: theme is already set, and the flag is not part of the number.
  EXPECT_EQ(LegacyDefaultsMigration::run(target, ProductIdentity::bundleID, legacy), 1);
  EXPECT_EQ(target.persistentDomainForName(ProductIdentity::bundleID),
            (Json{{"theme", "dark"}, {"volume", 3}, {flagKey, true}}));
  // A second run, even with a grown former domain, writes nothing.
  legacy["new"] = 1;
  EXPECT_EQ(LegacyDefaultsMigration::run(target, ProductIdentity::bundleID, legacy), std::nullopt);
  // With no plan, run returns before its first write, so the added key does not arrive.
  EXPECT_FALSE(target.objectForKey("new"));

  // Same store but another domain, so the flag written above does not stop this run.
  UserDefaults fresh(store, "com.example.other");
  // Without a former domain the answer is 0 and not nothing, and the flag is still written.
  EXPECT_EQ(LegacyDefaultsMigration::run(fresh, "com.example.other", std::nullopt), 0);
  EXPECT_EQ(fresh.persistentDomainForName("com.example.other"), (Json{{flagKey, true}}));
}

// The former domain is written by another process into a real defaults folder; the migration
// reads it there and writes the current domain's file.
TEST(LegacyDefaultsMigration, RunOnARealDefaultsFolderWrittenByAnotherProcess) {
  base::testing::ScratchDir dir("migration");
  const std::string folder = dir / "defaults";
  // The child has ended before the parent makes its own store, so the parent can learn these
  // values only from the folder.
  pid_t pid = ::fork();
  if (pid == 0) {
    UserDefaults legacy(std::make_shared<defaults::FileStore>(folder),
                        ProductIdentity::legacyBundleID);
    legacy.set(true, "showMenuBarIcon");
    legacy.set(2.5, "scale");
    legacy.set(Json::array({"a", "b"}), "recent");
    UserDefaults current(std::make_shared<defaults::FileStore>(folder), ProductIdentity::bundleID);
    // This key is set in both domains with different values; false is the one that must survive.
    current.set(false, "showMenuBarIcon");
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The child reaches its exit with 0 only after the last set, so a crash on the way stops the
  // test here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  auto store = std::make_shared<defaults::FileStore>(folder);
  UserDefaults standard(store, ProductIdentity::bundleID);
  auto legacy = standard.persistentDomainForName(ProductIdentity::legacyBundleID);
  ASSERT_TRUE(legacy);
  // Three former settings, one of them already present in the current domain, leave two to copy.
  EXPECT_EQ(LegacyDefaultsMigration::run(standard, ProductIdentity::bundleID, legacy), 2);

  // Reading the file with a plain stream shows what is on disk, not what the store may hold in
  // memory.
  std::ifstream in(store->pathForDomain(ProductIdentity::bundleID));
  std::stringstream text;
  text << in.rdbuf();
  Json onDisk = Json::parse(text.str());
  EXPECT_EQ(
      onDisk,
      (Json{{"showMenuBarIcon", false}, {"scale", 2.5}, {"recent", {"a", "b"}}, {flagKey, true}}));
  EXPECT_TRUE(onDisk["scale"].is_number_float());
  // The former domain is only read.
  EXPECT_EQ(standard.persistentDomainForName(ProductIdentity::legacyBundleID), legacy);
  EXPECT_EQ(LegacyDefaultsMigration::run(standard, ProductIdentity::bundleID, legacy),
            std::nullopt);
}

TEST(ControlAppResolver, Resolve) {
  // Only these paths exist for the resolver; those under /gone play applications that were
  // recorded or registered but are no longer there.
  std::set<std::string> files = {"/Applications/Tavrin.app", "/Applications/kelto.app",
                                 "/opt/Tavrin.app"};
  auto exists = [&](const std::string& p) { return files.count(p) > 0; };
  struct Case {
    const char* name;
    std::optional<std::string> recorded;
    std::map<std::string, std::string> registered;
    std::optional<std::string> expected;
  };
  // The first case also registers an existing path, which shows that the recorded one goes first.
  // In the fourth the current identifier leads to a missing path, so the search moves on to the
  // former one.
  const Case cases[] = {
      {"recorded path",
       "/opt/Tavrin.app",
       {{"com.tavrin.app", "/Applications/Tavrin.app"}},
       "/opt/Tavrin.app"},
      {"recorded path gone",
       "/gone/Tavrin.app",
       {{"com.tavrin.app", "/Applications/Tavrin.app"}},
       "/Applications/Tavrin.app"},
      {"only the former identity",
       "/gone/Tavrin.app",
       {{"com.kelto.app", "/Applications/kelto.app"}},
       "/Applications/kelto.app"},
      {"registered path missing: next identifier",
       std::nullopt,
       {{"com.tavrin.app", "/gone/Tavrin.app"}, {"com.kelto.app", "/Applications/kelto.app"}},
       "/Applications/kelto.app"},
      {"nothing", std::nullopt, {{"com.tavrin.app", "/gone/Tavrin.app"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each pass, because it answers from the registrations of the case at hand.
    auto lookup = [&](const std::string& id) -> std::optional<std::string> {
      auto it = c.registered.find(id);
      if (it == c.registered.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(ControlAppResolver::resolve(c.recorded, exists, lookup), c.expected);
  }
}

}  // namespace
}  // namespace davoz
