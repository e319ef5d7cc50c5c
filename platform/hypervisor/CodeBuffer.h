#pragma once
// The engine's buffer of translated code, emptied before it fills.
//
// Unicorn 2.0.1 translates into one buffer per engine (1 GiB unless asked otherwise) and frees
// nothing of it until the buffer is emptied whole. Its allocator is meant to empty it when full (flush, then leave
// the execution loop), but this build never makes the buffer's first allocation, so the first
// time the buffer fills it starts again at its beginning without emptying anything: it zeroes
// the buffer and writes new blocks over blocks that its tables, its jump cache and the chained
// jumps of other blocks still reach. A Linux guest that keeps loading modules and starting
// programs (an installer's hardware detection) fills the buffer within minutes; the runner then
// died in the library (a chained jump patched into a zeroed block) or the guest ran on
// overwritten code. After a proper empty the library's own path works.
//
// So the program defines the library's block allocation (`tcg_tb_alloc_aarch64`, reached through
// its procedure linkage table, as in StorePath.h): it watches how far into its buffer each
// engine's blocks reach, and once they pass the limit the vCPU empties the engine's code through
// the library's interface (uc_ctl_flush_tb) when its engine next stops, outside execution.
// Another library build gets the library's own function and no watching.
//
// The library's default buffer is 1 GiB per engine, and an empty writes zeroes over all of it,
// so an engine that was emptied once kept 1 GiB resident (a two-vCPU runner loading modules in
// a loop reached 3.3 GB). The program also defines the library's translator set-up
// (`tcg_exec_init_aarch64`, reached through the library's own pointer to it) to give each
// engine a buffer of kEngineCodeBuffer, and after an empty hands the zeroed pages back to the
// host (they read as zeroes again when touched), so an engine keeps only the code it made since.
#include <cstdint>

namespace hypervisor {

// Whether a block was placed beyond the limit by an engine this thread ran since it last
// asked; asking clears it. Called after each engine run, on the engine's thread.
// Inline, with the initial-exec TLS model: asked after every engine run.
extern constinit thread_local bool tCodeBufferFull [[gnu::tls_model("initial-exec")]];
inline bool takeCodeBufferFull() {
  if (!tCodeBufferFull) [[likely]] return false;
  tCodeBufferFull = false;
  return true;
}

// Each engine's buffer for translated code (bytes), where this program chooses it. A Linux boot
// to its shell leaves 30 to 50 MiB in an engine's buffer (much of it code dropped since, which
// the library reclaims only by emptying); four engines of this size take the 1 GiB that the
// reference emulator shares among all its vCPUs.
inline constexpr uint64_t kEngineCodeBuffer = uint64_t{256} << 20;

// How far into its buffer an engine's blocks may reach before it is emptied (bytes). The
// default leaves a quarter of the buffer for the blocks translated before the engine stops.
uint64_t codeBufferLimit();
void setCodeBufferLimit(uint64_t bytes);
inline constexpr uint64_t kDefaultCodeBufferLimit = kEngineCodeBuffer / 4 * 3;

// Right after the calling thread's engine was emptied (before it translates again): gives the
// buffer's pages back to the host. Returns the bytes handed back (0: buffer not known here).
uint64_t releaseEmptiedCodeBuffer();

// Engines emptied this way in this process, and the bytes of their buffers handed back.
uint64_t codeBufferFlushes();
uint64_t codeBufferReleased();
void noteCodeBufferFlush();

}  // namespace hypervisor
