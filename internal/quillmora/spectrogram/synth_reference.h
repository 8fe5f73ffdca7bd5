// The picture-to-audio sound made the slow and obvious way, as the formula
// reads: one std::sin a row and sample. The tests compare synthesize with
// it, and the synthesis benchmark times it beside synthesize. Header-only.
#pragma once

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "quillmora/spectrogram/synth.h"

namespace quillmora::spectrogram::testing {

// The sound as the plain formula has it: one sine() a row and sample,
// phases advanced only while their row is heard, the mix divided by the
// square root of its weight, normalised to the gain, faded at both ends.
inline std::vector<double> PlainSynthesis(const AmplitudeGrid& g, const EncodeOptions& o) {
  const double rate = static_cast<double>(o.SampleRate);
  const auto n = static_cast<size_t>(std::max(1.0, std::round(rate * o.DurationSec)));
  const double two_pi = 2 * std::numbers::pi;
  std::vector<double> phase(static_cast<size_t>(g.Bins), 0.0), out(n);
  for (size_t i = 0; i < n; ++i) {
    const double p =
        n == 1 ? 0 : static_cast<double>(i) * static_cast<double>(g.Columns - 1) / static_cast<double>(n - 1);
    const auto c0 = static_cast<int64_t>(p);
    const int64_t c1 = std::min(c0 + 1, g.Columns - 1);
    const double t = p - static_cast<double>(c0);
    double sum = 0, total = 0;
    for (int64_t k = 0; k < g.Bins; ++k) {
      const double m = (1 - t) * g.At(k, c0) + t * g.At(k, c1);
      if (m < 0.002) continue;
      const double f = g.Bins == 1 ? o.MinHz
                                    : o.MinHz + (static_cast<double>(k) / static_cast<double>(g.Bins - 1)) *
                                                    (o.MaxHz - o.MinHz);
      double& ph = phase[static_cast<size_t>(k)];
      ph += f * two_pi / rate;
      if (ph > two_pi) ph -= two_pi;
      sum += std::sin(ph) * m;
      total += m;
    }
    out[i] = total > 1 ? sum / std::sqrt(total) : sum;
  }
  double peak = 0;
  for (double s : out) peak = std::max(peak, std::abs(s));
  if (peak > 0) {
    for (double& s : out) s *= o.Gain / peak;
  }
  size_t f = static_cast<size_t>(o.SampleRate / 100);
  if (n < 2 * f) f = n / 2;
  for (size_t j = 0; j < f; ++j) {
    out[j] *= static_cast<double>(j) / static_cast<double>(f);
    out[n - 1 - j] *= static_cast<double>(j) / static_cast<double>(f);
  }
  return out;
}

}  // namespace quillmora::spectrogram::testing
