// The virglrenderer back end over a stand-in library: construction, contexts, submits, blobs and
// their mappings, fences and the poll thread.
#include <gtest/gtest.h>

#include <thread>

#include "vmm/gpu3d/VirglRendererBackend.h"
#include "vmm/gpu3d/tests/FakeVirgl.h"

namespace davoz::gpu3dtest {
namespace {

using Backend = VirglRendererBackend;

// Builds a back end over FakeVirgl and records what comes out of it: log lines, retired fences
// and, in the fake, the library calls. The member order matters: backend is destroyed before
// retired, lines and fake, all of which its teardown may still reach. The callbacks capture this,
// so a rig must stay where it was built.
struct BackendRig {
  FakeVirgl fake;
  std::vector<std::string> lines;
  std::vector<std::tuple<uint32_t, std::optional<uint8_t>, uint64_t>> retired;
  std::shared_ptr<Backend> backend;

  // Asks for capset 4 alone. On failure backend stays null and the error is in the returned
  // variant. On success the variant holds a second reference, so a test that wants backend.reset()
  // to destroy the back end must not keep the result.
  std::variant<std::shared_ptr<Backend>, VirglBackendError> build(
      int32_t flags = VirglABI::defaultInitFlags, int64_t page = 4096, bool optional = true,
      std::optional<std::chrono::nanoseconds> poll = std::nullopt,
      Backend::GuestMemoryTranslator memory = nullptr) {
    // With optional false the symbol table lacks the optional entry points, such as create_fence
    // and the poll functions.
    auto result = Backend::create(fake.symbols(optional), flags, {4}, page, std::nullopt,
                                  std::move(memory), poll,
                                  [this](const std::string& line) { lines.push_back(line); });
    if (auto* b = std::get_if<std::shared_ptr<Backend>>(&result)) {
      backend = *b;
      // Set once creation has succeeded, so retired holds just the fences that finish after that.
      backend->setFenceRetired([this](uint32_t c, std::optional<uint8_t> r, uint64_t id) {
        retired.emplace_back(c, r, id);
      });
    }
    return result;
  }
  // Passes only when op throws a GPU3DFailure with this code. An exception of another type goes
  // through to the test framework and fails the test there.
  void expectFailure(const std::function<void()>& op, uint32_t code) {
    try {
      op();
      ADD_FAILURE() << "no failure";
    } catch (const GPU3DFailure& f) {
      EXPECT_EQ(f.code, code);
    }
  }
};

// The limit of 0x100000 bytes is itself allowed, while 2 << 20 is twice that and is dropped, as is
// a size of 0. Capset 4 is the one capset offered, so dropping it leaves none and creation fails.
TEST(VirglBackend, CapsetsAreReadWithinTheSizeLimit) {
  struct Case {
    uint32_t size;
    bool kept;
  } cases[] = {{0, false}, {2 << 20, false}, {0x100000, true}, {160, true}};
  for (const auto& c : cases) {
    BackendRig rig;
    rig.fake.capsets = {{4, {3, c.size}}};
    auto result = rig.build();
    if (c.kept) {
      ASSERT_TRUE(rig.backend) << c.size;
      EXPECT_EQ(rig.backend->capsets().at(0).data.size(), c.size);
      EXPECT_EQ(rig.backend->capsets().at(0).maxVersion, 3u);
      EXPECT_EQ(rig.backend->capsets().at(0).data.at(0), 4) << "filled by the library";
    } else {
      ASSERT_TRUE(std::holds_alternative<VirglBackendError>(result)) << c.size;
      EXPECT_EQ(std::get<VirglBackendError>(result), VirglBackendError::withoutCapsets({4}));
      // Initialization had succeeded by then, so the library must be shut down before the error is
      // returned.
      EXPECT_EQ(rig.fake.calls.back(), "cleanup") << "the library is cleaned up";
    }
  }
}

TEST(VirglBackend, RefusedInitTouchesNothingElse) {
  BackendRig rig;
  rig.fake.initStatus = -1;
  auto result = rig.build();
  // 0x2C2 is 706 in decimal, the form in which the fake logs the same flags below.
  EXPECT_EQ(std::get<VirglBackendError>(result), VirglBackendError::failedInit(-1, 0x2C2));
  // The whole call list is compared: a library that did not initialize gets no cleanup call,
  // unlike one that turns out to have no capsets.
  EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"init 706"}));
}

