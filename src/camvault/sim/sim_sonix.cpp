// Stand-in for SonixCamera: cameras from sonix.conf, e.g.
//   camera serial=SNX0001
//   option report_count <n>     count reported by the enumeration (records
//                               written never exceed the capacity given)
//   fault init|enum|read|write|erase|short_erase|short_write|corrupt_write <n|n-m|*>
//                               (a short erase clears half the sector and reports failure)
//   fault gone <n>              from the n-th flash call on, the camera is unplugged
//   option protected 1          writes "succeed" but the protected flash keeps its content
// A camera record carries "SXSIM", the camera index and its serial.
#include <string.h>

#include "sim_common.hpp"

using namespace camvault_sim;

namespace {
// Stride between camera records in the caller's enumeration table.
const uint32_t kRecord = 1126;
Config g_cfg;
Faults g_faults;
bool g_gone = false;

// Start of each record: 6 bytes of magic including its terminating NUL, then the camera index.
struct Rec {
    char magic[6];
    int32_t index;
};

// Copies the header out with memcpy because the caller's table gives the index no alignment.
// Returns null for a record without the magic, an index outside the current config, or once gone,
// and sets *index only on success.
const Camera *camera_of(const void *rec, int *index) {
    Rec r;
    memcpy(&r, rec, sizeof r);
    if (g_gone || memcmp(r.magic, "SXSIM", 6) != 0 || r.index < 0 || (size_t)r.index >= g_cfg.cameras.size())
        return nullptr;
    *index = r.index;
    return &g_cfg.cameras[(size_t)r.index];
}

std::string flash_of(const Camera &c, int index) {
    std::string s = c.get("serial");
    return flash_path("sonix", s.empty() || s == "-" ? "#" + std::to_string(index) : s);
}

// One counter shared by read, write and erase; with "fault gone 4" the fourth such call and every
// later one fail.
bool flash_call_allowed() {
    long n = g_faults.count("flash") + 1;
    g_faults.hit(g_cfg, "flash");
    auto it = g_cfg.faults.find("gone");
    if (it != g_cfg.faults.end() && n >= strtol(it->second.c_str(), nullptr, 10)) g_gone = true;
    return !g_gone;
}
}  // namespace

#ifndef SIM_OMIT_INIT
SIM_EXPORT int SonixCam_Init(void) {
    g_cfg = load_config("sonix");
    log_call("sonix", "Init");
    // Returns 0 when an init fault hits and 1 otherwise; the config is loaded either way.
    return g_faults.hit(g_cfg, "init") ? 0 : 1;
}
#endif

// Writes records only into the first min(cameras, capacity) slots, yet the reported count may come
// from report_count and exceed both; 3 cameras with capacity 2 write two records.
SIM_EXPORT int SonixCam_EnumCameras(int32_t *count, void *table, int capacity) {
    log_call("sonix", "EnumCameras " + std::to_string(capacity));
    if (g_faults.hit(g_cfg, "enum")) return 0;
    int n = (int)g_cfg.cameras.size();
    for (int i = 0; i < n && i < capacity; ++i) {
        uint8_t *rec = (uint8_t *)table + (size_t)i * kRecord;
        Rec r = {"SXSIM", i};
        memcpy(rec, &r, sizeof r);
    }
    *count = g_cfg.options.count("report_count") ? (int32_t)strtol(g_cfg.options["report_count"].c_str(), nullptr, 10) : n;
    return 1;
}

#ifndef SIM_OMIT_DESC
SIM_EXPORT int SonixCam_GetDevDescriptor(void *rec, int which, char *buf, int cap, int, int) {
    int index = -1;
    const Camera *c = camera_of(rec, &index);
    log_call("sonix", "GetDevDescriptor " + std::to_string(index));
    // Only descriptor 4 is answered; serial_fill fills all cap bytes with no NUL, otherwise at
    // most cap-1 bytes are copied.
    if (!c || which != 4 || cap <= 0) return 0;
    if (c->get("serial_fill") == "1") {
        memset(buf, 'F', (size_t)cap);
        return 1;
    }
    std::string s = c->get("serial");
    if (s == "-") s.clear();
    strncpy(buf, s.c_str(), (size_t)cap - 1);
    return 1;
}
#endif

SIM_EXPORT int SonixCam_ReadFromSF(void *rec, uint32_t addr, uint8_t *dst, uint32_t len) {
    int index = -1;
    const Camera *c = camera_of(rec, &index);
    log_call("sonix", "ReadFromSF " + std::to_string(index) + " " + std::to_string(addr) + " " + std::to_string(len));
    // flash_call_allowed runs first, so the call counts toward the gone threshold even for an
    // invalid record.
    if (!flash_call_allowed() || !c || g_faults.hit(g_cfg, "read")) return 0;
    return flash_read(flash_of(*c, index), addr, dst, len) ? 1 : 0;
}

#ifndef SIM_OMIT_WRITE
SIM_EXPORT int SonixCam_WriteToSF(void *rec, uint32_t addr, uint8_t *src, uint32_t len) {
    int index = -1;
    const Camera *c = camera_of(rec, &index);
    log_call("sonix", "WriteToSF " + std::to_string(index) + " " + std::to_string(addr) + " " + std::to_string(len));
    if (!flash_call_allowed() || !c || g_faults.hit(g_cfg, "write")) return 0;
    // Protected mode reports success and leaves the file unchanged, for writes and erases alike.
    if (g_cfg.options["protected"] == "1") return 1;
    std::string data((const char *)src, len);
    // A short write programs half the data and still returns 1.
    uint32_t n = g_faults.hit(g_cfg, "short_write") ? len / 2 : len;
    if (g_faults.hit(g_cfg, "corrupt_write")) data[0] = (char)~data[0];
    return flash_program(flash_of(*c, index), addr, (const uint8_t *)data.data(), n) ? 1 : 0;
}
#endif

#ifndef SIM_OMIT_ERASE
SIM_EXPORT int SonixCam_SectorEraseSF(void *rec, uint32_t addr, int kind) {
    int index = -1;
    const Camera *c = camera_of(rec, &index);
    log_call("sonix", "SectorEraseSF " + std::to_string(index) + " " + std::to_string(addr) + " " + std::to_string(kind));
    if (!flash_call_allowed() || !c || g_faults.hit(g_cfg, "erase")) return 0;
    if (g_cfg.options["protected"] == "1") return 1;
    // A short erase clears the first 2048 bytes and returns 0, leaving the sector half-erased.
    if (g_faults.hit(g_cfg, "short_erase")) {
        flash_erase_sector(flash_of(*c, index), addr, kSector / 2);
        return 0;
    }
    return flash_erase_sector(flash_of(*c, index), addr) ? 1 : 0;
}
#endif

// Only logs the call; index stays -1 when the record is not recognised.
SIM_EXPORT int SonixCam_SetStatusRegBitWP(void *rec, int a, int b, int c, int d, int e, int f) {
    int index = -1;
    camera_of(rec, &index);
    log_call("sonix", "SetStatusRegBitWP " + std::to_string(index) + " " + std::to_string(a) + " " + std::to_string(b) + " " +
                          std::to_string(c) + " " + std::to_string(d) + " " + std::to_string(e) + " " + std::to_string(f));
    return 1;
}

SIM_EXPORT int SonixCam_SetWriteProtectedSF(void *rec, int on) {
    int index = -1;
    camera_of(rec, &index);
    log_call("sonix", "SetWriteProtectedSF " + std::to_string(index) + " " + std::to_string(on));
    return 1;
}

SIM_EXPORT void SonixCam_UnInit(void) { log_call("sonix", "UnInit"); }
