// quiltra.node_editor.runtime: plain and traced graph runs, the result cache and GraphRunner.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "quiltra/fence.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// The cache key of a value. Objects keyed by identity are appended to `pins` (when given) so
// that whoever stores the key can keep them alive: a freed object's id may be handed out again.
py::object fingerprint(py::handle v, std::vector<py::object>* pins = nullptr);

// While one lives, the runs on this thread are the toolkit's own (the node editor's, from its
// Run tab): each compute called in a frame stands in a fence of its own, and what it leaves
// behind is its failure. Runs that application code starts itself are its own business.
class FencedComputes {
public:
    FencedComputes() noexcept;
    ~FencedComputes();
    FencedComputes(const FencedComputes&) = delete;
    FencedComputes& operator=(const FencedComputes&) = delete;

private:
    fence::GlCarry gl_;  // between computes only the runner's bookkeeping runs
};

}  // namespace quiltra::node_editor
