// Ids the editor's canvas can draw (canvas_ids.hpp).
#include "quiltra/node_editor/canvas_ids.hpp"

#include <climits>
#include <cstdint>

#include "common/hot.hpp"
#include "common/pyops.hpp"

namespace quiltra::node_editor::editor {

namespace {

// Canvas ids must fit in an int, because canvas_id narrows an accepted value with
// static_cast<int>; these bounds keep that cast lossless.
constexpr long long kCanvasMin = INT32_MIN, kCanvasMax = INT32_MAX;
constexpr const char* kCanvasRange = "(ids run from -2147483648 to 2147483647)";

const common::Name kNodesName("nodes"), kLinksName("links"), kIdName("id"), kInName("in_attr"),
    kOutName("out_attr"), kStartName("start_attr"), kEndName("end_attr");

// Reads the int as a long long. A value past long long sets overflow and returns -1 with no error,
// so it counts as off the canvas instead of raising. A real failure leaves -1 with an error
// pending, which is rethrown. Example: 2**40 fits a long long but exceeds kCanvasMax, so the
// result is false.
bool in_range(PyObject* v, long long& x) {
    int overflow = 0;
    x = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    return !overflow && x >= kCanvasMin && x <= kCanvasMax;
}

// Only ints are judged: the readers made every id one.
bool on_canvas(PyObject* v) {
    long long x = 0;
    // A null value, such as an absent field or port, counts as on the canvas, as does a non-int.
    return !v || !PyLong_Check(v) || in_range(v, x);
}

// Takes ownership of the new string from PyUnicode_FromFormat. A null result means formatting
// failed with an error set, which is rethrown.
std::string text_of(PyObject* formatted) {
    if (!formatted) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(formatted).cast<std::string>();  // ids and reprs: ASCII
}

// The text for the node `id` when it, or one of its ports, is past the canvas; empty otherwise.
std::string off_canvas_node(PyObject* id, PyObject* in_attr, PyObject* out_attr) {
    // The node id is judged before its ports, so the message names only the first problem found;
    // %S prints str() of a value and %R the repr of the port key.
    if (!on_canvas(id)) return text_of(PyUnicode_FromFormat("Node id %S is out of range for the canvas %s", id, kCanvasRange));
    const char* sides[2] = {"input", "output"};
    PyObject* ports[2] = {in_attr, out_attr};
    for (int i = 0; i < 2; ++i) {
        // Port maps that are absent or not dicts are skipped; each value of a dict is one
        // attribute id.
        if (!ports[i] || !PyDict_Check(ports[i])) continue;
        Py_ssize_t pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(ports[i], &pos, &k, &v))
            if (!on_canvas(v))
                return text_of(PyUnicode_FromFormat("Node %S: attribute id %S of %s %R is out of range for the canvas %s",
                                                    id, v, sides[i], k, kCanvasRange));
    }
    return {};
}

std::string off_canvas_link(PyObject* id, PyObject* start, PyObject* end) {
    if (!on_canvas(id)) return text_of(PyUnicode_FromFormat("Link id %S is out of range for the canvas %s", id, kCanvasRange));
    const char* names[2] = {"start_attr", "end_attr"};
    PyObject* ends[2] = {start, end};
    for (int i = 0; i < 2; ++i)
        if (!on_canvas(ends[i]))
            return text_of(PyUnicode_FromFormat("Link %S: %s %S is out of range for the canvas %s", id, names[i], ends[i],
                                                kCanvasRange));
    return {};
}

}  // namespace

bool canvas_id(py::handle v, int& out) {
    // A non-int goes through common::to_int before the range check; an int is used as it is.
    py::object i = PyLong_Check(v.ptr()) ? py::reinterpret_borrow<py::object>(v) : py::object(common::to_int(v));
    long long x = 0;
    if (!in_range(i.ptr(), x)) return false;
    out = static_cast<int>(x);
    return true;
}

void check_canvas_counter(py::handle name, py::handle value) {
    // Only an int outside the int32 range raises PastCanvas.
    if (on_canvas(value.ptr())) return;
    throw PastCanvas(py::str(name).cast<std::string>() + " " + py::str(value).cast<std::string>() +
                     " is out of range for the canvas " + kCanvasRange);
}

// Walks every node, then every link, and returns the first message found; nodes or links that are
// not dicts are skipped. An empty result means every int id is in range.
std::string off_canvas_ids(py::handle st) {
    const py::object nodes = common::attr(st, kNodesName), links = common::attr(st, kLinksName);
    if (PyDict_Check(nodes.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *node;
        while (PyDict_Next(nodes.ptr(), &pos, &k, &node)) {
            const py::object id = common::field(node, kIdName), in_attr = common::field(node, kInName),
                             out_attr = common::field(node, kOutName);
            std::string t = off_canvas_node(id.ptr(), in_attr.ptr(), out_attr.ptr());
            if (!t.empty()) return t;
        }
    }
    if (PyDict_Check(links.ptr())) {
        Py_ssize_t pos = 0;
        PyObject *k, *link;
        while (PyDict_Next(links.ptr(), &pos, &k, &link)) {
            const py::object id = common::field(link, kIdName), s = common::field(link, kStartName),
                             e = common::field(link, kEndName);
            std::string t = off_canvas_link(id.ptr(), s.ptr(), e.ptr());
            if (!t.empty()) return t;
        }
    }
    return {};
}

void check_canvas_ids(py::handle st) {
    const std::string t = off_canvas_ids(st);
    if (t.empty()) return;
    // The message becomes a pending ValueError, which error_already_set carries back to Python.
    PyErr_SetString(PyExc_ValueError, t.c_str());
    throw py::error_already_set();
}

}  // namespace quiltra::node_editor::editor
