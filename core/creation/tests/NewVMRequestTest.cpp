// New-VM requests over a temporary VM store: host limits and presets, the configuration a
// request makes, its blocking checks, and creation of every kind of bundle, conversions checked
// against qemu-img's own raw output.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "core/creation/HostResources.h"
#include "core/creation/NewVMRequest.h"
#include "core/creation/tests/DiskImageTestSupport.h"
#include "core/library/KeltoCoreError.h"
#include "core/library/VMStore.h"
#include "platform/keychain/MemorySecretStore.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using disktest::mustRun;
using disktest::quote;
using disktest::ScratchFolder;

using disktest::GiB;

NewVMRequest request(std::string name, NewVMSource source) {
  // The bare numbers are 2 processors, 4096 MB of memory and a 64 GB disk. The optional parts are
  // left out, so a test sets just the fields its case is about.
  return NewVMRequest(std::move(name), std::move(source), false, std::nullopt, 2, 4096, 64, VMNetworkMode::shared,
                      std::nullopt, false, std::nullopt, false, false);
}

// Creates the parent folders first, so a test can name a nested path directly. An existing file is
// truncated and rewritten, and the default content is a single byte.
void touch(const fs::path& path, const std::string& content = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Turns a failed creation into its message, so a test can compare it with the expected text. When
// create() succeeds nothing is caught and the last return is reached, so a comparison with a
// refusal message fails as it should.
std::string createError(const NewVMRequest& r, const VMStore& store, const NewVMRequest::Progress& progress = nullptr) {
  try {
    r.create(store, progress);
  } catch (const std::exception& error) {
    return error.what();
  }
  return "";
}

// The limits, read from the table: processors stay between 1 and the smaller of the host's cores
// and 8, and memory between 2048 MB and half the host's. Memory is also rounded down to a whole
// 1024 MB, so 3500 becomes 3072. On a 3072 MB host half would be 1536, below the floor, so the
// limit is raised to 2048. A host reporting 0 cores still yields 1.
TEST(HostResources, ClampFitsRequestsToTheHost) {
  struct Case {
    HostResources host;
    int64_t cpus, memory;
    std::pair<int64_t, int64_t> expected;
  };
  const Case cases[] = {
      {{8, 16384}, 0, 1024, {1, 2048}},   {{10, 32768}, 16, 65536, {8, 16384}}, {{8, 16384}, 4, 3500, {4, 3072}},
      {{8, 16384}, 2, 3000, {2, 2048}},   {{8, 16384}, 2, 5000, {2, 4096}},     {{4, 3072}, 2, 8192, {2, 2048}},
      {{0, 16384}, 4, 4096, {1, 4096}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.host.clamp(c.cpus, c.memory), c.expected) << c.host.cores << "/" << c.host.memoryMB;
  // Half of 3000 is 1500, which rounds down to 1024 and is then lifted to the 2048 floor.
  EXPECT_EQ(HostResources(4, 3000).maxMemoryMB(), 2048);
  // One megabyte short of 16 GB costs a whole step: half is 8191, and the whole 1024s in it are 7,
  // giving 7168.
  EXPECT_EQ(HostResources(4, 16383).maxMemoryMB(), 7168);
  // The real machine differs between runs, so its values are checked against lower bounds instead
  // of exact numbers.
  HostResources now = HostResources::current();
  EXPECT_GE(now.cores, 1);
  EXPECT_GT(now.memoryMB, 0);
}

TEST(HostResources, PresetsFittedToTheHost) {
  // Half of 8192 is 4096, so this host allows no more memory than that. The third number, the disk
  // size, is not part of what clamp() fits.
  EXPECT_EQ(VMPresets::resources(VMPreset::development, {4, 8192}), (VMResources{4, 4096, 128}));
  EXPECT_EQ(VMPresets::resources(VMPreset::productivity, {8, 32768}), (VMResources{2, 4096, 64}));
  EXPECT_EQ(VMPresets::resources(VMPreset::gaming, {2, 3072}), (VMResources{2, 2048, 128}));
  // The custom preset has no resources of its own, so callers must handle an empty result.
  EXPECT_EQ(VMPresets::resources(VMPreset::custom, {8, 16384}), std::nullopt);
  for (VMPreset p : VMPresets::allCases()) {
    EXPECT_EQ(VMPresets::fromRawValue(VMPresets::rawValue(p)), p);
    // Ties the two tables together: a preset's fitted processors and memory must equal its raw
    // request passed through clamp() for the same host, so the presets cannot drift into limits of
    // their own. A preset without a request is passed over.
    if (auto r = VMPresets::request(p)) {
      auto fitted = VMPresets::resources(p, {4, 8192});
      EXPECT_EQ(HostResources(4, 8192).clamp(r->cpus, r->memoryMB), std::make_pair(fitted->cpus, fitted->memoryMB));
    }
  }
  // Raw values are matched exactly, so a capital first letter is enough to miss.
  EXPECT_EQ(VMPresets::fromRawValue("Gaming"), std::nullopt);
  EXPECT_EQ(VMPresets::displayName(VMPreset::development), "Yazılım geliştirme");
}

TEST(NewVMRequest, ISOListsAndDiskPaths) {
  auto iso = NewVMSource::iso("/isos/win.iso");
  NewVMRequest setup = request("  Büro  ", iso);
  // Both a set-up disc and a tools disc are offered here, and just the set-up disc follows the
  // installer. With an unattended install the second place belongs to the set-up disc.
  setup.autoInstall = true;
  setup.setupISO = "/r/kelto-setup-d1.iso";
  setup.attachTools = true;
  setup.toolsISO = "/r/kelto-tools.iso";
  EXPECT_EQ(setup.makeConfig().isoPaths, (std::vector<std::string>{"/isos/win.iso", "/r/kelto-setup-d1.iso"}));

  NewVMRequest tools = request("W", iso);
  tools.attachTools = true;
  tools.toolsISO = "/r/kelto-tools.iso";
  EXPECT_EQ(tools.makeConfig().isoPaths, (std::vector<std::string>{"/isos/win.iso", "/r/kelto-tools.iso"}));

  // A blank VM has no installer, but its list still gets a first entry, so the tools disc stays in
  // second place just as it does behind a real installer. Without tools the list is empty
  // altogether.
  NewVMRequest blankTools = request("B", NewVMSource::blank());
  blankTools.attachTools = true;
  blankTools.toolsISO = "/r/kelto-tools.iso";
  EXPECT_EQ(blankTools.makeConfig().isoPaths, (std::vector<std::string>{"", "/r/kelto-tools.iso"}));
  EXPECT_EQ(request("W", iso).makeConfig().isoPaths, (std::vector<std::string>{"/isos/win.iso"}));
  EXPECT_TRUE(request("B", NewVMSource::blank()).makeConfig().isoPaths.empty());

  // Only blanks and tabs are trimmed; the name, the bundle and a disk in a chosen folder agree.
  NewVMRequest folder = request("  Büro\t ", NewVMSource::blank());
  // With a chosen folder the disk is named after the trimmed VM name and its path is absolute,
  // while the variables file keeps its name relative to the bundle.
  folder.diskFolder = "/Volumes/Dış";
  VMConfig config = folder.makeConfig();
  EXPECT_EQ(config.name, "Büro");
  EXPECT_EQ(config.diskPath, "/Volumes/Dış/Büro.raw");
  EXPECT_EQ(config.varsPath, "vars.fd");
  // A newline is not trimmed away, so it survives into the name, where the name check can still
  // see and refuse it.
  EXPECT_EQ(request("Büro\n", NewVMSource::blank()).trimmedName(), "Büro\n");

  NewVMRequest converted = request("C", NewVMSource::existingDisk("/x/Win.qcow2"));
  // Converting gives the VM a disk of its own inside the bundle, under the fixed name. Without it,
  // as in the next check, the configuration points at the source file itself.
  converted.convertExistingDisk = true;
  EXPECT_EQ(converted.makeConfig().diskPath, "disk.raw");
  EXPECT_EQ(request("C", NewVMSource::existingDisk("/x/Win.raw")).makeConfig().diskPath, "/x/Win.raw");
}

TEST(NewVMRequest, ConfigurationKeepsTheLibraryDefaults) {
  NewVMRequest r = request("Ofis", NewVMSource::iso("/i/win.iso"));
  r.cpus = 6;
  r.memoryMB = 12288;
  r.network = VMNetworkMode::host;
  r.autostart = true;
  // Built with the library's own constructor, so a setting the request does not mention must come
  // out with the library's default. A request that filled in its own value would break the
  // equality.
  VMConfig expected("Ofis", 6, 12288, "disk.raw", "vars.fd", {"/i/win.iso"}, VMNetworkMode::host, {});
  expected.autostart = true;
  EXPECT_EQ(r.makeConfig(), expected);
  // The equality above compares two objects sharing the same defaults and would still hold if a
  // default changed. These two checks pin the values themselves.
  EXPECT_EQ(expected.resolution, "1920x1080");
  EXPECT_EQ(expected.hostLoopback, "off");
}

TEST(NewVMRequest, TheGuestSystemFollowsTheInstallerAndTheName) {
  struct Case {
    const char* name;
    NewVMSource source;
    VMGuestOS guest;
  };
  const Case cases[] = {
      {"Sunucu", NewVMSource::iso("/i/ubuntu-24.04-live-server-arm64.iso"), VMGuestOS::linux},
      {"Sunucu", NewVMSource::iso("/i/Fedora-Server-dvd-aarch64-40.iso"), VMGuestOS::linux},
      {"Sunucu", NewVMSource::iso("/i/Win11_23H2_Arm64.iso"), VMGuestOS::windows},
      // Windows 10 is looked for before the Linux words.
      {"Linux araçları", NewVMSource::iso("/i/Win10_22H2.iso"), VMGuestOS::windows},
      {"Debian Test", NewVMSource::blank(), VMGuestOS::linux},
      {"Ofis", NewVMSource::blank(), VMGuestOS::windows},
      {"ubuntu-disk", NewVMSource::existingDisk("/x/ubuntu-disk.qcow2"), VMGuestOS::linux},
  };
  for (const auto& c : cases) {
    // Nothing creates the paths in the table, so the guest system has to follow from the text of
    // the file name and the VM name. An installer that names its system outweighs the VM name; a
    // blank VM has the name alone, and Windows is the fallback.
    NewVMRequest r = request(c.name, c.source);
    EXPECT_EQ(r.makeConfig().guestOS, c.guest) << c.name << " " << c.source.path;
  }
  // The set-up and tools discs are no installer: a Windows request stays Windows with them.
  NewVMRequest withDiscs = request("Ofis", NewVMSource::iso("/i/win.iso"));
  withDiscs.attachTools = true;
  withDiscs.toolsISO = "/r/kelto-tools.iso";
  EXPECT_EQ(withDiscs.makeConfig().guestOS, VMGuestOS::windows);
}

TEST(NewVMRequest, VarsFileBesideAnInPlaceDisk) {
  ScratchFolder dir;
  touch(dir / "Disk.raw");
  // This check must come before the neighbour file is created: it shows the fallback, a variables
  // file inside the bundle. Once Disk-vars.fd exists beside Disk.raw, the same call returns that
  // file's full path instead.
  EXPECT_EQ(NewVMRequest::varsPath((dir / "Disk.raw").string()), "vars.fd");
  touch(dir / "Disk-vars.fd");
  EXPECT_EQ(NewVMRequest::varsPath((dir / "Disk.raw").string()), (dir / "Disk-vars.fd").string());
  EXPECT_EQ(request("D", NewVMSource::existingDisk((dir / "Disk.raw").string())).makeConfig().varsPath,
            (dir / "Disk-vars.fd").string());
}

// The Windows words are found in either letter case, and "10" is looked for before "11", so a
// combined image is called Windows 10. A plain "win" gives Windows 11. Other sources lend their
// file name without its extension. A taken name gets the next free number: with "Windows 11" and
// "Windows 11 (2)" present, the result is "Windows 11 (3)". Taken names are compared exactly, so
// "office" does not block "Office".
TEST(NewVMRequest, SuggestedNames) {
  const std::set<std::string> none;
  struct Case {
    std::optional<NewVMSource> source;
    std::set<std::string> existing;
    std::string expected;
  };
  const Case cases[] = {
      {NewVMSource::iso("/d/Win11_23H2_Turkish_Arm64.iso"), none, "Windows 11"},
      {NewVMSource::iso("/d/Win11_23H2_Turkish_Arm64.iso"), {"Windows 11", "Windows 11 (2)"}, "Windows 11 (3)"},
      {NewVMSource::iso("/d/win10_win11_combo.iso"), none, "Windows 10"},
      {NewVMSource::iso("/d/ubuntu-24.04-desktop-arm64.iso"), none, "ubuntu-24.04-desktop-arm64"},
      {NewVMSource::iso("/d/Windows_Server.iso"), none, "Windows 11"},
      {NewVMSource::existingDisk("/d/Win11-Arm.vhdx"), none, "Windows 11"},
      {NewVMSource::existingDisk("/d/Office.qcow2"), none, "Office"},
      {NewVMSource::existingDisk("/d/Office.qcow2"), {"office"}, "Office"},
      {NewVMSource::blank(), none, "Sanal Makine"},
      {std::nullopt, none, "Windows 11"},
  };
  for (const auto& c : cases) EXPECT_EQ(NewVMRequest::suggestedName(c.source, c.existing), c.expected);
}

// Windows images come first whatever their age: ubuntu.iso is among the newest files here and
// still ends up last. Within the Windows group the newest leads, so the 10-day-old image precedes
// the 365-day-old one. The extension matches in either case. Hidden files, folders named like an
// image and symbolic links are left out.
TEST(NewVMRequest, DetectISOsOrdersWindowsThenNewest) {
  ScratchFolder dir;
  auto dated = [&](const std::string& name, int daysAgo) {
    touch(dir / name);
    auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * daysAgo);
    fs::last_write_time(dir / name, when);
  };
  dated("ubuntu.iso", 0);
  dated("Win10.iso", 365);
  dated("WIN11.ISO", 10);
  dated("win-b.iso", 20);
  // Stamped after win-b.iso with a fresh reading of the clock, so it is at least as new and also
  // first by name. Both orderings put it ahead.
  dated("win-a.iso", 20);
  dated(".a.iso", 0);
  dated("notes.txt", 0);
  fs::create_directories(dir / "x.iso");
  fs::create_symlink(dir / "ubuntu.iso", dir / "link.iso");
  std::vector<std::string> expected;
  for (const char* n : {"WIN11.ISO", "win-a.iso", "win-b.iso", "Win10.iso", "ubuntu.iso"})
    expected.push_back((dir / n).string());
  EXPECT_EQ(detectISOs(dir.path().string()), expected);
  // A folder that does not exist gives an empty list, not an exception.
  EXPECT_TRUE(detectISOs((dir / "missing").string()).empty());
}

TEST(NewVMRequest, BlockingChecks) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "win.iso");
  // Sits where a blank VM called "Taken" would put its disk once this folder is chosen. The name
  // is still free in the store, so the refusal further down comes from the disk file alone.
  touch(dir / "disks/Taken.raw");
  NewVMRequest missingISO = request("A", NewVMSource::iso((dir / "none.iso").string()));
  EXPECT_EQ(missingISO.validationError(store), "ISO bulunamadı: " + (dir / "none.iso").string());
  NewVMRequest zero = request("A", NewVMSource::iso((dir / "win.iso").string()));
  zero.diskGB = 0;
  EXPECT_EQ(zero.validationError(store), "Disk boyutu 0'dan büyük olmalı.");
  NewVMRequest taken = request("Taken", NewVMSource::blank());
  taken.diskFolder = (dir / "disks").string();
  EXPECT_EQ(taken.validationError(store), "Disk dosyası zaten var: " + (dir / "disks/Taken.raw").string());
  NewVMRequest tooMany = request("A", NewVMSource::blank());
  // The processor limit never exceeds 8, so 9 is refused on any host. The message may name the
  // host's own limit, so the test checks that there is one and not its wording.
  tooMany.cpus = 9;
  EXPECT_TRUE(tooMany.validationError(store).has_value());
  EXPECT_EQ(request("A", NewVMSource::existingDisk((dir / "nope.raw").string())).validationError(store),
            "Disk bulunamadı: " + (dir / "nope.raw").string());
  EXPECT_EQ(request("A", NewVMSource::blank()).validationError(store), std::nullopt);
  // Creation has to come after the check above, which shows that the same request was acceptable
  // while the name was free. The next request differs by surrounding blanks and still clashes,
  // because names are compared after trimming.
  request("A", NewVMSource::blank()).create(store);
  EXPECT_EQ(request(" A ", NewVMSource::blank()).validationError(store), "Bu adda bir VM zaten var: A");
}

