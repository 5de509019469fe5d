/* camvault: saves and reads one parameter blob (1..8192 bytes) in the SPI
 * flash of a USB camera chosen by its serial number.
 *
 * Results: 0 (or the byte count) on success, -1 on failure. Nothing throws.
 * Errors are reported as one "[camvault ERR] <function>: ..." line on stderr;
 * progress lines ("[camvault] <function>: ...") only after EnableDebug().
 * The library keeps process-wide state; each call holds one library-wide
 * lock, so calls from several threads run one after another. */
#ifndef CAMVAULT_H
#define CAMVAULT_H

#include <stdint.h>

#if defined(_WIN32)
#  if defined(CAMVAULT_BUILDING)
#    define CAMVAULT_API __declspec(dllexport)
#  else
#    define CAMVAULT_API __declspec(dllimport)
#  endif
#else
#  define CAMVAULT_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

CAMVAULT_API void EnableDebug(void);
CAMVAULT_API void DisableDebug(void);
/* Writes "camvault v2.0.4" and its NUL: the buffer must hold 16 bytes. */
CAMVAULT_API void GetLibVersion(char *buf);
CAMVAULT_API int32_t SaveParamsSn(const char *serial, const uint8_t *data, uint32_t len);
CAMVAULT_API int32_t ReadParamsSn(const char *serial, uint8_t *dst, uint32_t len);
CAMVAULT_API void CloseDevice(const char *serial);
/* Either out pointer may be NULL. Opens the camera and leaves it open. */
CAMVAULT_API int32_t GetVIDPID(const char *serial, uint16_t *vid, uint16_t *pid);

#ifdef __cplusplus
}
#endif

#endif
