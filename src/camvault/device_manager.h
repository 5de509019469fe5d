// The table of plugged-in cameras and the contract every vendor back end meets.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Each back end's entry points. open returns 0 on success and hands back the context that the
// other calls take. dm_open_device refuses a missing open, close is skipped when null, and
// get_serial is optional.
struct vendor_ops {
    const char *name;
    int (*open)(const char *serial, void **ctx);
    void (*close)(void *ctx);
    int (*flash_read)(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len);
    int (*flash_write)(void *ctx, uint32_t addr, const uint8_t *src, uint32_t len);
    int (*flash_erase)(void *ctx, uint32_t addr);
    int (*get_serial)(void *ctx, char *buf, size_t cap);
};

struct vendor_entry {
    const char *name;
    uint16_t vid;
    uint16_t pid;
    const vendor_ops *ops;
};

// index equals the entry's position in g_devices. serial is NUL-terminated within 64 bytes, and
// context is meaningful only while is_open is set.
struct dm_device {
    int32_t index;
    uint16_t vid;
    uint16_t pid;
    char serial[64];
    const vendor_ops *ops;
    void *context;
    uint8_t is_open;
};

// Capacity of g_devices; refresh stops adding entries once the table is full.
enum { DM_MAX_DEVICES = 16 };

extern const vendor_ops rtk_vendor_ops;
extern const vendor_ops sonix_vendor_ops;
extern const vendor_ops sunplus_vendor_ops;

extern const vendor_entry g_vendors[];
extern dm_device g_devices[DM_MAX_DEVICES];
extern int32_t g_device_count;

int dm_init(void);
int dm_refresh(void);
int dm_refresh_windows(void);
dm_device *dm_get_by_serial(const char *serial);
int dm_open_device(dm_device *dev);
dm_device *dm_close_device(dm_device *dev);
void dm_deinit(void);
int dm_get_count(void);
dm_device *dm_get_by_devnum(int position);
