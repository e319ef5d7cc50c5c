// The diagnostic tool's logic on recorded answers of an OpenGL stack.
#include "guest/whirlcube/Whirlcube.h"

#include <gtest/gtest.h>

namespace {

using namespace whirlcube;

// parseOptions starts at index 1, so a program name is put in front of the arguments under test.
std::optional<Options> parse(std::vector<const char*> args) {
  args.insert(args.begin(), "whirlcube");
  return parseOptions(static_cast<int>(args.size()), args.data());
}

TEST(Whirlcube, OptionsInAnyOrderAndUsageErrors) {
  auto none = parse({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->width, 800);
  EXPECT_EQ(none->height, 600);
  EXPECT_EQ(none->cubes, 1);
  EXPECT_EQ(none->seconds, 0);
  EXPECT_FALSE(none->info || none->resize || none->fullscreen);

  // Mixes options with and without values and puts --resize-ms ahead of --resize, which shows that
  // the two names are not confused and that a value is consumed with its option.
  auto all = parse({"--resize-ms", "500", "--size", "1024x768", "--cubes", "5", "--seconds", "2.5", "--vsync", "1",
                    "--log", "out.txt", "--fullscreen", "--resize", "--finish", "--trace", "--info"});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->resizeMs, 500);
  EXPECT_EQ(all->width, 1024);
  EXPECT_EQ(all->height, 768);
  EXPECT_EQ(all->cubes, 5);
  EXPECT_DOUBLE_EQ(all->seconds, 2.5);
  EXPECT_EQ(all->vsync, 1);
  EXPECT_EQ(all->log, "out.txt");
  EXPECT_TRUE(all->fullscreen && all->resize && all->finish && all->trace && all->info);

  // The values 0 are accepted by the parser and corrected afterwards, so these calls return
  // options rather than a usage error.
  EXPECT_EQ(parse({"--cubes", "0"})->cubes, 1) << "below 2 means one";
  EXPECT_EQ(parse({"--resize-ms", "0"})->resizeMs, 1000) << "below 1 means 1000";
  EXPECT_FALSE(parse({"--seconds"})) << "a value missing at the end";
  EXPECT_FALSE(parse({"--info", "--wat"})) << "an unknown option";
  EXPECT_FALSE(parse({"-info"})) << "matched exactly";
  EXPECT_EQ(std::string(kUsage),
            "usage: whirlcube [--info] [--seconds N] [--cubes N] [--size WxH] [--vsync 0|1] [--log FILE] "
            "[--fullscreen] [--resize] [--resize-ms N]\n");
}

TEST(Whirlcube, CubesFillAGridAndTheModelShadesOneCornerPerFace) {
  Position one = cubePosition(0, 1);
  EXPECT_EQ(one.x, 0);
  EXPECT_EQ(one.y, 0);
  EXPECT_EQ(one.z, -6);
  // Five cubes take the first five places of a 3 x 3 grid at z = -9.6.
  const double want[5][2] = {{-2.6, -2.6}, {0, -2.6}, {2.6, -2.6}, {-2.6, 0}, {0, 0}};
  for (int i = 0; i < 5; ++i) {
    Position p = cubePosition(i, 5);
    EXPECT_DOUBLE_EQ(p.x, want[i][0]) << i;
    EXPECT_DOUBLE_EQ(p.y, want[i][1]) << i;
    EXPECT_DOUBLE_EQ(p.z, -9.6);
  }
  auto v = cubeModel();
  // Checks the first vertex of each face, at index face * 4, for the axis and side that the face
  // lies on.
  EXPECT_EQ(v[0].z, 1.0f);
  EXPECT_EQ(v[4].z, -1.0f);
  EXPECT_EQ(v[8].y, 1.0f);
  EXPECT_EQ(v[12].y, -1.0f);
  EXPECT_EQ(v[16].x, 1.0f);
  EXPECT_EQ(v[20].x, -1.0f);
  EXPECT_EQ(v[0].r, 230);
  EXPECT_EQ(v[2].r, 115) << "the third vertex at half";
  EXPECT_EQ(v[2].g, 30);
  // Entry 22 is the third corner of face 5, so its blue is 220 / 2 = 110, while entry 23 next to
  // it keeps the full green of 210.
  EXPECT_EQ(v[22].b, 110);
  EXPECT_EQ(v[23].g, 210);
  // Each coordinate is 1 or -1, so the absolute values add up to exactly 3.
  for (const Vertex& p : v) EXPECT_EQ(std::abs(p.x) + std::abs(p.y) + std::abs(p.z), 3.0f) << "a corner";
}

TEST(Whirlcube, ResizeCycleHasFiveSteps) {
  EXPECT_EQ(resizeStep(0).width, 640);
  EXPECT_EQ(resizeStep(1).height, 768);
  EXPECT_TRUE(resizeStep(2).fullscreen);
  EXPECT_EQ(resizeStep(3).width, 1280);
  EXPECT_EQ(resizeStep(4).width, 800);
  // Step 5 wraps round to the first entry.
  EXPECT_EQ(resizeStep(5).width, 640);
}

// Uses one full set of answers to reach the last line of the report, then a default set to reach
// the two early endings.
TEST(Whirlcube, DriverReportFromRecordedAnswers) {
  GLAnswers gl;
  gl.opengl32Path = "C:\\Windows\\System32\\opengl32.dll";
  gl.galliumLoaded = true;
  gl.vendor = "Mesa";
  gl.renderer = "virgl (lavapipe)";
  gl.version = "4.5 (Compatibility Profile) Mesa 23.2";
  gl.maxTextureSize = 16384;
  gl.extensions = "GL_A GL_B GL_C ";
  gl.hasCreateContextAttribs = true;
  gl.coreVersion = std::make_pair(4, 5);
  gl.coreGLVersion = "4.5 (Core Profile)";
  gl.coreExtensionCount = 2;
  gl.maxSamples = 8;
  gl.max3DTextureSize = 2048;
  gl.hasGetStringi = true;
  // Only the first GL_NUM_EXTENSIONS names count, so the third is not found.
  for (int i = 2; i < 24; ++i) gl.coreExtensions.push_back(kCheckedExtensions[i]);
  // Puts a checked name and an unknown one in the two places that coreExtensionCount covers. All
  // the other names lie beyond the count and must be reported as missing.
  gl.coreExtensions.insert(gl.coreExtensions.begin(), {"GL_ARB_compute_shader", "GL_X"});
  auto lines = driverReport(gl);
  // Nine lines up to the WGL extensions, including one module line, then five for the core
  // profile.
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "whirlcube: opengl32.dll = C:\\Windows\\System32\\opengl32.dll\n");
  EXPECT_EQ(lines[1], "whirlcube: ICD module   = libgallium_wgl.dll\n");
  EXPECT_EQ(lines[5], "whirlcube: GLSL         = (none)\n");
  EXPECT_EQ(lines[7], "whirlcube: GL_EXTENSIONS (compat string) = 3 entries\n");
  EXPECT_EQ(lines[8], "whirlcube: WGL extensions = (no wglGetExtensionsStringARB)\n");
  EXPECT_EQ(lines[9], "whirlcube: core profile: 4.5 OK -> GL_VERSION 4.5 (Core Profile)\n");
  // rfind with position 0 can match only at the start, so this is a prefix test. It also shows
  // that missing names keep the order of kCheckedExtensions.
  EXPECT_EQ(lines[13].rfind("whirlcube: missing (of a checked list): GL_ARB_tessellation_shader GL_ARB_gpu_shader_fp64", 0),
            0u);
  EXPECT_EQ(lines[13].find("GL_ARB_compute_shader"), std::string::npos);