TEST(VirglBackend, CallbackTableOffersOnlyTheFenceCallbacks) {
  BackendRig rig;
  rig.build();
  const uint8_t* t = rig.fake.table;
  int32_t version;
  // The table is read by byte offset, as the C library sees it: a 4-byte version, 4 bytes of
  // padding, then 8-byte pointers.
  std::memcpy(&version, t, 4);
  EXPECT_EQ(version, 3);
  VirglABI::WriteFenceCallback wf;
  std::memcpy(&wf, t + 8, 8);
  EXPECT_EQ(wf, &Backend::writeFence);
  // Offset 48 is left out because it is the slot of write_context_fence, the other callback the
  // back end supplies. The slots listed must be null so that the library does not call them.
  for (size_t at : {16u, 24u, 32u, 40u, 56u, 64u}) {
    uint64_t v;
    std::memcpy(&v, t + at, 8);
    EXPECT_EQ(v, 0u) << at;
  }
  // The library hands this raw pointer back to the static callbacks, which is how they find their
  // back end. It owns nothing.
  EXPECT_EQ(rig.fake.cookie, rig.backend.get());
}

// Two conditions must both hold: the flags leave out flagNoVirgl, and the library has the entry
// point. The default flags fail the first.
TEST(VirglBackend, Ctx0FencesOnlyWithoutNoVirgl) {
  BackendRig a;
  a.build(VirglABI::defaultInitFlags);
  EXPECT_FALSE(a.backend->usesCtx0Fences());
  BackendRig b;
  b.build(VirglABI::defaultInitFlags & ~VirglABI::flagNoVirgl);
  EXPECT_TRUE(b.backend->usesCtx0Fences());
  BackendRig c;
  c.build(VirglABI::defaultInitFlags & ~VirglABI::flagNoVirgl, 4096, false);
  EXPECT_FALSE(c.backend->usesCtx0Fences()) << "no virgl_renderer_create_fence";
}

TEST(VirglBackend, ContextsAttachAndDetach) {
  BackendRig rig;
  rig.build();
  // 0x104 & 0xFF is 4. The name is one character but two bytes in UTF-8, and the length passed is
  // in bytes.
  rig.backend->createContext(1, 0x104, "\xC3\xA9");
  EXPECT_EQ(rig.fake.calls.back(), "ctx 1 4 2 \xC3\xA9") << "capset in the low byte, 2-byte name";
  // A positive status is a failure too. Context 2 must not be recorded, or a later destroy would
  // reach the library for a context it does not have.
  rig.fake.contextStatus = 5;
  rig.expectFailure([&] { rig.backend->createContext(2, 4, "x"); }, 0x1200);
  EXPECT_EQ(rig.lines.back(), "context_create_with_flags(ctx=2, capset=4) rc=5");
  EXPECT_EQ(rig.backend->contexts(), (std::set<uint32_t>{1}));
  rig.backend->destroyContext(7);
  EXPECT_EQ(rig.fake.count("destroy"), 0u) << "never created";

  // The fields are resource, context, memory type, flags, blob id and size.
  rig.backend->createBlob({9, 1, 2, 0, 0, 4096}, {});
  rig.fake.calls.clear();
  rig.backend->attach(9, 1);
  rig.backend->attach(9, 2);
  rig.backend->detach(9, 1);
  rig.backend->attach(9, 1);
  // The first attach to context 1 makes no call, since creating the blob there already attached
  // it. After the detach that no longer holds, so the second attach does reach the library.
  EXPECT_EQ(rig.fake.calls,
            (std::vector<std::string>{"attach 2 9", "detach 1 9", "attach 1 9"}))
      << "created in context 1: attached by the library until detached";

  BackendRig bare;
  bare.build(VirglABI::defaultInitFlags, 4096, false);
  bare.backend->createContext(1, 4, "x");
  bare.backend->createBlob({9, 1, 2, 0, 0, 4096}, {});
  bare.fake.calls.clear();
  // There is no library function to call here, but the record must still go, or the attach that
  // follows would be skipped as already done.
  bare.backend->detach(9, 1);
  bare.backend->attach(9, 1);
  EXPECT_EQ(bare.fake.calls, (std::vector<std::string>{"attach 1 9"}))
      << "without ctx_detach_resource the record is forgotten all the same";
}

