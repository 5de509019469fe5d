// The layout UI's pure logic: the runtime layout tree operations (written once, over a tree
// adapter, so the same code serves the host's records and the plain C++ tree below), the
// split and tab-bar geometry, and the choice of a drop target for a dragged tab.
//
// Index
//  [SECTION] Paths
//  [SECTION] Clamps (NaN-aware)
//  [SECTION] Tree operations
//  [SECTION] Plain C++ tree
//  [SECTION] Split and tab-bar geometry
//  [SECTION] Drop targets
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "quiltra/core/layout_core.hpp"
#include "quiltra/ui/hit_test_core.hpp"

namespace quiltra::ui {

//-----------------------------------------------------------------------------
// [SECTION] Paths
//-----------------------------------------------------------------------------

// A path's steps from the root. Any step other than "first" leads to the second child, so a
// path is kept as its steps and two paths are equal when their steps are, whatever sequence
// type they arrived in.
using core::PathStep;
using Path = std::vector<PathStep>;

// The host's text of the path tuple: (), ('first',), ('first', 'second').
void append_path_text(std::string& out, const Path& path);
std::string path_text(const Path& path);

// A number that tells paths apart: the steps as the bits below a leading 1 (the root is 1); a
// path too deep for that is hashed instead, with the top bit set, so it never meets a short one.
std::uint64_t path_key(const Path& path);

//-----------------------------------------------------------------------------
// [SECTION] Clamps (NaN-aware)
//-----------------------------------------------------------------------------

// min/max with the host's argument order: the first argument wins unless the second compares
// strictly below (above) it, so NaN survives only as the first argument.
inline double host_min(double a, double b) { return b < a ? b : a; }
inline double host_max(double a, double b) { return b > a ? b : a; }

// Ratio kept in [0.05, 0.95]; NaN gives 0.95.
inline double clamp_layout_ratio(double r) {
    r = r < 0.95 ? r : 0.95;
    return r > 0.05 ? r : 0.05;
}

//-----------------------------------------------------------------------------
// [SECTION] Tree operations
//-----------------------------------------------------------------------------
//
// `T` adapts one tree representation:
//   using Node, TabList, Entity (a tab's entity id, kept exactly as the tree holds it)
//   is_split(n), is_tabs(n), first(n), second(n)
//   with_children(split, a, b), with_ratio(split, r), make_split(axis_y, ratio, a, b)
//   tab_count(n), tab_at(n, i) (entity as an integer), active_of(n) (int(active))
//   copy_tabs(n), tabs_without(n, i), list_size(list), list_insert(list, i, entity)
//   list_of(entity), make_tabs(list, active), with_active(n, active) (same tab list), empty_tabs()
//   clamp_active(n) (in place), find_tab(n, entity) -> optional index
//   [[noreturn]] fail_non_split()
// No operation changes a split it is given: splits along a changed path are copied, other
// subtrees shared; a change ends with simplify, which rebuilds every split and clamps every
// group in place.
// Trees come from application code and may be of any depth: every walk keeps its own stack
// on the heap, never the C++ call stack.
template <class T>
struct LayoutOps {
    using Node = typename T::Node;
    using TabList = typename T::TabList;
    using Entity = typename T::Entity;

    static Node get_node(const Node& root, const Path& path) {
        Node n = root;
        for (PathStep s : path) {
            if (!T::is_split(n)) T::fail_non_split();
            n = s == PathStep::First ? T::first(n) : T::second(n);
        }
        return n;
    }

    // The node at `path`, or nothing when the path steps into a non-split.
    static std::optional<Node> try_get_node(const Node& root, const Path& path) {
        Node n = root;
        for (PathStep s : path) {
            if (!T::is_split(n)) return std::nullopt;
            n = s == PathStep::First ? T::first(n) : T::second(n);
        }
        return n;
    }

    static Node set_node(const Node& root, const Path& path, const Node& new_node) {
        // Down the path first (a step into a non-split fails before anything is built), then
        // each split on it copied with its changed child, from the bottom up.
        std::vector<Node> splits;
        splits.reserve(path.size());
        Node n = root;
        for (PathStep s : path) {
            if (!T::is_split(n)) T::fail_non_split();
            Node child = s == PathStep::First ? T::first(n) : T::second(n);
            splits.push_back(std::move(n));
            n = std::move(child);
        }
        Node out = new_node;
        for (std::size_t i = path.size(); i-- > 0;) {
            const Node& s = splits[i];
            out = path[i] == PathStep::First ? T::with_children(s, std::move(out), T::second(s))
                                             : T::with_children(s, T::first(s), std::move(out));
        }
        return out;
    }

