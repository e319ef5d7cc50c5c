// The bundle side of application shims: the Info.plist of a shim, the sync plan against the
// bundles on disk, the crop of an application icon's transparent margin and its icon file.
#include <algorithm>
#include <map>
#include <set>

#include "base/Graphemes.h"
#include "vmm/integration/AppShim.h"
#include "vmm/integration/TextRules.h"

namespace davoz {

// Common keys come first, then the kinds part. An opener accepts any item, offers two services and
// may register URL types, and its exts are not read. An application declares document types from
// its exts, and its urlTypes are not read.
nlohmann::json AppShim::infoPlist(const Manifest& m, bool hasIcon, const UTILookup& uti) {
  const bool opener = m.kind == Kind::opener;
  nlohmann::json p = {
      {"CFBundleIdentifier", opener ? openerBundleID(m.vm) : bundleID(m.vm, m.target)},
      {"CFBundleName", opener ? executableName : base::graphemePrefix(m.name, 60)},
      {"CFBundleDisplayName", m.name},
      {"CFBundleExecutable", executableName},
      {"CFBundlePackageType", "APPL"},
      {"CFBundleInfoDictionaryVersion", "6.0"},
      {"CFBundleShortVersionString", "1.0"},
      {"CFBundleVersion", "1"},
      {"CFBundleGetInfoString", m.vm + " \u2014 Windows"},
      {"LSUIElement", true},
      {"LSMinimumSystemVersion", "15.0"},
      {"NSHighResolutionCapable", true},
      {"LSApplicationCategoryType", "public.app-category.utilities"},
  };
  if (hasIcon) p["CFBundleIconFile"] = iconFileName;

  if (opener) {
    p["CFBundleDocumentTypes"] = nlohmann::json::array({{{"CFBundleTypeName", "Windows'ta açılacak öğe"},
                                                         {"CFBundleTypeRole", "Viewer"},
                                                         {"LSHandlerRank", "Alternate"},
                                                         {"LSItemContentTypes", {"public.item"}}}});
    // The message tells the two services apart, and the VM name in the title does the same for the
    // openers of several VMs.
    auto service = [&](const std::string& title, const char* message) {
      return nlohmann::json{{"NSMenuItem", {{"default", title}}},
                            {"NSMessage", message},
                            {"NSPortName", executableName},
                            {"NSSendFileTypes", {"public.item"}},
                            {"NSRequiredContext", nlohmann::json::object()}};
    };
    p["NSServices"] = nlohmann::json::array({service("Windows'ta Aç (" + m.vm + ")", "openInWindows"),
                                             service("Windows'a Gönder (" + m.vm + ")", "sendToWindows")});
    if (m.urlTypes && !m.urlTypes->empty())
      p["CFBundleURLTypes"] = URLSchemeRoutingTable::bundleURLTypes(*m.urlTypes, m.vm);
    return p;
  }

  std::vector<std::string> utis, others;
  // Extensions with a real type identifier are declared by type and the rest by extension. An
  // identifier starting with "dyn." is one the system generates for an undeclared type, so it
  // counts as none: if txt gives "public.plain-text" and foo gives "dyn.x", utis holds the first
  // and others holds foo.
  for (const auto& ext : m.exts) {
    auto id = uti(ext);
    if (id && !id->empty() && !textrules::startsWith(*id, "dyn.")) {
      // Several extensions can share a type, as jpg and jpeg do, and it is listed once, at its
      // first position.
      if (std::find(utis.begin(), utis.end(), *id) == utis.end()) utis.push_back(*id);
    } else {
      others.push_back(ext);
    }
  }
  auto docs = nlohmann::json::array();
  if (!utis.empty())
    docs.push_back({{"CFBundleTypeName", m.name + " belgesi"},
                    {"CFBundleTypeRole", "Viewer"},
                    {"LSHandlerRank", "Alternate"},
                    {"LSItemContentTypes", utis}});
  if (!others.empty())
    docs.push_back({{"CFBundleTypeName", m.name + " belgesi (diğer)"},
                    {"CFBundleTypeRole", "Viewer"},
                    {"LSHandlerRank", "Alternate"},
                    {"CFBundleTypeExtensions", others}});
  if (!docs.empty()) p["CFBundleDocumentTypes"] = docs;
  return p;
}

// Compares the wanted bundles with those on disk by lower-cased file name, and treats a bundle as
// this VM's own only if its manifest names the VM. It only decides; nothing is written or deleted
// here.
AppShim::SyncPlan AppShim::plan(const std::vector<std::pair<std::string, Manifest>>& desired,
                                const std::vector<Existing>& existing, const std::string& vm) {
  std::map<std::string, const Existing*> index;
  // The pointers refer into existing, which must stay unchanged while the index is in use.
  for (const auto& e : existing) index[textrules::lower(e.fileName)] = &e;
  SyncPlan out;
  std::set<std::string> wanted;
  for (const auto& [name, manifest] : desired) {
    const std::string key = textrules::lower(name);
    // Recorded before any branch, so a wanted name cannot end up in the removal list.
    wanted.insert(key);
    auto it = index.find(key);
    if (it == index.end()) {
      out.write.emplace_back(name, manifest);
      continue;
    }
    const Existing& e = *it->second;
    // Never overwrite what this system did not make for this VM.
    if (!e.manifest || e.manifest->vm != vm) continue;
    // The comparison covers every manifest field, so a new iconHash alone causes a rewrite, as
    // does a missing executable.
    if (*e.manifest == manifest && e.hasExecutable) {
      out.unchanged.push_back(name);
    } else {
      out.write.emplace_back(name, manifest);
    }
  }
  // Bundles without a readable manifest, or with another VM's, are left where they are.
  for (const auto& e : existing)
    if (e.manifest && e.manifest->vm == vm && !wanted.count(textrules::lower(e.fileName)))
      out.remove.push_back(e.fileName);
  // Sorting makes the plan independent of the order in which the bundles were listed.
  std::sort(out.remove.begin(), out.remove.end());
  return out;
}

std::optional<AppShim::Crop> AppShim::contentCrop(const std::vector<uint8_t>& alpha, int width, int height,
                                                  uint8_t threshold) {
  if (width < 1 || height < 1) return std::nullopt;
  // Dividing avoids an overflow of width times height. For 4 by 3 pixels, 11 bytes give 11 / 4 = 2
  // rows, which is too few.
  if (alpha.size() / size_t(width) < size_t(height)) return std::nullopt;
  // The box starts inside out so that the first visible pixel sets all four edges. If no pixel
  // exceeds the threshold, maxX stays -1.
  int minX = width, minY = height, maxX = -1, maxY = -1;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      if (alpha[size_t(y) * size_t(width) + size_t(x)] > threshold) {
        minX = std::min(minX, x), maxX = std::max(maxX, x);
        minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
  if (maxX < 0) return std::nullopt;
  const int w = maxX - minX + 1, h = maxY - minY + 1;
  // A crop is given only if the content fills at most half of the image in both directions. In a
  // 256 by 256 image, content 100 wide passes (200), while 130 wide does not (260).
  if (2 * int64_t(w) > width || 2 * int64_t(h) > height) return std::nullopt;
  // The square takes the longer side and starts at the content's top left corner: 100 by 60 at
  // (10, 20) gives {10, 20, 100}.
  return Crop{minX, minY, std::max(w, h)};
}

std::vector<uint8_t> AppShim::icns(const std::vector<SizedPNG>& pngs) {
  // PNG-carrying element types by pixel size; the double-resolution slot of the half size
  // carries the same PNG. The monitor's folders may not use the executable-inspection library,
  // so the packing is here again; a test holds the two to the same bytes.
  struct Slot {
    const char* type;
    int64_t size;
  };
  // The table order is the order in the file. Sizes 32, 64, 256 and 512 appear twice, so their PNG
  // is written twice.
  static constexpr Slot kSlots[] = {{"icp4", 16},  {"ic11", 32},  {"icp5", 32},  {"ic12", 64},
                                    {"icp6", 64},  {"ic07", 128}, {"ic13", 256}, {"ic08", 256},
                                    {"ic14", 512}, {"ic09", 512}, {"ic10", 1024}};
  std::map<int64_t, const std::vector<uint8_t>*> bySize;
  for (const auto& p : pngs)
    if (!p.png.empty()) bySize[p.size] = &p.png;
  // The last four bytes hold the place of the total length, known only at the end.
  std::vector<uint8_t> out = {'i', 'c', 'n', 's', 0, 0, 0, 0};
  // Writes big-endian at an index, since out may move in memory as it grows. The four bytes must
  // already exist, hence the resize before the call below.
  auto putBE32 = [&out](size_t at, uint64_t v) {
    for (int i = 0; i < 4; ++i) out[at + size_t(i)] = uint8_t(v >> (24 - 8 * i));
  };
  for (const Slot& slot : kSlots) {
    auto it = bySize.find(slot.size);
    if (it == bySize.end()) continue;
    const size_t header = out.size();
    out.insert(out.end(), slot.type, slot.type + 4);
    out.resize(header + 8);
    // An element's length includes its own 8-byte header, so a 100-byte PNG is recorded as 108.
    putBE32(header + 4, it->second->size() + 8);
    out.insert(out.end(), it->second->begin(), it->second->end());
  }
  // The total includes the file header: that one element gives 116, and no usable PNG at all gives
  // a bare 8-byte header.
  putBE32(4, out.size());
  return out;
}

}  // namespace davoz
