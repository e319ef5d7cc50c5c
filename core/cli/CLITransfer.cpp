#include "core/cli/CLITransfer.h"

#include <cstdio>

#include "core/cli/CLIError.h"
#include "core/library/LibraryText.h"

namespace kelto::CLITransfer {

ShareChoice chooseShare(const std::vector<ShareChoice>& shares, const std::optional<std::string>& requested,
                        bool needWritable) {
  if (requested) {
    std::string wanted = text::lowercased(*requested);
    for (const auto& s : shares) {
      if (text::lowercased(s.name) != wanted) continue;
      if (needWritable && s.readOnly)
        throw CLIError(CLIExit::unavailable, "paylaşılan klasör salt okunur: " + *requested);
      return s;
    }
    throw CLIError(CLIExit::notFound, "paylaşılan klasör yok: " + *requested);
  }
  const ShareChoice* first = nullptr;
  for (const auto& s : shares) {
    if (needWritable && s.readOnly) continue;
    if (s.name == shareName) return s;
    if (!first) first = &s;
  }
  if (first) return *first;
  throw CLIError(CLIExit::unavailable,
                 needWritable ? "yazılabilir paylaşılan klasör yok: VM'i dravo start ile başlatın ya da Ayarlar > "
                                "Paylaşım'dan yazılabilir bir klasör ekleyin"
                              : "paylaşılan klasör yok: VM'i dravo start ile başlatın ya da Ayarlar > Paylaşım'dan bir "
                                "klasör ekleyin");
}

std::string guestPath(const std::string& share, const std::string& relative) {
  std::string r = relative;
  for (char& c : r)
    if (c == '/') c = '\\';
  return std::string(guestRoot) + share + "\\" + r;
}

std::string cmdQuote(const std::string& path) {
  for (char c : path) {
    auto u = static_cast<unsigned char>(c);
    if (c != '"' && c != '%' && u >= 0x20 && u != 0x7f) continue;
    // A quote ends the argument, "%" expands a variable and a line break ends the command line,
    // so a host file name could run something else in the guest.
    std::string shown(1, c);
    if (u < 0x20 || u == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", u);
      shown = buf;
    }
    throw CLIError(CLIExit::usage, "konuk yolu '" + shown + "' içeremez: " + path);
  }
  // C1 controls and broken UTF-8 are refused the same way.
  if (text::hasControlCharacters(path)) throw CLIError(CLIExit::usage, "konuk yolu '\\u0080-\\u009f' içeremez: " + path);
  return "\"" + path + "\"";
}

std::string copyCommand(const std::string& from, const std::string& to) {
  std::string source = cmdQuote(from);
  return "copy /y /b " + source + " " + cmdQuote(to);
}

}  // namespace kelto::CLITransfer
