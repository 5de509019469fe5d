// Sunplus back end: the library keeps a "current camera", so every call that
// acts on a camera selects it again first. Flash is moved in 4 KiB sectors,
// addressed by sector number; the blob lives at flash address 0x20000.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device_manager.h"
#include "utils.h"
#include "windows_platform.h"

namespace {
// Entries are read only by byte offset, with le16 and the constants below.
const uint32_t kEntrySize = 1568;
const uint32_t kSerialAt = 788;
const uint32_t kPathAt = 1308;
// The path field's last byte is zeroed before use, so SunplusCam_Init_Path gets a string of at
// most 259 characters.
const uint32_t kPathLen = 260;
// Table size. Howmany_Sunplus_Camera2 is given no capacity, so the reported count is clamped to
// this before indexing.
const int kTableEntries = 20;
const uint32_t kSector = 4096;

struct sunplus_camera_entry {
    uint8_t bytes[kEntrySize];
};

// Unlike the Sonix calls, these report success as 0.
typedef int (*fn_enum)(int32_t *count, int code, sunplus_camera_entry *table);
// Selects the library's current camera, which every later call without a camera argument acts on.
typedef void (*fn_set_index)(int32_t index);
typedef int (*fn_init_path)(const char *path);
typedef int (*fn_serial_string)(char *buf);
typedef int (*fn_info)(sunplus_camera_entry *entry);
typedef int (*fn_flash_type)(uint32_t *type);
typedef int32_t (*fn_prepare)(void);
typedef int (*fn_upload)(uint8_t *buf, int32_t sector, uint32_t type);
typedef int (*fn_erase)(int32_t sector, uint32_t type);
typedef int (*fn_write)(uint8_t *buf, int32_t sector, uint32_t type);
typedef void (*fn_reset)(void);
typedef void (*fn_uninit)(int);

// device_index is selected again before the library is used, and flash_type is passed to every
// sector call.
struct sunplus_context {
    void *module;
    int32_t device_index;
    uint32_t flash_type;
};

// Tried in order, so the x64 library wins when both load.
const char *const kLibPaths[] = {
    CV_VENDOR_LIB("SunplusCamera_x64"),
    CV_VENDOR_LIB("SunplusCamera"),
    "third_party/windows/sunplus/" CV_VENDOR_LIB("SunplusCamera"),
    "../third_party/windows/sunplus/" CV_VENDOR_LIB("SunplusCamera"),
    "../../third_party/windows/sunplus/" CV_VENDOR_LIB("SunplusCamera"),
};

// Little-endian: bytes 0x38 0x39 give 0x3938.
uint16_t le16(const uint8_t *p) { return (uint16_t)(p[0] | (p[1] << 8)); }

// Entries whose first two 16-bit words are not in these pairs are skipped before any library call
// on them.
bool accepted_ids(uint16_t vid, uint16_t pid) {
    return (vid == 0x3938 || vid == 0x2607) && (pid == 0x1300 || pid == 0x1800);
}

// The library's own texts are bounded here before anything reads them.
int read_serial_string(fn_serial_string get, char out[256]) {
    memset(out, 0, 256);
    int rc = get(out);
    out[255] = '\0';
    return rc;
}

// Loads the library and scans accepted table entries. Each entry is selected and initialised from
// its path. The first entry to initialise is taken when no serial is asked for, or else the first
// whose serial matches case-insensitively. Non-matching entries are uninitialised again. Returns 0
// with *out set, or -1 with the library unloaded.
int sunplus_open(const char *serial, void **out) {
    void *module = NULL;
    for (const char *p : kLibPaths) {
        module = plat_lib_load_near_self(p, NULL, 0);
        if (module) break;
    }
    if (!module) {
        cv_err("sunplus_open: failed to load SunplusCamera.dll");
        return -1;
    }
    fn_enum enumerate = plat_fn<fn_enum>(module, "Howmany_Sunplus_Camera2");
    fn_init_path init_path = plat_fn<fn_init_path>(module, "SunplusCam_Init_Path");
    fn_set_index set_index = plat_fn<fn_set_index>(module, "SetDeviceIndex");
    fn_uninit uninit = plat_fn<fn_uninit>(module, "SunplusCam_UnInit");
    fn_flash_type get_flash_type = plat_fn<fn_flash_type>(module, "Get_FlashType");
    // UnInit and Get_FlashType are optional and checked where used.
    if (!enumerate || !init_path || !set_index) {
        cv_err("sunplus_open: missing required exports (Init_Path=%p, Enum=%p, SetIdx=%p)",
               (void *)init_path, (void *)enumerate, (void *)set_index);
        plat_lib_free(module);
        return -1;
    }
    sunplus_camera_entry *table =
        (sunplus_camera_entry *)calloc(kTableEntries, sizeof(sunplus_camera_entry));
    if (!table) {
        plat_lib_free(module);
        return -1;
    }
    int32_t count = 0;
    // Only gates the open. Its table is cleared and filled again by the first pass below.
    if (enumerate(&count, 202, table) != 0) {
        cv_err("sunplus_open: Howmany_Sunplus_Camera2 failed");
        free(table);
        plat_lib_free(module);
        return -1;
    }

    int matched = -1;
    // At most two passes. The second runs only when the first matched nothing, after a 500 ms
    // pause.
    for (int pass = 0; pass < 2 && matched < 0; ++pass) {
        if (pass == 1) {
            cv_dbg("sunplus_open: retry %d enumerating cameras...", 1);
            plat_sleep_ms(500);
        }
        // Cleared so that a shorter second enumeration cannot leave entries from the first.
        memset(table, 0, kTableEntries * sizeof(sunplus_camera_entry));
        count = 0;
        if (enumerate(&count, 202, table) != 0) {
            cv_err("sunplus_open: Howmany_Sunplus_Camera2 failed on retry %d", pass);
            continue;
        }
        int n = count < 0 ? 0 : (count > kTableEntries ? kTableEntries : count);
        for (int i = 0; i < n; ++i) {
            uint8_t *e = table[i].bytes;
            if (!accepted_ids(le16(e), le16(e + 2))) continue;
            e[kPathAt + kPathLen - 1] = 0;
            // Selected before Init_Path, since the library acts on its current camera.
            set_index(i);
            // An entry that fails to initialise is skipped without UnInit.
            if (init_path((const char *)(e + kPathAt)) != 0) continue;
            if (serial == NULL || serial[0] == '\0') {
                matched = i;
                break;
            }
            fn_serial_string get_sn = plat_fn<fn_serial_string>(module, "GetSerialNumberString");
            char sn[256] = "";
            // Without the GetSerialNumberString export no serial can match, so every entry is
            // uninitialised and the open fails.
            if (get_sn && read_serial_string(get_sn, sn) == 0 && cv_equal_nocase(sn, serial)) {
                cv_dbg("sunplus_open: matched serial '%s' at index %d", sn, i);
                matched = i;
                break;
            }
            cv_dbg("sunplus_open: index %d serial '%s' does not match '%s'", i, sn, serial);
            if (uninit) {
                // Selected again before UnInit so that the non-matching camera is the one
                // released.
                set_index(i);
                uninit(0);
            }
        }
    }
    free(table);
    if (matched < 0) {
        cv_err("sunplus_open: no device matched serial='%s'", serial ? serial : "(any)");
        plat_lib_free(module);
        return -1;
    }

    // Selected again so that Get_FlashType asks the matched camera.
    set_index(matched);
    uint32_t flash_type = 0;
    // flash_type stays 0 when the export is missing or reports failure, and 0 is then passed to
    // every sector call.
    if (get_flash_type) {
        int hr = get_flash_type(&flash_type);
        if (hr != 0) {
            cv_err("sunplus_open: Get_FlashType failed, hr=0x%08lX, using flash_type=0",
                   (unsigned long)(uint32_t)hr);
            flash_type = 0;
        } else {
            cv_dbg("sunplus_open: flash_type=%lu", (unsigned long)flash_type);
        }
    }
    sunplus_context *c = (sunplus_context *)calloc(1, sizeof(sunplus_context));
    if (!c) {
        // Releases the matched camera before unloading, as on the other failure paths.
        set_index(matched);
        if (uninit) uninit(0);
        plat_lib_free(module);
        return -1;
    }
    c->module = module;
    c->device_index = matched;
    c->flash_type = flash_type;
    *out = c;
    return 0;
}

// Accepts NULL. The camera is selected, reset and uninitialised, each only when exported, then the
// library is unloaded.
void sunplus_close(void *ctx) {
    sunplus_context *c = (sunplus_context *)ctx;
    if (!c) return;
    if (c->module) {
        fn_uninit uninit = plat_fn<fn_uninit>(c->module, "SunplusCam_UnInit");
        fn_set_index set_index = plat_fn<fn_set_index>(c->module, "SetDeviceIndex");
        fn_reset reset = plat_fn<fn_reset>(c->module, "Reset");
        if (set_index) set_index(c->device_index);
        if (reset) reset();
        if (uninit) uninit(0);
        plat_lib_free(c->module);
    }
    free(c);
}

// Nothing is cached: each call selects the camera and asks the library again. Returns -1 with buf
// emptied when no source gives a serial.
int sunplus_get_serial(void *ctx, char *buf, size_t cap) {
    sunplus_context *c = (sunplus_context *)ctx;
    if (!c || !c->module || !buf || cap == 0) return -1;
    fn_set_index set_index = plat_fn<fn_set_index>(c->module, "SetDeviceIndex");
    if (!set_index) return -1;
    set_index(c->device_index);
    if (fn_serial_string get_sn = plat_fn<fn_serial_string>(c->module, "GetSerialNumberString")) {
        char sn[256];
        if (read_serial_string(get_sn, sn) == 0) {
            cv_copy_text(buf, cap, sn, sizeof sn);
            return 0;
        }
    }
    // Fallback when GetSerialNumberString is missing or fails: the serial is taken from the
    // camera's info entry.
    fn_info info = plat_fn<fn_info>(c->module, "Get_information_OS");
    sunplus_camera_entry *entry = (sunplus_camera_entry *)calloc(1, sizeof(sunplus_camera_entry));
    if (!info || !entry || info(entry) != 0) {
        free(entry);
        buf[0] = '\0';
        return -1;
    }
    // The serial runs from byte 788 at most up to the device path.
    cv_copy_text(buf, cap, (const char *)entry->bytes + kSerialAt, kPathAt - kSerialAt);
    free(entry);
    return 0;
}

// The caller's address is used as it is, and each step reads a whole sector. For example, addr
// 0x20FF0 with len 0x20 copies 16 bytes from offset 0xFF0 of sector 0x20, then 16 from offset 0 of
// sector 0x21.
int sunplus_flash_read(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len) {
    sunplus_context *c = (sunplus_context *)ctx;
    if (!c || !c->module) {
        cv_err("sunplus_flash_read: invalid context");
        return -1;
    }
    fn_set_index set_index = plat_fn<fn_set_index>(c->module, "SetDeviceIndex");
    fn_upload upload = plat_fn<fn_upload>(c->module, "Upload_Sector");
    if (!set_index || !upload) {
        cv_err("sunplus_flash_read: missing exports (SetDeviceIndex=%p, Upload_Sector=%p)",
               (void *)set_index, (void *)upload);
        return -1;
    }
    uint8_t *buf = (uint8_t *)malloc(kSector);
    if (!buf) return -1;
    set_index(c->device_index);
    int rc = 0;
    for (uint32_t done = 0; done < len;) {
        const uint32_t at = addr + done;
        const int32_t sector = (int32_t)(at / kSector);
        int hr = upload(buf, sector, c->flash_type);
        // Stops at the first failed sector and returns -1. The bytes copied before it stay in dst.
        if (hr != 0) {
            cv_err("sunplus_flash_read: Upload_Sector failed at sector=%d, flash_type=%lu, hr=0x%08lX",
                   (int)sector, (unsigned long)c->flash_type, (unsigned long)(uint32_t)hr);
            rc = -1;
            break;
        }
        const uint32_t off = at % kSector;
        uint32_t chunk = kSector - off;
        if (chunk > len - done) chunk = len - done;
        memcpy(dst + done, buf + off, chunk);
        done += chunk;
    }
    free(buf);
    return rc;
}

// What a check needs to read one sector back at its byte address.
struct sector_reader {
    fn_upload upload;
    uint32_t flash_type;
};

// Reads the whole sector holding addr (len is always one sector here).
int upload_at(void *ctx, uint32_t addr, uint8_t *dst, uint32_t) {
    const sector_reader *r = (const sector_reader *)ctx;
    return r->upload(dst, (int32_t)(addr / kSector), r->flash_type) == 0 ? 0 : -1;
}

// What one try at a sector needs besides the sector and its content.
struct sector_writer {
    const sunplus_context *c;
    fn_erase erase;
    fn_write write;
    sector_reader reader;
    // The scratch sector shared by the erase check and the write check.
    uint8_t *back;  // one sector to read back into
};

// Erases one sector and writes its whole content, checking the erase before
// the write and what landed after it.
int put_sector(void *ctx, uint32_t at, const uint8_t *content, bool *read_through) {
    // Returns -1 when the erase check or the write fails. Otherwise returns cv_read_back's 0, 1 or
    // -1 for the written content.
    sector_writer *w = (sector_writer *)ctx;
    const int32_t sector = (int32_t)(at / kSector);
    const uint32_t type = w->c->flash_type;
    w->erase(sector, type);
    // The erase reports nothing usable, and programming a sector that is not
    // erased corrupts it. When no read gets through, the content still goes
    // in: stopping here could leave the sector erased. Its reads are no check of the blob: that
    // they got through does not make a data check that got none unverified.
    if (cv_read_back(&w->reader, upload_at, at, NULL, w->back, kSector) < 0) {
        cv_err("sunplus_flash_write: Erase_Sector failed at sector=%d, flash_type=%lu", (int)sector,
               (unsigned long)type);
        return -1;
    }
    // The library takes a non-const pointer but only reads from it.
    int hr = w->write(const_cast<uint8_t *>(content), sector, type);
    if (hr != 0) {
        cv_err("sunplus_flash_write: Write_Sector failed at sector=%d, flash_type=%lu, hr=0x%08lX", (int)sector,
               (unsigned long)type, (unsigned long)(uint32_t)hr);
        return -1;
    }
    // read_through is set here, and only here, so that cv_save_sectors learns that the save's
    // reads reach the device.
    const int checked = cv_read_back(&w->reader, upload_at, at, content, w->back, kSector, read_through);
    if (checked < 0)
        cv_err("sunplus_flash_write: verify failed at sector=%d, flash_type=%lu", (int)sector, (unsigned long)type);
    return checked;
}

// For example, byte address 0x21000 is labelled "sector=33, flash_type=…".
void name_sector(const void *ctx, uint32_t at, char *text, size_t cap) {
    const sector_writer *w = (const sector_writer *)ctx;
    snprintf(text, cap, "sector=%d, flash_type=%lu", (int)(at / kSector), (unsigned long)w->c->flash_type);
}

int sunplus_flash_write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t len) {
    sunplus_context *c = (sunplus_context *)ctx;
    if (!c || !c->module) {
        cv_err("sunplus_flash_write: invalid context");
        return -1;
    }
    fn_set_index set_index = plat_fn<fn_set_index>(c->module, "SetDeviceIndex");
    fn_upload upload = plat_fn<fn_upload>(c->module, "Upload_Sector");
    fn_write write = plat_fn<fn_write>(c->module, "Write_Sector");
    fn_erase erase = plat_fn<fn_erase>(c->module, "Erase_Sector");
    if (!set_index || !upload || !write || !erase) {
        cv_err("sunplus_flash_write: missing exports (SetDeviceIndex=%p, Upload_Sector=%p, "
               "Write_Sector=%p, Erase_Sector=%p)",
               (void *)set_index, (void *)upload, (void *)write, (void *)erase);
        return -1;
    }
    const int32_t first = (int32_t)(addr / kSector);
    // addr 0x20F00 with len 0x200 gives first 0x20 and two sectors. len 0 gives none: nothing is
    // read or written and 0 is returned.
    const size_t sectors = len == 0 ? 0 : (size_t)(((uint64_t)addr + len - 1) / kSector - addr / kSector + 1);
    // The sectors' previous content, their new content, one sector to read back into.
    uint8_t *buf = (uint8_t *)malloc((2 * sectors + 1) * kSector);
    if (!buf) return -1;
    uint8_t *previous = buf, *content = buf + sectors * kSector;
    // Selected once here. The reads, erases and writes below do not select the camera again.
    set_index(c->device_index);
    // Optional, and its result is only logged.
    if (fn_prepare prepare = plat_fn<fn_prepare>(c->module, "PrepareDevice")) {
        int32_t r = prepare();
        cv_dbg("sunplus_open: PrepareDevice returned 0x%08lX", (unsigned long)(uint32_t)r);
    }
    // Every sector is read before the first is erased, so a read that fails
    // leaves the flash as it was rather than the blob half rewritten.
    int rc = 0;
    // The first failed read ends the loop with rc -1 before any sector is erased.
    for (size_t i = 0; i < sectors && rc == 0; ++i) {
        const int32_t sector = first + (int32_t)i;
        int hr = upload(previous + i * kSector, sector, c->flash_type);
        if (hr != 0) {
            cv_err("sunplus_flash_write: Upload_Sector(read) failed at sector=%d, flash_type=%lu, hr=0x%08lX",
                   (int)sector, (unsigned long)c->flash_type, (unsigned long)(uint32_t)hr);
            rc = -1;
        }
    }
    if (rc == 0 && sectors > 0) {
        sector_writer w = {c, erase, write, {upload, c->flash_type}, buf + 2 * sectors * kSector};
        memcpy(content, previous, sectors * kSector);
        // data lands at its offset inside the first sector, and bytes around it keep their
        // previous content.
        memcpy(content + addr % kSector, data, len);
        const cv_sector_store store = {&w, put_sector, &w.reader, upload_at, w.back, kSector, "sunplus_flash_write",
                                       name_sector};
        // Sectors are passed as byte addresses, first * kSector. put_sector, upload_at and
        // name_sector turn them back into sector numbers.
        rc = cv_save_sectors(&store, (uint32_t)first * kSector, sectors, content, previous);
    }
    free(buf);
    return rc;
}

// Sectors are erased inside put_sector, so this separate erase returns 0 without touching the
// flash.
int sunplus_flash_erase(void *, uint32_t) { return 0; }
}  // namespace

// Registers these functions as the vendor table under the name "Sunplus".
const vendor_ops sunplus_vendor_ops = {
    "Sunplus", sunplus_open, sunplus_close, sunplus_flash_read, sunplus_flash_write, sunplus_flash_erase,
    sunplus_get_serial,
};
