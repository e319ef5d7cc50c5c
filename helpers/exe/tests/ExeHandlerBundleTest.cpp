// The handler bundle on disk and its default-handler claims in a registry of the test's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/FileBytes.h"
#include "base/testing/ScratchDir.h"
#include "exe-inspect/WindowsDocIcon.h"
#include "helpers/exe/ExeHandlerBundle.h"
#include "platform/workspace/PropertyListXML.h"

using namespace keltoexe;
namespace fs = std::filesystem;

namespace {

// The bundle's folder name inside whatever folder install() is given. The dotless ı makes the path
// checks cover non-ASCII names too.
const std::string kApp = "kelto Windows Programları.app";

// gtest builds a new fixture for each test, so claims made in one test are not seen by the next.
// Members are initialised in declaration order: dir has to come before registry, which lives
// inside it, and registry before handler.
struct HandlerBundleTest : ::testing::Test {
  base::testing::ScratchDir dir{"exe-handler"};
  std::shared_ptr<workspace::ApplicationRegistry> registry =
      std::make_shared<workspace::ApplicationRegistry>(dir / "registry");
  // The handler shares this registry object with the test, so a claim the test makes directly is
  // seen by the handler's next query.
  ExeHandlerBundle handler{registry};

  // A program of this platform to install: the opener itself.
  std::string binary() {
    std::string path = dir / "bin/kelto-exe";
    fs::create_directories(dir / "bin");
    // Tests patch the installed program's source, so they work on a copy and leave KELTO_EXE as
    // built. Without overwrite_existing a second call in the same test would throw.
    fs::copy_file(KELTO_EXE, path, fs::copy_options::overwrite_existing);
    return path;
  }
};

ino_t inodeOf(const std::string& path) {
  // Zeroed first, so a failed stat gives inode 0 rather than an indeterminate value.
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_ino;
}

}  // namespace

