#pragma once
// Files in folders that other processes can write (request and record folders): a reader takes
// only regular files of this user, opened without following a link, and never more than a limit;
// a writer creates its temporary file exclusively and renames it into place.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace davoz::ownedfiles {

// The file's bytes when it is a regular file owned by the effective user, reached without
// following a final symbolic link, and at most `maxBytes` long; nothing otherwise.
std::optional<std::string> read(const std::string& path, size_t maxBytes);

// Writes `data` to `folder`/`base` + `tmpExtension` (created exclusively, never through a link)
// and renames it to `folder`/`base` + `finalExtension`. Throws std::system_error; a temporary file
// left by a failed rename stays. The folder is created (mode 0700 for new folders) first.
// With `noReplace`, an existing final file is left alone: the temporary file is removed and the
// error is EEXIST.
std::string writeThenRename(const std::string& folder, const std::string& base, std::string_view data,
                            const std::string& tmpExtension, const std::string& finalExtension,
                            bool noReplace = false);

// The names in a folder (no "." or ".."), in listing order; empty when it cannot be listed.
std::vector<std::string> list(const std::string& folder);

// Creates `path` and its missing parents; throws std::system_error.
void createFolders(const std::string& path);

// A new random UUID in its standard upper-case text form.
std::string uuidString();

}  // namespace davoz::ownedfiles
