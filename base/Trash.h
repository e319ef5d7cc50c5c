#pragma once
// Moving files and folders to the desktop's trash, as the freedesktop.org trash specification
// lays it out: the item is renamed into "<trash>/files/<unique name>" and described by
// "<trash>/info/<unique name>.trashinfo", so file managers list it and can put it back. Items on
// the home trash's volume go to "$XDG_DATA_HOME/Trash"; items on another volume go to that
// volume's "$topdir/.Trash/$uid" (when the administrator made it) or "$topdir/.Trash-$uid".
// Nothing is ever copied or deleted: an item that cannot be renamed into a trash stays where it
// is and the call fails.
#include <chrono>
#include <map>
#include <string>

namespace base::Trash {

// $XDG_DATA_HOME when it is an absolute path, else "$HOME/.local/share".
std::string dataHome(const std::map<std::string, std::string>& env);
std::string dataHomeOfProcess();

// Moves `path` into a trash and returns its new path. `now` is written as the deletion date, in
// local time. Throws std::system_error.
std::string trashItem(const std::string& path, const std::string& dataHome,
                      std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace base::Trash
