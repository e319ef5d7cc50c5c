#pragma once
// The general pasteboard over the session's clipboard (offscreen: Qt's own). Strings travel as
// text/plain, file URLs as text/uri-list and other types under a MIME name of their own; the
// change count moves on every write, ours or another program's.
//
// A pasteboard with a unique name is private to this process and held in memory: the Services
// hand their provider such a one, never the general pasteboard.
//
// Main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ui {

extern const char* const NSPasteboardTypeString;   // "public.utf8-plain-text"
extern const char* const NSPasteboardTypeFileURL;  // "public.file-url"
extern const char* const NSPasteboardTypePNG;      // "public.png"

class NSPasteboard {
 public:
  static NSPasteboard& general();
  // A new private pasteboard, empty, that no other pasteboard shares contents with.
  static std::shared_ptr<NSPasteboard> withUniqueName();
  ~NSPasteboard();
  NSPasteboard(const NSPasteboard&) = delete;
  NSPasteboard& operator=(const NSPasteboard&) = delete;
  // Empties the pasteboard; returns the new change count.
  int64_t clearContents();
  bool setString(const std::string& value, const std::string& type = NSPasteboardTypeString);
  bool setData(const std::vector<uint8_t>& data, const std::string& type);
  std::optional<std::string> stringForType(const std::string& type = NSPasteboardTypeString);
  std::optional<std::vector<uint8_t>> dataForType(const std::string& type);
  // Writes file paths as file URLs; reads back the paths of file URLs only.
  bool writeFileURLs(const std::vector<std::string>& paths);
  // Writes URLs given as absolute URL strings, files and others alike.
  bool writeURLs(const std::vector<std::string>& urls);
  std::vector<std::string> readFileURLs();
  std::vector<std::string> types();
  int64_t changeCount();

  // A private pasteboard's own items (opaque here).
  struct Contents;

 private:
  explicit NSPasteboard(std::unique_ptr<Contents> own);
  // Every write ends here: the general pasteboard publishes to the clipboard.
  void published();

  std::unique_ptr<Contents> own_;  // none for the general pasteboard
};

}  // namespace ui
