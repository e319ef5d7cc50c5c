#pragma once
// Blocks translated for a parallel context, so that engines may execute at the same time.
//
// The library translates exclusive stores, CAS/CASP and the LSE atomics into host atomic
// operations, and guest barriers into host barriers, only for blocks whose compile flags carry
// its "parallel" flag. This build never sets it: the flags every lookup and translation asks
// for come from an inline function that returns 0. The program therefore defines two of the
// library's routines in its place (reached through its linkage table, as for the store path):
// - the block translation (tb_gen_code_aarch64) adds the flag while the calling thread
//   translates for a parallel engine, so the translator and the code generator both see it;
// - the code generation (tcg_gen_code_aarch64), which runs after the translator and before the
//   block is entered into the library's tables, takes the flag off the block again, once the
//   block's code is made. The block is then filed and found with the flags every lookup asks
//   for (the jump cache and the hash table compare them), as any other block.
// Relied on: version 2.0.1 and the block's layout there (PC at offset 0, compile flags at 24),
// checked on every block (a block that does not match keeps its flags and is never found
// again: translated anew each time, still correct) and once in a scratch engine, whose
// exclusive increments in a loop left through an indirect branch must all land and be
// translated a handful of times only. Without that, parallelTranslationAvailable() is false
// and the VM keeps its vCPUs taking turns.
#include <cstdint>

namespace hypervisor {

// Whether blocks can be translated for a parallel context here (checked once per process).
bool parallelTranslationAvailable();

// Blocks the calling thread translates from now on are for a parallel context (or not).
// Inline, with the initial-exec TLS model: set before every engine start.
extern constinit thread_local bool tParallelTranslation [[gnu::tls_model("initial-exec")]];
inline void setParallelTranslation(bool on) { tParallelTranslation = on; }

// Blocks translated for a parallel context so far, and how many of them did not match the
// layout relied on (both for the tests).
uint64_t parallelBlocks();
uint64_t parallelMismatches();

}  // namespace hypervisor
