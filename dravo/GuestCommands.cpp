// The commands that reach into a running guest through the runner's automation FIFO: guest
// programs and shell commands (request and result files), file copies through a shared folder,
// keys and typed text, screenshots and the guest tools record.
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/PathRules.h"
#include "core/cli/CLIControlLines.h"
#include "core/cli/CLIExec.h"
#include "core/cli/CLIGuiRun.h"
#include "core/cli/CLIKeys.h"
#include "core/cli/CLITransfer.h"
#include "core/cli/CLIVMRemoval.h"
#include "dravo/Commands.h"
#include "dravo/GuestChannel.h"
#include "platform/proc/Process.h"

namespace dravo {

using kelto::CLIExit;
using kelto::CLIJSON;

namespace {

namespace fs = std::filesystem;

std::string joined(const std::vector<std::string>& words, size_t from) {
  std::string text;
  for (size_t i = from; i < words.size(); ++i) text += (i > from ? " " : "") + words[i];
  return text;
}

int64_t milliseconds(const Context& ctx, const std::string& option, int64_t fallback) {
  auto text = ctx.invocation().value(option);
  if (!text) return fallback;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text->c_str(), &end, 10);
  // The runner honours pauses of 0 to 60000 ms.
  if (text->empty() || *end != '\0' || errno != 0 || v < 0 || v > 60000 ||
      !std::isdigit(static_cast<unsigned char>((*text)[0])))
    throw ctx.error(CLIExit::usage, "--" + option + " geçersiz: '" + *text + "' (0-60000 ms bekleniyor)");
  return v;
}

struct ExecOutcome {
  kelto::CLIExecResult result;
  int status = 0;
};

// Writes the request, asks the runner to run it and reads the result. Every failure on the way
// is a transport failure (255).
ExecOutcome runRequest(const Context& ctx, const RunningVM& vm, kelto::CLIExecRequest request, double seconds) {
  request.id = kelto::CLIExecRequest::newID();
  request.timeoutMs = kelto::CLIExecRequest::timeoutMsFromSeconds(seconds);
  // The request folder must exist before the path is made absolute inside it.
  std::string dir = fs::path(answerPath(ctx, "exec", "")).parent_path().string();
  std::string path;
  try {
    path = request.write(dir);
  } catch (const std::exception& e) {
    throw ctx.error(CLIExit::transport, "exec isteği yazılamadı: " + std::string(e.what()));
  }
  const std::string resultPath = kelto::CLIExecRequest::resultPath(path);
  try {
    sendLines(ctx, vm.facts, {kelto::CLIControlLines::exec(path)}, CLIExit::transport);
  } catch (...) {
    ::unlink(path.c_str());
    throw;
  }
  // The guest's own limit plus room for the agent's round trip.
  Answer answer = awaitAnswer(resultPath, "", seconds + 30, *vm.facts.pid());
  if (answer.kind != Answer::Kind::file) {
    ::unlink(path.c_str());
    throw ctx.error(CLIExit::transport, answer.kind == Answer::Kind::runnerEnded
                                            ? vm.bundle.config.name + ": pivla yanıt vermeden kapandı"
                                            : vm.bundle.config.name + ": pivla exec isteğini yanıtlamadı (otomasyon kanalı exec'i desteklemiyor olabilir)");
  }
  auto bytes = readSmallFile(resultPath).value_or("");
  ::unlink(resultPath.c_str());
  ExecOutcome outcome;
  try {
    outcome.result = kelto::CLIExecResult::parse(bytes);
  } catch (const kelto::CLIError& e) {
    throw ctx.error(e.code(), e.message());
  }
  outcome.status = outcome.result.exitStatus();
  return outcome;
}

int reportExec(const Context& ctx, const ExecOutcome& outcome) {
  if (ctx.json()) {
    ctx.printJSON(outcome.result.json());
  } else {
    ctx.print(outcome.result.stdoutText);
    if (!outcome.result.stderrText.empty()) std::fputs(outcome.result.stderrText.c_str(), stderr);
    if (auto message = outcome.result.errorMessage()) ctx.note("dravo: " + *message);
    if (outcome.result.timedOut && !outcome.result.errorMessage()) ctx.note("dravo: konukta zaman aşımı");
  }
  return outcome.status;
}

std::vector<kelto::CLITransfer::ShareChoice> sharesOf(const Context& ctx, const RunningVM& vm) {
  std::vector<kelto::CLITransfer::ShareChoice> shares;
  bool transfer = false;
  for (const auto& s : vm.bundle.config.sharedFolders) {
    if (!s.enabled) continue;
    shares.push_back({s.name, s.hostPath, s.readOnly});
    if (s.name == kelto::CLITransfer::shareName) transfer = true;
  }
  // A VM this tool started shares its transfer folder too.
  if (!transfer && vm.facts.startedByCLI())
    shares.push_back({kelto::CLITransfer::shareName, ctx.paths().transferDir(vm.bundle), false});
  return shares;
}

std::string stagingName(const std::string& base) {
  return ".dravo-" + std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" + base;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d_%H-%M-%S", &local);
  return buffer;
}

}  // namespace

