// Server cost of single requests, without a kernel in the loop: what the file server itself
// spends per LOOKUP, CREATE, SETATTR, GETXATTR, READ and WRITE on a folder of 20 entries.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstring>
#include <memory>
#include <string>

#include "base/testing/ScratchDir.h"
#include "vmm/sharedfs/ShareFS.h"
#include "vmm/sharedfs/tests/ShareTestSupport.h"

namespace {

using davoz::FUSE::Op;
using davoz::testing::Body;
using davoz::testing::request;

struct Setup {
  // dir is declared before fs, so the server is destroyed while the folder object still exists;
  // keep that order.
  base::testing::ScratchDir dir{"sharefs-ops"};
  std::unique_ptr<davoz::ShareFS> fs;
  uint64_t folder = 0;  // node of the folder "d"
  uint64_t file = 0;    // node of d/f0 (1 MiB)
  uint64_t fh = 0;      // read-write handle of d/f0

  // The files are written before the server starts, and each later step needs the number the one
  // before returned: the node of "d", then that of "f0", then an open handle. All of it runs
  // before the timed loop.
  Setup() {
    for (int i = 0; i < 20; ++i)
      davoz::testing::writeFile(dir / ("d/f" + std::to_string(i)), i == 0 ? std::string(1 << 20, 'x') : "x");
    fs = std::make_unique<davoz::ShareFS>(
        std::vector<davoz::ShareSpec>{davoz::ShareSpec("s", dir.path(), false)}, 1 << 20,
        [](const std::string&) {});
    // Node 2 stands for the folder of the single share here; node 1 is the FUSE root above it.
    folder = lookup(2, "d");
    file = lookup(folder, "f0");
    auto r = davoz::testing::decode(fs->handle(request(Op::open, file, Body().u32(O_RDWR).u32(0).w.data())));
    fh = r.at<uint64_t>(0);
  }
  // An entry reply begins with the node number, hence offset 0.
  uint64_t lookup(uint64_t parent, const std::string& name) {
    return davoz::testing::decode(fs->handle(request(Op::lookup, parent, Body().name(name).w.data())))
        .at<uint64_t>(0);
  }
};

// Replays one request built beforehand, so only handle() is timed. Replies are not decoded, which
// means an error reply is timed like any other.
void run(benchmark::State& state, const std::vector<uint8_t>& req, davoz::ShareFS& fs) {
  for (auto _ : state) {
    auto out = fs.handle(req);
    benchmark::DoNotOptimize(out);
  }
}

void BM_LookupExisting(benchmark::State& state) {
  Setup s;
  run(state, request(Op::lookup, s.folder, Body().name("f7").w.data()), *s.fs);
}
// The folder holds only f0 to f19, so this times the failing path.
void BM_LookupMissing(benchmark::State& state) {
  Setup s;
  run(state, request(Op::lookup, s.folder, Body().name("missing").w.data()), *s.fs);
}
void BM_Getattr(benchmark::State& state) {
  Setup s;
  // The flags word is 0, so the request asks by node and the zero handle is not used.
  run(state, request(Op::getattr, s.file, Body().u32(0).u32(0).u64(0).w.data()), *s.fs);
}
void BM_SetattrTimes(benchmark::State& state) {
  Setup s;
  // Only fields named in this mask take effect: access time 1000 and modification time 2000 are
  // set, while the zero size does not truncate the file.
  uint32_t valid = davoz::FUSE::fattrAtime | davoz::FUSE::fattrMtime;
  auto body = Body().u32(valid).u32(0).u64(0).u64(0).u64(0).u64(1000).u64(2000).u64(0).zeros(40);
  run(state, request(Op::setattr, s.file, body.w.data()), *s.fs);
}
void BM_Getxattr(benchmark::State& state) {
  Setup s;
  // A size of 0 asks for the length of the value, not its bytes.
  run(state, request(Op::getxattr, s.file, Body().u32(0).u32(0).name("security.capability").w.data()),
      *s.fs);
}
void BM_CreateUnlink(benchmark::State& state) {
  Setup s;
  auto create = request(Op::create, s.folder,
                        Body().u32(O_WRONLY | O_CREAT | O_TRUNC).u32(0100644).u32(022).u32(0).name("new").w.data());
  auto unlink = request(Op::unlink, s.folder, Body().name("new").w.data());
  // The unlink frees the name so that the next pass creates the file again. The time covers all
  // three requests.
  for (auto _ : state) {
    auto r = davoz::testing::decode(s.fs->handle(create));
    // The handle is known only from the create reply, where it follows the 128-byte entry record,
    // so this request is built inside the loop.
    s.fs->handle(request(Op::release, s.file, Body().u64(r.at<uint64_t>(128)).w.data()));
    benchmark::DoNotOptimize(s.fs->handle(unlink));
  }
}
void BM_Read(benchmark::State& state) {
  Setup s;
  auto size = static_cast<uint32_t>(state.range(0));
  // Offset 0 each time, so even the 1 MiB size can be filled from the 1 MiB file.
  run(state, request(Op::read, s.file, Body().u64(s.fh).u64(0).u32(size).zeros(20).w.data()), *s.fs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}
void BM_Write(benchmark::State& state) {
  Setup s;
  auto size = static_cast<uint32_t>(state.range(0));
  // The size field must equal the length of the data after it. Writing at offset 0 never grows the
  // file past 1 MiB.
  auto body = Body().u64(s.fh).u64(0).u32(size).zeros(20).raw(std::string(size, 'y'));
  run(state, request(Op::write, s.file, body.w.data()), *s.fs);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * size);
}

BENCHMARK(BM_LookupExisting);
BENCHMARK(BM_LookupMissing);
BENCHMARK(BM_Getattr);
BENCHMARK(BM_SetattrTimes);
BENCHMARK(BM_Getxattr);
BENCHMARK(BM_CreateUnlink);
// The largest size equals the transfer limit Setup gives the server.
BENCHMARK(BM_Read)->Arg(4096)->Arg(256 << 10)->Arg(1 << 20);
BENCHMARK(BM_Write)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
