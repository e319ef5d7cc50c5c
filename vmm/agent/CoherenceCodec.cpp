/*
 * Translates window, application and coherence messages between JSON objects and AgentMessage
 * cases. The decoder chooses by the type string and returns nothing for a type it does not handle,
 * while a type it does handle but cannot use comes back as Unknown. Most missing fields fall back
 * to a default. The encoder adds only payload fields to the object it is given, never the type,
 * and writes nothing for cases it has no branch for.
 */
#include "vmm/agent/CoherenceCodec.h"

#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;
using M = AgentMessage;
using C = CoherenceExtMessage;

namespace {
// toString indexes this table by the enum value and the parser casts the index back, so its order
// must match GuestWindowAction. A new action also needs the parser's loop bound of 6 raised.
const char* const kActions[] = {"focus", "close", "move", "minimize", "restore", "maximize"};

std::optional<int64_t> integer(const Json& o, const char* key) {
  return boundedInt(o, key, false, true);
}

// A number or boolean; true and any non-zero integer mean true. Fractions follow their
// truncated value.
std::optional<bool> switchValue(const Json& o, const char* key) {
  const Json* v = member(o, key);
  if (!v) return std::nullopt;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_number()) return std::nullopt;
  auto n = boundedInt(*v, false, true);
  // A number for which boundedInt gives no value still acts as a switch, through a comparison with
  // zero as a double.
  if (!n) return v->get<double>() != 0.0;
  return *n != 0;
}

}  // namespace

std::string toString(GuestWindowAction a) { return kActions[static_cast<int>(a)]; }

// The match is exact, so "Focus" with a capital gives nothing.
std::optional<GuestWindowAction> parseGuestWindowAction(const std::string& raw) {
  for (int i = 0; i < 6; ++i)
    if (raw == kActions[i]) return static_cast<GuestWindowAction>(i);
  return std::nullopt;
}

std::string CoherenceExtMessage::type() const {
  // Indexed by the active alternative, so the names must stay in the order of the variant's
  // alternatives.
  static const char* const names[] = {"coh-config", "coh-flash", "coh-fail", "coh-new-window"};
  return names[value.index()];
}

std::optional<AgentMessage> decodeCoherence(const std::string& type, const Json& o) {
  // Turns a missing string into an empty one, for cases whose member is not optional.
  auto text = [&](const char* key) { return string(o, key).value_or(""); };
  if (type == "coherence") return M{M::Coherence{switchValue(o, "enabled").value_or(false)}};
  if (type == "windows") return M{M::Windows{GuestWindowJSON::readWindowList(o)}};
  if (type == "window-icon") return M{M::WindowIcon{integer(o, "id").value_or(0), text("png")}};
  if (type == "window-cmd") {
    auto raw = string(o, "action");
    auto action = raw ? parseGuestWindowAction(*raw) : std::nullopt;
    // No action is a sensible fallback, since any choice would act on a window in a way nobody
    // asked for.
    if (!action) return M{M::Unknown{type}};
    GuestWindowCommand c;
    c.id = integer(o, "id").value_or(0);
    c.action = *action;
    // Position and size stay optional, so a missing coordinate is not mistaken for 0.
    c.x = integer(o, "x");
    c.y = integer(o, "y");
    c.width = integer(o, "width");
    c.height = integer(o, "height");
    c.ack = zeroOneBool(o, "ack").value_or(false);
    return M{M::WindowCommand{c}};
  }
  if (type == "apps-request") return M{M::AppsRequest{}};
  if (type == "apps") {
    M::Apps a;
    // A missing or non-array list gives an empty one, and an entry that readApp rejects is skipped
    // without losing its neighbours.
    if (const Json* list = member(o, "apps"); list && list->is_array())
      for (const auto& e : *list)
        if (auto app = GuestWindowJSON::readApp(e)) a.apps.push_back(std::move(*app));
    return M{a};
  }
  if (type == "app-icon-request")
    return M{M::AppIconRequest{text("target"), integer(o, "size").value_or(256)}};
  if (type == "app-icon")
    return M{M::AppIcon{text("target"), integer(o, "size").value_or(0), text("png")}};
  if (type == "launch") return M{M::Launch{text("target"), string(o, "file")}};
  if (type == "open-on-host") return M{M::OpenOnHost{text("path")}};
  if (type == "status") return M{M::Status{text("kind"), text("detail")}};
  if (type == "coh-config") {
    // Without a "coh" member the config is read from an empty object, so readConfig alone decides
    // the defaults.
    static const Json empty = Json::object();
    const Json* coh = member(o, "coh");
    return M{M::CohExt{C{C::Config{GuestWindowJSON::readConfig(coh ? *coh : empty)}}}};
  }
  if (type == "coh-flash") {
    auto id = integer(o, "id");
    if (!id) return M{M::Unknown{type}};
    // A flash that leaves out its switch means on, whereas a coherence message without one means
    // off.
    return M{M::CohExt{C{C::Flash{*id, switchValue(o, "enabled").value_or(true)}}}};
  }
  if (type == "coh-fail") return M{M::CohExt{C{C::Fail{text("kind"), text("detail")}}}};
  if (type == "coh-new-window") {
    auto id = integer(o, "id");
    if (!id) return M{M::Unknown{type}};
    return M{M::CohExt{C{C::NewWindow{*id}}}};
  }
  // Tells the caller that the type is not handled here, which differs from the Unknown returned
  // above.
  return std::nullopt;
}