int execCommand(Context& ctx) {
  double seconds = ctx.invocation().seconds("timeout", 300);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  kelto::CLIExecRequest request;
  request.command = ctx.args()[1];
  request.args.assign(ctx.args().begin() + 2, ctx.args().end());
  request.cwd = ctx.invocation().value("cwd");
  return reportExec(ctx, runRequest(ctx, vm, request, seconds));
}

int runCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  if (inv.flag("gui")) {
    double wait = inv.seconds("timeout", 20);
    kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
    std::string target = kelto::CLIGuiRun::target(ctx.args()[1], fs::current_path().string());
    kelto::CLIGuiRun::Request request(bundle.config.name, target, joined(ctx.args(), 2), inv.flag("elevate"),
                                      std::chrono::system_clock::now());
    std::string file;
    try {
      file = kelto::CLIGuiRun::submit(request, kelto::CLIGuiRun::directory(proc::currentEnvironment(),
                                                                         base::paths::homeFolder()));
    } catch (const std::exception& e) {
      throw ctx.error(CLIExit::failure, "istek yazılamadı: " + std::string(e.what()));
    }
    bool taken = waitFor([&] { return !fs::exists(file); }, wait);
    if (!taken)
      throw ctx.error(CLIExit::timeout, bundle.config.name + ": istek " + std::to_string(int(wait)) +
                                            " sn içinde alınmadı; kuyrukta kalır ve Windows hazır olunca 5 dk içinde açılır (" +
                                            file + ")");
    if (ctx.json())
      ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(bundle.config.name)}, {"taken", CLIJSON::boolean(true)}}));
    else
      ctx.print(bundle.config.name + ": program açılıyor: " + target + "\n");
    return 0;
  }
  if (inv.flag("elevate")) throw ctx.error(CLIExit::usage, "run: --elevate yalnız --gui ile kullanılır");
  double seconds = inv.seconds("timeout", 300);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  kelto::CLIExecRequest request;
  request.command = joined(ctx.args(), 1);
  request.shell = inv.flag("powershell") ? kelto::CLIExecRequest::Shell::powershell : kelto::CLIExecRequest::Shell::cmd;
  request.cwd = inv.value("cwd");
  return reportExec(ctx, runRequest(ctx, vm, request, seconds));
}

