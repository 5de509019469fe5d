// Test rig: a private copy of the built camvault library in a temporary
// installation folder, the stand-in vendor libraries placed around it, a
// simulated USB list and the stand-ins' configuration and flash files.
// Each rig loads its own copy, so every test starts with fresh library state.
#pragma once
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "camvault.h"

namespace cvtest {
namespace fs = std::filesystem;

struct Api {
    decltype(&::EnableDebug) EnableDebug = nullptr;
    decltype(&::DisableDebug) DisableDebug = nullptr;
    decltype(&::GetLibVersion) GetLibVersion = nullptr;
    decltype(&::SaveParamsSn) SaveParamsSn = nullptr;
    decltype(&::ReadParamsSn) ReadParamsSn = nullptr;
    decltype(&::CloseDevice) CloseDevice = nullptr;
    decltype(&::GetVIDPID) GetVIDPID = nullptr;
};

// Where a stand-in vendor library is put, relative to camvault's own folder.
enum class Place { None, Self, ThirdParty, Parent, GrandParent, CwdOnly };

inline const char *vendor_folder(const std::string &v) { return v.c_str(); }

inline std::string vendor_lib(const std::string &v) {
    if (v == "rtk") return "libCLib.so";
    if (v == "sonix") return "libSonixCamera.so";
    return "libSunplusCamera.so";
}

inline std::string usb_id(unsigned vid, unsigned pid, const std::string &serial) {
    char head[64];
    snprintf(head, sizeof head, "USB\\VID_%04X&PID_%04X\\", vid, pid);
    return head + serial;
}

inline std::vector<uint8_t> pattern(size_t n, unsigned seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = (uint8_t)((i * 131u + seed * 17u + (i >> 8)) & 0xFF);
    return v;
}

inline size_t count_lines(const std::string &text, const std::string &needle) {
    size_t n = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) ++n;
    return n;
}

// The text n times over.
inline std::string times(int n, const std::string &text) {
    std::string s;
    for (int i = 0; i < n; ++i) s += text;
    return s;
}

// Runs f with fd 2 redirected to fd.
inline void stderr_into(int fd, const std::function<void()> &f) {
    fflush(stderr);
    int saved = dup(2);
    dup2(fd, 2);
    f();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
}

// Runs f with fd 2 redirected to a file and returns what was written.
inline std::string stderr_of(const std::function<void()> &f) {
    FILE *tmp = tmpfile();
    stderr_into(fileno(tmp), f);
    std::string out;
    rewind(tmp);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
    fclose(tmp);
    return out;
}

