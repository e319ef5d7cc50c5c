// Writing the shims of 200 guest applications from nothing (launcher copy, icon family from a
// 256-pixel PNG, Info.plist, manifest) against "cp -a" of the finished folder, which is the
// least any writer of the same files must spend.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "base/testing/ScratchDir.h"
#include "pivla/integration/AppShimSync.h"
#include "platform/graphics/CGBitmapContext.h"
#include "platform/graphics/ImageIO.h"
#include "platform/proc/Process.h"

namespace {

namespace fs = std::filesystem;

// Input shared by both benchmarks: a scratch home, a dummy launcher and 200 entries with encoded
// icons. Building it costs drawing and PNG encoding, so it is done once, outside the timed loops.
// The scratch directory is declared first because the launcher's path lies inside it.
struct Fixture {
  base::testing::ScratchDir home{"shim-bench"};
  std::string launcher;
  std::vector<pivla::AppShimSync::Entry> entries;

  Fixture() {
    launcher = home.path() + "/kelto-winapp";
    // A launcher of a realistic size (2 MiB).
    std::ofstream(launcher, std::ios::binary) << std::string(2 << 20, 'x');
    // The file is created without execute permission, and a launcher has to be executable.
    fs::permissions(launcher, fs::perms(0755));
    for (int i = 0; i < 200; ++i) {
      auto bitmap = graphics::CGBitmapContext::create(256, 256, graphics::PixelLayout::premultipliedBGRA);
      // The colour depends on the index, so no two icons are alike: entry 0 is (0, 255, 90) and
      // entry 199 is (199, 56, 90).
      bitmap->setFillColor(graphics::CGColor::rgb8(uint8_t(i), uint8_t(255 - i), 90));
      bitmap->fillEllipse(CGRect(32, 32, 192, 192));
      auto png = graphics::CGImageDestination::createWithData(graphics::kUTTypePNG);
      png->addImage(bitmap->makeImage());
      png->finalize();
      entries.push_back({davoz::GuestApp{"Uygulama " + std::to_string(i), "shell:AppsFolder\\App" + std::to_string(i),
                                         std::nullopt, std::vector<std::string>{"txt", "doc"}},
                         png->data()});
    }
  }
  // Both the shim folder and the application registry are directed to the scratch directory, so a
  // run leaves the user's own shims and registrations alone.
  std::shared_ptr<pivla::AppShimSync> sync(const std::string& root) {
    pivla::AppShimSync::Options options;
    options.home = home.path();
    options.registry = std::make_shared<workspace::ApplicationRegistry>(home.path() + "/registry");
    return pivla::AppShimSync::make(
        "Bench VM", std::nullopt,
        pivla::IntegrationSettings::fromEnvironment({{"KELTO_WINAPP", launcher}, {"HV_APP_SHIMS_DIR", root}}, home.path()),
        options);
  }
};

// Built on first use and destroyed at program exit. Both benchmarks call this before their loops,
// which keeps the construction out of the measured time.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_ShimSync200(benchmark::State& state) {
  auto& f = fixture();
  int round = 0;
  for (auto _ : state) {
    const std::string root = f.home.path() + "/sync-" + std::to_string(round++);
    auto sync = f.sync(root);
    auto counts = sync->syncNow(f.entries, true, {});
    // The 200 entries and one more shim that the sync writes besides them. A lower count would
    // mean that some shims were skipped and the time covers less work.
    if (counts.first != 201) state.SkipWithError("not every shim was written");
    // Deleting the output is not part of the measurement. The registry goes too, so that the next
    // round starts from nothing as the first did.
    state.PauseTiming();
    fs::remove_all(root);
    fs::remove_all(f.home.path() + "/registry");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ShimSync200)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_CopyFinished200(benchmark::State& state) {
  auto& f = fixture();
  const std::string source = f.home.path() + "/source";
  // Writes the finished folder once before the timed loop; every round then copies this same
  // source.
  f.sync(source)->syncNow(f.entries, true, {});
  int round = 0;
  for (auto _ : state) {
    // A new name each round, because cp -a into an existing directory would place the source
    // inside it instead of making a copy under that name.
    const std::string target = f.home.path() + "/copy-" + std::to_string(round++);
    proc::Spec spec;
    spec.executable = "/bin/cp";
    spec.arguments = {"-a", source, target};
    // Waits for the child to end, so the measured time includes starting the process as well as
    // copying.
    auto end = proc::Child::spawn(spec).wait();
    if (!end.succeeded()) state.SkipWithError("cp -a failed");
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_CopyFinished200)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
