/*
 * Each message is a plain comparable struct held as one alternative of NotifyTrayMessage::value,
 * and the held alternative alone decides which type name and JSON members are used.
 * NotifyTrayCodec converts between these values and JSON. GuestToast and GuestTrayItem are also
 * the inputs of the toast gate and the tray menu model.
 */
#pragma once
// Mirroring of the guest's toast notifications and tray icons: the six agent messages.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

struct GuestToast {
  int64_t id = 0;
  std::string app;
  // When present, it replaces app as the application's identity in ToastGate.
  std::optional<std::string> aumid;
  std::string title;
  std::string body;
  // Carried as the string of the "png" member, without being decoded or checked by the codec.
  std::optional<std::string> icon;
  bool operator==(const GuestToast&) const = default;
};

struct GuestTrayItem {
  int64_t id = 0;
  std::string tip;
  std::optional<std::string> icon;
  bool overflow = false;
  bool operator==(const GuestTrayItem&) const = default;
};

enum class GuestTrayButton { left, right, doubleClick };
std::string toString(GuestTrayButton button);
std::optional<GuestTrayButton> parseGuestTrayButton(const std::string& raw);

struct NotifyTrayMessage {
  struct NotifySubscribe {
    bool enabled = false;
    bool operator==(const NotifySubscribe&) const = default;
  };
  struct NotifyToast {
    GuestToast toast;
    bool operator==(const NotifyToast&) const = default;
  };
  struct NotifyActivate {
    int64_t id = 0;
    std::optional<std::string> aumid;
    bool operator==(const NotifyActivate&) const = default;
  };
  struct TraySubscribe {
    bool enabled = false;
    bool operator==(const TraySubscribe&) const = default;
  };
  struct TrayItems {
    int64_t seq = 0;
    std::vector<GuestTrayItem> items;
    bool operator==(const TrayItems&) const = default;
  };
  struct TrayClick {
    int64_t id = 0;
    GuestTrayButton button = GuestTrayButton::left;
    bool operator==(const TrayClick&) const = default;
  };
  // type() indexes its name table by position here, so reordering or inserting an alternative
  // means changing that table too.
  std::variant<NotifySubscribe, NotifyToast, NotifyActivate, TraySubscribe, TrayItems, TrayClick>
      value;
  bool operator==(const NotifyTrayMessage&) const = default;
  std::string type() const;
};

namespace NotifyTrayCodec {
// Applied by decode to app, title, body and tip; aumid and icon are taken whole.
inline constexpr size_t maxText = 1024;
// Limits how many array entries decode looks at, including those it skips.
inline constexpr size_t maxTrayItems = 64;
void encode(const NotifyTrayMessage& message, nlohmann::json& into);
std::optional<NotifyTrayMessage> decode(const std::string& type, const nlohmann::json& json);
}  // namespace NotifyTrayCodec

}  // namespace davoz