int copyToCommand(Context& ctx) {
  double seconds = ctx.invocation().seconds("timeout", 600);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  const fs::path source = fs::absolute(ctx.args()[1]);
  if (!fs::is_regular_file(source)) throw ctx.error(CLIExit::notFound, "dosya bulunamadı: " + source.string());
  auto share = kelto::CLITransfer::chooseShare(sharesOf(ctx, vm), ctx.invocation().value("share"), false);
  // Quoting is checked before anything is copied.
  const std::string name = stagingName(source.filename().string());
  const std::string from = kelto::CLITransfer::guestPath(share.name, name);
  const std::string command = kelto::CLITransfer::copyCommand(from, ctx.args()[2]);
  const fs::path staged = fs::path(share.hostPath) / name;
  std::error_code ec;
  fs::copy_file(source, staged, fs::copy_options::overwrite_existing, ec);
  if (ec) throw ctx.error(CLIExit::failure, "paylaşılan klasöre kopyalanamadı: " + staged.string() + ": " + ec.message());
  kelto::CLIExecRequest request;
  request.command = command;
  request.shell = kelto::CLIExecRequest::Shell::cmd;
  ExecOutcome outcome;
  try {
    outcome = runRequest(ctx, vm, request, seconds);
  } catch (...) {
    fs::remove(staged, ec);
    throw;
  }
  fs::remove(staged, ec);
  return reportExec(ctx, outcome);
}

int copyFromCommand(Context& ctx) {
  double seconds = ctx.invocation().seconds("timeout", 600);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  fs::path target = fs::absolute(ctx.args()[2]);
  auto share = kelto::CLITransfer::chooseShare(sharesOf(ctx, vm), ctx.invocation().value("share"), true);
  std::string guestSource = ctx.args()[1];
  std::string base = guestSource.substr(guestSource.find_last_of("\\/") == std::string::npos
                                            ? 0
                                            : guestSource.find_last_of("\\/") + 1);
  if (base.empty()) base = "dosya";
  if (fs::is_directory(target)) target /= base;
  const std::string name = stagingName(base);
  const std::string command =
      kelto::CLITransfer::copyCommand(guestSource, kelto::CLITransfer::guestPath(share.name, name));
  kelto::CLIExecRequest request;
  request.command = command;
  request.shell = kelto::CLIExecRequest::Shell::cmd;
  ExecOutcome outcome = runRequest(ctx, vm, request, seconds);
  const fs::path staged = fs::path(share.hostPath) / name;
  std::error_code ec;
  if (outcome.status == 0) {
    if (!fs::exists(staged))
      throw ctx.error(CLIExit::failure, "konuk dosyayı paylaşılan klasöre yazmadı: " + staged.string());
    fs::rename(staged, target, ec);
    if (ec) {
      fs::copy_file(staged, target, fs::copy_options::overwrite_existing, ec);
      if (ec) throw ctx.error(CLIExit::failure, "hedefe taşınamadı: " + target.string() + ": " + ec.message());
      fs::remove(staged, ec);
    }
  } else {
    fs::remove(staged, ec);
  }
  return reportExec(ctx, outcome);
}

int sendKeysCommand(Context& ctx) {
  int64_t delay = milliseconds(ctx, "delay", 50);
  std::vector<std::string> keys(ctx.args().begin() + 1, ctx.args().end());
  auto lines = kelto::CLIKeys::fifoLines(keys, delay);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  sendLines(ctx, vm.facts, lines);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(vm.bundle.config.name)},
                                   {"chords", CLIJSON::num(keys.size())}}));
  return 0;
}

int typeCommand(Context& ctx) {
  const auto& inv = ctx.invocation();
  int64_t delay = milliseconds(ctx, "delay", 0);
  auto layoutText = inv.value("layout").value_or("us");
  auto layout = kelto::cliKeyboardLayoutFromText(layoutText);
  if (!layout) throw ctx.error(CLIExit::usage, "--layout geçersiz: '" + layoutText + "' (us ya da tr)");
  // The two-character sequences \n and \t stand for Enter and Tab.
  std::string raw = joined(ctx.args(), 1), text;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == 't')) {
      text += raw[i + 1] == 'n' ? '\n' : '\t';
      ++i;
    } else {
      text += raw[i];
    }
  }
  if (inv.flag("enter")) text += '\n';
  auto lines = kelto::CLIKeys::fifoLines(text, *layout, delay);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  sendLines(ctx, vm.facts, lines);
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(vm.bundle.config.name)},
                                   {"lines", CLIJSON::num(lines.size())}}));
  return 0;
}

