#pragma once
// The error of suspend and resume. Every case carries a detail text; the description is the
// case's fixed prefix followed by that detail.
#include <exception>
#include <string>

namespace davoz {

class SuspendError : public std::exception {
 public:
  enum class Case { truncated, corrupt, unsupportedVersion, mismatch, refused, io };

  SuspendError(Case errorCase, std::string detail);

  static SuspendError truncated(std::string detail) { return {Case::truncated, std::move(detail)}; }
  static SuspendError corrupt(std::string detail) { return {Case::corrupt, std::move(detail)}; }
  static SuspendError unsupportedVersion(std::string detail) {
    return {Case::unsupportedVersion, std::move(detail)};
  }
  static SuspendError mismatch(std::string detail) { return {Case::mismatch, std::move(detail)}; }
  static SuspendError refused(std::string detail) { return {Case::refused, std::move(detail)}; }
  static SuspendError io(std::string detail) { return {Case::io, std::move(detail)}; }

  Case errorCase() const { return case_; }
  const std::string& detail() const { return detail_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

  // Equal when case and detail are equal.
  bool operator==(const SuspendError& other) const {
    return case_ == other.case_ && detail_ == other.detail_;
  }

  static const char* prefix(Case errorCase);

 private:
  Case case_;
  std::string detail_;
  std::string description_;
};

}  // namespace davoz
