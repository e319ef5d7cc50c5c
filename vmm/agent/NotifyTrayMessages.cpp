/*
 * Turns the tray and toast messages into JSON members and back. encode dispatches on the variant's
 * held type and writes only that message's members; the type name is not written here, it comes
 * from type() and is handed to decode as an argument. decode fills most missing or mistyped
 * members with defaults, but refuses a toast, activation or click without a usable id, because
 * nothing could be matched to it later. The small rule functions hold the reading rules, so each
 * member is read the same way wherever it appears.
 */
#include "vmm/agent/NotifyTrayMessages.h"

#include "base/Graphemes.h"
#include "vmm/agent/JSONValues.h"

namespace davoz {
using namespace agentjson;
using NTM = NotifyTrayMessage;

std::string toString(GuestTrayButton button) {
  switch (button) {
    case GuestTrayButton::left: return "left";
    case GuestTrayButton::right: return "right";
    case GuestTrayButton::doubleClick: return "double";
  }
  // Reached only when the value lies outside the three enumerators.
  return "left";
}

std::optional<GuestTrayButton> parseGuestTrayButton(const std::string& raw) {
  if (raw == "left") return GuestTrayButton::left;
  if (raw == "right") return GuestTrayButton::right;
  if (raw == "double") return GuestTrayButton::doubleClick;
  return std::nullopt;
}

std::string NotifyTrayMessage::type() const {
  // Indexed by the variant's alternative, so the order must follow the declaration of value: index
  // 4 is TrayItems and gives "tray-items".
  static const char* const names[] = {"notify-subscribe", "notify-toast", "notify-activate",
                                      "tray-subscribe",   "tray-items",   "tray-click"};
  return names[value.index()];
}

namespace {

// With booleans excluded, "id": true counts as missing instead of becoming id 1. A fraction is
// truncated, so 7.9 reads as 7.
std::optional<int64_t> idRule(const Json& o, const char* key) {
  return boundedInt(o, key, /*allowBool=*/false);
}

// A missing or non-string member reads as empty text, so it never causes a message to be refused.
std::string textRule(const Json& o, const char* key) {
  return base::graphemePrefix(string(o, key).value_or(""), NotifyTrayCodec::maxText);
}

// True only for JSON true or the number 1.
bool enabledRule(const Json& o) {
  const Json* v = member(o, "enabled");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  // Compared without truncation, so 1.5 is false here, while overflowRule takes 1.5 as true.
  return v->is_number() && v->get<double>() == 1.0;
}

// A number (a JSON boolean counts as one) whose integer value is 1.
bool overflowRule(const Json& o) {
  const Json* v = member(o, "ovf");
  if (!v) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (!v->is_number()) return false;
  // Truncation comes before the comparison: 1.9 becomes 1 and counts as true, 0.9 becomes 0 and
  // does not.
  auto n = boundedInt(*v, true);
  return n && *n == 1;
}

}  // namespace

void NotifyTrayCodec::encode(const NotifyTrayMessage& message, nlohmann::json& into) {
  std::visit(
      [&](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, NTM::NotifySubscribe> || std::is_same_v<T, NTM::TraySubscribe>) {
          into["enabled"] = m.enabled;
        } else if constexpr (std::is_same_v<T, NTM::NotifyToast>) {
          into["id"] = m.toast.id;
          into["app"] = m.toast.app;
          // An absent optional leaves its member out instead of writing null, which decode reads
          // back as absent.
          if (m.toast.aumid) into["aumid"] = *m.toast.aumid;
          into["title"] = m.toast.title;
          into["body"] = m.toast.body;
          if (m.toast.icon) into["png"] = *m.toast.icon;
        } else if constexpr (std::is_same_v<T, NTM::NotifyActivate>) {
          into["id"] = m.id;
          if (m.aumid) into["aumid"] = *m.aumid;
        } else if constexpr (std::is_same_v<T, NTM::TrayItems>) {
          into["seq"] = m.seq;
          Json items = Json::array();
          for (const auto& item : m.items) {
            Json e = {{"id", item.id}, {"tip", item.tip}};
            if (item.icon) e["png"] = *item.icon;
            // Written only when true; overflowRule reads a missing member as false, so the round
            // trip holds.
            if (item.overflow) e["ovf"] = true;
            items.push_back(std::move(e));
          }
          into["items"] = std::move(items);
        } else {
          // Only TrayClick is left for this branch. A new alternative without its own branch would
          // land here too, and would compile if it had a matching id and button.
          into["id"] = m.id;
          into["button"] = toString(m.button);
        }
      },
      message.value);
}

std::optional<NotifyTrayMessage> NotifyTrayCodec::decode(const std::string& type,
                                                         const nlohmann::json& json) {
  if (type == "notify-subscribe") return NTM{NTM::NotifySubscribe{enabledRule(json)}};
  if (type == "tray-subscribe") return NTM{NTM::TraySubscribe{enabledRule(json)}};
  if (type == "notify-toast") {
    auto id = idRule(json, "id");
    if (!id) return std::nullopt;
    GuestToast t;
    t.id = *id;
    t.app = textRule(json, "app");
    t.aumid = string(json, "aumid");
    t.title = textRule(json, "title");
    t.body = textRule(json, "body");
    t.icon = string(json, "png");
    return NTM{NTM::NotifyToast{t}};
  }
  if (type == "notify-activate") {
    auto id = idRule(json, "id");
    if (!id) return std::nullopt;
    return NTM{NTM::NotifyActivate{*id, string(json, "aumid")}};
  }
  if (type == "tray-items") {
    NTM::TrayItems out;
    if (const Json* items = member(json, "items"); items && items->is_array()) {
      // Counts entries examined, not entries kept, which bounds the work on a long array. With 10
      // malformed entries among the first 64, at most 54 items come out, and the 65th entry ends
      // the loop.
      size_t looked = 0;
      for (const auto& e : *items) {
        if (looked++ == maxTrayItems) break;
        if (!e.is_object()) continue;
        auto id = idRule(e, "id");
        if (!id) continue;
        out.items.push_back({*id, textRule(e, "tip"), string(e, "png"), overflowRule(e)});
      }
    }
    // A missing seq does not refuse the update. A missing item list gives an empty one, which
    // clears the rows once TrayMenuModel applies it.
    out.seq = idRule(json, "seq").value_or(0);
    return NTM{out};
  }
  if (type == "tray-click") {
    auto id = idRule(json, "id");
    if (!id) return std::nullopt;
    GuestTrayButton button = GuestTrayButton::left;
    // No button, or one that is not a string, means a left click; a string that names no known
    // button refuses the whole message.
    if (auto raw = string(json, "button")) {
      auto parsed = parseGuestTrayButton(*raw);
      if (!parsed) return std::nullopt;
      button = *parsed;
    }
    return NTM{NTM::TrayClick{*id, button}};
  }
  return std::nullopt;
}

}  // namespace davoz
