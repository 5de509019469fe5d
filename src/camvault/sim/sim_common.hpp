// Shared machinery of the stand-in vendor libraries: configuration, a NOR
// flash kept in a file per camera, fault injection and a call log.
//
// Everything lives in the folder named by CAMVAULT_SIM_DIR:
//   <vendor>.conf   what the library reports, re-read on every enumeration:
//                     camera key=value ...        one camera per line, in order
//                     option <name> <value>
//                     fault <kind> <n|n-m|*>      the n-th call (counted from 1
//                                                 since the library was loaded),
//                                                 calls n to m, or every call, of
//                                                 that kind fails; several of n and
//                                                 n-m go with commas: 3-5,9-11
//   <vendor>-<serial>.flash   the camera's flash, 0x80000 bytes, created erased
//   <vendor>.log    one line per library call that touches a camera
// NOR rules: erase sets a 4 KiB sector to 0xFF, programming only clears bits.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

namespace camvault_sim {

const uint32_t kFlashSize = 0x80000;
const uint32_t kSector = 4096;

struct Camera {
    std::map<std::string, std::string> attrs;
    std::string get(const std::string &key, const std::string &fallback = "") const;
    long num(const std::string &key, long fallback, int base = 10) const;
};

struct Config {
    std::vector<Camera> cameras;
    std::map<std::string, std::string> options;
    std::map<std::string, std::string> faults;  // kind -> "n", "n-m", a comma list of them, or "*"
};

// Reads <dir>/<vendor>.conf (an absent file gives no cameras).
Config load_config(const char *vendor);
std::string sim_dir();

// Counts calls of one kind and says whether this one is to fail.
class Faults {
public:
    bool hit(const Config &cfg, const std::string &kind);
    long count(const std::string &kind) const;

private:
    std::map<std::string, long> counts_;
};

void log_call(const char *vendor, const std::string &line);

// Flash file of one camera: <dir>/<vendor>-<key>.flash.
std::string flash_path(const char *vendor, const std::string &key);
bool flash_read(const std::string &path, uint32_t addr, uint8_t *dst, uint32_t len);
bool flash_program(const std::string &path, uint32_t addr, const uint8_t *src, uint32_t len);
// Sets the sector (or only its first `len` bytes: an erase cut short) to 0xFF.
bool flash_erase_sector(const std::string &path, uint32_t sector_addr, uint32_t len = kSector);

}  // namespace camvault_sim

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
