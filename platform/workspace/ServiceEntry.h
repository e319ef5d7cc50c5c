#pragma once
// The Services a bundle provides ("NSServices" of its Info.plist) and the launch arguments that
// carry one request to the providing program.
//
// A request is the program's first launch arguments: "-NSServiceMessage", the message (the
// entry's "NSMessage"), then every URL the request's pasteboard holds, as absolute URL strings.
// The program's application takes them off before it sees its documents (platform/ui).
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace workspace {

inline constexpr const char* serviceMessageArgument = "-NSServiceMessage";

struct ServiceEntry {
  std::string message;                     // "NSMessage"
  std::vector<std::string> sendTypes;      // "NSSendTypes": pasteboard types
  std::vector<std::string> sendFileTypes;  // "NSSendFileTypes": content types of files

  // Files are taken by an entry that names file types, or the file-URL pasteboard type among
  // its send types.
  bool takesFileURLs() const;

  // The entry of the information dictionary whose "NSMessage" is `message`; nothing when the
  // bundle declares no such service.
  static std::optional<ServiceEntry> find(const nlohmann::json& info, const std::string& message);
};

}  // namespace workspace