TEST(VirglBackend, ClassicOperationsAreRefusedWithOneWarningEach) {
  BackendRig rig;
  rig.build();
  // Both rounds must throw, while the log gets one line per operation: the guest sees each
  // refusal, the log does not repeat it.
  for (int i = 0; i < 2; ++i) {
    rig.expectFailure([&] { rig.backend->createResource3D(1, {}); }, 0x1200);
    rig.expectFailure([&] { rig.backend->transfer(true, 1, 0, {}); }, 0x1200);
  }
  EXPECT_EQ(rig.lines, (std::vector<std::string>{
                           "RESOURCE_CREATE_3D refused: classic virgl resources need the GL "
                           "renderer (venus-only backend)",
                           "TRANSFER_*_HOST_3D refused (venus-only backend)"}));
}

TEST(VirglBackend, Submits) {
  BackendRig rig;
  rig.build();
  // The library counts in 32-bit words, so 6 bytes cannot be expressed, and 8 bytes further down
  // become 2.
  rig.expectFailure([&] { rig.backend->submit(1, std::vector<uint8_t>(6)); }, 0x1205);
  // An empty submit succeeds without reaching the library.
  rig.backend->submit(1, {});
  EXPECT_EQ(rig.fake.count("submit"), 0u);
  rig.backend->submit(1, std::vector<uint8_t>(8));
  EXPECT_EQ(rig.fake.calls.back(), "submit 1 2");
  rig.fake.submitStatus = -22;
  // Each of the 600 calls still throws; just the logging stops at the limit.
  for (int i = 0; i < 600; ++i) {
    rig.expectFailure([&] { rig.backend->submit(1, std::vector<uint8_t>(4)); }, 0x1200);
  }
  EXPECT_EQ(rig.lines.front(), "submit_cmd(ctx=1, 4 B) rc=-22");
  EXPECT_EQ(rig.lines.size(), size_t{Backend::maxEveryTimeLines}) << "guest-triggerable: capped";
}

TEST(VirglBackend, BlobArgumentsAndGuestBacking) {
  std::vector<uint8_t> ram(8192);
  BackendRig rig;
  rig.build(VirglABI::defaultInitFlags, 4096, true, std::nullopt,
            [&](uint64_t gpa, int64_t length) -> std::optional<uint8_t*> {
              // Guest addresses 0x1000 to 0x2FFF map onto ram. The lower bound is tested first
              // because gpa - 0x1000 would wrap around for a smaller address.
              if (gpa < 0x1000 || gpa - 0x1000 + uint64_t(length) > ram.size()) return std::nullopt;
              return ram.data() + (gpa - 0x1000);
            });
  // Flags 2 lacks the mappable bit, 1, so the blob is created but there is no host mapping to
  // return.
  EXPECT_EQ(rig.backend->createBlob({5, 1, 3, 2, 77, 8192}, {{0x1000, 4096}, {0x2000, 4096}}),
            nullptr) << "not mappable";
  // The argument block is checked at the byte offsets of the library's C struct, so a field that
  // moves or changes width shows up here.
  const auto& a = rig.fake.lastBlobArgs;
  auto at32 = [&](size_t o) { uint32_t v; std::memcpy(&v, a.data() + o, 4); return v; };
  auto at64 = [&](size_t o) { uint64_t v; std::memcpy(&v, a.data() + o, 8); return v; };
  EXPECT_EQ(at32(0), 5u);
  EXPECT_EQ(at32(4), 1u);
  EXPECT_EQ(at32(8), 3u);
  EXPECT_EQ(at32(12), 2u);
  EXPECT_EQ(at64(16), 77u);
  EXPECT_EQ(at64(24), 8192u);
  EXPECT_EQ(at32(40), 2u);
  EXPECT_EQ(at32(44), 0u);
  // The pointer is followed after createBlob has returned, so the entry array has to outlive the
  // call. The second entry, guest address 0x2000, lies 4096 bytes into ram.
  const auto* iov = reinterpret_cast<const iovec*>(at64(32));
  EXPECT_EQ(iov[1].iov_base, ram.data() + 4096);
  EXPECT_EQ(iov[1].iov_len, 4096u);
  EXPECT_EQ(rig.backend->mappedCount(), 0u);

  // An entry of length zero and one outside guest memory are both turned down before the library
  // is asked to create anything.
  rig.expectFailure([&] { rig.backend->createBlob({6, 1, 3, 0, 0, 4096}, {{0x1000, 0}}); }, 0x1205);
  rig.expectFailure([&] { rig.backend->createBlob({6, 1, 3, 0, 0, 4096}, {{0x9000, 4096}}); }, 0x1205);
  EXPECT_EQ(rig.fake.count("blob 6"), 0u);

  BackendRig none;
  none.build();
  for (int i = 0; i < 2; ++i) {
    // With no translator each call fails, with a different code from a bad entry, and the warning
    // is logged once.
    none.expectFailure([&] { none.backend->createBlob({6, 1, 3, 0, 0, 4096}, {{0x1000, 4096}}); },
                       0x1200);
  }
  EXPECT_EQ(none.lines, (std::vector<std::string>{
                            "blob with guest backing refused: no guest-memory translator wired"}));
}

