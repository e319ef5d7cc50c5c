#include "vmm/machine/ExitStats.h"

#include <cxxabi.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/Clock.h"
#include "base/Log.h"
#include "base/Thread.h"
#include "vmm/machine/HVError.h"

namespace davoz {
namespace {

double ns(uint64_t ticks) { return static_cast<double>(base::ticksToNanos(ticks)); }

std::string format(const char* fmt, auto... args) {
  char buf[256];
  int n = std::snprintf(buf, sizeof buf, fmt, args...);
  if (n < 0) return {};
  if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), fmt, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

using ull = unsigned long long;

}  // namespace

const char* ExitStats::label(Kind k) {
  static const char* const names[] = {"kick", "vtimer", "wfi", "wfe", "hvc", "sysreg", "mmio", "other"};
  return names[static_cast<int>(k)];
}

std::optional<ExitStats::Kind> ExitStats::kind(unsigned raw) {
  if (raw >= kindCount) return std::nullopt;
  return static_cast<Kind>(raw);
}

ExitStats::Snapshot ExitStats::Block::snapshot() const {
  Snapshot s{};
  for (int i = 0; i < counters; ++i) s[i] = get(i);
  return s;
}

std::string ExitStats::typeName(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  auto colon = name.rfind("::");
  if (colon != std::string::npos) name = name.substr(colon + 2);
  return name;
}

void ExitStats::recordMMIO(const MMIODevice& device, uint64_t offset, bool write, uint64_t ticks) {
  recordMMIO(
      &device, [&] { return device.typeName() + "@0x" + hex(device.base()); }, offset,
      write, ticks);
}

void ExitStats::recordMMIO(const void* device, const std::function<std::string()>& label,
                           uint64_t offset, bool write, uint64_t ticks) {
  std::lock_guard<std::mutex> lock(lock_);
  if (!labels_.count(device)) labels_.emplace(device, label());
  auto& e = mmio_[MMIOKey{device, offset, write}];
  e.count += 1;
  e.ticks += ticks;
}

void ExitStats::recordSysreg(uint32_t key) {
  std::lock_guard<std::mutex> lock(lock_);
  sysregs_[key] += 1;
}

void ExitStats::takeTables(MMIOTable& mmio, SysregTable& sysregs, LabelTable& labels) {
  std::lock_guard<std::mutex> lock(lock_);
  mmio.clear();
  sysregs.clear();
  mmio.swap(mmio_);
  sysregs.swap(sysregs_);
  labels = labels_;
}

double ExitStats::periodFromText(const char* text) {
  if (!text || !*text) return 1.0;
  // The whole text must be a number; strtod would skip leading blanks, so refuse them first.
  if (std::strchr(" \t\n\r\f\v", *text)) return 1.0;
  char* end = nullptr;
  double v = std::strtod(text, &end);
  if (*end != '\0' || !(v == v) || v == HUGE_VAL) return 1.0;
  return std::max(v, 0.2);
}

std::string ExitStats::formatReport(double wallT, double periodSeconds,
                                    const std::vector<Snapshot>& now,
                                    const std::vector<Snapshot>& previous, const MMIOTable& mmio,
                                    const SysregTable& sysregs, const LabelTable& labels) {
  std::string stamp = format("[exits %.3f] ", wallT);
  double periodNs = periodSeconds * 1e9;
  std::string out;
  for (size_t i = 0; i < now.size(); ++i) {
    Snapshot d{};
    for (int k = 0; k < counters; ++k) {
      d[k] = now[i][k] - (i < previous.size() ? previous[i][k] : 0);
    }
    uint64_t exits = 0;
    double kindNs = 0;
    for (int k = 0; k < kindCount; ++k) {
      exits += d[kindCountBase + k];
      kindNs += ns(d[kindTimeBase + k]);
    }
    std::string line = stamp;
    line += format("cpu%d run=%.1f%% sleep=%.1f%% exitcost=%.1f%% exits=%llu/s ",
                   static_cast<int>(i), ns(d[run]) / periodNs * 100,
                   ns(d[sleepTime]) / periodNs * 100, (kindNs - ns(d[sleepTime])) / periodNs * 100,
                   static_cast<ull>(static_cast<double>(exits) / periodSeconds));
    bool first = true;
    for (int k = 0; k < kindCount; ++k) {
      uint64_t c = d[kindCountBase + k];
      if (!c) continue;
      if (!first) line += ' ';
      first = false;
      line += format("%s=%llu/%.1fus", label(static_cast<Kind>(k)), static_cast<ull>(c),
                     ns(d[kindTimeBase + k]) / static_cast<double>(c) / 1000);
    }
    line += format(
        " | wfi: imm=%llu short=%llu sleep=%llu end[tok=%llu nudge=%llu poll=%llu dl=%llu] "
        "idle[nudge=%llu poll=%llu] spin=%llu",
        static_cast<ull>(d[imm]), static_cast<ull>(d[shortWait]), static_cast<ull>(d[sleep]),
        static_cast<ull>(d[endTok]), static_cast<ull>(d[endNudge]), static_cast<ull>(d[endPoll]),
        static_cast<ull>(d[endDeadline]), static_cast<ull>(d[idleNudge]),
        static_cast<ull>(d[idlePoll]), static_cast<ull>(d[spin]));
    line += format("/%.1f%%", ns(d[spinTime]) / periodNs * 100);
    uint64_t wfiCount = d[kindCountBase + static_cast<int>(Kind::wfi)];
    double wakeAvg = d[endTok] ? ns(d[wakeLatency]) / static_cast<double>(d[endTok]) / 1000 : 0;
    double lateAvg = d[endDeadline] ? ns(d[timerLate]) / static_cast<double>(d[endDeadline]) / 1000 : 0;
    double wfiCPU = wfiCount ? (ns(d[kindTimeBase + static_cast<int>(Kind::wfi)]) - ns(d[sleepTime])) /
                                   static_cast<double>(wfiCount) / 1000
                             : 0;
    line += format(" wakeLat=%.1f/max%.0fus timerLate=%.1f/max%.0fus wfiCPU=%.1fus", wakeAvg,
                   ns(now[i][wakeLatencyMax]) / 1000, lateAvg, ns(now[i][timerLateMax]) / 1000,
                   wfiCPU);
    out += line + "\n";
  }

  auto labelOf = [&](const void* dev) -> std::string {
    auto it = labels.find(dev);
    return it == labels.end() ? "?" : it->second;
  };
  if (!mmio.empty()) {
    std::map<const void*, Entry> perDevice;
    for (const auto& [key, e] : mmio) {
      perDevice[key.dev].count += e.count;
      perDevice[key.dev].ticks += e.ticks;
    }
    std::vector<std::pair<const void*, Entry>> devs(perDevice.begin(), perDevice.end());
    std::stable_sort(devs.begin(), devs.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    std::vector<std::pair<MMIOKey, Entry>> keys(mmio.begin(), mmio.end());
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return a.second.count > b.second.count; });
    std::string line = stamp + "mmio ";
    for (size_t i = 0; i < devs.size() && i < 6; ++i) {
      if (i) line += ' ';
      line += format("%s=%llu/%.1fus", labelOf(devs[i].first).c_str(),
                     static_cast<ull>(devs[i].second.count),
                     ns(devs[i].second.ticks) / static_cast<double>(devs[i].second.count) / 1000);
    }
    line += " | top ";
    for (size_t i = 0; i < keys.size() && i < 6; ++i) {
      if (i) line += ' ';
      line += format("%s+0x%llx%s=%llu", labelOf(keys[i].first.dev).c_str(),
                     static_cast<ull>(keys[i].first.off), keys[i].first.write ? "w" : "r",
                     static_cast<ull>(keys[i].second.count));
    }
    out += line + "\n";
  }
  if (!sysregs.empty()) {
    std::vector<std::pair<uint32_t, uint64_t>> regs(sysregs.begin(), sysregs.end());
    std::stable_sort(regs.begin(), regs.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    std::string line = stamp + "sysreg ";
    for (size_t i = 0; i < regs.size() && i < 6; ++i) {
      if (i) line += ' ';
      line += "0x" + hex(regs[i].first) + "=" + std::to_string(regs[i].second);
    }
    out += line + "\n";
  }
  return out;
}

std::unique_ptr<ExitStats::Reporter> ExitStats::startReporter(std::vector<std::shared_ptr<Block>> blocks,
                                                             double periodSeconds) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    if (reporterStarted_) return nullptr;
    reporterStarted_ = true;
  }
  return std::unique_ptr<Reporter>(new Reporter(*this, std::move(blocks), periodSeconds));
}

