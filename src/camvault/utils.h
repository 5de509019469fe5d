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
// read that fails tells nothing either way: it is tried again. 0 when every
// piece reads back as expected. 1 when no read of any piece gets through: the
// write's own success stands, unless the caller knows the device reads. -1 for
// bytes that read back different, whatever the reads of other pieces do, and
// for a piece no read gets through while another piece was read. When
// read_through is given, it is set once a read of a piece gets through.
int cv_read_back(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch,
                 uint32_t len, bool *read_through = nullptr);

// Whether every piece of [addr, addr + len) reads back as `expected`, each read tried as a check's
// are: a piece that no read gets through tells nothing, so it does not count as holding it. When
// read_through is given, it is set once a read of a piece gets through.
bool cv_holds(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch, uint32_t len,
              bool *read_through = nullptr);

// One erase-write-check of a whole sector: 0 when content is verified in flash, 1 when it was
// written and no read of its check got through, -1 for any other failure. Its checks of what it
// wrote (not of an erase: that is no check of the blob) set *read_through once one of their
// reads gets through.
typedef int (*cv_sector_fn)(void *ctx, uint32_t sector, const uint8_t *content, bool *read_through);
// Tries at storing one content in a sector, for the new and for the previous.
#define CV_SECTOR_TRIES 3

// How a back end rewrites its flash sectors.
struct cv_sector_store {
    void *ctx;
    cv_sector_fn put;  // one try at a sector, given its address
    void *rd_ctx;
    cv_read_fn rd;     // raw read at a sector's address
    uint8_t *scratch;  // one sector to read into
    uint32_t len;      // bytes of a sector
    const char *fn;    // the function the messages name
    // The sector as the messages name it.
    void (*where)(const void *ctx, uint32_t sector, char *text, size_t cap);
};

// Rewrites `count` sectors one after another from the address `first`, from previous to content
// (both `count` sectors long). Each sector is tried CV_SECTOR_TRIES times; when none stores it,
// it is read and, unless it still holds its previous content, that is written back the same
// way, and the save stops there with -1: sectors before it keep their new content, except one
// whose check got no read through, which is read again and gets its previous content back
// unless it reads back new. The checks
// of all sectors count together: a sector whose check got no read through while another read of
// this save did is read back once the others are done, and stored again when that read differs
// or does not get through; when that fails, every sector of the save gets its previous content
// back and the result is -1. A write-back of previous content is a part of the save like any
// other, with CV_SECTOR_TRIES tries of its own: once a read of the save got through (the read
// that found a sector changed too), one whose check read nothing is read again, and written
// again only when that read gets through and differs; a read that gets nothing costs a try and
// is made again, and a write-back no read confirms stays as written. Only when no check read of
// the save gets through does a write's own success stand. 0 when the new content stands.
int cv_save_sectors(const cv_sector_store *s, uint32_t first, size_t count, const uint8_t *content,
                    const uint8_t *previous);
