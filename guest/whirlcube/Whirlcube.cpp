/*
 * Turns command-line text, recorded OpenGL answers and frame timings into the settings, geometry
 * and printed lines of a spinning-cube diagnostic. Nearly all of it is pure functions; only
 * RunStats carries state from call to call. For each frame the caller passes times in seconds
 * since the start to frameDone and rate, and summary reads what they gathered. Functions that may
 * have nothing to print return an empty optional, and the text is returned rather than written, so
 * output is up to the caller.
 */
#include "guest/whirlcube/Whirlcube.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace whirlcube {

const char kUsage[] =
    "usage: whirlcube [--info] [--seconds N] [--cubes N] [--size WxH] [--vsync 0|1] [--log FILE] [--fullscreen] "
    "[--resize] [--resize-ms N]\n";

const std::array<std::pair<int, int>, 9> kCoreVersions = {
    {{4, 6}, {4, 5}, {4, 4}, {4, 3}, {4, 2}, {4, 1}, {4, 0}, {3, 3}, {3, 2}}};

// The report lists missing names in this order, and the tests pick entries by index, so reordering
// changes both.
const std::array<const char*, 24> kCheckedExtensions = {
    "GL_ARB_compute_shader", "GL_ARB_tessellation_shader", "GL_ARB_gpu_shader_fp64", "GL_ARB_geometry_shader4",
    "GL_ARB_shader_storage_buffer_object", "GL_ARB_texture_buffer_object", "GL_ARB_transform_feedback3",
    "GL_ARB_multi_draw_indirect", "GL_ARB_shader_image_load_store", "GL_ARB_gl_spirv", "GL_ARB_bindless_texture",
    "GL_ARB_sparse_texture", "GL_ARB_clip_control", "GL_ARB_cull_distance", "GL_ARB_texture_view",
    "GL_ARB_pipeline_statistics_query", "GL_ARB_polygon_offset_clamp", "GL_ARB_texture_filter_anisotropic",
    "GL_EXT_texture_compression_s3tc", "GL_ARB_texture_compression_bptc", "GL_ARB_seamless_cubemap_per_texture",
    "GL_ARB_shader_viewport_layer_array", "GL_ARB_fragment_shader_interlock", "GL_ARB_shader_ballot"};

// Text beyond 2,047 characters is cut off, because vsnprintf keeps the last byte for the
// terminator.
std::string say(const char* format, ...) {
  char line[2048];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  return line;
}

// Options are matched exactly and handled from left to right, so a repeated option takes its last
// value. An unknown option or a missing value gives an empty result.
std::optional<Options> parseOptions(int argc, const char* const* argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Advances the loop's own i, so the value is not parsed again as an option.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (!std::strcmp(a, "--info")) {
      o.info = true;
    } else if (!std::strcmp(a, "--fullscreen")) {
      o.fullscreen = true;
    } else if (!std::strcmp(a, "--resize")) {
      o.resize = true;
    } else if (!std::strcmp(a, "--finish")) {
      o.finish = true;
    } else if (!std::strcmp(a, "--trace")) {
      o.trace = true;
    } else if (!std::strcmp(a, "--seconds") || !std::strcmp(a, "--cubes") || !std::strcmp(a, "--size") ||
               !std::strcmp(a, "--vsync") || !std::strcmp(a, "--log") || !std::strcmp(a, "--resize-ms")) {
      const char* v = value();
      if (!v) return std::nullopt;
      if (!std::strcmp(a, "--seconds")) o.seconds = std::atof(v);
      // atoi gives 0 for text that is not a number, so "--cubes abc" ends up as one cube through
      // the lower limit below.
      if (!std::strcmp(a, "--cubes")) o.cubes = std::atoi(v);
      if (!std::strcmp(a, "--size")) std::sscanf(v, "%dx%d", &o.width, &o.height);
      if (!std::strcmp(a, "--vsync")) o.vsync = std::atoi(v);
      if (!std::strcmp(a, "--log")) o.log = v;
      if (!std::strcmp(a, "--resize-ms")) o.resizeMs = std::atoi(v);
    } else {
      return std::nullopt;
    }
  }
  if (o.cubes < 2) o.cubes = 1;
  if (o.resizeMs < 1) o.resizeMs = 1000;
  return o;
}

