#pragma once
// The control pipe's "tools install <path>" and "tools status <path>": each writes one status
// record to the path. Held by the run's session in window mode; none makes the pipe answer
// "unsupported" itself.
//
// Main queue.
#include <string>

namespace pivla {

class ToolsControl {
 public:
  virtual ~ToolsControl() = default;
  // Installs the tools and writes the record to the path when done.
  virtual void install(const std::string& path) = 0;
  // Probes the tools state and writes the record to the path.
  virtual void status(const std::string& path) = 0;
};

}  // namespace pivla
