/*
 * Turns the word a user typed into one VM by trying looser and looser matches, returning at the
 * first that fits. The listed bundles are searched by name and folder, the disk is consulted only
 * for a query that looks like a path, and a query that fits nothing ends in a CLIError.
 */
#include "core/cli/CLIResolvers.h"

#include <filesystem>

#include "core/cli/CLIError.h"
#include "core/cli/CLIText.h"
#include "core/library/LibraryText.h"
#include "base/PathRules.h"

namespace kelto {

VMBundle CLIVMResolver::resolve(const std::string& query, const std::vector<VMBundle>& bundles,
                                const std::function<bool(const std::string&)>& fileExists) {
  for (const auto& b : bundles)
    if (b.config.name == query) return b;

  std::string lower = text::lowercased(query);
  const VMBundle* only = nullptr;
  int matches = 0;
  for (const auto& b : bundles)
    if (text::lowercased(b.config.name) == lower) {
      only = &b;
      ++matches;
    }
  // Two names that differ only in case, such as "Dev" and "dev" for the query "DEV", give two
  // matches, so neither is picked and the search goes on with the folder names.
  if (matches == 1) return *only;

  for (const auto& b : bundles) {
    std::string folder = base::paths::lastComponent(b.url);
    if (folder.ends_with(".vm")) folder.resize(folder.size() - 3);
    if (folder == query) return b;
  }

  if (query.find('/') != std::string::npos || query.ends_with(".vm")) {
    std::string folder = clitext::standardizedPath(base::paths::expandTilde(query));
    // Both sides are standardized first, so different spellings of one path can meet. A listed
    // bundle is returned as it stands, without loading it again.
    for (const auto& b : bundles)
      if (clitext::standardizedPath(b.url) == folder) return b;
    std::string config = base::paths::append(folder, VMBundle::configFileName);
    if (fileExists(config)) {
      try {
        VMBundle outside = VMBundle::load(folder);
        outside.url = folder;
        return outside;
      } catch (const std::exception&) {
        // An unreadable or undecodable configuration names no VM.
      }
    }
  }

  std::string message = "VM bulunamadı: " + query;
  if (bundles.empty()) {
    message += " (hiç VM yok)";
  } else {
    message += " (var olanlar: ";
    for (size_t i = 0; i < bundles.size(); ++i) message += (i ? ", " : "") + bundles[i].config.name;
    message += ")";
  }
  throw CLIError(CLIExit::notFound, message);
}

}  // namespace kelto
