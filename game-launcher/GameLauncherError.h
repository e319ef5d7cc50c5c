/*
 * Carries a failure as a case plus up to two strings, so that code can branch on errorCase() while
 * a person reads the rendered text. The static factories call the private constructor, which
 * stores the values and renders the message from them.
 */
#pragma once
// The launcher's one error type: every failure the launcher detects itself is one of these cases,
// and description() is the text a front end prints. Platform errors pass through unchanged.
#include <stdexcept>
#include <string>

namespace gamelauncher {

class GameLauncherError : public std::exception {
 public:
  enum class Case {
    invalidBottleName,
    bottleExists,
    bottleNotFound,
    runtimeNotFound,
    unknownRuntime,
    invalidSetting,
    checksumMismatch,
    downloadFailed,
    extractFailed,
    componentMissing,
    exeNotFound,
    rosettaMissing,
  };

  static GameLauncherError invalidBottleName(std::string name) { return {Case::invalidBottleName, std::move(name)}; }
  static GameLauncherError bottleExists(std::string name) { return {Case::bottleExists, std::move(name)}; }
  static GameLauncherError bottleNotFound(std::string name) { return {Case::bottleNotFound, std::move(name)}; }
  static GameLauncherError runtimeNotFound(std::string value) { return {Case::runtimeNotFound, std::move(value)}; }
  static GameLauncherError unknownRuntime(std::string id) { return {Case::unknownRuntime, std::move(id)}; }
  static GameLauncherError invalidSetting(std::string why) { return {Case::invalidSetting, std::move(why)}; }
  // The order of the arguments matters: both are plain strings, so swapped digests would still
  // compile and give a misleading message.
  static GameLauncherError checksumMismatch(std::string expected, std::string actual) {
    return {Case::checksumMismatch, std::move(expected), std::move(actual)};
  }
  static GameLauncherError downloadFailed(std::string detail) { return {Case::downloadFailed, std::move(detail)}; }
  static GameLauncherError extractFailed(std::string detail) { return {Case::extractFailed, std::move(detail)}; }
  static GameLauncherError componentMissing(std::string detail) { return {Case::componentMissing, std::move(detail)}; }
  static GameLauncherError exeNotFound(std::string path) { return {Case::exeNotFound, std::move(path)}; }
  static GameLauncherError rosettaMissing() { return {Case::rosettaMissing, {}}; }

  Case errorCase() const { return case_; }
  // The case's payload; for checksumMismatch the expected digest (actual() holds the other).
  const std::string& payload() const { return payload_; }
  const std::string& expected() const { return payload_; }
  // Empty for every case but checksumMismatch, since the other factories pass no second value.
  const std::string& actual() const { return second_; }

  const std::string& description() const { return text_; }
  // The pointer leads into text_, so it is valid only while this object lives.
  const char* what() const noexcept override { return text_.c_str(); }

  // text_ is left out because it follows from the other three members.
  bool operator==(const GameLauncherError& o) const {
    return case_ == o.case_ && payload_ == o.payload_ && second_ == o.second_;
  }

 private:
  // Must stay non-explicit: the factories return a braced list, which an explicit constructor
  // would reject.
  GameLauncherError(Case c, std::string payload, std::string second = {});
  Case case_;
  std::string payload_;
  std::string second_;
  // Declared last because members are initialised in declaration order and this one is built from
  // the three above.
  std::string text_;
};

}  // namespace gamelauncher
