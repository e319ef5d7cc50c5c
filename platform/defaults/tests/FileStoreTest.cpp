/*
 * Exercises the file-backed store on a real folder, mostly through UserDefaults objects, and
 * checks both what is read back and what lies on disk. Several tests build a second store over the
 * same folder, so that nothing can be answered from the first one's memory. The tests across
 * processes fork a child that leaves through _exit and reports by its exit status, which the
 * parent checks after waiting.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/testing/ScratchDir.h"
#include "platform/defaults/UserDefaults.h"

namespace {

using Json = nlohmann::json;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `body` in a child process; returns its exit status (0 when the body returned).
template <typename F>
int inChild(F body) {
  // The child leaves with _exit so that it runs neither the parent's exit handlers nor the rest of
  // the test program. A child killed by a signal has no exit status and is reported as 128, which
  // also fails a comparison with 0.
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

class FileStoreTest : public ::testing::Test {
 protected:
  base::testing::ScratchDir dir{"defaults-test"};
  // Members are initialized in declaration order, so `dir` must come before `folder`, and `folder`
  // before `store`. The fixture does not create this nested folder; the first write has to.
  std::string folder = dir / "config/kelto/defaults";
  std::shared_ptr<defaults::FileStore> store = std::make_shared<defaults::FileStore>(folder);
};

TEST_F(FileStoreTest, DomainIsAPrivateJsonFileKeepingTypes) {
  UserDefaults d(store, "com.kelto.pivla");
  // 2.0 is the telling case: it must be written as "2.0", because "2" would be parsed back as an
  // integer.
  d.set(2.0, "f");
  d.set(1, "i");
  d.set(true, "b");
  std::string path = folder + "/com.kelto.pivla.json";
  EXPECT_EQ(store->pathForDomain("com.kelto.pivla"), path);
  Json onDisk = Json::parse(readFile(path));
  EXPECT_TRUE(onDisk["f"].is_number_float());
  EXPECT_TRUE(onDisk["i"].is_number_integer());
  EXPECT_TRUE(onDisk["b"].is_boolean());

  // A fresh object over a fresh store reads the same types back.
  UserDefaults again(std::make_shared<defaults::FileStore>(folder), "com.kelto.pivla");
  EXPECT_TRUE(again.objectForKey("f")->is_number_float());
  EXPECT_EQ(again.dictionaryRepresentation(), onDisk);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask keeps just the permission bits, since st_mode also holds the file type.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the domain file and the lock file are left: no temporary files.
  std::set<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(folder)) names.insert(e.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{".lock", "com.kelto.pivla.json"}));
}

TEST_F(FileStoreTest, RemovingTheDomainRemovesItsFile) {
  UserDefaults d(store, "legacy");
  d.set(1, "x");
  // Resetting the optional is how an update asks for removal; leaving an empty object would keep
  // the file.
  store->update("legacy", [](std::optional<defaults::Dictionary>& domain) { domain.reset(); });
  EXPECT_FALSE(std::filesystem::exists(folder + "/legacy.json"));
  EXPECT_FALSE(d.persistentDomainForName("legacy"));
}

TEST_F(FileStoreTest, UnreadableFileReadsAsAbsentAndIsReplacedByTheNextWrite) {
  // Needed here because the broken file is written before the store has had any reason to create
  // the folder.
  std::filesystem::create_directories(folder);
  // The first and third fail to parse, while the second and fourth are valid JSON of another type;
  // all must behave alike.
  for (const char* content : {"{not json", "[1,2]", "", "\"text\""}) {
    SCOPED_TRACE(content);
    std::ofstream(folder + "/broken.json") << content;
    UserDefaults d(store, "broken");
    EXPECT_FALSE(d.persistentDomainForName("broken"));
    EXPECT_FALSE(d.objectForKey("k"));
    d.set("v", "k");
    EXPECT_EQ(Json::parse(readFile(folder + "/broken.json")), (Json{{"k", "v"}}));
  }
}

TEST_F(FileStoreTest, SymlinkedDomainFileIsNotFollowed) {
  std::filesystem::create_directories(folder);
  std::ofstream(dir / "elsewhere.json") << R"({"secret": 1})";
  // The target is a well-formed domain, so the key can be missing only because the link itself is
  // refused when opened.
  std::filesystem::create_symlink(dir / "elsewhere.json", folder + "/linked.json");
  UserDefaults d(store, "linked");
  EXPECT_FALSE(d.objectForKey("secret"));
}

TEST_F(FileStoreTest, InvalidUtf8IsStoredReplacedRatherThanLost) {
  UserDefaults d(store, "com.example");
  d.set(1, "kept");
  // The byte 0xFF is never valid in UTF-8. It is written as U+FFFD, whose three bytes are EF BF
  // BD; a strict dump would throw, and the whole write would be lost.
  d.set(std::string("a\xff"), "bad");
  EXPECT_EQ(d.integerForKey("kept"), 1);
  EXPECT_EQ(d.stringForKey("bad"), "a\xEF\xBF\xBD");
}

TEST_F(FileStoreTest, UnwritableFolderLosesTheWriteWithoutThrowing) {
  // A regular file where a folder should be: not even root can write there.
  std::ofstream(dir / "file") << "x";
  UserDefaults d(std::make_shared<defaults::FileStore>(dir / "file/defaults"), "com.example");
  // Creating the folder fails inside updateOrThrow(), and update() turns the exception into a
  // warning.
  EXPECT_NO_THROW(d.set(1, "k"));
  EXPECT_FALSE(d.objectForKey("k"));
}

TEST(FileStoreFolder, FollowsTheEnvironment) {
  struct Case {
    const char* override;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // A null pointer means the variable is unset. The rows go down the order of precedence: an empty
  // override is skipped, and so is a relative XDG path.
  const Case cases[] = {
      {"/tmp/d", "/x", "/h", "/tmp/d"},
      {"", "/x", "/h", "/x/kelto/defaults"},
      {nullptr, "/x", "/h", "/x/kelto/defaults"},
      {nullptr, "relative", "/h", "/h/.config/kelto/defaults"},
      {nullptr, nullptr, "/h", "/h/.config/kelto/defaults"},
  };
  auto put = [](const char* name, const char* value) {
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  };
  const char* names[] = {"KELTO_DEFAULTS_DIR", "XDG_CONFIG_HOME", "HOME"};
  // Copied into strings because a later setenv or unsetenv may invalidate the pointers getenv
  // returned.
  std::optional<std::string> saved[3];
  for (int i = 0; i < 3; ++i)
    if (const char* v = std::getenv(names[i])) saved[i] = v;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    put(names[0], c.override);
    put(names[1], c.xdg);
    put(names[2], c.home);
    EXPECT_EQ(defaults::FileStore::defaultFolder(), c.expected);
  }
  // Restores the environment, which the whole test process shares; variables that were unset at
  // the start are unset again.
  for (int i = 0; i < 3; ++i) put(names[i], saved[i] ? saved[i]->c_str() : nullptr);
}

TEST_F(FileStoreTest, AnotherProcessesWriteIsSeenByTheNextRead) {
  UserDefaults d(store, "com.kelto.pivla");
  d.set(1, "scale");
  EXPECT_EQ(d.integerForKey("scale"), 1);
  ASSERT_EQ(inChild([&] {
              UserDefaults child(std::make_shared<defaults::FileStore>(folder), "com.kelto.pivla");
              // Shows the other direction too: the child must see the parent's write before it
              // makes its own.
              if (child.integerForKey("scale") != 1) ::_exit(1);
              child.set(2, "scale");
              child.set("yes", "other");
            }),
            0);
  // `d` has already read 1 from this key, so a cached domain would show up here as a stale value.
  EXPECT_EQ(d.integerForKey("scale"), 2);
  EXPECT_EQ(d.stringForKey("other"), "yes");
  ASSERT_EQ(inChild([&] {
              UserDefaults(std::make_shared<defaults::FileStore>(folder), "com.kelto.pivla")
                  .removeObjectForKey("scale");
            }),
            0);
  EXPECT_FALSE(d.objectForKey("scale"));
}

TEST_F(FileStoreTest, ConcurrentWritersInTwoProcessesLoseNoKeys) {
  constexpr int kKeys = 40;
  // Every set() rewrites the whole file, so without the lock around read and write, one process
  // could put back a version lacking the other's latest key.
  auto writeKeys = [&](const std::string& prefix) {
    UserDefaults w(std::make_shared<defaults::FileStore>(folder), "shared");
    for (int i = 0; i < kKeys; ++i) w.set(i, prefix + std::to_string(i));
  };
  pid_t pid = ::fork();
  if (pid == 0) {
    writeKeys("child.");
    ::_exit(0);
  }
  // Runs while the child is writing; waiting for the child first would remove the contention being
  // tested.
  writeKeys("parent.");
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto domain = UserDefaults(store, "shared").dictionaryRepresentation();
  // 40 keys from each process under distinct prefixes make 80; a smaller count means that an
  // update was lost.
  EXPECT_EQ(domain.size(), 2u * kKeys);
  for (int i = 0; i < kKeys; ++i) {
    EXPECT_EQ(domain["child." + std::to_string(i)], i);
    EXPECT_EQ(domain["parent." + std::to_string(i)], i);
  }
}

}  // namespace