TEST(NewVMRequest, InPlaceDiskUsedByAnotherVMThroughALinkIsRefused) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "real/Disk.raw", std::string(4096, 'd'));
  fs::create_symlink(dir / "real", dir / "link");
  // The first VM records the disk by the path through the link. The second request names the real
  // folder, so the two strings differ and a plain text comparison would miss the clash.
  request("Eski", NewVMSource::existingDisk((dir / "link/Disk.raw").string())).create(store);

  NewVMRequest again = request("Yeni", NewVMSource::existingDisk((dir / "real/Disk.raw").string()));
  EXPECT_EQ(again.validationError(store), "Bu disk zaten 'Eski' VM'si tarafından kullanılıyor.");
  // create() repeats the check by itself, so a caller that skips validationError() is refused too,
  // and before any bundle folder is made.
  EXPECT_EQ(createError(again, store), "Bu disk zaten 'Eski' VM'si tarafından kullanılıyor.");
  EXPECT_FALSE(fs::exists(store.bundleURL("Yeni")));
  // A conversion reads the source and writes a separate disk.raw, so two VMs do not end up writing
  // to one file and the shared source is no obstacle.
  again.convertExistingDisk = true;
  EXPECT_EQ(again.validationError(store), std::nullopt);
}

TEST(NewVMRequest, CreatesISOAndBlankBundles) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "win.iso");
  VMBundle iso = request("Win", NewVMSource::iso((dir / "win.iso").string())).create(store);
  EXPECT_EQ(iso.url, store.bundleURL("Win"));
  // This is the logical length of the file, 64 × 2^30 bytes, which is what the guest sees as its
  // disk size. It says nothing about how much space is really in use.
  EXPECT_EQ(fs::file_size(iso.diskURL()), 64 * GiB);
  EXPECT_FALSE(fs::exists(iso.varsURL())) << "the runner writes the variables first";
  // Loaded again from the bundle, so this checks what was saved and not the object create()
  // returned.
  EXPECT_EQ(VMBundle::load(iso.url).config.isoPaths, (std::vector<std::string>{(dir / "win.iso").string()}));

  // The blanks around the name must be gone from both the disk's file name and the bundle's
  // folder, although they come from separate steps.
  NewVMRequest blank = request(" Boş ", NewVMSource::blank());
  blank.diskGB = 3;
  blank.diskFolder = (dir / "disks").string();
  fs::create_directories(dir / "disks");
  VMBundle b = blank.create(store);
  EXPECT_EQ(b.config.diskPath, (dir / "disks/Boş.raw").string());
  EXPECT_EQ(fs::file_size(dir / "disks/Boş.raw"), 3 * GiB);
  EXPECT_TRUE(fs::exists(store.bundleURL("Boş")));
}

