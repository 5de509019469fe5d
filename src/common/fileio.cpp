// Bounded reading and atomic replacement of files named by users.
//
// [SECTION] Errors
// [SECTION] Bounded reading
// [SECTION] Atomic replacement
//
// Both halves work on the file system with plain POSIX calls and without the GIL; Python is
// touched only to take the path and the data apart and to raise. A path the user chose may
// name anything: a FIFO (an open or a read that never returns), a device (endless data, or a
// node a write through it would destroy), a folder. Only regular files are read or replaced.
#include "common/fileio.hpp"

#include <errno.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <string>

namespace quiltra::common {

namespace {

// ---- [SECTION] Errors -----------------------------------------------------------------------

// What went wrong, found without the GIL: an errno and, where the system's text would not say
// it, our own.
struct Fail {
    int err = 0;
    std::string what;
    explicit operator bool() const { return err != 0; }
};

Fail fail(int err, std::string what = {}) { return Fail{err, std::move(what)}; }

// OSError(err, text, filename): the constructor picks the subclass (FileNotFoundError,
// IsADirectoryError, ...) from the errno, as the built-in open() would.
[[noreturn]] void raise_os(const Fail& f, py::handle filename) {
    const std::string text = f.what.empty() ? std::string(std::strerror(f.err)) : f.what;
    PyObject* exc = PyObject_CallFunction(PyExc_OSError, "isO", f.err, text.c_str(), filename.ptr());
    if (!exc) throw py::error_already_set();
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc)), exc);
    Py_DECREF(exc);
    throw py::error_already_set();
}

// The path as the file system takes it, and as the caller spelled it (for messages).
struct FsPath {
    std::string bytes;
    py::object shown;
};

FsPath fs_path(py::handle path) {
    PyObject* shown = PyOS_FSPath(path.ptr());
    if (!shown) throw py::error_already_set();
    FsPath out{{}, py::reinterpret_steal<py::object>(shown)};
    PyObject* b = nullptr;
    if (!PyUnicode_FSConverter(shown, &b)) throw py::error_already_set();
    py::bytes keep = py::reinterpret_steal<py::bytes>(b);
    out.bytes.assign(PyBytes_AS_STRING(b), static_cast<std::size_t>(PyBytes_GET_SIZE(b)));
    return out;
}

Fail only_regular(const struct stat& st) {
    if (S_ISREG(st.st_mode)) return {};
    if (S_ISDIR(st.st_mode)) return fail(EISDIR);
    return fail(EINVAL, "Not a regular file");
}

std::string size_text(std::size_t n) {
    constexpr std::size_t MiB = std::size_t(1) << 20;
    if (n >= MiB && n % MiB == 0) return std::to_string(n / MiB) + " MiB";
    return std::to_string(n) + " bytes";
}

int open_retry(const char* p, int flags, mode_t mode = 0) {
    int fd;
    do fd = ::open(p, flags, mode);
    while (fd < 0 && errno == EINTR);
    return fd;
}

void close_quietly(int fd) {
    const int keep = errno;
    ::close(fd);
    errno = keep;
}

// ---- [SECTION] Bounded reading ----------------------------------------------------------------

