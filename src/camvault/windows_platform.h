// The few operating-system services camvault needs. On Windows they are
// SetupAPI, the loader and Sleep (windows_platform.cpp); elsewhere the USB
// list is simulated (platform/sim_platform.cpp), see that file for its format.
#pragma once
#include <stddef.h>
#include <stdint.h>

// USB device list of present devices of all classes under the "USB" enumerator.
// Open: 0, or -1 when the list cannot be had.
int plat_usb_list_open(void);
// 1 while a member exists at that index, 0 past the last one.
int plat_usb_list_next(uint32_t index);
// Instance id of the member last fetched by plat_usb_list_next: 0 and a
// NUL-terminated text, non-zero on failure.
int plat_usb_list_instance_id(char *buf, size_t cap);
void plat_usb_list_close(void);

// Loads a library by a path relative to the directory holding camvault itself
// ('/' separates folders; converted for the platform). Never consults the
// current directory or the system search. On success the full path is
// written to used (when given) and a handle returned; null otherwise.
void *plat_lib_load_near_self(const char *rel_path, char *used, size_t used_cap);
void *plat_lib_sym(void *lib, const char *name);
void plat_lib_free(void *lib);

void plat_sleep_ms(uint32_t ms);

// Vendor library file names differ per platform ("CLib.dll" / "libCLib.so").
#if defined(_WIN32)
#define CV_VENDOR_LIB(stem) stem ".dll"
#else
#define CV_VENDOR_LIB(stem) "lib" stem ".so"
#endif

// Looks up a symbol as a typed function pointer.
template <typename Fn>
inline Fn plat_fn(void *lib, const char *name) {
    return reinterpret_cast<Fn>(plat_lib_sym(lib, name));
}