TEST(NewVMRequest, UnattendedInstallProvisionsTheGuestAccount) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "win.iso");
  std::string placeholder = GuestCredentials::placeholder;
  // A few bytes of text are enough for a set-up image here, as long as the placeholder is in it.
  // It appears twice, with other bytes around it, as the text that the account details are meant
  // for.
  touch(dir / "res/kelto-setup-d1.iso", "a" + placeholder + "b" + placeholder + "c");
  NewVMRequest r = request("Kur", NewVMSource::iso((dir / "win.iso").string()));
  r.autoInstall = true;
  r.setupISO = (dir / "res/kelto-setup-d1.iso").string();
  // Shared ownership lets the test count the stored items after the keychain wrapper has used the
  // same store.
  auto secrets = std::make_shared<keychain::MemorySecretStore>();
  GuestCredentials::KeychainStore keychain(secrets);
  std::vector<std::string> lines;
  VMBundle bundle = r.create(store, nullptr, std::nullopt, nullptr, &keychain,
                             [&](const std::string& l) { lines.push_back(l); });
  // The installer stays at its own absolute path, while the set-up disc is listed by bare file
  // name, relative to the bundle. That differs from makeConfig(), which lists the set-up disc by
  // the full path it was given: create() gives each VM a copy of its own.
  EXPECT_EQ(bundle.config.isoPaths, (std::vector<std::string>{(dir / "win.iso").string(), "kelto-setup-d1.iso"}));
  EXPECT_EQ(secrets->items().size(), 1u);
  EXPECT_TRUE(GuestCredentials::info(bundle.url).has_value());
  EXPECT_EQ(lines.size(), 1u);
}

