#pragma once
// Chooses and builds the renderer of the 3D layer. Never fails: anything wrong on the way to
// virglrenderer falls back to the loopback renderer, so the machine starts without 3D.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/Log.h"
#include "vmm/gpu3d/GPU3DRenderer.h"
#include "vmm/gpu3d/VirglBinding.h"
#include "vmm/machine/MMIODevice.h"

namespace davoz::GPU3DRendererFactory {

struct OpenedLibrary {
  std::string path;
  VirglSymbols symbols;
};
using OpenResult = std::variant<OpenedLibrary, VirglBackendError>;
using Opener = std::function<OpenResult(const std::vector<std::string>& paths)>;

// Opens the first candidate that loads and binds its entry points. A candidate that fails the
// file safety check is skipped with its reason, like one the loader cannot open.
OpenResult openLibrary(const std::vector<std::string>& paths);

// HV_GPU3D_VIRGL_FLAGS: decimal or 0x-prefixed hexadecimal signed 32-bit; nothing otherwise.
std::optional<int32_t> parseFlags(const std::string& text);

// `memory` is held weakly by the back end's guest-memory translator. The back end's own lines go
// to `backendLog` as "[gpu3d] virgl: " lines.
std::shared_ptr<GPU3DRenderer> make(const GPU3DConfig& config,
                                    const std::shared_ptr<GuestMemory>& memory,
                                    int64_t hostPageSize, const Opener& open,
                                    const std::shared_ptr<base::Logger>& log,
                                    std::shared_ptr<base::Logger> backendLog = base::Logger::processShared());

}  // namespace davoz::GPU3DRendererFactory
