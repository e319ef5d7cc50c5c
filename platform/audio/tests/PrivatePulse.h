#pragma once
// A private PulseAudio daemon for tests: its own runtime folder and socket, no configuration of
// the user's, two null sinks at 48 kHz float ("out", stereo, the default sink; "mic", mono, whose
// monitor is the default source), and helpers to run the server's own tools against it and to
// measure a recording with sox.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/ScratchDir.h"
#include "platform/audio/PulseAudio.h"
#include "platform/proc/ProcFacts.h"
#include "platform/proc/Process.h"

namespace audio::testing {

class PrivatePulse {
 public:
  PrivatePulse() : dir_("pulse") {
    std::ofstream(dir_ / "setup.pa") << "load-module module-null-sink sink_name=out rate=48000 format=float32le channels=2\n"
                                     << "load-module module-null-sink sink_name=mic rate=48000 format=float32le channels=1\n"
                                     << "load-module module-native-protocol-unix socket=" << socket()
                                     << " auth-anonymous=1\n"
                                     << "set-default-sink out\n"
                                     << "set-default-source mic.monitor\n";
    start();
  }
  ~PrivatePulse() { stop(); }

  // False with the daemon's own words in refusal() when it would not run on this machine.
  bool start() {
    proc::Spec spec;
    spec.executable = "/usr/bin/pulseaudio";
    spec.arguments = {"-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disallow-exit",
                      "--disable-shm=yes", "--log-target=stderr", "-F", dir_ / "setup.pa"};
    auto env = proc::currentEnvironment();
    for (const char* key : {"XDG_RUNTIME_DIR", "HOME", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH"}) env[key] = dir_.path();
    env.erase("PULSE_SERVER");
    env.erase("DBUS_SESSION_BUS_ADDRESS");
    spec.environment = env;
    int log = ::open((dir_ / "daemon.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    spec.output = spec.error = proc::Stream::descriptor(log);
    daemon_ = proc::Child::spawn(spec);
    ::close(log);
    // Generous: the machine may be busy. A daemon that ends has refused.
    for (int i = 0; i < 300; ++i) {
      if (pulse::serverAnswers(server(), 200)) return true;
      if (!proc::stat(daemon_.pid()) || proc::stat(daemon_.pid())->zombie()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    refusal_ = readFile(dir_ / "daemon.log");
    stop();
    return false;
  }
  // The device goes away.
  void stop() {
    if (!daemon_.valid()) return;
    daemon_.signal(SIGTERM);
    daemon_.wait();
  }
  bool running() const { return daemon_.valid(); }
  const std::string& refusal() const { return refusal_; }
  std::string socket() const { return dir_ / "native"; }
  std::string server() const { return "unix:" + socket(); }
  std::string file(const std::string& name) const { return dir_ / name; }

  // parec on a source, raw float32 frames into a file, until stopped; recording when it returns.
  proc::Child record(const std::string& source, int channels, const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    proc::Spec spec = tool("/usr/bin/parec", {"-d", source, "--raw", "--format=float32le", "--rate=48000",
                                              "--channels=" + std::to_string(channels), "--latency-msec=20"});
    spec.output = proc::Stream::descriptor(fd);
    int log = ::open((dir_ / "parec.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    spec.error = proc::Stream::descriptor(log);
    proc::Child child = proc::Child::spawn(spec);
    ::close(fd);
    ::close(log);
    // parec takes its time to connect on a busy machine: back only once frames arrive, so what
    // is played next is recorded from its start.
    for (int i = 0; i < 6000 && recordedSeconds(path, channels) == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(recordedSeconds(path, channels), 0) << readFile(dir_ / "parec.log");
    return child;
  }
  static double recordedSeconds(const std::string& path, int channels) {
    std::error_code ec;
    auto bytes = std::filesystem::file_size(path, ec);
    return ec ? 0.0 : double(bytes) / (48000.0 * channels * 4);
  }
  // pacat playing raw float32 mono frames from a file into a sink.
  proc::Child play(const std::string& sink, const std::string& path) {
    return proc::Child::spawn(tool("/usr/bin/pacat", {"-d", sink, "--raw", "--format=float32le", "--rate=48000",
                                                       "--channels=1", "--latency-msec=200", path}));
  }

  static std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  proc::Spec tool(const std::string& program, std::vector<std::string> args) {
    proc::Spec spec;
    spec.executable = program;
    spec.arguments = {"--server=" + server()};
    spec.arguments.insert(spec.arguments.end(), args.begin(), args.end());
    spec.error = proc::Stream::nullDevice();
    return spec;
  }

  base::testing::ScratchDir dir_;
  proc::Child daemon_;
  std::string refusal_;
};

// The longest stretch of a raw float32 recording (first channel) without a gap: a gap is 1 ms or
// more of exact silence, which a tone never has but a sound server inserts when its stream runs
// dry (a busy machine). Start and length in seconds.
struct SoundRun {
  double start = 0;
  double seconds = 0;
};
inline SoundRun longestSoundRun(const std::string& path, int channels) {
  std::ifstream in(path, std::ios::binary);
  std::vector<float> frame(static_cast<size_t>(channels));
  SoundRun best;
  size_t index = 0, silent = 0, runStart = 0;
  bool inRun = false;
  constexpr size_t gap = 48;
  auto close = [&](size_t end) {
    const double seconds = double(end - runStart) / 48000.0;
    if (seconds > best.seconds) best = {double(runStart) / 48000.0, seconds};
  };
  while (in.read(reinterpret_cast<char*>(frame.data()), std::streamsize(frame.size() * sizeof(float)))) {
    const bool quiet = frame[0] == 0.0f;
    silent = quiet ? silent + 1 : 0;
    if (!quiet && !inRun) {
      inRun = true;
      runStart = index;
    } else if (inRun && silent == gap) {
      close(index + 1 - gap);
      inRun = false;
    }
    ++index;
  }
  if (inRun) close(index - silent);
  return best;
}

// sox's stat of `seconds` of a raw float32 recording from `skip` seconds on, left channel.
struct ToneStat {
  double frequency = 0;
  double rms = 0;
};
inline ToneStat measureRaw(const std::string& path, int channels, double skip, double seconds) {
  proc::Spec spec;
  spec.executable = "/usr/bin/sox";
  spec.arguments = {"-t", "raw", "-e", "floating-point", "-b", "32", "-r", "48000", "-c", std::to_string(channels),
                    path, "-n", "trim", std::to_string(skip), std::to_string(seconds), "remix", "1", "stat"};
  spec.error = proc::Stream::pipe();
  spec.output = proc::Stream::nullDevice();
  std::string stat = proc::runAndWait(spec).error;
  auto value = [&](const char* name) {
    std::smatch m;
    if (!std::regex_search(stat, m, std::regex(std::string(name) + R"(:\s+(-?[0-9.eE+-]+))"))) {
      ADD_FAILURE() << name << " missing in\n" << stat;
      return 0.0;
    }
    char* end = nullptr;
    std::string text = m[1];
    double v = std::strtod(text.c_str(), &end);
    if (end == text.c_str()) ADD_FAILURE() << name << " unreadable in\n" << stat;
    return v;
  };
  return {value("Rough\\s+frequency"), value("RMS\\s+amplitude")};
}

}  // namespace audio::testing

// The daemon refuses on some machines (no shared memory, no sockets in temporary folders): say so.
#define KELTO_REQUIRE_PULSE(pulse)                                                   \
  do {                                                                               \
    if (!(pulse).running()) GTEST_SKIP() << "pulseaudio refused to start here:\n" << (pulse).refusal(); \
  } while (0)
