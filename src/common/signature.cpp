#include "common/signature.hpp"

#include "common/natives.hpp"


#include <cstring>
#include <string>
#include <vector>

namespace quiltra::common {

namespace {

// ---- signature lines ------------------------------------------------------------------------

std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t"), b = s.find_last_not_of(" \t");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Walks `s` from `from` outside quoted text, keeping the bracket depth: `at(i, c, depth)` sees
// each character there with the depth after it; a true answer stops the walk at `i`.
template <class F>
size_t walk(const std::string& s, size_t from, F at) {
    int depth = 0;
    char quote = 0;
    for (size_t i = from; i < s.size(); ++i) {
        const char c = s[i];
        if (quote) {
            if (c == '\\') ++i;
            else if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') quote = c;
        else if (c == '(' || c == '[' || c == '{') ++depth;
        else if (c == ')' || c == ']' || c == '}') --depth;
        if (at(i, c, depth)) return i;
    }
    return std::string::npos;
}

bool is_close(char c) { return c == ')' || c == ']' || c == '}'; }

// Position of the bracket that closes the one at `open`, skipping quoted text; npos if none.
size_t closing(const std::string& s, size_t open) {
    return walk(s, open, [](size_t, char c, int depth) { return is_close(c) && depth == 0; });
}

// Positions of `sep` outside brackets and quotes.
std::vector<size_t> top_level(const std::string& s, char sep) {
    std::vector<size_t> at;
    walk(s, 0, [&](size_t i, char c, int depth) {
        if (c == sep && depth == 0) at.push_back(i);
        return false;
    });
    return at;
}

std::vector<std::string> split_params(const std::string& params) {
    std::vector<std::string> out;
    size_t from = 0;
    for (size_t at : top_level(params, ',')) {
        out.push_back(trim(params.substr(from, at - from)));
        from = at + 1;
    }
    std::string last = trim(params.substr(from));
    if (!last.empty() || !out.empty()) out.push_back(last);
    return out;
}

bool is_identifier(const std::string& s) {
    if (s.empty() || !(std::isalpha((unsigned char)s[0]) || s[0] == '_')) return false;
    for (char c : s)
        if (!(std::isalnum((unsigned char)c) || c == '_')) return false;
    return true;
}

// One line "name(params) -> result": its name, parameter text and result text.
bool parse_line(const std::string& line, std::string* name, std::string* params, std::string* result) {
    const size_t open = line.find('(');
    if (open == std::string::npos) return false;
    *name = line.substr(0, open);
    if (!name->empty() && !is_identifier(*name)) return false;
    const size_t close = closing(line, open);
    if (close == std::string::npos) return false;
    *params = line.substr(open + 1, close - open - 1);
    std::string rest = trim(line.substr(close + 1));
    if (rest.empty()) {
        result->clear();
        return true;
    }
    if (rest.compare(0, 2, "->") != 0) return false;
    *result = trim(rest.substr(2));
    return !result->empty();
}

struct SigParam {
    std::string name, annotation, def;  // name keeps its stars
};

bool parse_param(const std::string& p, SigParam* out) {
    if (p == "*" || p == "/") {
        out->name = p;
        return true;
    }
    const std::vector<size_t> eq = top_level(p, '=');
    const std::string head = eq.empty() ? p : p.substr(0, eq[0]);
    out->def = eq.empty() ? std::string() : trim(p.substr(eq[0] + 1));
    const std::vector<size_t> colon = top_level(head, ':');
    out->name = trim(colon.empty() ? head : head.substr(0, colon[0]));
    out->annotation = colon.empty() ? std::string() : trim(head.substr(colon[0] + 1));
    std::string bare = out->name;
    while (!bare.empty() && bare[0] == '*') bare.erase(0, 1);
    return is_identifier(bare) && (eq.empty() || !out->def.empty());
}

// inspect evaluates text-signature defaults as literals: a repr such as "<object at ...>" is not one.
std::string literal_default(const std::string& d) { return d.find('<') != std::string::npos ? "..." : d; }

// The typed line as it is shown: named `name`, with no annotation on a leading self or cls.
std::string typed_line(const std::string& name, const std::vector<SigParam>& params, const std::string& result) {
    std::string s = name + "(";
    for (size_t i = 0; i < params.size(); ++i) {
        const SigParam& p = params[i];
        if (i) s += ", ";
        s += p.name;
        const bool receiver = i == 0 && (p.name == "self" || p.name == "cls");
        if (!p.annotation.empty() && !receiver) s += ": " + p.annotation;
        if (!p.def.empty()) s += p.annotation.empty() || receiver ? "=" + p.def : " = " + p.def;
    }
    s += ")";
    if (!result.empty()) s += " -> " + result;
    return s;
}

std::string text_of(const std::vector<SigParam>& params, size_t skip) {
    std::string s = "(";
    for (size_t i = skip; i < params.size(); ++i) {
        if (i > skip) s += ", ";
        s += params[i].name;
        if (!params[i].def.empty()) s += "=" + literal_default(params[i].def);
    }
    return s + ")";
}

bool parse_params(const std::string& line, const std::string& name, std::vector<SigParam>* params, std::string* result) {
    std::string n, text;
    if (!parse_line(line, &n, &text, result)) return false;
    if (!name.empty() && !n.empty() && n != name) return false;
    params->clear();
    for (const std::string& p : split_params(text)) {
        SigParam q;
        if (!parse_param(p, &q)) return false;
        params->push_back(q);
    }
    return true;
}

std::vector<std::string> lines_of(const char* doc) {
    std::vector<std::string> out;
    if (!doc) return out;
    std::string s(doc);
    size_t from = 0;
    for (;;) {
        size_t nl = s.find('\n', from);
        out.push_back(s.substr(from, nl == std::string::npos ? std::string::npos : nl - from));
        if (nl == std::string::npos) break;
        from = nl + 1;
    }
    while (!out.empty() && trim(out.back()).empty()) out.pop_back();
    return out;
}

// ---- the forwarding builtins ----------------------------------------------------------------

PyObject* wrapped_key() {
    static PyObject* k = PyUnicode_InternFromString("__wrapped__");
    return k;
}

PyObject* forward(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    PyObject* target = PyDict_GetItemWithError(PyModule_GetDict(self), wrapped_key());
    if (!target) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "forwarded function lost its target");
        return nullptr;
    }
    return PyObject_Vectorcall(target, args, nargs, kwnames);
}

PyTypeObject* pybind_record_type() {
    static PyTypeObject* t = [] {
        py::cpp_function probe([] {});
        return Py_TYPE(PyCFunction_GET_SELF(probe.ptr()));
    }();
    return t;
}

// A builtin of this module; in a class, functions made without a scope (m_module unset) count too.
bool is_builtin_of(PyObject* fn, PyObject* module_name, bool in_class = false) {
    if (!PyCFunction_Check(fn)) return false;
    PyObject* self = PyCFunction_GET_SELF(fn);
    if (self && PyModule_Check(self)) return false;  // already a forwarder, or a plain module function
    PyObject* mod = ((PyCFunctionObject*)fn)->m_module;
    if (!mod || mod == Py_None) return in_class;
    return PyUnicode_Check(mod) && PyUnicode_Compare(mod, module_name) == 0;
}

// The documentation for `fn` as `name`, and its parameters; false when it has no usable signature.
bool describe(PyObject* fn, const std::string& name, std::string* doc, std::vector<SigParam>* params) {
    const char* raw = ((PyCFunctionObject*)fn)->m_ml->ml_doc;
    std::vector<std::string> lines = lines_of(raw);
    if (lines.empty()) return false;
    if (lines.size() > 1 && lines[1] == "Overloaded function.") return false;
    const bool pybind = PyCFunction_GET_SELF(fn) && Py_TYPE(PyCFunction_GET_SELF(fn)) == pybind_record_type();
    const std::string own = ((PyCFunctionObject*)fn)->m_ml->ml_name;
    // pybind11 writes "sig\n\ndocstring"; a docstring may open with the typed signature itself.
    size_t body = pybind ? 1 : 0;
    while (body < lines.size() && trim(lines[body]).empty()) ++body;
    std::string result, line;
    std::vector<SigParam> ps;
    if (body < lines.size() && (parse_params(lines[body], name, &ps, &result) ||
                                parse_params(lines[body], own, &ps, &result))) {
        line = lines[body++];
    } else if (pybind && (parse_params(lines[0], name, &ps, &result) || parse_params(lines[0], own, &ps, &result))) {
        line = lines[0];
    } else {
        return false;
    }
    while (body < lines.size() && trim(lines[body]).empty()) ++body;
    *params = ps;
    *doc = name + text_of(ps, 0) + "\n--\n\n" + typed_line(name, ps, result) + "\n";
    if (body < lines.size()) {
        *doc += "\n";
        for (size_t i = body; i < lines.size(); ++i) *doc += lines[i] + "\n";
    }
    return true;
}

// A forwarding builtin for `fn` named `name`, or null (no error set) when `fn` has no signature.
PyObject* make_forwarder(PyObject* fn, const std::string& name, PyObject* module_name, std::vector<SigParam>* params) {
    std::string doc;
    if (!describe(fn, name, &doc, params)) return nullptr;
    // Lives as long as the function, that is as long as the process: modules are never unloaded.
    auto* def = new PyMethodDef{strdup(name.c_str()), reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&forward)),
                                METH_FASTCALL | METH_KEYWORDS, strdup(doc.c_str())};
    py::object holder = py::reinterpret_steal<py::object>(PyModule_NewObject(module_name));
    if (!holder || PyDict_SetItem(PyModule_GetDict(holder.ptr()), wrapped_key(), fn) < 0) throw py::error_already_set();
    PyObject* f = PyCFunction_NewEx(def, holder.ptr(), module_name);
    if (!f) throw py::error_already_set();
    return f;
}

