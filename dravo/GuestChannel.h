#pragma once
// Talking to a running VM's runner through its automation FIFO: the VM looked up and checked to
// be running, lines written, and the answer files the runner leaves beside a path of ours
// awaited, giving up when the runner ends or the time runs out.
#include <optional>
#include <string>
#include <vector>

#include "core/cli/CLIVMStatus.h"
#include "dravo/DravoContext.h"
#include "dravo/ReplyPipe.h"
#include "dravo/RunnerFacts.h"

namespace dravo {

struct RunningVM {
  kelto::VMBundle bundle;
  VMFacts facts;
};

VMFacts factsFor(const Context& ctx, const kelto::VMBundle& bundle);
// Throws CLIError (badState) "<ad> çalışmıyor" when the VM has no runner.
RunningVM runningVM(const Context& ctx, const std::string& query);
std::string notRunningMessage(const kelto::VMBundle& bundle);

// Throws CLIError (`code`) when the channel is closed or refuses the lines.
void sendLines(const Context& ctx, const VMFacts& facts, const std::vector<std::string>& lines,
               kelto::CLIExit code = kelto::CLIExit::unavailable);

// A fresh absolute path in the state folder's private "tmp" for an answer the runner writes.
std::string answerPath(const Context& ctx, const std::string& stem, const std::string& extension);

struct Answer {
  enum class Kind { file, error, runnerEnded, timedOut };
  Kind kind = Kind::timedOut;
  std::string text;  // the error file's text
};
// Waits for `path` (the answer) or `errorPath` (a refusal, when not empty), or a refusal line on
// `reply` when given, whose text wins over the error file's; polls every 50 ms.
Answer awaitAnswer(const std::string& path, const std::string& errorPath, double seconds, int32_t runnerPid,
                   ReplyPipe* reply = nullptr);

// Asks the runner for its tools record ("tools status"); nothing when the channel is closed or
// no answer came in time.
std::optional<kelto::CLIAgentInfo> queryAgent(const Context& ctx, const VMFacts& facts, double seconds);

// Sleeps in small steps until `done` or `seconds` have passed; returns whether `done` held.
bool waitFor(const std::function<bool()>& done, double seconds);

}  // namespace dravo