// Faces have their own four vertices instead of sharing eight corners, because a vertex carries
// one colour and the faces differ. Face f occupies entries f * 4 to f * 4 + 3.
std::array<Vertex, 24> cubeModel() {
  static const uint8_t colours[6][3] = {{230, 60, 60}, {60, 200, 80},  {70, 110, 240},
                                        {240, 200, 50}, {200, 80, 220}, {60, 210, 220}};
  // Faces z = +1, z = -1, y = +1, y = -1, x = +1, x = -1; each face's corners go round it.
  static const float corners[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::array<Vertex, 24> v{};
  for (int f = 0; f < 6; ++f) {
    // Even faces lie on the positive side of their axis and odd faces on the negative side.
    const float s = f % 2 == 0 ? 1.0f : -1.0f;
    for (int k = 0; k < 4; ++k) {
      float a = corners[k][0], b = corners[k][1];
      Vertex& p = v[f * 4 + k];
      if (f < 2) p = {a, b, s, 0, 0, 0};
      else if (f < 4) p = {a, s, b, 0, 0, 0};
      else p = {s, a, b, 0, 0, 0};
      // The third corner gets half the face colour by integer division: 230, 60, 60 becomes 115,
      // 30, 30.
      const int div = k == 2 ? 2 : 1;
      p.r = static_cast<uint8_t>(colours[f][0] / div);
      p.g = static_cast<uint8_t>(colours[f][1] / div);
      p.b = static_cast<uint8_t>(colours[f][2] / div);
    }
  }
  return v;
}

// Lays the cubes row by row on the smallest square grid that holds them, centred on the origin,
// and moves the grid further back as it widens. For 5 cubes w is 3 and centre is 1, so index 4 is
// column 1, row 1, at (0, 0, -9.6).
Position cubePosition(int index, int cubes) {
  if (cubes < 2) return {0, 0, -6};
  const int w = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(cubes))));
  const double centre = (w - 1) / 2.0;
  return {(index % w - centre) * 2.6, (index / w - centre) * 2.6, -3.2 * w};
}

ResizeStep resizeStep(int resizesDone) {
  static const ResizeStep cycle[5] = {{false, 640, 480}, {false, 1024, 768}, {true, 0, 0}, {false, 1280, 800},
                                      {false, 800, 600}};
  // The second modulo keeps the index in 0 to 4 for negative input as well: -1 gives 4, and 7
  // gives 2.
  return cycle[((resizesDone % 5) + 5) % 5];
}

// The number of lines varies: the module lines appear only when loaded, and the report ends early
// when no core context could be made. Readers cannot rely on fixed line positions.
std::vector<std::string> driverReport(const GLAnswers& gl) {
  std::vector<std::string> out;
  // The returned pointer refers to a string inside gl or to a literal, so it stays valid for the
  // say call that uses it.
  auto str = [](const std::optional<std::string>& s, const char* none) { return s ? s->c_str() : none; };
  out.push_back(say("whirlcube: opengl32.dll = %s\n", str(gl.opengl32Path, "?")));
  if (gl.galliumLoaded) out.push_back(say("whirlcube: ICD module   = %s\n", "libgallium_wgl.dll"));
  if (gl.keltoGLLoaded) out.push_back(say("whirlcube: ICD module   = %s\n", "kelto_gl.dll"));
  out.push_back(say("whirlcube: GL_VENDOR    = %s\n", str(gl.vendor, "(null)")));
  out.push_back(say("whirlcube: GL_RENDERER  = %s\n", str(gl.renderer, "(null)")));
  out.push_back(say("whirlcube: GL_VERSION   = %s\n", str(gl.version, "(null)")));
  out.push_back(say("whirlcube: GLSL         = %s\n", str(gl.glsl, "(none)")));
  out.push_back(say("whirlcube: MAX_TEXTURE_SIZE = %d\n", gl.maxTextureSize));
  // Counting spaces gives the number of names when each name is followed by one, as in "GL_A GL_B
  // ", which counts 2.
  int spaces = 0;
  if (gl.extensions)
    for (char c : *gl.extensions) spaces += c == ' ';
  out.push_back(say("whirlcube: GL_EXTENSIONS (compat string) = %d entries\n", spaces));
  out.push_back(say("whirlcube: WGL extensions = %s\n", str(gl.wglExtensions, "(no wglGetExtensionsStringARB)")));
  if (!gl.hasCreateContextAttribs) {
    out.push_back("whirlcube: core profile: no wglCreateContextAttribsARB\n");
    return out;
  }
  if (!gl.coreVersion) {
    out.push_back("whirlcube: core profile: none of 4.6..3.2 could be created\n");
    return out;
  }
  out.push_back(say("whirlcube: core profile: %d.%d OK -> GL_VERSION %s\n", gl.coreVersion->first,
                    gl.coreVersion->second, gl.coreGLVersion.c_str()));
  out.push_back(say("whirlcube: core extensions = %d\n", gl.coreExtensionCount));
  out.push_back(say("whirlcube: MAX_SAMPLES = %d\n", gl.maxSamples));
  out.push_back(say("whirlcube: MAX_3D_TEXTURE_SIZE = %d\n", gl.max3DTextureSize));
  if (gl.hasGetStringi) {
    std::string missing;
    for (const char* name : kCheckedExtensions) {
      bool found = false;
      // Bounded by both the reported count and the names recorded, so a count larger than the list
      // does not read past its end.
      for (int i = 0; i < gl.coreExtensionCount && i < static_cast<int>(gl.coreExtensions.size()); ++i)
        found = found || gl.coreExtensions[i] == name;
      // Keeps the list under 1,023 characters, so the whole line fits the buffer in say; a name
      // that would not fit is left out.
      if (!found && missing.size() + std::strlen(name) + 2 <= 1023) missing += std::string(" ") + name;
    }
    out.push_back(say("whirlcube: missing (of a checked list):%s\n", missing.empty() ? " none" : missing.c_str()));
  }
  return out;
}

