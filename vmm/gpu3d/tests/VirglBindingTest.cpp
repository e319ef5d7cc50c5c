// The binding's error texts, the library search, the file safety check, the probe, the flags
// parser and the factory's choices, against missing files, a library without the entry points,
// and Debian's libvirglrenderer.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "vmm/gpu3d/GPU3DRendererFactory.h"
#include "vmm/gpu3d/VirglRendererBackend.h"
#include "vmm/gpu3d/tests/FakeVirgl.h"

namespace davoz::gpu3dtest {
namespace {

namespace fs = std::filesystem;
using namespace GPU3DRendererFactory;

// A directory of its own for each test, removed with everything in it at the end.
struct TempDir {
  fs::path path;
  TempDir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a string literal. The result points into it, and path copies it before the array goes
    // away.
    char tmpl[] = "/tmp/gpu3d-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path); }
  // The mode is set after the file exists, because the umask filters the mode used at creation:
  // with umask 022, a wanted 0666 would end up as 0644. The content cannot be loaded as a library,
  // so these files serve the path checks alone.
  std::string file(const std::string& name, unsigned mode) const {
    auto p = path / name;
    std::ofstream(p) << "not a library";
    ::chmod(p.c_str(), mode);
    return p.string();
  }
};

// The texts end up in the log when the factory falls back, so they are compared in full. Flags are
// printed in lower-case hex and lists without a count; missing paths are separated by a comma and
// a space, symbols and capsets by a comma alone.
TEST(VirglBackendError, Descriptions) {
  EXPECT_EQ(VirglBackendError::missingLibrary({}).description(),
            "library missing (tried ); set HV_GPU3D_VIRGL_LIB");
  EXPECT_EQ(VirglBackendError::missingLibrary({"a [x]", "b"}).description(),
            "library missing (tried a [x], b); set HV_GPU3D_VIRGL_LIB");
  EXPECT_EQ(VirglBackendError::missingSymbols("/l.so", {"f", "g"}).description(),
            "symbol missing in /l.so: f,g");
  EXPECT_EQ(VirglBackendError::failedInit(-1, 0x2C2).description(),
            "virgl_renderer_init failed (rc=-1, flags=0x2c2)");
  EXPECT_EQ(VirglBackendError::withoutCapsets({4}).description(),
            "init ok but no capset 4 advertised (library built without venus?)");
  EXPECT_EQ(VirglBackendError::withoutCapsets({4, 5}).description(),
            "init ok but no capset 4,5 advertised (library built without venus?)");
}

TEST(VirglLibrarySearch, MissingFilesListTheLoadersReasons) {
  TempDir dir;
  const std::string a = (dir.path / "a.so").string(), b = (dir.path / "b.so").string(),
                    c = (dir.path / "c.so").string();
  // All three paths are tried, because a file that does not open does not end the search.
  auto result = openLibrary({a, b, c});
  auto error = std::get<VirglBackendError>(result);
  ASSERT_EQ(error.kind, VirglBackendError::libraryMissing);
  ASSERT_EQ(error.tried.size(), 3u);
  // Each entry is the path followed by the loader's own reason in brackets, which tells a missing
  // file from a broken one.
  EXPECT_EQ(error.tried[0].rfind(a + " [", 0), 0u) << error.tried[0];
  EXPECT_NE(error.tried[0].find("No such file"), std::string::npos) << error.tried[0];
  const std::string text = error.description();
  EXPECT_NE(text.find("], " + b + " ["), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("]); set HV_GPU3D_VIRGL_LIB")) << text;
  // An empty search list is an error like the others, not a crash or a success.
  EXPECT_EQ(std::get<VirglBackendError>(openLibrary({})).description(),
            "library missing (tried ); set HV_GPU3D_VIRGL_LIB");
}

TEST(VirglLibrarySearch, OnlySafeFilesAreLoaded) {
  TempDir dir;
  // 0666 lets everyone write, 0620 lets the group write, and 0644 leaves writing to the owner.
  const std::string open = dir.file("open.so", 0666), group = dir.file("group.so", 0620),
                    safe = dir.file("safe.so", 0644);
  struct Case {
    std::string path;
    std::optional<std::string> why;
  } cases[] = {
      {open, "writable by group or others"},
      {group, "writable by group or others"},
      {dir.path.string(), "not a regular file"},
      {"relative/lib.so", "not an absolute path"},
      {"libsomething.so", "not an absolute path"},
      {safe, std::nullopt},
      {"libvirglrenderer.so.1", std::nullopt},
      {(dir.path / "missing.so").string(), std::nullopt},
  };
  // Two rows need care. The bare name libvirglrenderer.so.1 is accepted though it is not absolute,
  // while another bare name is refused. A missing file is not refused either, so that the loader
  // gets to give the reason.
  for (const auto& c : cases) EXPECT_EQ(VirglRendererProbe::refusal(c.path), c.why) << c.path;
  // Changing the owner needs root, so the rule goes untested for other users. It comes after the
  // table because the file is no longer acceptable once it belongs to someone else.
  if (::geteuid() == 0) {
    // Root may hand the file to another user to see the ownership rule.
    ASSERT_EQ(::chown(safe.c_str(), 4321, 4321), 0);
    EXPECT_EQ(VirglRendererProbe::refusal(safe), "not owned by root or the user");
  }
  // The refusal takes the place of the loader's reason in the brackets, and the search goes on to
  // its end as for a missing file.
  auto error = std::get<VirglBackendError>(openLibrary({open}));
  EXPECT_EQ(error.tried, (std::vector<std::string>{open + " [writable by group or others]"}));
  EXPECT_FALSE(VirglRendererProbe::probe({open})) << "the probe refuses it too";
}

TEST(VirglLibrarySearch, TheFirstLibraryThatOpensDecides) {
  // zlib opens but has none of the entry points; the complete library after it is not tried.
  const std::string zlib = "/usr/lib/x86_64-linux-gnu/libz.so.1";
  auto result = openLibrary({zlib, VirglRendererProbe::libraryName});
  auto error = std::get<VirglBackendError>(result);
  EXPECT_EQ(error.kind, VirglBackendError::symbolMissing);
  EXPECT_EQ(error.path, zlib);
  // The whole required list is reported at once, so one look at the log shows that this is the
  // wrong library and not an old one.
  EXPECT_EQ(error.symbols, VirglRendererProbe::requiredSymbols);
  EXPECT_EQ(error.description().rfind("symbol missing in " + zlib +
                                          ": virgl_renderer_init,virgl_renderer_context_create_with_flags,",
                                      0),
            0u);
}

TEST(VirglLibrarySearch, DebiansLibraryProbesAndBinds) {
  // The first path does not exist and is passed over. The second is found by the loader, so
  // Debian's package must be installed.
  auto found = VirglRendererProbe::probe({"/nonexistent/libvirglrenderer.so.1",
                                          VirglRendererProbe::libraryName});
  ASSERT_TRUE(found);
  EXPECT_EQ(found->path, VirglRendererProbe::libraryName);
  EXPECT_TRUE(found->missing.empty());
  // A missing optional function is noted but leaves the library usable.
  EXPECT_EQ(found->optionalMissing,
            (std::vector<std::string>{"virgl_renderer_resource_map_fixed"}));
  EXPECT_TRUE(VirglRendererProbe::usable(found));
  EXPECT_FALSE(VirglRendererProbe::probe({"/nonexistent/x.so"}));

  auto opened = openLibrary({VirglRendererProbe::libraryName});
  auto& library = std::get<OpenedLibrary>(opened);
  // Optional entry points are null when the library lacks them, so they are checked one by one
  // here.
  EXPECT_TRUE(library.symbols.poll && library.symbols.contextPoll && library.symbols.cleanup &&
              library.symbols.createFence && library.symbols.resourceGetMapInfo &&
              library.symbols.ctxDetachResource);
}

TEST(VirglLibrarySearch, DefaultPaths) {
  const auto& paths = VirglRendererProbe::defaultPaths();
  // Stops the test before the subtractions below could wrap around on a short list.
  ASSERT_GE(paths.size(), 3u);
  // The loader's own search comes last, after /usr/local and the cache directory. Entries ahead of
  // these three are not checked.
  EXPECT_EQ(paths.back(), "libvirglrenderer.so.1");
  EXPECT_EQ(paths[paths.size() - 2], "/usr/local/lib/libvirglrenderer.so.1");
  const std::string cache = paths[paths.size() - 3];
  EXPECT_TRUE(cache.ends_with("/kelto-cache/gpu3d/prefix/lib/libvirglrenderer.so.1")) << cache;
  // A bundled path needs both a directory and a file that exists in it. Either one missing gives
  // an empty list and no error.
  EXPECT_TRUE(VirglRendererProbe::bundledPaths(std::nullopt, [](auto&) { return true; }).empty());
  EXPECT_TRUE(VirglRendererProbe::bundledPaths("/x", [](auto&) { return false; }).empty());
  EXPECT_EQ(VirglRendererProbe::bundledPaths("/x", [](auto&) { return true; }),
            (std::vector<std::string>{"/x/libvirglrenderer.so.1"}));
}

// Blanks around the text are ignored, those inside it are not. The value is hex after 0x in either
// case, otherwise decimal, so 706 and 0X2C2 agree. The whole text must be used up, which rules out
// 12a. 2147483648 is one above the largest int32 and is refused, not wrapped to a negative number,
// while -2147483648 just fits.
TEST(GPU3DFactory, FlagsParsing) {
  struct Case {
    const char* text;
    std::optional<int32_t> flags;
  } cases[] = {
      {" 0X2C2\t", 0x2C2}, {"706", 0x2C2},    {"0x", std::nullopt}, {"12a", std::nullopt},
      {"0x1C2", 0x1C2},    {"+5", 5},         {"-1", -1},           {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN}, {"0x-1", -1}, {"", std::nullopt},  {"0x 1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseFlags(c.text), c.flags) << c.text;
}

// Runs the factory with an opener that loads nothing. A renderer that make returns may call into
// fake until it is destroyed, so it must not outlive the rig; the tests declare it after the rig
// for that reason.
struct FactoryRig {
  std::vector<std::string> lines, backendLines;
  std::vector<std::vector<std::string>> searched;
  FakeVirgl fake;
  std::optional<VirglBackendError> openError;

  // The 3D layer on, with `renderer` and, when given, the library and its flags.
  std::shared_ptr<GPU3DRenderer> make(const std::string& renderer = "loopback",
                                      std::optional<int32_t> flags = std::nullopt,
                                      std::optional<std::string> library = std::nullopt) {
    GPU3DSettings settings;
    settings.enabled = true;
    settings.renderer = renderer;
    settings.virglFlags = flags;
    settings.virglLibrary = library;
    // The result is dereferenced below without a check, so the settings made here must stay ones
    // that from() accepts.
    auto config = GPU3DConfig::from(settings);
    return GPU3DRendererFactory::make(
        *config, nullptr, 4096,
        [this](const std::vector<std::string>& paths) -> OpenResult {
          // Recorded before the outcome is decided, so a failed search still shows which paths
          // were asked for.
          searched.push_back(paths);
          // A set openError wins over the fake library.
          if (openError) return *openError;
          return OpenedLibrary{"/fake/libvirglrenderer.so.1", fake.symbols()};
        },
        base::Logger::toLines([this](const std::string& l) { lines.push_back(l); }),
        base::Logger::toLines([this](const std::string& l) { backendLines.push_back(l); }));
  }
};

TEST(GPU3DFactory, ChoosesAndFallsBack) {
  {
    FactoryRig rig;
    auto r = rig.make();
    EXPECT_TRUE(std::dynamic_pointer_cast<LoopbackGPU3DRenderer>(r));
    EXPECT_TRUE(r->capsets().empty());
    EXPECT_TRUE(rig.lines.empty());
    // Loopback needs no library, so the opener is not called at all.
    EXPECT_TRUE(rig.searched.empty());
  }
  {
    FactoryRig rig;
    // An unknown name is answered with a warning and a working renderer, not with a failure.
    auto r = rig.make("metal");
    EXPECT_TRUE(std::dynamic_pointer_cast<LoopbackGPU3DRenderer>(r));
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "[gpu3d] renderer 'metal' unknown (loopback|virgl); using loopback"}));
  }
  {
    FactoryRig rig;
    rig.fake.capsets = {{4, {0, 156}}};
    // 0x1c2 has 0x100 where the default 0x2c2 has 0x200.
    auto r = rig.make("virgl", 0x1c2, "/my/lib.so");
    auto backend = std::dynamic_pointer_cast<VirglRendererBackend>(r);
    ASSERT_TRUE(backend);
    EXPECT_EQ(backend->flags(), 0x1C2);
    EXPECT_FALSE(backend->hasPollTimer()) << "0x1c2 carries ASYNC_FENCE_CB";
    // A configured library replaces the default paths and is not put in front of them.
    EXPECT_EQ(rig.searched, (std::vector<std::vector<std::string>>{{"/my/lib.so"}}));
    // The capset is printed as id, version and size, here 4, 0 and 156 bytes.
    EXPECT_EQ(rig.lines, (std::vector<std::string>{
                             "[gpu3d] virgl: /fake/libvirglrenderer.so.1 initialized, "
                             "flags=0x1c2, capsets=4:v0/156B"}));
  }
  {
    FactoryRig rig;
    rig.make("virgl");
    EXPECT_EQ(rig.searched.at(0), VirglRendererProbe::defaultPaths());
    EXPECT_NE(rig.lines.at(0).find("flags=0x2c2"), std::string::npos) << "the default flags";
  }
  // One row for each way to lose the GPU, in the order they can occur: no library, no symbols,
  // init refused, no capsets. The first two come from the opener, the others from the back end's
  // own construction.
  struct Failure {
    const char* name;
    std::function<void(FactoryRig&)> arrange;
    std::string description;
  } failures[] = {
      {"missing", [](FactoryRig& r) { r.openError = VirglBackendError::missingLibrary({"/x [gone]"}); },
       "library missing (tried /x [gone]); set HV_GPU3D_VIRGL_LIB"},
      {"symbols", [](FactoryRig& r) { r.openError = VirglBackendError::missingSymbols("/x", {"f"}); },
       "symbol missing in /x: f"},
      {"init", [](FactoryRig& r) { r.fake.initStatus = -5; },
       "virgl_renderer_init failed (rc=-5, flags=0x2c2)"},
      {"capsets", [](FactoryRig& r) { r.fake.capsets.clear(); },
       "init ok but no capset 4 advertised (library built without venus?)"},
  };
  for (const auto& f : failures) {
    FactoryRig rig;
    // Must come before make, which reads the error and the fake's state while it runs.
    f.arrange(rig);
    auto r = rig.make("virgl");
    // The caller gets a renderer in each of these cases, one that offers the guest no capsets.
    EXPECT_TRUE(std::dynamic_pointer_cast<LoopbackGPU3DRenderer>(r)) << f.name;
    EXPECT_TRUE(r->capsets().empty());
    EXPECT_EQ(rig.lines, (std::vector<std::string>{"[gpu3d] virgl: " + f.description +
                                                   "; falling back to loopback (no GPU)"}))
        << f.name;
  }
}

TEST(GPU3DFactory, AMissingConfiguredLibraryFallsBackWithTheLoadersReason) {
  std::vector<std::string> lines;
  GPU3DSettings settings;
  settings.enabled = true;
  settings.renderer = "virgl";
  settings.virglLibrary = "/nonexistent/libvirgl.so";
  // Uses the real openLibrary, so the loader's own words pass through the error and into the log
  // line.
  auto r = GPU3DRendererFactory::make(*GPU3DConfig::from(settings), nullptr, 4096, openLibrary,
                                      base::Logger::toLines([&](const std::string& l) { lines.push_back(l); }));
  EXPECT_TRUE(std::dynamic_pointer_cast<LoopbackGPU3DRenderer>(r));
  // Checked before the line is indexed, and it also shows that the fallback is logged once.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("[gpu3d] virgl: library missing (tried /nonexistent/libvirgl.so [", 0), 0u);
  EXPECT_NE(lines[0].find("No such file or directory]); set HV_GPU3D_VIRGL_LIB; falling back to "
                          "loopback (no GPU)"),
            std::string::npos)
      << lines[0];
}

}  // namespace
}  // namespace davoz::gpu3dtest
