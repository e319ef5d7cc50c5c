/*
 * Turns agent messages into length-prefixed JSON frames and back. On the way out, frame builds a
 * JSON object from the message's type name and members, dumps it and puts a four-byte length in
 * front. On the way in, AgentFramer::push cuts a byte stream into payloads, keeping a partial
 * frame for the next call, and decodeJSON turns one payload into a message. Simple messages are
 * handled here, while coherence and the grouped families go to their own codecs, which read and
 * write the same flat object. A type that no codec claims becomes Unknown and is not an error.
 */
#include "vmm/agent/AgentCodec.h"

#include <cstring>

#include "vmm/agent/CoherenceCodec.h"
#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;
using M = AgentMessage;

// The text is built once, here. Only frameTooLarge shows the length, so a length of 70000 reads
// "frameTooLarge(70000)"; for the other kinds it is stored but left out of the text.
AgentProtocolError::AgentProtocolError(Kind kind, uint64_t length) : kind_(kind), length_(length) {
  switch (kind) {
    case Kind::frameTooLarge: text_ = "frameTooLarge(" + std::to_string(length) + ")"; break;
    case Kind::invalidJSON: text_ = "invalidJSON"; break;
    case Kind::missingType: text_ = "missingType"; break;
  }
}

// Gives the name written as "type" on the wire, which must match the strings the decoders compare
// with. Unknown returns the name it was received with. The last branch needs a member called
// message, so a new alternative without one does not compile until it gets a branch of its own.
std::string AgentMessage::type() const {
  return std::visit(
      [](const auto& m) -> std::string {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, Hello>) return "hello";
        else if constexpr (std::is_same_v<T, Clipboard>) return "clipboard";
        else if constexpr (std::is_same_v<T, TimeSync>) return "time-sync";
        else if constexpr (std::is_same_v<T, Display>) return "display";
        else if constexpr (std::is_same_v<T, GuestEffects>) return "guest-effects";
        else if constexpr (std::is_same_v<T, RemoteDesktop>) return "remote-desktop";
        else if constexpr (std::is_same_v<T, Ping>) return "ping";
        else if constexpr (std::is_same_v<T, Pong>) return "pong";
        else if constexpr (std::is_same_v<T, GuestInfo>) return "guest-info";
        else if constexpr (std::is_same_v<T, UserSession>) return "user-session";
        else if constexpr (std::is_same_v<T, CursorMode>) return "cursor-mode";
        else if constexpr (std::is_same_v<T, Cursor>) return "cursor";
        else if constexpr (std::is_same_v<T, ShareProfile>) return "share-profile";
        else if constexpr (std::is_same_v<T, ShareProfileStatus>) return "share-profile-status";
        else if constexpr (std::is_same_v<T, Monitors>) return "monitors";
        else if constexpr (std::is_same_v<T, Coherence>) return "coherence";
        else if constexpr (std::is_same_v<T, Windows>) return "windows";
        else if constexpr (std::is_same_v<T, WindowIcon>) return "window-icon";
        else if constexpr (std::is_same_v<T, WindowCommand>) return "window-cmd";
        else if constexpr (std::is_same_v<T, Apps>) return "apps";
        else if constexpr (std::is_same_v<T, Launch>) return "launch";
        else if constexpr (std::is_same_v<T, OpenOnHost>) return "open-on-host";
        else if constexpr (std::is_same_v<T, Status>) return "status";
        else if constexpr (std::is_same_v<T, AppIconRequest>) return "app-icon-request";
        else if constexpr (std::is_same_v<T, AppIcon>) return "app-icon";
        else if constexpr (std::is_same_v<T, Unknown>) return m.type;
        else if constexpr (std::is_same_v<T, AppsRequest>) return "apps-request";
        else return m.message.type();  // the grouped cases
      },
      value);
}