TEST(NewVMRequest, InPlaceDiskKeepsItsVarsFileAndAutostart) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "Disk.raw", std::string(4096, 'd'));
  touch(dir / "Disk-vars.fd", "vars");
  NewVMRequest r = request("Yerinde", NewVMSource::existingDisk((dir / "Disk.raw").string()));
  r.autostart = true;
  int reports = 0;
  // The report callback belongs to importing variables into the bundle. A count of zero shows that
  // no import ran.
  VMBundle bundle = r.create(store, nullptr, std::nullopt, [&](const EFIVarsImportReport&) { ++reports; });
  EXPECT_EQ(reports, 0) << "the vars file beside the disk is used in place";
  VMBundle loaded = VMBundle::load(bundle.url);
  EXPECT_EQ(loaded.config.diskPath, (dir / "Disk.raw").string());
  EXPECT_EQ(loaded.config.varsPath, (dir / "Disk-vars.fd").string());
  EXPECT_TRUE(loaded.config.autostart);
  EXPECT_EQ(fs::file_size(dir / "Disk.raw"), 4096u);
}

// An imported disk's own partitions decide its guest system over the VM's name, used in place as
// well as converted; a disk that shows nothing keeps what the name says.
TEST(NewVMRequest, AnImportedDiskGetsTheSystemItHolds) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  struct Case {
    std::string name;
    std::string sgdiskTypes;  // the partitions after the EFI system partition
    bool convert;
    VMGuestOS expected;
  };
  // In sgdisk's type codes 8300 and 8304 are Linux partitions, 0C01 is Microsoft reserved and 0700
  // is Microsoft basic data. The third case is the telling one: the name says Ubuntu, the
  // partitions say Windows, and the partitions win. The last two disks hold just an EFI system
  // partition, which both systems use, so the name decides. The names must differ from each other
  // because all the VMs go into one store.
  const Case cases[] = {
      {"Sunucu", "-n 2:0:0 -t 2:8300", false, VMGuestOS::linux},
      {"Masaüstü", "-n 2:0:0 -t 2:8304", true, VMGuestOS::linux},
      {"Ubuntu yedeği", "-n 2:0:+8M -t 2:0C01 -n 3:0:0 -t 3:0700", false, VMGuestOS::windows},
      {"Ubuntu", "", false, VMGuestOS::linux},
      {"Ofis", "", true, VMGuestOS::windows},
  };
  for (const auto& c : cases) {
    const fs::path raw = dir / (c.name + ".raw");
    // Makes an empty 64 MB disk with a fresh GPT, an 8 MB EFI system partition and then the case's
    // own partitions. The path is quoted because one of the names contains a space.
    mustRun("truncate -s 64M " + quote(raw.string()) + " && sgdisk -o -n 1:2048:+8M -t 1:EF00 " + c.sgdiskTypes +
            " " + quote(raw.string()));
    fs::path source = raw;
    if (c.convert) {
      source = dir / (c.name + ".qcow2");
      mustRun("qemu-img convert -O qcow2 " + quote(raw.string()) + " " + quote(source.string()));
    }
    NewVMRequest r = request(c.name, NewVMSource::existingDisk(source.string()));
    r.convertExistingDisk = c.convert;
    VMBundle bundle = r.create(store);
    EXPECT_EQ(VMBundle::load(bundle.url).config.guestOS, c.expected) << c.name;
  }
}

