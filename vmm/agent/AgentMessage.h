/*
 * Gives the codec, the session and the clipboard code one value type to pass around. A receiver
 * asks get for the case it handles and gets null for any other, while an encoder visits the
 * variant. Optional members keep "not sent" apart from a zero or an empty string. Message families
 * with their own headers are wrapped here in a case with a single member, and equality runs
 * memberwise through every case, so whole messages can be compared.
 */
#pragma once
// Every message of the agent channel, in either direction. Cases are nested structs held in one
// variant, in the protocol's declaration order.
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vmm/agent/CoherenceMessages.h"
#include "vmm/agent/GameRunMessages.h"
#include "vmm/agent/GuestExecMessages.h"
#include "vmm/agent/GuestRect.h"
#include "vmm/agent/GuestWindowModel.h"
#include "vmm/agent/NotifyTrayMessages.h"
#include "vmm/agent/URLSchemeMessages.h"
#include "vmm/agent/UpdateGuardMessages.h"

namespace davoz {

struct AgentMessage {
  // Sent as the version in the session's own hello; it equals v5, the highest constant below.
  static constexpr int64_t protocolVersion = 5;
  static constexpr int64_t v2 = 2, v3 = 3, v4 = 4, v5 = 5;

  struct Hello {
    int64_t version = 0;
    std::optional<std::string> agent;
    bool operator==(const Hello&) const = default;
  };
  // The three parts are independent and each may be absent. The image is Base64 text here;
  // ClipboardContent::from decodes it to bytes and ClipboardContent::message encodes it again.
  struct Clipboard {
    std::optional<std::string> text;
    std::optional<std::string> png;
    std::optional<std::vector<std::string>> files;
    bool operator==(const Clipboard&) const = default;
  };
  struct TimeSync {
    int64_t unixMs = 0;
    std::optional<std::string> tz;
    std::optional<int64_t> tzOffsetMin;
    std::optional<bool> rtcUtc;
    bool operator==(const TimeSync&) const = default;
  };
  struct Display {
    int64_t width = 0, height = 0;
    std::optional<int64_t> dpi;
    bool operator==(const Display&) const = default;
  };
  struct GuestEffects {
    bool reduce = false;
    bool operator==(const GuestEffects&) const = default;
  };
  struct RemoteDesktop {
    bool enabled = false;
    bool operator==(const RemoteDesktop&) const = default;
  };
  // The session replies with a Pong that carries the same seq, so a sender can match answers to
  // questions.
  struct Ping {
    int64_t seq = 0;
    bool operator==(const Ping&) const = default;
  };
  struct Pong {
    int64_t seq = 0;
    bool operator==(const Pong&) const = default;
  };
  struct GuestInfo {
    std::optional<std::string> hostname, ip, osVersion, gpu;
    bool operator==(const GuestInfo&) const = default;
  };
  struct UserSession {
    int64_t clients = 0;
    bool operator==(const UserSession&) const = default;
  };
  struct CursorMode {
    bool host = false;
    bool operator==(const CursorMode&) const = default;
  };
  struct Cursor {
    // Starts true, unlike the other plain flags in this struct's neighbours, so a default Cursor
    // is a shown one without an image.
    bool visible = true;
    std::optional<std::string> png;
    int64_t hotX = 0, hotY = 0;
    std::optional<std::string> kind;
    std::optional<std::vector<std::string>> frames;
    std::optional<int64_t> frameMs;
    bool operator==(const Cursor&) const = default;
  };
  struct ShareProfile {
    bool enabled = false;
    std::string share = "Home";
    std::vector<std::string> folders;
    bool operator==(const ShareProfile&) const = default;
  };
  struct ShareProfileStatus {
    std::string detail;
    bool operator==(const ShareProfileStatus&) const = default;
  };
  struct Monitors {
    GuestRect desktop, monitor;
    std::optional<GuestRect> primary;
    int64_t count = 0;
    std::optional<std::string> adapter;
    bool operator==(const Monitors&) const = default;
  };
  struct Coherence {
    bool enabled = false;
    bool operator==(const Coherence&) const = default;
  };
  // The list's fields sit directly in the message's JSON object, because the codec hands that
  // whole object to the list reader and writer.
  struct Windows {
    GuestWindowList list;
    bool operator==(const Windows&) const = default;
  };
  // Decoding fills a missing id with 0 and a missing image with an empty string, so these values
  // can also mean that the field was not sent.
  struct WindowIcon {
    int64_t id = 0;
    std::string png;
    bool operator==(const WindowIcon&) const = default;
  };
  struct WindowCommand {
    GuestWindowCommand command;
    bool operator==(const WindowCommand&) const = default;
  };
  struct Apps {
    std::vector<GuestApp> apps;
    bool operator==(const Apps&) const = default;
  };
  struct Launch {
    std::string target;
    std::optional<std::string> file;
    bool operator==(const Launch&) const = default;
  };
  struct OpenOnHost {
    std::string path;
    bool operator==(const OpenOnHost&) const = default;
  };
  struct Status {
    std::string kind, detail;
    bool operator==(const Status&) const = default;
  };
  struct AppIconRequest {
    std::string target;
    // The same 256 is the decoder's fallback when a request names no size; an AppIcon without a
    // size decodes as 0 instead.
    int64_t size = 256;
    bool operator==(const AppIconRequest&) const = default;
  };
  struct AppIcon {
    std::string target;
    int64_t size = 0;
    std::string png;
    bool operator==(const AppIcon&) const = default;
  };
  struct NotifyTray {
    NotifyTrayMessage message;
    bool operator==(const NotifyTray&) const = default;
  };
  // One case for four wire types: coh-config, coh-flash, coh-fail and coh-new-window. The inner
  // message's own type method tells them apart.
  struct CohExt {
    CoherenceExtMessage message;
    bool operator==(const CohExt&) const = default;
  };
  struct UpdateGuard {
    UpdateGuardMessage message;
    bool operator==(const UpdateGuard&) const = default;
  };
  struct GuestExec {
    GuestExecMessage message;
    bool operator==(const GuestExec&) const = default;
  };
  struct GameRun {
    GameRunMessage message;
    bool operator==(const GameRun&) const = default;
  };
  struct URLScheme {
    URLSchemeMessage message;
    bool operator==(const URLScheme&) const = default;
  };
  // Keeps the type string of a message that could not be given a proper case, for example a
  // window-cmd with an unrecognised action. It is still a decoded message, so the session counts
  // it and passes it to onMessage.
  struct Unknown {
    std::string type;
    bool operator==(const Unknown&) const = default;
  };
  // Has no members; the type string is the whole request.
  struct AppsRequest {
    bool operator==(const AppsRequest&) const = default;
  };

  using Value = std::variant<Hello, Clipboard, TimeSync, Display, GuestEffects, RemoteDesktop,
                             Ping, Pong, GuestInfo, UserSession, CursorMode, Cursor, ShareProfile,
                             ShareProfileStatus, Monitors, Coherence, Windows, WindowIcon,
                             WindowCommand, Apps, Launch, OpenOnHost, Status, AppIconRequest,
                             AppIcon, NotifyTray, CohExt, UpdateGuard, GuestExec, GameRun,
                             URLScheme, Unknown, AppsRequest>;
  // A default-constructed message holds a Hello with version 0, since that is the first
  // alternative.
  Value value;

  // The "type" string on the wire.
  std::string type() const;
  // The pointer refers into this message, so it is valid only until the message is destroyed or
  // its value replaced. A type that is not an alternative of Value does not compile.
  template <typename T>
  const T* get() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const AgentMessage&) const = default;
};

}  // namespace davoz
