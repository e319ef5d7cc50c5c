#include "core/creation/NetHelperInstaller.h"

#include <cstring>
#include <system_error>

#include "core/library/LibraryText.h"
#include "networking/NetdClient.h"
#include "networking/NetdProtocol.h"
#include "platform/proc/Process.h"

namespace kelto::NetHelperInstaller {

namespace {

std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

bool isInstalled() { return vmnetd::NetdClient::isInstalled(vmnetd::NetdProtocol::socketPath); }

std::string shellQuote(const std::string& s) { return "'" + replaceAll(s, "'", "'\\''") + "'"; }

std::string appleScriptEscape(const std::string& s) {
  // Backslashes first, so the ones added for quotes are not doubled.
  return replaceAll(replaceAll(s, "\\", "\\\\"), "\"", "\\\"");
}

std::string appleScript(const std::string& installer, const std::string& netd, const std::string& promptText) {
  std::string command = std::string(shell) + " " + shellQuote(installer) + " " + shellQuote(netd);
  return "do shell script \"" + appleScriptEscape(command) + "\" with prompt \"" + appleScriptEscape(promptText) +
         "\" with administrator privileges";
}

std::optional<std::string> run(const std::string& installer, const std::string& netd,
                               const std::string& interpreterPath) {
  proc::Spec spec;
  spec.executable = interpreterPath;
  spec.arguments = {"-e", appleScript(installer, netd, prompt)};
  spec.input = proc::Stream::inherit();
  spec.output = proc::Stream::pipe();
  spec.error = proc::Stream::pipe();
  proc::RunResult output;
  try {
    output = proc::runAndWait(spec);
  } catch (const std::system_error& e) {
    return "osascript çalıştırılamadı: " + std::string(std::strerror(e.code().value()));
  }
  // A child killed by a signal reports the signal number, as the platform's process status does.
  int code = output.termination.status;
  if (output.termination.succeeded()) return std::nullopt;
  std::string error = text::trimWhitespaceAndNewlines(output.error);
  if (error.find("-128") != std::string::npos) return std::string("Kurulum iptal edildi.");
  if (!error.empty()) return error;
  return "Kurulum başarısız (çıkış kodu " + std::to_string(code) + ").";
}

}  // namespace kelto::NetHelperInstaller
