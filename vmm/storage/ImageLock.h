#pragma once
// The lock a disk device holds on its open image for as long as the image is open, so that two
// machines never write one image at once. Two advisory locks on the device's own descriptor,
// both dropped by the kernel when the descriptor closes, at exit or in a crash:
// - an open-file-description record lock over the whole file (write for a writable image, read
//   for a read-only one): the one that decides, since nothing else here takes it;
// - flock (exclusive or shared), so that tools such as flock(1) see the image in use, and the
//   application's background clone warm-up leaves a running machine's image alone.
// A clone warm-up in progress holds the flock for a moment: the device then keeps only the
// record lock rather than refuse or wait.
#include <string>

namespace davoz {

namespace ImageLock {

// The refusal when another open of the image holds a conflicting lock.
std::string refusal(const std::string& path);

// Takes both locks on `fd` (the image at `path`, opened for reading only when `readOnly`).
// Throws HVError::guest with refusal(path) when another open description holds a conflicting
// record lock; a file system without record locks is used unlocked.
void hold(int fd, const std::string& path, bool readOnly);

// Takes the flock again when the device's clone warm-up, which locks and unlocks the same
// descriptor, has dropped it. Never waits, never throws.
void keepFlock(int fd, bool readOnly);

}  // namespace ImageLock

}  // namespace davoz
