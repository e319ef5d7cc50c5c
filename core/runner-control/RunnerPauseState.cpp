/*
 * Turns a runner's pause flag into a line of JSON and back. read passes the file's text to parse
 * and keeps the result only when it names the expected pid, so a state written by another process
 * is not believed.
 */
#include "core/runner-control/RunnerPauseState.h"

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

namespace kelto {

std::string RunnerPauseState::text() const { return nlohmann::json{{"pid", pid}, {"paused", paused}}.dump() + "\n"; }

std::optional<RunnerPauseState> RunnerPauseState::parse(std::string_view text) {
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return std::nullopt;
  const auto pid = json.find("pid");
  const auto paused = json.find("paused");
  if (pid == json.end() || !pid->is_number_integer() || paused == json.end() || !paused->is_boolean())
    return std::nullopt;
  // Taken as 64 bits first, so a number too large is refused instead of cut down: 4294967297 would
  // turn into pid 1.
  const auto value = pid->get<int64_t>();
  if (value <= 0 || value > INT32_MAX) return std::nullopt;
  return RunnerPauseState{static_cast<int32_t>(value), paused->get<bool>()};
}

std::optional<RunnerPauseState> RunnerPauseState::read(const std::string& path, int32_t pid) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  // The file is a few dozen bytes; anything much larger is not the runner's.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  // Without end of file the text may be cut short; a file of 4096 bytes or more stops here.
  if (!in.eof()) return std::nullopt;
  auto state = parse(text);
  if (!state || state->pid != pid) return std::nullopt;
  return state;
}

}  // namespace kelto
