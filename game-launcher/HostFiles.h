#pragma once
// Small host file operations the launcher needs beyond std::filesystem: moving to the user's
// trash, clone-where-possible recursive copies, and dropping an extended attribute from a tree.
//
// The VM library keeps its own clone helpers; these are kept apart only because the launcher
// sits below it. The trash is base's, shared with the library.
#include <filesystem>
#include <string>

namespace gamelauncher::hostfiles {

// Moves the file or folder into the freedesktop trash of the process's data home, or of the
// item's volume when it lies on another file system (base/Trash.h), and returns its new path.
// Throws std::system_error; the item is untouched on failure.
std::filesystem::path moveToTrash(const std::filesystem::path& item);

// Copies `from` (file, folder or symbolic link) to `to`, which must not exist. Regular files are
// cloned (FICLONE) where the file system shares extents and copied otherwise; folders are
// recreated with their permission bits; symbolic links are copied as links. Throws
// std::system_error; what was copied before a failure stays.
void cloneCopy(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the extended attribute `name` from the item and everything below it, not following
// symbolic links. Failures are ignored: the attribute is usually absent.
void removeAttributeRecursively(const std::filesystem::path& root, const std::string& name);

}  // namespace gamelauncher::hostfiles