// Private and special methods too: help() lists the special ones, and a bound private method
// shows in the repr of records that hold one (a timer handle's _cancel).
bool wanted(const std::string& name) { return !name.empty(); }

// A class gets the text signature of its own __init__ (without self) in front of its tp_doc, which
// is where inspect finds the signature of a class whose __init__ is a builtin.
void sign_class(PyTypeObject* t, const std::vector<SigParam>& init_params) {
    if (!(t->tp_flags & Py_TPFLAGS_HEAPTYPE) || init_params.empty()) return;
    py::object dict_doc = py::reinterpret_borrow<py::object>(PyDict_GetItemString(t->tp_dict, "__doc__"));
    std::string short_name = t->tp_name;
    if (size_t dot = short_name.rfind('.'); dot != std::string::npos) short_name = short_name.substr(dot + 1);
    std::string text = short_name + text_of(init_params, 1) + "\n--\n\n";
    if (dict_doc && PyUnicode_Check(dict_doc.ptr())) text += PyUnicode_AsUTF8(dict_doc.ptr());
    char* doc = (char*)PyObject_Malloc(text.size() + 1);
    if (!doc) throw std::bad_alloc();
    std::memcpy(doc, text.c_str(), text.size() + 1);
    PyObject_Free((void*)t->tp_doc);
    t->tp_doc = doc;
    // __doc__ of a heap type is its dict entry: it stays the docstring alone.
    if (!dict_doc && PyDict_SetItemString(t->tp_dict, "__doc__", Py_None) < 0) throw py::error_already_set();
    PyType_Modified(t);
}

