#include "common/fileio.hpp"

#include "common/pyops.hpp"

namespace quiltra::common {

namespace {

// Re-raises the current OSError against `target`, so the message names the file the caller
// asked for rather than the temporary sibling.
[[noreturn]] void raise_against(py::error_already_set& e, py::handle target) {
    if (e.matches(PyExc_OSError)) {
        py::object exc = e.value();
        py::object err = exc.attr("errno");
        if (!err.is_none()) {
            py::object again = e.type()(err, exc.attr("strerror"), py::str(target));
            PyErr_SetObject(e.type().ptr(), again.ptr());
            throw py::error_already_set();
        }
    }
    throw;
}

void remove_quietly(py::handle os, py::handle path) {
    try {
        os.attr("unlink")(path);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
    }
}

}  // namespace

void write_file_atomic(py::handle path, py::handle data) {
    py::module_ os = py::module_::import("os");
    py::object target = py::reinterpret_borrow<py::object>(path);
    if (truth(target.attr("is_symlink")())) target = target.attr("__class__")(os.attr("path").attr("realpath")(target));
    py::object parent = target.attr("parent");
    py::str tmp_name = py::str(".{}.{}.{}.tmp").format(target.attr("name"), os.attr("getpid")(),
                                                        os.attr("urandom")(4).attr("hex")());
    py::object tmp = parent.attr("__truediv__")(tmp_name);

    auto flag = [&](const char* name) -> long {
        return py::hasattr(os, name) ? os.attr(name).cast<long>() : 0L;
    };
    const long flags = flag("O_WRONLY") | flag("O_CREAT") | flag("O_EXCL") | flag("O_BINARY") | flag("O_CLOEXEC");

    py::object fd;
    try {
        fd = os.attr("open")(tmp, flags, 0666);
    } catch (py::error_already_set& e) {
        raise_against(e, target);
    }
    try {
        try {
            py::object view = py::module_::import("builtins").attr("memoryview")(data);
            while (py::len(view) > 0) {
                py::object n = os.attr("write")(fd, view);
                view = view[py::slice(n.cast<Py_ssize_t>(), py::len(view), 1)];
            }
            os.attr("fsync")(fd);
        } catch (...) {
            try {
                os.attr("close")(fd);
            } catch (py::error_already_set&) {
            }
            throw;
        }
        os.attr("close")(fd);
        // The new file takes the old one's permission bits.
        if (truth(target.attr("exists")())) {
            py::object mode = py::module_::import("stat").attr("S_IMODE")(os.attr("stat")(target).attr("st_mode"));
            os.attr("chmod")(tmp, mode);
        }
        os.attr("replace")(tmp, target);
    } catch (py::error_already_set& e) {
        remove_quietly(os, tmp);
        raise_against(e, target);
    }
    // Make the rename itself durable; the data is already in place, so a failure here is not
    // worth reporting.
    if (py::hasattr(os, "O_DIRECTORY")) {
        try {
            py::object dfd = os.attr("open")(parent, flag("O_RDONLY") | flag("O_DIRECTORY"));
            try {
                os.attr("fsync")(dfd);
            } catch (py::error_already_set&) {
            }
            os.attr("close")(dfd);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
        }
    }
}

}  // namespace quiltra::common
