#include "pivla/tools/ToolsHooks.h"

#include "pivla/tools/ToolsUpdater.h"

namespace pivla {

namespace {

void writeUnsupported(bool agent, const std::string& path) {
  ToolsUpdater::writeStatus({agent, std::nullopt, "unsupported",
                             "araç güncelleyici yok (başsız açılış ya da Windows dışı konuk)"},
                            path);
}

class UpdaterToolsControl final : public ToolsControl {
 public:
  UpdaterToolsControl(std::shared_ptr<const ToolsSlot> tools, std::function<bool()> agentReady)
      : tools_(std::move(tools)), agentReady_(std::move(agentReady)) {}

  void install(const std::string& path) override {
    auto updater = tools_ ? tools_->updater() : nullptr;
    if (!updater) return writeUnsupported(agentReady(), path);
    updater->install([path](const ToolsStatusReport& report) { ToolsUpdater::writeStatus(report, path); });
  }

  void status(const std::string& path) override {
    auto updater = tools_ ? tools_->updater() : nullptr;
    if (!updater) return writeUnsupported(agentReady(), path);
    if (!agentReady()) {
      ToolsUpdater::writeStatus({false, updater->last(), "none", "konuk ajanı bağlı değil"}, path);
      return;
    }
    std::weak_ptr<ToolsUpdater> weak = updater;
    updater->guest().runCommand(davoz::ToolsProbe::command(), "cmd", 30000, [weak, path](const davoz::GuestExecResult& result) {
      auto u = weak.lock();
      if (!u) return;
      u->handleProbeResult(result, [weak, path](std::optional<davoz::ToolsProbe> probe,
                                                std::optional<std::string> error) {
        if (auto self = weak.lock())
          self->statusReport(probe, error,
                             [path](const ToolsStatusReport& report) { ToolsUpdater::writeStatus(report, path); });
      });
    });
  }

 private:
  bool agentReady() const { return agentReady_ && agentReady_(); }
  std::shared_ptr<const ToolsSlot> tools_;
  std::function<bool()> agentReady_;
};

}  // namespace

std::shared_ptr<ToolsControl> makeToolsControl(std::shared_ptr<const ToolsSlot> tools,
                                               std::function<bool()> agentReady) {
  return std::make_shared<UpdaterToolsControl>(std::move(tools), std::move(agentReady));
}

}  // namespace pivla
