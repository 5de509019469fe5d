/*
 * Pure value arithmetic behind the node editor's commands: port dtype matching, deduplicating node
 * lists, aligning, distributing and grid-snapping positions, clamping coordinates and colour
 * components, deriving note shades and readable note text, and sizing the inspector, minimap and
 * rename field. Each function takes plain values and returns new ones without touching shared
 * state, so callers may use them in any order. distinct is meant to run before align or
 * distribute, so a node listed twice does not weigh twice in a mean or take two slots.
 */
#include "quiltra/node_editor/widget_edit_core.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <unordered_set>

namespace quiltra::node_editor::edit {

bool dtype_compatible(const std::optional<std::string>& out_dtype, const std::optional<std::string>& in_dtype) {
    if (!out_dtype || !in_dtype) return true;
    // An empty dtype is rewritten to "any" before comparing, so "" and "any" behave the same on
    // either side.
    const std::string& o = out_dtype->empty() ? std::string("any") : *out_dtype;
    const std::string& i = in_dtype->empty() ? std::string("any") : *in_dtype;
    if (o == "any" || i == "any") return true;
    return o == i;
}

std::vector<NodePos> distinct(const std::vector<NodePos>& nodes) {
    std::vector<NodePos> out;
    out.reserve(nodes.size());
    std::unordered_set<int64_t> seen;
    for (const NodePos& n : nodes)
        if (seen.insert(n.id).second) out.push_back(n);
    return out;
}

std::optional<AlignMode> align_mode(std::string_view t) {
    if (t == "left") return AlignMode::Left;
    if (t == "right") return AlignMode::Right;
    if (t == "top") return AlignMode::Top;
    if (t == "bottom") return AlignMode::Bottom;
    if (t == "center_x") return AlignMode::CenterX;
    if (t == "center_y") return AlignMode::CenterY;
    return std::nullopt;
}

std::optional<AlignMode> arrange_align_mode(std::string_view t) {
    if (t == "align_left") return AlignMode::Left;
    if (t == "align_right") return AlignMode::Right;
    if (t == "align_top") return AlignMode::Top;
    if (t == "align_bottom") return AlignMode::Bottom;
    return std::nullopt;
}

std::vector<NodePos> align(const std::vector<NodePos>& nodes, AlignMode mode) {
    // With one node there is nothing to line up against, and the empty result tells the caller to
    // move nothing.
    if (nodes.size() < 2) return {};
    double lo_x = nodes[0].x, hi_x = nodes[0].x, lo_y = nodes[0].y, hi_y = nodes[0].y, sx = 0, sy = 0;
    for (const NodePos& n : nodes) {
        lo_x = std::min(lo_x, n.x), hi_x = std::max(hi_x, n.x);
        lo_y = std::min(lo_y, n.y), hi_y = std::max(hi_y, n.y);
        sx += n.x, sy += n.y;
    }
    const double count = static_cast<double>(nodes.size());
    std::vector<NodePos> out = nodes;
    for (NodePos& n : out) {
        switch (mode) {
            case AlignMode::Left: n.x = lo_x; break;
            case AlignMode::Right: n.x = hi_x; break;
            case AlignMode::Top: n.y = lo_y; break;
            case AlignMode::Bottom: n.y = hi_y; break;
            // The centres use the mean, not the midpoint of the bounds: x of 0, 10 and 50 align to
            // 20, not 25.
            case AlignMode::CenterX: n.x = sx / count; break;
            case AlignMode::CenterY: n.y = sy / count; break;
        }
    }
    return out;
}

std::vector<NodePos> distribute(const std::vector<NodePos>& nodes, bool along_x) {
    // The two end nodes keep their places, so fewer than three leaves nothing in between to space.
    if (nodes.size() < 3) return {};
    std::vector<NodePos> out = nodes;
    auto key = [along_x](const NodePos& n) { return along_x ? n.x : n.y; };
    std::stable_sort(out.begin(), out.end(), [&](const NodePos& a, const NodePos& b) { return key(a) < key(b); });
    const double lo = key(out.front()), hi = key(out.back());
    // For x of 0, 30 and 100 the step is 100 / 2 = 50, giving 0, 50 and 100.
    const double step = (hi - lo) / static_cast<double>(out.size() - 1);
    for (size_t i = 0; i < out.size(); ++i) (along_x ? out[i].x : out[i].y) = lo + step * static_cast<double>(i);
    return out;
}

double snap(double v, double step) {
    // The negated test also catches a NaN step. With step 24, v 36 gives 1.5, which rounds to 2,
    // so 48; v 12 gives 0.5, which rounds to 0.
    if (!(step > 0.0)) step = 24.0;
    return std::nearbyint(v / step) * step;  // the default rounding mode sends halves to even
}

double finite_coord(double v) {
    if (std::isnan(v)) return 0.0;
    // Infinities are clamped because values beyond the float range would overflow when narrowed to
    // float.
    return std::clamp(v, -static_cast<double>(FLT_MAX), static_cast<double>(FLT_MAX));
}

double clamp01(double x) {
    if (!(x >= 0.0)) return 0.0;  // NaN too: packing NaN into a byte is undefined
    return x > 1.0 ? 1.0 : x;
}

NoteShades note_shades(Rgba c) {
    c = {clamp01(c.r), clamp01(c.g), clamp01(c.b), clamp01(c.a)};
    auto add = [&c](double d, double da) {
        return Rgba{clamp01(c.r + d), clamp01(c.g + d), clamp01(c.b + d), clamp01(c.a + da)};
    };
    // Hover, selected and title lighten the base by 0.04, 0.08 and 0.02 and raise alpha by 0.06,
    // 0.12 and 0.18, each clamped to 1.
    return {c, add(0.04, 0.06), add(0.08, 0.12), add(0.02, 0.18)};
}

namespace {
// These are the Rec. 709 luma weights.
double luma(const Rgba& c) { return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b; }
}  // namespace

Rgba note_text(Rgba note, Rgba ground, Rgba text) {
    const double a = clamp01(note.a);
    // For a white note at alpha 0.5 over a black ground, the body is 0.5 grey with luma 0.5. That
    // is not above 0.5, so near-white is picked unless the theme text differs by at least 0.4.
    auto over = [a](double c, double g) { return clamp01(c) * a + clamp01(g) * (1.0 - a); };
    const Rgba body{over(note.r, ground.r), over(note.g, ground.g), over(note.b, ground.b), 1.0};
    const double lb = luma(body);
    if (std::fabs(luma(text) - lb) >= 0.4) return text;
    return lb > 0.5 ? Rgba{0.08, 0.08, 0.08, 1.0} : Rgba{0.95, 0.95, 0.95, 1.0};
}

CanvasWidths canvas_widths(double tw, bool show_inspector) {
    if (!show_inspector) return {0.0, tw};
    // The 10 is the gap between the panels. At 900 wide the inspector gets 297 and the canvas 593.
    // At 600 wide, 198 rises to the 260 floor, leaving 330.
    const double insp = std::max(260.0, std::min(460.0, tw * 0.33));
    return {insp, std::max(10.0, tw - insp - 10.0)};
}

double minimap_fraction(double f) { return std::max(0.1, std::min(0.45, f)); }

// Text 50 wide gives 120, 100 gives 140, and 300 caps at 220.
double rename_field_width(double text_w) { return std::min(220.0, std::max(120.0, text_w + 40.0)); }

}  // namespace quiltra::node_editor::edit
