// Safe replacement of a file on disk.
#pragma once
#include <pybind11/pybind11.h>

namespace quiltra::common {
namespace py = pybind11;

// Replaces the file at `path` (a path object) with `data` (bytes) so that it holds either its
// old content or all of `data`: a temporary sibling is written, flushed to disk and renamed
// over it. A symbolic link is kept and its target replaced. A failure removes the temporary
// file and raises the OSError against `path`.
void write_file_atomic(py::handle path, py::handle data);

}  // namespace quiltra::common
