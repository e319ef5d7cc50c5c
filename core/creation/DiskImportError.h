#pragma once
// The one error of disk-image import: a kind for callers that branch on it and a Turkish message
// shown to the user unchanged.
#include <exception>
#include <string>

namespace kelto {

class DiskImportError : public std::exception {
 public:
  enum class Kind {
    unsupported,  // a valid disk this system will not read
    corrupt,      // the file contradicts its own format
    io,           // a file-system call failed
    exists,       // the destination is taken
    cancelled,    // the progress callback asked to stop
  };

  DiskImportError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& description() const { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

  bool operator==(const DiskImportError& other) const {
    return kind_ == other.kind_ && message_ == other.message_;
  }

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace kelto