namespace {

// The caller supplies the key names because a monitors message holds up to three rectangles side
// by side in one flat object, and shared names would overwrite each other.
void putRect(Json& o, const GuestRect& r, const char* x, const char* y, const char* w,
             const char* h) {
  o[x] = r.x;
  o[y] = r.y;
  o[w] = r.width;
  o[h] = r.height;
}

// A missing coordinate becomes 0 and does not fail the message, so a rectangle with no members at
// all reads as 0, 0, 0, 0.
GuestRect readRect(const Json& o, const char* x, const char* y, const char* w, const char* h) {
  return {looseInt(o, x).value_or(0), looseInt(o, y).value_or(0), looseInt(o, w).value_or(0),
          looseInt(o, h).value_or(0)};
}

// Adds the members of the cases this catalogue encodes itself; the rest go to their codecs.
void encodeMembers(const AgentMessage& message, Json& o) {
  // Picks the branch at compile time from the type held in the variant. Optional members are left
  // out when unset, not written as null, and the decoder reads their absence as unset again.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Hello>) {
          o["version"] = m.version;
          if (m.agent) o["agent"] = *m.agent;
        } else if constexpr (std::is_same_v<T, M::Clipboard>) {
          if (m.text) o["text"] = *m.text;
          if (m.png) o["png"] = *m.png;
          if (m.files) o["files"] = *m.files;
        } else if constexpr (std::is_same_v<T, M::TimeSync>) {
          o["unixMs"] = m.unixMs;
          if (m.tz) o["tz"] = *m.tz;
          if (m.tzOffsetMin) o["tzOffsetMin"] = *m.tzOffsetMin;
          if (m.rtcUtc) o["rtcUtc"] = *m.rtcUtc;
        } else if constexpr (std::is_same_v<T, M::Display>) {
          o["width"] = m.width;
          o["height"] = m.height;
          if (m.dpi) o["dpi"] = *m.dpi;
        } else if constexpr (std::is_same_v<T, M::GuestEffects>) {
          o["reduce"] = m.reduce;
        } else if constexpr (std::is_same_v<T, M::RemoteDesktop>) {
          o["enabled"] = m.enabled;
        } else if constexpr (std::is_same_v<T, M::Ping> || std::is_same_v<T, M::Pong>) {
          o["seq"] = m.seq;
        } else if constexpr (std::is_same_v<T, M::GuestInfo>) {
          if (m.hostname) o["hostname"] = *m.hostname;
          if (m.ip) o["ip"] = *m.ip;
          if (m.osVersion) o["osVersion"] = *m.osVersion;
          if (m.gpu) o["gpu"] = *m.gpu;
        } else if constexpr (std::is_same_v<T, M::UserSession>) {
          o["clients"] = m.clients;
        } else if constexpr (std::is_same_v<T, M::CursorMode>) {
          o["host"] = m.host;
        } else if constexpr (std::is_same_v<T, M::Cursor>) {
          o["visible"] = m.visible;
          if (m.png) o["png"] = *m.png;
          o["hotX"] = m.hotX;
          o["hotY"] = m.hotY;
          if (m.kind) o["kind"] = *m.kind;
          if (m.frames) o["frames"] = *m.frames;
          if (m.frameMs) o["frameMs"] = *m.frameMs;
        } else if constexpr (std::is_same_v<T, M::ShareProfile>) {
          o["enabled"] = m.enabled;
          o["share"] = m.share;
          o["folders"] = m.folders;
        } else if constexpr (std::is_same_v<T, M::ShareProfileStatus>) {
          o["detail"] = m.detail;
        } else if constexpr (std::is_same_v<T, M::Monitors>) {
          putRect(o, m.desktop, "vx", "vy", "vw", "vh");
          putRect(o, m.monitor, "x", "y", "width", "height");
          o["count"] = m.count;
          // The decoder tells whether there is a primary rectangle by the presence of "pw", so
          // these four keys are written together or not at all.
          if (m.primary) putRect(o, *m.primary, "px", "py", "pw", "ph");
          if (m.adapter) o["adapter"] = *m.adapter;
        } else if constexpr (std::is_same_v<T, M::NotifyTray>) {
          // The grouped codecs add their members to this same object. Its "type" was already set
          // by encodeJSON, which got it from the inner message.
          NotifyTrayCodec::encode(m.message, o);
        } else if constexpr (std::is_same_v<T, M::UpdateGuard>) {
          UpdateGuardCodec::encode(m.message, o);
        } else if constexpr (std::is_same_v<T, M::GuestExec>) {
          GuestExecCodec::encode(m.message, o);
        } else if constexpr (std::is_same_v<T, M::GameRun>) {
          GameRunCodec::encode(m.message, o);
        } else if constexpr (std::is_same_v<T, M::URLScheme>) {
          URLSchemeCodec::encode(m.message, o);
        } else if constexpr (std::is_same_v<T, M::Unknown>) {
          // only "type"
        } else {
          // Takes every alternative not named above. Unlike the chain in type(), this one still
          // compiles when a new alternative has no branch, and the message then goes to
          // encodeCoherence.
          encodeCoherence(message, o);
        }
      },
      message.value);
}

