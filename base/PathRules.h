#pragma once
// Path texts: the user's home folder, tilde expansion, joining and splitting components. Pure
// text operations; nothing is resolved on disk.
#include <optional>
#include <string>
#include <string_view>

namespace base::paths {

// $HOME when set and not empty, else the password database's entry of the current user.
std::string homeFolder();
// "~" and "~/..." become the home folder; "~user/..." that user's home folder; anything else,
// and a tilde naming an unknown user, stays as it is.
std::string expandTilde(const std::string& path);
// `folder` + "/" + `component`, without doubling a slash at the end of `folder`.
std::string append(const std::string& folder, std::string_view component);
// The last component ("a/b.vm/" gives "b.vm").
std::string lastComponent(const std::string& path);
// Everything before the last component ("/a/b" gives "/a", "b" gives ".").
std::string parent(const std::string& path);

}  // namespace base::paths
