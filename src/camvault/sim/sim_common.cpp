#include "sim_common.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

namespace camvault_sim {

std::string Camera::get(const std::string &key, const std::string &fallback) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? fallback : it->second;
}

// A value strtol cannot parse gives 0, not the fallback, which applies only when the key is
// absent.
long Camera::num(const std::string &key, long fallback, int base) const {
    auto it = attrs.find(key);
    return it == attrs.end() ? fallback : strtol(it->second.c_str(), NULL, base);
}

std::string sim_dir() {
    const char *d = getenv("CAMVAULT_SIM_DIR");
    return d ? d : ".";
}

// Lines are split on whitespace; a first word starting with '#' skips the line, unknown words are
// ignored, and for option or fault a later line with the same name replaces an earlier one. Camera
// tokens without '=' are dropped.
Config load_config(const char *vendor) {
    Config cfg;
    FILE *f = fopen((sim_dir() + "/" + vendor + ".conf").c_str(), "r");
    if (!f) return cfg;
    char line[2048];
    while (fgets(line, sizeof line, f)) {
        std::istringstream in(line);
        std::string word;
        if (!(in >> word) || word[0] == '#') continue;
        if (word == "camera") {
            Camera cam;
            std::string kv;
            while (in >> kv) {
                size_t eq = kv.find('=');
                if (eq != std::string::npos) cam.attrs[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            cfg.cameras.push_back(cam);
        } else if (word == "option" || word == "fault") {
            std::string name, value;
            in >> name >> value;
            (word == "option" ? cfg.options : cfg.faults)[name] = value;
        }
    }
    fclose(f);
    return cfg;
}

// Increments the kind's counter on every call, matching or not, then tests the spec; with "3-5,9"
// calls 3, 4, 5 and 9 fail and call 6 does not. Parsing stops at the first character that is
// neither a range dash nor a comma.
bool Faults::hit(const Config &cfg, const std::string &kind) {
    long n = ++counts_[kind];
    auto it = cfg.faults.find(kind);
    if (it == cfg.faults.end()) return false;
    if (it->second == "*") return true;
    for (const char *p = it->second.c_str(); *p;) {
        char *end = NULL;
        const long from = strtol(p, &end, 10);
        const long to = *end == '-' ? strtol(end + 1, &end, 10) : from;
        if (n >= from && n <= to) return true;
        if (*end != ',') break;
        p = end + 1;
    }
    return false;
}

long Faults::count(const std::string &kind) const {
    auto it = counts_.find(kind);
    return it == counts_.end() ? 0 : it->second;
}

void log_call(const char *vendor, const std::string &line) {
    if (FILE *f = fopen((sim_dir() + "/" + vendor + ".log").c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

std::string flash_path(const char *vendor, const std::string &key) {
    return sim_dir() + "/" + vendor + "-" + key + ".flash";
}

namespace {
// Existing bytes are kept and only the missing tail is filled, so a new file reads as erased
// flash.
int open_flash(const std::string &path) {
    int fd = open(path.c_str(), O_RDWR | O_CREAT, 0644);
    if (fd < 0) return -1;
    off_t size = lseek(fd, 0, SEEK_END);
    if (size < (off_t)kFlashSize) {
        std::vector<uint8_t> erased(kFlashSize - (size_t)size, 0xFF);
        if (pwrite(fd, erased.data(), erased.size(), size) != (ssize_t)erased.size()) {
            close(fd);
            return -1;
        }
    }
    return fd;
}

// Adds in 64 bits so an addr near 0xFFFFFFFF plus len cannot wrap past the check.
bool in_range(uint32_t addr, uint32_t len) { return (uint64_t)addr + len <= kFlashSize; }
}  // namespace

bool flash_read(const std::string &path, uint32_t addr, uint8_t *dst, uint32_t len) {
    if (!in_range(addr, len)) return false;
    int fd = open_flash(path);
    if (fd < 0) return false;
    bool ok = pread(fd, dst, len, addr) == (ssize_t)len;
    close(fd);
    return ok;
}

bool flash_program(const std::string &path, uint32_t addr, const uint8_t *src, uint32_t len) {
    if (!in_range(addr, len)) return false;
    int fd = open_flash(path);
    if (fd < 0) return false;
    std::vector<uint8_t> cur(len);
    bool ok = pread(fd, cur.data(), len, addr) == (ssize_t)len;
    // Programming can only clear bits: a stored 0xF0 with data 0x3C becomes 0x30.
    for (uint32_t i = 0; ok && i < len; ++i) cur[i] &= src[i];
    ok = ok && pwrite(fd, cur.data(), len, addr) == (ssize_t)len;
    close(fd);
    return ok;
}

bool flash_erase_sector(const std::string &path, uint32_t sector_addr, uint32_t len) {
    // The sector must be aligned and lie wholly inside the flash; a len below 4096 clears only its
    // first len bytes.
    if (sector_addr % kSector != 0 || !in_range(sector_addr, kSector) || len > kSector) return false;
    int fd = open_flash(path);
    if (fd < 0) return false;
    std::vector<uint8_t> erased(len, 0xFF);
    bool ok = pwrite(fd, erased.data(), len, sector_addr) == (ssize_t)len;
    close(fd);
    return ok;
}

}  // namespace camvault_sim