std::string infoResult() { return say("whirlcube: RESULT info renderer=\"%s\"\n", "done"); }

// Counts frames with errors, not single codes, and prints only the first code of a frame. An empty
// result can therefore also mean that the eight-line limit has been reached.
std::optional<std::string> RunStats::errors(const std::vector<unsigned>& codes, double t, int resizes,
                                            double privateMb) {
  if (codes.empty()) return std::nullopt;
  if (!firstError_) firstError_ = codes.front();
  ++errorFrames_;
  if (errorFrames_ > 8) return std::nullopt;
  return say("whirlcube: GL error 0x%x at frame %ld t=%.2fs resizes=%d priv_mb=%.1f\n", codes.front(), frames_, t,
             resizes, privateMb);
}

std::optional<std::string> RunStats::frameDone(double u) {
  ++frames_;
  ++sinceReport_;
  std::optional<std::string> line;
  // An interval counts only if it began after 1.5 s, which keeps start-up out of the stall count
  // and the longest frame.
  if (previousU_ > 1.5) {
    const double interval = u - previousU_;
    if (interval > longest_) longest_ = interval;
    if (interval >= 0.25) {
      ++stalls_;
      line = say("whirlcube: stall %.0f ms at t=%.1fs (frame %ld)\n", interval * 1000.0, u, frames_);
    }
  }
  previousU_ = u;
  return line;
}

// Divides by the time really elapsed, not by a nominal second. 3 frames in 1.1 s give 2.7 fps.
std::optional<std::string> RunStats::rate(double t) {
  const double elapsed = t - lastReport_;
  if (elapsed < 1.0) return std::nullopt;
  lastFps_ = sinceReport_ / elapsed;
  // Reports up to 1.5 s are still printed but do not touch the minimum and maximum.
  if (t > 1.5) {
    if (lastFps_ < minFps_) minFps_ = lastFps_;
    if (lastFps_ > maxFps_) maxFps_ = lastFps_;
  }
  lastReport_ = t;
  sinceReport_ = 0;
  return say("whirlcube: t=%.1fs fps=%.1f\n", t, lastFps_);
}

// The first error seen during the run takes precedence over finalError. A minimum still at its 1e9
// start value means no report qualified and prints as 0, and a run of zero seconds prints an
// average of 0.
std::string RunStats::summary(const std::string& renderer, double seconds, const Options& o, unsigned finalError,
                              int resizes, double privateMbAtEnd) const {
  return say(
      "whirlcube: RESULT renderer=\"%s\" frames=%ld seconds=%.1f avg_fps=%.1f min_fps=%.1f max_fps=%.1f cubes=%d "
      "size=%dx%d glerror=0x%x fullscreen=%d resizes=%d max_frame_ms=%.0f stalls=%d glerror_frames=%ld "
      "priv_mb=%.1f/%.1f\n",
      renderer.c_str(), frames_, seconds, seconds > 0 ? frames_ / seconds : 0.0, minFps_ == 1e9 ? 0.0 : minFps_,
      maxFps_, o.cubes, o.width, o.height, firstError_ ? firstError_ : finalError, o.fullscreen ? 1 : 0, resizes,
      longest_ * 1000.0, stalls_, errorFrames_, privStart_, privateMbAtEnd);
}

}  // namespace whirlcube
