// The snapshot list of a VM with 500 snapshots: loading it and showing the manager window for the
// first time (offscreen), against reading the same snapshot metadata with jq.
#include <benchmark/benchmark.h>
#include <glob.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "base/testing/ScratchDir.h"
#include "core/library/SnapshotInfo.h"
#include "core/library/VMBundle.h"
#include "core/library/VMSnapshot.h"
#include "platform/defaults/DefaultsStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Process.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "platform/ui/Application.h"
#include "tavrin/snapshots/SnapshotManager.h"

namespace {

namespace fs = std::filesystem;
constexpr int kSnapshots = 500;

// A bundle whose snapshots form a chain of 500 with a few branches, each with its metadata.
struct Library {
  // Declared before the bundle, which is built on a path inside it, so the directory outlives the
  // bundle at destruction.
  base::testing::ScratchDir dir{"tavrin-bench"};
  kelto::VMBundle bundle;
  Library() {
    kelto::VMConfig config;
    config.name = "Tezgah";
    bundle = kelto::VMBundle(dir.path() + "/Tezgah.vm", config);
    bundle.save();
    auto start = std::chrono::system_clock::from_time_t(1700000000);
    std::optional<std::string> parent;
    for (int i = 0; i < kSnapshots; ++i) {
      // One hour apart, so dates rise strictly with the index.
      auto date = start + std::chrono::hours(i);
      std::string name = kelto::VMSnapshot::folderName(date, i % 7 == 0 ? "-otomatik" : "");
      fs::create_directories(bundle.snapshotsURL() + "/" + name);
      kelto::SnapshotInfo info;
      if (i % 3 == 0) info.displayName = "Görüntü " + std::to_string(i);
      info.notes = "not " + std::to_string(i);
      info.createdAt = date;
      info.parent = parent;
      info.save(bundle.snapshotsURL() + "/" + name);
      // Example: 9 is saved with parent 8 but does not become the parent itself, so 10 also hangs
      // off 8 and 9 stays a leaf. The same happens at 19, 29 and so on.
      if (i % 10 != 9) parent = name;  // every tenth one branches off its parent's sibling
    }
  }
};

Library& library() {
  // Built on the first call and shared by both benchmarks. Each calls it before its timed loop, so
  // writing the 500 snapshots is not measured.
  static Library lib;
  return lib;
}

void BM_ManagerLoadAndFirstDisplay(benchmark::State& state) {
  // The benchmark library may call this function several times while it settles on an iteration
  // count; the static initialiser makes the setup run once, before the first window exists.
  static const bool offscreen = [] {
    testkit::UIDriver::useOffscreenPlatform();
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    return true;
  }();
  (void)offscreen;
  runloop::TestLoop loop;
  auto& lib = library();
  for (auto _ : state) {
    // A new controller per iteration, so loading is measured each time and not just the first. The
    // callbacks report a stopped VM and drop change messages.
    auto m = tavrin::SnapshotManagerWindowController::make(lib.bundle, [] { return false; },
                                                           [](const std::string&) {});
    m->showWindow();
    ui::NSApplication::shared().pump();
    benchmark::DoNotOptimize(m->outline->rows().size());
    // Closing lies inside the timed loop, so its cost counts too.
    m->window()->close();
  }
  // The extra row is the present state, listed beside the snapshots.
  state.counters["rows"] = double(kSnapshots + 1);
}
BENCHMARK(BM_ManagerLoadAndFirstDisplay)->Unit(benchmark::kMillisecond);

void BM_JqReadsTheSameMetadata(benchmark::State& state) {
  auto& lib = library();
  glob_t g{};
  ::glob((lib.bundle.snapshotsURL() + "/*/snapshot.json").c_str(), 0, nullptr, &g);
  proc::Spec spec;
  spec.executable = "/usr/bin/jq";
  // -s gathers all files into one array, from which map keeps the four fields that Library fills
  // in.
  spec.arguments = {"-s", "map({displayName, notes, createdAt, parent})"};
  for (size_t i = 0; i < g.gl_pathc; ++i) spec.arguments.push_back(g.gl_pathv[i]);
  globfree(&g);
  spec.output = proc::Stream::pipe();
  for (auto _ : state) {
    // Every iteration starts a new process, so the time includes jq's startup as well as its
    // parsing.
    auto r = proc::runAndWait(spec);
    if (!r.termination.succeeded()) state.SkipWithError("jq failed");
    benchmark::DoNotOptimize(r.output.size());
  }
}
BENCHMARK(BM_JqReadsTheSameMetadata)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
