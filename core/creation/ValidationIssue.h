#pragma once
// The answer of one check of the new-VM assistant: an error blocks creation, a warning only
// deserves the user's attention. The message is shown beside the field unchanged.
#include <string>

namespace kelto {

struct ValidationIssue {
  enum class Severity { error, warning };

  Severity severity = Severity::error;
  std::string message;

  static ValidationIssue error(std::string message) { return {Severity::error, std::move(message)}; }
  static ValidationIssue warning(std::string message) { return {Severity::warning, std::move(message)}; }
  bool isError() const { return severity == Severity::error; }

  bool operator==(const ValidationIssue&) const = default;
};

}  // namespace kelto
