/*
 * Turns flags gathered after a resume into findings, and a finding into the Turkish text for the
 * user. Neither function keeps state. The agent check and the display check are independent, so
 * none, one or two findings come back, the agent's first.
 */
#include "vmm/runner/ResumeHealth.h"

namespace davoz::ResumeHealth {

std::vector<Finding> evaluate(const Input& input) {
  std::vector<Finding> findings;
  if (input.agentExpected && !input.agentHeard) findings.push_back(Finding::guestNotResponding);
  if (input.driverActivated && !input.headActive) {
    // Firmware frames choose between the two display findings, so these never appear together.
    findings.push_back(input.ramfbFrameShown ? Finding::firmwareFrameShown
                                             : Finding::displayAsleep);
  }
  return findings;
}

std::string message(Finding finding) {
  switch (finding) {
    case Finding::guestNotResponding:
      return "Askıdan devam edildi ama konuk yanıt vermiyor. Birkaç saniye bekleyin; düzelmezse "
             "VM'yi menüden kapatıp yeniden açın.";
    case Finding::firmwareFrameShown:
      return "Askıdan devamdan sonra ekranda Windows yerine açılış (UEFI) görüntüsü var. Fareyi "
             "oynatın; düzelmezse VM'yi yeniden başlatın.";
    case Finding::displayAsleep:
      return "Konuk ekranı kapattı (güç tasarrufu). Uyandırmak için fareyi oynatın ya da bir "
             "tuşa basın.";
  }
  return {};
}

}  // namespace davoz::ResumeHealth
