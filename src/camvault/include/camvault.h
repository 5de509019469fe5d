/* camvault: saves and reads one parameter blob (1..8192 bytes) in the SPI
 * flash of a USB camera chosen by its serial number.
 *
 * Results: 0 (or the byte count) on success, -1 on failure. Nothing throws.
 *
 * Cameras: no call lists them. A client passes a serial it knows: the text
 * after the last backslash of the camera's USB device instance id
 * (USB\VID_2605&PID_1800\RTK0001 gives RTK0001), compared ignoring ASCII
 * case. GetVIDPID tells whether that camera is plugged in. A Realtek camera
 * listed as 3938:1399 opens only when Realtek's library reports it as
 * 3938:1299: the back end takes the reported ids 3938:1299 and 2605:1800 only.
 *
 * Messages, one line each, on stderr and nowhere else:
 *   "[camvault ERR] <step>: <text>"  always. <step> is the library's step that
 *       printed it (resolve_serial, dm_open_device, rtk_open, rtk_otp_write,
 *       sonix_flash_write, ...), not the function called. Two lines have no
 *       "<step>:": "[camvault ERR] Failed to load CLib.dll from any search path"
 *       and a Realtek transfer refused by the library, "[camvault ERR]
 *       rtk_clib_flash_read failed: addr=0x... offset=... chunk=..."
 *       (rtk_clib_flash_write for a write).
 *   "[camvault] <step>: <text>"      progress, only after EnableDebug().
 * A failing call prints one line or more, the first naming the cause, then
 * one for each step above it that gave up, or, in a save, one for each try
 * and what followed it. A call that succeeds can print error lines too: a
 * transfer, check read or sector try that failed and was made again; at each
 * open of a Sunplus camera whose library does not tell its flash type,
 * "[camvault ERR] sunplus_open: Get_FlashType failed, hr=0x..., using
 * flash_type=0"; a Sunplus enumeration that failed before the second look;
 * a Sonix library without its descriptor call opening a camera listed
 * without a serial. Judge a call by its result. The README's "Lines on
 * standard error" names every line and when it appears.
 *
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

/* Switch the progress lines on and off (off at load). Print nothing. */
CAMVAULT_API void EnableDebug(void);
CAMVAULT_API void DisableDebug(void);
/* Writes "camvault v2.0.4" and its NUL: the buffer must hold 16 bytes.
 * Prints nothing. */
CAMVAULT_API void GetLibVersion(char *buf);
/* Returns len once the blob is stored. Lines: "SaveParamsSn: serial is NULL"
 * or "SaveParamsSn: data is NULL"; the lookup's and the open's
 * (resolve_serial, dm_open_device, rtk_open, sonix_open, sunplus_open and the
 * CLib line above); "SaveParamsSn: invalid data length N"; the back end's
 * (rtk_otp_write with the rtk_clib_flash_read/write lines, sonix_flash_write,
 * sunplus_flash_write); "SaveParamsSn: internal error". */
CAMVAULT_API int32_t SaveParamsSn(const char *serial, const uint8_t *data, uint32_t len);
/* Returns len with len bytes of the stored blob in dst. Lines as for a save,
 * with "ReadParamsSn: destination is NULL" and the back end's read lines
 * (rtk_otp_read with rtk_clib_flash_read's, sunplus_flash_read; a failed
 * Sonix read prints nothing). */
CAMVAULT_API int32_t ReadParamsSn(const char *serial, uint8_t *dst, uint32_t len);
/* Closes the camera if it is open; never scans. Prints only
 * "CloseDevice: serial is NULL" (or "CloseDevice: internal error"). */
CAMVAULT_API void CloseDevice(const char *serial);
/* Either out pointer may be NULL. Opens the camera and leaves it open.
 * Lines: "GetVIDPID: serial is NULL", the lookup's and the open's,
 * "GetVIDPID: internal error". */
CAMVAULT_API int32_t GetVIDPID(const char *serial, uint16_t *vid, uint16_t *pid);

#ifdef __cplusplus
}
#endif

#endif