// A FIFO or device is refused by its stat before it is opened (opening some devices already
// does something); the open cannot wait (O_NONBLOCK), and the opened file is checked again in
// case the name was swapped in between. At most one byte past the bound is read, so a file
// whose reported size lies (procfs, FUSE) still cannot flood memory.
Fail read_core(const std::string& p, std::size_t max_bytes, std::string& out) {
    const Fail too_large = fail(EFBIG, "File is larger than " + size_text(max_bytes));
    struct stat st;
    if (::stat(p.c_str(), &st) != 0) return fail(errno);
    if (Fail f = only_regular(st)) return f;
    if (static_cast<unsigned long long>(st.st_size) > max_bytes) return too_large;
    const int fd = open_retry(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return fail(errno);
    if (::fstat(fd, &st) != 0) {
        const Fail f = fail(errno);
        ::close(fd);
        return f;
    }
    if (Fail f = only_regular(st)) {
        ::close(fd);
        return f;
    }
    const std::size_t limit = max_bytes < SIZE_MAX ? max_bytes + 1 : max_bytes;
    std::size_t have = 0;
    out.resize(std::min(limit, static_cast<std::size_t>(st.st_size) + 1));
    for (;;) {
        if (have == out.size()) {
            if (have >= limit) break;
            out.resize(std::min(limit, out.size() * 2 + 65536));
        }
        const ssize_t n = ::read(fd, &out[have], out.size() - have);
        if (n < 0) {
            if (errno == EINTR) continue;
            const Fail f = fail(errno);
            ::close(fd);
            return f;
        }
        if (n == 0) break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    if (have > max_bytes) {
        out.clear();
        out.shrink_to_fit();
        return too_large;
    }
    return {};
}

std::string read_or_raise(py::handle path, std::size_t max_bytes) {
    FsPath p = fs_path(path);
    std::string data;
    Fail f;
    {
        py::gil_scoped_release nogil;
        f = read_core(p.bytes, max_bytes, data);
    }
    if (f) raise_os(f, p.shown);
    return data;
}

// ---- [SECTION] Atomic replacement -------------------------------------------------------------

std::string hex8() {
    static std::random_device rd;
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(rd()));
    return buf;
}

Fail write_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t n = ::write(fd, data, len);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return {};
}

