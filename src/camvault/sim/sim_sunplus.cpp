// Stand-in for the Sunplus camera library: cameras from sunplus.conf, e.g.
//   camera vid=2607 pid=1800 serial=SPL0001 [appear_from=<n>] [init_fail=1] [serial_fill=1]
//     appear_from: listed only from the n-th enumeration since load on
//     serial_fill: GetSerialNumberString fills all 256 bytes, no NUL
//   option report_count <n>          count reported (entries written never exceed 20)
//   option flash_type_fail 1         Get_FlashType fails
//   option serial_string_fail 1      GetSerialNumberString fails
//   fault read|write|erase|short_erase|short_write|corrupt_write <n|n-m|*>   (a failed erase leaves the
//                                    sector as it was, a short one clears half of it; both report failure)
//   fault gone <n>                   from the n-th sector call on, the camera is unplugged
// The library keeps one current camera, chosen with SetDeviceIndex.
#include <stdio.h>
#include <string.h>

#include "sim_common.hpp"

using namespace camvault_sim;

namespace {
// Stride of enumeration table entries; at most 20 entries are written.
const size_t kEntry = 1568;
const int kTable = 20;
Config g_cfg;
Faults g_faults;
// Rebuilt on every enumeration; SetDeviceIndex picks a position in it, not a camera line, so with
// the second line not yet visible index 1 means the third line.
std::vector<size_t> g_visible;  // table index -> camera line
int32_t g_current = -1;
long g_enumerations = 0;
bool g_gone = false;

// Device path per camera line; Init_Path accepts only the path of the current camera.
std::string path_of(size_t cam) { return "\\\\?\\usb#vid_sim#" + std::to_string(cam); }

// Null before any SetDeviceIndex (g_current starts at -1), for an index beyond the last
// enumeration, or once the camera is gone.
const Camera *current(size_t *cam_out = nullptr) {
    if (g_gone || g_current < 0 || (size_t)g_current >= g_visible.size()) return nullptr;
    size_t cam = g_visible[(size_t)g_current];
    if (cam_out) *cam_out = cam;
    return &g_cfg.cameras[cam];
}

std::string serial_of(const Camera &c) {
    std::string s = c.get("serial");
    return s == "-" ? "" : s;
}

std::string flash_of(size_t cam) {
    std::string s = serial_of(g_cfg.cameras[cam]);
    return flash_path("sunplus", s.empty() ? "#" + std::to_string(cam) : s);
}

// Entry layout: vid and pid little-endian in the first four bytes, serial from offset 788 (at most
// 519 bytes) and path from offset 1308 (at most 259). Bytes not written keep whatever the caller
// had.
void fill_entry(uint8_t *e, size_t cam) {
    const Camera &c = g_cfg.cameras[cam];
    uint16_t vid = (uint16_t)c.num("vid", 0x2607, 16), pid = (uint16_t)c.num("pid", 0x1800, 16);
    e[0] = (uint8_t)vid;
    e[1] = (uint8_t)(vid >> 8);
    e[2] = (uint8_t)pid;
    e[3] = (uint8_t)(pid >> 8);
    std::string s = serial_of(c);
    strncpy((char *)e + 788, s.c_str(), 519);
    std::string p = path_of(cam);
    strncpy((char *)e + 1308, p.c_str(), 259);
}

// Counts upload, erase and write calls together; once the gone threshold is reached, this call and
// every later one fail.
bool sector_call_allowed() {
    long n = g_faults.count("sector") + 1;
    g_faults.hit(g_cfg, "sector");
    auto it = g_cfg.faults.find("gone");
    if (it != g_cfg.faults.end() && n >= strtol(it->second.c_str(), nullptr, 10)) g_gone = true;
    return !g_gone;
}

std::string cur_str() { return std::to_string(g_current); }
}  // namespace

// Re-reads the config so edits take effect at the next enumeration; a camera with appear_from 3 is
// listed from the third call on. Returns 0 in all cases.
SIM_EXPORT int Howmany_Sunplus_Camera2(int32_t *count, int code, void *table) {
    g_cfg = load_config("sunplus");
    ++g_enumerations;
    log_call("sunplus", "Howmany " + std::to_string(code));
    g_visible.clear();
    for (size_t i = 0; i < g_cfg.cameras.size(); ++i)
        if (g_cfg.cameras[i].num("appear_from", 1) <= g_enumerations) g_visible.push_back(i);
    for (size_t i = 0; i < g_visible.size() && i < (size_t)kTable; ++i)
        fill_entry((uint8_t *)table + i * kEntry, g_visible[i]);
    *count = g_cfg.options.count("report_count") ? (int32_t)strtol(g_cfg.options["report_count"].c_str(), nullptr, 10)
                                                 : (int32_t)g_visible.size();
    return 0;
}

