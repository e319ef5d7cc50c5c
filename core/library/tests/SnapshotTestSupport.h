#pragma once
// Helpers of the snapshot tests: a time zone set for the length of a test, dates written as
// local or UTC wall-clock fields, and snapshot folders made by hand.
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <thread>

#include "core/library/SnapshotInfo.h"
#include "core/library/VMBundle.h"
#include "core/library/tests/LibraryTestSupport.h"

namespace kelto::librarytest {

class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) previous_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> previous_;
};

inline SnapshotTime utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm parts{};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  parts.tm_sec = second;
  return std::chrono::system_clock::from_time_t(::timegm(&parts));
}

// A snapshot folder made by hand, with "snapshot.json" when `json` is given.
inline VMSnapshot makeSnapshotFolder(const VMBundle& bundle, const std::string& name,
                                     const std::optional<std::string>& json = std::nullopt) {
  std::string folder = bundle.snapshotsURL() + "/" + name;
  ::mkdir(bundle.url.c_str(), 0755);
  ::mkdir(bundle.snapshotsURL().c_str(), 0755);
  ::mkdir(folder.c_str(), 0755);
  if (json) writeFile(folder + "/snapshot.json", *json);
  return VMSnapshot(name, folder);
}

// Process state letter from /proc/<pid>/stat ('T' when stopped).
inline char processState(pid_t pid) {
  std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// Waits up to a second for the state to become (or stop being) 'T'; a signal takes effect
// asynchronously.
inline char settledState(pid_t pid, bool stopped) {
  for (int i = 0; i < 200 && (processState(pid) == 'T') != stopped; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return processState(pid);
}

inline std::string parentJSON(const std::string& parent) { return R"({"notes":"","parent":")" + parent + R"("})"; }

}  // namespace kelto::librarytest