void encodeCoherence(const AgentMessage& message, Json& o) {
  // The branches use if constexpr because each case has different members; a plain if would have
  // to compile m.enabled for all of them.
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, M::Coherence>) {
          o["enabled"] = m.enabled;
        } else if constexpr (std::is_same_v<T, M::Windows>) {
          GuestWindowJSON::writeWindowList(m.list, o);
        } else if constexpr (std::is_same_v<T, M::WindowIcon>) {
          o["id"] = m.id;
          o["png"] = m.png;
        } else if constexpr (std::is_same_v<T, M::WindowCommand>) {
          const auto& c = m.command;
          o["id"] = c.id;
          o["action"] = toString(c.action);
          // Absent values are left out, not written as null or 0, so decoding gives back empty
          // optionals.
          if (c.x) o["x"] = *c.x;
          if (c.y) o["y"] = *c.y;
          if (c.width) o["width"] = *c.width;
          if (c.height) o["height"] = *c.height;
          // Written only when true; the decoder reads a missing ack as false, so both values
          // survive a round trip.
          if (c.ack) o["ack"] = true;
        } else if constexpr (std::is_same_v<T, M::Apps>) {
          Json list = Json::array();
          for (const auto& a : m.apps) list.push_back(GuestWindowJSON::writeApp(a));
          o["apps"] = std::move(list);
        } else if constexpr (std::is_same_v<T, M::AppIconRequest>) {
          o["target"] = m.target;
          o["size"] = m.size;
        } else if constexpr (std::is_same_v<T, M::AppIcon>) {
          o["target"] = m.target;
          o["size"] = m.size;
          o["png"] = m.png;
        } else if constexpr (std::is_same_v<T, M::Launch>) {
          o["target"] = m.target;
          if (m.file) o["file"] = *m.file;
        } else if constexpr (std::is_same_v<T, M::OpenOnHost>) {
          o["path"] = m.path;
        } else if constexpr (std::is_same_v<T, M::Status>) {
          o["kind"] = m.kind;
          o["detail"] = m.detail;
        } else if constexpr (std::is_same_v<T, M::CohExt>) {
          std::visit(
              [&](const auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, C::Config>) {
                  o["coh"] = GuestWindowJSON::writeConfig(e.config);
                } else if constexpr (std::is_same_v<E, C::Flash>) {
                  o["id"] = e.id;
                  o["enabled"] = e.on;
                } else if constexpr (std::is_same_v<E, C::Fail>) {
                  // The member code travels under the key "kind", and the decoder fills it from
                  // there.
                  o["kind"] = e.code;
                  o["detail"] = e.detail;
                } else {
                  // Takes every alternative not named above, so a new one that has an id would
                  // land here unnoticed and lose its other fields.
                  o["id"] = e.id;
                }
              },
              m.message.value);
        }
      },
      message.value);
}

}  // namespace davoz