    static bool is_empty_tabs(const Node& n) { return T::is_tabs(n) && T::tab_count(n) == 0; }

    // Post-order: a split's first side, then its second, then the split itself.
    static Node simplify(const Node& root) {
        struct Frame {
            Node split;
            Node a;
            bool has_a = false;
        };
        std::vector<Frame> stack;
        Node n = root;
        for (;;) {
            // Down the first sides to a node that is not a split.
            while (!T::is_tabs(n) && T::is_split(n)) {
                Node child = T::first(n);
                stack.push_back(Frame{std::move(n), Node(), false});
                n = std::move(child);
            }
            if (T::is_tabs(n)) T::clamp_active(n);
            Node done = std::move(n);
            // Up while a split has both sides done.
            for (;;) {
                if (stack.empty()) return done;
                Frame& f = stack.back();
                if (!f.has_a) {
                    f.a = std::move(done);
                    f.has_a = true;
                    n = T::second(f.split);
                    break;
                }
                done = combine(f.split, f.a, done);
                stack.pop_back();
            }
        }
    }

    static Node combine(const Node& split, const Node& a, const Node& b) {
        const bool ea = is_empty_tabs(a), eb = is_empty_tabs(b);
        if (ea && eb) return T::empty_tabs();
        if (ea) return b;
        if (eb) return a;
        return T::with_children(split, a, b);
    }

    // Pre-order walk: fn(path, node) for every node, the first subtree before the second.
    // fn returns false to stop. Returns false when stopped. `path` is the caller's scratch; it
    // comes back as it was given.
    template <class F>
    static bool walk(const Node& root, Path& path, F&& fn) {
        // A split's second child is taken only once its first subtree has been walked.
        struct Item {
            Node node;
            std::size_t depth;  // path length of `node`, or of the split whose second child is due
            bool second_of = false;
        };
        const std::size_t base = path.size();
        std::vector<Item> todo;
        todo.push_back(Item{root, base, false});
        while (!todo.empty()) {
            Item it = std::move(todo.back());
            todo.pop_back();
            path.resize(it.depth);
            Node n;
            if (it.second_of) {
                n = T::second(it.node);
                path.push_back(PathStep::Second);
            } else {
                n = std::move(it.node);
            }
            if (!fn(static_cast<const Path&>(path), n)) {
                path.resize(base);
                return false;
            }
            if (!T::is_split(n)) continue;
            const std::size_t depth = path.size();
            Node child = T::first(n);
            todo.push_back(Item{std::move(n), depth, true});
            path.push_back(PathStep::First);
            todo.push_back(Item{std::move(child), depth + 1, false});
        }
        path.resize(base);
        return true;
    }

    static Node set_active_tab(const Node& root, const Path& target, std::int64_t index) {
        Node n = get_node(root, target);
        if (!T::is_tabs(n)) return root;
        const std::size_t count = T::tab_count(n);
        std::int64_t i = 0;
        if (count > 0) {
            const auto last = static_cast<std::int64_t>(count - 1);
            i = index < last ? index : last;
            i = i > 0 ? i : 0;
        }
        return simplify(set_node(root, target, T::with_active(n, i)));
    }

    static Node resize_split(const Node& root, const Path& target, double ratio) {
        Node n = get_node(root, target);
        if (!T::is_split(n)) return root;
        return simplify(set_node(root, target, T::with_ratio(n, clamp_layout_ratio(ratio))));
    }

    // The group without its tab at p; the tab after it (or the new last one) takes over when
    // it was the active tab.
    static Node take_out(const Node& g, std::size_t p) {
        TabList rest = T::tabs_without(g, p);
        std::int64_t active = T::active_of(g);
        const auto pi = static_cast<std::int64_t>(p);
        if (active > pi) {
            active -= 1;
        } else if (active == pi) {
            const auto last = static_cast<std::int64_t>(T::list_size(rest)) - 1;
            active = active < last ? active : last;
        }
        Node out = T::make_tabs(std::move(rest), active > 0 ? active : 0);
        T::clamp_active(out);
        return out;
    }

    static bool index_in(const Node& g, std::int64_t i) {
        return i >= 0 && static_cast<std::uint64_t>(i) < T::tab_count(g);
    }

