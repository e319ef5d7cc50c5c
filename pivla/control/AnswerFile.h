#pragma once
// Files written at paths another process chose (through the control pipe): never through a
// symbolic link, mode 0600, and under a temporary name renamed into place so the reader never
// sees half a file.
#include <string>
#include <string_view>

namespace pivla::AnswerFile {

// Writes `bytes` to `path` + ".part" (a fresh file) and renames it to `path`; false when any
// step fails (the ".part" file is then removed).
bool writeReplacing(const std::string& path, std::string_view bytes);
// Creates or replaces `path` directly with `bytes`; a symbolic link at the path is removed
// rather than followed.
bool writeDirect(const std::string& path, std::string_view bytes);
// Writes `bytes` into the named pipe at `path` when a reader holds it open; false otherwise.
// Never blocks, never creates anything and never writes into what is not a pipe (a file or a
// link planted at the path is left alone). Up to the pipe's atomic size the reader gets the
// bytes in one piece.
bool writeToListeningPipe(const std::string& path, std::string_view bytes);

}  // namespace pivla::AnswerFile