void finish_class(PyTypeObject* t, PyObject* module_name) {
    py::list items = py::reinterpret_borrow<py::dict>(t->tp_dict).attr("items")();
    std::vector<SigParam> init_params;
    bool init_done = false;
    for (py::handle item : items) {
        py::handle key = item[py::int_(0)];
        PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) continue;
        const std::string name = PyUnicode_AsUTF8(key.ptr());
        if (!wanted(name)) continue;
        PyObject* fn = value;
        const bool instance_method = PyInstanceMethod_Check(value);
        py::object inner;
        if (instance_method) {
            fn = PyInstanceMethod_GET_FUNCTION(value);
        } else if (Py_IS_TYPE(value, &PyStaticMethod_Type) || Py_IS_TYPE(value, &PyClassMethod_Type)) {
            inner = py::reinterpret_borrow<py::object>(value).attr("__func__");
            fn = inner.ptr();
        }
        if (!is_builtin_of(fn, module_name, /*in_class=*/true)) continue;
        std::vector<SigParam> params;
        PyObject* f = make_forwarder(fn, name, module_name, &params);
        if (!f) continue;
        py::object fresh = py::reinterpret_steal<py::object>(f);
        if (instance_method) {
            // The same instancemethod object keeps its place in the class: only its function changes.
            PyObject* old = ((PyInstanceMethodObject*)value)->func;
            ((PyInstanceMethodObject*)value)->func = fresh.release().ptr();
            Py_DECREF(old);
        } else if (fn != value) {
            py::object wrapper = py::reinterpret_borrow<py::object>((PyObject*)Py_TYPE(value))(fresh);
            if (PyObject_SetAttr((PyObject*)t, key.ptr(), wrapper.ptr()) < 0) throw py::error_already_set();
        } else {
            if (PyObject_SetAttr((PyObject*)t, key.ptr(), fresh.ptr()) < 0) throw py::error_already_set();
        }
        if (name == "__init__") {
            init_params = params;
            init_done = true;
        }
    }
    if (init_done) sign_class(t, init_params);
}

}  // namespace

