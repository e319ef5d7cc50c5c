// The record of how a VM's last run ended, as the tool's supervisor and the control center
// write it and the other reads it: one line, read back as written, anything else says nothing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/cli/CLIRunEnd.h"

namespace kelto {
namespace {

TEST(CLIRunEndTest, ALineReadsBackAndAnythingElseSaysNothing) {
  for (const CLIRunEnd& end : {CLIRunEnd{-9, true}, CLIRunEnd{0, false}, CLIRunEnd{2, true}, CLIRunEnd{-15, false}})
    EXPECT_EQ(CLIRunEnd::parse(end.line()), end) << end.line();
  EXPECT_EQ((CLIRunEnd{-9, true}.line()), "-9 crash\n");
  for (const char* bad : {"", "-9", "crash", "-9 crashed\n", "x end", "9 end extra", "99999999999 end",
                          "-9  crash", "1 end\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n\n"})
    EXPECT_FALSE(CLIRunEnd::parse(bad)) << bad;
}

TEST(CLIRunEndTest, WrittenBesideTheVMsRecordsAndRemoved) {
  const std::string root = ::testing::TempDir() + "kelto-run-end";
  std::filesystem::remove_all(root);
  CLIPaths paths(root);
  VMBundle bundle(root + "/a.b.vm", VMConfig("a.b", 1, 512, "disk.raw", "vars.fd", {}, VMNetworkMode::none, {}));
  EXPECT_EQ(CLIRunEnd::path(paths, bundle), root + "/.dravo/run/a.b.end");
  // Without the state folder nothing is written and nothing fails.
  CLIRunEnd::write(paths, bundle, {-9, true});
  EXPECT_FALSE(CLIRunEnd::read(paths, bundle));
  std::filesystem::create_directories(paths.runDir());
  CLIRunEnd::write(paths, bundle, {-9, true});
  EXPECT_EQ(CLIRunEnd::read(paths, bundle), (CLIRunEnd{-9, true}));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(paths.runDir()), {}), 1);
  CLIRunEnd::remove(paths, bundle);
  EXPECT_FALSE(CLIRunEnd::read(paths, bundle));
  std::filesystem::remove_all(root);
}

// A VM deleted (moved to the trash) and another made under its name: the new one does not
// inherit the old one's crash.
TEST(CLIRunEndTest, AVMMadeLaterUnderTheSameNameDoesNotInheritTheRecord) {
  const std::string root = ::testing::TempDir() + "kelto-run-end-again";
  std::filesystem::remove_all(root);
  CLIPaths paths(root);
  const VMConfig config("Eski", 1, 512, "disk.raw", "vars.fd", {}, VMNetworkMode::none, {});
  VMBundle bundle(root + "/Eski.vm", config);
  std::filesystem::create_directories(paths.runDir());
  std::filesystem::create_directories(bundle.url);
  CLIRunEnd::write(paths, bundle, {-9, true});
  ASSERT_EQ(CLIRunEnd::read(paths, bundle), (CLIRunEnd{-9, true}));
  std::filesystem::create_directories(root + "/trash");
  std::filesystem::rename(bundle.url, root + "/trash/Eski.vm");
  std::filesystem::create_directories(bundle.url);
  EXPECT_FALSE(CLIRunEnd::read(paths, bundle)) << "the record of the VM in the trash";
  // A record of the older form, without its folder, is still read.
  std::ofstream(CLIRunEnd::path(paths, bundle)) << "-9 crash\n";
  EXPECT_EQ(CLIRunEnd::read(paths, bundle), (CLIRunEnd{-9, true}));
  std::filesystem::remove_all(root);
}

TEST(CLIRunEndTest, TheCrashWordsFollowTheName) {
  EXPECT_EQ("Win" + CLIRunEnd::crashText(-9, "/s/Win.vm/pivla.log"),
            "Win beklenmedik şekilde sonlandı (kod -9). Ayrıntı: /s/Win.vm/pivla.log");
}

}  // namespace
}  // namespace kelto
