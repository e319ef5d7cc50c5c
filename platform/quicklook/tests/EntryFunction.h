#pragma once
// Calls an extension's exported entry function outside a host, as a user starting the bundle's
// executable by hand would, and captures what it writes to standard error.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include "base/testing/ScratchDir.h"

namespace quicklook::testing {

// The entry's status and standard error; nothing when the library or the symbol is missing.
inline std::optional<std::pair<int, std::string>> runEntryFunction(const std::string& library,
                                                                   const char* symbol) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::nullopt;
  auto entry = reinterpret_cast<int (*)()>(dlsym(handle, symbol));
  if (!entry) return std::nullopt;
  base::testing::ScratchDir out("ql-entry");
  const std::string path = out / "stderr";
  int saved = dup(STDERR_FILENO);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(fd, STDERR_FILENO);
  int status = entry();
  dup2(saved, STDERR_FILENO);
  close(fd);
  close(saved);
  std::ifstream in(path, std::ios::binary);
  return std::make_pair(status, std::string(std::istreambuf_iterator<char>(in), {}));
}

}  // namespace quicklook::testing
