// Host input to the guest: sendKey until the transfer event is in the event ring, and flushing a
// full queue of 256 events into the ring, each per operation.
#include <benchmark/benchmark.h>

#include "vmm/testsupport/XHCIDriver.h"
#include "vmm/usb/XHCIController.h"

namespace {

using namespace davoz;
using namespace davoz::xhci;

struct Bench {
  Bench() : mem(0x4000'0000, 16 << 20), ram(mem, 0x4000'1000, 0x4000'0000 + (16 << 20)),
            xhci(mem, false), driver(xhci, ram) {}
  testsupport::FakeGuestRAM mem;
  testsupport::GuestRAM ram;
  XHCIController xhci;
  testsupport::XHCIDriver driver;
};

void BM_SendKeyToEventTRB(benchmark::State& state) {
  Bench b;
  auto& d = b.driver;
  d.start();
  int slot = d.attach(1);
  d.drainEvents();
  uint64_t buffer = b.ram.alloc(8, 8);
  auto& ring = d.transferRing(slot, 3);
  bool down = true;
  for (auto _ : state) {
    d.push(ring, {buffer, 8, trb::normal << 10 | trb::ioc});
    d.ringDoorbell(slot, 3);
    b.xhci.sendKey(30, down);
    benchmark::DoNotOptimize(d.pollEvent());
    down = !down;
  }
}
BENCHMARK(BM_SendKeyToEventTRB);

void BM_Flush256QueuedEvents(benchmark::State& state) {
  Bench b;
  auto& d = b.driver;
  d.start({.commandTRBs = 1024, .eventSegments = {512}});
  d.drainEvents();
  uint64_t table = b.ram.alloc(16, 64);
  b.ram.write(table, 8, d.eventSegments()[0].base);
  b.ram.write(table + 8, 4, 512);
  for (auto _ : state) {
    state.PauseTiming();
    d.setReg(reg::ERSTSZ, 0);
    d.setReg(reg::ERSTBA, table, 8);  // no segment: completions stay queued
    for (int i = 0; i < 256; ++i) d.queueCommand({0, 0, trb::noOpCommand << 10});
    d.ringCommandDoorbell();
    d.setReg(reg::ERSTSZ, 1);
    d.setReg(reg::ERSTBA, table, 8);
    state.ResumeTiming();
    d.setReg(reg::ERDP, d.eventSegments()[0].base | 8, 8);  // flushes the 256 queued events
  }
  state.counters["per_event"] = benchmark::Counter(256, benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}
BENCHMARK(BM_Flush256QueuedEvents);

}  // namespace

BENCHMARK_MAIN();