TEST(VirglBackend, BlobCreationRefusals) {
  BackendRig rig;
  rig.build();
  // A status of -12 has a failure code of its own, 0x1201. The positive 3 below is also a failure
  // and gets the general 0x1200.
  rig.fake.blobStatus = -12;
  rig.expectFailure([&] { rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {}); }, 0x1201);
  EXPECT_EQ(rig.lines.back(), "resource_create_blob(res=6, ctx=1, mem=2, flags=0x1, size=4096) rc=-12");
  rig.fake.blobStatus = 3;
  rig.expectFailure([&] { rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {}); }, 0x1200);
}

// Size, pointer and mapped length are checked in turn against the host page size given to build. A
// zero mapSize or mapOffset leaves the fake's mapping complete and aligned, so each refused row
// breaks one rule: 4096 is not a multiple of 16384, for example, though it would pass with
// 4096-byte pages.
TEST(VirglBackend, MappingsMustBeWholeHostPages) {
  struct Case {
    const char* name;
    int64_t page;
    uint64_t size, mapSize, mapOffset;
    int32_t mapStatus;
    std::string line;  // empty: accepted
  } cases[] = {
      {"64 KiB on 16 KiB pages", 16384, 65536, 0, 0, 0, ""},
      {"4 KiB on 16 KiB pages", 16384, 4096, 0, 0, 0,
       "not 16384-byte granular (16 KiB rule; needs MoltenVK/virgl 16K patches)"},
      {"misaligned pointer", 16384, 16384, 0, 4096, 0, "16 KiB rule"},
      {"short mapping", 4096, 8192, 4096, 0, 0, "resource_map returned 4096 B < blob size"},
      {"map refused", 4096, 4096, 0, 0, -5, "blob res=6 size=4096: resource_map rc=-5"},
  };
  for (const auto& c : cases) {
    BackendRig rig;
    rig.build(VirglABI::defaultInitFlags, c.page);
    rig.fake.mapSize = c.mapSize;
    rig.fake.mapOffset = c.mapOffset;
    rig.fake.mapStatus = c.mapStatus;
    if (c.line.empty()) {
      auto host = rig.backend->createBlob({6, 1, 2, 1, 0, c.size}, {});
      ASSERT_TRUE(host) << c.name;
      EXPECT_EQ(host->size, int64_t(c.size));
      EXPECT_EQ(reinterpret_cast<uintptr_t>(host->pointer) % uint64_t(c.page), 0u);
      continue;
    }
    rig.expectFailure([&] { rig.backend->createBlob({6, 1, 2, 1, 0, c.size}, {}); }, 0x1200);
    ASSERT_FALSE(rig.lines.empty()) << c.name;
    EXPECT_NE(rig.lines.back().find(c.line), std::string::npos) << rig.lines.back();
    // The library had already created the resource when the mapping was refused, so it must be
    // given back or it would stay behind under an id the guest believes is free.
    EXPECT_EQ(rig.fake.count("unref 6"), 1u) << c.name << ": the resource is destroyed";
    // Unmapping is right only where the map call itself succeeded.
    EXPECT_EQ(rig.fake.count("unmap 6"), c.mapStatus == 0 ? 1u : 0u) << c.name;
    EXPECT_EQ(rig.backend->mappedCount(), 0u);
  }
}

