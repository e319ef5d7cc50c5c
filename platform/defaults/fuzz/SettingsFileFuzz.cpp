// A settings file as another program (or a damaged disk) may have left it, read through the
// typed accessors every key at a time, then written back through the store.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"

namespace {

// One store for the run (it reports each unreadable file once), in a folder removed at exit.
const std::shared_ptr<defaults::FileStore>& sharedStore() {
  static const std::shared_ptr<defaults::FileStore> store = [] {
    static const auto path = std::filesystem::temp_directory_path() / ("settings-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(path);
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    });
    return std::make_shared<defaults::FileStore>(path.string());
  }();
  return store;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto& store = sharedStore();
  {
    std::ofstream out(store->pathForDomain("fuzz"), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  UserDefaults defaults(store, "fuzz");
  auto domain = store->load("fuzz");
  if (!domain) return 0;
  if (!domain->is_object()) std::abort();
  int keys = 0;
  for (const auto& [key, value] : domain->items()) {
    if (++keys > 64) break;
    (void)defaults.stringForKey(key);
    (void)defaults.boolForKey(key);
    (void)defaults.integerForKey(key);
    (void)defaults.dictionaryForKey(key);
  }
  defaults.set(true, "fuzz.written");
  auto again = store->load("fuzz");
  if (!again || again->size() < domain->size()) std::abort();
  return 0;
}
