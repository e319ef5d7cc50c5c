#pragma once
// The engine's buffer of translated code, emptied before it fills.
//
// Unicorn 2.0.1 translates into one buffer per engine (1 GiB) and frees nothing of it until
// the buffer is emptied whole. Its allocator is meant to empty it when full (flush, then leave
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
#include <cstdint>

namespace hypervisor {

// Whether a block was placed beyond the limit by an engine this thread ran since it last
// asked; asking clears it. Called after each engine run, on the engine's thread.
bool takeCodeBufferFull();

// How far into its buffer an engine's blocks may reach before it is emptied (bytes). The
// default leaves room for a quarter of the buffer of this build.
uint64_t codeBufferLimit();
void setCodeBufferLimit(uint64_t bytes);
inline constexpr uint64_t kDefaultCodeBufferLimit = uint64_t{768} << 20;

// Engines emptied this way in this process.
uint64_t codeBufferFlushes();
void noteCodeBufferFlush();

}  // namespace hypervisor
