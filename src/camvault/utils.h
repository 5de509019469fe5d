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