TEST_F(HandlerBundleTest, InstallsOnceAndRebuildsWhatChanged) {
  std::string bin = binary();
  // The test creates none of these levels; install() has to make the whole chain.
  std::string folder = dir / "home/Applications/deeper";
  auto first = handler.install(bin, folder);
  std::string bundle = folder + "/" + kApp;
  EXPECT_EQ(first.bundle, bundle);
  EXPECT_TRUE(first.changed);
  EXPECT_EQ(base::readFileBytes(bundle + "/Contents/MacOS/kelto-exe"), base::readFileBytes(bin));
  // Masking with perms::all leaves the nine rwx bits, so set-id and sticky bits do not take part
  // in the comparison.
  EXPECT_EQ(fs::status(bundle + "/Contents/MacOS/kelto-exe").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(base::readFileBytes(bundle + "/Contents/Resources/WindowsDocument.icns"),
            exeinspect::WindowsDocIcon::icns());
  auto plist = base::readFileBytes(bundle + "/Contents/Info.plist");
  // ASSERT stops the test here, because the next line dereferences the optional.
  ASSERT_TRUE(plist);
  auto info = workspace::propertyListValue(std::string(plist->begin(), plist->end()));
  ASSERT_TRUE(info);
  // The parsed values are compared rather than the XML text, so whitespace in the file does not
  // matter. install() takes no version argument; the plist it writes carries 1.0.
  EXPECT_EQ(*info, ExeHandlerBundle::infoPlist("1.0"));

  // Up to date: nothing is written, the same files stay in place.
  ino_t exeInode = inodeOf(bundle + "/Contents/MacOS/kelto-exe");
  auto again = handler.install(bin, folder);
  EXPECT_FALSE(again.changed);
  // A copy swapped in from a staging folder would normally bring another inode, which comparing
  // contents could not reveal.
  EXPECT_EQ(inodeOf(bundle + "/Contents/MacOS/kelto-exe"), exeInode);

  // One byte of the program, or a missing icon, rebuilds the whole bundle.
  {
    // Opening with in and out together keeps the existing contents; out alone would truncate the
    // file. The byte at offset 100 is replaced, so the size stays the same and the leading magic
    // still marks a program: the change shows only in the contents. The enclosing block closes the
    // stream, which flushes the byte before install() reads the file.
    std::fstream f(bin, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x5a');
  }
  EXPECT_TRUE(handler.install(bin, folder).changed);
  EXPECT_EQ(base::readFileBytes(bundle + "/Contents/MacOS/kelto-exe"), base::readFileBytes(bin));
  // The installed program still equals its source at this point, so the rebuild can come only from
  // checking the icon as well.
  fs::remove(bundle + "/Contents/Resources/WindowsDocument.icns");
  EXPECT_TRUE(handler.install(bin, folder).changed);
  EXPECT_TRUE(fs::exists(bundle + "/Contents/Resources/WindowsDocument.icns"));
  EXPECT_FALSE(handler.install(bin, folder).changed);

  // Nothing but the bundle is left in the folder: no staging copies.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{kApp});
}

TEST_F(HandlerBundleTest, InfoPlistClaimsFourTypesAndImportsThree) {
  auto info = ExeHandlerBundle::infoPlist("2.1");
  // Size is checked before the lookups below, because operator[] on a non-const JSON object adds
  // an absent key as null and would raise the count.
  EXPECT_EQ(info.size(), 13u);
  EXPECT_EQ(info["CFBundleVersion"], "2.1");
  EXPECT_EQ(info["CFBundleShortVersionString"], "2.1");
  ASSERT_EQ(info["CFBundleDocumentTypes"].size(), 4u);
  EXPECT_EQ(info["CFBundleDocumentTypes"][3],
            (nlohmann::json{{"CFBundleTypeName", "Windows Komut Dosyası"},
                            {"CFBundleTypeRole", "Viewer"},
                            {"LSHandlerRank", "Default"},
                            {"LSItemContentTypes", {"com.microsoft.windows-batch"}},
                            {"CFBundleTypeIconFile", "WindowsDocument"}}));
  const auto& imported = info["UTImportedTypeDeclarations"];
  ASSERT_EQ(imported.size(), 3u);
  // Four types are claimed but three imported; the executable type is the one left out.
  for (const auto& decl : imported) EXPECT_NE(decl["UTTypeIdentifier"], "com.microsoft.windows-executable");
  EXPECT_EQ(imported[2]["UTTypeTagSpecification"]["public.filename-extension"],
            (nlohmann::json{"bat", "cmd"}));
}

TEST_F(HandlerBundleTest, InvalidProgramsAreRefusedAndNothingIsTouched) {
  struct Case {
    const char* name;
    std::string bytes;
    unsigned mode;
  };
  // The literal is split because a hex escape takes every hex digit that follows: unsplit, the E
  // of ELF would become part of \x7f. The "short" case below is split for the same reason.
  std::string elf = "\x7f" "ELF\x02\x01\x01";
  // Each row fails in its own way: a program header without execute permission, a script, a 32-bit
  // Mach-O magic, a magic cut to three bytes, and no bytes. The Mach-O string gives its length, 8,
  // since a plain C string would end at the first zero byte.
  const Case cases[] = {
      {"not-executable", elf, 0644},
      {"script.exe", "#!/bin/sh\necho hi\n", 0755},
      {"macho32", std::string("\xce\xfa\xed\xfe\x07\x00\x00\x01", 8), 0755},
      {"short", "\x7f" "EL", 0755},
      {"empty", "", 0755},
  };
  for (const auto& c : cases) {
    std::string path = dir / c.name;
    // The temporary stream is destroyed at the end of the statement, so the bytes are on file
    // before the mode is set and install() reads them.
    std::ofstream(path, std::ios::binary) << c.bytes;
    ::chmod(path.c_str(), c.mode);
    try {
      handler.install(path, dir / "target");
      ADD_FAILURE() << c.name << " was installed";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "geçersiz ikili: " + path) << c.name;
    }
  }
  // A path that does not exist and a directory; here just the exception type is checked, not the
  // message.
  for (std::string missing : {dir / "missing", dir.path()})
    EXPECT_THROW(handler.install(missing, dir / "target"), std::runtime_error);
  // After seven refused calls the target folder still does not exist, so the program has to be
  // checked before any folder is created.
  EXPECT_FALSE(fs::exists(dir / "target"));

  // The 64-bit and universal Mach-O magics, either byte order, count as programs.
  for (std::string magic : {"\xcf\xfa\xed\xfe", "\xfe\xed\xfa\xcf", "\xca\xfe\xba\xbe", "\xbe\xba\xfe\xca"}) {
    // Each round truncates the file to four bytes and sets no execute bit. isProgramImage()
    // therefore judges by the magic alone, while install() also refuses a file that is not
    // executable.
    std::ofstream(dir / "m", std::ios::binary) << magic;
    EXPECT_TRUE(ExeHandlerBundle::isProgramImage(dir / "m"));
  }
}

TEST_F(HandlerBundleTest, DefaultHandlerClaims) {
  // makeDefaultHandler() returns the types it could not claim, in this order: the full list means
  // total failure, an empty one full success.
  const std::vector<std::string> all = {"com.microsoft.windows-executable", "com.microsoft.windows-installer",
                                        "com.microsoft.windows-shortcut", "com.microsoft.windows-batch"};
  // Before registration nothing can be claimed.
  EXPECT_EQ(handler.makeDefaultHandler(), all);
  EXPECT_FALSE(handler.isDefaultHandler());

  auto installed = handler.install(binary(), dir / "Applications");
  // Claims need a registered bundle, and registering needs one on disk, hence install, register,
  // claim.
  EXPECT_EQ(handler.registerBundle(installed.bundle), 0);
  EXPECT_EQ(handler.makeDefaultHandler(), std::vector<std::string>{});
  EXPECT_TRUE(handler.isDefaultHandler());

  // Another application taking one type is enough to say no.
  std::string other = dir / "Other.app";
  fs::create_directories(other + "/Contents");
  // An Info.plist holding just an identifier is enough for the registry to accept this application
  // and let it take a type.
  std::ofstream(other + "/Contents/Info.plist")
      << workspace::propertyListXML({{"CFBundleIdentifier", "org.example.wine"}});
  ASSERT_EQ(registry->registerURL(other, true), 0);
  ASSERT_EQ(registry->setDefaultHandlerForContentType("com.microsoft.windows-shortcut", "org.example.wine"), 0);
  EXPECT_FALSE(handler.isDefaultHandler());
  // Claiming again takes the shortcut type back from the other application, so repeating the call
  // repairs a partial loss.
  EXPECT_EQ(handler.makeDefaultHandler(), std::vector<std::string>{});
  EXPECT_TRUE(handler.isDefaultHandler());
}

TEST_F(HandlerBundleTest, ALinkPlantedAtTheStagingNameDoesNotLeadTheBuildElsewhere) {
  std::string folder = dir / "apps";
  fs::create_directories(folder);
  fs::create_directories(dir / "elsewhere");
  // The staging name contains the process id, and install() runs in this very process, so the test
  // can work out the name beforehand. The link leads to an existing folder: a build that wrote
  // through it would leave its files in "elsewhere".
  fs::create_directory_symlink(dir / "elsewhere",
                               folder + "/.com.kelto.exe." + std::to_string(::getpid()) + ".staging.app");
  auto installed = handler.install(binary(), folder);
  EXPECT_TRUE(installed.changed);
  EXPECT_TRUE(fs::is_empty(dir / "elsewhere"));
  EXPECT_TRUE(fs::exists(folder + "/" + kApp + "/Contents/MacOS/kelto-exe"));
}
