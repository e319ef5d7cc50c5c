// The layering of the monitor's folders, checked on the sources: a folder includes only the
// folders below it, and any include that breaks this fails here. The folders' libraries are held
// to the same table: each links only folders it may include.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Sub-folders that are layers of their own, named "<folder>/<sub>" in the table.
const std::set<std::string>& subUnits() {
  static const std::set<std::string> units = {"virtio/core"};
  return units;
}

// What each folder of vmm/ may include besides itself, base and platform.
const std::map<std::string, std::set<std::string>>& allowed() {
  static const std::set<std::string> core = {"snapshot", "machine", "pci"};
  auto with = [](std::set<std::string> s, const std::set<std::string>& more) {
    s.insert(more.begin(), more.end());
    return s;
  };
  static const std::set<std::string> devices = {"virtio/core", "virtio", "storage", "usb", "audio", "input", "display",
                                                "sharedfs", "gpu3d", "agent", "seamless", "integration"};
  static const std::map<std::string, std::set<std::string>> table = {
      {"snapshot", {}},
      {"machine", {"snapshot"}},
      {"pci", {"snapshot", "machine"}},
      {"virtio/core", core},
      {"sharedfs", with(core, {"virtio/core"})},
      {"agent", with(core, {"virtio/core", "sharedfs"})},
      {"storage", with(core, {"virtio/core"})},
      {"virtio", with(core, {"virtio/core", "storage", "sharedfs", "agent"})},
      {"usb", core},
      {"audio", core},
      {"gpu3d", core},
      {"display", with(core, {"virtio/core", "gpu3d"})},
      {"input", with(core, {"virtio/core", "virtio", "agent"})},
      {"seamless", with(core, {"agent", "display"})},
      {"integration", with(core, {"sharedfs", "agent"})},
      {"assembly", with(core, devices)},
      {"runner", with(with(core, {"assembly"}), devices)},
  };
  return table;
}

// The folder an include names: the second component under vmm/ (with the third where that is a
// layer of its own), else the first.
std::string unitOf(std::string_view include) {
  auto slash = include.find('/');
  if (slash == std::string_view::npos) return {};
  const std::string_view first = include.substr(0, slash);
  if (first != "vmm") return std::string(first);
  auto next = include.find('/', slash + 1);
  if (next == std::string_view::npos) return {};
  std::string unit(include.substr(slash + 1, next - slash - 1));
  auto third = include.find('/', next + 1);
  if (third != std::string_view::npos) {
    std::string sub = unit + "/" + std::string(include.substr(next + 1, third - next - 1));
    if (subUnits().count(sub)) return sub;
  }
  return unit;
}

TEST(Layering, IncludesNameTheirUnit) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"vmm/virtio/core/VirtQueue.h", "virtio/core"},
      {"vmm/virtio/VirtioBlock.h", "virtio"},
      {"vmm/virtio/corex/A.h", "virtio"},
      {"vmm/display/virtiogpu/VirtioGPU.h", "display"},
      {"base/Log.h", "base"},
      {"Local.h", ""},
  };
  for (const auto& [include, unit] : cases) EXPECT_EQ(unitOf(include), unit) << include;
}

TEST(Layering, NoFolderIncludesOneAboveIt) {
  const fs::path root = KELTO_SOURCE_DIR;
  const std::regex includeLine("^\\s*#\\s*include\\s+\"([^\"]+)\"");
  std::vector<std::string> wrong;
  for (const auto& [folder, may] : allowed()) {
    const fs::path dir = root / "vmm" / folder;
    ASSERT_TRUE(fs::is_directory(dir)) << dir;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename();
      const std::string sub = fs::relative(it->path(), root / "vmm").string();
      if (it->is_directory() &&
          (name == "tests" || name == "fuzz" || name == "bench" || (sub != folder && subUnits().count(sub)))) {
        it.disable_recursion_pending();
        continue;
      }
      const auto ext = it->path().extension();
      if (!it->is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
      const std::string file = fs::relative(it->path(), root).string();
      std::ifstream in(it->path());
      std::string line;
      while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_search(line, m, includeLine)) continue;
        const std::string include = m[1];
        const std::string unit = unitOf(include);
        if (unit.empty() || unit == folder || unit == "base" || unit == "platform") continue;
        if (include.rfind("vmm/", 0) == 0 && may.count(unit)) continue;
        wrong.push_back(file + " -> " + include);
      }
    }
  }
  std::ostringstream text;
  for (const auto& e : wrong) text << "\n  " << e;
  EXPECT_TRUE(wrong.empty()) << "includes against the layering:" << text.str();
}

// The link lines vmm/CMakeLists.txt wrote: "<folder> <linked folder>". A line tagged "known" (a
// link above that a link check was allowed to keep) is against the layering too.
TEST(Layering, FolderLibrariesLinkOnlyWhatTheTableAllows) {
  std::ifstream in(std::string(KELTO_BINARY_DIR) + "/davoz-links.txt");
  ASSERT_TRUE(in) << "no link lines in " << KELTO_BINARY_DIR;
  std::set<std::string> withLibrary = {"snapshot"};
  std::vector<std::string> wrong;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string folder, linked, tag;
    words >> folder >> linked >> tag;
    if (folder.empty()) continue;
    withLibrary.insert(folder);
    const auto may = allowed().find(folder);
    const bool ok = tag.empty() && may != allowed().end() && may->second.count(linked) > 0;
    if (!ok) wrong.push_back(line);
  }
  std::ostringstream text;
  for (const auto& l : wrong) text << "\n  " << l;
  EXPECT_TRUE(wrong.empty()) << "links against the layering:" << text.str();
  for (const auto& [folder, may] : allowed()) {
    EXPECT_TRUE(withLibrary.count(folder)) << "vmm/" << folder << " has no library of its own";
  }
}

}  // namespace