// The default is 1, used when the library gives no answer or answers 0. Of 0x13 the 0x10 bit is
// dropped, which leaves 3.
TEST(VirglBackend, MapInfoFromTheLibraryWhenItSaysMore) {
  for (auto [info, expect] : {std::pair<std::optional<uint32_t>, uint32_t>{std::nullopt, 1},
                              {0x0u, 1}, {0x13u, 3}, {0x2u, 2}}) {
    BackendRig rig;
    rig.build();
    rig.fake.mapInfo = info;
    auto host = rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {});
    EXPECT_EQ(host->mapInfo, expect);
  }
}

TEST(VirglBackend, AReleasedBlobUnmapsOnlyItsOwnMapping) {
  BackendRig rig;
  rig.build();
  auto first = rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {});
  // The mapping goes at once, although first still holds the host blob.
  rig.backend->unref(6);
  EXPECT_EQ(rig.fake.count("unmap 6"), 1u);
  auto second = rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {});
  // Both blobs have resource id 6, so a release that went by id alone would take away the mapping
  // that second is using.
  first.reset();
  EXPECT_EQ(rig.fake.count("unmap 6"), 1u) << "the new mapping stays";
  EXPECT_EQ(rig.backend->mappedCount(), 1u);
  // Dropping the last handle unmaps even without an unref.
  second.reset();
  EXPECT_EQ(rig.fake.count("unmap 6"), 2u);
  EXPECT_EQ(rig.backend->mappedCount(), 0u);
}

TEST(VirglBackend, TeardownUnmapsDestroysAndCleansUp) {
  BackendRig rig;
  rig.build();
  rig.backend->createContext(1, 4, "x");
  auto host = rig.backend->createBlob({6, 1, 2, 1, 0, 4096}, {});
  rig.fake.calls.clear();
  // The result of build was not kept, so this is the last reference and teardown runs here.
  // Mappings go first, then contexts, and cleanup comes last because the other calls need a live
  // library.
  rig.backend.reset();
  EXPECT_EQ(rig.fake.calls, (std::vector<std::string>{"unmap 6", "destroy 1", "cleanup"}));
  host.reset();  // its release finds no back end
  EXPECT_EQ(rig.fake.calls.size(), 3u);
}

TEST(VirglFences, GlobalFencesRetireInsideCreateWithTheDefaultFlags) {
  BackendRig rig;
  rig.build();
  // The handler runs before createFence returns, so a caller must be ready to be called back from
  // inside its own call.
  rig.backend->createFence(2, std::nullopt, 7);
  ASSERT_EQ(rig.retired.size(), 1u);
  EXPECT_EQ(rig.retired[0], std::make_tuple(2u, std::optional<uint8_t>(), uint64_t{7}));
  EXPECT_EQ(rig.fake.count("fence"), 0u);
}

