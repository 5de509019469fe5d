// Windows side of the platform layer: SetupAPI device list, loader, Sleep.
#if defined(_WIN32)
#include "windows_platform.h"

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <string.h>

namespace {
// The open device list, shared by every plat_usb_list_* call. It is INVALID_HANDLE_VALUE while no
// list is open, and plat_usb_list_next then reports the end at once.
HDEVINFO g_set = INVALID_HANDLE_VALUE;
// The member that plat_usb_list_next fetched last. plat_usb_list_instance_id reads its DevInst, so
// an id must be asked for after a next that returned 1.
SP_DEVINFO_DATA g_member;
}  // namespace

int plat_usb_list_open(void) {
    g_set = SetupDiGetClassDevsA(NULL, "USB", NULL, DIGCF_PRESENT | DIGCF_ALLCLASSES);
    return g_set == INVALID_HANDLE_VALUE ? -1 : 0;
}

int plat_usb_list_next(uint32_t index) {
    if (g_set == INVALID_HANDLE_VALUE) return 0;
    memset(&g_member, 0, sizeof g_member);
    // SetupAPI requires cbSize to be set to the structure's size before each enumeration call.
    g_member.cbSize = sizeof g_member;
    return SetupDiEnumDeviceInfo(g_set, index, &g_member) ? 1 : 0;
}

int plat_usb_list_instance_id(char *buf, size_t cap) {
    if (!buf || cap == 0) return -1;
    // Zero-filled first and terminated at cap-1 afterwards, so buf holds a terminated text even
    // when the call fails or truncates.
    memset(buf, 0, cap);
    CONFIGRET cr = CM_Get_Device_IDA(g_member.DevInst, buf, (ULONG)cap, 0);
    buf[cap - 1] = '\0';
    return cr == CR_SUCCESS ? 0 : -1;
}

void plat_usb_list_close(void) {
    if (g_set != INVALID_HANDLE_VALUE) SetupDiDestroyDeviceInfoList(g_set);
    g_set = INVALID_HANDLE_VALUE;
}

static int self_dir(char *out, size_t cap) {
    HMODULE self = NULL;
    // Finds the module that contains this function, not the process's executable. With
    // UNCHANGED_REFCOUNT, no FreeLibrary is owed.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            (LPCSTR)&self_dir, &self))
        return -1;
    DWORD n = GetModuleFileNameA(self, out, (DWORD)cap);
    // n == cap means the path was cut to fit, so a full buffer counts as failure.
    if (n == 0 || n >= cap) return -1;
    char *slash = strrchr(out, '\\');
    if (!slash) return -1;
    *slash = '\0';
    return 0;
}

void *plat_lib_load_near_self(const char *rel_path, char *used, size_t used_cap) {
    char path[MAX_PATH * 2];
    if (self_dir(path, sizeof path) != 0) return NULL;
    size_t n = strlen(path);
    // Needs room for the directory, one backslash, the relative path and a NUL. For example, a
    // 20-character directory and "vendor/CLib.dll" need 37 bytes.
    if (n + 1 + strlen(rel_path) + 1 > sizeof path) return NULL;
    path[n++] = '\\';
    // "vendor/CLib.dll" becomes "vendor\CLib.dll".
    for (const char *p = rel_path; *p; ++p) path[n++] = (*p == '/') ? '\\' : *p;
    path[n] = '\0';
    // Absolute path, and the DLL's own folder for its dependencies.
    HMODULE h = LoadLibraryExA(path, NULL, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (h && used && used_cap) {
        strncpy(used, path, used_cap - 1);
        used[used_cap - 1] = '\0';
    }
    return (void *)h;
}

void *plat_lib_sym(void *lib, const char *name) {
    return lib ? (void *)GetProcAddress((HMODULE)lib, name) : NULL;
}

void plat_lib_free(void *lib) {
    if (lib) FreeLibrary((HMODULE)lib);
}

void plat_sleep_ms(uint32_t ms) { Sleep(ms); }

#endif
