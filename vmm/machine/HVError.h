#pragma once
// The machine's error: a failed platform call (`hv`) or a condition in the guest or the machine
// set-up (`guest`).
#include <cstdint>
#include <exception>
#include <string>

namespace davoz {

class HVError : public std::exception {
 public:
  enum class Kind { hv, guest };

  static HVError hv(std::string name, int32_t code);
  static HVError guest(std::string text);

  Kind kind() const { return kind_; }
  // `hv`: the call or register that failed; `guest`: the text.
  const std::string& name() const { return name_; }
  int32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  HVError(Kind kind, std::string name, int32_t code);
  Kind kind_;
  std::string name_;
  int32_t code_;
  std::string description_;
};

// Lower-case hexadecimal without leading zeros or prefix.
std::string hex(uint64_t value);

}  // namespace davoz
