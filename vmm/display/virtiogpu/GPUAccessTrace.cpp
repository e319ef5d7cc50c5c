/*
 * Formats register accesses as readable log lines. The entry points build the text from a region
 * or register name, then access() numbers, times and writes it under the lock. The on_ flag is
 * fixed at construction and skips all formatting when false, while armed_ and seq_ change under
 * the lock and decide whether a finished line is written. A disarmed trace therefore still builds
 * its strings, but access() drops them.
 */
#include "vmm/display/virtiogpu/GPUAccessTrace.h"

#include <cstdio>

#include "base/Log.h"
#include "vmm/pci/MSIXCapability.h"
#include "vmm/virtio/core/VirtioPCITransport.h"

namespace davoz {

namespace {

std::string hex(uint64_t v) {
  // A 64-bit value takes at most 16 hex digits, so 24 bytes hold it with its terminator.
  char b[24];
  std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
  return b;
}

struct Field {
  uint64_t offset;
  const char* name;
};
// The virtio common configuration, in register order; "beyond" covers the rest of the region.
constexpr Field kCommon[] = {
    {0, "device_feature_select"}, {4, "device_feature"},     {8, "driver_feature_select"},
    {12, "driver_feature"},       {16, "msix_config"},       {18, "num_queues"},
    {20, "device_status"},        {21, "config_generation"}, {22, "queue_select"},
    {24, "queue_size"},           {26, "queue_msix_vector"}, {28, "queue_enable"},
    {30, "queue_notify_off"},     {32, "queue_desc"},        {40, "queue_driver"},
    {48, "queue_device"},         {56, "beyond"},
};

std::string commonField(uint64_t offset) {
  // Keeps the last entry that starts at or before the offset, which needs kCommon sorted by offset
  // and starting at 0. Offset 36 stops at queue_desc (32) and gives "common.queue_desc+4".
  const Field* field = &kCommon[0];
  for (const Field& f : kCommon) {
    if (f.offset <= offset) field = &f;
  }
  std::string name = std::string("common.") + field->name;
  if (offset != field->offset) name += "+" + std::to_string(offset - field->offset);
  return name;
}

std::string capabilityName(const PCICapability& cap) {
  if (auto v = dynamic_cast<const VirtioPCICap*>(&cap)) {
    static const char* names[] = {"?", "common", "notify", "isr", "device"};
    // Types from 5 up share one name, which also keeps the index below the array's five elements.
    return v->cfgType() < 5 ? names[v->cfgType()] : "pci_cfg";
  }
  if (dynamic_cast<const MSIXCapability*>(&cap)) return "msix";
  return "cap" + std::to_string(cap.capID());
}

}  // namespace

GPUAccessTrace::GPUAccessTrace(bool on, base::Clock& clock, std::shared_ptr<base::Logger> log)
    : on_(on), clock_(clock), log_(std::move(log)) {}

std::string GPUAccessTrace::barRegion(int bar, uint64_t offset, int regsBAR, bool hasMSIX) {
  if (bar == 1 && hasMSIX) {
    // A table entry is 16 bytes, so offset 40 is written as msix.tbl[2]+8. The pending bits start
    // at 2048, after room for 128 entries.
    if (offset < 2048) return "msix.tbl[" + std::to_string(offset / 16) + "]+" + std::to_string(offset % 16);
    return "msix.pba+0x" + hex(offset - 2048);
  }
  if (bar != regsBAR) return "unmapped-bar+0x" + hex(offset);
  if (offset < 0x1000) return commonField(offset);
  if (offset < 0x2000) return "isr+0x" + hex(offset - 0x1000);
  if (offset < 0x3000) return "devcfg+0x" + hex(offset - 0x2000);
  if (offset < 0x4000) return "notify+0x" + hex(offset - 0x3000);
  return "out-of-range+0x" + hex(offset);
}

std::string GPUAccessTrace::configRegister(int reg,
                                           const std::vector<std::shared_ptr<PCICapability>>& capabilities) {
  if (reg >= 256) return "ext-cfg";
  if (reg >= 64) {
    // Capabilities are taken to lie end to end from register 64 in vector order, so each one
    // starts at 64 plus the lengths before it. With lengths 20 and 12, register 86 falls in the
    // second, which starts at 84 (0x54), and is named with +2.
    int at = 64;
    for (const auto& cap : capabilities) {
      if (reg < at + cap->length()) {
        return "cap@0x" + hex(static_cast<uint64_t>(at)) + "(" + capabilityName(*cap) + ")+" + std::to_string(reg - at);
      }
      at += cap->length();
    }
    return "hdr";
  }
  if (reg < 4) return "id";
  if (reg < 6) return "command";
  if (reg < 8) return "status";
  if (reg < 12) return "class/rev";
  if (reg >= 16 && reg < 40) return "BAR" + std::to_string((reg - 16) / 4);
  if (reg >= 44 && reg < 48) return "subsys";
  if (reg == 52) return "cap_ptr";
  if (reg >= 60) return "int line/pin";
  return "hdr";
}

void GPUAccessTrace::barRead(int bar, uint64_t offset, int size, uint64_t value, int regsBAR, bool hasMSIX) {
  if (!on_) return;
  access("bar" + std::to_string(bar) + " R " + barRegion(bar, offset, regsBAR, hasMSIX) +
         " sz=" + std::to_string(size) + " -> 0x" + hex(value));
}

void GPUAccessTrace::barWrite(int bar, uint64_t offset, int size, uint64_t value, int regsBAR, bool hasMSIX) {
  if (!on_) return;
  access("bar" + std::to_string(bar) + " W " + barRegion(bar, offset, regsBAR, hasMSIX) +
         " sz=" + std::to_string(size) + " v=0x" + hex(value));
}

void GPUAccessTrace::configAccess(int reg, int size, uint64_t value, bool write,
                                  const std::vector<std::shared_ptr<PCICapability>>& capabilities) {
  if (!on_) return;
  access(std::string("cfg ") + (write ? "W" : "R") + " 0x" + hex(static_cast<uint64_t>(reg)) + " " +
         configRegister(reg, capabilities) + " sz=" + std::to_string(size) + " " + (write ? "v" : "->") +
         "=0x" + hex(value));
}

void GPUAccessTrace::access(const std::string& text) {
  std::lock_guard<std::mutex> guard(lock_);
  if (!armed_) return;
  if (seq_ + 1 > maxLines) {
    armed_ = false;
    log_->info(base::LogTag::traceGPU, "access limit reached");
    return;
  }
  ++seq_;
  char head[64];
  std::snprintf(head, sizeof head, "[trace gpu #%lld t=%.6f] ", static_cast<long long>(seq_), clock_.nowSeconds());
  log_->info(base::LogTag::none, head + text);  // the numbered head is the tag here
}

void GPUAccessTrace::setArmed(bool armed, const std::string& reason) {
  if (!on_) return;
  std::lock_guard<std::mutex> guard(lock_);
  // Restarts the numbering even when the trace is already armed, so a reset gives a fresh 50,000
  // lines; the log line below is written only on a change.
  if (armed) seq_ = 0;
  if (armed_ == armed) return;
  armed_ = armed;
  log_->info(base::LogTag::traceGPU,
             std::string("access trace ") + (armed ? "re-armed" : "stopped") + " (" + reason + ")");
}

void GPUAccessTrace::note(const std::string& text) {
  // Does not look at armed_, so notes still appear after the access lines have stopped.
  if (on_) log_->info(base::LogTag::traceGPU, text);
}

}  // namespace davoz
