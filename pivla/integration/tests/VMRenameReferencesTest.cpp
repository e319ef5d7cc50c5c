// The control centre renames and removes a VM in the files the runner writes outside the VM's
// bundle: the application shims the runner's sync made and the shared URL routes table. What the
// rename leaves must be what the runner of the renamed VM reads as its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "core/runner-control/VMNameReferenceFiles.h"
#include "pivla/integration/AppShimSync.h"
#include "vmm/integration/URLSchemeRoutingTable.h"

namespace pivla {
namespace {

namespace fs = std::filesystem;
using davoz::AppShim;

// Gives both tests a scratch home, a stub launcher and one application registry. runnerSync stands
// in for the runner of a VM and VMNameReferenceFiles for the control centre; the two meet only
// through the files and the registry under that home.
class VMRenameReferencesTest : public ::testing::Test {
 protected:
  VMRenameReferencesTest() {
    launcher = (fs::path(home.path()) / "bin" / "kelto-winapp").string();
    fs::create_directories(fs::path(launcher).parent_path());
    // The temporary stream closes at the end of this statement, so the script is complete on disk.
    // A new file gets no execute bit from a stream, which is why the permissions are set next.
    std::ofstream(launcher) << "#!/bin/sh\nexit 0\n";
    fs::permissions(launcher, fs::perms(0755));
    registry = std::make_shared<workspace::ApplicationRegistry>(home.path() + "/registry");
  }

  // The runner's shim sync of one VM, as its settings read its environment.
  std::shared_ptr<AppShimSync> runnerSync(const std::string& vm, const std::string& bundle) {
    // extraEnv is copied first and emplace keeps an existing key, so a test's own value wins over
    // the two defaults below.
    std::map<std::string, std::string> env = extraEnv;
    env.emplace("KELTO_WINAPP", launcher);
    env.emplace("HV_HELPERS_DIR", home.path() + "/nohelpers");
    AppShimSync::Options options;
    options.home = home.path();
    // Every sync shares the one registry, so the sync made after a rename sees what the earlier
    // one registered.
    options.registry = registry;
    return AppShimSync::make(vm, bundle, IntegrationSettings::fromEnvironment(env, home.path()), options);
  }

  std::vector<AppShimSync::Entry> entries() const {
    return {{davoz::GuestApp{"Not Defteri", "C:\\Windows\\notepad.exe", std::nullopt, std::nullopt}, std::nullopt},
            {davoz::GuestApp{"Paint", "C:\\Windows\\mspaint.exe", std::nullopt, std::nullopt}, std::nullopt}};
  }

  // File names only, so the sets of two different folders can be compared. A folder that cannot be
  // opened gives an empty set, not an exception.
  static std::set<std::string> bundlesIn(const std::string& folder) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path().filename().string());
    return out;
  }

  // Declared first because the constructor and the other members use its path; it is also
  // destroyed last.
  base::testing::ScratchDir home{"rename-refs-home"};
  std::string launcher;
  std::shared_ptr<workspace::ApplicationRegistry> registry;
  std::map<std::string, std::string> extraEnv;
};

TEST_F(VMRenameReferencesTest, RenamedShimsAreTheRenamedVMsOwn) {
  // The order matters: extraEnv is set in the second pass and never cleared, so the standard
  // folder has to come first.
  for (bool ownRoot : {false, true}) {
    SCOPED_TRACE(ownRoot ? "HV_APP_SHIMS_DIR" : "the standard folder");
    if (ownRoot) extraEnv = {{kelto::VMNameReferenceFiles::shimRootEnv, home.path() + "/Kısayollar"}};
    auto before = runnerSync("Oyun: VM", "/vms/Oyun VM.kelto");
    ::testing::internal::CaptureStderr();
    before->syncNow(entries(), true, {});
    const std::set<std::string> written = bundlesIn(before->vmFolder());
    ASSERT_EQ(written.size(), 3u);  // with the opener

    // Takes the same extraEnv as the syncs, so both sides look for the shims under the same root.
    auto references = kelto::VMNameReferenceFiles::standard(extraEnv, home.path());
    auto outcome = references->renameVM("Oyun: VM", "Yeni Ad", "/vms/Oyun VM.kelto", "/vms/Yeni Ad.kelto");
    EXPECT_EQ(outcome.shims, 3);

    // Only constructed here. The manifests are read before this sync runs, so the new name and
    // bundle path in them are the rename's work.
    auto after = runnerSync("Yeni Ad", "/vms/Yeni Ad.kelto");
    EXPECT_FALSE(fs::exists(before->vmFolder()));
    EXPECT_EQ(bundlesIn(after->vmFolder()), written);
    for (const auto& name : written) {
      auto manifest = AppShimSync::readManifest(after->vmFolder() + "/" + name);
      ASSERT_TRUE(manifest) << name;
      EXPECT_EQ(manifest->vm, "Yeni Ad");
      EXPECT_EQ(manifest->bundlePath, "/vms/Yeni Ad.kelto");
    }
    // The renamed VM's runner takes them as its own: nothing removed, no second copy beside them.
    auto counts = after->syncNow(entries(), true, {});
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(counts.second, 0);
    EXPECT_EQ(bundlesIn(after->vmFolder()), written);

    // Removal goes by the new name, and it also leaves no shims behind for the second pass.
    EXPECT_EQ(references->removeVM("Yeni Ad", "/vms/Yeni Ad.kelto").shims, 3);
    EXPECT_FALSE(fs::exists(after->vmFolder()));
  }
}

TEST_F(VMRenameReferencesTest, RenamedRoutesLeadToTheRenamedVM) {
  const std::string table = davoz::URLSchemeRoutingTable::sharedURL(home.path());
  davoz::URLSchemeRoutingTable::update(table, [](davoz::URLSchemeRoutingTable& t) {
    t.routes.emplace_back("msteams", "Oyun VM", "\"C:\\Teams\\teams.exe\" \"%1\"", "Teams", true, true);
    // A route of another VM, there to show that rename and removal touch only the named VM's: each
    // reports 1 of the 2 routes.
    t.routes.emplace_back("zoommtg", "Başka VM", "zoom.exe %1", std::nullopt, true);
  });

  auto references = kelto::VMNameReferenceFiles::standard({}, home.path());
  ASSERT_EQ(references->routesFile, table);
  EXPECT_EQ(references->renameVM("Oyun VM", "Yeni Ad", std::nullopt, std::nullopt).routes, 1);

  // Loaded again from disk, since the rename changes the file and not a table held here.
  auto renamed = davoz::URLSchemeRoutingTable::load(table);
  ASSERT_EQ(renamed.routes.size(), 2u);
  // The expected route repeats every value given above except the VM name.
  EXPECT_EQ(renamed.routes[0],
            davoz::URLSchemeRoute("msteams", "Yeni Ad", "\"C:\\Teams\\teams.exe\" \"%1\"", "Teams", true, true));
  EXPECT_EQ(renamed.routes[1].vm, "Başka VM");
  auto routed = renamed.route("msteams:l/meet");
  // get_if gives null when the result is not a launch, so the assertion has to come before the
  // dereference.
  auto* launch = std::get_if<davoz::URLRouteResult::Launch>(&routed.value);
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->launch.vm, "Yeni Ad");

  EXPECT_EQ(references->removeVM("Yeni Ad", std::nullopt).routes, 1);
  auto removed = davoz::URLSchemeRoutingTable::load(table);
  ASSERT_EQ(removed.routes.size(), 1u);
  EXPECT_EQ(removed.routes[0].vm, "Başka VM");
}

}  // namespace
}  // namespace pivla