TEST(VirglFences, LibraryGlobalFencesRetireInOrder) {
  BackendRig rig;
  rig.build(VirglABI::defaultInitFlags & ~VirglABI::flagNoVirgl);
  for (uint64_t id : {7, 8, 9}) rig.backend->createFence(1, std::nullopt, id);
  EXPECT_TRUE(rig.retired.empty());
  // Signalling 8 also retires 7, which was queued before it, oldest first.
  rig.fake.signalFence(8);
  ASSERT_EQ(rig.retired.size(), 2u);
  EXPECT_EQ(std::get<2>(rig.retired[0]), 7u);
  EXPECT_EQ(std::get<2>(rig.retired[1]), 8u);
  // Matching is by equality and not by size: 42 is above 9, yet 9 stays queued.
  rig.fake.signalFence(42);
  EXPECT_EQ(rig.retired.size(), 2u) << "matches nothing";
  rig.fake.signalFence(9);
  EXPECT_EQ(rig.retired.size(), 3u);

  rig.backend->createFence(1, std::nullopt, 0x1'0000'0005ull);
  EXPECT_EQ(rig.fake.calls.back(), "fence 5 1") << "the library takes the low 32 bits";
  // The callback brings just 5 back. The queue keeps the full 64-bit id, and that is what must be
  // reported.
  rig.fake.signalFence(5);
  EXPECT_EQ(std::get<2>(rig.retired.back()), 0x1'0000'0005ull);
}

TEST(VirglFences, ARefusedLibraryFenceWaitsForOlderOnes) {
  BackendRig rig;
  rig.build(VirglABI::defaultInitFlags & ~VirglABI::flagNoVirgl);
  rig.backend->createFence(1, std::nullopt, 8);
  rig.fake.fenceStatus = -1;
  // The library will not signal 9, so it is marked done in the queue. Retiring it at once would
  // let it overtake 8.
  rig.backend->createFence(1, std::nullopt, 9);
  EXPECT_TRUE(rig.retired.empty()) << "9 is done but 8 is not";
  // Retires 8 and then 9, which was waiting behind it, and empties the queue.
  rig.fake.signalFence(8);
  ASSERT_EQ(rig.retired.size(), 2u);
  EXPECT_EQ(std::get<2>(rig.retired[1]), 9u);
  EXPECT_EQ(rig.backend->queuedGlobalFences(), 0u);
}

TEST(VirglFences, ContextFences) {
  BackendRig rig;
  rig.build();
  rig.backend->createFence(3, 2, 11);
  // The logged values are context, flags, ring and fence id.
  EXPECT_EQ(rig.fake.calls.back(), "cfence 3 1 2 11") << "mergeable";
  EXPECT_TRUE(rig.retired.empty());
  rig.fake.signalContextFence(3, 2, 11);
  // A callback for ring 64 is dropped, so one fence is retired and not two.
  rig.fake.signalContextFence(3, 64, 12);
  ASSERT_EQ(rig.retired.size(), 1u);
  EXPECT_EQ(rig.retired[0], std::make_tuple(3u, std::optional<uint8_t>(2), uint64_t{11}));
  rig.fake.contextFenceStatus = -9;
  // The library refuses both fences. They are retired on the spot so that the guest does not wait
  // for good, and the reason is logged once for the two.
  rig.backend->createFence(3, 1, 12);
  rig.backend->createFence(3, 1, 13);
  EXPECT_EQ(rig.retired.size(), 3u) << "reported at once";
  EXPECT_EQ(rig.retired[2], std::make_tuple(3u, std::optional<uint8_t>(1), uint64_t{13}));
  EXPECT_EQ(rig.lines, (std::vector<std::string>{
                           "context_create_fence(ctx=3, ring=1) rc=-9; retiring fences inline"}));
  // A callback without a cookie has no back end to report to and does nothing.
  Backend::writeFence(nullptr, 1);
  Backend::writeContextFence(nullptr, 3, 1, 1);
  EXPECT_EQ(rig.retired.size(), 3u);
}

TEST(VirglFences, PollThreadOnlyWhenTheLibraryWantsPolling) {
  using namespace std::chrono_literals;
  BackendRig async;
  // With this flag the library calls back by itself, so a poll interval of 1 ms still starts no
  // thread.
  async.build(VirglABI::defaultInitFlags | VirglABI::flagAsyncFenceCB, 4096, true, 1ms);
  EXPECT_FALSE(async.backend->hasPollTimer());
  BackendRig bare;
  bare.build(VirglABI::defaultInitFlags, 4096, false, 1ms);
  EXPECT_FALSE(bare.backend->hasPollTimer()) << "neither poll entry point";
  BackendRig none;
  // The library could be polled, but no interval was given.
  none.build(VirglABI::defaultInitFlags, 4096, true, std::nullopt);
  EXPECT_FALSE(none.backend->hasPollTimer());

  BackendRig rig;
  rig.build(VirglABI::defaultInitFlags, 4096, true, 1ms);
  EXPECT_TRUE(rig.backend->hasPollTimer());
  // Room for about twenty polls. The test asks for just one, so a slow machine does not fail it.
  std::this_thread::sleep_for(20ms);
  rig.backend.reset();  // joins the poll thread
  EXPECT_GE(rig.fake.count("poll"), 1u);
  // Reading the count needs no lock here, because the thread has been joined.
  const size_t polls = rig.fake.count("poll");
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.fake.count("poll"), polls) << "no firing after teardown";
}

