#pragma once
// A temporary folder for tests, removed with everything in it when the test ends.
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace base::testing {

class ScratchDir {
 public:
  // The folder is /tmp/<prefix>-XXXXXX, readable by every user (tests hand it to other
  // programs, some of which drop privileges).
  explicit ScratchDir(const std::string& prefix = "kelto-test") {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    path_ = tmpl;
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms(0755), ec);
  }
  ~ScratchDir() {
    std::error_code ec;
    // Tests take permissions away; give the owner's back so everything can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec))
        std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace base::testing