bool text_signature(const std::string& line, const std::string& name, std::string* out) {
    std::vector<SigParam> ps;
    std::string result;
    if (!parse_params(line, name, &ps, &result)) return false;
    *out = text_of(ps, 0);
    return true;
}

std::string parsed_signature(const char* name, const std::vector<Param>& pos, const std::vector<Param>& kwonly) {
    std::string s = std::string(name) + "(self";
    auto add = [&](const Param& p) {
        s += std::string(", ") + p.name + ": typing.Any";
        if (p.def) s += " = " + py::repr(p.def).cast<std::string>();
    };
    for (const Param& p : pos) add(p);
    if (!kwonly.empty()) s += ", *";
    for (const Param& p : kwonly) add(p);
    return s + ") -> typing.Any";
}

void finish_module(py::module_& m) {
    py::object module_name = m.attr("__name__");
    py::list items = m.attr("__dict__").attr("items")();
    for (py::handle item : items) {
        py::handle key = item[py::int_(0)];
        PyObject* value = PyTuple_GET_ITEM(item.ptr(), 1);
        if (!PyUnicode_Check(key.ptr())) continue;
        const std::string name = PyUnicode_AsUTF8(key.ptr());
        if (name.empty() || (name.compare(0, 2, "__") == 0 && name != "__getattr__")) continue;
        if (PyType_Check(value)) {
            if (name[0] == '_') continue;
            py::object owner = py::reinterpret_borrow<py::object>(value).attr("__dict__").attr("get")("__module__");
            if (!owner.is_none() && PyUnicode_Check(owner.ptr()) && PyUnicode_Compare(owner.ptr(), module_name.ptr()) == 0)
                finish_class((PyTypeObject*)value, module_name.ptr());
            continue;
        }
        if (!is_builtin_of(value, module_name.ptr())) continue;
        std::vector<SigParam> params;
        PyObject* f = make_forwarder(value, name, module_name.ptr(), &params);
        if (!f) continue;
        py::object fresh = py::reinterpret_steal<py::object>(f);
        m.attr(key) = fresh;
    }
    seal_native_classes(m);
}

}  // namespace quiltra::common
