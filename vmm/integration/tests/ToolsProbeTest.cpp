#include "vmm/integration/ToolsProbe.h"

#include <gtest/gtest.h>

namespace davoz {
namespace {

using Phase = ToolsProbe::Phase;

TEST(ToolsProbe, CommandLines) {
  EXPECT_EQ(ToolsProbe::command().size(), 391u);
  EXPECT_EQ(ToolsProbe::stateCommand().size(), 68u);
  EXPECT_EQ(ToolsProbe::stateCommand(), "type \"%SystemDrive%\\Program Files\\kelto\\tools\\tools-state.txt\" 2>nul");
}

TEST(ToolsProbe, ParseSections) {
  EXPECT_EQ(ToolsProbe::parse(""), ToolsProbe{});
  auto p = ToolsProbe::parse(
      "junk\r\n@ver\r\n 1.2.3 \r\n\r\n@state\r\ninstalling\r\n@vd\r\nKELTOVD.INF_amd64_abc\r\n"
      "@cd\r\n1.0\r\nE:\r\n1.2.0\r\n\r\nf:\r\n1.10.0\r\n\r\ng:\r\n@ver\r\n9.9\r\n");
  EXPECT_EQ(p.installed, "1.2.3");
  EXPECT_EQ(p.state, "installing");
  EXPECT_TRUE(p.vdisplay);
  EXPECT_EQ(p.cdDrive, "F:");
  EXPECT_EQ(p.cdVersion, "1.10.0");
  EXPECT_EQ(p.phase(), Phase::installing());

  auto equal = ToolsProbe::parse("@cd\nE:\n1.2.0\nF:\n1.2.0\n");
  EXPECT_EQ(equal.cdDrive, "E:") << "the first of equal versions stays";
  auto noVersion = ToolsProbe::parse("@cd\nE:\n");
  EXPECT_FALSE(noVersion.cdDrive);
}

TEST(ToolsProbe, ADriveLineMustBeALetterAndAColon) {
  // Output of a compromised guest: a "drive" that would smuggle a command in front of the script.
  auto p = ToolsProbe::parse("@cd\n&:\n9.9\nE:\n1.0\n");
  EXPECT_EQ(p.cdDrive, "E:");
  EXPECT_EQ(p.cdVersion, "1.0");
  // The version after a refused drive line belongs to that line, not to the drive before it.
  for (const char* out : {"@cd\nE:\n&:\n9.9\n", "@cd\nE:\n\u00E9:\n9.9\n", "@cd\nE:\ne\u0301:\n9.9\n"}) {
    auto refused = ToolsProbe::parse(out);
    EXPECT_FALSE(refused.cdDrive) << out;
    EXPECT_FALSE(refused.cdVersion) << out;
  }
  EXPECT_EQ(ToolsUpdatePolicy::installCommand("&:", false), std::nullopt);
  EXPECT_EQ(ToolsUpdatePolicy::installCommand("E:& del", false), std::nullopt);
  EXPECT_EQ(ToolsUpdatePolicy::installCommand("E:", false), "E:\\kelto-setup.cmd auto");
  EXPECT_EQ(ToolsUpdatePolicy::installCommand("e:", true), "e:\\kelto-setup.cmd auto gpu");
}

TEST(ToolsProbe, Phase) {
  const std::vector<std::pair<std::optional<std::string>, Phase>> cases = {
      {std::nullopt, Phase::none()},     {" Done \n", Phase::done()},       {"Installing", Phase::installing()},
      {"REBOOT", Phase::reboot()},       {"errorX", Phase::error("X")},     {"error disk full", Phase::error("disk full")},
      {"Error", Phase::error("")},       {"failed", Phase::none()},         {"  ", Phase::none()},
  };
  for (const auto& [state, phase] : cases) EXPECT_EQ(ToolsProbe::phaseOf(state), phase) << state.value_or("(none)");
}

TEST(ToolsVersion, IsNewer) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"1.10", "1.9", true}, {"1.0", "1", false},     {"1", "1.0.1", false}, {"2", "1.99", true},
      {"1.2a", "1.2", true}, {"1.2", "1.2a", false},  {"1.10a", "1.9a", true}, {"-1", "0", false},
      {"99999999999999999999", "1", true}, {"2.-1", "2.-3", true}, {"2.+-1", "2.-3", false},
      {"2.+1", "2.0", true},
  };
  for (const auto& [a, b, newer] : cases) EXPECT_EQ(ToolsVersion::isNewer(a, b), newer) << a << " vs " << b;
}

TEST(ToolsUpdatePolicy, Decide) {
  ToolsProbe installedOld{"1.0", std::nullopt, "E:", "1.1", false};
  ToolsWants autoOnly{true, false, false, false};
  using A = ToolsAction;
  struct Case {
    const char* what;
    ToolsProbe probe;
    ToolsWants wants;
    bool requested;
    int attempts;
    A expected;
  };
  const std::vector<Case> cases = {
      {"reboot even when asked", {"1", "reboot", {}, {}, false}, autoOnly, true, 0, {A::Wait{Phase::reboot()}}},
      {"error not asked", {"1", "error boom", {}, {}, false}, autoOnly, false, 0, {A::Failed{"boom"}}},
      {"update, attempts used up", installedOld, autoOnly, false, 2, {A::None{}}},
      {"update asked", installedOld, autoOnly, true, 2, {A::Install{"E:", false, "yeni sürüm 1.1"}}},
      {"update auto", installedOld, autoOnly, false, 1, {A::Install{"E:", false, "yeni sürüm 1.1"}}},
      {"no cd, vdisplay missing", {"1.0", {}, {}, {}, false}, {true, true, false, false}, false, 0,
       {A::NeedCD{"VDisplay sürücüsü yok"}}},
      {"nothing missing, asked", {"1.1", {}, "E:", "1.1", true}, {true, true, true, false}, true, 0,
       {A::Install{"E:", true, "kullanıcı isteği"}}},
      {"nothing installed, gpu missing", {{}, {}, "D:", "2", false}, {true, false, true, true}, false, 0,
       {A::Install{"D:", true, "araçlar kurulu değil ya da eski, 3D sürücüleri yok"}}},
      {"auto off", installedOld, {false, false, false, false}, false, 0, {A::None{}}},
      {"error asked goes on", {"1.0", "error x", "E:", "1.0", false}, autoOnly, true, 0,
       {A::Install{"E:", false, "kullanıcı isteği"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ToolsUpdatePolicy::decide(c.probe, c.wants, c.requested, c.attempts), c.expected) << c.what;
}

TEST(ToolsUpdatePolicy, StatusText) {
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::installing()), "Tavrin Araçları kuruluyor…");
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::reboot()),
            "Tavrin Araçları: kurulumu bitirmek için Windows yeniden başlatılıyor…");
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::error("")), "Tavrin Araçları kurulamadı");
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::error("x")), "Tavrin Araçları kurulamadı: x");
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::done()), std::nullopt);
  EXPECT_EQ(ToolsUpdatePolicy::statusText(Phase::none()), std::nullopt);
}

}  // namespace
}  // namespace davoz
