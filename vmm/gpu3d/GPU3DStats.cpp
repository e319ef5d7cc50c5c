/*
 * Keeps running counts of commands, fences and mapped bytes and renders them as one line of text.
 * record and mapped update the counters; summary reads them without resetting, so its figures are
 * totals and not amounts per interval. There is no locking here, so updates and summaries from
 * different threads need it outside.
 */
#include "vmm/gpu3d/GPU3DStats.h"

#include <cstdio>

namespace davoz {

void GPU3DStats::record(uint32_t type, bool succeeded, bool fenced, int64_t submitted) {
  // operator[] starts a new code at 0, so codes that were not recorded stay out of the summary.
  ++(succeeded ? ok : failed)[type];
  if (fenced) ++fencesCreated;
  submitBytes += submitted;
}

void GPU3DStats::mapped(int64_t bytes) {
  hostVisibleMapped += bytes;
  if (hostVisibleMapped < 0) hostVisibleMapped = 0;
  // Taken after the clamp above; unmapping lowers the total but not the peak.
  if (hostVisibleMapped > hostVisiblePeak) hostVisiblePeak = hostVisibleMapped;
}

std::string GPU3DStats::name(uint32_t code) {
  switch (code) {
    case 0x102: return "unref";
    case 0x103: return "set_scanout";
    case 0x104: return "flush";
    case 0x105: return "to_host_2d";
    case 0x106: return "attach_backing";
    case 0x107: return "detach_backing";
    case 0x108: return "capset_info";
    case 0x109: return "capset";
    case 0x10c: return "blob_create";
    case 0x10d: return "scanout_blob";
    case 0x200: return "ctx_create";
    case 0x201: return "ctx_destroy";
    case 0x202: return "ctx_attach";
    case 0x203: return "ctx_detach";
    case 0x204: return "create_3d";
    case 0x205: return "to_host_3d";
    case 0x206: return "from_host_3d";
    case 0x207: return "submit";
    case 0x208: return "map_blob";
    case 0x209: return "unmap_blob";
    default: {
      char text[16];
      std::snprintf(text, sizeof text, "0x%x", code);
      return text;
    }
  }
}

namespace {

std::string counts(const std::map<uint32_t, int64_t>& table) {
  std::string out;
  // The map is ordered, so entries come out by ascending code: 0x200 once and 0x207 three times
  // gives "ctx_create=1 submit=3".
  for (const auto& [code, count] : table) {
    if (!out.empty()) out += ' ';
    out += GPU3DStats::name(code) + "=" + std::to_string(count);
  }
  return out;
}

}  // namespace

std::string GPU3DStats::summary() const {
  std::string out = counts(ok);
  if (!out.empty()) out += ' ';
  out += "fences=" + std::to_string(fencesRetired) + "/" + std::to_string(fencesCreated) +
         " submit_bytes=" + std::to_string(submitBytes);
  if (blobBackingIgnored > 0) out += " blob_backing_noop=" + std::to_string(blobBackingIgnored);
  // Tested on the peak, so the figures stay in the line after everything is unmapped. MiB are
  // rounded down: 1572864 bytes show as 1MiB.
  if (hostVisiblePeak > 0) {
    out += " hv_mapped=" + std::to_string(hostVisibleMapped / 1048576) +
           "MiB hv_peak=" + std::to_string(hostVisiblePeak / 1048576) + "MiB";
  }
  if (!failed.empty()) out += " failed: " + counts(failed);
  return out;
}

}  // namespace davoz