ExitStats::Reporter::Reporter(ExitStats& stats, std::vector<std::shared_ptr<Block>> blocks, double periodSeconds)
    : stats_(stats) {
  thread_ = base::startThread("kelto.exitstats", base::QoS::utility,
                              [this, blocks = std::move(blocks), periodSeconds]() mutable {
                                run(std::move(blocks), periodSeconds);
                              });
}

ExitStats::Reporter::~Reporter() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(stats_.lock_);
  stats_.reporterStarted_ = false;
}

void ExitStats::Reporter::run(std::vector<std::shared_ptr<Block>> blocks, double periodSeconds) {
  std::vector<Snapshot> previous;
  uint64_t last = base::hostTicks();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(lock_);
      // Bounded so that the deadline fits the clock whatever the setting.
      const auto period = std::chrono::duration<double>(std::min(periodSeconds, 1e7));
      if (wake_.wait_for(lock, period, [&] { return stopping_; })) return;
    }
    std::vector<Snapshot> now;
    for (const auto& b : blocks) now.push_back(b->snapshot());
    for (const auto& b : blocks) {
      b->p[wakeLatencyMax].store(0, std::memory_order_relaxed);
      b->p[timerLateMax].store(0, std::memory_order_relaxed);
    }
    uint64_t t = base::hostTicks();
    double elapsed = ns(t - last) / 1e9;
    last = t;
    MMIOTable mmio;
    SysregTable sysregs;
    LabelTable labels;
    stats_.takeTables(mmio, sysregs, labels);
    std::string text = formatReport(base::wallSeconds(), elapsed, now, previous, mmio, sysregs, labels);
    // One write for the period's group of lines; the logger ends the last one.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty()) base::logInfo(base::LogTag::none, text);
    previous = std::move(now);
  }
}

}  // namespace davoz
