// Plain numeric cores of the plot widget: series smoothing, the demo sine series, colour
// normalisation and histogram binning. No Python, no ImGui; the bindings are thin.
//
// Arithmetic follows the documented formulas term by term, in the same order, so results match
// CPython bit for bit (the x86-64 baseline has no fused multiply-add to contract into).
#pragma once
#include <array>
#include <cstddef>
#include <vector>

namespace quiltra::widgets::plot_core {

// Uniform Catmull-Rom coordinate with factor 0.5; gives p1 at t = 0 and p2 at t = 1.
double cr(double p0, double p1, double p2, double p3, double t);

// Resamples n = min(len) points with `s` samples per segment into (ox, oy).
// Returns false (outputs untouched) on the copy-through path: n < 2 or s <= 1. Throws
// std::bad_alloc when the (n - 1) * s + 1 output points cannot be allocated.
bool linear_smooth(const double* xs, const double* ys, size_t n, long long s,
                   std::vector<double>& ox, std::vector<double>& oy);

// Catmull-Rom resampling; falls back to linear_smooth for n < 4 or s <= 1 (same result and
// the same copy-through rule). Throws std::bad_alloc as linear_smooth does.
bool catmull_rom(const double* xs, const double* ys, size_t n, long long s,
                 std::vector<double>& ox, std::vector<double>& oy);

// m = max(2, n) samples of sin(2*pi*cycles*x + phase) over x in [0, 1].
void sine_wave(long long n, double phase, double cycles, std::vector<double>& xs, std::vector<double>& ys);

// Three or four parts in 0..1, or in 0..255 when the largest given part exceeds 1.0; an
// absent alpha is 1.0.
std::array<double, 4> as_rgba(const double* parts, size_t count);

// Histogram range and bin count that the plotting library can use without undefined
// behaviour: the finite extent of the data (widened by 0.5 on each side when every finite
// value is equal) and a positive bin count. `bins` is a count (> 0) or one of the rules
// -1 square root, -2 Sturges, -3 Rice, -4 Scott; any other code uses Sturges. A count is used
// as given up to kMaxHistogramBins, far beyond any display's columns: the library keeps one
// counter per bin and draws one bar each, so a count of billions would only exhaust memory.
// Returns false when no value is finite (nothing can be binned).
constexpr int kMaxHistogramBins = 100000;
struct HistogramBins {
    double lo = 0.0, hi = 0.0;
    int bins = 1;
};
bool histogram_bins(const double* values, size_t n, int bins, HistogramBins& out);

}  // namespace quiltra::widgets::plot_core
