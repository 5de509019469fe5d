/*
 * Keeps a fixed table of up to DM_MAX_DEVICES USB cameras, each matched to a back end in g_vendors
 * by vendor and product id, and opens or closes them through that back end's ops. dm_init clears
 * the table. dm_refresh closes every open entry and rebuilds the table from the platform device
 * list. Lookups by serial or by position return pointers into g_devices, whose contents a later
 * refresh or deinit wipes. Each entry holds its own open flag and back-end context.
 */
#include "device_manager.h"

#include <stdio.h>
#include <string.h>

#include "utils.h"
#include "windows_platform.h"

// The scan stops at the row whose vid is 0, so that terminator must stay last.
const vendor_entry g_vendors[] = {
    {"Realtek", 0x3938, 0x1399, &rtk_vendor_ops},
    {"Realtek", 0x2605, 0x1800, &rtk_vendor_ops},
    {"Sonix", 0xA000, 0xB111, &sonix_vendor_ops},
    {"Sonix", 0x2606, 0x1800, &sonix_vendor_ops},
    {"Sunplus", 0x3938, 0x1300, &sunplus_vendor_ops},
    {"Sunplus", 0x2607, 0x1800, &sunplus_vendor_ops},
    {NULL, 0, 0, NULL},
};

// Only entries [0, g_device_count) are live.
dm_device g_devices[DM_MAX_DEVICES];
int32_t g_device_count = 0;

namespace {
// Compares at most n bytes ignoring ASCII case. It is equal at a shared NUL or after n matching
// bytes, so "rtk0001" and "RTK0001" give 1.
int equal_nocase_n(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = (unsigned char)a[i], cb = (unsigned char)b[i];
        if (ca >= 'A' && ca <= 'Z') ca = (unsigned char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (unsigned char)(cb - 'A' + 'a');
        if (ca != cb) return 0;
        if (ca == 0) return 1;
    }
    return 1;
}

// The flags are left untouched when the entry is not open or its back end has no close.
void close_entry(dm_device *d) {
    if (d->is_open && d->ops && d->ops->close) {
        d->ops->close(d->context);
        d->is_open = 0;
        d->context = NULL;
    }
}
}  // namespace

int dm_init(void) {
    memset(g_devices, 0, sizeof g_devices);
    g_device_count = 0;
    return 0;
}

int dm_refresh(void) {
    // Entries are closed before the count is reset, so no back-end context is dropped while still
    // open.
    for (int32_t i = 0; i < g_device_count; ++i) close_entry(&g_devices[i]);
    g_device_count = 0;
    return dm_refresh_windows();
}

int dm_refresh_windows(void) {
    if (plat_usb_list_open() != 0) return -1;
    for (uint32_t member = 0; plat_usb_list_next(member); ++member) {
        // Members past capacity are not examined.
        if (g_device_count >= DM_MAX_DEVICES) break;
        char id[256];
        if (plat_usb_list_instance_id(id, sizeof id) != 0) continue;
        id[sizeof id - 1] = '\0';

        const char *v = strstr(id, "VID_");
        const char *p = strstr(id, "PID_");
        if (!v || !p) continue;
        unsigned short vid = 0, pid = 0;
        // Reads up to four hex digits after each tag: USB\VID_2605&PID_1800\RTK0001 gives 0x2605
        // and 0x1800.
        if (sscanf(v + 4, "%4hx", &vid) != 1 || sscanf(p + 4, "%4hx", &pid) != 1) continue;

        const vendor_entry *row = NULL;
        // The first matching row wins; an id that matches no row is skipped.
        for (const vendor_entry *r = g_vendors; r->vid != 0; ++r) {
            if (r->vid == vid && r->pid == pid) {
                row = r;
                break;
            }
        }
        if (!row) continue;

        // The entry is filled in place and counts only once g_device_count is incremented.
        dm_device *d = &g_devices[g_device_count];
        memset(d, 0, sizeof *d);
        d->index = g_device_count;
        d->vid = vid;
        d->pid = pid;
        d->ops = row->ops;

        const char *slash = strrchr(id, '\\');
        // With no backslash, or nothing after the last one, the device is kept with an empty
        // serial.
        if (!slash || slash[1] == '\0') {
            ++g_device_count;
            continue;
        }
        cv_copy_text(d->serial, sizeof d->serial, slash + 1, sizeof id);

        bool duplicate = false;
        // Only non-empty serials are checked, and case-sensitively, so several cameras without a
        // serial are all kept.
        if (d->serial[0] != '\0') {
            for (int32_t i = 0; i < g_device_count; ++i) {
                if (strcmp(g_devices[i].serial, d->serial) == 0) {
                    duplicate = true;
                    break;
                }
            }
        }
        if (duplicate) {
            cv_dbg("dm_refresh_windows: duplicate serial '%s', skipping\n", d->serial);
            // The count is not advanced, so the next member reuses this slot.
            memset(d, 0, sizeof *d);
            continue;
        }
        ++g_device_count;
    }
    plat_usb_list_close();
    return g_device_count;
}

dm_device *dm_get_by_serial(const char *serial) {
    if (!serial) return NULL;
    for (int32_t i = 0; i < g_device_count; ++i) {
        // 64 is the size of the serial field. The first match wins, so an empty serial names the
        // first entry listed without one.
        if (equal_nocase_n(g_devices[i].serial, serial, 64)) return &g_devices[i];
    }
    return NULL;
}

int dm_open_device(dm_device *dev) {
    if (!dev || !dev->ops || !dev->ops->open) return -1;
    // An open device is not reopened. The context and open flag are set only after open returns 0.
    if (dev->is_open) return 0;
    void *ctx = NULL;
    int rc = dev->ops->open(dev->serial, &ctx);
    if (rc != 0) {
        cv_err("dm_open_device: failed to open %s serial=%s", dev->ops->name, dev->serial);
        return rc;
    }
    dev->context = ctx;
    dev->is_open = 1;
    if (dev->ops->get_serial) {
        char buf[64];
        memset(buf, 0, sizeof buf);
        if (dev->ops->get_serial(dev->context, buf, sizeof buf) == 0) {
            buf[sizeof buf - 1] = '\0';
            // A serial reported by the back end fills only an empty table serial; a listed serial
            // is never replaced.
            if (buf[0] != '\0' && dev->serial[0] == '\0') {
                cv_dbg("dm_open_device: serial set '%s' -> '%s'", dev->serial, buf);
                cv_copy_text(dev->serial, sizeof dev->serial, buf, sizeof buf);
            }
        }
    }
    cv_dbg("dm_open_device: opened %s serial=%s", dev->ops->name, dev->serial);
    return 0;
}

dm_device *dm_close_device(dm_device *dev) {
    if (!dev) return NULL;
    // The device is returned whether or not it was open.
    if (dev->ops && dev->ops->close && dev->is_open) {
        dev->ops->close(dev->context);
        dev->context = NULL;
        dev->is_open = 0;
    }
    return dev;
}

void dm_deinit(void) {
    for (int32_t i = 0; i < g_device_count; ++i) close_entry(&g_devices[i]);
    memset(g_devices, 0, sizeof g_devices);
    g_device_count = 0;
}

int dm_get_count(void) { return g_device_count; }

// Position is a zero-based index into the live entries.
dm_device *dm_get_by_devnum(int position) {
    if (position < 0 || position >= g_device_count) return NULL;
    return &g_devices[position];
}
