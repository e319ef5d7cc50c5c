// Hostile suspend state through the state reader into each device's restore. Beyond "no crash",
// a restore must refuse what it cannot use before it changes anything: whenever restoring throws,
// the device saves the same bytes it saved before. A payload that is accepted must come back out
// of a second fresh device unchanged once it has been saved, and the device must survive resuming
// from it.
//
// Input: byte 0 picks the device (low 5 bits, modulo the table) and whether to resume (bit 7);
// three bytes (little-endian) give the length of a first payload, restored into a fresh device, whose state (if
// accepted) is then the one a second payload, the rest of the input, is restored over.
//
// Seeds: run with KELTO_WRITE_SEEDS=<folder> and the harness writes, for every device, its fresh
// and its driven state as inputs, then exits (the build does this after linking).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include "vmm/assembly/fuzz/FuzzDevices.h"
#include "vmm/snapshot/Snapshotable.h"
#include "vmm/snapshot/SuspendError.h"

using namespace davoz;
using namespace davoz::fuzz;

namespace {

std::vector<uint8_t> save(Snapshotable& d) {
  StateWriter w;
  d.snapshotSave(w);
  return w.data;
}

const std::string kTag = "dev:0@0:fuzz";

// Restores `payload` as the machine does; true when it was accepted. A refusal must leave the
// saved state as it was.
bool restoreChecked(Snapshotable& d, std::span<const uint8_t> payload) {
  const auto before = save(d);
  try {
    restoreSnapshotSection(d, kTag, d.snapshotVersion(), payload);
  } catch (const SuspendError& e) {
    const auto after = save(d);
    if (after != before) {
      size_t at = 0;
      while (at < before.size() && at < after.size() && before[at] == after[at]) ++at;
      std::fprintf(stderr, "refused with \"%s\"; saves differ from byte %zu (%zu, then %zu bytes)\n",
                   e.what(), at, before.size(), after.size());
      check(false, "a refused restore changed the device");
    }
    return false;
  }
  return true;
}

void writeSeeds(const char* folder) {
  std::filesystem::create_directories(folder);
  for (size_t k = 0; k < kinds().size(); ++k) {
    for (int driven = 0; driven < 2; ++driven) {
      auto rig = rigFor(k);
      if (driven) kinds()[k].exercise(*rig);
      const auto state = save(*rig->device);
      // The driven state both as the first payload (with the fresh one over it) and the second.
      const auto fresh = save(*rigFor(k)->device);
      const auto& first = driven ? state : fresh;
      const auto& second = driven ? fresh : state;
      if (first.size() > 0xFF'FFFF) continue;
      std::vector<uint8_t> input{static_cast<uint8_t>(k | (driven ? 0x80 : 0)),
                                 static_cast<uint8_t>(first.size()),
                                 static_cast<uint8_t>(first.size() >> 8),
                                 static_cast<uint8_t>(first.size() >> 16)};
      input.insert(input.end(), first.begin(), first.end());
      input.insert(input.end(), second.begin(), second.end());
      std::ofstream(std::filesystem::path(folder) /
                    (std::string(kinds()[k].name) + (driven ? "-driven" : "-fresh")),
                    std::ios::binary)
          .write(reinterpret_cast<const char*>(input.data()),
                 static_cast<std::streamsize>(input.size()));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  makeFiles("device-restore");
  if (const char* folder = std::getenv("KELTO_WRITE_SEEDS")) {
    writeSeeds(folder);
    std::exit(0);
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const size_t kind = (data[0] & 0x1F) % kinds().size();
  const bool resume = (data[0] & 0x80) != 0;
  const size_t firstSize =
      std::min<size_t>(size - 4, data[1] | size_t{data[2]} << 8 | size_t{data[3]} << 16);
  std::span<const uint8_t> first(data + 4, firstSize);
  std::span<const uint8_t> second(data + 4 + firstSize, size - 4 - firstSize);

  auto rig = rigFor(kind);
  if (!restoreChecked(*rig->device, first)) return 0;
  restoreChecked(*rig->device, second);
  // Whatever was accepted last saves bytes that a fresh device takes back unchanged.
  const auto state = save(*rig->device);
  auto again = rigFor(kind);
  try {
    restoreSnapshotSection(*again->device, kTag, again->device->snapshotVersion(), state);
  } catch (const SuspendError&) {
    check(false, "a saved state was refused");
  }
  check(save(*again->device) == state, "a restored state saved differently");
  if (resume) rig->device->snapshotResumed();
  return 0;
}