// The parameter is an image format. It serves both as qemu-img's -f value and as the file
// extension, so it has to be valid as both.
class Conversion : public ::testing::TestWithParam<std::string> {};

TEST_P(Conversion, ConvertedDiskEqualsQemuImgRawOutput) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  std::string format = GetParam();
  fs::path source = dir / ("Office." + format);
  mustRun("qemu-img create -q -f " + format + " " + quote(source) + " 96M");
  // Three written areas with unwritten gaps between them: a long run at 1 MB, a small 64 KB one at
  // 60 MB and the very last megabyte, 95 to 96. The gaps must read back as zeros, and the last
  // write shows that the end of the disk is not cut off.
  mustRun("qemu-io -f " + format + " -c 'write -P 0x5a 1M 3M' -c 'write -P 0x01 60M 64k' -c 'write -P 0x7e 95M 1M' " +
          quote(source) + " >/dev/null");
  mustRun("qemu-img convert -O raw " + quote(source) + " " + quote(dir / "oracle.raw"));

  // Taken before the conversion, so that the comparison at the end can reveal any change to the
  // source.
  std::string sourceSum = mustRun("sha256sum " + quote(source));
  NewVMRequest r = request("Office", NewVMSource::existingDisk(source.string()));
  r.convertExistingDisk = true;
  std::optional<EFIVarsImportReport> report;
  uint64_t lastDone = 0, lastTotal = 0;
  VMBundle bundle = r.create(
      store, [&](uint64_t done, uint64_t total) { lastDone = done; lastTotal = total; return true; }, std::nullopt,
      [&](const EFIVarsImportReport& rep) { report = rep; });
  EXPECT_EQ(bundle.config.diskPath, "disk.raw");
  // cmp fails at the first differing byte and also when one file is shorter, so this covers
  // content and length together.
  mustRun("cmp " + quote(bundle.diskURL()) + " " + quote(dir / "oracle.raw"));
  EXPECT_EQ(lastDone, lastTotal);
  // The total is the size of the virtual disk, 96 × 1048576 = 100663296 bytes, and not the size of
  // the much smaller source file.
  EXPECT_EQ(lastTotal, 96u << 20);
  ASSERT_TRUE(report);
  // No variables file lies beside the source, so the import reports a fresh start and leaves none
  // in the bundle.
  EXPECT_EQ(report->outcome, EFIVarsImportReport::Outcome::fresh);
  EXPECT_FALSE(fs::exists(bundle.varsURL()));
  EXPECT_EQ(mustRun("sha256sum " + quote(source)), sourceSum) << "the source is only read";
}