#ifndef SIM_OMIT_SETIDX
SIM_EXPORT void SetDeviceIndex(int32_t index) { g_current = index; }
#endif

SIM_EXPORT int SunplusCam_Init_Path(const char *path) {
    log_call("sunplus", std::string("Init_Path ") + path);
    size_t cam = 0;
    const Camera *c = current(&cam);
    // Returns 1 when no camera is current, the path differs, or init_fail is set, and 0 otherwise.
    if (!c || path_of(cam) != path) return 1;
    return c->get("init_fail") == "1" ? 1 : 0;
}

SIM_EXPORT int GetSerialNumberString(char *buf) {
    const Camera *c = current();
    // Returns 0 on success and 1 on failure; serial_fill writes all 256 bytes with no NUL.
    if (!c || g_cfg.options["serial_string_fail"] == "1") return 1;
    if (c->get("serial_fill") == "1") {
        memset(buf, 'F', 256);  // a library that leaves no room for the NUL
        return 0;
    }
    strncpy(buf, serial_of(*c).c_str(), 255);
    return 0;
}

SIM_EXPORT int Get_information_OS(void *entry) {
    size_t cam = 0;
    if (!current(&cam)) return 1;
    fill_entry((uint8_t *)entry, cam);
    return 0;
}

#ifndef SIM_OMIT_FLASHTYPE
SIM_EXPORT int Get_FlashType(uint32_t *type) {
    // Returns a nonzero failure code when the option is set; otherwise reports a fixed type.
    if (g_cfg.options["flash_type_fail"] == "1") return (int)0x80004005u;
    *type = 0x25;
    return 0;
}
#endif

SIM_EXPORT int32_t PrepareDevice(void) {
    log_call("sunplus", "PrepareDevice " + cur_str());
    return 0x10;
}

SIM_EXPORT int Upload_Sector(uint8_t *buf, int32_t sector, uint32_t type) {
    log_call("sunplus", "Upload_Sector " + cur_str() + " " + std::to_string(sector) + " " + std::to_string(type));
    size_t cam = 0;
    // Returns 5 when the call is refused or a read fault hits and 6 when file access fails; sector
    // n starts at n*4096, so sector 128 lies past the 0x80000 flash and gives 6.
    if (!sector_call_allowed() || !current(&cam) || g_faults.hit(g_cfg, "read")) return 5;
    return flash_read(flash_of(cam), (uint32_t)sector * kSector, buf, kSector) ? 0 : 6;
}

SIM_EXPORT int Erase_Sector(int32_t sector, uint32_t type) {
    log_call("sunplus", "Erase_Sector " + cur_str() + " " + std::to_string(sector) + " " + std::to_string(type));
    size_t cam = 0;
    if (!sector_call_allowed() || !current(&cam) || g_faults.hit(g_cfg, "erase")) return 5;
    // A short erase clears the first half and reports 5 just as a failed erase does, while a plain
    // erase fault leaves the sector untouched.
    if (g_faults.hit(g_cfg, "short_erase")) {
        flash_erase_sector(flash_of(cam), (uint32_t)sector * kSector, kSector / 2);
        return 5;
    }
    return flash_erase_sector(flash_of(cam), (uint32_t)sector * kSector) ? 0 : 6;
}

SIM_EXPORT int Write_Sector(uint8_t *buf, int32_t sector, uint32_t type) {
    log_call("sunplus", "Write_Sector " + cur_str() + " " + std::to_string(sector) + " " + std::to_string(type));
    size_t cam = 0;
    if (!sector_call_allowed() || !current(&cam) || g_faults.hit(g_cfg, "write")) return 5;
    // Always takes one full 4096-byte sector from buf.
    std::string data((const char *)buf, kSector);
    uint32_t n = g_faults.hit(g_cfg, "short_write") ? kSector / 2 : kSector;
    if (g_faults.hit(g_cfg, "corrupt_write")) data[0] = (char)~data[0];
    return flash_program(flash_of(cam), (uint32_t)sector * kSector, (const uint8_t *)data.data(), n) ? 0 : 6;
}

SIM_EXPORT void Reset(void) { log_call("sunplus", "Reset " + cur_str()); }

SIM_EXPORT void SunplusCam_UnInit(int arg) { log_call("sunplus", "UnInit " + cur_str() + " " + std::to_string(arg)); }
