// Framing and decoding cost of the agent channel: 10,000 small frames in one block and one
// maximal clipboard frame, against a bare JSON parse of the same payloads and Python's json.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "vmm/agent/AgentCodec.h"
#include "vmm/agent/Clipboard.h"

using namespace davoz;

namespace {

// Alternates two message kinds: even i gives a Display, odd i a Ping. i goes into each message, so
// the payloads differ, with widths running from 1280 to 11278.
std::vector<std::vector<uint8_t>> smallPayloads() {
  std::vector<std::vector<uint8_t>> out;
  for (int i = 0; i < 10000; ++i) {
    AgentMessage m = i % 2 ? AgentMessage{AgentMessage::Ping{i}}
                           : AgentMessage{AgentMessage::Display{1280 + i, 800, 144}};
    out.push_back(AgentCodec::encodeJSON(m));
  }
  return out;
}

// Joins all frames end to end, so that a single push hands the framer the whole batch.
std::vector<uint8_t> block(const std::vector<std::vector<uint8_t>>& payloads) {
  std::vector<uint8_t> b;
  for (const auto& p : payloads) {
    auto f = AgentCodec::framePayload(p);
    b.insert(b.end(), f.begin(), f.end());
  }
  return b;
}

// Text and image each stay 16 bytes below their limit, giving a nearly maximal message.
std::vector<uint8_t> clipboardPayload() {
  ClipboardContent c{std::string(ClipboardContent::maxTextBytes - 16, 'k'),
                     std::vector<uint8_t>(ClipboardContent::maxImageBytes - 16, 0x5a), std::nullopt};
  return AgentCodec::encodeJSON(c.message());
}

void BM_FrameAndDecodeSmall(benchmark::State& state) {
  // Built before the loop, so encoding and framing the input are not part of the measured time.
  auto b = block(smallPayloads());
  for (auto _ : state) {
    // A new framer for each iteration, so no buffered state carries over between measurements.
    AgentFramer f;
    size_t n = 0;
    // Summing the variant indexes uses every decoded message, and DoNotOptimize keeps the compiler
    // from dropping the work.
    for (const auto& p : f.push(b)) n += AgentCodec::decodeJSON(p).value.index();
    benchmark::DoNotOptimize(n);
  }
  // The 10000 must match the count in smallPayloads, or the reported rate is wrong.
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_FrameAndDecodeSmall)->Unit(benchmark::kMillisecond);

// The baseline for the benchmark above: the same payloads without framing or conversion to
// messages, so the gap between the two is roughly what those steps cost.
void BM_BareParseSmall(benchmark::State& state) {
  auto payloads = smallPayloads();
  for (auto _ : state) {
    size_t n = 0;
    for (const auto& p : payloads) n += nlohmann::json::parse(p.begin(), p.end()).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_BareParseSmall)->Unit(benchmark::kMillisecond);

void BM_FrameAndDecodeMaxClipboard(benchmark::State& state) {
  auto b = AgentCodec::framePayload(clipboardPayload());
  for (auto _ : state) {
    AgentFramer f;
    auto payloads = f.push(b);
    // at(0) throws if the framer returned no payload, so an incomplete frame cannot be timed as a
    // fast result.
    benchmark::DoNotOptimize(AgentCodec::decodeJSON(payloads.at(0)));
  }
  // Counts the whole frame, while the bare parse below counts only the payload.
  state.SetBytesProcessed(int64_t(state.iterations() * b.size()));
}
BENCHMARK(BM_FrameAndDecodeMaxClipboard)->Unit(benchmark::kMillisecond);

void BM_BareParseMaxClipboard(benchmark::State& state) {
  auto p = clipboardPayload();
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(p.begin(), p.end()));
  state.SetBytesProcessed(int64_t(state.iterations() * p.size()));
}
BENCHMARK(BM_BareParseMaxClipboard)->Unit(benchmark::kMillisecond);

// Writes the same inputs to files and times Python's json on them, averaging ten passes in
// milliseconds.
void pythonReference() {
  std::string dir = "/tmp";
  auto b = block(smallPayloads());
  // The temporary stream is closed at the end of the statement, so the data is on file before the
  // script opens it.
  std::ofstream(dir + "/kelto-agent-small.bin", std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
  auto c = clipboardPayload();
  std::ofstream(dir + "/kelto-agent-clip.json", std::ios::binary)
      .write(reinterpret_cast<const char*>(c.data()), std::streamsize(c.size()));
  // The quoted EOF stops the shell from expanding anything in the script. Its loop shows the frame
  // layout: a 4-byte little-endian length, then that many payload bytes, so each step advances by
  // 4 + n.
  const char* script = R"(python3 - <<'EOF'
import json, struct, time
data = open('/tmp/kelto-agent-small.bin', 'rb').read()
t = time.perf_counter()
for _ in range(10):
    pos = 0
    while pos < len(data):
        (n,) = struct.unpack_from('<I', data, pos); json.loads(data[pos+4:pos+4+n]); pos += 4 + n
small = (time.perf_counter() - t) / 10 * 1000
clip = open('/tmp/kelto-agent-clip.json', 'rb').read()
t = time.perf_counter()
for _ in range(10): json.loads(clip)
big = (time.perf_counter() - t) / 10 * 1000
print(f"python json.loads: 10000 small frames {small:.2f} ms, max clipboard frame {big:.2f} ms")
EOF)";
  // Pushes out buffered results first, so they appear ahead of the child process's output.
  std::fflush(stdout);
  (void)std::system(script);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  // Runs after the benchmarks whichever of them were selected. The script's exit status is
  // ignored, so a machine without python3 still ends with 0.
  pythonReference();
  return 0;
}
