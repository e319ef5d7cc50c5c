#pragma once
// Turning the word a user typed into exactly one VM, with a fixed order of precedence between
// the ways of naming it.
#include <functional>
#include <string>
#include <vector>

#include "core/library/VMBundle.h"

namespace kelto {

struct CLIVMResolver {
  // Exact name, then name ignoring case (when unique), then folder name, then a path (when the
  // query holds "/" or ends in ".vm"), which may also reach a VM outside the store. Throws
  // CLIError (notFound) listing the store's VMs.
  static VMBundle resolve(const std::string& query, const std::vector<VMBundle>& bundles,
                          const std::function<bool(const std::string&)>& fileExists);
};

}  // namespace kelto
