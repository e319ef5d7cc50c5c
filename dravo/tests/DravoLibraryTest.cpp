// The commands on the VM library, on real files: import, list, rename, clone and snapshots on an
// XFS volume with reflinks, delete into the trash, disk conversion and the per-VM settings.
#include "core/library/VMMemoryRange.h"
#include "core/library/VMPowerDisplaySettings.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "dravo/tests/DravoTestSupport.h"

namespace dravotest {
namespace {

// Drives the library commands through the tool and then checks the disk itself: bundles under
// root_, their reloaded config.json, the trash, the defaults file and the contents of disk images.
// Inputs lie in work_, which is also the folder that relative arguments are resolved against.
// Refusals are checked for status and text and often for leaving no bundle behind. Tests that need
// a special file system mount it before they make their VM, and skip what the machine does not let
// them mount.
class DravoLibraryTest : public DravoTest {};

TEST_F(DravoLibraryTest, ImportedVMsAreListedAsTextAndJSON) {
  fs::path bundle = makeVM("deb");
  EXPECT_TRUE(fs::exists(bundle / "config.json"));
  Result table = dravo({"list"});
  // The columns are as wide as their longest entry, so another VM name or state here would move
  // the spaces in the expected text.
  EXPECT_EQ(table.out, "AD   DURUM    PID  CPU  BELLEK  SÜRE\ndeb  stopped  -    1    512 MB  -\n");
  Result json = dravo({"list", "--json"});
  EXPECT_EQ(json.status, 0);
  // The key count pins the shape of the JSON for its readers: a field added to or dropped from a
  // list entry fails here.
  EXPECT_TRUE(jq(json.out, "length == 1 and .[0].name == \"deb\" and .[0].state == \"stopped\" and .[0].pid == null "
                           "and .[0].memoryMB == 512 and (.[0] | keys | length) == 9"))
      << json.out;
  Result status = dravo({"--json", "status", "DEB"});  // a name ignoring case
  EXPECT_TRUE(jq(status.out, ".automation == false and .snapshots == 0 and (.diskPath | endswith(\"disk.img\"))"))
      << status.out;
  EXPECT_EQ(dravo({"list", "-q"}).out, "deb\n");
}

// A VM whose configuration broke (bad text, or a pipe that would hang the reader) is listed
// with its error; a ".vm" folder without any configuration is no VM.
TEST_F(DravoLibraryTest, AVMWhoseConfigurationBrokeIsListedWithItsError) {
  makeVM("deb");
  fs::create_directories(root_ / "bozuk.vm");
  // The object breaks off after its first key, so the file can be read but not parsed.
  std::ofstream(root_ / "bozuk.vm/config.json") << "{\"name\": ";
  fs::create_directories(root_ / "boru.vm");
  ASSERT_EQ(::mkfifo((root_ / "boru.vm/config.json").c_str(), 0600), 0);
  fs::create_directories(root_ / "bos.vm");
  Result table = dravo({"list"});
  EXPECT_EQ(table.status, 0);
  const std::string pipe = (root_ / "boru.vm").string();
  const std::string broken = (root_ / "bozuk.vm").string();
  // The text is compared exactly up to the second broken VM. What follows holds the JSON parser's
  // own wording, so there only the start and the end of the line are checked.
  EXPECT_EQ(table.out.substr(0, table.out.find("bozuk")),
            "AD   DURUM    PID  CPU  BELLEK  SÜRE\ndeb  stopped  -    1    512 MB  -\nboru: yapılandırma okunamadı: " +
                pipe + "/config.json okunamadı: düzenli dosya değil (" + pipe + ")\n")
      << table.out;
  EXPECT_NE(table.out.find("\nbozuk: yapılandırma okunamadı: config.json: "), std::string::npos) << table.out;
  EXPECT_TRUE(table.out.ends_with(" (" + broken + ")\n")) << table.out;
  EXPECT_EQ(table.out.find("bos"), std::string::npos) << table.out;
  Result json = dravo({"list", "--json"});
  // Broken VMs come after the readable ones: by name alone, boru and bozuk would stand before deb.
  EXPECT_TRUE(jq(json.out, "length == 3 and .[0].name == \"deb\" and .[1].name == \"boru\" and "
                           ".[1].path == \"" + pipe + "\" and (.[1].error | endswith(\"düzenli dosya değil\")) and "
                           ".[2].name == \"bozuk\" and (.[2].error | startswith(\"config.json: \"))"))
      << json.out;
  // The quiet list leaves the broken VMs out, so its names are those of VMs whose configuration
  // loads.
  EXPECT_EQ(dravo({"list", "-q"}).out, "deb\n");
}

TEST_F(DravoLibraryTest, ImportTakesTheGuestSystemFromTheDisk) {
  struct Case {
    std::string name;
    std::string partitions;
    std::string expected;
  };
  // The sgdisk types decide the answer: EF00 is the EFI system partition, found in both layouts,
  // 8300 is a Linux file system, 0C01 is Microsoft reserved and 0700 is Microsoft basic data. The
  // last row has a partition table with no entries and shows the fallback, windows.
  const Case cases[] = {
      {"sunucu", "-n 1:2048:+8M -t 1:EF00 -n 2:0:0 -t 2:8300", "linux"},
      {"ofis", "-n 1:2048:+8M -t 1:EF00 -n 2:0:+8M -t 2:0C01 -n 3:0:0 -t 3:0700", "windows"},
      {"bos", "", "windows"},
  };
  for (const auto& c : cases) {
    const std::string disk = (work_ / (c.name + ".img")).string();
    // truncate makes a sparse 64 MB file, and sgdisk -o writes an empty GPT before the row's
    // partitions are added.
    ASSERT_EQ(sh("truncate -s 64M '" + disk + "' && sgdisk -o " + c.partitions + " '" + disk + "' >/dev/null").status, 0);
    std::ofstream(work_ / (c.name + ".fd")) << "vars";
    Result imported = dravo({"import", c.name, disk, (work_ / (c.name + ".fd")).string()});
    ASSERT_EQ(imported.status, 0) << imported.err;
    // The bundle is loaded again from disk, so this checks what the import stored and not what it
    // printed.
    EXPECT_EQ(kelto::toString(kelto::VMBundle::load((root_ / (c.name + ".vm")).string()).config.guestOS), c.expected)
        << c.name;
  }
}

TEST_F(DravoLibraryTest, ImportRefusesWhatCannotBeADisk) {
  Result missing = dravo({"import", "x", "yok.img", "vars.fd"});
  EXPECT_EQ(missing.status, 3);
  EXPECT_EQ(missing.err, "dravo: Dosya bulunamadı: yok.img\n");
  // A real qcow2 image: the refusal must name the command that makes it importable.
  ASSERT_EQ(sh("qemu-img create -q -f qcow2 '" + (work_ / "d.qcow2").string() + "' 64M").status, 0);
  Result foreign = dravo({"import", "x", "d.qcow2", "vars.fd"});
  EXPECT_EQ(foreign.status, 2);
  EXPECT_NE(foreign.err.find("önce çevirin: dravo convert-disk"), std::string::npos) << foreign.err;
  makeVM("x");
  Result twice = dravo({"import", "x", (work_ / "files-x/disk.img").string(), (work_ / "files-x/vars.fd").string()});
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.err, "dravo: Bu adda bir VM zaten var.\n");
  // The folder name is the VM's name plus ".vm": 300 + 3 = 303 bytes, over the limit of 255. The
  // name is judged first, since v.fd does not exist yet and the disk already belongs to x, and
  // neither is what gets reported.
  Result longName = dravo({"import", std::string(300, 'k'), (work_ / "files-x/disk.img").string(), "v.fd"});
  EXPECT_EQ(longName.status, 2);
  EXPECT_EQ(longName.err, "dravo: VM adı çok uzun: paket klasörünün adı en çok 255 bayt olabilir (bu adla 303 bayt)\n");
  // The variable store is the VM's own file: one that is missing or not a file is refused.
  std::ofstream(work_ / "raw.img").flush();
  // One sparse megabyte is enough for the disk to be accepted, so the refusals that follow come
  // from the other arguments.
  fs::resize_file(work_ / "raw.img", 1 << 20);
  Result noVars = dravo({"import", "v", "raw.img", "yok.fd"});
  EXPECT_EQ(noVars.status, 3);
  EXPECT_EQ(noVars.err, "dravo: VARS bulunamadı: " + (work_ / "yok.fd").string() +
                            " (UEFI değişken deposu; başka bir kaynaktan oluşturmak için: --nvram-from KAYNAK)\n");
  Result folderVars = dravo({"import", "v", "raw.img", work_.string()});
  EXPECT_EQ(folderVars.status, 2);
  EXPECT_EQ(folderVars.err, "dravo: VARS bir dosya değil: " + work_.string() + "\n");
  EXPECT_FALSE(fs::exists(root_ / "v.vm"));
  // More memory than this host can give is refused, as the assistant and the settings refuse it.
  std::ofstream(work_ / "v.fd").flush();
  Result huge = dravo({"import", "h", "raw.img", "v.fd", "--memory", "99999999"});
  EXPECT_EQ(huge.status, 2);
  // The limit is taken from the same kelto code for the host running the test, so no fixed number
  // is expected. Dividing by 1024 as whole numbers drops any part of a gigabyte.
  EXPECT_EQ(huge.err, "dravo: Bu Mac için en çok " + std::to_string(kelto::VMMemoryRange::current().maxMB / 1024) +
                          " GB verilebilir.\n");
  EXPECT_FALSE(fs::exists(root_ / "h.vm"));
  // Neither a nor b exists, yet the status is 2 and not 3: option values are parsed before files
  // are looked for.
  Result badCount = dravo({"import", "y", "a", "b", "--cpus", "iki"});
  EXPECT_EQ(badCount.status, 2);
  EXPECT_EQ(badCount.err, "dravo: --cpus geçersiz: 'iki' (tam sayı bekleniyor)\n");
}

// Import and rename judge a name by the same rules, with the same exit code, and names that
// differ only in letter case (the Turkish I's included) are taken.
TEST_F(DravoLibraryTest, ImportAndRenameRefuseTheSameNamesAlike) {
  makeVM("Debian Şişli");
  makeVM("rodisk");
  const std::string disk = (work_ / "files-rodisk/disk.img").string();
  const std::string vars = (work_ / "files-rodisk/vars.fd").string();
  // The last two rows fold the Turkish letters: İ in capitals and the dotless ı both count as the
  // i of "Şişli". The row of two spaces shows that a blank name counts as empty.
  const std::pair<std::string, std::string> cases[] = {
      {"a:b", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {"a/b", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {".gizli", "Ad '/' veya ':' içeremez ve '.' ile başlayamaz."},
      {"  ", "Ad boş olamaz."},
      {"DEBIAN ŞİŞLİ", "Bu adda bir VM zaten var."},
      {"debian şışlı", "Bu adda bir VM zaten var."},
  };
  for (const auto& [name, why] : cases) {
    // This disk is already in use by rodisk, so the import would be refused in any case. That the
    // name's error appears shows the name is checked before the disk.
    Result imported = dravo({"import", name, disk, vars});
    Result renamed = dravo({"rename", "rodisk", name});
    EXPECT_EQ(imported.status, 2) << name;
    EXPECT_EQ(renamed.status, 2) << name;
    EXPECT_EQ(imported.err, "dravo: " + why + "\n") << name;
    EXPECT_EQ(renamed.err, imported.err) << name;
  }
  // None of the renames took effect, which also means that each row of the loop started from the
  // same rodisk.
  EXPECT_EQ(dravo({"list", "-q"}).out, "Debian Şişli\nrodisk\n");
}

// What cannot be a VM's disk is refused at import with its reason, not at the first start.
TEST_F(DravoLibraryTest, ImportRefusesAFolderAnEmptyDiskAndADiskItCannotWrite) {
  std::ofstream(work_ / "v.fd").flush();
  fs::create_directories(work_ / "klasor.raw");
  std::ofstream(work_ / "bos.raw").flush();
  struct Case {
    std::string disk;
    int status;
    std::string err;
  };
  std::vector<Case> cases = {
      {"klasor.raw", 2, "dravo: Klasör bir disk görüntüsü değil: klasor.raw\n"},
      {"bos.raw", 2, "dravo: Disk boş ya da bir sektörden (512 bayt) küçük: bos.raw\n"},
  };
  // A disk on a read-only mount.
  fs::path ro = work_ / "ro";
  fs::create_directories(ro);
  // The disk is written while the mount is still writable, and then the mount is turned read-only.
  // Where mounting is not permitted the command fails and the row is left out.
  const bool mountedRO = sh("mount -t tmpfs -o size=2m tmpfs '" + ro.string() + "' && truncate -s 1M '" +
                            (ro / "d.raw").string() + "' && mount -o remount,ro '" + ro.string() + "'").status == 0;
  if (mountedRO)
    cases.push_back({(ro / "d.raw").string(), 1,
                     "dravo: Disk yazılamıyor: " + (ro / "d.raw").string() + " (dosya sistemi salt okunur)\n"});
  for (const auto& c : cases) {
    Result r = dravo({"import", "v", c.disk, "v.fd"});
    EXPECT_EQ(r.status, c.status) << c.disk;
    EXPECT_EQ(r.err, c.err) << c.disk;
  }
  // Unmounted before the checks that follow, so that the work folder can be removed. The loop
  // above uses EXPECT, so a failed row does not jump past this line.
  if (mountedRO) ::umount2(ro.c_str(), MNT_DETACH);
  EXPECT_FALSE(fs::exists(root_ / "v.vm"));
  // The skip comes last, so the folder and the empty disk have been checked even where the mount
  // was refused.
  if (!mountedRO) GTEST_SKIP() << "the machine refuses to mount a tmpfs: the read-only disk went untested";
}

// An empty name is a wrong command line, not a missing VM.
TEST_F(DravoLibraryTest, AnEmptyVMNameIsAUsageError) {
  makeVM("deb");
  // An empty name could otherwise be searched for and reported as not found, with status 3. One
  // command that reads, one that stops and one that deletes must agree on 2.
  for (const char* command : {"status", "stop", "delete"}) {
    Result r = dravo({command, ""});
    EXPECT_EQ(r.status, 2) << command;
    EXPECT_EQ(r.err, "dravo: VM adı boş olamaz.\n") << command;
  }
}

TEST_F(DravoLibraryTest, AnImportOnAFullVolumeLeavesNoVMBehind) {
  // The folder must exist to serve as the mount point, and it has to be mounted over before the
  // tool writes anything into the library.
  fs::create_directories(root_);
  if (sh("mount -t tmpfs -o size=1m tmpfs '" + root_.string() + "'").status != 0)
    GTEST_SKIP() << "the machine refuses to mount a tmpfs";
  // Recorded in the fixture after the mount has succeeded, since this test does not unmount the
  // volume itself.
  mounted_ = root_;
  // dd writes until the volume is full and so ends with an error, which is why its status is not
  // looked at. The disk and the variable store are made in work_, outside the full volume.
  sh("dd if=/dev/zero of='" + (root_ / "filler").string() + "' bs=4k 2>/dev/null");
  std::ofstream(work_ / "d.img").flush();
  fs::resize_file(work_ / "d.img", 1 << 20);
  std::ofstream(work_ / "v.fd").flush();
  Result full = dravo({"import", "w", "d.img", "v.fd"});
  EXPECT_EQ(full.status, 1);
  EXPECT_EQ(full.err, "dravo: " + (root_ / "w.vm/config.json").string() + ": diskte yer kalmadı\n");
  EXPECT_FALSE(fs::exists(root_ / "w.vm"));
  EXPECT_EQ(dravo({"list", "-q"}).out, "");
  // For the tool the VM does not exist, so there is nothing to delete: status 3, not a half-made
  // VM that needs clearing up.
  EXPECT_EQ(dravo({"delete", "w"}).status, 3);
  fs::remove(root_ / "filler");
  // The same command succeeds once there is space, so the failed attempt has left neither the name
  // nor the disk marked as taken.
  Result again = dravo({"import", "w", "d.img", "v.fd"});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(dravo({"list", "-q"}).out, "w\n");
}

TEST_F(DravoLibraryTest, ConvertDiskMakesARawDiskThatImports) {
  // The 64 KB pattern at 1 MB gives the image some data, so that the comparison below would notice
  // a conversion that wrote only zeros.
  ASSERT_EQ(sh("qemu-img create -q -f qcow2 '" + (work_ / "d.qcow2").string() + "' 64M && qemu-io -c 'write -P 0x5a 1M 64k' '" +
               (work_ / "d.qcow2").string() + "' >/dev/null").status, 0);
  Result info = dravo({"--json", "convert-disk", "d.qcow2", "--info"});
  EXPECT_TRUE(jq(info.out, ".format == \"qcow2\" and .virtualSize == 67108864")) << info.out;
  Result convert = dravo({"convert-disk", "d.qcow2", "out.raw"});
  ASSERT_EQ(convert.status, 0) << convert.err;
  // The raw file has the full virtual size, 64 × 1024 × 1024 = 67108864 bytes, though only 64 KB
  // of the source were ever written.
  EXPECT_EQ(fs::file_size(work_ / "out.raw"), 64u << 20);
  // qemu-img makes the comparison, so the converter is not checked by its own reader.
  EXPECT_EQ(sh("qemu-img compare -q -f qcow2 -F raw '" + (work_ / "d.qcow2").string() + "' '" + (work_ / "out.raw").string() + "'").status, 0);
  EXPECT_EQ(dravo({"convert-disk", "d.qcow2", "out.raw"}).status, 1);  // the target exists
  EXPECT_EQ(dravo({"convert-disk", "d.qcow2", "out.raw", "--force"}).status, 0);
  fs::copy_file("/usr/share/AAVMF/AAVMF_VARS.fd", work_ / "v.fd");
  EXPECT_EQ(dravo({"import", "conv", "out.raw", "v.fd"}).status, 0);
}

TEST_F(DravoLibraryTest, ConvertDiskRefusesAFileThatIsNoDisk) {
  const fs::path text = work_ / "hostname";
  std::ofstream(text) << "debian\n";
  // Both the conversion and the mere query must refuse the file in the same words. The last
  // argument serves as the label that tells the two apart.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"convert-disk", text.string(), "t.raw"},
                                               std::vector<std::string>{"convert-disk", text.string(), "--info"}}) {
    Result r = dravo(args);
    EXPECT_EQ(r.status, 2) << args.back();
    EXPECT_EQ(r.err, "dravo: disk görüntüsü tanınmadı: " + text.string() +
                         " — Bir .raw disk görüntüsü ya da qcow2 / VHDX / Parallels / UTM diski seçin.\n");
  }
  // The file is recognised, or not, before the target is created.
  EXPECT_FALSE(fs::exists(work_ / "t.raw"));
  // A file named as raw is a disk.
  std::ofstream(work_ / "plain.raw").flush();
  fs::resize_file(work_ / "plain.raw", 1 << 20);
  Result raw = dravo({"convert-disk", "plain.raw", "--info"});
  EXPECT_EQ(raw.status, 0) << raw.err;
}

TEST_F(DravoLibraryTest, RenameMovesTheFolderAndRefusesBadNames) {
  makeVM("eski");
  makeVM("diger");
  struct Case {
    std::string name;
    std::string err;
  };
  // The rows share one VM, which works because a refused rename leaves "eski" in place for the
  // next. "ESKI" is the VM's own name in other letters and gets its own message, while "Diger"
  // collides with another VM.
  for (const Case& c : std::vector<Case>{{"   ", "dravo: Ad boş olamaz.\n"},
                                         {"ESKI", "dravo: Yalnız büyük/küçük harf değişikliği desteklenmiyor (APFS harf duyarsız); araya başka bir ad koyun.\n"},
                                         {"Diger", "dravo: Bu adda bir VM zaten var.\n"},
                                         {"a/b", "dravo: Ad '/' veya ':' içeremez ve '.' ile başlayamaz.\n"},
                                         {std::string(300, 'k'), "dravo: VM adı çok uzun: paket klasörünün adı en çok "
                                                                 "255 bayt olabilir (bu adla 303 bayt)\n"}}) {
    Result r = dravo({"rename", "eski", c.name});
    EXPECT_EQ(r.status, 2) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // The spaces around the new name are dropped, so the folder becomes yeni.vm.
  Result ok = dravo({"mv", "eski", " yeni "});
  ASSERT_EQ(ok.status, 0) << ok.err;
  EXPECT_FALSE(fs::exists(root_ / "eski.vm"));
  // The name is held twice, in the folder's name and in the configuration, and a rename must
  // change both.
  EXPECT_EQ(kelto::VMBundle::load((root_ / "yeni.vm").string()).config.name, "yeni");
  EXPECT_EQ(dravo({"list", "-q"}).out, "diger\nyeni\n");
}

TEST_F(DravoLibraryTest, DeleteMovesTheBundleToTheTrashAndKeepsOutsideFiles) {
  fs::path bundle = makeVM("gecici");
  Result r = dravo({"delete", "gecici"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(bundle));
  // The layout of the freedesktop trash: the bundle goes under files, and a .trashinfo of the same
  // name under info records in Path where it came from.
  fs::path trash = work_ / "home/.local/share/Trash";
  EXPECT_TRUE(fs::exists(trash / "files/gecici.vm/config.json"));
  EXPECT_NE(readFile(trash / "info/gecici.vm.trashinfo").find("Path="), std::string::npos);
  // The imported disk was not copied into the bundle. It stays where it is, and the user is told
  // its path.
  EXPECT_NE(r.out.find("paket dışındaki dosya yerinde kaldı: " + (work_ / "files-gecici/disk.img").string()),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(fs::exists(work_ / "files-gecici/disk.img"));
  EXPECT_EQ(dravo({"delete", "gecici"}).status, 3);
}

// Where the library cannot clone files, a snapshot or a clone fails with the reason and leaves
// the library as it was: no snapshot folder, no half-made VM.
TEST_F(DravoLibraryTest, AFailedSnapshotOrCloneOnExt4LeavesNothingBehind) {
  // Called before makeVM, so that the VM is created on the ext4 volume, which cannot clone files.
  if (!libraryOnExt4()) GTEST_SKIP() << "this machine refuses loop mounts";
  fs::path bundle = makeVM("ext");
  const std::string why = "Kitaplığın dosya sistemi dosya klonlarını desteklemeli (XFS, Btrfs)";
  Result snapshot = dravo({"snapshot", "create", "ext"});
  EXPECT_EQ(snapshot.status, 1);
  EXPECT_NE(snapshot.err.find(why), std::string::npos) << snapshot.err;
  EXPECT_FALSE(fs::exists(bundle / "snapshots"));
  Result clone = dravo({"clone", "ext", "ikiz"});
  EXPECT_EQ(clone.status, 1);
  EXPECT_NE(clone.err.find(why), std::string::npos) << clone.err;
  EXPECT_FALSE(fs::exists(root_ / "ikiz.vm"));
  // The source is looked at again after the clone, so a failed clone must not leave a snapshot
  // folder in it either.
  EXPECT_FALSE(fs::exists(bundle / "snapshots"));
  EXPECT_EQ(dravo({"list", "-q"}).out, "ext\n");
}

TEST_F(DravoLibraryTest, SnapshotsAndClonesOnAnXFSVolumeShareBlocks) {
  if (!libraryOnXFS()) GTEST_SKIP() << "this machine refuses loop mounts";
  fs::path bundle = makeVM("xfs");
  // On this volume the VM's disk lies under root_ and not in work_: a reflink can share blocks
  // only within one file system.
  fs::path disk = root_ / "disks/files-xfs/disk.img";
  // conv=notrunc overwrites the first three bytes and keeps the file's size. These bytes tell the
  // two states of the disk apart.
  ASSERT_EQ(sh("printf 'ilk' | dd of='" + disk.string() + "' conv=notrunc status=none").status, 0);

  Result first = dravo({"snapshot", "create", "xfs", "--name", "temiz kurulum", "--notes", "ilk not"});
  ASSERT_EQ(first.status, 0) << first.err;
  // More than a full second passes, so the second snapshot gets a folder name of its own.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // folder names have whole seconds
  ASSERT_EQ(sh("printf 'iki' | dd of='" + disk.string() + "' conv=notrunc status=none").status, 0);
  ASSERT_EQ(dravo({"snapshot", "take", "xfs"}).status, 0);

  Result list = dravo({"--json", "snapshot", "list", "xfs"});
  // The newest comes first: entry 0 is the untitled second snapshot, current until the restore,
  // and its parent is the first one.
  EXPECT_TRUE(jq(list.out, "length == 2 and .[1].title == \"temiz kurulum\" and .[1].notes == \"ilk not\" and "
                           ".[0].current == true and .[0].parent == .[1].name"))
      << list.out;
  Result restore = dravo({"snapshot", "restore", "xfs", "temiz kurulum"});
  ASSERT_EQ(restore.status, 0) << restore.err;
  // The disk held "iki" before the restore, so "ilk" can only have come from the first snapshot.
  EXPECT_EQ(readFile(disk).substr(0, 3), "ilk");
  // The restored disk is a reflink clone: the volume shares its blocks with the snapshot's.
  Result shared = sh("sync; xfs_io -c 'fiemap -v' \"$(ls -d '" + (bundle / "snapshots").string() + "'/*/ | head -1)\"disk.raw");
  EXPECT_NE(shared.out.find("0x2001"), std::string::npos) << "FIEMAP_EXTENT_SHARED | LAST\n" << shared.out;
  EXPECT_EQ(dravo({"snapshot", "restore", "xfs", "2099"}).err, "dravo: anlık görüntü bulunamadı: 2099\n");

  Result clone = dravo({"clone", "xfs", "kopya"});
  ASSERT_EQ(clone.status, 0) << clone.err;
  EXPECT_TRUE(jq(dravo({"list", "--json"}).out, "map(.name) == [\"kopya\", \"xfs\"]"));

  // The latest is the second snapshot. After the restore the disk rests on the first, so deleting
  // the latest must leave one entry that is still current.
  Result del = dravo({"snapshot", "rm", "xfs", "latest"});
  EXPECT_EQ(del.status, 0) << del.err;
  EXPECT_TRUE(jq(dravo({"--json", "snapshot", "list", "xfs"}).out, "length == 1 and .[0].current"));
  EXPECT_EQ(dravo({"snapshot", "delete", "xfs", "current"}).status, 0);
  // With its base deleted, the disk no longer rests on any snapshot, so the word current finds
  // nothing and gives the not-found status, 3.
  Result none = dravo({"snapshot", "delete", "xfs", "current"});
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "dravo: şu anki durumun dayandığı anlık görüntü yok\n");
}

TEST_F(DravoLibraryTest, AutomationAndFullScreenScaleAreStoredPerVM) {
  fs::path bundle = makeVM("ayar");
  ASSERT_EQ(dravo({"automation", "ayar", "on"}).status, 0);
  auto config = kelto::VMBundle::load(bundle.string()).config;
  EXPECT_EQ(config.extraEnv["HV_CONTROL"], (root_ / ".dravo/run/ayar.fifo").string());
  ASSERT_EQ(dravo({"automation", "ayar", "off"}).status, 0);
  // Turning automation off removes the key altogether and does not leave an empty value behind.
  EXPECT_EQ(kelto::VMBundle::load(bundle.string()).config.extraEnv.count("HV_CONTROL"), 0u);
  EXPECT_EQ(dravo({"automation", "ayar", "belki"}).status, 2);

  // With nothing stored yet the answer begins with auto, and only the start of the line is
  // checked.
  EXPECT_EQ(dravo({"fullscreen-scale", "ayar"}).out.rfind("auto", 0), 0u);
  ASSERT_EQ(dravo({"fsscale", "ayar", "1.5"}).status, 0);
  EXPECT_TRUE(jq(dravo({"--json", "fullscreen-scale", "ayar"}).out, ".scale == \"1.5\""));
  EXPECT_EQ(dravo({"fsscale", "ayar", "3"}).status, 2);
}

// A library named relative to the working folder: what dravo stores for a VM (its pipe in the
// configuration, its full-screen scale in the runner's defaults) names the VM as the control
// centre and the runner do, by its absolute path.
TEST_F(DravoLibraryTest, ARelativeRootStoresWhatTheOtherProgramsFind) {
  fs::path bundle = makeVM("göreli");
  // The path is relative to work_, the folder the tool runs in. The two assertions below keep the
  // test from passing with an empty or absolute path.
  const std::string relative = root_.lexically_relative(work_).string();
  ASSERT_FALSE(relative.empty());
  ASSERT_NE(relative.front(), '/');
  ASSERT_EQ(dravo({"--root", relative, "automation", "göreli", "on"}).status, 0);
  EXPECT_EQ(kelto::VMBundle::load(bundle.string()).config.extraEnv["HV_CONTROL"],
            (root_ / ".dravo/run/göreli.fifo").string());
  // Here the relative root comes from the environment and not from --root, so both ways of naming
  // the library are covered.
  ASSERT_EQ(dravo({"fsscale", "göreli", "2"}, {{"DRAVO_ROOT", relative}}).status, 0);
  // Opens the defaults file directly and looks the scale up by the bundle's absolute path, without
  // going through dravo. A value stored under the relative path would not be found.
  UserDefaults control(std::make_shared<defaults::FileStore>((work_ / "home/.config/kelto/defaults").string()),
                       kelto::FullScreenScale::suite);
  EXPECT_EQ(kelto::FullScreenScale::load(bundle.string(), &control), kelto::VMFullScreenScale::two);
  EXPECT_TRUE(jq(dravo({"--json", "--root", relative, "list"}).out,
                 ".[0].path == \"" + bundle.string() + "\""))
      << dravo({"--json", "--root", relative, "list"}).out;
}

// One disk image, one VM: a second import over it (by its path or a link to it) is refused
// with the new-VM assistant's words, and no bundle is left behind.
TEST_F(DravoLibraryTest, ADiskAnotherVMUsesIsRefused) {
  makeVM("ilk");
  const fs::path disk = work_ / "files-ilk/disk.img";
  fs::create_symlink(disk, work_ / "link.img");
  // The second VM gets a variable store of its own, so the disk is the one thing the two VMs would
  // share.
  std::ofstream(work_ / "v2.fd").flush();
  // The link has another name but leads to the same file, so comparing the paths as typed would
  // not be enough.
  for (const fs::path& path : {disk, work_ / "link.img"}) {
    Result again = dravo({"import", "ikinci", path.string(), (work_ / "v2.fd").string()});
    EXPECT_EQ(again.status, 2) << path;
    EXPECT_EQ(again.err, "dravo: Bu disk zaten 'ilk' VM'si tarafından kullanılıyor.\n") << path;
    EXPECT_FALSE(fs::exists(root_ / "ikinci.vm"));
  }
}

}  // namespace
}  // namespace dravotest