// Returns nullopt only when the type is not one of those handled here, which lets decodeJSON try
// the next codec. Missing members never reject a message: they take a default or stay unset.
std::optional<AgentMessage> decodeOwn(const std::string& type, const Json& o) {
  auto integer = [&](const char* key) { return looseInt(o, key).value_or(0); };
  auto boolean = [&](const char* key, bool fallback) {
    return looseBool(o, key).value_or(fallback);
  };
  if (type == "hello") return M{M::Hello{integer("version"), string(o, "agent")}};
  if (type == "clipboard") {
    M::Clipboard c{string(o, "text"), string(o, "png"), std::nullopt};
    // Entries that are not strings are skipped, so ["a", 5, "b"] gives two files. An empty array
    // gives a list that is present but empty, while a missing or non-array member leaves files
    // unset.
    if (const Json* f = member(o, "files"); f && f->is_array()) {
      std::vector<std::string> files;
      for (const auto& e : *f)
        if (e.is_string()) files.push_back(e.get<std::string>());
      c.files = std::move(files);
    }
    return M{std::move(c)};
  }
  if (type == "time-sync")
    return M{M::TimeSync{integer("unixMs"), string(o, "tz"), looseInt(o, "tzOffsetMin"),
                         looseBool(o, "rtcUtc")}};
  if (type == "cursor-mode") return M{M::CursorMode{boolean("host", false)}};
  if (type == "cursor") {
    M::Cursor c;
    // A cursor message that does not mention visibility means a visible cursor; the other booleans
    // read through this helper default to false.
    c.visible = boolean("visible", true);
    c.png = string(o, "png");
    c.hotX = integer("hotX");
    c.hotY = integer("hotY");
    c.kind = string(o, "kind");
    if (const Json* f = member(o, "frames"); f && f->is_array()) {
      std::vector<std::string> frames;
      // Frames are taken whole or not at all, unlike the clipboard's files: ["a", 5, "b"] leaves
      // frames unset, so the list never comes out shorter than the one sent.
      bool allText = true;
      for (const auto& e : *f) {
        if (!e.is_string()) {
          allText = false;
          break;
        }
        frames.push_back(e.get<std::string>());
      }
      if (allText) c.frames = std::move(frames);
    }
    c.frameMs = looseInt(o, "frameMs");
    return M{std::move(c)};
  }
  if (type == "display")
    return M{M::Display{integer("width"), integer("height"), looseInt(o, "dpi")}};
  if (type == "guest-effects") return M{M::GuestEffects{boolean("reduce", false)}};
  if (type == "remote-desktop") return M{M::RemoteDesktop{boolean("enabled", false)}};
  if (type == "ping") return M{M::Ping{integer("seq")}};
  if (type == "pong") return M{M::Pong{integer("seq")}};
  if (type == "guest-info")
    return M{M::GuestInfo{string(o, "hostname"), string(o, "ip"), string(o, "osVersion"),
                          string(o, "gpu")}};
  if (type == "user-session") return M{M::UserSession{integer("clients")}};
  if (type == "share-profile") {
    M::ShareProfile p;
    p.enabled = boolean("enabled", false);
    // A missing share name becomes "Home". The folders need no such default: without an array the
    // list simply stays empty.
    p.share = string(o, "share").value_or("Home");
    if (const Json* f = member(o, "folders"); f && f->is_array())
      for (const auto& e : *f)
        if (e.is_string()) p.folders.push_back(e.get<std::string>());
    return M{p};
  }
  if (type == "share-profile-status")
    return M{M::ShareProfileStatus{string(o, "detail").value_or("")}};
  if (type == "monitors") {
    M::Monitors m;
    // These two rectangles are always filled, with zeros where members are missing. Only the
    // primary one can be absent, and it is read only when "pw" holds a number or a boolean.
    m.desktop = readRect(o, "vx", "vy", "vw", "vh");
    m.monitor = readRect(o, "x", "y", "width", "height");
    m.count = integer("count");
    // JSON true counts as a number here, as it does for the integer members themselves.
    if (const Json* pw = member(o, "pw"); pw && (pw->is_number() || pw->is_boolean()))
      m.primary = readRect(o, "px", "py", "pw", "ph");
    m.adapter = string(o, "adapter");
    return M{m};
  }
  return std::nullopt;
}

}  // namespace

// Does not pass a JSON failure on to the caller. If dump throws, the whole message is replaced by
// an empty object, which has no "type".
std::vector<uint8_t> AgentCodec::encodeJSON(const AgentMessage& message) {
  Json o = Json::object();
  o["type"] = message.type();
  encodeMembers(message, o);
  std::string text;
  try {
    text = o.dump();  // std::map keeps keys in ascending order
  } catch (const Json::exception&) {
    text = "{}";  // e.g. a string that is not UTF-8
  }
  return std::vector<uint8_t>(text.begin(), text.end());
}

