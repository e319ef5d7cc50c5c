#pragma once
// Value logic of clipboard synchronisation: the snapshot with its limits and content key, the
// echo filters that stop a change bouncing between the two clipboards, and the mapping of file
// paths between host paths and share-relative wire paths. No I/O except path resolution.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "vmm/agent/AgentMessage.h"
#include "vmm/sharedfs/ShareSpec.h"

namespace davoz {

struct ClipboardContent {
  static constexpr size_t maxTextBytes = 0x400000;
  static constexpr size_t maxImageBytes = 0x500000;
  static constexpr size_t maxFiles = 256;
  static constexpr size_t maxFilesBytes = 0x10000;

  std::optional<std::string> text;
  std::optional<std::vector<uint8_t>> png;
  std::optional<std::vector<std::string>> files;

  // From a "clipboard" message; nothing for any other message. An image that is not valid
  // Base64 is dropped.
  static std::optional<ClipboardContent> from(const AgentMessage& message);
  AgentMessage message() const;
  bool isEmpty() const;
  // Each part dropped on its own when empty or over its limit.
  ClipboardContent limited() const;
  // SHA-256 (lower-case hex) over the text, the files and the image.
  std::string key() const;
  bool operator==(const ClipboardContent&) const = default;
};

class ClipboardSyncFilter {
 public:
  explicit ClipboardSyncFilter(int64_t changeCount) : lastChangeCount_(changeCount) {}
  std::optional<ClipboardContent> hostPolled(
      int64_t changeCount, const std::function<std::optional<ClipboardContent>()>& read);
  std::optional<ClipboardContent> guestReceived(const ClipboardContent& content);
  void applied(int64_t changeCount) { lastChangeCount_ = changeCount; }
  int64_t lastChangeCount() const { return lastChangeCount_; }
  const std::optional<std::string>& synced() const { return synced_; }

 private:
  std::optional<ClipboardContent> passOn(const ClipboardContent& content);
  int64_t lastChangeCount_;
  std::optional<std::string> synced_;
};

// The text-only form of the same filter.
class ClipboardEchoFilter {
 public:
  static constexpr size_t maxTextBytes = 0x400000;
  ClipboardEchoFilter(int64_t changeCount, std::optional<std::string> current)
      : lastChangeCount_(changeCount), synced_(std::move(current)) {}
  std::optional<std::string> hostPolled(int64_t changeCount,
                                        const std::function<std::optional<std::string>()>& text);
  bool guestReceived(const std::string& text);
  void applied(int64_t changeCount) { lastChangeCount_ = changeCount; }
  int64_t lastChangeCount() const { return lastChangeCount_; }

 private:
  int64_t lastChangeCount_;
  std::optional<std::string> synced_;
};

namespace ClipboardFiles {

struct Share {
  std::string name;
  std::string path;  // resolved host folder
  bool operator==(const Share&) const = default;
};

// The canonical absolute path (links resolved); when that fails, the path tidied textually.
std::string realPath(const std::string& path);

// One Share per configured share, in order, with its folder resolved.
std::vector<Share> shares(const std::vector<ShareSpec>& configured,
                          const std::function<std::string(const std::string&)>& resolve);

std::vector<std::string> toWire(const std::vector<std::string>& hostPaths,
                                const std::vector<Share>& shares);
// Wire paths to host paths, each in its resolved form. A mapped path whose resolved form leaves
// its share's folder (a symbolic link planted inside a writable share) is dropped; one whose
// last component does not exist yet maps under its resolved folder, which must lie in the share.
std::vector<std::string> toHost(const std::vector<std::string>& wire,
                                const std::vector<Share>& shares);

}  // namespace ClipboardFiles

namespace Base64 {
std::string encode(const std::vector<uint8_t>& bytes);
// Standard alphabet with padding; anything else (line breaks included) fails.
std::optional<std::vector<uint8_t>> decode(const std::string& text);
}  // namespace Base64

}  // namespace davoz
