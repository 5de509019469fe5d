// quiltra.node_editor.compile: graph -> execution plan (order and resolved input sources).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "quiltra/node_editor/compile_core.hpp"
#include "quiltra/node_editor/schema.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// A sequence that keeps its first N items in place and any further ones in a vector: most
// ports have one link and most nodes few linked ports, so a plan of many nodes makes no
// allocation per node.
template <class T, size_t N>
class SmallVec {
public:
    size_t size() const { return n_; }
    bool empty() const { return n_ == 0; }
    T& operator[](size_t i) { return i < N ? head_[i] : rest_[i - N]; }
    const T& operator[](size_t i) const { return i < N ? head_[i] : rest_[i - N]; }
    T& back() { return (*this)[n_ - 1]; }
    template <class... A>
    T& emplace_back(A&&... a) {
        if (n_ < N)
            head_[n_] = T{std::forward<A>(a)...};
        else
            rest_.push_back(T{std::forward<A>(a)...});
        return (*this)[n_++];
    }
    void push_back(T v) { emplace_back(std::move(v)); }
    void reserve(size_t k) {
        if (k > N) rest_.reserve(k - N);
    }

    template <class V, class R>
    struct Iter {
        V* v;
        size_t i;
        R& operator*() const { return (*v)[i]; }
        R* operator->() const { return &(*v)[i]; }
        Iter& operator++() {
            ++i;
            return *this;
        }
        bool operator==(const Iter& o) const { return i == o.i; }
        bool operator!=(const Iter& o) const { return i != o.i; }
    };
    Iter<SmallVec, T> begin() { return {this, 0}; }
    Iter<SmallVec, T> end() { return {this, n_}; }
    Iter<const SmallVec, const T> begin() const { return {this, 0}; }
    Iter<const SmallVec, const T> end() const { return {this, n_}; }

private:
    T head_[N];
    size_t n_ = 0;
    std::vector<T> rest_;
};

// The ids of one plan as the 64-bit codes its tables hold. Narrow, the usual case: an id is its
// own code. Wide, once an id of the graph lies past 64 bits: every id gets a dense code, the node
// map's keys first and in ascending order, so what is ordered by code (the ready queue, the
// cycle list) follows the ids' order as ints; the codes then stand for the very int objects coded.
class IdCodec {
public:
    struct Wide {};  // what a narrow codec throws at an id past 64 bits

    bool wide() const { return wide_; }
    // Makes the codec wide, coding `ranked` (ints, in any order, repeats allowed) first, ascending.
    void widen(std::vector<py::object> ranked = {});
    // The code of int(v). Narrow: throws Wide for an id past 64 bits; wide: an id not coded yet
    // takes the next code.
    int64_t code(py::handle v) {
        if (wide_) return wide_code(v);
        int64_t c;
        py::object big;
        if (narrow_id(v, c, big)) return c;
        throw Wide{};
    }
    // The code of int(v) where there is one: narrow, an id of 64 bits; wide, an id coded before.
    bool known(py::handle v, int64_t& out) const;
    // The int that a code stands for, and its decimal text.
    py::object object(int64_t c) const;
    std::string text(int64_t c) const;

private:
    int64_t wide_code(py::handle v);

    bool wide_ = false;
    py::object codes_;              // dict int -> code, made by widen
    std::vector<py::object> ints_;  // code -> int
};

// One input port's sources in link order: (source node id, source port name as str).
struct PortSources {
    py::object port;  // str
    SmallVec<std::pair<int64_t, py::object>, 1> pairs;
};

// A node's linked input ports, in first-link order.
struct NodeInputs {
    int64_t node;
    SmallVec<PortSources, 1> ports;
};

// The plan in C++ form: what the runs read, with no Python plan made when they compile.
struct Plan {
    IdCodec ids;                                // what the int64 ids below stand for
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
