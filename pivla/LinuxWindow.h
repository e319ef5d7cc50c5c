#pragma once
// The "linux" mode with a window (HV_WINDOW=1): the kernel is booted on a boot thread while the
// main thread shows the guest's virtio GPU in a window and sends the window's keys and pointer to
// the guest's virtio keyboard and tablet.
namespace pivla {

class RunnerSession;
class WindowMode;

// The window's parts wired, then `window` runs the boot thread and the window; never returns.
[[noreturn]] void runLinuxWithWindow(RunnerSession& session, WindowMode& window);

}  // namespace pivla
