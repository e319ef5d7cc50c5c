// The bundle's path rule and its load and save.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/PathRules.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/VMBundle.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto {
namespace {

using namespace librarytest;

TEST(VMBundleTest, PathRule) {
  VMBundle b("/vms/Win.vm", VMConfig());
  std::string home = base::paths::homeFolder();
  EXPECT_EQ(b.resolve("/abs/disk.raw"), "/abs/disk.raw");
  EXPECT_EQ(b.resolve("~/disks/a.raw"), home + "/disks/a.raw");
  EXPECT_EQ(b.resolve("~"), home);
  EXPECT_EQ(b.resolve("~root/a.raw"), "/root/a.raw");
  EXPECT_EQ(b.resolve("~no-such-user-kelto/a.raw"), "~no-such-user-kelto/a.raw");
  EXPECT_EQ(b.resolve("disk.raw"), "/vms/Win.vm/disk.raw");
  EXPECT_EQ(b.resolve("../shared/./d.raw"), "/vms/Win.vm/../shared/./d.raw");
  EXPECT_EQ(b.configURL(), "/vms/Win.vm/config.json");
  EXPECT_EQ(b.snapshotsURL(), "/vms/Win.vm/snapshots");
  EXPECT_EQ(VMBundle("/vms/Win.vm/", VMConfig()).diskURL(), "/vms/Win.vm/disk.raw");
}

TEST(VMBundleTest, LoadAndSave) {
  base::testing::ScratchDir dir("kelto-bundle");
  EXPECT_THROW(VMBundle::load(dir / "none.vm"), std::system_error);
  ::mkdir((dir / "empty.vm").c_str(), 0755);
  writeFile(dir / "empty.vm/config.json", "{}");
  EXPECT_THROW(VMBundle::load(dir / "empty.vm"), VMConfigReadError);
  // A pipe or a device in the configuration's place is refused at once, not waited on or read.
  ::mkdir((dir / "pipe.vm").c_str(), 0755);
  ASSERT_EQ(::mkfifo((dir / "pipe.vm/config.json").c_str(), 0600), 0);
  ::mkdir((dir / "zero.vm").c_str(), 0755);
  ASSERT_EQ(::symlink("/dev/zero", (dir / "zero.vm/config.json").c_str()), 0);
  for (const char* name : {"pipe.vm", "zero.vm"}) {
    try {
      VMBundle::load(dir / name);
      ADD_FAILURE() << name << " loaded";
    } catch (const KeltoCoreError& e) {
      EXPECT_EQ(e.description(), (dir / name) + "/config.json okunamadı: düzenli dosya değil");
    }
  }
  writeFile(dir / "empty.vm/config.json", R"({"name":"Tek"})");
  VMBundle loaded = VMBundle::load(dir / "empty.vm");
  VMConfig expected;
  expected.name = "Tek";
  EXPECT_EQ(loaded, VMBundle(dir / "empty.vm", expected));

  // Saving into a folder that does not exist makes it with its parents.
  VMBundle deep(dir / "a/b/Deep.vm", expected);
  deep.save();
  EXPECT_EQ(VMBundle::load(deep.url), deep);
  VMBundle changed = deep;
  changed.config.cpus = 4;
  EXPECT_NE(changed, deep);

  // A save that cannot write leaves the old file whole.
  std::string before = readFile(deep.configURL());
  ::chmod(deep.url.c_str(), 0555);
  if (::access(deep.url.c_str(), W_OK) != 0) {
    EXPECT_ANY_THROW(changed.save());
    EXPECT_EQ(readFile(deep.configURL()), before);
  }
  ::chmod(deep.url.c_str(), 0755);
}

}  // namespace
}  // namespace kelto