int screenshotCommand(Context& ctx) {
  double seconds = ctx.invocation().seconds("timeout", 10);
  RunningVM vm = runningVM(ctx, ctx.args()[0]);
  std::string file = ctx.args().size() > 1 ? ctx.args()[1] : vm.bundle.config.name + "-" + stamp() + ".png";
  const std::string path = fs::absolute(file).lexically_normal().string();
  const std::string errorPath = path + ".error";
  std::error_code ec;
  fs::remove(errorPath, ec);
  sendLines(ctx, vm.facts, {kelto::CLIControlLines::screenshot(path)});
  Answer answer = awaitAnswer(path, errorPath, seconds, *vm.facts.pid());
  switch (answer.kind) {
    case Answer::Kind::file:
      break;
    case Answer::Kind::error:
      fs::remove(errorPath, ec);
      throw ctx.error(CLIExit::unavailable, "ekran görüntüsü alınamadı: " + answer.text);
    case Answer::Kind::runnerEnded:
      throw ctx.error(CLIExit::failure, vm.bundle.config.name + ": pivla yanıt vermeden kapandı");
    case Answer::Kind::timedOut:
      throw ctx.error(CLIExit::timeout, "ekran görüntüsü " + std::to_string(int(seconds)) + " sn içinde gelmedi");
  }
  if (ctx.json())
    ctx.printJSON(CLIJSON::object({{"name", CLIJSON::string(vm.bundle.config.name)}, {"path", CLIJSON::string(path)}}));
  else
    ctx.print(path + "\n");
  return 0;
}

int toolsCommand(Context& ctx) {
  double seconds = ctx.invocation().seconds("timeout", 60);
  std::string action = ctx.args().size() > 1 ? ctx.args()[1] : "status";
  if (action != "status" && action != "install")
    throw ctx.error(CLIExit::usage, "tools: 'status' ya da 'install' bekleniyor: " + action);
  kelto::VMBundle bundle = ctx.resolveVM(ctx.args()[0]);
  VMFacts facts = factsFor(ctx, bundle);
  if (facts.runners.empty())
    throw ctx.error(CLIExit::unavailable, bundle.config.name +
                                              " çalışmıyor; araç durumu ve kurulumu çalışan VM'in konuk ajanıyla yapılır (dravo start)");
  RunningVM vm{bundle, facts};
  const std::string path = answerPath(ctx, "tools", ".json");
  sendLines(ctx, facts, {kelto::CLIControlLines::tools(action == "install", path)});
  Answer answer = awaitAnswer(path, "", seconds, *facts.pid());
  if (answer.kind != Answer::Kind::file)
    throw ctx.error(answer.kind == Answer::Kind::timedOut ? CLIExit::timeout : CLIExit::failure,
                    bundle.config.name + ": araç kaydı gelmedi");
  auto text = readSmallFile(path).value_or("");
  ::unlink(path.c_str());
  nlohmann::json record;
  try {
    record = nlohmann::json::parse(text);
  } catch (const std::exception&) {
    throw ctx.error(CLIExit::failure, bundle.config.name + ": araç kaydı okunamadı");
  }
  if (ctx.json()) {
    ctx.print(record.dump(2) + "\n");
  } else {
    std::string lines;
    for (auto it = record.begin(); it != record.end(); ++it)
      lines += it.key() + ": " + (it->is_string() ? it->get<std::string>() : it->dump()) + "\n";
    ctx.print(lines);
  }
  std::string outcome = record.value("action", "");
  return outcome == "unsupported" ? kelto::rawValue(CLIExit::unavailable) : 0;
}

}  // namespace dravo