TEST(VirglEnvironment, PackagedRenderServerVariables) {
  std::set<std::string> files = {"/A/Contents/MacOS/virgl_render_server",
                                 "/A/Contents/Resources/vulkan/icd.d/lvp_icd.json"};
  // Stands in for the file system, so the test needs no such files on disk.
  auto exists = [&](const std::string& p) { return files.count(p) != 0; };
  EXPECT_EQ(Backend::packagedEnvironment("/A/Contents/Frameworks/libvirglrenderer.so.1", exists),
            (std::map<std::string, std::string>{
                {"RENDER_SERVER_EXEC_PATH", "/A/Contents/MacOS/virgl_render_server"},
                {"VK_DRIVER_FILES", "/A/Contents/Resources/vulkan/icd.d/lvp_icd.json"}}));
  // There is no Contents directory to start from here, nor in the bare name below.
  EXPECT_TRUE(Backend::packagedEnvironment("/A/Other/Frameworks/lib.so", exists).empty());
  EXPECT_TRUE(Backend::packagedEnvironment("libvirglrenderer.so.1", exists).empty());

  // VK_DRIVER_FILES holds a value chosen by the user, which must survive.
  std::map<std::string, std::string> env{{"VK_DRIVER_FILES", "/mine.json"},
                                         {"RENDER_SERVER_EXEC_PATH", ""}};
  std::vector<std::string> lines;
  // Reads and writes go to env, so the environment of the test process stays as it is.
  Backend::EnvironmentAccess access{
      [&](const std::string& n) -> std::optional<std::string> {
        auto it = env.find(n);
        if (it == env.end()) return std::nullopt;
        return it->second;
      },
      [&](const std::string& n, const std::string& v) { env[n] = v; }};
  auto log = [&](const std::string& l) { lines.push_back(l); };
  Backend::prepareRenderServerEnvironment("/A/Contents/Frameworks/libvirglrenderer.so.1", 0x2C2,
                                          access, exists, log);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "set RENDER_SERVER_EXEC_PATH=/A/Contents/MacOS/virgl_render_server "
                       "(packaged GPU3D)",
                       "VK_DRIVER_FILES already set (/mine.json); leaving it"}));
  EXPECT_EQ(env["VK_DRIVER_FILES"], "/mine.json");

  lines.clear();
  // A bare library name leads to no packaged files, so the server is helped to find libvulkan
  // through the fallback path instead.
  Backend::prepareRenderServerEnvironment("libvirglrenderer.so.1", 0x2C2, access, exists, log);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "set DYLD_FALLBACK_LIBRARY_PATH=/opt/homebrew/lib:/usr/local/lib:/usr/lib "
                       "for virgl_render_server (libvulkan)"}));
  lines.clear();
  // The same call again, on the environment the previous one left behind. It finds its own value
  // and treats it like a user's.
  Backend::prepareRenderServerEnvironment("libvirglrenderer.so.1", 0x2C2, access, exists, log);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "DYLD_FALLBACK_LIBRARY_PATH already set (/opt/homebrew/lib:/usr/local/lib:"
                       "/usr/lib); leaving it"}));
  lines.clear();
  // 0x0C2 is 0x2C2 without 0x200, the render server flag, so there is no server to prepare for.
  Backend::prepareRenderServerEnvironment("libvirglrenderer.so.1", 0x0C2, access, exists, log);
  EXPECT_TRUE(lines.empty()) << "no render server";
}

}  // namespace
}  // namespace davoz::gpu3dtest
