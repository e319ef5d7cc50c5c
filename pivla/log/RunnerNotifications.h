#pragma once
// The names of the runner's in-process notifications, in one place below every part of the
// runner: the parts that post them (agent bridge, pause owner, seamless controller, host power)
// and the window, seamless-start and control parts that observe them sit in libraries that do
// not see each other, and a name spelled twice can drift apart.
namespace pivla::RunnerNotifications {

// Agent bridge: the agent connection, the guest user's session, and the guest's messages for
// the integration parts (object: the message), its 3D and compositor reports (user info "report").
inline constexpr const char* agentConnected = "pivla.agentConnected";
inline constexpr const char* agentDisconnected = "pivla.agentDisconnected";
inline constexpr const char* userSessionStarted = "pivla.userSessionStarted";
inline constexpr const char* integrationMessage = "pivla.integrationMessage";
inline constexpr const char* gpu3DReport = "pivla.gpu3DReport";
inline constexpr const char* dwmReport = "pivla.dwmReport";
// Pause owner (object: the owner).
inline constexpr const char* guestPauseChanged = "pivla.guestPauseChanged";
inline constexpr const char* guestShuttingDown = "pivla.guestShuttingDown";
// Seamless controller (no object) and host power.
inline constexpr const char* coherenceChanged = "pivla.coherenceChanged";
inline constexpr const char* screenLockChanged = "pivla.screenLockChanged";

}  // namespace pivla::RunnerNotifications
