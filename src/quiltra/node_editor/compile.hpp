// quiltra.node_editor.compile: graph -> execution plan (order and resolved input sources).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "quiltra/node_editor/compile_core.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// One input port's sources in link order: (source node id, source port name as str).
struct PortSources {
    py::object port;  // str
    std::vector<std::pair<int64_t, py::object>> pairs;
};

// A node's linked input ports, in first-link order.
struct NodeInputs {
    int64_t node;
    std::vector<PortSources> ports;
};

// The plan in C++ form: what the runs read, with no Python plan made when they compile.
struct Plan {
    std::vector<int64_t> order;
    std::vector<py::object> order_keys;         // int objects for order[i] (the node map's keys)
    std::vector<NodeInputs> inputs;             // destinations in first-link order
    IdMap<size_t> slot;                         // node id -> index into inputs

    const NodeInputs* inputs_of(int64_t id) const {
        const size_t* i = slot.find(id);
        return i ? &inputs[*i] : nullptr;
    }
};

// compile_graph's checks and ordering: KeyError / ValueError / GraphCycleError as it raises.
Plan compile_plan(py::handle reg, py::handle st);

// A GraphCompileResult made fresh from `plan`.
py::object plan_to_python(const Plan& plan);

// The C++ form of a GraphCompileResult given by a caller (ids through int(), ports through str()).
Plan plan_from_python(py::handle plan);

// compile_graph(reg, st): a GraphCompileResult, or KeyError / ValueError / GraphCycleError.
py::object compile_graph(py::handle reg, py::handle st);

}  // namespace quiltra::node_editor
