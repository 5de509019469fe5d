// Stand-in for Realtek's CLib: cameras from rtk.conf, e.g.
//   camera vid=3938 pid=1299 rev=1 serial=RTK0001     (serial=- reports an empty one)
//   option callback sync|async|never    how transfers report completion
//   fault read|write|short_write|corrupt_write <n|n-m|*>
//   fault gone <n>     from the n-th transfer on, the camera is unplugged
// Handles are camera index + 1.
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "sim_common.hpp"

using namespace camvault_sim;

// Same shape as the callback the back end passes to the SPI calls.
typedef int (*progress_cb)(uint32_t done, uint32_t total);

namespace {
Config g_cfg;
Faults g_faults;
bool g_gone = false;
// Holds the async-mode callback thread of the last transfer; every new completion, UVC_Close and
// unload join it first, so at most one runs at a time.
std::thread g_pending;

// Static whose destructor joins any outstanding thread, since destroying a joinable std::thread
// calls std::terminate.
struct JoinAtUnload {
    ~JoinAtUnload() {
        if (g_pending.joinable()) g_pending.join();
    }
} g_join_at_unload;

// Handles are index + 1, so 0 is never valid; once the camera is gone every handle resolves to
// null.
const Camera *camera_of(uint32_t handle) {
    if (g_gone || handle == 0 || handle > g_cfg.cameras.size()) return nullptr;
    return &g_cfg.cameras[handle - 1];
}

std::string serial_of(const Camera &c) {
    std::string s = c.get("serial");
    return s == "-" ? "" : s;
}

// Flash files are keyed by serial, or by "#" and the camera index when the serial is empty or "-".
[[maybe_unused]] std::string flash_of(uint32_t handle) {
    const Camera &c = g_cfg.cameras[handle - 1];
    std::string s = serial_of(c);
    return flash_path("rtk", s.empty() ? "#" + std::to_string(handle - 1) : s);
}

// Delivers completion per the callback option: sync reports half then all before returning, async
// does the same from a thread after about 20 and 25 ms, and never reports 0 of total, which leaves
// the back end's wait to time out.
[[maybe_unused]] void complete(progress_cb cb, uint32_t total) {
    if (g_pending.joinable()) g_pending.join();
    std::string mode = g_cfg.options.count("callback") ? g_cfg.options["callback"] : "sync";
    if (!cb) return;
    if (mode == "never") {
        cb(0, total);
    } else if (mode == "async") {
        g_pending = std::thread([cb, total] {
            usleep(20000);
            cb(total / 2, total);
            usleep(5000);
            cb(total, total);
        });
    } else {
        cb(total / 2, total);
        cb(total, total);
    }
}

// n is the number of this transfer counted from 1; with "fault gone 5" the fifth transfer and all
// later ones fail, and g_gone stays set so opens and ID queries fail as well.
[[maybe_unused]] bool transfer_allowed() {
    long n = g_faults.count("transfer") + 1;
    g_faults.hit(g_cfg, "transfer");
    auto it = g_cfg.faults.find("gone");
    if (it != g_cfg.faults.end() && n >= strtol(it->second.c_str(), nullptr, 10)) g_gone = true;
    return !g_gone;
}
}  // namespace

SIM_EXPORT int RvcLib_Initialize(int a, int b) {
    g_cfg = load_config("rtk");
    log_call("rtk", "RvcLib_Initialize " + std::to_string(a) + " " + std::to_string(b));
    return 1;
}

// Returns 0 when no camera exists at index, which ends the back end's scan.
SIM_EXPORT uint32_t UVC_Open(uint32_t index) {
    log_call("rtk", "UVC_Open " + std::to_string(index));
    if (g_gone || index >= g_cfg.cameras.size()) return 0;
    return index + 1;
}

SIM_EXPORT void UVC_Close(uint32_t handle) {
    if (g_pending.joinable()) g_pending.join();
    log_call("rtk", "UVC_Close " + std::to_string(handle));
}

#ifndef SIM_OMIT_GETDEV
// IDs default to an accepted pair when the camera line gives none; vid and pid are parsed as hex.
SIM_EXPORT int UVC_GetDevVIDPIDSN(uint32_t handle, uint16_t *vid, uint16_t *pid, uint16_t *rev, char *sn) {
    const Camera *c = camera_of(handle);
    if (!c) return 0;
    *vid = (uint16_t)c->num("vid", 0x2605, 16);
    *pid = (uint16_t)c->num("pid", 0x1800, 16);
    *rev = (uint16_t)c->num("rev", 1);
    if (c->get("serial_fill") == "1") {
        memset(sn, 'F', 256);  // a library that leaves no room for the NUL
    } else {
        std::string s = serial_of(*c);
        // Copies at most 255 bytes, so byte 255 keeps whatever the caller put there.
        strncpy(sn, s.c_str(), 255);
    }
    return 1;
}
#endif

#ifndef SIM_OMIT_SPI
SIM_EXPORT int UVC_SPI_SF_Read_POS(uint32_t handle, uint32_t addr, uint32_t len, uint8_t *dst, progress_cb cb) {
    log_call("rtk", "read " + std::to_string(addr) + " " + std::to_string(len));
    // transfer_allowed runs first, so every transfer, even one rejected later, counts toward the
    // gone threshold; lengths above one 4096-byte sector are refused.
    if (!transfer_allowed() || !camera_of(handle) || len > kSector) return 0;
    if (g_faults.hit(g_cfg, "read")) return 0;
    if (!flash_read(flash_of(handle), addr, dst, len)) return 0;
    complete(cb, len);
    return 1;
}

SIM_EXPORT int UVC_SPI_SF_Write_POS(uint32_t handle, uint32_t addr, uint32_t len, uint8_t *src, progress_cb cb) {
    log_call("rtk", "write " + std::to_string(addr) + " " + std::to_string(len));
    if (!transfer_allowed() || !camera_of(handle) || len > kSector) return 0;
    if (g_faults.hit(g_cfg, "write")) return 0;
    uint32_t n = len;
    std::string data((const char *)src, len);
    // A short write programs only the first half, e.g. 2048 of 4096, yet the full length is still
    // reported complete.
    if (g_faults.hit(g_cfg, "short_write")) n = len / 2;
    if (g_faults.hit(g_cfg, "corrupt_write")) data[0] = (char)~data[0];
    // n is 0 when len is 0 or a short write halves a 1-byte transfer; nothing is programmed then,
    // but success is still reported.
    if (n && !flash_program(flash_of(handle), addr, (const uint8_t *)data.data(), n)) return 0;
    complete(cb, len);
    return 1;
}
#endif
