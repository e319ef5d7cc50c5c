#include "core/creation/GuestSystemGuess.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>

namespace kelto {

namespace {
constexpr std::array<std::pair<const char*, const char*>, 4> kLinuxWords = {
    {{"ubuntu", "Ubuntu"}, {"debian", "Debian"}, {"fedora", "Fedora"}, {"linux", "Linux"}}};
}  // namespace

std::string guessedGuestSystem(const std::string& name, const std::vector<std::string>& isoPaths) {
  std::string text = name;
  for (const auto& iso : isoPaths) {
    auto slash = iso.find_last_of('/');
    text += " " + (slash == std::string::npos ? iso : iso.substr(slash + 1));
  }
  // ASCII lower case is enough: every word looked for is ASCII.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  auto has = [&](const char* word) { return text.find(word) != std::string::npos; };
  if (has("win10") || has("windows 10") || has("windows10")) return "Windows 10";
  for (const auto& [word, label] : kLinuxWords)
    if (has(word)) return label;
  return "Windows 11";
}

VMGuestOS guessedGuestOS(const std::string& name, const std::vector<std::string>& isoPaths) {
  const std::string system = guessedGuestSystem(name, isoPaths);
  return system.rfind("Windows", 0) == 0 ? VMGuestOS::windows : VMGuestOS::linux;
}

}  // namespace kelto
