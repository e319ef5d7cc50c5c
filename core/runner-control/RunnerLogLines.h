#pragma once
// Lines the runner writes to its log that the programs around it read back: the runner's log
// is where it says how a run ended when its exit status cannot.
namespace kelto::RunnerLogLines {

// The guest did not shut down within the runner's limit after the power button; the runner
// stopped the VM itself (its exit status is still 0).
inline constexpr const char* shutdownLimit = "[kapanış zaman aşımı: misafir kapanmadı, VM durduruluyor]";

}  // namespace kelto::RunnerLogLines
