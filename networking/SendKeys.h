#pragma once
// The send-key menu: the keys a combination may hold, the combination with its validation and
// texts, and the list stored in sendkeys.json with its built-in defaults.
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vmnetd {

struct UUID {
  std::array<uint8_t, 16> bytes{};
  static UUID random();
  static std::optional<UUID> parse(const std::string& text);
  // The standard 8-4-4-4-12 form in upper-case hexadecimal.
  std::string toString() const;
  bool operator==(const UUID&) const = default;
};

struct SendKey {
  std::string name;
  std::string display;
  uint16_t code = 0;
  bool isModifier = false;
  bool operator==(const SendKey&) const = default;

  static const std::vector<SendKey>& modifiers();
  static const std::vector<SendKey>& keys();
  static const std::vector<SendKey>& all();
  static const SendKey* named(const std::string& name);
  static std::optional<uint16_t> codeFor(const std::string& name);
};

struct SendKeyCombo {
  static constexpr int maxKeys = 5;
  static constexpr int maxTitleLength = 60;

  UUID id;
  std::string title;
  std::vector<std::string> keys;

  SendKeyCombo() = default;
  SendKeyCombo(UUID id, std::string title, std::vector<std::string> keys)
      : id(id), title(std::move(title)), keys(std::move(keys)) {}

  static std::vector<std::string> normalized(const std::vector<std::string>& names);
  std::string keysText() const;
  std::string menuTitle() const;
  std::optional<std::vector<uint16_t>> codes() const;
  std::optional<std::string> validationError() const;
  bool sameKeys(const SendKeyCombo& other) const;
  bool operator==(const SendKeyCombo&) const = default;
};

class SendKeyError : public std::runtime_error {
 public:
  explicit SendKeyError(std::string text) : std::runtime_error(text), description_(std::move(text)) {}
  const std::string& description() const { return description_; }

 private:
  std::string description_;
};

struct SendKeyList {
  static constexpr int currentVersion = 1;
  static constexpr const char* editRequestNotification = "com.kelto.editSendKeys";
  static constexpr const char* changedNotification = "com.kelto.sendKeysChanged";

  int version = currentVersion;
  std::vector<SendKeyCombo> items;

  SendKeyList() = default;
  explicit SendKeyList(std::vector<SendKeyCombo> items) : version(currentVersion), items(std::move(items)) {}

  static SendKeyList decode(const std::vector<uint8_t>& data);
  std::vector<uint8_t> encoded() const;
  struct Loaded;
  static Loaded load(const std::string& path);
  void save(const std::string& path) const;
  std::optional<std::string> validationError() const;
  std::optional<SendKeyCombo> duplicate(const SendKeyCombo& of) const;
  static std::string defaultURL(const std::map<std::string, std::string>& env);
  static const SendKeyList& defaults();
  bool operator==(const SendKeyList&) const = default;
};

// What load() gives: the list, and a message when the file was there but unreadable.
struct SendKeyList::Loaded {
  SendKeyList list;
  std::optional<std::string> message;
};

}  // namespace vmnetd