class Rig {
public:
    explicit Rig(bool install_all = true) {
        char tmpl[] = "/tmp/camvault-test-XXXXXX";
        root_ = mkdtemp(tmpl);
        app_ = root_ / "top" / "mid" / "app";
        sim_ = root_ / "sim";
        fs::create_directories(app_);
        fs::create_directories(sim_);
        fs::create_directories(root_ / "cwd");
        setenv("CAMVAULT_SIM_DIR", sim_.c_str(), 1);
        setenv("CAMVAULT_SIM_USB_LIST", (root_ / "usb.txt").c_str(), 1);
        setenv("CAMVAULT_SIM_USB_LOG", (root_ / "usb.log").c_str(), 1);
        if (install_all)
            for (const char *v : {"rtk", "sonix", "sunplus"}) install(v);
    }
    ~Rig() {
        if (chdir_back_) (void)chdir(old_cwd_.c_str());
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    Rig(const Rig &) = delete;
    Rig &operator=(const Rig &) = delete;

    const fs::path &root() const { return root_; }
    const fs::path &app() const { return app_; }

    // Places a stand-in (or one of its variants lacking exports) for a vendor.
    fs::path install(const std::string &vendor, Place where = Place::ThirdParty, const std::string &variant = "",
                     const std::string &file_name = "") {
        fs::path src = fs::path(CAMVAULT_SIM_ROOT) /
                       (variant.empty() ? fs::path("third_party/windows") / vendor
                                        : fs::path("sim-variants") / variant) /
                       vendor_lib(vendor);
        fs::path tp = fs::path("third_party") / "windows" / vendor_folder(vendor);
        fs::path dir;
        switch (where) {
        case Place::None: return {};
        case Place::Self: dir = app_; break;
        case Place::ThirdParty: dir = app_ / tp; break;
        case Place::Parent: dir = app_.parent_path() / tp; break;
        case Place::GrandParent: dir = app_.parent_path().parent_path() / tp; break;
        case Place::CwdOnly: dir = root_ / "cwd" / tp; break;
        }
        fs::create_directories(dir);
        fs::path dst = dir / (file_name.empty() ? vendor_lib(vendor) : file_name);
        fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
        return dst;
    }

    void uninstall_all() {
        std::error_code ec;
        for (const char *v : {"rtk", "sonix", "sunplus"}) fs::remove_all(app_ / "third_party" / "windows" / v, ec);
    }

    void enter_cwd() {
        old_cwd_ = fs::current_path();
        chdir_back_ = true;
        ASSERT_EQ(chdir((root_ / "cwd").c_str()), 0);
    }

    void usb(const std::vector<std::string> &lines) { write_text(root_ / "usb.txt", join(lines)); }
    void conf(const std::string &vendor, const std::vector<std::string> &lines) {
        write_text(sim_ / (vendor + ".conf"), join(lines));
    }

    size_t usb_scans() const { return count_lines(read_text(root_ / "usb.log"), "open"); }
    std::vector<std::string> log(const std::string &vendor) const {
        std::vector<std::string> out;
        std::istringstream in(read_text(sim_ / (vendor + ".log")));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    size_t log_count(const std::string &vendor, const std::string &prefix) const {
        size_t n = 0;
        for (const auto &l : log(vendor))
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void clear_logs() {
        std::error_code ec;
        for (const char *v : {"rtk", "sonix", "sunplus"}) fs::remove(sim_ / (std::string(v) + ".log"), ec);
        fs::remove(root_ / "usb.log", ec);
    }

    fs::path flash_file(const std::string &vendor, const std::string &key) const {
        return sim_ / (vendor + "-" + key + ".flash");
    }
    // The whole simulated flash of one camera (erased if never touched).
    std::vector<uint8_t> flash(const std::string &vendor, const std::string &key) const {
        std::vector<uint8_t> v(0x80000, 0xFF);
        std::ifstream in(flash_file(vendor, key), std::ios::binary);
        if (in) in.read((char *)v.data(), (std::streamsize)v.size());
        return v;
    }
    std::vector<uint8_t> flash_at(const std::string &vendor, const std::string &key, uint32_t addr, size_t n) const {
        auto f = flash(vendor, key);
        return std::vector<uint8_t>(f.begin() + addr, f.begin() + addr + n);
    }
    // Replaces the whole flash of one camera, in place (see write_text).
    void write_flash(const std::string &vendor, const std::string &key, const std::vector<uint8_t> &image) {
        std::fstream out(flash_file(vendor, key), std::ios::binary | std::ios::in | std::ios::out);
        if (!out) out.open(flash_file(vendor, key), std::ios::binary | std::ios::out);
        out.write((const char *)image.data(), (std::streamsize)image.size());
    }
    // Sets flash bytes directly, as another tool or an earlier firmware would have.
    void set_flash(const std::string &vendor, const std::string &key, uint32_t addr, const std::vector<uint8_t> &bytes) {
        auto f = flash(vendor, key);
        std::copy(bytes.begin(), bytes.end(), f.begin() + addr);
        write_flash(vendor, key, f);
    }

    Api &api() {
        if (!handle_) load();
        return api_;
    }

    // Runs a call in a child process that loads the library afresh and exits.
    int in_child(const std::function<int(Api &)> &f) {
        pid_t pid = fork();
        if (pid == 0) {
            Rig *self = this;
            self->handle_ = nullptr;
            int rc = f(self->api());
            fflush(nullptr);
            _exit(rc & 0xFF);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    void load() {
        // A new file each time: dlopen of a path already loaded would hand
        // back the same library with its state.
        fs::path copy = app_ / (loads_ == 0 ? std::string("libcamvault.so")
                                           : "libcamvault-" + std::to_string(loads_) + ".so");
        ++loads_;
        fs::copy_file(CAMVAULT_LIB_PATH, copy, fs::copy_options::overwrite_existing);
        handle_ = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(handle_, nullptr) << dlerror();
#define CV_SYM(name) api_.name = reinterpret_cast<decltype(api_.name)>(dlsym(handle_, #name)); ASSERT_NE(api_.name, nullptr);
        CV_SYM(EnableDebug) CV_SYM(DisableDebug) CV_SYM(GetLibVersion) CV_SYM(SaveParamsSn)
        CV_SYM(ReadParamsSn) CV_SYM(CloseDevice) CV_SYM(GetVIDPID)
#undef CV_SYM
    }
    static std::string join(const std::vector<std::string> &lines) {
        std::string s;
        for (const auto &l : lines) s += l + "\n";
        return s;
    }
    // Rewritten in place and cut to its new length: emptying a file first costs a synchronous
    // discard on this file system, which sweeps of thousands of saves would wait for.
    static void write_text(const fs::path &p, const std::string &s) {
        int fd = open(p.c_str(), O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(fd, 0) << p;
        EXPECT_EQ(pwrite(fd, s.data(), s.size(), 0), (ssize_t)s.size()) << p;
        EXPECT_EQ(ftruncate(fd, (off_t)s.size()), 0) << p;
        close(fd);
    }
    static std::string read_text(const fs::path &p) {
        std::ifstream in(p);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    fs::path root_, app_, sim_, old_cwd_;
    bool chdir_back_ = false;
    void *handle_ = nullptr;
    int loads_ = 0;
    Api api_;
};

}  // namespace cvtest
