#pragma once
// The application's side of suspend to disk: where a bundle's suspend image lives and whether
// one exists, when a running VM may be asked to suspend and in which words it is refused, what a
// refused resume means, and how the next launch's devices are fitted to the saved machine.
// Pure rules and single file-system probes; nothing here fails.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/library/RunnerProcessState.h"
#include "core/library/VMConfig.h"

namespace kelto::SuspendState {

inline constexpr const char* directoryName = "suspend.vmstate";
inline constexpr int32_t exitResumeRefused = 4;
inline constexpr const char* requestNotification = "com.kelto.suspendRequest";
inline constexpr const char* resultNotification = "com.kelto.suspendResult";
inline constexpr const char* transferShareName = "dravo-transfer";

enum class ExitAction { none, discardAndColdBoot };
enum class TransferShare { keep, add, remove };

std::string directory(const std::string& bundleURL);
// The named pipe beside a runner's control pipe on which the runner also answers a suspend it
// refused or failed: "<control pipe>.suspend-reply". A requester makes it and holds it open for
// reading while it waits, so the answer reaches it when the ".error" file beside the suspend
// folder cannot be written (a folder that refuses writes, a full disk).
std::string replyPipe(const std::string& controlPipe);
bool hasSavedState(const std::string& bundleURL);
bool isSuspended(RunnerProcessState state, bool hasSavedState);
std::optional<std::string> resumePath(bool hasSavedState, bool disposable, const std::string& directory);
ExitAction exitAction(bool resuming, std::optional<int32_t> exitStatus);
std::string discardNotice(const std::string& vmName);
std::optional<std::string> refusal(RunnerProcessState state, bool disposable, bool savedStateExists);
std::string refusalReason(const std::string& text);
std::string refusalMessage(const std::string& vmName, const std::string& reason);
// The topology text of a suspend image's header: magic "KELTOSUS", version 1 (u32 LE), text
// length (u64 LE), UTF-8 text.
std::optional<std::string> savedTopology(std::span<const uint8_t> bytes);
std::optional<std::string> savedTopologyIn(const std::string& directory);
std::optional<bool> vdisplayForResume(const std::optional<std::string>& savedTopology);
TransferShare transferShareForResume(const std::optional<std::string>& savedTopology, bool otherShares,
                                     bool transferShare);
// Whether the shared-folder device is there, or switched off, without the transfer share.
bool virtioFSIndependentOfTransfer(const VMConfig& config);

}  // namespace kelto::SuspendState
