#pragma once
// A runner session for each test, and one with every part absent.
#include <utility>
#include <vector>

#include "pivla/session/RunnerSession.h"

namespace pivla::sessiontest {

// A session of its own for each test, as each run of the runner has one. Like the runner's, it
// lives until the process ends: closures the wiring left with the application (its menus and
// windows) may still point at it while a test's window goes.
inline RunnerSession& freshSession(const char* mode, RunnerConfig config = {}) {
  static auto* sessions = new std::vector<RunnerSession*>();
  sessions->push_back(new RunnerSession(mode, {}, std::move(config)));
  return *sessions->back();
}

// Every part the pipe reaches absent, as in a session no part has come up in.
inline void dropParts(RunnerSession& s) {
  s.setAgentControl(nullptr);
  s.setGuestServices(nullptr);
  s.setWindowControl(nullptr);
  s.setSeamlessControl(nullptr);
  s.setGameControl(nullptr);
  s.setIntegrationControl(nullptr);
  s.setToolsControl(nullptr);
}

}  // namespace pivla::sessiontest