// Our temporary siblings of a file `name` are "." name "." pid "." 8 hex digits ".tmp", or, when
// that would be too long a name for the folder, "." "~" 16 hex digits of the name's hash "." pid
// "." 8 hex digits ".tmp". The pid is written without leading zeros.
std::string name_hash(const std::string& name) {
    std::uint64_t h = 0xcbf29ce484222325ull;  // FNV-1a: the same on every build, as leftovers need
    for (unsigned char c : name) h = (h ^ c) * 0x100000001b3ull;
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

std::string temp_head(const std::string& name, bool short_form) {
    return short_form ? ".~" + name_hash(name) + "." : "." + name + ".";
}

// The pid of `entry` when it is one of our temporary names for a file whose names begin with
// `head`, else -1. A pid too large for any process counts as 0 (no process has it).
long long temp_pid(const std::string& entry, const std::string& head) {
    const std::string tail = ".tmp";
    if (entry.size() < head.size() + 1 + 1 + 8 + tail.size()) return -1;
    if (entry.compare(0, head.size(), head) != 0 || entry.compare(entry.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    const std::string mid = entry.substr(head.size(), entry.size() - head.size() - tail.size());   // pid.hex8
    const std::size_t dot = mid.size() - 9;
    if (mid[dot] != '.' || dot == 0 || mid[0] == '0') return -1;
    long long pid = 0;
    for (std::size_t i = 0; i < dot; ++i) {
        if (mid[i] < '0' || mid[i] > '9') return -1;
        if (pid >= 0) pid = pid * 10 + (mid[i] - '0');
        if (pid > 0x7fffffffLL) pid = -2;  // keeps on checking the digits
    }
    for (std::size_t i = dot + 1; i < mid.size(); ++i)
        if (!((mid[i] >= '0' && mid[i] <= '9') || (mid[i] >= 'a' && mid[i] <= 'f'))) return -1;
    return pid == -2 ? 0 : pid;
}

// Temporary files this process is writing right now (full names as opened).
std::mutex& live_mu() {
    static std::mutex* mu = new std::mutex;  // never destroyed: saves may run during exit
    return *mu;
}
std::multiset<std::string>& live_temps() {
    static std::multiset<std::string>* names = new std::multiset<std::string>;
    return *names;
}
bool is_live_temp(const std::string& path) {
    std::lock_guard<std::mutex> lock(live_mu());
    return live_temps().count(path) != 0;
}
struct LiveTemp {
    std::string path;
    void set(const std::string& p) {
        clear();
        std::lock_guard<std::mutex> lock(live_mu());
        live_temps().insert(p);
        path = p;
    }
    void clear() {
        if (path.empty()) return;
        std::lock_guard<std::mutex> lock(live_mu());
        auto& names = live_temps();
        if (auto it = names.find(path); it != names.end()) names.erase(it);
        path.clear();
    }
    ~LiveTemp() { clear(); }
};

// Whether the process `pid` (of a temporary's name) may still be writing it. Only a pid that no
// process has is taken for dead; one that exists, whoever owns it, is not.
bool may_be_running(long long pid) {
    if (pid == static_cast<long long>(::getpid())) return false;  // this one: its live saves are known
    if (pid <= 0) return pid != 0;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno != ESRCH;
}

// A temporary sibling is removed only when it is provably a killed save's: its name is ours, its
// process is gone (or is this one, and the file is none of this process's running saves), and it
// can be locked (a writer holds an exclusive lock on its temporary until it is renamed or
// removed, and the system drops the lock when the writer dies). Anything else is left alone: a
// file of that shape may be another program's, or a user's.
void remove_leftovers(const std::string& dir, const std::string& name) {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return;
    const int dfd = ::dirfd(d);
    const std::string heads[2] = {temp_head(name, false), temp_head(name, true)};
    while (const struct dirent* e = ::readdir(d)) {
        const std::string entry = e->d_name;
        long long pid = temp_pid(entry, heads[0]);
        if (pid < 0) pid = temp_pid(entry, heads[1]);
        if (pid < 0 || may_be_running(pid)) continue;
        if (is_live_temp(dir + "/" + entry)) continue;
        // Looked at before it is opened: opening a FIFO would release a writer blocked on it
        // (whose writes then fail once we close it), and opening a device may act on it.
        struct stat seen, st, now;
        if (::fstatat(dfd, entry.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(seen.st_mode)) continue;
        const int fd = ::openat(dfd, entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) continue;
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == seen.st_dev && st.st_ino == seen.st_ino &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstatat(dfd, entry.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino)
            ::unlinkat(dfd, entry.c_str(), 0);
        ::close(fd);
    }
    ::closedir(d);
}

// Creates and locks a new temporary sibling; a sibling that a concurrent clean-up removed
// between its creation and the lock is given up for another name. A name too long for the
// folder is given up for the short form.
Fail make_temp(const std::string& dir, const std::string& name, std::string& tmp, int& fd, LiveTemp& live) {
    bool short_form = false;
    for (int attempt = 0;; ++attempt) {
        tmp = dir + "/" + temp_head(name, short_form) + std::to_string(::getpid()) + "." + hex8() + ".tmp";
        live.set(tmp);
        fd = open_retry(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0) {
            if (errno == ENAMETOOLONG && !short_form) {
                short_form = true;
                continue;
            }
            if (errno != EEXIST || attempt >= 100) return fail(errno);
            continue;
        }
        int locked;
        do locked = ::flock(fd, LOCK_EX);
        while (locked != 0 && errno == EINTR);
        struct stat st;
        if (locked == 0 && ::fstat(fd, &st) == 0 && st.st_nlink > 0) return {};
        const Fail f = fail(locked != 0 ? errno : EEXIST);
        ::close(fd);
        fd = -1;
        if (locked != 0 || attempt >= 100) return f;
    }
}

// Whether this process may write the existing regular file `target` as it stands: the rename
// would replace even a file that its mode, ACL, immutable flag or mount keeps us from writing.
// The open does not truncate, so the file stays as it was, and cannot wait; what it opened is
// checked again, as in reading. A lease held on the file (EWOULDBLOCK) is met only once the
// permission was granted, so it refuses nothing.
Fail may_write(const std::string& target) {
    const int fd = open_retry(target.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) return errno == EWOULDBLOCK || errno == EAGAIN ? Fail{} : fail(errno);
    struct stat st;
    Fail f = ::fstat(fd, &st) != 0 ? fail(errno) : only_regular(st);
    ::close(fd);
    return f;
}

// `target` is the file to replace, links already resolved.
Fail write_core(const std::string& target, const char* data, std::size_t len) {
    struct stat st;
    bool existed = false;
    if (::stat(target.c_str(), &st) == 0) {
        if (Fail f = only_regular(st)) return f;
        if (Fail f = may_write(target)) return f;
        existed = true;
    } else if (errno != ENOENT) {
        return fail(errno);
    }
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);

    // What earlier saves of this file left when they were killed goes first, so that a kill of
    // this one leaves at most its own.
    remove_leftovers(dir, name);
    std::string tmp;
    int fd = -1;
    LiveTemp live;  // until the temporary name is gone: renamed over the target, or removed
    if (Fail f = make_temp(dir, name, tmp, fd, live)) return f;
    // The lock lives as long as the open file: `lock` keeps it from the checked close of `fd`
    // until the temporary name is gone.
    int lock = -1;
    auto abandon = [&](Fail f) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        if (lock >= 0) close_quietly(lock);
        return f;
    };
    // The new file takes the old one's permission bits (open's mode went through the umask).
    if (existed && ::fchmod(fd, st.st_mode & 07777) != 0) return abandon(fail(errno));
    if (Fail f = write_all(fd, data, len)) return abandon(f);
    if (::fsync(fd) != 0) return abandon(fail(errno));
    lock = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (lock < 0) return abandon(fail(errno));
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return abandon(fail(errno));
    // The name may have been taken by something else while we wrote.
    struct stat now;
    if (::lstat(target.c_str(), &now) == 0 && !S_ISREG(now.st_mode)) return abandon(only_regular(now));
    if (::rename(tmp.c_str(), target.c_str()) != 0) return abandon(fail(errno));
    close_quietly(lock);
    // Make the rename itself durable; the data is already in place, so a failure here is not
    // worth reporting.
    const int dfd = open_retry(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        ::fsync(dfd);
        close_quietly(dfd);
    }
    return {};
}

// Holds a simple buffer view of `data` for the life of the write (a bytearray cannot be
// resized under it while the GIL is released).
struct Buffer {
    Py_buffer view{};
    explicit Buffer(py::handle data) {
        if (PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    }
    ~Buffer() { PyBuffer_Release(&view); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
};

}  // namespace

void write_file_atomic(py::handle path, py::handle data) {
    FsPath p = fs_path(path);
    std::string target = p.bytes;
    struct stat lst;
    if (::lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
        // A link stays a link: its (final) target is what gets replaced.
        py::object real = py::module_::import("os").attr("path").attr("realpath")(py::bytes(p.bytes));
        target = real.cast<std::string>();
    }
    Buffer buf(data);
    Fail f;
    {
        py::gil_scoped_release nogil;
        f = write_core(target, static_cast<const char*>(buf.view.buf), static_cast<std::size_t>(buf.view.len));
    }
    if (f) raise_os(f, p.shown);
}

py::bytes read_file_bounded(py::handle path, std::size_t max_bytes) {
    std::string data = read_or_raise(path, max_bytes);
    return py::bytes(data.data(), data.size());
}

std::string read_bytes_bounded(py::handle path, std::size_t max_bytes) { return read_or_raise(path, max_bytes); }

py::str read_text_bounded(py::handle path, std::size_t max_bytes) {
    std::string data = read_or_raise(path, max_bytes);
    PyObject* s = PyUnicode_DecodeUTF8(data.data(), static_cast<Py_ssize_t>(data.size()), "strict");
    if (!s) throw py::error_already_set();
    py::str text = py::reinterpret_steal<py::str>(s);
    if (std::memchr(data.data(), '\r', data.size())) {
        text = text.attr("replace")("\r\n", "\n");
        text = text.attr("replace")("\r", "\n");
    }
    return text;
}

}  // namespace quiltra::common
