/*
 * Finds the virglrenderer library, checks it and binds its C functions by name. defaultPaths lists
 * the candidates, refusal rules out files by type, owner and mode, and probe opens the first one
 * that loads to report which symbols it lacks, then closes it. VirglSymbols::load works on a
 * handle the caller has opened and must keep open while the bound functions are in use. Failures
 * travel as VirglBackendError values, whose kind says which of the other fields are filled in.
 */
#include "vmm/gpu3d/VirglBinding.h"

#include <dlfcn.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/PathRules.h"

namespace davoz {

VirglBackendError VirglBackendError::missingLibrary(std::vector<std::string> tried) {
  VirglBackendError e;
  e.kind = libraryMissing;
  e.tried = std::move(tried);
  return e;
}

// load passes an empty path, as it knows only the handle; a caller that knows the file can set
// path before showing the description.
VirglBackendError VirglBackendError::missingSymbols(std::string path,
                                                    std::vector<std::string> symbols) {
  VirglBackendError e;
  e.kind = symbolMissing;
  e.path = std::move(path);
  e.symbols = std::move(symbols);
  return e;
}

VirglBackendError VirglBackendError::failedInit(int32_t status, int32_t flags) {
  VirglBackendError e;
  e.kind = initFailed;
  e.status = status;
  e.flags = flags;
  return e;
}

VirglBackendError VirglBackendError::withoutCapsets(std::vector<uint32_t> requested) {
  VirglBackendError e;
  e.kind = noCapsets;
  e.capsets = std::move(requested);
  return e;
}

namespace {

// Strings are appended as they are and other items through std::to_string, so T must be
// std::string or a number. An empty list gives an empty string.
template <class T>
std::string join(const std::vector<T>& items, const char* separator) {
  std::string out;
  for (const auto& item : items) {
    if (!out.empty()) out += separator;
    if constexpr (std::is_same_v<T, std::string>) out += item;
    else out += std::to_string(item);
  }
  return out;
}

}  // namespace

std::string VirglBackendError::description() const {
  switch (kind) {
    case libraryMissing:
      return "library missing (tried " + join(tried, ", ") + "); set HV_GPU3D_VIRGL_LIB";
    case symbolMissing:
      return "symbol missing in " + path + ": " + join(symbols, ",");
    case initFailed: {
      char hex[16];
      // Cast to unsigned because %x expects it; eight digits at most, so 16 bytes suffice. The
      // default flags give "flags=0x2c2".
      std::snprintf(hex, sizeof hex, "%x", static_cast<uint32_t>(flags));
      return "virgl_renderer_init failed (rc=" + std::to_string(status) + ", flags=0x" + hex + ")";
    }
    case noCapsets:
      return "init ok but no capset " + join(capsets, ",") +
             " advertised (library built without venus?)";
  }
  return {};
}

namespace VirglRendererProbe {

// Shared by probe and load: a library lacking one of these is reported as not usable and fails to
// load. Taking a name out lets its entry in VirglSymbols be empty, so its callers would then have
// to test it.
const std::vector<std::string> requiredSymbols = {
    "virgl_renderer_init",
    "virgl_renderer_context_create_with_flags",
    "virgl_renderer_context_destroy",
    "virgl_renderer_submit_cmd",
    "virgl_renderer_get_cap_set",
    "virgl_renderer_fill_caps",
    "virgl_renderer_resource_create_blob",
    "virgl_renderer_resource_map",
    "virgl_renderer_resource_unmap",
    "virgl_renderer_context_create_fence",
    "virgl_renderer_ctx_attach_resource",
    "virgl_renderer_resource_unref",
};

const std::vector<std::string> optionalSymbols = {
    "virgl_renderer_resource_map_fixed",
    "virgl_renderer_resource_get_map_info",
    "virgl_renderer_context_poll",
};

// Gives one path or none. The file test is passed in, so the result does not depend on the real
// file system; without a test nothing is returned.
std::vector<std::string> bundledPaths(const std::optional<std::string>& frameworksDir,
                                      const std::function<bool(const std::string&)>& fileExists) {
  if (!frameworksDir) return {};
  std::string path = *frameworksDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += libraryName;
  if (!fileExists || !fileExists(path)) return {};
  return {path};
}

namespace {

std::optional<std::string> executableDir() {
  char buffer[4096];
  // readlink writes no terminator, so the string is built from the returned length.
  // "/opt/app/runner" leads to "/opt/app".
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return std::nullopt;
  std::string path(buffer, static_cast<size_t>(n));
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  return path.substr(0, slash);
}

}  // namespace

const std::vector<std::string>& defaultPaths() {
  // Built on first use, and C++ makes that initialisation thread-safe. A library put beside the
  // executable later is not noticed until the process restarts.
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> list = bundledPaths(executableDir(), [](const std::string& p) {
      struct stat st;
      return ::stat(p.c_str(), &st) == 0;
    });
    // Order matters from here on, as probe stops at the first path that opens: the user's own
    // build comes before the system's copies.
    list.push_back(base::paths::append(base::paths::homeFolder(), "kelto-cache/gpu3d/prefix/lib/") + libraryName);
    list.push_back(std::string("/usr/local/lib/") + libraryName);
    list.push_back(libraryName);
    return list;
  }();
  return paths;
}

// A returned text means refused and an empty optional means allowed, so a caller tests for a value
// to skip the path.
std::optional<std::string> refusal(const std::string& path) {
  if (path == libraryName) return std::nullopt;  // the system loader's own search
  if (path.empty() || path[0] != '/') return "not an absolute path";
  struct stat st;
  // stat follows symbolic links, so type, owner and mode below are those of the target.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // the loader says why
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "not owned by root or the user";
  // Mode 0664 is refused for its group bit; 0644 passes.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return "writable by group or others";
  return std::nullopt;
}

std::optional<Found> probe(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (refusal(path)) continue;
    // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later, and
    // RTLD_LAZY puts off resolving its functions until they are called.
    void* handle = ::dlopen(path.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) continue;
    Found found{path, {}, {}};
    for (const auto& name : requiredSymbols) {
      if (!::dlsym(handle, name.c_str())) found.missing.push_back(name);
    }
    for (const auto& name : optionalSymbols) {
      if (!::dlsym(handle, name.c_str())) found.optionalMissing.push_back(name);
    }
    ::dlclose(handle);
    // The first library that opens settles the result even when symbols are missing; later paths
    // are not tried, and usable tells whether the find will do.
    return found;
  }
  return std::nullopt;
}

}  // namespace VirglRendererProbe