  GLAnswers bare;
  auto b = driverReport(bare);
  EXPECT_EQ(b[0], "whirlcube: opengl32.dll = ?\n");
  // With neither module loaded the vendor line moves up to index 1.
  EXPECT_EQ(b[1], "whirlcube: GL_VENDOR    = (null)\n");
  EXPECT_EQ(b.back(), "whirlcube: core profile: no wglCreateContextAttribsARB\n");
  bare.hasCreateContextAttribs = true;
  EXPECT_EQ(driverReport(bare).back(), "whirlcube: core profile: none of 4.6..3.2 could be created\n");
  EXPECT_EQ(infoResult(), "whirlcube: RESULT info renderer=\"done\"\n");
}

// Follows a single RunStats through one run, so each step depends on the frames and reports before
// it; inserting a call changes the later numbers.
TEST(Whirlcube, StatisticsStallsRatesAndTheSummary) {
  RunStats s(12.0);
  Options o;
  // A run shorter than 1.5 s never sets the minimum: it reports 0.
  EXPECT_FALSE(s.frameDone(0.5));
  // Exactly one second is enough for a report. At t = 1.0 its rate is left out of the minimum and
  // maximum, which the summary then shows as 0.0.
  EXPECT_TRUE(s.rate(1.0));
  EXPECT_NE(s.summary("r", 1.0, o, 0, 0, 12.0).find("min_fps=0.0 max_fps=0.0"), std::string::npos);

  // After 1.5 s an interval of 0.25 s or more is a stall.
  EXPECT_FALSE(s.frameDone(1.6));
  // The frame at 1.6 followed one at 0.5, so its 1.1 s gap was ignored. This interval is the first
  // one measured, and its 0.2 s is under the stall limit.
  EXPECT_FALSE(s.frameDone(1.8));
  auto stall = s.frameDone(2.1);
  ASSERT_TRUE(stall);
  EXPECT_EQ(*stall, "whirlcube: stall 300 ms at t=2.1s (frame 4)\n");
  EXPECT_EQ(s.stalls(), 1);
  auto r = s.rate(2.1);
  ASSERT_TRUE(r);
  // Three frames since the report at 1.0 s, over 1.1 s, give 2.7.
  EXPECT_EQ(*r, "whirlcube: t=2.1s fps=2.7\n");

  // The ninth and later frames with errors are counted, not printed.
  int printed = 0;
  // Only the first frame reports 0x502; the others report 0x500. The summary below must still show
  // 0x502, the first error of the run.
  for (int i = 0; i < 10; ++i) printed += s.errors({i == 0 ? 0x502u : 0x500u}, 2.2, 1, 12.5).has_value();
  EXPECT_EQ(printed, 8);
  EXPECT_EQ(s.errorFrames(), 10);
  // A frame without errors prints nothing and is not counted, so the total stays at 10.
  EXPECT_FALSE(s.errors({}, 2.2, 1, 12.5));
  // Two codes in one frame produce one line with the first code. The frame number is 0 because
  // frameDone has not been called.
  EXPECT_EQ(*RunStats(0).errors({0x502u, 0x500u}, 0.25, 3, 1.0),
            "whirlcube: GL error 0x502 at frame 0 t=0.25s resizes=3 priv_mb=1.0\n");
  // The average is 4 frames over the 2.5 s passed in, so 1.6. Minimum and maximum are equal
  // because only the report at 2.1 s came after 1.5 s.
  EXPECT_EQ(s.summary("virgl", 2.5, o, 0, 1, 13.0),
            "whirlcube: RESULT renderer=\"virgl\" frames=4 seconds=2.5 avg_fps=1.6 min_fps=2.7 max_fps=2.7 cubes=1 "
            "size=800x600 glerror=0x502 fullscreen=0 resizes=1 max_frame_ms=300 stalls=1 glerror_frames=10 "
            "priv_mb=12.0/13.0\n");
  EXPECT_NE(RunStats(0).summary("x", 1, o, 0x505, 0, 0).find("glerror=0x505"), std::string::npos)
      << "without errors in the run, the final glGetError";
}

}  // namespace
