// Ids the editor's canvas can draw. imnodes takes node, attribute and link ids as C ints, while a
// graph holds any integer (its files, merges and runs take them): the editor refuses what its
// canvas cannot draw at its own doors (a load, an import, a graph stored by code), never makes
// such an id, and draws the rest of a graph that holds one.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace quiltra::node_editor::editor {
namespace py = pybind11;

// The id imnodes draws `v` under (an int, or what int() makes of it, raising its errors); false
// for an id past the canvas's range.
bool canvas_id(py::handle v, int& out);

// An id the editor would make past the canvas's range: a refusal at one of its doors, said on
// the status line; a ValueError where it reaches Python.
class PastCanvas : public py::value_error {
public:
    using py::value_error::value_error;
};

// Throws PastCanvas naming the counter when `value`, the id the counter `name` hands out next,
// is past the canvas: a node, port or link made with it would be drawn nowhere.
void check_canvas_counter(py::handle name, py::handle value);

// The first node, attribute or link id of `st` (a GraphState) that the canvas cannot draw,
// named with its node or link ("Node id 4294967296 is out of range for the canvas (ids run from
// -2147483648 to 2147483647)"); empty when the canvas draws every id. Only ints are judged.
std::string off_canvas_ids(py::handle st);

// Raises ValueError with off_canvas_ids' text when it has one: the loads into the editor.
void check_canvas_ids(py::handle st);

}  // namespace quiltra::node_editor::editor
