#include "pivla/tools/ToolsHooks.h"

#include "pivla/tools/ToolsUpdater.h"

namespace pivla {

namespace {

void writeUnsupported(const ControlHooks& hooks, const std::string& path) {
  const bool agent = hooks.agentReady && hooks.agentReady();
  ToolsUpdater::writeStatus({agent, std::nullopt, "unsupported",
                             "araç güncelleyici yok (başsız açılış ya da Windows dışı konuk)"},
                            path);
}

}  // namespace

void installToolsHooks(ControlHooks& hooks) {
  const ControlHooks* h = &hooks;
  hooks.toolsInstall = [h](const std::string& path) {
    auto updater = ToolsUpdater::current();
    if (!updater) return writeUnsupported(*h, path);
    updater->install([path](const ToolsStatusReport& report) { ToolsUpdater::writeStatus(report, path); });
  };
  hooks.toolsStatus = [h](const std::string& path) {
    auto updater = ToolsUpdater::current();
    if (!updater) return writeUnsupported(*h, path);
    if (!(h->agentReady && h->agentReady())) {
      ToolsUpdater::writeStatus({false, updater->last(), "none", "konuk ajanı bağlı değil"}, path);
      return;
    }
    std::weak_ptr<ToolsUpdater> weak = updater;
    updater->exec()(davoz::ToolsProbe::command(), "cmd", 30000, [weak, path](const davoz::GuestExecResult& result) {
      auto u = weak.lock();
      if (!u) return;
      u->handleProbeResult(result, [weak, path](std::optional<davoz::ToolsProbe> probe,
                                                std::optional<std::string> error) {
        if (auto self = weak.lock())
          self->statusReport(probe, error,
                             [path](const ToolsStatusReport& report) { ToolsUpdater::writeStatus(report, path); });
      });
    });
  };
}

}  // namespace pivla
