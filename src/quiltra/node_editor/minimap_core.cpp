/*
 * Rasterises node boxes and link segments into a grid of at most kMaxSidePx per side and returns
 * each row as runs of the strongest kind per pixel, plus the indices of nodes drawn one by one.
 * Whole nodes are chosen first, and only those are kept out of the cover. Every other node adds
 * four corners to one of two difference tables. Links are stepped into a byte mask. One pass per
 * row then prefix-sums both tables and merges equal pixels into runs.
 */
#include "quiltra/node_editor/minimap_core.hpp"

#include <algorithm>
#include <cmath>

namespace quiltra::node_editor::minimap {

namespace {

// A NaN or infinite corner keeps a box out of both the whole nodes and the cover.
bool finite(const Box& b) { return std::isfinite(b.x0) && std::isfinite(b.y0) && std::isfinite(b.x1) && std::isfinite(b.y1); }

// Clips a segment to [0, w] x [0, h] (Liang-Barsky); false when nothing of it is inside.
bool clip(Segment& s, float w, float h) {
    float t0 = 0.0f, t1 = 1.0f;
    const float dx = s.bx - s.ax, dy = s.by - s.ay;
    const float p[4] = {-dx, dx, -dy, dy};
    const float q[4] = {s.ax, w - s.ax, s.ay, h - s.ay};
    // Entering edges (p < 0) raise t0 and leaving edges lower t1. For example, (-2,1)→(8,1) with w
    // = 4 gives t0 = 0.2 and t1 = 0.6, so the segment becomes (0,1)→(4,1).
    for (int i = 0; i < 4; ++i) {
        // A segment parallel to an edge survives only if its start is on the inside of that edge.
        if (p[i] == 0.0f) {
            if (q[i] < 0.0f) return false;
            continue;
        }
        const float t = q[i] / p[i];
        if (p[i] < 0.0f) t0 = std::max(t0, t);
        else t1 = std::min(t1, t);
        if (t0 > t1) return false;
    }
    const Segment in = s;
    s = Segment{in.ax + t0 * dx, in.ay + t0 * dy, in.ax + t1 * dx, in.ay + t1 * dy};
    return true;
}

}  // namespace

Plan plan(int width, int height, const std::vector<Node>& nodes, const std::vector<Segment>& links) {
    Plan out;
    const int w = std::min(width, kMaxSidePx), h = std::min(height, kMaxSidePx);
    // A zero or negative side gives an empty plan.
    if (w <= 0 || h <= 0) return out;
    const float fw = float(w), fh = float(h);

    // Nodes that show their outline, unless there are more than the pixels can show apart.
    const size_t whole_budget = size_t(w) * size_t(h) / size_t(kWholeNodePx * kWholeNodePx);
    std::vector<int> whole;
    for (size_t i = 0; i < nodes.size() && whole.size() <= whole_budget; ++i) {
        const Box& b = nodes[i].box;
        if (!finite(b) || b.x1 - b.x0 < kWholeNodePx || b.y1 - b.y0 < kWholeNodePx) continue;
        if (b.x1 <= 0.0f || b.y1 <= 0.0f || b.x0 >= fw || b.y0 >= fh) continue;
        whole.push_back(int(i));
    }
    // Either all qualifying nodes are whole or none are. For example, 200x100 pixels allow
    // 20000/16 = 1250, and a 1251st qualifying node sends every node to the cover runs.
    if (whole.size() > whole_budget) whole.clear();
    std::vector<bool> is_whole(nodes.size(), false);
    for (int i : whole) is_whole[size_t(i)] = true;

    // Node cover by difference tables (one per colour): O(nodes + pixels) however large the
    // nodes are.
    const size_t stride = size_t(w) + 1;
    // The extra column and row give a slot to the corners at x1 = w or y1 = h; the summing loops
    // never read that slot.
    std::vector<int32_t> plain(stride * (size_t(h) + 1), 0), chosen(plain.size(), 0);
    for (size_t i = 0; i < nodes.size(); ++i) {
        if (is_whole[i]) continue;
        const Box& b = nodes[i].box;
        if (!finite(b)) continue;
        int x0 = int(std::floor(std::max(b.x0, 0.0f))), y0 = int(std::floor(std::max(b.y0, 0.0f)));
        int x1 = int(std::ceil(std::min(b.x1, fw))), y1 = int(std::ceil(std::min(b.y1, fh)));
        if (b.x1 < 0.0f || b.y1 < 0.0f || x0 >= w || y0 >= h) continue;
        // Each box covers at least one pixel, so a box with x0 = x1 = 5 covers [5,6).
        x1 = std::min(std::max(x1, x0 + 1), w);
        y1 = std::min(std::max(y1, y0 + 1), h);
        // Selected nodes get their own table so that they outrank plain nodes wherever the two
        // overlap.
        std::vector<int32_t>& d = nodes[i].selected ? chosen : plain;
        d[size_t(y0) * stride + size_t(x0)] += 1;
        d[size_t(y0) * stride + size_t(x1)] -= 1;
        d[size_t(y1) * stride + size_t(x0)] -= 1;
        d[size_t(y1) * stride + size_t(x1)] += 1;
    }

    // Links, stepped pixel by pixel within the minimap.
    std::vector<uint8_t> linked(size_t(w) * size_t(h), 0);
    for (Segment s : links) {
        if (!std::isfinite(s.ax) || !std::isfinite(s.ay) || !std::isfinite(s.bx) || !std::isfinite(s.by)) continue;
        if (std::hypot(s.bx - s.ax, s.by - s.ay) < kShortestLinkPx) continue;
        if (!clip(s, fw, fh)) continue;
        const float dx = s.bx - s.ax, dy = s.by - s.ay;
        // Samples are at most one pixel apart along the longer axis. For example, (0,0)→(3,1.5)
        // takes 3 steps and marks (0,0), (1,0), (2,1) and (3,1).
        const int steps = std::max(1, int(std::ceil(std::max(std::fabs(dx), std::fabs(dy)))));
        for (int k = 0; k <= steps; ++k) {
            const float t = float(k) / float(steps);
            // Clipped coordinates are non-negative, so int() floors them; the clamp folds an
            // endpoint at w or h onto the last pixel.
            const int x = std::min(w - 1, std::max(0, int(s.ax + dx * t)));
            const int y = std::min(h - 1, std::max(0, int(s.ay + dy * t)));
            linked[size_t(y) * size_t(w) + size_t(x)] = 1;
        }
    }

    // Prefix sums give each pixel's cover; rows become runs of one kind.
    std::vector<int32_t> col_plain(stride, 0), col_chosen(stride, 0);
    std::vector<Kind> row(static_cast<size_t>(w), kEmpty);
    for (int y = 0; y < h; ++y) {
        int32_t run_plain = 0, run_chosen = 0;
        for (int x = 0; x < w; ++x) {
            // The column sums down to this row, added up along the row, give how many boxes cover
            // pixel (x, y).
            col_plain[size_t(x)] += plain[size_t(y) * stride + size_t(x)];
            col_chosen[size_t(x)] += chosen[size_t(y) * stride + size_t(x)];
            run_plain += col_plain[size_t(x)];
            run_chosen += col_chosen[size_t(x)];
            row[size_t(x)] = run_chosen > 0 ? kSelected
                             : run_plain > 0 ? kNode
                             : linked[size_t(y) * size_t(w) + size_t(x)] ? kLink
                                                                         : kEmpty;
        }
        for (int x = 0; x < w;) {
            const Kind k = row[size_t(x)];
            int e = x + 1;
            while (e < w && row[size_t(e)] == k) ++e;
            // Runs are maximal, and empty stretches produce none.
            if (k != kEmpty) out.runs.push_back(Run{x, e, y, k});
            x = e;
        }
    }
    out.whole_nodes = std::move(whole);
    return out;
}

}  // namespace quiltra::node_editor::minimap