TEST_P(Conversion, CancelRemovesTheBundle) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  std::string format = GetParam();
  fs::path source = dir / ("Office." + format);
  mustRun("qemu-img create -q -f " + format + " " + quote(source) + " 16M");
  NewVMRequest r = request("Office", NewVMSource::existingDisk(source.string()));
  r.convertExistingDisk = true;
  // The callback refuses at its first call. The source has no written data, so the test also needs
  // progress to be reported for an empty disk; otherwise creation would finish and no message
  // would come back.
  EXPECT_EQ(createError(r, store, [](uint64_t, uint64_t) { return false; }), "İptal edildi.");
  EXPECT_FALSE(fs::exists(store.bundleURL("Office")));
}

INSTANTIATE_TEST_SUITE_P(Formats, Conversion, ::testing::Values("qcow2", "vhdx"));

TEST(NewVMRequest, ConversionRefusalsLeaveNothingBehind) {
  ScratchFolder dir;
  VMStore store((dir / "store").string(), nullptr, nullptr);
  touch(dir / "plain.raw", std::string(4096, 'r'));
  touch(dir / "old.vhd", std::string(4096, 'r'));
  mustRun("qemu-img create -q -f qcow2 " + quote(dir / "big.qcow2") + " 8G");
  // All three attempts use the same VM name, so the single check at the end proves that none of
  // them left a bundle.
  auto converting = [&](const fs::path& p) {
    NewVMRequest r = request("Yeni", NewVMSource::existingDisk(p.string()));
    r.convertExistingDisk = true;
    return r;
  };
  EXPECT_EQ(createError(converting(dir / "plain.raw"), store), "Bu disk çevrilmeden kullanılabilir; çevirme gerekmiyor.");
  EXPECT_EQ(createError(converting(dir / "old.vhd"), store),
            "Disk görüntüsü tanınamadı (.vhd uzantılı ama başlığı geçersiz ya da bozuk).");
  try {
    // The last argument supplies the free space, 1024 bytes, in place of a measured value. The 8
    // GB disk can then never fit, whatever machine runs the test.
    converting(dir / "big.qcow2").create(store, nullptr, int64_t{1024});
    FAIL();
  } catch (const KeltoCoreError& error) {
    // A search from the end limited to position 0 is a test for the start of the text. The amounts
    // that follow are left open.
    EXPECT_EQ(error.description().rfind("Yeterli boş alan yok: ", 0), 0u) << error.description();
  }
  EXPECT_FALSE(fs::exists(store.bundleURL("Yeni")));
}

}  // namespace
}  // namespace kelto
