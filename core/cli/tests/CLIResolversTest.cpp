// VM resolution over a temporary store, including a VM addressed by a path outside it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/cli/CLIError.h"
#include "core/cli/CLIResolvers.h"

namespace kelto {
namespace {

namespace fs = std::filesystem;

class CLIVMResolverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::path(::testing::TempDir()) / ("resolver-" + std::to_string(getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "store");
    for (auto [folder, name] : std::vector<std::pair<std::string, std::string>>{
             {"Win.vm", "Win"}, {"win.vm", "win"}, {"Test.vm", "Görünen Ad"}, {"Kış.vm", "Kış"}}) {
      VMConfig c;
      c.name = name;
      VMBundle b((root_ / "store" / folder).string(), c);
      b.save();
      bundles_.push_back(b);
    }
    VMConfig outside;
    outside.name = "Dışarıda";
    VMBundle((root_ / "elsewhere" / "Out.vm").string(), outside).save();
    fs::create_directories(root_ / "empty.vm");
    fs::create_directories(root_ / "broken.vm");
    std::ofstream(root_ / "broken.vm" / "config.json") << "{not json";
  }
  void TearDown() override { fs::remove_all(root_); }

  VMBundle resolve(const std::string& q) {
    return CLIVMResolver::resolve(q, bundles_, [](const std::string& p) { return fs::exists(p); });
  }
  CLIError failure(const std::string& q, const std::vector<VMBundle>& bundles) {
    try {
      CLIVMResolver::resolve(q, bundles, [](const std::string& p) { return fs::exists(p); });
    } catch (const CLIError& e) {
      return e;
    }
    ADD_FAILURE() << q << " resolved";
    return CLIError(CLIExit::ok, "");
  }

  fs::path root_;
  std::vector<VMBundle> bundles_;
};

TEST_F(CLIVMResolverTest, Precedence) {
  EXPECT_EQ(resolve("win").url, bundles_[1].url);
  EXPECT_EQ(resolve("Win").url, bundles_[0].url);
  // Two VMs differ only in case: "WIN" is not a name, and no folder is called that either.
  EXPECT_EQ(failure("WIN", bundles_).message(), "VM bulunamadı: WIN (var olanlar: Win, win, Görünen Ad, Kış)");
  EXPECT_EQ(resolve("görünen ad").config.name, "Görünen Ad");
  EXPECT_EQ(resolve("KıŞ").config.name, "Kış");
  // Case mapping is locale-independent: capital I lowers to i, not to the dotless ı.
  EXPECT_EQ(failure("KIŞ", bundles_).code(), CLIExit::notFound);
  EXPECT_EQ(resolve("Test").config.name, "Görünen Ad");
}

TEST_F(CLIVMResolverTest, Paths) {
  EXPECT_EQ(resolve((root_ / "store" / "." / "Test.vm").string() + "/").url, bundles_[2].url);
  fs::path cwd = fs::current_path();
  fs::current_path(root_);
  EXPECT_EQ(resolve("store/../store/Kış.vm").url, bundles_[3].url);
  VMBundle out = resolve("elsewhere/Out.vm");
  EXPECT_EQ(out.config.name, "Dışarıda");
  EXPECT_EQ(out.url, (root_ / "elsewhere" / "Out.vm").string());
  // A word that is neither a path nor a name is never tried as a folder of the current one.
  EXPECT_EQ(failure("elsewhere", bundles_).code(), CLIExit::notFound);
  EXPECT_EQ(failure("empty.vm", bundles_).message(), "VM bulunamadı: empty.vm (var olanlar: Win, win, Görünen Ad, Kış)");
  EXPECT_EQ(failure("./broken.vm", bundles_).code(), CLIExit::notFound);
  fs::current_path(cwd);
  setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(resolve("~/store/Test.vm/").url, bundles_[2].url);
}

TEST_F(CLIVMResolverTest, EmptyStore) {
  EXPECT_EQ(failure("x", {}), CLIError(CLIExit::notFound, "VM bulunamadı: x (hiç VM yok)"));
}

}  // namespace
}  // namespace kelto
