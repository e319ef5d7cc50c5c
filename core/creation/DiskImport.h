#pragma once
// Recognises foreign disk images by their bytes, finds the disk file inside the package folders
// of other virtualisation products, measures it, and converts it into a sparse raw image. The
// source is only read. Every operation is synchronous on the caller's thread and throws
// DiskImportError.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/Clock.h"
#include "core/creation/BlockReader.h"
#include "core/creation/CRC32C.h"
#include "core/creation/DiskImageFormat.h"
#include "core/creation/DiskImportError.h"
#include "core/creation/GUID.h"
#include "core/creation/SourceFile.h"

namespace kelto::DiskImport {

// Called on the converting thread with (bytes done, bytes in total); false cancels.
using Progress = std::function<bool(uint64_t done, uint64_t total)>;

// Only the file's bytes count, never its name. An empty file is raw.
DiskImageFormat detectFormat(const std::filesystem::path& url);
// Maps a picked file or package folder (".utm", ".pvm", ".hdd") to the one disk file to read.
std::filesystem::path resolveSource(const std::filesystem::path& url);
DiskImageInfo inspect(const std::filesystem::path& url);
// Writes the destination as "<destination>.part" and moves it into place only when complete
// and synced; a failure or cancellation removes the working file and leaves an existing
// destination as it was. Progress is reported at most every 0.2 s of the given clock, always for
// the first and the last block.
DiskImageInfo convert(const std::filesystem::path& source, const std::filesystem::path& destination,
                      bool overwrite, const Progress& progress = nullptr,
                      base::Clock& clock = base::HostClock::shared());

// The format's reader over an open file; only for qcow2, vhdx and parallels.
std::shared_ptr<BlockReader> makeReader(DiskImageFormat format, std::shared_ptr<SourceFile> file);

}  // namespace kelto::DiskImport
