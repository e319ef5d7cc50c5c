#pragma once
// Copying files between the host and a running guest through a folder the VM already shares:
// which share to use, how a place in it is named in the guest, and the guest's copy command.
#include <optional>
#include <string>
#include <vector>

namespace kelto::CLITransfer {

inline constexpr const char* shareName = "dravo-transfer";
inline constexpr const char* guestRoot = "Z:\\";

struct ShareChoice {
  std::string name;
  std::string hostPath;
  bool readOnly = false;
  bool operator==(const ShareChoice&) const = default;
};

// Throws CLIError (notFound, unavailable).
ShareChoice chooseShare(const std::vector<ShareChoice>& shares, const std::optional<std::string>& requested,
                        bool needWritable);
std::string guestPath(const std::string& share, const std::string& relative);
// The path between double quotes. Throws CLIError (usage) for a double quote, a "%" (which the
// command interpreter expands even inside quotes) or a control character.
std::string cmdQuote(const std::string& path);
std::string copyCommand(const std::string& from, const std::string& to);

}  // namespace kelto::CLITransfer
