// Node types and their registry, plus the value-record construction every graph module
// shares (frozen, slotted, optionally with a base such as Exception).
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/args.hpp"
#include "common/pyops.hpp"
#include "common/record.hpp"

namespace quiltra::node_editor {
namespace py = pybind11;

// The version of the node-type schemas (schema.SCHEMA_VERSION, graph_io.SCHEMA_VERSION).
constexpr int kSchemaVersion = 1;

// The shared helpers under the names the graph modules use throughout.
using common::export_typing_names;
using common::Param;
using common::parse_args;
using common::to_str;

// Frozen, slotted dataclass with optional bases. Exception records still accept the
// interpreter's own bookkeeping (__traceback__, __notes__, ...), which a frozen
// __setattr__ would otherwise refuse when the error passes a context manager.
py::object make_value_record(py::module_& m, const std::string& name,
                             const std::vector<common::Field>& fields, py::dict ns = py::dict(),
                             py::tuple bases = py::tuple(), const char* doc = nullptr);



// int(v) as 64 bits (an int is read as is); false for an id past them, with int(v) in `as_int`.
// Conversion errors raise.
bool narrow_id(py::handle v, int64_t& out, py::object& as_int);

// Ids by value, where no order is asked of them: those of 64 bits in a table, any past them in
// a set of ints made on first need.
class IdValues {
public:
    void add(py::handle v);
    bool contains(py::handle v) const;

private:
    std::unordered_set<int64_t> narrow_;
    py::object wide_;  // set
};

// Class handles of the schema module, valid after its import.
struct SchemaTypes {
    py::handle NodeSchema, NodeDefinition, NodeRegistry;
};
const SchemaTypes& schema_types();

// reg.get(type_name), with a direct dictionary look-up for our own registry.
py::object registry_get(py::handle reg, py::handle type_name);

}  // namespace quiltra::node_editor
