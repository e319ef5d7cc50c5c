#pragma once
// The values of user notifications: what a notification says, the request that asks for one,
// a delivered notification and the user's response to it.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace usernotify {

// What authorization is asked for (bit set).
enum AuthorizationOption : unsigned { badge = 1u << 0, sound = 1u << 1, alert = 1u << 2 };
// How a notification is shown while the application runs (bit set); none shows nothing.
enum PresentationOption : unsigned {
  presentNone = 0,
  presentBadge = 1u << 0,
  presentSound = 1u << 1,
  presentList = 1u << 3,
  presentBanner = 1u << 4,
};

// An image shown with the notification.
struct NotificationAttachment {
  std::string identifier;
  std::string path;  // absolute

  bool operator==(const NotificationAttachment&) const = default;

  // The attachment for the image file at `path`: a PNG, JPEG or GIF image that can be read.
  // Throws std::runtime_error with the reason otherwise.
  static NotificationAttachment make(const std::string& identifier, const std::string& path);
};

struct NotificationContent {
  std::string title;
  std::string subtitle;
  std::string body;
  std::string threadIdentifier;
  nlohmann::json userInfo = nlohmann::json::object();
  std::vector<NotificationAttachment> attachments;

  bool operator==(const NotificationContent&) const = default;
};

struct NotificationRequest {
  std::string identifier;
  NotificationContent content;

  bool operator==(const NotificationRequest&) const = default;
};

struct Notification {
  NotificationRequest request;

  bool operator==(const Notification&) const = default;
};

// The action the user chose: kDefaultActionIdentifier when they clicked the notification itself.
inline const std::string kDefaultActionIdentifier = "default";

struct NotificationResponse {
  Notification notification;
  std::string actionIdentifier;
};

}  // namespace usernotify
