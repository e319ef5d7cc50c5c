#pragma once
// The control pipe named by HV_CONTROL carries keys, pause, suspend and guest program runs, so
// the runner listens only on a pipe that no one else can have placed or write to: a FIFO (not
// reached through a symbolic link) owned by the runner's user, without group or other write bits.
// The check is made on the opened descriptor, so the path cannot be swapped between check and
// use.
#include <string>

namespace davoz::ControlFIFOPath {

// Why the runner will not listen on `path` ("yok", "sembolik bağ", "FIFO değil, normal dosya",
// "başka bir kullanıcının", "grup ya da başkaları yazabilir (izinler 0666)", ...), or empty when
// it would.
std::string problem(const std::string& path);

// The line the runner logs when it will not listen on `path`, with the reason as it stands now.
std::string refusal(const std::string& path);

// Creates the FIFO with mode 0600 when nothing exists at `path` (a dangling symbolic link counts
// as something); whether that worked shows in the check that follows.
void createIfMissing(const std::string& path);

// Opens `path` for reading and writing without blocking and without following a symbolic link,
// and checks the opened file as described above; -1 when the path is refused. The caller owns
// the descriptor (and may clear O_NONBLOCK).
int openForListening(const std::string& path);

// The same check, without keeping the descriptor.
bool isFIFO(const std::string& path);

}  // namespace davoz::ControlFIFOPath
