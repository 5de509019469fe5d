// The minimap's share of a large graph, drawn at what its pixels can show. Nodes and links
// imnodes is not handed are merged per minimap pixel into horizontal runs, so that a minimap of
// 20,000 nodes costs what its few hundred by few hundred pixels cost, not what the nodes do.
// Nodes large enough to show their outline are drawn one by one, as long as their number stays
// within what the pixels can show; links shorter than a couple of pixels are covered by their
// nodes and left out.
#pragma once
#include <cstdint>
#include <vector>

namespace quiltra::node_editor::minimap {

// In minimap pixels, relative to the minimap's top-left corner.
struct Box {
    float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

struct Node {
    Box box;
    bool selected = false;
};

struct Segment {
    float ax = 0, ay = 0, bx = 0, by = 0;
};

// What a pixel shows, the strongest kind winning.
enum Kind : uint8_t { kEmpty = 0, kLink = 1, kNode = 2, kSelected = 3 };

// Pixels [x0, x1) of row y, all of one kind.
struct Run {
    int x0 = 0, x1 = 0, y = 0;
    Kind kind = kEmpty;
};

struct Plan {
    std::vector<Run> runs;         // merged pixels, row by row
    std::vector<int> whole_nodes;  // indices of nodes drawn one by one, with their outline
};

// A node this many pixels or more on both sides is drawn one by one.
constexpr float kWholeNodePx = 4.0f;
// A link shorter than this is hidden under its nodes.
constexpr float kShortestLinkPx = 2.0f;
// The minimap is never wider or taller than this many pixels.
constexpr int kMaxSidePx = 4096;

// The runs and whole nodes for a minimap of `width` x `height` pixels.
Plan plan(int width, int height, const std::vector<Node>& nodes, const std::vector<Segment>& links);

}  // namespace quiltra::node_editor::minimap