namespace {

template <class Fn>
Fn resolve(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

// A std::function over a C entry point, or an empty one when the symbol is absent.
template <class Function, class Fn>
Function bind(void* handle, const char* name) {
  Fn fn = resolve<Fn>(handle, name);
  if (!fn) return {};
  // The lambda copies just the function pointer and does not hold the library open, so calling it
  // after dlclose would jump into unmapped code.
  return Function([fn](auto... args) { return fn(args...); });
}

}  // namespace

// Looks up all the required names before binding, so one error lists everything missing instead of
// the first gap. The handle is neither closed nor stored, on success or on failure.
std::variant<VirglSymbols, VirglBackendError> VirglSymbols::load(void* handle) {
  using namespace VirglABI;
  std::vector<std::string> missing;
  for (const auto& name : VirglRendererProbe::requiredSymbols) {
    if (!::dlsym(handle, name.c_str())) missing.push_back(name);
  }
  if (!missing.empty()) return VirglBackendError::missingSymbols("", std::move(missing));
  VirglSymbols s;
  s.initRenderer = bind<decltype(s.initRenderer), InitFn>(handle, "virgl_renderer_init");
  // Not among requiredSymbols, so it can be empty, as can createFence, resourceGetMapInfo,
  // ctxDetachResource, poll and contextPoll. Calling an empty std::function throws
  // std::bad_function_call, so test these before use.
  s.cleanup = bind<decltype(s.cleanup), CleanupFn>(handle, "virgl_renderer_cleanup");
  s.getCapSet = bind<decltype(s.getCapSet), GetCapSetFn>(handle, "virgl_renderer_get_cap_set");
  s.fillCaps = bind<decltype(s.fillCaps), FillCapsFn>(handle, "virgl_renderer_fill_caps");
  s.contextCreateWithFlags = bind<decltype(s.contextCreateWithFlags), ContextCreateWithFlagsFn>(
      handle, "virgl_renderer_context_create_with_flags");
  s.contextDestroy = bind<decltype(s.contextDestroy), ContextDestroyFn>(
      handle, "virgl_renderer_context_destroy");
  s.submitCmd = bind<decltype(s.submitCmd), SubmitCmdFn>(handle, "virgl_renderer_submit_cmd");
  s.contextCreateFence = bind<decltype(s.contextCreateFence), ContextCreateFenceFn>(
      handle, "virgl_renderer_context_create_fence");
  s.createFence =
      bind<decltype(s.createFence), CreateFenceFn>(handle, "virgl_renderer_create_fence");
  s.resourceCreateBlob = bind<decltype(s.resourceCreateBlob), ResourceCreateBlobFn>(
      handle, "virgl_renderer_resource_create_blob");
  s.resourceMap = bind<decltype(s.resourceMap), ResourceMapFn>(handle, "virgl_renderer_resource_map");
  s.resourceUnmap =
      bind<decltype(s.resourceUnmap), ResourceUnmapFn>(handle, "virgl_renderer_resource_unmap");
  s.resourceGetMapInfo = bind<decltype(s.resourceGetMapInfo), ResourceGetMapInfoFn>(
      handle, "virgl_renderer_resource_get_map_info");
  s.ctxAttachResource = bind<decltype(s.ctxAttachResource), CtxAttachResourceFn>(
      handle, "virgl_renderer_ctx_attach_resource");
  s.ctxDetachResource = bind<decltype(s.ctxDetachResource), CtxDetachResourceFn>(
      handle, "virgl_renderer_ctx_detach_resource");
  s.resourceUnref =
      bind<decltype(s.resourceUnref), ResourceUnrefFn>(handle, "virgl_renderer_resource_unref");
  s.poll = bind<decltype(s.poll), PollFn>(handle, "virgl_renderer_poll");
  s.contextPoll = bind<decltype(s.contextPoll), ContextPollFn>(handle, "virgl_renderer_context_poll");
  return s;
}

}  // namespace davoz