    static Node move_tab(const Node& root, const Path& src_path, std::int64_t src_index, const Path& dst_path,
                         std::int64_t dst_index) {
        Node src = get_node(root, src_path);
        Node dst = get_node(root, dst_path);
        if (!T::is_tabs(src) || !T::is_tabs(dst) || T::tab_count(src) == 0 || !index_in(src, src_index)) return root;
        const Entity tile = T::tab_at(src, static_cast<std::size_t>(src_index));
        Node src2 = take_out(src, static_cast<std::size_t>(src_index));
        if (src_path == dst_path) {
            std::int64_t d = dst_index > src_index ? dst_index - 1 : dst_index;
            const auto left = static_cast<std::int64_t>(T::tab_count(src2));
            d = d < left ? d : left;
            d = d > 0 ? d : 0;
            TabList list = T::copy_tabs(src2);
            T::list_insert(list, static_cast<std::size_t>(d), tile);
            return simplify(set_node(root, src_path, T::make_tabs(std::move(list), d)));
        }
        const auto len = static_cast<std::int64_t>(T::tab_count(dst));
        std::int64_t d = dst_index < len ? dst_index : len;
        d = d > 0 ? d : 0;
        TabList list = T::copy_tabs(dst);
        T::list_insert(list, static_cast<std::size_t>(d), tile);
        Node dst2 = T::make_tabs(std::move(list), d);
        T::clamp_active(dst2);
        Node out = set_node(root, src_path, src2);
        return simplify(set_node(out, dst_path, dst2));
    }

    static Node split_drop_tab(const Node& root, const Path& src_path, std::int64_t src_index, const Path& target_path,
                               bool axis_y, double ratio, bool side_first) {
        Node src = get_node(root, src_path);
        if (!T::is_tabs(src) || T::tab_count(src) == 0 || !index_in(src, src_index)) return root;
        const Entity tile = T::tab_at(src, static_cast<std::size_t>(src_index));
        Node out = set_node(root, src_path, take_out(src, static_cast<std::size_t>(src_index)));
        Node target = get_node(out, target_path);
        Node fresh = T::make_tabs(T::list_of(tile), 0);
        T::clamp_active(fresh);
        const double r = clamp_layout_ratio(ratio);
        Node split = side_first ? T::make_split(axis_y, r, fresh, target) : T::make_split(axis_y, r, target, fresh);
        return simplify(set_node(out, target_path, split));
    }

    static Node close_tab(const Node& root, const Entity& tile_entity) {
        Path hit_path, scratch;
        std::optional<Node> hit;
        std::size_t pos = 0;
        walk(root, scratch, [&](const Path& p, const Node& n) {
            if (!T::is_tabs(n)) return true;
            if (auto i = T::find_tab(n, tile_entity)) {
                hit = n;
                hit_path = p;
                pos = *i;
                return false;
            }
            return true;
        });
        if (!hit) return root;
        return simplify(set_node(root, hit_path, take_out(*hit, pos)));
    }
};

//-----------------------------------------------------------------------------
// [SECTION] Plain C++ tree
//-----------------------------------------------------------------------------

struct PlainNode;
using PlainRef = std::shared_ptr<PlainNode>;

// A tab group (split == false) or a split with two children.
struct PlainNode {
    bool split = false;
    bool axis_y = false;
    double ratio = 0.5;
    PlainRef first, second;
    std::vector<std::int64_t> tabs;
    std::int64_t active = 0;

    static PlainRef group(std::vector<std::int64_t> tabs, std::int64_t active = 0);
    static PlainRef make_split(bool axis_y, double ratio, PlainRef first, PlainRef second);
};

struct PathError : std::runtime_error {
    PathError() : std::runtime_error("Path enters non-split node") {}
};

struct PlainTree {
    using Node = PlainRef;
    using TabList = std::vector<std::int64_t>;
    using Entity = std::int64_t;

