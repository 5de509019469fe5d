// Plain cores of the segment annotator: integer clamp, Python's float rules (floored modulo,
// round half to even), HSV colours and hue picking, the half-open segment label algebra, the
// view window geometry. No Python, no ImGui. (Long series are decimated by decimate_core.)
//
// Index
//  [SECTION] Numbers with the host's rules
//  [SECTION] Colours
//  [SECTION] Segment label algebra
//  [SECTION] View window
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace quiltra::widgets::segann_core {

//-----------------------------------------------------------------------------
// [SECTION] Numbers with the host's rules
//-----------------------------------------------------------------------------

// v < lo gives lo, else v > hi gives hi, else v (the lower bound is tested first).
inline long long clamp_int(long long v, long long lo, long long hi) { return v < lo ? lo : (v > hi ? hi : v); }

// Python's float a % b: the remainder takes the sign of the divisor.
double py_fmod(double a, double b);

// Python's round(x) for a finite float: nearest integer, ties to even.
double round_half_even(double x);

//-----------------------------------------------------------------------------
// [SECTION] Colours
//-----------------------------------------------------------------------------

// Six-sector HSV to RGB after reducing the hue modulo 1.0; s and v are used unclamped.
// Returns false (out untouched) for a NaN or infinite hue.
bool hsv_to_rgb(double h, double s, double v, double out[3]);

// Hue in [0, 1) of series idx: golden-ratio steps offset by 0.1.
double series_hue(long long idx);

// A hash of a label's type name and text that is the same in every process (the host's own
// string hash is seeded per process): 64-bit FNV-1a over the type name, a NUL byte and the
// text, as UTF-8 bytes, then MurmurHash3's finaliser. The low 32 bits pick the label's hue.
uint64_t stable_label_hash(std::string_view type_name, std::string_view text);

// First free whole-degree hue probing from hash32 % 360 in steps of 137, at most 360 tests;
// when every hue is taken the probe ends back on the hashed hue.
template <class Used>
int pick_hue(uint32_t hash32, Used&& used) {
    int hue = static_cast<int>(hash32 % 360u);
    for (int step = 0; step < 360; ++step) {
        if (!used(hue)) break;
        hue = (hue + 137) % 360;
    }
    return hue;
}

//-----------------------------------------------------------------------------
// [SECTION] Segment label algebra
//-----------------------------------------------------------------------------

// A segment [start, end) whose label is an index into the caller's label table. `origin` is
// the position of the input segment it is (kept unchanged), or -1 for a new segment.
struct Seg {
    long long start = 0, end = 0;
    int label = 0;
    long origin = -1;
};

// Merges touching neighbours with equal labels (labels compared only when the bounds touch);
// a merged run keeps the label of its first segment. eq(a, b) compares two label indices.
template <class Eq>
std::vector<Seg> merge_adjacent(const std::vector<Seg>& segs, Eq&& eq) {
    std::vector<Seg> out;
    out.reserve(segs.size());
    for (const Seg& s : segs) {
        if (!out.empty()) {
            Seg& prev = out.back();
            if (prev.end == s.start && eq(prev.label, s.label)) {
                prev = Seg{prev.start, s.end, prev.label, -1};
                continue;
            }
        }
        out.push_back(s);
    }
    return out;
}

void stable_sort_by_start(std::vector<Seg>& segs);

enum class Applied { Empty, Unchanged, Relabelled };

// Relabels [start, end) of a segment list over [0, n) with `label`: both ends clamped into
// [0, n]; n <= 0 gives Empty; an empty clamped range gives Unchanged (the caller keeps its
// list); otherwise `out` holds the cut, stably sorted and merged list.
template <class Eq>
Applied apply_label(const std::vector<Seg>& segs, long long start, long long end, int label, long long n, Eq&& eq,
                    std::vector<Seg>& out) {
    out.clear();
    if (n <= 0) return Applied::Empty;
    start = clamp_int(start, 0, n);
    end = clamp_int(end, 0, n);
    if (end <= start) return Applied::Unchanged;
    std::vector<Seg> cut;
    cut.reserve(segs.size() + 2);
    for (const Seg& s : segs) {
        if (s.end <= start || s.start >= end) {
            cut.push_back(s);
            continue;
        }
        if (s.start < start) cut.push_back(Seg{s.start, start, s.label, -1});
        if (s.end > end) cut.push_back(Seg{end, s.end, s.label, -1});
    }
    cut.push_back(Seg{start, end, label, -1});
    stable_sort_by_start(cut);
    out = merge_adjacent(cut, eq);
    return Applied::Relabelled;
}

//-----------------------------------------------------------------------------
// [SECTION] View window
//-----------------------------------------------------------------------------

// Keeps the x window inside [0, n]: repairs an empty or inverted window to width 1, caps the
// width at n, raises it to at least 2, then shifts it inside.
void clamp_view_x(double n, double& xmin, double& xmax);

// Zooms [lo, hi] about `mouse` by 0.85 ** wheel. The x form clamps afterwards; the y form
// keeps the window unchanged (returns false) when the result would be empty or inverted.
void zoom_view_x(double n, double mouse, double wheel, double& xmin, double& xmax);
bool zoom_view_y(double mouse, double wheel, double& ymin, double& ymax);

// The y window for data spanning [lo, hi] (any = some value compared): 1.25 times the range,
// centred, at least 1e-9 wide; (-1, 1) before padding when nothing was seen.
void fit_view_y(bool any, double lo, double hi, double& ymin, double& ymax);

}  // namespace quiltra::widgets::segann_core
