#pragma once
// Whole-file clones that share the source's blocks, and the rename that puts one in place. No
// fall-back to copying data: on a file system that cannot clone the call fails and says so.
// Shared by the VM library and anything else that needs a clone copy; knows no VM types.
#include <string>

namespace kelto {

// Clones `from` into a new file `to`, which must not exist (created exclusively, removed again
// on failure); mode and times follow the source. Throws KeltoCoreError
// "Dosya klonu başarısız: <source name> → <destination> (<system text>)", followed by
// CloneSupport's text when the file system cannot clone.
void cloneFile(const std::string& from, const std::string& to);
// Atomic rename within a volume. Throws KeltoCoreError
// "Geri dönüş yazılamadı: <destination> (<system text>)".
void renameFile(const std::string& from, const std::string& to);
// Replaces `at` by a clone of `of` without ever leaving it half-written: the clone goes to
// ".<name>.geri-donus" beside `at` and is renamed over it.
void replaceWithClone(const std::string& of, const std::string& at);

}  // namespace kelto
