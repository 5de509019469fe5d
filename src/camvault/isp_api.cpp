// The exported C functions. Every entry point catches everything: no C++
// exception may cross into the caller's C code. Each one runs under one
// library-wide lock: the device table, the vendor libraries' sessions and the
// debug switch are process-wide, and an application may call from any thread.
#include <stdio.h>
#include <string.h>

#include <mutex>

#include "camvault.h"
#include "device_manager.h"
#include "utils.h"

namespace {
std::mutex api_lock;
uint8_t initialized = 0;
const uint32_t kParamAddress = 0x20000;
const uint32_t kMaxLength = 8192;

dm_device *resolve_serial(const char *serial) {
    if (!initialized) {
        dm_init();
        dm_refresh();
        initialized = 1;
    }
    dm_device *dev = dm_get_by_serial(serial);
    if (!dev) {
        dm_refresh();
        dev = dm_get_by_serial(serial);
        if (!dev) {
            cv_err("resolve_serial: no device found for serial='%s'", serial);
            return NULL;
        }
    }
    if (dm_open_device(dev) < 0) {
        cv_err("resolve_serial: failed to open device for serial='%s'", serial);
        return NULL;
    }
    return dev;
}

// A null serial would be printed as a null text. The empty text is a serial like any other:
// it names the first camera listed without one.
bool serial_usable(const char *fn, const char *serial) {
    if (!serial) {
        cv_err("%s: serial is NULL", fn);
        return false;
    }
    return true;
}

int32_t transfer(const char *fn, const char *serial, uint8_t *rbuf, const uint8_t *wbuf,
                 uint32_t len, bool writing) {
    if (!serial_usable(fn, serial)) return -1;
    if (writing ? !wbuf : !rbuf) {
        cv_err("%s: %s is NULL", fn, writing ? "data" : "destination");
        return -1;
    }
    dm_device *dev = resolve_serial(serial);
    if (!dev) return -1;
    if (len == 0 || len > kMaxLength) {
        cv_err("%s: invalid data length %u", fn, (unsigned)len);
        return -1;
    }
    int rc = writing ? (dev->ops->flash_write ? dev->ops->flash_write(dev->context, kParamAddress, wbuf, len) : -1)
                  : (dev->ops->flash_read ? dev->ops->flash_read(dev->context, kParamAddress, rbuf, len) : -1);
    if (rc != 0) return -1;
    dm_close_device(dev);
    return (int32_t)len;
}
}  // namespace

extern "C" {

CAMVAULT_API void EnableDebug(void) {
    std::lock_guard<std::mutex> lock(api_lock);
    g_isp_debug = 1;
}

CAMVAULT_API void DisableDebug(void) {
    std::lock_guard<std::mutex> lock(api_lock);
    g_isp_debug = 0;
}

CAMVAULT_API void GetLibVersion(char *buf) {
    if (!buf) return;
    std::lock_guard<std::mutex> lock(api_lock);
    // The caller promises 16 bytes; never write more than that.
    snprintf(buf, 16, "camvault v%d.%d.%d", 2, 0, 4);
}

CAMVAULT_API int32_t SaveParamsSn(const char *serial, const uint8_t *data, uint32_t len) {
    try {
        std::lock_guard<std::mutex> lock(api_lock);
        return transfer("SaveParamsSn", serial, NULL, data, len, true);
    } catch (...) {
        cv_err("SaveParamsSn: internal error");
        return -1;
    }
}

CAMVAULT_API int32_t ReadParamsSn(const char *serial, uint8_t *dst, uint32_t len) {
    try {
        std::lock_guard<std::mutex> lock(api_lock);
        return transfer("ReadParamsSn", serial, dst, NULL, len, false);
    } catch (...) {
        cv_err("ReadParamsSn: internal error");
        return -1;
    }
}

CAMVAULT_API void CloseDevice(const char *serial) {
    try {
        std::lock_guard<std::mutex> lock(api_lock);
        if (!serial_usable("CloseDevice", serial)) return;
        dm_device *dev = dm_get_by_serial(serial);
        if (dev && dev->is_open) dm_close_device(dev);
    } catch (...) {
        cv_err("CloseDevice: internal error");
    }
}

CAMVAULT_API int32_t GetVIDPID(const char *serial, uint16_t *vid, uint16_t *pid) {
    try {
        std::lock_guard<std::mutex> lock(api_lock);
        if (!serial_usable("GetVIDPID", serial)) return -1;
        dm_device *dev = resolve_serial(serial);
        if (!dev) return -1;
        if (vid) *vid = dev->vid;
        if (pid) *pid = dev->pid;
        return 0;
    } catch (...) {
        cv_err("GetVIDPID: internal error");
        return -1;
    }
}

}  // extern "C"
