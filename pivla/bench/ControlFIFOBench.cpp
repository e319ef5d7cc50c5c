// Latency of a "key" line from the write into the control pipe to the virtio keyboard's
// sendKey returning, against a bare read() loop on the same kind of pipe that only timestamps
// the bytes' arrival. Prints median and p99 of both and their ratio.
// Usage: control_fifo_bench [samples]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "pivla/control/ControlFIFO.h"
#include "vmm/machine/HVMachine.h"
#include "vmm/virtio/VirtioInput.h"

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int64_t> arrived{0};

int64_t nowNanos() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

// The real keyboard, timestamped after each call; no listener sleeps, so samples do not queue.
class TimedKeyboard final : public pivla::ControlInput {
 public:
  explicit TimedKeyboard(std::shared_ptr<davoz::VirtioInput> keyboard) : keyboard_(std::move(keyboard)) {}
  void key(uint16_t code, bool down) override {
    keyboard_->sendKey(code, down);
    arrived = nowNanos();
  }
  void pointer(int, int, uint8_t) override {}
  void wheel(int) override {}
  void sleepMs(int64_t) override {}

 private:
  std::shared_ptr<davoz::VirtioInput> keyboard_;
};

std::vector<double> measure(int fd, int samples) {
  std::vector<double> micros;
  const std::string line = "key 30 1\n";
  for (int i = 0; i < samples; ++i) {
    arrived = 0;
    const int64_t start = nowNanos();
    if (::write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) std::exit(1);
    while (arrived.load() == 0) {
    }
    micros.push_back(double(arrived.load() - start) / 1000.0);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  std::sort(micros.begin(), micros.end());
  return micros;
}

double at(const std::vector<double>& sorted, double q) { return sorted[std::min(sorted.size() - 1, size_t(q * sorted.size()))]; }

}  // namespace

int main(int argc, char** argv) {
  const int samples = argc > 1 ? std::max(10, std::atoi(argv[1])) : 2000;
  char dir[] = "/tmp/kelto-fifo-bench-XXXXXX";
  const std::string work = mkdtemp(dir);
  const std::string control = work + "/control", bare = work + "/bare";
  ::mkfifo(control.c_str(), 0600);
  ::mkfifo(bare.c_str(), 0600);

  auto machine = davoz::HVMachine::create(davoz::VirtMap::ram, 16, true, 1);
  auto keyboard = std::make_shared<davoz::VirtioInput>(davoz::VirtioInput::Mode::keyboard);
  auto fifo = std::make_shared<pivla::ControlFIFO>(std::make_shared<TimedKeyboard>(keyboard), pivla::ControlTargets{});
  std::thread([fifo, control] { fifo->listen(control); }).detach();
  std::thread([bare] {
    const int fd = ::open(bare.c_str(), O_RDWR);
    char buf[4096];
    for (;;) {
      if (::read(fd, buf, sizeof buf) > 0) arrived = nowNanos();
    }
  }).detach();

  const int controlFD = ::open(control.c_str(), O_WRONLY);
  const int bareFD = ::open(bare.c_str(), O_WRONLY);
  measure(controlFD, 50);  // warm-up
  measure(bareFD, 50);
  const auto ours = measure(controlFD, samples);
  const auto base = measure(bareFD, samples);
  std::printf("key via control pipe: median %.1f us, p99 %.1f us\n", at(ours, 0.5), at(ours, 0.99));
  std::printf("bare read() loop:     median %.1f us, p99 %.1f us\n", at(base, 0.5), at(base, 0.99));
  std::printf("ratio: median %.2f, p99 %.2f\n", at(ours, 0.5) / at(base, 0.5), at(ours, 0.99) / at(base, 0.99));
  std::fflush(stdout);
  std::_Exit(0);
}