// Throws for two kinds of input only: text that is not a JSON object, such as [1], gives
// invalidJSON, and an object whose "type" is absent or not a string, such as {"type":5}, gives
// missingType.
AgentMessage AgentCodec::decodeJSON(std::span<const uint8_t> payload) {
  Json o = Json::parse(payload.begin(), payload.end(), nullptr, /*allow_exceptions=*/false);
  if (o.is_discarded() || !o.is_object()) throw AgentProtocolError::invalidJSON();
  const Json* t = member(o, "type");
  if (!t || !t->is_string()) throw AgentProtocolError::missingType();
  std::string type = t->get<std::string>();
  // The codecs are asked in turn and the first to recognise the type wins, so a name used by two
  // of them would go to the earlier one.
  if (auto m = decodeOwn(type, o)) return std::move(*m);
  if (auto m = decodeCoherence(type, o)) return std::move(*m);
  if (auto m = NotifyTrayCodec::decode(type, o)) return M{M::NotifyTray{std::move(*m)}};
  if (auto m = UpdateGuardCodec::decode(type, o)) return M{M::UpdateGuard{std::move(*m)}};
  if (auto m = GuestExecCodec::decode(type, o)) return M{M::GuestExec{std::move(*m)}};
  if (auto m = GameRunCodec::decode(type, o)) return M{M::GameRun{std::move(*m)}};
  if (auto m = URLSchemeCodec::decode(type, o)) return M{M::URLScheme{std::move(*m)}};
  // Only the type name survives. Encoding this message again writes "type" and none of the other
  // members it arrived with.
  return M{M::Unknown{type}};
}

// Writes the length as four bytes, lowest first, then the payload. The length does not count the
// prefix itself: a payload of 300 bytes starts with 2C 01 00 00 and makes a frame of 304.
std::vector<uint8_t> AgentCodec::framePayload(std::span<const uint8_t> payload) {
  std::vector<uint8_t> out(4 + payload.size());
  uint32_t n = static_cast<uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
  // An empty span may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (!payload.empty()) std::memcpy(out.data() + 4, payload.data(), payload.size());
  return out;
}

std::vector<uint8_t> AgentCodec::frame(const AgentMessage& message) {
  return framePayload(encodeJSON(message));
}

// Returns the payloads completed by these bytes, without their prefixes, in stream order. For
// example, 03 00 00 00 61 62 returns nothing and is kept; a following 63 completes the frame,
// returns the payload "abc" and leaves the buffer empty.
std::vector<std::vector<uint8_t>> AgentFramer::push(std::span<const uint8_t> data) {
  // With nothing buffered, frames are cut straight from the caller's bytes and only a trailing
  // partial frame is kept: large frames are copied once, not twice.
  bool direct = buf_.empty();
  // The append must come before src is taken, because growing the vector can move its storage and
  // leave an earlier span dangling.
  if (!direct) buf_.insert(buf_.end(), data.begin(), data.end());
  std::span<const uint8_t> src = direct ? data : std::span<const uint8_t>(buf_);
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 0;
  for (;;) {
    size_t avail = src.size() - pos;
    if (avail < 4) break;
    const uint8_t* p = src.data() + pos;
    // Each byte is widened before the shift: as a plain int, a top byte of 80 or more would not
    // fit when shifted by 24. The 64-bit result also keeps 4 + len from wrapping around.
    uint64_t len = uint64_t(p[0]) | uint64_t(p[1]) << 8 | uint64_t(p[2]) << 16 |
                   uint64_t(p[3]) << 24;
    // A negative limit accepts nothing; cast unsigned it would accept everything.
    if (maxFrame_ < 0 || len > static_cast<uint64_t>(maxFrame_)) {
      // Once a length is refused there is no telling where the next frame begins, so the buffered
      // bytes are dropped. Payloads already cut during this call are not returned either, since
      // the exception replaces the result.
      reset();
      throw AgentProtocolError::frameTooLarge(len);
    }
    // The limit was checked before this wait, so an oversized frame is refused as soon as its four
    // length bytes are in, without collecting its body. A frame of exactly maxFrame_ bytes is
    // accepted.
    if (avail < 4 + len) break;
    out.emplace_back(p + 4, p + 4 + len);
    pos += 4 + len;
  }
  // The two cases cannot share one statement. In the direct case src views the caller's bytes,
  // which can be assigned to buf_; otherwise src views buf_ itself, and a vector must not be
  // assigned from its own range, so the consumed front is erased.
  if (direct)
    buf_.assign(src.begin() + static_cast<std::ptrdiff_t>(pos), src.end());
  else if (pos > 0)  // drop consumed bytes once per push rather than once per frame
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos));
  return out;
}

// The next push after this is read as the start of a new frame. Clearing alone would keep the
// capacity a large frame had grown, so shrink_to_fit asks for that memory to be given back.
void AgentFramer::reset() {
  buf_.clear();
  buf_.shrink_to_fit();
}

}  // namespace davoz
