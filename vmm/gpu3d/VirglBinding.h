#pragma once
// The boundary with the virglrenderer library, which is loaded at run time and never linked: the
// constants of its interface, the table of entry points resolved by name, the search for the
// library file, a diagnostic probe and the binding's error type.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace davoz {

namespace VirglABI {
// Initialisation flags.
inline constexpr int32_t flagUseEGL = 0x001, flagThreadSync = 0x002, flagUseGLX = 0x004,
                         flagUseSurfaceless = 0x008, flagUseGLES = 0x010,
                         flagUseExternalBlob = 0x020, flagVenus = 0x040, flagNoVirgl = 0x080,
                         flagAsyncFenceCB = 0x100, flagRenderServer = 0x200;
inline constexpr int32_t defaultInitFlags = 0x2C2;  // THREAD_SYNC, VENUS, NO_VIRGL, RENDER_SERVER

// The callback table (version 3): only the two fence callbacks are offered.
inline constexpr int32_t callbacksVersion = 3;
inline constexpr size_t callbacksSize = 72, cbOffVersion = 0, cbOffWriteFence = 8,
                        cbOffWriteContextFence = 48;

inline constexpr uint32_t contextFlagCapsetIDMask = 0xFF;
inline constexpr uint32_t fenceFlagMergeable = 1;

// resource_create_blob's argument block.
inline constexpr size_t blobArgsSize = 48, blobOffResHandle = 0, blobOffCtxID = 4,
                        blobOffBlobMem = 8, blobOffBlobFlags = 12, blobOffBlobID = 16,
                        blobOffSize = 24, blobOffIovecs = 32, blobOffNumIovs = 40;

inline constexpr uint32_t blobMemGuest = 1, blobMemHost3D = 2, blobMemHost3DGuest = 3,
                          blobMemGuestVRAM = 4;
inline constexpr uint32_t blobFlagUseMappable = 1, blobFlagUseShareable = 2,
                          blobFlagUseCrossDevice = 4;
inline constexpr uint32_t mapCacheMask = 0xF;

// The C shapes of the entry points and callbacks.
using InitFn = int (*)(void*, int, void*);
using CleanupFn = void (*)(void*);
using GetCapSetFn = void (*)(uint32_t, uint32_t*, uint32_t*);
using FillCapsFn = void (*)(uint32_t, uint32_t, void*);
using ContextCreateWithFlagsFn = int (*)(uint32_t, uint32_t, uint32_t, const char*);
using ContextDestroyFn = void (*)(uint32_t);
using SubmitCmdFn = int (*)(void*, int, int);
using ContextCreateFenceFn = int (*)(uint32_t, uint32_t, uint32_t, uint64_t);
using CreateFenceFn = int (*)(int, uint32_t);
using ResourceCreateBlobFn = int (*)(const void*);
using ResourceMapFn = int (*)(uint32_t, void**, uint64_t*);
using ResourceUnmapFn = int (*)(uint32_t);
using ResourceGetMapInfoFn = int (*)(uint32_t, uint32_t*);
using CtxAttachResourceFn = void (*)(int, int);
using CtxDetachResourceFn = void (*)(int, int);
using ResourceUnrefFn = void (*)(uint32_t);
using PollFn = void (*)();
using ContextPollFn = void (*)(uint32_t);
using WriteFenceCallback = void (*)(void*, uint32_t);
using WriteContextFenceCallback = void (*)(void*, uint32_t, uint32_t, uint64_t);
}  // namespace VirglABI

class VirglBackendError {
 public:
  enum Case { libraryMissing, symbolMissing, initFailed, noCapsets };

  static VirglBackendError missingLibrary(std::vector<std::string> tried);
  static VirglBackendError missingSymbols(std::string path, std::vector<std::string> symbols);
  static VirglBackendError failedInit(int32_t status, int32_t flags);
  static VirglBackendError withoutCapsets(std::vector<uint32_t> requested);

  Case kind = libraryMissing;
  std::vector<std::string> tried;    // libraryMissing
  std::string path;                  // symbolMissing
  std::vector<std::string> symbols;  // symbolMissing
  int32_t status = 0, flags = 0;     // initFailed
  std::vector<uint32_t> capsets;     // noCapsets

  std::string description() const;
  bool operator==(const VirglBackendError&) const = default;
};

// The library's entry points; optional ones may be empty.
struct VirglSymbols {
  std::function<int32_t(void* cookie, int32_t flags, void* callbacks)> initRenderer;
  std::function<void(void* cookie)> cleanup;
  std::function<void(uint32_t id, uint32_t* maxVersion, uint32_t* maxSize)> getCapSet;
  std::function<void(uint32_t id, uint32_t version, void* destination)> fillCaps;
  std::function<int32_t(uint32_t ctx, uint32_t flags, uint32_t nameLength, const char* name)>
      contextCreateWithFlags;
  std::function<void(uint32_t ctx)> contextDestroy;
  std::function<int32_t(void* buffer, int32_t ctx, int32_t words)> submitCmd;
  std::function<int32_t(uint32_t ctx, uint32_t flags, uint32_t ring, uint64_t fence)>
      contextCreateFence;
  std::function<int32_t(int32_t fence, uint32_t ctx)> createFence;
  std::function<int32_t(const void* args)> resourceCreateBlob;
  std::function<int32_t(uint32_t resource, void** pointer, uint64_t* size)> resourceMap;
  std::function<int32_t(uint32_t resource)> resourceUnmap;
  std::function<int32_t(uint32_t resource, uint32_t* info)> resourceGetMapInfo;
  std::function<void(int32_t ctx, int32_t resource)> ctxAttachResource;
  std::function<void(int32_t ctx, int32_t resource)> ctxDetachResource;
  std::function<void(uint32_t resource)> resourceUnref;
  std::function<void()> poll;
  std::function<void(uint32_t ctx)> contextPoll;

  // From an open library; symbolMissing (with an empty path) names the required entry points
  // that do not resolve.
  static std::variant<VirglSymbols, VirglBackendError> load(void* handle);
};

namespace VirglRendererProbe {

extern const std::vector<std::string> requiredSymbols;
extern const std::vector<std::string> optionalSymbols;

// The library's file name on this platform.
inline constexpr const char* libraryName = "libvirglrenderer.so.1";

// The search list, computed once: the folder beside the executable (when the file is there), the
// user cache prefix, /usr/local/lib, and the bare name for the system loader's own search.
const std::vector<std::string>& defaultPaths();
std::vector<std::string> bundledPaths(const std::optional<std::string>& frameworksDir,
                                      const std::function<bool(const std::string&)>& fileExists);

struct Found {
  std::string path;
  std::vector<std::string> missing, optionalMissing;
  bool operator==(const Found&) const = default;
};
// Found for the first path that opens, nothing when none does. Keeps nothing open.
std::optional<Found> probe(const std::vector<std::string>& paths);
inline bool usable(const std::optional<Found>& result) {
  return result && result->missing.empty();
}

// Why a candidate path must not be loaded, or nothing when it may be: a bare name other than the
// library's own, a relative path, something that is not a regular file, a file owned by someone
// other than root or this user, or one that group or others may write.
std::optional<std::string> refusal(const std::string& path);

}  // namespace VirglRendererProbe

}  // namespace davoz
