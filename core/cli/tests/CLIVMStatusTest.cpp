// The state rule, durations, the table (widths in user-perceived characters), the detail block
// and both JSON forms.
#include <gtest/gtest.h>

#include "core/cli/CLIVMStatus.h"

namespace kelto {
namespace {

// A running VM with every optional value filled in, so each line and key appears; the tests then
// clear or change single fields.
CLIVMStatus sample() {
  CLIVMStatus s;
  s.name = "Kış Güneşi";
  s.path = "/vms/Kış Güneşi.kelto";
  s.state = CLIVMState::running;
  s.pid = 4242;
  s.owner = "cli";
  s.uptimeSeconds = 3700;
  s.cpus = 4;
  s.memoryMB = 8192;
  s.diskPath = "/vms/Kış Güneşi.kelto/disk.raw";
  s.startupView = "window";
  s.automation = true;
  s.agent = CLIAgentInfo{true, 3};
  s.snapshotCount = 2;
  s.currentSnapshot = "2024-01-01-000000";
  return s;
}

TEST(CLIVMStatusTest, StateRule) {
  using S = CLIVMState;
  // In order: the VM's processes, those of them that are stopped, the soft pause if known, and
  // whether a supervisor is there.
  struct Case { std::vector<int32_t> pids; std::set<int32_t> stopped; std::optional<bool> soft; bool sup; S want; };
  // Without a process the supervisor decides between starting and stopped, and a soft pause counts
  // for nothing. With processes the VM is paused when all of them are stopped or the soft pause is
  // set: of 10 and 11, stopping only 10 still means running.
  const Case cases[] = {
      {{}, {}, std::nullopt, true, S::starting}, {{}, {}, true, false, S::stopped},
      {{10, 11}, {10}, std::nullopt, false, S::running}, {{10, 11}, {10}, true, false, S::paused},
      {{10, 11}, {10, 11}, false, false, S::paused}, {{10}, {}, std::nullopt, false, S::running},
      {{10}, {}, false, true, S::running},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveCLIVMState(c.pids, c.stopped, c.soft, c.sup), c.want);
  EXPECT_EQ(cliVMStateFromText("paused"), S::paused);
  EXPECT_FALSE(cliVMStateFromText("Paused"));
  // Suspended is a flag beside the state and not a state of its own, so the word is not accepted
  // here.
  EXPECT_FALSE(cliVMStateFromText("suspended"));
}

TEST(CLIVMStatusTest, Durations) {
  // From a minute up, the two largest units are shown and the rest is dropped, not rounded: 3700
  // seconds are 1 hour, 1 minute and 40 seconds, giving "1sa 1dk". A zero second unit is still
  // written.
  const std::pair<int64_t, const char*> cases[] = {{0, "0sn"},     {59, "59sn"},       {60, "1dk 0sn"},
                                                   {125, "2dk 5sn"}, {3600, "1sa 0dk"},  {3700, "1sa 1dk"},
                                                   {86400, "1g 0sa"}, {90061, "1g 1sa"}, {86399, "23sa 59dk"}};
  for (const auto& [s, text] : cases) EXPECT_EQ(formatDuration(s), text);
}

TEST(CLIVMStatusTest, Table) {
  EXPECT_EQ(CLIVMStatus::table({}), "AD  DURUM  PID  CPU  BELLEK  SÜRE\n");
  auto a = sample();
  CLIVMStatus b;
  b.name = "x";
  b.cpus = 2;
  b.memoryMB = 1536;
  b.suspended = true;
  CLIVMStatus c = b;
  c.name = "Kış";
  c.memoryMB = 1024;
  c.suspended = false;
  c.state = CLIVMState::starting;
  // "Kış Güneşi" is 10 characters but 14 bytes in UTF-8. The second column starts at 12, the 10
  // characters and two spaces, so padding by bytes would push it out of line. The stopped VM shows
  // "suspended" in place of its state.
  EXPECT_EQ(CLIVMStatus::table({a, b, c}),
            "AD          DURUM      PID   CPU  BELLEK   SÜRE\n"
            "Kış Güneşi  running    4242  4    8 GB     1sa 1dk\n"
            "x           suspended  -     2    1536 MB  -\n"
            "Kış         starting   -     2    1 GB     -\n");
  // A short row ends at its last cell without trailing spaces, and cells beyond the header are
  // dropped.
  EXPECT_EQ(CLITable::render({"A", "B"}, {{"Kış"}, {"a", "b", "ignored"}}), "A    B\nKış\na    b\n");
  // Only whole multiples of 1024 are shown in GB: 3072 becomes 3 GB, while 2560, two and a half,
  // stays in MB.
  for (auto [mb, text] : std::vector<std::pair<int64_t, std::string>>{{1000, "1000 MB"}, {3072, "3 GB"}, {2560, "2560 MB"}, {512, "512 MB"}}) {
    CLIVMStatus s;
    s.name = "v";
    s.memoryMB = mb;
    // The two spaces on either side make the match cover the whole cell.
    EXPECT_NE(CLIVMStatus::table({s}).find("  " + text + "  "), std::string::npos) << mb;
  }
}

TEST(CLIVMStatusTest, DetailBlock) {
  // Memory stays in MB here, unlike the table, and the owner "cli" is shown as dravo.
  EXPECT_EQ(sample().detailText(),
            "Ad:               Kış Güneşi\n"
            "Durum:            running\n"
            "PID:              4242\n"
            "Başlatan:         dravo\n"
            "Çalışma süresi:   1sa 1dk\n"
            "CPU / bellek:     4 vCPU, 8192 MB\n"
            "Paket:            /vms/Kış Güneşi.kelto\n"
            "Disk:             /vms/Kış Güneşi.kelto/disk.raw\n"
            "Açılış görünümü:  window\n"
            "Otomasyon kanalı: açık\n"
            "Konuk ajanı:      hazır (protokol v3)\n"
            "Anlık görüntüler: 2 (şu anki: 2024-01-01-000000)\n");
  auto s = sample();
  // An agent that is known but not ready keeps its line; only an absent agent, further down,
  // removes it.
  s.agent = CLIAgentInfo{false, std::nullopt};
  s.owner = "app";
  EXPECT_NE(s.detailText().find("\nKonuk ajanı:      bağlı değil\n"), std::string::npos);
  EXPECT_NE(s.detailText().find("\nBaşlatan:         Kontrol Merkezi (kelto-app)\n"), std::string::npos);
  // A ready agent of unknown version shows "?" for the number.
  s.agent = CLIAgentInfo{true, std::nullopt};
  s.owner = "launchd";
  EXPECT_NE(s.detailText().find("hazır (protokol v?)"), std::string::npos);
  EXPECT_NE(s.detailText().find("Başlatan:         dış süreç"), std::string::npos);
  s.agent.reset();
  s.owner.reset();
  s.state = CLIVMState::stopped;
  s.suspended = true;
  s.currentSnapshot.reset();
  std::string d = s.detailText();
  // One line fewer than the full block of twelve: the agent's line goes, while a missing owner
  // keeps its line with "-".
  EXPECT_EQ(std::count(d.begin(), d.end(), '\n'), 11);
  EXPECT_EQ(d.find("Konuk ajanı"), std::string::npos);
  EXPECT_NE(d.find("Durum:            suspended\n"), std::string::npos);
  EXPECT_NE(d.find("Başlatan:         -\n"), std::string::npos);
  // A size the runner cannot take: the VM runs with the runner's own, and the status says so.
  s.memoryMB = 99999999;
  // The text in d was rendered before these changes, so the last check of this test still looks at
  // the earlier status.
  s.memoryUsedMB = 4096;
  EXPECT_NE(s.detailText().find("\nCPU / bellek:     4 vCPU, 99999999 MB (pivla bu boyutu kullanamaz; VM 4096 MB ile açılır)\n"),
            std::string::npos)
      << s.detailText();
  EXPECT_NE(d.find("Anlık görüntüler: 2\n"), std::string::npos);
}

TEST(CLIVMStatusTest, JSON) {
  auto s = sample();
  EXPECT_EQ(s.json(false).render(),
            "{\"name\":\"Kış Güneşi\",\"state\":\"running\",\"suspended\":false,\"pid\":4242,\"owner\":\"cli\","
            "\"uptimeSeconds\":3700,\"cpus\":4,\"memoryMB\":8192,\"path\":\"/vms/Kış Güneşi.kelto\"}");
  // The nine keys of the short form and six more.
  EXPECT_EQ(s.json(true).pairs().size(), 15u);
  // Leaving out the short form's closing brace gives the length both forms share, so what remains
  // is just the part the detailed form adds.
  EXPECT_EQ(s.json(true).render().substr(s.json(false).render().size() - 1),
            ",\"diskPath\":\"/vms/Kış Güneşi.kelto/disk.raw\",\"startupView\":\"window\",\"automation\":true,"
            "\"agent\":{\"ready\":true,\"version\":3},\"snapshots\":2,\"currentSnapshot\":\"2024-01-01-000000\"}");
  CLIVMStatus stopped;
  stopped.name = "v";
  stopped.suspended = true;
  // JSON keeps "stopped" and the suspended flag apart, where the table and the detail block show
  // the one word "suspended". Values that are not set stay as null keys, so a reader finds the
  // same keys for every VM.
  auto j = stopped.json(true);
  EXPECT_EQ(*j["state"], CLIJSON::string("stopped"));
  EXPECT_EQ(*j["suspended"], CLIJSON::boolean(true));
  EXPECT_EQ(*j["agent"], CLIJSON::null());
  EXPECT_EQ(*j["pid"], CLIJSON::null());
  EXPECT_EQ(*j["currentSnapshot"], CLIJSON::null());
}

}  // namespace
}  // namespace kelto
