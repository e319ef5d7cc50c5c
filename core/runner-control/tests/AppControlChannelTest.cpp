// The application's owner records and the FIFO it settles before a launch.
#include <gtest/gtest.h>

#include "core/runner-control/AppControlChannel.h"
#include "core/runner-control/tests/RunnerTestSupport.h"

namespace kelto {
namespace {

using namespace rctest;

TEST(AppControlChannelTest, PrepareSettlesTheFIFO) {
  Store store;
  CLIPaths paths(store.root);
  Environment env;
  EXPECT_EQ(AppControlChannel::prepare(env, paths, store.bundle), store.root + "/.dravo/run/Win.fifo");
  EXPECT_TRUE(std::filesystem::is_directory(store.root + "/.dravo/run"));
  // An empty HV_CONTROL counts as unset and leads to the same default path under the run folder.
  env = {{"HV_CONTROL", ""}};
  EXPECT_EQ(AppControlChannel::prepare(env, paths, store.bundle), store.root + "/.dravo/run/Win.fifo");
  env = {{"HV_CONTROL", "/kept.fifo"}};
  EXPECT_EQ(AppControlChannel::prepare(env, paths, store.bundle), "/kept.fifo");

  // The configuration names a FIFO in a folder that does not exist yet.
  store.bundle.config.extraEnv["HV_CONTROL"] = store.dir / "deep/er/ctl.fifo";
  // Cleared so that /kept.fifo from the step before cannot answer in place of the configuration.
  env.clear();
  EXPECT_EQ(AppControlChannel::prepare(env, paths, store.bundle), store.dir / "deep/er/ctl.fifo");
  EXPECT_TRUE(std::filesystem::is_directory(store.dir / "deep/er"));
}

TEST(AppControlChannelTest, RecordsAreRemovedOnlyByTheirRunner) {
  Store store;
  CLIPaths paths(store.root);
  std::string file = paths.appOwnerFile(store.bundle);
  EXPECT_FALSE(AppControlChannel::readRecord(paths, store.bundle));
  CLIAppOwnerRecord record{100, 200, 1740837909};
  AppControlChannel::writeRecord(record, paths, store.bundle);
  EXPECT_EQ(AppControlChannel::readRecord(paths, store.bundle), record);
  // The record belongs to runner 200, its second field. A late removal on behalf of 201 has to
  // leave the file as written, or one runner's end would wipe the record of another.
  AppControlChannel::removeRecord(201, paths, store.bundle);
  EXPECT_EQ(readText(file), record.line());
  AppControlChannel::removeRecord(200, paths, store.bundle);
  EXPECT_FALSE(exists(file));

  writeText(file, "not a record\n");
  EXPECT_FALSE(AppControlChannel::readRecord(paths, store.bundle));
  // A line that cannot be parsed names no runner, so a removal has nothing to match and leaves the
  // file alone, even for the pid that removed the valid record above.
  AppControlChannel::removeRecord(200, paths, store.bundle);
  EXPECT_EQ(readText(file), "not a record\n");
}

}  // namespace
}  // namespace kelto
