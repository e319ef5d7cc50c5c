// The control center over a library of 200 VMs: a reload (list the bundles, parse their
// configurations, build and lay out the cards) and the list's filtering per keystroke, beside
// listing and parsing the same configuration files with jq.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>

#include "core/library/VMStore.h"
#include "platform/defaults/UserDefaults.h"
#include "platform/proc/Process.h"
#include "platform/runloop/TestLoop.h"
#include "platform/testkit/UIDriver.h"
#include "tavrin/ControlCenter.h"

namespace {

namespace fs = std::filesystem;

struct Library {
  std::string root;
  Library() {
    // mkdtemp writes the final name over the Xs, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tavrin-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    kelto::VMStore store(root, nullptr, kelto::VMStore::systemTrash());
    for (int i = 0; i < 200; ++i) {
      // Multiples of 3 get the Ubuntu name: i = 0, 3, ..., 198 gives 67 of them, and the other 133
      // are Windows.
      kelto::VMConfig config("VM " + std::to_string(i) + (i % 3 ? " Windows" : " Ubuntu"), 2, 4096, "disk.raw",
                             "vars.fd", {}, kelto::VMNetworkMode::none, {});
      kelto::VMBundle(root + "/" + config.name + ".vm", config).save();
    }
  }
  ~Library() { fs::remove_all(root); }
};

// Members are destroyed in reverse order: the control center goes first, then the library deletes
// its folder, and the loop goes last.
struct Fixture {
  runloop::TestLoop loop;
  Library library;
  std::shared_ptr<tavrin::ControlCenter> control;
  Fixture() {
    testkit::UIDriver::useOffscreenPlatform();
    UserDefaults::setSharedStore(std::make_shared<defaults::MemoryStore>());
    auto prefs = std::make_shared<kelto::AppPreferences>(
        std::make_shared<UserDefaults>(std::make_shared<defaults::MemoryStore>(), "bench"));
    tavrin::ControlCenterServices services;
    // The services give fixed answers. The cast comes before the shift because 1 << 40 does not
    // fit a 32-bit int.
    services.freeSpace = [](const std::string&) { return std::optional<int64_t>(int64_t(1) << 40); };
    services.diskUsers = [](const std::string&) { return std::vector<int32_t>{}; };
    services.log = [](const std::string&) {};
    control = tavrin::ControlCenter::make(kelto::VMStore(library.root, nullptr, kelto::VMStore::systemTrash()),
                                          "/nonexistent/pivla", prefs, false, services);
  }
};

Fixture& fixture() {
  // Built on the first call and kept until exit. Each benchmark calls this ahead of its timed
  // loop, so writing the 200 bundles is not measured.
  static Fixture f;
  return f;
}

void BM_ReloadWithCards(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    f.control->reload();
    benchmark::DoNotOptimize(f.control->cards().size());
  }
  state.counters["cards"] = double(f.control->cards().size());
}
BENCHMARK(BM_ReloadWithCards)->Unit(benchmark::kMillisecond);

void BM_FilterPerKeystroke(benchmark::State& state) {
  auto& f = fixture();
  const std::string word = "ubuntu";
  // The prefix length i % 7 runs 0, 1, ..., 6, so the searches are "", "u", "ub" up to "ubuntu",
  // and i = 7 clears the text again.
  size_t i = 0;
  for (auto _ : state) {
    // Typing the word one letter after the other, then clearing it.
    f.control->setSearchText(word.substr(0, i % (word.size() + 1)));
    ++i;
  }
}
BENCHMARK(BM_FilterPerKeystroke)->Unit(benchmark::kMillisecond);

void BM_JqListAndParse(benchmark::State& state) {
  auto& f = fixture();
  proc::Spec spec;
  spec.executable = "/bin/sh";
  // With sh -c, the argument after the script becomes $0. Quoting it protects the folder path,
  // while the unquoted * still expands to the bundles. The time measured includes starting the
  // shell and jq.
  spec.arguments = {"-c", "jq -c '{name, cpus, memoryMB, isoPaths}' \"$0\"/*.vm/config.json", f.library.root};
  spec.output = proc::Stream::pipe();
  for (auto _ : state) benchmark::DoNotOptimize(proc::runAndWait(spec).output.size());
}
BENCHMARK(BM_JqListAndParse)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
