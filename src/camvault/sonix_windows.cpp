// Sonix back end: SonixCamera library, read-merge-erase-write of 4 KiB sectors.
// The blob lives at flash address (given address + 0x20000), i.e. 0x40000.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device_manager.h"
#include "utils.h"
#include "windows_platform.h"

namespace {
// Each camera record is kept as an opaque block of this many bytes: this code only copies it and
// hands its address to the library.
const uint32_t kRecordSize = 1126;
// Capacity given to SonixCam_EnumCameras. The count it reports is clamped to this before the table
// is indexed.
const int kMaxCameras = 16;
// Reads and writes move whole sectors. The mask in sonix_flash_write needs this to stay a power of
// two.
const uint32_t kSector = 4096;
// Added to every address given to sonix_flash_read and sonix_flash_write. read_raw and the sector
// helpers take addresses that already include it.
const uint32_t kOffset = 0x20000;
const uint32_t kDescLen = 64;

struct sonix_camera_record {
    uint8_t bytes[kRecordSize];
};

typedef int (*fn_init)(void);
typedef int (*fn_enum)(int32_t *count, sonix_camera_record *table, int capacity);
typedef int (*fn_desc)(sonix_camera_record *rec, int which, char *buf, int cap, int a, int b);
typedef int (*fn_read_sf)(sonix_camera_record *rec, uint32_t addr, uint8_t *dst, uint32_t len);
typedef int (*fn_write_sf)(sonix_camera_record *rec, uint32_t addr, uint8_t *src, uint32_t len);
typedef int (*fn_erase_sf)(sonix_camera_record *rec, uint32_t addr, int kind);
typedef int (*fn_wp_bits)(sonix_camera_record *rec, int, int, int, int, int, int);
typedef int (*fn_wp)(sonix_camera_record *rec, int);
typedef void (*fn_uninit)(void);

// Handed to callers as the opaque ctx and freed by sonix_close. An empty serial means
// sonix_get_serial must ask the library again.
struct sonix_context {
    void *module;
    sonix_camera_record camera;
    char serial[64];
};

// Tried in order, and the first path that loads is used.
const char *const kLibPaths[] = {
    CV_VENDOR_LIB("SonixCamera"),
    "third_party/windows/sonix/" CV_VENDOR_LIB("SonixCamera"),
    "../third_party/windows/sonix/" CV_VENDOR_LIB("SonixCamera"),
    "../../third_party/windows/sonix/" CV_VENDOR_LIB("SonixCamera"),
};

// Descriptor 4 is the serial number; the library may fill all 64 bytes.
int query_serial(fn_desc desc, sonix_camera_record *rec, char out[kDescLen]) {
    memset(out, 0, kDescLen);
    // The library's result is returned unchanged: nonzero means the descriptor was read, and 0
    // means failure.
    int rc = desc(rec, 4, out, (int)kDescLen, 0, 0);
    out[kDescLen - 1] = '\0';
    return rc;
}

// Picks one camera. A NULL serial takes the first camera and its descriptor serial. An empty
// serial does the same. With the descriptor export missing, a non-empty serial also takes the
// first camera, and that serial is stored unchecked. Otherwise the first camera whose serial
// matches case-insensitively is taken. Returns 0 with *out set, or -1 with the library unloaded
// and nothing allocated.
int sonix_open(const char *serial, void **out) {
    void *module = NULL;
    for (const char *p : kLibPaths) {
        module = plat_lib_load_near_self(p, NULL, 0);
        if (module) break;
    }
    if (!module) {
        cv_err("sonix_open: failed to load SonixCamera.dll");
        return -1;
    }
    fn_init init = plat_fn<fn_init>(module, "SonixCam_Init");
    fn_enum enumerate = plat_fn<fn_enum>(module, "SonixCam_EnumCameras");
    // Optional: without it, cameras cannot be told apart by serial.
    fn_desc desc = plat_fn<fn_desc>(module, "SonixCam_GetDevDescriptor");
    if (!init || !enumerate) {
        cv_err("sonix_open: missing required exports (Init=%p, Enum=%p)", (void *)init, (void *)enumerate);
        plat_lib_free(module);
        return -1;
    }
    // Init and EnumCameras report failure as 0.
    if (init() == 0) {
        cv_err("sonix_open: SonixCam_Init failed");
        plat_lib_free(module);
        return -1;
    }
    sonix_camera_record *table = (sonix_camera_record *)calloc(kMaxCameras, sizeof(sonix_camera_record));
    if (!table) {
        plat_lib_free(module);
        return -1;
    }
    int32_t count = 0;
    if (enumerate(&count, table, kMaxCameras) == 0) {
        cv_err("sonix_open: SonixCam_EnumCameras failed");
        free(table);
        plat_lib_free(module);
        return -1;
    }
    // A reported count of 20 is clamped to 16, and -1 becomes 0, so the loop never reads past the
    // table.
    int n = count < 0 ? 0 : (count > kMaxCameras ? kMaxCameras : count);

    int chosen = -1;
    char stored[64] = "";
    bool fill_from_descriptor = false;
    if (serial == NULL) {
        if (n > 0) {
            chosen = 0;
            fill_from_descriptor = true;
        }
    } else if (serial[0] == '\0' || !desc) {
        if (n > 0) {
            chosen = 0;
            if (serial[0] == '\0')
                fill_from_descriptor = true;
            else
                cv_copy_text(stored, sizeof stored, serial, 64);
        }
    } else {
        char buf[kDescLen];
        for (int i = 0; i < n; ++i) {
            // A camera whose descriptor read fails is skipped, not treated as a mismatch.
            if (query_serial(desc, &table[i], buf) != 0 && cv_equal_nocase(buf, serial)) {
                chosen = i;
                cv_copy_text(stored, sizeof stored, serial, 64);
                break;
            }
        }
    }
    if (chosen < 0) {
        cv_err("sonix_open: no device matched serial='%s'", serial ? serial : "(any)");
        free(table);
        plat_lib_free(module);
        return -1;
    }
    // If this read fails, stored stays empty and sonix_get_serial asks the library later.
    if (fill_from_descriptor && desc) {
        char buf[kDescLen];
        if (query_serial(desc, &table[chosen], buf) != 0) cv_copy_text(stored, sizeof stored, buf, sizeof buf);
    }

    sonix_context *c = (sonix_context *)calloc(1, sizeof(sonix_context));
    if (!c) {
        free(table);
        plat_lib_free(module);
        return -1;
    }
    c->module = module;
    // The record is copied out so the table can be freed. Every later library call gets the
    // address of this copy.
    memcpy(&c->camera, &table[chosen], sizeof c->camera);
    memcpy(c->serial, stored, sizeof c->serial);
    free(table);
    *out = c;
    return 0;
}

// Accepts NULL. SonixCam_UnInit is called only when exported, and the library is then unloaded
// either way.
void sonix_close(void *ctx) {
    sonix_context *c = (sonix_context *)ctx;
    if (!c) return;
    if (c->module) {
        if (fn_uninit uninit = plat_fn<fn_uninit>(c->module, "SonixCam_UnInit")) uninit();
        plat_lib_free(c->module);
    }
    free(c);
}

int sonix_get_serial(void *ctx, char *buf, size_t cap) {
    sonix_context *c = (sonix_context *)ctx;
    if (!c || !c->module || !buf || cap == 0) return -1;
    // A serial cached by sonix_open is returned without calling the library.
    if (c->serial[0] != '\0') {
        cv_copy_text(buf, cap, c->serial, sizeof c->serial);
        return 0;
    }
    fn_desc desc = plat_fn<fn_desc>(c->module, "SonixCam_GetDevDescriptor");
    if (!desc) {
        cv_err("sonix_get_serial: SonixCam_GetDevDescriptor not found in DLL");
        return -1;
    }
    char text[kDescLen];
    int rc = query_serial(desc, &c->camera, text);
    cv_dbg("sonix_get_serial: fn_desc returned %d, buf='%s'", rc, text);
    // 0 from the descriptor call is failure, and buf is left empty for it.
    if (rc == 0) {
        buf[0] = '\0';
        return -1;
    }
    cv_copy_text(buf, cap, text, sizeof text);
    return 0;
}

// Reads at a flash address as it is (no parameter offset).
int read_raw(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len) {
    sonix_context *c = (sonix_context *)ctx;
    fn_read_sf read_sf = plat_fn<fn_read_sf>(c->module, "SonixCam_ReadFromSF");
    // Returns 0 only when the export exists and reports nonzero. cv_read_back passes addresses
    // through unchanged, so put_sector's checks read the same flash addresses it wrote.
    return read_sf && read_sf(&c->camera, addr, dst, len) != 0 ? 0 : -1;
}

int sonix_flash_read(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len) {
    sonix_context *c = (sonix_context *)ctx;
    if (!c || !c->module) return -1;
    // For example, caller address 0 reads flash address 0x20000.
    return read_raw(c, addr + kOffset, dst, len);
}

// Reads the sectors from first on into buf, one after another.
int read_sectors(sonix_context *c, uint32_t first, size_t sectors, uint8_t *buf) {
    for (size_t i = 0; i < sectors; ++i) {
        // With first at 0x40000, i = 1 reads 0x41000. buf must hold sectors * kSector bytes.
        const uint32_t sector = first + (uint32_t)(i * kSector);
        fn_read_sf read_sf = plat_fn<fn_read_sf>(c->module, "SonixCam_ReadFromSF");
        if (!read_sf) {
            cv_err("sonix_flash_write: missing ReadFromSF export");
            return -1;
        }
        // The first failing sector stops the loop and returns -1. The flash has not been touched
        // yet.
        if (read_sf(&c->camera, sector, buf + i * kSector, kSector) == 0) {
            cv_err("sonix_flash_write: read sector failed at addr=0x%08X", sector);
            return -1;
        }
    }
    return 0;
}

// What one try at a sector needs besides the sector and its content.
struct sector_writer {
    sonix_context *c;
    fn_write_sf write_sf;
    uint8_t *back;  // one sector to read back into
};

// Erases one sector and writes its whole content, then checks what landed.
int put_sector(void *ctx, uint32_t sector, const uint8_t *content, bool *read_through) {
    // Returns cv_read_back's result: 0 if it read back equal, 1 if no check read got through, -1
    // on any failure. cv_save_sectors retries on that result.
    sector_writer *w = (sector_writer *)ctx;
    sonix_context *c = w->c;
    // The status-register and write-protect calls run before every erase when exported, and their
    // results are not checked.
    if (fn_wp_bits wp_bits = plat_fn<fn_wp_bits>(c->module, "SonixCam_SetStatusRegBitWP"))
        wp_bits(&c->camera, 2, 5, 1, 6, 2, 3);
    if (fn_wp wp = plat_fn<fn_wp>(c->module, "SonixCam_SetWriteProtectedSF")) wp(&c->camera, 1);
    // With no erase export the write goes ahead unerased, and only the read-back can catch that.
    if (fn_erase_sf erase_sf = plat_fn<fn_erase_sf>(c->module, "SonixCam_SectorEraseSF")) {
        if (erase_sf(&c->camera, sector, 0x20) == 0) {
            cv_err("sonix_flash_write: SectorEraseSF failed at addr=0x%08X", sector);
            return -1;
        }
    }
    // The library takes a non-const pointer but only reads from it.
    if (w->write_sf(&c->camera, sector, const_cast<uint8_t *>(content), kSector) == 0) {
        cv_err("sonix_flash_write: WriteToSF failed at addr=0x%08X, len=%u", sector, kSector);
        return -1;
    }
    // A sector written without erase, behind write protection or cut
    // short reads back different: that is a failed save, not a success.
    const int checked = cv_read_back(c, read_raw, sector, content, w->back, kSector, read_through);
    if (checked < 0) cv_err("sonix_flash_write: verify failed at addr=0x%08X", sector);
    return checked;
}

// Label for cv_save_sectors' messages, for example "addr=0x00041000".
void name_sector(const void *, uint32_t sector, char *text, size_t cap) {
    snprintf(text, cap, "addr=0x%08X", sector);
}

int sonix_flash_write(void *ctx, uint32_t addr, const uint8_t *data, uint32_t len) {
    sonix_context *c = (sonix_context *)ctx;
    if (!c || !c->module) return -1;
    fn_write_sf write_sf = plat_fn<fn_write_sf>(c->module, "SonixCam_WriteToSF");
    if (!write_sf) {
        cv_err("sonix_flash_write: missing WriteToSF export");
        return -1;
    }
    // Nothing to write: returns before any allocation or flash access.
    if (len == 0) return 0;
    const uint32_t pos = addr + kOffset;
    const uint32_t first = pos & ~(kSector - 1);
    // For example, addr 0xF00 and len 0x200 give pos 0x20F00 and first 0x20000. The last byte
    // 0x210FF lies in sector 0x21, so the count is 0x21 - 0x20 + 1 = 2. The 64-bit sum keeps pos +
    // len - 1 from wrapping.
    const size_t sectors = (size_t)(((uint64_t)pos + len - 1) / kSector - first / kSector + 1);
    // The sectors' previous content, their new content, one sector to read back into.
    uint8_t *buf = (uint8_t *)malloc((2 * sectors + 1) * kSector);
    if (!buf) return -1;
    uint8_t *previous = buf, *content = buf + sectors * kSector;
    sector_writer w = {c, write_sf, buf + 2 * sectors * kSector};
    // Every sector is read before the first is erased, so a read that fails
    // leaves the flash as it was rather than the blob half rewritten.
    int rc = read_sectors(c, first, sectors, previous);
    if (rc == 0) {
        memcpy(content, previous, sectors * kSector);
        // Sectors are merged: bytes outside [pos, pos + len) keep their previous content.
        memcpy(content + (pos - first), data, len);
        // Writes go through put_sector, and re-checks read through read_raw at the same raw sector
        // addresses.
        const cv_sector_store store = {&w, put_sector, c, read_raw, w.back, kSector, "sonix_flash_write", name_sector};
        // Retries each sector, and restores the previous content of sectors it cannot store.
        // Returns 0 or -1.
        rc = cv_save_sectors(&store, first, sectors, content, previous);
    }
    free(buf);
    return rc;
}

// Every sector is erased inside put_sector, so this separate erase returns 0 without touching the
// flash.
int sonix_flash_erase(void *, uint32_t) { return 0; }
}  // namespace

const vendor_ops sonix_vendor_ops = {
    "Sonix", sonix_open, sonix_close, sonix_flash_read, sonix_flash_write, sonix_flash_erase, sonix_get_serial,
};
