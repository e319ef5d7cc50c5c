/*
 * Tallies accesses under one lock and turns the tally into a report from within the access that
 * finds the interval over; no timer runs, so a quiet guest gets no report.
 */
#include "vmm/machine/MMIOAccessLog.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "vmm/machine/HVError.h"

namespace davoz {

namespace {

constexpr uint64_t kReportEveryNanos = 2'000'000'000;
constexpr size_t kReportEntries = 8;

}  // namespace

std::optional<std::string> MMIOAccessLog::note(uint64_t ipa, bool write) {
  std::lock_guard<std::mutex> lock(lock_);
  // Counted before the time check, so the access that triggers a report is included in it.
  counts_[std::string(write ? "W " : "R ") + hex(ipa)] += 1;
  const uint64_t now = clock_.nowNanos();
  if (!lastReport_) lastReport_ = now;
  if (now - *lastReport_ <= kReportEveryNanos) return std::nullopt;
  lastReport_ = now;
  std::vector<std::pair<std::string, uint64_t>> entries(counts_.begin(), counts_.end());
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    // Equal counts fall back to the key, because the hash map's order is unspecified.
    return a.second != b.second ? a.second > b.second : a.first < b.first;
  });
  std::string line = "mmio:";
  for (size_t i = 0; i < entries.size() && i < kReportEntries; ++i) {
    line += " " + entries[i].first + "=" + std::to_string(entries[i].second);
  }
  counts_.clear();
  return line;
}

}  // namespace davoz
