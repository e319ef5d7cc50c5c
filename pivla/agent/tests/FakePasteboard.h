/*
 * Keeps the contents as a map from type name to bytes plus a list of file paths, all behind one
 * mutex. Text has no store of its own: string() and setString() work on the bytes under
 * typeString. Writes leave other types in place, and clearContents() empties both stores.
 */
#pragma once
// A pasteboard in memory with the general pasteboard's change-count behaviour: every write and
// every clear moves it.
#include <map>
#include <mutex>

#include "pivla/agent/HostClipboard.h"

namespace pivla::testing {

class FakePasteboard : public HostPasteboard {
 public:
  int64_t changeCount() override {
    std::lock_guard lock(lock_);
    return count_;
  }
  std::optional<std::string> string() override {
    std::lock_guard lock(lock_);
    auto it = items_.find(typeString);
    if (it == items_.end()) return std::nullopt;
    return std::string(it->second.begin(), it->second.end());
  }
  std::optional<std::vector<uint8_t>> data(const std::string& type) override {
    std::lock_guard lock(lock_);
    auto it = items_.find(type);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::vector<std::string> fileURLs() override {
    std::lock_guard lock(lock_);
    return files_;
  }
  void clearContents() override {
    std::lock_guard lock(lock_);
    items_.clear();
    files_.clear();
    ++count_;
  }
  // Takes no lock here, since setData() locks and a std::mutex cannot be locked twice by one
  // thread.
  void setString(const std::string& text) override { setData({text.begin(), text.end()}, typeString); }
  void setData(const std::vector<uint8_t>& bytes, const std::string& type) override {
    std::lock_guard lock(lock_);
    items_[type] = bytes;
    ++count_;
  }
  void writeFileURLs(const std::vector<std::string>& paths) override {
    std::lock_guard lock(lock_);
    files_ = paths;
    ++count_;
  }
  // Another program's copy of one text.
  void copy(const std::string& text) {
    // Two steps with the lock released between them: the count moves by two, from 1 to 3 on a new
    // pasteboard.
    clearContents();
    setString(text);
  }

 private:
  std::mutex lock_;
  int64_t count_ = 1;
  std::map<std::string, std::vector<uint8_t>> items_;
  std::vector<std::string> files_;
};

}  // namespace pivla::testing
