#pragma once
// The error of the VM library: one complete Turkish message, shown to the user unchanged. It has
// no code and no cases; every operation of the library that refuses says why in its text.
#include <exception>
#include <string>

namespace kelto {

class KeltoCoreError : public std::exception {
 public:
  explicit KeltoCoreError(std::string description) : description_(std::move(description)) {}

  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }
  bool operator==(const KeltoCoreError& other) const { return description_ == other.description_; }

 private:
  std::string description_;
};

}  // namespace kelto
