/*
 * Picks the renderer named by the configuration and builds it. For virgl, make asks the opener for
 * a library with bound symbols, wraps guest memory in a translator and hands both to the back end.
 * An unknown name, a library that cannot be opened or a back end that cannot be created leads to a
 * log line and the loopback renderer. openLibrary matches the opener's signature, and parseFlags
 * reads init flags of the kind the configuration carries.
 */
#include "vmm/gpu3d/GPU3DRendererFactory.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <limits>

#include "base/Log.h"
#include "vmm/gpu3d/VirglRendererBackend.h"

namespace davoz::GPU3DRendererFactory {

namespace {

constexpr const char* kPrefix = "virgl: ";
constexpr const char* kTail = "; falling back to loopback (no GPU)";

// Built with an empty capset list, so the guest is offered no capability sets.
std::shared_ptr<GPU3DRenderer> loopback() {
  return std::make_shared<LoopbackGPU3DRenderer>(std::vector<GPU3DCapset>{},
                                                 ::sysconf(_SC_PAGESIZE));
}

// Reads an optional sign and then at least one digit; anything else in the text refuses the whole
// of it. Hexadecimal letters must be lower case, which parseFlags sees to beforehand.
std::optional<int64_t> digits(std::string_view text, int base) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else return std::nullopt;
    value = value * base + d;
    // Stopping just past 2^31 keeps long input from overflowing the 64-bit value. 2^31 itself must
    // pass, because -2147483648 is valid once negated; parseFlags turns away the positive one.
    if (value > int64_t{std::numeric_limits<int32_t>::max()} + 1) return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace

std::optional<int32_t> parseFlags(const std::string& raw) {
  size_t begin = 0, end = raw.size();
  while (begin < end && (raw[begin] == ' ' || raw[begin] == '\t')) ++begin;
  while (end > begin && (raw[end - 1] == ' ' || raw[end - 1] == '\t')) --end;
  std::string text = raw.substr(begin, end - begin);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::optional<int64_t> value;
  if (text.rfind("0x", 0) == 0) {
    if (text.size() == 2) return std::nullopt;
    // The sign comes after the prefix here: "0x-10" gives -16, while "-0x10" takes the decimal
    // branch and fails at the x.
    value = digits(std::string_view(text).substr(2), 16);
  } else {
    value = digits(text, 10);
  }
  // Values are not wrapped into range, so "0xffffffff" gives nothing rather than -1.
  if (!value || *value < std::numeric_limits<int32_t>::min() ||
      *value > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*value);
}

OpenResult openLibrary(const std::vector<std::string>& paths) {
  std::vector<std::string> tried;
  for (const std::string& path : paths) {
    // This has to come before dlopen, which already runs the library's initialisers.
    if (auto why = VirglRendererProbe::refusal(path)) {
      tried.push_back(path + " [" + *why + "]");
      continue;
    }
    // RTLD_NOW makes unresolved functions fail here, where the next path can still be tried,
    // instead of at a later call. RTLD_LOCAL keeps the library's symbols from resolving those of
    // libraries loaded afterwards.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      // The text belongs to the loader and may be overwritten by its next call, so it is copied
      // into the list straight away.
      const char* error = ::dlerror();
      tried.push_back(error ? path + " [" + error + "]" : path);
      continue;
    }
    auto loaded = VirglSymbols::load(handle);
    if (auto* symbols = std::get_if<VirglSymbols>(&loaded)) {
      // The library stays loaded for the rest of the process.
      return OpenedLibrary{path, std::move(*symbols)};
    }
    ::dlclose(handle);
    // A library that opens but does not bind ends the search with its own error; later paths are
    // not tried. Missing symbols are reported again with the path added.
    auto error = std::get<VirglBackendError>(loaded);
    if (error.kind == VirglBackendError::symbolMissing) {
      return VirglBackendError::missingSymbols(path, error.symbols);
    }
    return error;
  }
  return VirglBackendError::missingLibrary(std::move(tried));
}

std::shared_ptr<GPU3DRenderer> make(const GPU3DConfig& config,
                                    const std::shared_ptr<GuestMemory>& memory,
                                    int64_t hostPageSize, const Opener& open,
                                    const std::shared_ptr<base::Logger>& log,
                                    std::shared_ptr<base::Logger> backendLog) {
  if (config.renderer == "loopback") return loopback();
  if (config.renderer != "virgl") {
    log->info(base::LogTag::gpu3d, "renderer '" + config.renderer + "' unknown (loopback|virgl); using loopback");
    return loopback();
  }
  const std::vector<std::string> paths =
      config.virglLibrary ? std::vector<std::string>{*config.virglLibrary}
                          : VirglRendererProbe::defaultPaths();
  const int32_t flags = config.virglFlags.value_or(VirglABI::defaultInitFlags);
  auto opened = open(paths);
  if (auto* error = std::get_if<VirglBackendError>(&opened)) {
    log->info(base::LogTag::gpu3d, kPrefix + error->description() + kTail);
    return loopback();
  }
  auto& library = std::get<OpenedLibrary>(opened);
  VirglRendererBackend::GuestMemoryTranslator translator;
  if (memory) {
    // The translator lives as long as the back end, so a strong pointer here would keep guest
    // memory alive with it. Once the memory is gone, lookups return nothing. Without any memory
    // the translator stays empty.
    std::weak_ptr<GuestMemory> weak = memory;
    translator = [weak](uint64_t gpa, int64_t length) -> std::optional<uint8_t*> {
      auto m = weak.lock();
      if (!m) return std::nullopt;
      return m->hostPointer(gpa, length);
    };
  }
  VirglRendererBackend::Log sink = [backendLog = std::move(backendLog)](const std::string& line) {
    backendLog->info(base::LogTag::gpu3d, kPrefix + line);
  };
  // Declared outside the try block so that the result outlives it. Creation can fail in two ways,
  // by exception or by a returned error, and both end in loopback.
  std::variant<std::shared_ptr<VirglRendererBackend>, VirglBackendError> built;
  try {
    // Only the symbols are moved out of the opened library; its path is still needed for the
    // closing log line.
    built = VirglRendererBackend::create(std::move(library.symbols), flags,
                                         {VirtioGPU3DProto::capsetVenus}, hostPageSize,
                                         library.path, std::move(translator),
                                         std::chrono::milliseconds(1), std::move(sink));
  } catch (const std::exception& e) {
    log->info(base::LogTag::gpu3d, kPrefix + std::string(e.what()) + kTail);
    return loopback();
  }
  if (auto* error = std::get_if<VirglBackendError>(&built)) {
    log->info(base::LogTag::gpu3d, kPrefix + error->description() + kTail);
    return loopback();
  }
  auto backend = std::get<std::shared_ptr<VirglRendererBackend>>(built);
  char hex[16];
  // The cast prints negative flags as their 32-bit pattern, so -1 appears as ffffffff.
  std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(flags));
  std::string list;
  for (const GPU3DCapset& c : backend->capsets()) {
    if (!list.empty()) list += ",";
    // A set with id 4, maximum version 1 and 160 bytes of data is listed as "4:v1/160B".
    list += std::to_string(c.id) + ":v" + std::to_string(c.maxVersion) + "/" +
            std::to_string(c.data.size()) + "B";
  }
  log->info(base::LogTag::gpu3d, kPrefix + library.path + " initialized, flags=0x" + hex + ", capsets=" + list);
  return backend;
}

}  // namespace davoz::GPU3DRendererFactory
