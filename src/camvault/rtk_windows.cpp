// Realtek back end: CLib, chunked SPI transfers, blobs through the record store.
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>

#include "device_manager.h"
#include "rtk_otp_fs.h"
#include "utils.h"
#include "windows_platform.h"

namespace {
// Shape of the progress callback the library invokes during a transfer with bytes done and the
// total; what it returns goes back to the library.
typedef int (*rtk_progress_cb)(uint32_t done, uint32_t total);
typedef int (*fn_initialize)(int, int);
typedef uint32_t (*fn_open)(uint32_t index);
typedef void (*fn_close)(uint32_t handle);
typedef int (*fn_get_ids)(uint32_t handle, uint16_t *vid, uint16_t *pid, uint16_t *rev, char *sn);
// Used for both flash read and flash write; a zero return means the library refused the transfer,
// while completion is reported separately through the callback.
typedef int (*fn_spi)(uint32_t handle, uint32_t addr, uint32_t len, uint8_t *buf, rtk_progress_cb cb);

// Per-open state returned as the opaque ctx by rtk_open and freed by rtk_close. instance is the
// nonzero handle from UVC_Open, index the enumeration slot it came from, and rev the value from
// the ID query, which rtk_flash_write hands to the record store to choose the data base.
struct rtk_context {
    void *module;
    uint32_t instance;
    uint32_t index;
    uint16_t rev;
    fn_spi spi_read;
    fn_spi spi_write;
};

// Tried in order by rtk_open and the first that loads is kept, so the bare library name wins over
// the third_party copies.
const char *const kLibPaths[] = {
    CV_VENDOR_LIB("CLib"),
    "third_party/windows/rtk/" CV_VENDOR_LIB("CLib"),
    "../third_party/windows/rtk/" CV_VENDOR_LIB("CLib"),
    "../../third_party/windows/rtk/" CV_VENDOR_LIB("CLib"),
};
// Largest transfer passed to the library in one call; chunked splits longer requests.
const uint32_t kChunk = 4096;
// Size of the serial buffers; rtk_find_by_serial forces its last byte to NUL.
const uint32_t kSerialBuf = 256;
const uint32_t kPollMs = 10;
// A 4 KiB transfer takes milliseconds; a callback that has not reported
// completion after this long never will.
const uint32_t kChunkTimeoutMs = 3000;

// Written by the library's progress callback, possibly from its own thread.
std::atomic<int32_t> read_write_flag{0};

// Reports completion only when done reaches total, so a partial call such as 2048 of 4096 stores 0
// and keeps wait_for_completion polling.
int rtk_process_cb(uint32_t done, uint32_t total) {
    int ret = done >= total ? 1 : 0;
    read_write_flag.store(ret);
    return ret;
}

// Only these two vendor/product pairs count as cameras here; a serial match on any other pair is
// ignored.
bool accepted_ids(uint16_t vid, uint16_t pid) {
    return (vid == 0x3938 && pid == 0x1299) || (vid == 0x2605 && pid == 0x1800);
}

// Initializes the library, opens indices 0 to 15 in turn and returns the first index whose IDs are
// accepted and whose serial matches, closing each probe handle before going on; a null or empty
// serial matches any accepted device. Returns 0xFFFFFFFF when a symbol is missing, nothing
// matches, or an open returns 0, which ends the scan at the first index without a device. rev goes
// to each ID query, so on a match it holds that device's value.
uint32_t rtk_find_by_serial(void *module, const char *serial, uint16_t *rev) {
    fn_initialize init = plat_fn<fn_initialize>(module, "RvcLib_Initialize");
    fn_open uvc_open = plat_fn<fn_open>(module, "UVC_Open");
    fn_close uvc_close = plat_fn<fn_close>(module, "UVC_Close");
    fn_get_ids get_ids = plat_fn<fn_get_ids>(module, "UVC_GetDevVIDPIDSN");
    if (!init || !uvc_open || !uvc_close || !get_ids) return 0xFFFFFFFFu;
    init(0, 1);
    for (uint32_t idx = 0; idx < 16; ++idx) {
        uint32_t h = uvc_open(idx);
        if (h == 0) return 0xFFFFFFFFu;
        uint16_t vid = 0, pid = 0;
        char sn[kSerialBuf];
        memset(sn, 0, sizeof sn);
        int ok = get_ids(h, &vid, &pid, rev, sn);
        // Forces termination even when the library fills all 256 bytes, before the serial
        // comparison.
        sn[sizeof sn - 1] = '\0';
        bool match = ok != 0 && accepted_ids(vid, pid) &&
                     (serial == NULL || serial[0] == '\0' || cv_equal_nocase(serial, sn));
        uvc_close(h);
        if (match) return idx;
    }
    return 0xFFFFFFFFu;
}

// Polls the shared flag every 10 ms and gives -1 once 3000 ms pass with no completion report, e.g.
// when the callback only ever reports a partial count.
int wait_for_completion(void) {
    auto start = std::chrono::steady_clock::now();
    while (!read_write_flag.load()) {
        auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        if (waited.count() >= kChunkTimeoutMs) return -1;
        plat_sleep_ms(kPollMs);
    }
    return 0;
}

// Splits [addr, addr+len) into transfers of at most 4096 bytes and waits for each before the next;
// len 10000 gives 4096, 4096 and 1808. The first failure returns -1, len 0 returns 0 without a
// call, and the single global flag allows only one transfer in flight.
int chunked(const char *fn, rtk_context *c, fn_spi spi, uint32_t addr, uint8_t *buf, uint32_t len) {
    for (uint32_t off = 0; off < len;) {
        uint32_t chunk = len - off < kChunk ? len - off : kChunk;
        // Cleared before the call rather than after, because a library that reports completion
        // inside the call would otherwise have its report wiped and the wait would time out.
        read_write_flag.store(0);
        if (spi(c->instance, addr + off, chunk, buf + off, rtk_process_cb) == 0) {
            cv_err("%s failed: addr=0x%08X offset=%u chunk=%u", fn, addr, off, chunk);
            return -1;
        }
        if (wait_for_completion() != 0) {
            cv_err("%s: no completion within %u ms: addr=0x%08X offset=%u chunk=%u", fn,
                   kChunkTimeoutMs, addr, off, chunk);
            return -1;
        }
        off += chunk;
    }
    return 0;
}

int rtk_clib_flash_read(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len) {
    rtk_context *c = (rtk_context *)ctx;
    if (!c || !c->spi_read) return -1;
    return chunked("rtk_clib_flash_read", c, c->spi_read, addr, dst, len);
}

int rtk_clib_flash_write(void *ctx, uint32_t addr, const uint8_t *src, uint32_t len) {
    rtk_context *c = (rtk_context *)ctx;
    if (!c || !c->spi_write) return -1;
    // The library takes a non-const pointer but only reads from it on a write.
    return chunked("rtk_clib_flash_write", c, c->spi_write, addr, const_cast<uint8_t *>(src), len);
}

// Loads the library from the first working path, finds the device by serial, reopens it by index
// for the instance used by transfers, and resolves both SPI functions. Each failure releases what
// was acquired so far and returns -1 with *out untouched.
int rtk_open(const char *serial, void **out) {
    void *module = NULL;
    char used[1024] = "";
    for (const char *p : kLibPaths) {
        module = plat_lib_load_near_self(p, used, sizeof used);
        if (module) break;
    }
    if (!module) {
        cv_err("Failed to load CLib.dll from any search path");
        cv_err("rtk_open: CLib.dll not found");
        return -1;
    }
    cv_dbg("CLib.dll loaded from: %s", used);

    uint16_t rev = 0;
    uint32_t idx = rtk_find_by_serial(module, serial, &rev);
    if (idx == 0xFFFFFFFFu) {
        cv_err("rtk_open: no RTK device found (serial=%s)", serial ? serial : "(any)");
        plat_lib_free(module);
        return -1;
    }
    cv_dbg("rtk_open: found device at index %lu, rev %d", (unsigned long)idx, (int)rev);

    // The probe handle was closed during the search, so a fresh handle is opened for the session.
    fn_open uvc_open = plat_fn<fn_open>(module, "UVC_Open");
    fn_close uvc_close = plat_fn<fn_close>(module, "UVC_Close");
    uint32_t inst = uvc_open ? uvc_open(idx) : 0;
    if (inst == 0) {
        cv_err("rtk_open: UVC_Open(%lu) returned 0", (unsigned long)idx);
        plat_lib_free(module);
        return -1;
    }
    cv_dbg("rtk_open: device opened, inst=%lu", (unsigned long)inst);

    rtk_context *c = (rtk_context *)calloc(1, sizeof(rtk_context));
    if (!c) {
        if (uvc_close) uvc_close(inst);
        plat_lib_free(module);
        return -1;
    }
    c->module = module;
    c->instance = inst;
    c->index = idx;
    c->rev = rev;
    c->spi_read = plat_fn<fn_spi>(module, "UVC_SPI_SF_Read_POS");
    c->spi_write = plat_fn<fn_spi>(module, "UVC_SPI_SF_Write_POS");
    if (!c->spi_read || !c->spi_write) {
        cv_err("rtk_open: failed to get UVC_SPI_SF_Read_POS or UVC_SPI_SF_Write_POS");
        if (uvc_close) uvc_close(inst);
        free(c);
        plat_lib_free(module);
        return -1;
    }
    *out = c;
    return 0;
}

// Closes the instance before unloading the library, since UVC_Close lives in that library.
void rtk_close(void *ctx) {
    rtk_context *c = (rtk_context *)ctx;
    if (!c) return;
    if (c->instance != 0 && c->module) {
        if (fn_close uvc_close = plat_fn<fn_close>(c->module, "UVC_Close")) uvc_close(c->instance);
    }
    if (c->module) plat_lib_free(c->module);
    free(c);
}

// The address argument is ignored; reads go through the record store, which locates the newest
// blob itself.
int rtk_flash_read(void *ctx, uint32_t, uint8_t *dst, uint32_t len) {
    return rtk_otp_read(ctx, rtk_clib_flash_read, dst, len);
}

// The address is ignored here too; the store picks the slot and area, using the rev captured at
// open.
int rtk_flash_write(void *ctx, uint32_t, const uint8_t *src, uint32_t len) {
    rtk_context *c = (rtk_context *)ctx;
    if (!c) return -1;
    return rtk_otp_write(ctx, rtk_clib_flash_read, rtk_clib_flash_write, c->rev, src, len);
}

// Succeeds without touching flash, in line with the store never erasing anything.
int rtk_flash_erase(void *, uint32_t) { return 0; }

// Re-queries the open instance and refreshes c->rev as a side effect; returns -1 when the query
// returns 0.
int rtk_get_serial(void *ctx, char *buf, size_t cap) {
    rtk_context *c = (rtk_context *)ctx;
    if (!c || !c->module || c->instance == 0 || !buf || cap == 0) return -1;
    fn_get_ids get_ids = plat_fn<fn_get_ids>(c->module, "UVC_GetDevVIDPIDSN");
    if (!get_ids) return -1;
    uint16_t vid = 0, pid = 0;
    char sn[kSerialBuf];
    memset(sn, 0, sizeof sn);
    if (get_ids(c->instance, &vid, &pid, &c->rev, sn) == 0) return -1;
    cv_copy_text(buf, cap, sn, sizeof sn);
    return 0;
}
}  // namespace

const vendor_ops rtk_vendor_ops = {
    "Realtek", rtk_open, rtk_close, rtk_flash_read, rtk_flash_write, rtk_flash_erase, rtk_get_serial,
};
