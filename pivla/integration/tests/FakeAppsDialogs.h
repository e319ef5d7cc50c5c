#pragma once
// The applications menu's modal questions as a test answers them: the files to choose, in turn
// (none left: cancelled), and the alerts shown as "message|informative".
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "pivla/integration/GuestAppsMenu.h"

namespace pivla::integrationtest {

class FakeAppsDialogs : public GuestAppsMenu::Dialogs {
 public:
  std::optional<std::string> chooseFile(const std::string& folder) override {
    folders.push_back(folder);
    if (files.empty()) return std::nullopt;
    auto file = files.front();
    files.pop_front();
    return file;
  }
  void alert(const std::string& message, const std::string& informative) override {
    alerts.push_back(message + "|" + informative);
  }
  std::deque<std::string> files;
  std::vector<std::string> folders;  // where each question started
  std::vector<std::string> alerts;
};

}  // namespace pivla::integrationtest
