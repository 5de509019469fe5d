// Non-Windows side of the platform layer: dlopen for the vendor libraries and
// a simulated USB device list.
//
// The list is the text file named by CAMVAULT_SIM_USB_LIST, one device
// instance id per line as Windows would report it, e.g.
//     USB\VID_2605&PID_1800\RTK0001
// Blank lines and lines starting with '#' are ignored. A line "!fail" is a
// member whose instance id cannot be read; a line "!unavailable" anywhere (or
// no variable, or no file) makes the whole list unavailable.
// When CAMVAULT_SIM_USB_LOG names a file, every list open appends "open".
#if !defined(_WIN32)
#include "../windows_platform.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>
#include <vector>

namespace {
std::vector<std::string> g_members;
long g_current = -1;
}  // namespace

int plat_usb_list_open(void) {
    g_members.clear();
    g_current = -1;
    if (const char *log = getenv("CAMVAULT_SIM_USB_LOG")) {
        if (FILE *f = fopen(log, "a")) {
            fputs("open\n", f);
            fclose(f);
        }
    }
    const char *path = getenv("CAMVAULT_SIM_USB_LIST");
    if (!path) return -1;
    FILE *f = fopen(path, "r");
    if (!f) return -1;
    char line[1024];
    bool unavailable = false;
    while (fgets(line, sizeof line, f)) {
        size_t n = strlen(line);
        while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
        if (n == 0 || line[0] == '#') continue;
        if (strcmp(line, "!unavailable") == 0) unavailable = true;
        g_members.emplace_back(line);
    }
    fclose(f);
    if (unavailable) {
        g_members.clear();
        return -1;
    }
    return 0;
}

int plat_usb_list_next(uint32_t index) {
    if (index >= g_members.size()) return 0;
    g_current = (long)index;
    return 1;
}

int plat_usb_list_instance_id(char *buf, size_t cap) {
    if (!buf || cap == 0 || g_current < 0) return -1;
    const std::string &id = g_members[(size_t)g_current];
    if (id == "!fail") return -1;
    if (id.size() + 1 > cap) return -1;  // the real call fails on a short buffer too
    memcpy(buf, id.c_str(), id.size() + 1);
    return 0;
}

void plat_usb_list_close(void) {
    g_members.clear();
    g_current = -1;
}

static int self_dir(char *out, size_t cap) {
    Dl_info info;
    if (!dladdr((void *)&self_dir, &info) || !info.dli_fname) return -1;
    char resolved[PATH_MAX];
    if (!realpath(info.dli_fname, resolved)) return -1;
    char *slash = strrchr(resolved, '/');
    if (!slash) return -1;
    *slash = '\0';
    if (strlen(resolved) + 1 > cap) return -1;
    strcpy(out, resolved);
    return 0;
}

void *plat_lib_load_near_self(const char *rel_path, char *used, size_t used_cap) {
    char dir[PATH_MAX];
    if (self_dir(dir, sizeof dir) != 0) return NULL;
    std::string path = std::string(dir) + "/" + rel_path;
    // An absolute path: dlopen does no search of its own.
    void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (h && used && used_cap) {
        strncpy(used, path.c_str(), used_cap - 1);
        used[used_cap - 1] = '\0';
    }
    return h;
}

void *plat_lib_sym(void *lib, const char *name) { return lib ? dlsym(lib, name) : NULL; }

void plat_lib_free(void *lib) {
    if (lib) dlclose(lib);
}

void plat_sleep_ms(uint32_t ms) {
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (long)(ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0) {
    }
}
#endif
