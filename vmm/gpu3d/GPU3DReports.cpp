/*
 * Parses the guest's text reports and decides when the desktop is crash-looping or has recovered.
 * Both report types go through the same entry splitter, then pick out the fields they need. The
 * watch keeps state between calls: received takes in each compositor report, and tick lets a
 * recovery be noticed when no new report comes. Both must be given times in seconds from the same
 * clock. The write functions leave JSON files in the bundle directory.
 */
#include "vmm/gpu3d/GPU3DReports.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "base/AtomicFile.h"

namespace davoz {

namespace {

std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
  return s.substr(b, e - b);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tests for overflow before multiplying. After 922337203685477580 a final 7 is accepted,
    // giving the largest 64-bit value, while an 8 is refused.
    if (value > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return negative ? -value : value;
}

std::string path(const std::string& bundle, const char* name) {
  return (std::filesystem::path(bundle) / name).string();
}

}  // namespace

std::vector<std::pair<std::string, std::optional<std::string>>> parseGPU3DReportEntries(
    const std::string& text) {
  std::vector<std::pair<std::string, std::optional<std::string>>> out;
  size_t start = 0;
  // The last entry sets start to one past the size, which ends the loop; empty text passes through
  // once and yields nothing.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(start, end - start);
    start = end + 1;
    if (entry.empty()) continue;
    // Only the first "=" splits, so "a=b=c" gives key "a" and value "b=c". An entry without one
    // has no value, which differs from the empty value of "a=".
    const size_t eq = entry.find('=');
    if (eq == std::string::npos) out.emplace_back(lower(trim(entry)), std::nullopt);
    else out.emplace_back(lower(trim(entry.substr(0, eq))), trim(entry.substr(eq + 1)));
  }
  return out;
}

std::optional<GPU3DDwmReport> GPU3DDwmReport::parse(const std::string& text) {
  std::map<std::string, std::string> fields;
  for (auto& [key, value] : parseGPU3DReportEntries(text)) {
    // The last of several equal keys wins. A bare "up" without "=" is dropped here and so counts
    // as absent.
    if (!key.empty() && value) fields[key] = *value;
  }
  auto starts = fields.find("starts");
  if (starts == fields.end()) return std::nullopt;
  auto count = parseInteger(starts->second);
  if (!count || *count < 0) return std::nullopt;
  auto up = fields.find("up");
  if (up == fields.end()) return std::nullopt;
  GPU3DDwmReport r;
  r.starts = *count;
  r.up = up->second == "1" || lower(up->second) == "true";
  // A malformed pid just leaves the field empty; the report is still accepted.
  if (auto pid = fields.find("pid"); pid != fields.end()) r.pid = parseInteger(pid->second);
  return r;
}

GPU3DDesktopWatch::Event GPU3DDesktopWatch::received(const GPU3DDwmReport& report, double now) {
  // The total restarts with the guest, so a lower number means a reboot and all of its starts are
  // new. After a total of 5, a report of 7 adds 2 and a report of 2 also adds 2.
  const int64_t fresh = report.starts >= lastTotal ? report.starts - lastTotal : report.starts;
  lastTotal = report.starts;
  // The count comes from the guest, so the entries added per report are capped at the limit, which
  // is already enough to signal a failure.
  if (fresh > 0) startTimes.insert(startTimes.end(), static_cast<size_t>(std::min<int64_t>(fresh, limit)), now);
  std::erase_if(startTimes, [&](double t) { return now - t > window; });
  // The stable period runs only while the compositor is up, and each new start begins it again.
  if (!report.up) stableSince.reset();
  else if (fresh > 0 || !stableSince) stableSince = now;

  if (failed) {
    // Recovery is granted once. After a second failure the watch stays failed, whatever later
    // reports say.
    if (!recoveredOnce && report.up && stableSince && now - *stableSince >= stableFor) {
      failed = false;
      recoveredOnce = true;
      // Without this, starts still inside the window could trigger a new failure on the next
      // report.
      startTimes.clear();
      return Event{Event::recovered, 0};
    }
  } else if (startTimes.size() >= static_cast<size_t>(limit)) {
    failed = true;
    // The quiet period counts from the failure: failing at 100 while up, with no further starts,
    // allows recovery from 220.
    stableSince = report.up ? std::optional<double>(now) : std::nullopt;
    return Event{Event::failed, static_cast<int64_t>(startTimes.size())};
  }
  return Event{};
}

GPU3DDesktopWatch::Event GPU3DDesktopWatch::tick(double now) {
  // No check of up is needed, because received clears stableSince whenever a report says the
  // compositor is down.
  if (failed && !recoveredOnce && stableSince && now - *stableSince >= stableFor) {
    failed = false;
    recoveredOnce = true;
    startTimes.clear();
    return Event{Event::recovered, 0};
  }
  return Event{};
}

void GPU3DDesktopWatch::writeFailure(const std::string& layout, int64_t starts,
                                     const std::string& bundlePath, double now) {
  nlohmann::json object = {{"at", now}, {"layout", layout}, {"starts", starts}};
  base::writeFileAtomically(path(bundlePath, fileName), object.dump());
}

void GPU3DDesktopWatch::removeFailure(const std::string& bundlePath) {
  const std::string p = path(bundlePath, fileName);
  // The library returns false for a missing file instead of throwing, so that case is turned into
  // an exception here.
  if (!std::filesystem::remove(p)) {
    throw std::filesystem::filesystem_error("remove", p,
                                            std::make_error_code(std::errc::no_such_file_or_directory));
  }
}

GPU3DGuestReport GPU3DGuestReport::parse(const std::string& text) {
  GPU3DGuestReport r;
  for (auto& [key, value] : parseGPU3DReportEntries(text)) {
    if (key.empty()) continue;
    r.packages[key] = value ? *value : "";
  }
  return r;
}

std::optional<std::string> GPU3DGuestReport::lookup(const std::string& name) const {
  auto it = packages.find(name);
  if (it == packages.end()) return std::nullopt;
  return it->second;
}

// Only the presence of the names counts; their details are not looked at.
bool GPU3DGuestReport::isReady() const {
  return packages.count("sorvanblob") && packages.count("sorvan3d") && !packages.count("sorvando");
}

std::string GPU3DGuestReport::signature() const {
  std::string out;
  // The map is ordered by name, so the same packages give the same text in whatever order the
  // guest listed them.
  for (const auto& [name, details] : packages) {
    if (!out.empty()) out += ';';
    out += name + "=" + details;
  }
  return out;
}

void GPU3DGuestReport::write(const std::string& raw, const std::string& bundlePath, double now) {
  // The time under both names: the control center's launch and settings read "reportedAt",
  // earlier readers of this file "reported".
  nlohmann::json object = {{"gpu", raw}, {"reported", now}, {"reportedAt", now}};
  base::writeFileAtomically(path(bundlePath, fileName), object.dump());
}

}  // namespace davoz
