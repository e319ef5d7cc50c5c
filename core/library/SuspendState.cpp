/*
 * Decides what a bundle's suspend image means for the next step and reads the topology text out of
 * its header. Most functions map flags, states and texts to an answer; only hasSavedState and
 * savedTopologyIn touch the disk. savedTopologyIn feeds the start of state.bin to savedTopology,
 * and the text that results is what vdisplayForResume and transferShareForResume take to fit the
 * devices to the saved machine. A file that cannot be read or parsed gives no topology, and those
 * two then ask for no change.
 */
#include "core/library/SuspendState.h"

#include <fcntl.h>
#include <unistd.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <vector>

#include "core/library/LibraryText.h"
#include "base/FileBytes.h"
#include "base/PathRules.h"
#include "core/library/VMBundle.h"

namespace kelto {
namespace SuspendState {
namespace {

// Caps how much of the image is read: after the 20 byte header, a topology text of up to 65516
// bytes fits, and a longer one reads as none.
constexpr size_t headerProbeBytes = 65536;

bool validUTF8(std::string_view text) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
  }
  return true;
}

// The caller makes sure that sizeof(T) bytes exist from at onwards. The cast comes before the
// shift so that the upper bytes of a 64-bit value are not shifted out of a narrower type.
template <typename T>
T littleEndian(std::span<const uint8_t> bytes, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i) value |= static_cast<T>(bytes[at + i]) << (8 * i);
  return value;
}

}  // namespace

std::string directory(const std::string& bundleURL) { return base::paths::append(bundleURL, directoryName); }

std::string replyPipe(const std::string& controlPipe) { return controlPipe + ".suspend-reply"; }

bool hasSavedState(const std::string& bundleURL) {
  return ::access(base::paths::append(directory(bundleURL), "state.bin").c_str(), F_OK) == 0;
}

bool isSuspended(RunnerProcessState state, bool hasSavedState) { return state == RunnerProcessState::stopped && hasSavedState; }

std::optional<std::string> resumePath(bool hasSavedState, bool disposable, const std::string& directory) {
  if (hasSavedState && !disposable) return directory;
  return std::nullopt;
}

ExitAction exitAction(bool resuming, std::optional<int32_t> exitStatus) {
  // The status counts as a refused resume only when a resume was tried; an absent status never
  // matches.
  return resuming && exitStatus == exitResumeRefused ? ExitAction::discardAndColdBoot : ExitAction::none;
}

std::string discardNotice(const std::string& vmName) {
  return vmName + ": askı kaydı geçersizdi (askıdan sonra yapılandırma ya da disk değişmiş); kayıt atıldı, VM normal açılıyor.";
}

// State is judged first, then disposable mode, then a leftover image, and the message names the
// first obstacle in that order. Nothing returned means the VM may be asked to suspend.
std::optional<std::string> refusal(RunnerProcessState state, bool disposable, bool savedStateExists) {
  switch (state) {
    case RunnerProcessState::external:
      return "VM bu uygulama dışında başlatıldı (dravo ile askıya alın: dravo suspend)";
    case RunnerProcessState::shuttingDown:
      return "VM kapanıyor";
    case RunnerProcessState::restarting:
      return "VM yeniden başlatılıyor";
    case RunnerProcessState::stopped:
      return "VM çalışmıyor";
    case RunnerProcessState::running:
    case RunnerProcessState::paused:
      break;
  }
  if (disposable) return "Deneme modunda askıya alınamaz (değişiklikler kapanışta atılır)";
  if (savedStateExists)
    return std::string("pakette eski bir askı kaydı duruyor (") + directoryName + "); VM'yi kapatıp kaydı silin";
  return std::nullopt;
}

std::string refusalReason(const std::string& text) {
  std::string reason = text::trimWhitespaceAndNewlines(text);
  // After the trim, a bare prefix is one byte shorter than this string. The min below keeps the
  // offset inside the text in that case, because substr throws when it starts past the end.
  const std::string prefix = "askıya alınamaz: ";
  // The bare prefix has lost its trailing space to the first trim and still counts as the prefix.
  if ((reason + " ").starts_with(prefix))
    reason = text::trimWhitespace(std::string_view(reason).substr(std::min(prefix.size(), reason.size())));
  return reason.empty() ? "bilinmeyen neden" : reason;
}

std::string refusalMessage(const std::string& vmName, const std::string& reason) {
  return vmName + " askıya alınamadı; VM çalışmaya devam ediyor.\n\nNeden: " + refusalReason(reason);
}

std::optional<std::string> savedTopology(std::span<const uint8_t> bytes) {
  constexpr size_t header = 8 + 4 + 8;
  // Must come first: the reads at 8 and 12 and the subtraction below need at least 20 bytes.
  if (bytes.size() < header) return std::nullopt;
  if (std::string_view(reinterpret_cast<const char*>(bytes.data()), 8) != "KELTOSUS") return std::nullopt;
  if (littleEndian<uint32_t>(bytes, 8) != 1) return std::nullopt;
  uint64_t length = littleEndian<uint64_t>(bytes, 12);
  // Compared by subtraction because header plus a huge length could wrap round. In a 30 byte input
  // a length of 10 passes and 11 is refused.
  if (length > bytes.size() - header) return std::nullopt;
  std::string text(reinterpret_cast<const char*>(bytes.data()) + header, static_cast<size_t>(length));
  if (!validUTF8(text)) return std::nullopt;
  return text;
}

std::optional<std::string> savedTopologyIn(const std::string& folder) {
  // A pipe in its place would block the open until a writer came.
  int fd = base::openRegularFile(base::paths::append(folder, "state.bin"));
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes(headerProbeBytes);
  size_t filled = 0;
  while (filled < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      // A read error discards what came before it, so savedTopology gets no bytes and returns
      // nothing.
      filled = 0;
      break;
    }
    if (n == 0) break;
    filled += static_cast<size_t>(n);
  }
  ::close(fd);
  bytes.resize(filled);
  return savedTopology(bytes);
}

// Nothing means no verdict: the topology is unknown or names virtio-gpu. Otherwise the answer is
// whether vdisplay appears in it.
std::optional<bool> vdisplayForResume(const std::optional<std::string>& topology) {
  if (!topology || topology->find("virtio-gpu") != std::string::npos) return std::nullopt;
  return topology->find("vdisplay") != std::string::npos;
}

// Matches the transfer share to the saved machine's file-sharing device. Saved with the device but
// launched without the share gives add; saved without it but launched with the share gives remove.
// An unknown topology or other shares leave things as they are.
TransferShare transferShareForResume(const std::optional<std::string>& topology, bool otherShares,
                                     bool transferShare) {
  if (!topology || otherShares) return TransferShare::keep;
  if (topology->find(":virtio-fs") != std::string::npos) return transferShare ? TransferShare::keep : TransferShare::add;
  return transferShare ? TransferShare::remove : TransferShare::keep;
}

bool virtioFSIndependentOfTransfer(const VMConfig& config) {
  auto off = config.extraEnv.find("HV_VIRTIOFS");
  if (off != config.extraEnv.end() && off->second == "0") return true;
  if (config.shareHomeFolders) return true;
  for (const auto& folder : config.sharedFolders)
    if (folder.enabled && folder.name != transferShareName) return true;
  return false;
}

}  // namespace SuspendState

std::string VMBundle::suspendDirectory() const { return SuspendState::directory(url); }
bool VMBundle::hasSuspendState() const { return SuspendState::hasSavedState(url); }

}  // namespace kelto
