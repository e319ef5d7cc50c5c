#pragma once
// Side-by-side measurement for benchmarks that compare us with a peer program or library: both
// sides run interleaved, several rounds, the order flipping every round so neither always meets
// the warmer cache or the quieter moment of a shared machine; the result is the median of the
// per-round ratios and their range.
#include <algorithm>
#include <cstdio>
#include <functional>
#include <utility>
#include <string>
#include <vector>

namespace base::testing {

struct RoundsResult {
  std::vector<double> ours, peer, ratios;  // rates (higher is better) and ours / peer per round
  double median() const { return middle(ratios); }
  double low() const { return ratios.empty() ? 0 : *std::min_element(ratios.begin(), ratios.end()); }
  double high() const { return ratios.empty() ? 0 : *std::max_element(ratios.begin(), ratios.end()); }
  static double middle(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

// Both sides of round `round`, ours first in even rounds and the peer first in odd ones, so that
// neither side always runs on a machine the other has just warmed or loaded. (ours, peer).
template <typename Ours, typename Peer>
auto sidesInTurn(int round, Ours&& ours, Peer&& peer) {
  std::pair<decltype(ours()), decltype(peer())> out;
  if (round % 2 == 0) {
    out.first = ours();
    out.second = peer();
  } else {
    out.second = peer();
    out.first = ours();
  }
  return out;
}

// Each side returns a rate (operations or bytes per second: higher is better).
inline RoundsResult peerRounds(int rounds, const std::function<double()>& ours,
                               const std::function<double()>& peer) {
  RoundsResult r;
  for (int i = 0; i < rounds; ++i) {
    const auto [a, b] = sidesInTurn(i, ours, peer);
    r.ours.push_back(a);
    r.peer.push_back(b);
    r.ratios.push_back(b > 0 ? a / b : 0);
  }
  return r;
}

// One line: label, median rates of both sides in `unit`, median ratio and its range.
inline void printRounds(const std::string& label, const RoundsResult& r, const char* unit,
                        double scale = 1) {
  std::printf("%-34s ours %10.1f %s  peer %10.1f %s  ratio median %.2fx (range %.2f .. %.2f, %zu rounds)\n",
              label.c_str(), RoundsResult::middle(r.ours) / scale, unit,
              RoundsResult::middle(r.peer) / scale, unit, r.median(), r.low(), r.high(),
              r.ratios.size());
  std::fflush(stdout);
}

}  // namespace base::testing
