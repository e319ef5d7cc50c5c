/*
 * Builds the message from the configured folders; enabled is true exactly when at least one folder
 * is listed.
 */
#include "vmm/agent/ShareProfileMessage.h"

namespace davoz {

AgentMessage::ShareProfile shareProfileMessage(const SharedProfileConfig& config) {
  AgentMessage::ShareProfile m;
  m.enabled = !config.folders.empty();
  m.share = SharedProfileConfig::homeShareName;
  for (auto f : config.folders) m.folders.push_back(SharedProfileFolders::rawValue(f));
  return m;
}

}  // namespace davoz
