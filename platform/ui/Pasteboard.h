#pragma once
// The general pasteboard over the session's clipboard (offscreen: Qt's own). Strings travel as
// text/plain, file URLs as text/uri-list and other types under a MIME name of their own; the
// change count moves on every write, ours or another program's.
//
// Main thread only.
#include <cstdint>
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
  // Empties the pasteboard; returns the new change count.
  int64_t clearContents();
  bool setString(const std::string& value, const std::string& type = NSPasteboardTypeString);
  bool setData(const std::vector<uint8_t>& data, const std::string& type);
  std::optional<std::string> stringForType(const std::string& type = NSPasteboardTypeString);
  std::optional<std::vector<uint8_t>> dataForType(const std::string& type);
  // Writes file paths as file URLs; reads back the paths of file URLs only.
  bool writeFileURLs(const std::vector<std::string>& paths);
  std::vector<std::string> readFileURLs();
  std::vector<std::string> types();
  int64_t changeCount();

 private:
  NSPasteboard();
};

}  // namespace ui
