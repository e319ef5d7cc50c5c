#pragma once
// What the tests of the runner's parts above its core share: the built runner against a real
// Linux guest with the fake guest agent, driven through its control pipe as another process
// does. The guest speaks through the agent (the fake agent's "agent-send" exec sends any frame)
// and keeps every frame it receives in /tmp/agent-received.log.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "pivla/tests/LinuxGuest.h"

namespace pivla::testing {

inline std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file's text under `dir`.
inline std::string allText(const std::filesystem::path& dir) {
  std::string out;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out += slurp(it->path()) + "\n";
  return out;
}

// Sets the variables for this process (the runner inherits them) and puts the old values back.
class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values) {
      const char* old = std::getenv(k.c_str());
      saved_[k] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
  }
  ~ScopedEnvironment() {
    for (const auto& [k, v] : saved_) {
      if (v)
        ::setenv(k.c_str(), v->c_str(), 1);
      else
        ::unsetenv(k.c_str());
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

class RunnerPartsTest : public ::testing::Test {
 protected:
  using Runner = linuxguest::Runner;

  // One line into the control pipe, from another process.
  void control(const std::string& line) {
    int status = 0;
    const std::string out = linuxguest::shell("printf '%s\\n' '" + line + "' > '" + fifo + "'", &status);
    ASSERT_EQ(status, 0) << out;
  }

  // Keeps reading the runner's output (so it never blocks on a full pipe) until `done` holds.
  bool until(Runner& r, const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      r.waitFor("\x01", std::chrono::seconds(1), r.log().size());
    }
    return done();
  }

  // An exec request through the control pipe; its result, or none.
  std::optional<nlohmann::json> exec(Runner& r, const std::string& command, const std::string& shell = "") {
    const int id = ++requests;
    const std::string base = work + "/req" + std::to_string(id);
    nlohmann::json request{{"type", "exec"}, {"id", id}, {"command", command}};
    if (!shell.empty()) request["shell"] = shell;
    std::ofstream(base + ".req.json") << request.dump();
    control("exec " + base + ".req.json");
    const std::string result = base + ".result.json";
    if (!until(r, [&] { return std::filesystem::exists(result); }, std::chrono::seconds(60))) return std::nullopt;
    // Landed by rename: once it exists it is whole.
    return nlohmann::json::parse(slurp(result), nullptr, false);
  }

  // Makes the guest agent send `frame` to the runner.
  void guestSays(Runner& r, const nlohmann::json& frame) {
    auto result = exec(r, frame.dump(), "agent-send");
    ASSERT_TRUE(result) << frame.dump() << "\n" << r.log();
  }

  // What the fake agent has received so far.
  std::string received(Runner& r) {
    auto result = exec(r, "cat /tmp/agent-received.log");
    return result && (*result)["stdout"].is_string() ? (*result)["stdout"].get<std::string>() : std::string();
  }

  bool guestReceived(Runner& r, const std::string& needle, std::chrono::seconds limit = std::chrono::seconds(30)) {
    return until(r, [&] { return received(r).find(needle) != std::string::npos; }, limit);
  }

  std::string work, fifo;
  int requests = 0;
};

}  // namespace pivla::testing
