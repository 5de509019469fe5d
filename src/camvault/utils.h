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
// reading it back into scratch, in pieces of at most one 4 KiB transfer. A
// read that fails tells nothing either way: it is tried again. When no read of
// any piece gets through, the write's own success stands. -1 for bytes that
// read back different, whatever the reads of other pieces do, and for a piece
// no read gets through while another piece was read.
int cv_read_back(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch,
                 uint32_t len);

// One erase-write-check of a whole sector: 0 when content is verified in flash, -1 for any
// failure.
typedef int (*cv_sector_fn)(void *ctx, uint32_t sector, const uint8_t *content);
// Tries at storing one content in a sector, for the new and for the previous.
#define CV_SECTOR_TRIES 3

// Rewrites a sector of `len` bytes at `sector` (what `put` is given, and the address `rd`
// reads) whose previous content the caller holds. A failed try is
// erased and written again, up to CV_SECTOR_TRIES tries; when none stores the new content, the
// sector is read (through rd, into scratch) and, unless it still holds the previous content,
// that is written back the same way. 0 only when the new content is verified; -1 otherwise,
// with the previous content in the sector unless writing it back failed too. fn and where name
// the sector in the messages.
int cv_rewrite_sector(void *ctx, cv_sector_fn put, void *rd_ctx, cv_read_fn rd, uint8_t *scratch, uint32_t sector,
                      uint32_t len, const uint8_t *content, const uint8_t *previous, const char *fn,
                      const char *where);