    static bool is_split(const Node& n) { return n && n->split; }
    static bool is_tabs(const Node& n) { return n && !n->split; }
    static Node first(const Node& n) { return n->first; }
    static Node second(const Node& n) { return n->second; }
    static Node with_children(const Node& s, Node a, Node b) {
        return PlainNode::make_split(s->axis_y, s->ratio, std::move(a), std::move(b));
    }
    static Node with_ratio(const Node& s, double r) { return PlainNode::make_split(s->axis_y, r, s->first, s->second); }
    static Node make_split(bool axis_y, double r, Node a, Node b) {
        return PlainNode::make_split(axis_y, r, std::move(a), std::move(b));
    }
    static std::size_t tab_count(const Node& n) { return n->tabs.size(); }
    static std::int64_t tab_at(const Node& n, std::size_t i) { return n->tabs[i]; }
    static std::int64_t active_of(const Node& n) { return n->active; }
    static TabList copy_tabs(const Node& n) { return n->tabs; }
    static TabList tabs_without(const Node& n, std::size_t i) {
        TabList out = n->tabs;
        out.erase(out.begin() + static_cast<std::ptrdiff_t>(i));
        return out;
    }
    static std::size_t list_size(const TabList& l) { return l.size(); }
    static void list_insert(TabList& l, std::size_t i, std::int64_t e) {
        l.insert(l.begin() + static_cast<std::ptrdiff_t>(i), e);
    }
    static TabList list_of(std::int64_t e) { return TabList{e}; }
    static Node make_tabs(TabList l, std::int64_t active) { return PlainNode::group(std::move(l), active); }
    static Node with_active(const Node& n, std::int64_t active) { return PlainNode::group(n->tabs, active); }
    static Node empty_tabs() { return PlainNode::group({}, 0); }
    static void clamp_active(const Node& n) {
        n->active = static_cast<std::int64_t>(core::clamp_active_index(n->tabs.size(), n->active));
    }
    static std::optional<std::size_t> find_tab(const Node& n, std::int64_t e) {
        for (std::size_t i = 0; i < n->tabs.size(); ++i)
            if (n->tabs[i] == e) return i;
        return std::nullopt;
    }
    [[noreturn]] static void fail_non_split() { throw PathError(); }
};

using PlainOps = LayoutOps<PlainTree>;

//-----------------------------------------------------------------------------
// [SECTION] Split and tab-bar geometry
//-----------------------------------------------------------------------------

// Hit-area thickness T: the token limited to at most 20, then at least 2 (NaN gives 20).
double splitter_thickness(double token);
// Visible line L: the token limited to at most T, then at least 1 (NaN gives T).
double splitter_line_thickness(double token, double thickness);

// Sizes of one split along its axis: the first child, the splitter and the second child.
// Children get at least 1.0 each, even when that overflows the extent.
struct SplitSizes {
    double first = 1.0;
    double second = 1.0;
};
SplitSizes split_sizes(double extent, double ratio, double thickness);

// The ratio a splitter drag asks for: the pointer's offset from the split's origin as a share
// of the extent (an extent of 0 or less counts as 1e-6), kept in [0.05, 0.95].
double splitter_drag_ratio(double pointer, double origin, double extent);

// Title bar height: the tab token limited to the pane's height, at least 1 (a NaN token gives the
// pane's height).
inline double title_bar_height(double pane_h, double token) { return host_max(1.0, host_min(pane_h, token)); }

// Whether an extent can be drawn: finite and above zero.
inline bool drawable_extent(double v) { return v > 0.0 && v < 1e300; }

//-----------------------------------------------------------------------------
// [SECTION] Drop targets
//-----------------------------------------------------------------------------

// One tab group as drawn this frame.
struct Region {
    Path path;
    core::Rect rect;
    core::Rect tabbar;
    TabBounds tab_bounds;
    std::vector<std::int64_t> tab_entities;
};

enum class DropKind { Insert, Split };

struct Drop {
    DropKind kind = DropKind::Insert;
    std::size_t region = 0;  // index of the target among the regions
    std::int64_t index = -1;  // insert position; -1 for a split
    bool axis_y = false;
    bool side_first = false;

    friend bool operator==(const Drop& a, const Drop& b) {
        return a.kind == b.kind && a.region == b.region && a.index == b.index && a.axis_y == b.axis_y &&
               a.side_first == b.side_first;
    }
};

// The smallest region containing the point (edges inclusive); among equal areas the first.
std::optional<std::size_t> drop_target(const Region* regions, std::size_t count, double mx, double my);

// The drop for the point over the target: an insertion over the tab bar, else by zone (edge
// 0.25): the centre appends, a border band splits toward that side.
Drop drop_candidate(const Region& target, std::size_t target_index, double mx, double my);

// Preview geometry: the x of the insertion line, and the highlighted quarter of a split.
double insertion_line_x(const Region& target, std::int64_t index);
core::Rect split_preview_rect(const core::Rect& r, bool axis_y, bool side_first);

}  // namespace quiltra::ui
