// Process-wide debug switch and the two message forms of the library.
#pragma once
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CV_PRINTF(a, b) __attribute__((format(printf, a, b)))
#else
#define CV_PRINTF(a, b)
#endif

extern uint8_t g_isp_debug;

// "[camvault ERR] " + text + line break, always.
void cv_err(const char *fmt, ...) CV_PRINTF(1, 2);
// "[camvault] " + text + line break, only while g_isp_debug is set.
void cv_dbg(const char *fmt, ...) CV_PRINTF(1, 2);

// Copies at most cap-1 characters of a text that may lack its NUL within
// src_cap bytes; always terminates dst (cap > 0).
void cv_copy_text(char *dst, size_t cap, const char *src, size_t src_cap);
// ASCII case-insensitive equality of two NUL-terminated texts.
int cv_equal_nocase(const char *a, const char *b);

// A back end's raw flash read: 0 when all bytes were read, negative otherwise.
typedef int (*cv_read_fn)(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len);

// Checks what a write (or an erase, expected null: all 0xFF) left in flash by
// reading it back into scratch. A read that fails tells nothing either way: it
// is tried again, and when none gets through the write's own success stands.
// -1 only for bytes that read back different.
int cv_read_back(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch,
                 uint32_t len);
