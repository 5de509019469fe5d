// Files the package reads and writes on the user's behalf (settings, graph files, merge output):
// the one place for the rules that keep a bad path from hanging, flooding or clobbering.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <string>

namespace quiltra::common {
namespace py = pybind11;

// Replaces the file at `path` (str or path object) with `data` (bytes-like) so that it holds
// either its old content or all of `data`: a uniquely named temporary sibling is written,
// fsynced and renamed over it, and the folder is fsynced. The file keeps its permission bits;
// a symbolic link is kept and its target replaced. Only a regular file is replaced: a target
// that is a folder, FIFO, device or socket is refused (IsADirectoryError, or OSError EINVAL
// "Not a regular file"), and so is a file this process may not write as it stands (one whose
// mode forbids it: PermissionError), before anything is written. Every failure leaves no
// temporary file behind and raises the OSError against `path` as the caller gave it. A save
// killed part-way leaves its temporary sibling (".name.<pid>.<8 hex>.tmp", or
// ".~<16 hex>.<pid>.<8 hex>.tmp" when the name is too long for that); the next save of the same
// file removes such siblings first, but only regular files (anything else of such a name is not
// even opened) whose process is gone (or is this one and not saving them) and that no one holds
// locked. The GIL is released around the file system calls.
void write_file_atomic(py::handle path, py::handle data);

// The whole content of the regular file at `path` (str or path object). A folder raises
// IsADirectoryError, any other non-regular file OSError EINVAL "Not a regular file" (FIFOs and
// devices are never read, and never block: the open does not wait), a file holding more than
// `max_bytes` OSError EFBIG; open and read failures are the usual OSErrors. All name `path`.
py::bytes read_file_bounded(py::handle path, std::size_t max_bytes);

// The same content as a C++ string, for readers that hand it on to C++ code.
std::string read_bytes_bounded(py::handle path, std::size_t max_bytes);

// As read_file_bounded, decoded as UTF-8 (strict) with universal newlines: what
// Path.read_text(encoding="utf-8") gives for the same file.
py::str read_text_bounded(py::handle path, std::size_t max_bytes);

}  // namespace quiltra::common
