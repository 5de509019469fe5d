#include "utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

uint8_t g_isp_debug = 0;

namespace {
// Reads of one check before it is given up.
const int kReadBackTries = 3;
// One Realtek transfer chunk at most, so a chunk whose read fails never takes
// with it what an earlier chunk of the same check read back.
const uint32_t kCheckPiece = 4096;

// One fprintf per message keeps the line whole even if stderr is shared.
void emit(const char *prefix, const char *fmt, va_list ap) {
    char text[1024];
    vsnprintf(text, sizeof text, fmt, ap);
    fprintf(stderr, "%s%s\n", prefix, text);
    fflush(stderr);
}
}  // namespace

void cv_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    emit("[camvault ERR] ", fmt, ap);
    va_end(ap);
}

void cv_dbg(const char *fmt, ...) {
    if (!g_isp_debug) return;
    va_list ap;
    va_start(ap, fmt);
    emit("[camvault] ", fmt, ap);
    va_end(ap);
}

void cv_copy_text(char *dst, size_t cap, const char *src, size_t src_cap) {
    if (!dst || cap == 0) return;
    size_t n = src ? strnlen(src, src_cap) : 0;
    if (n > cap - 1) n = cap - 1;
    if (n) memcpy(dst, src, n);
    dst[n] = '\0';
}

int cv_equal_nocase(const char *a, const char *b) {
    for (;; ++a, ++b) {
        unsigned char ca = (unsigned char)*a, cb = (unsigned char)*b;
        if (ca >= 'A' && ca <= 'Z') ca = (unsigned char)(ca - 'A' + 'a');
        if (cb >= 'A' && cb <= 'Z') cb = (unsigned char)(cb - 'A' + 'a');
        if (ca != cb) return 0;
        if (ca == 0) return 1;
    }
}

int cv_read_back(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch,
                 uint32_t len) {
    bool read_some = false;
    uint32_t unread = 0;
    bool any_unread = false;
    for (uint32_t off = 0; off < len;) {
        const uint32_t piece = len - off < kCheckPiece ? len - off : kCheckPiece;
        int attempt = 0;
        while (attempt < kReadBackTries && rd(ctx, addr + off, scratch + off, piece) < 0) ++attempt;
        if (attempt == kReadBackTries) {
            if (!any_unread) unread = addr + off;
            any_unread = true;
        } else {
            read_some = true;
            if (expected) {
                if (memcmp(scratch + off, expected + off, piece) != 0) return -1;
            } else {
                for (uint32_t i = off; i < off + piece; ++i)
                    if (scratch[i] != 0xFF) return -1;
            }
        }
        off += piece;
    }
    if (!any_unread) return 0;
    // Reads that get through for one piece and never for another say the device reads: the
    // unread piece is unverified, not unreachable.
    if (read_some) {
        cv_dbg("cv_read_back: no check-read got through at addr=0x%08X while others did: not verified", unread);
        return -1;
    }
    cv_dbg("cv_read_back: no check-read got through at addr=0x%08X, keeping the write's result", unread);
    return 0;
}

// Whether every piece of [addr, addr + len) reads back as `expected`: a piece that no read
// gets through tells nothing, so it does not count as holding it.
static bool cv_holds(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch,
                     uint32_t len) {
    for (uint32_t off = 0; off < len;) {
        const uint32_t piece = len - off < kCheckPiece ? len - off : kCheckPiece;
        int attempt = 0;
        while (attempt < kReadBackTries && rd(ctx, addr + off, scratch + off, piece) < 0) ++attempt;
        if (attempt == kReadBackTries || memcmp(scratch + off, expected + off, piece) != 0) return false;
        off += piece;
    }
    return true;
}

int cv_rewrite_sector(void *ctx, cv_sector_fn put, void *rd_ctx, cv_read_fn rd, uint8_t *scratch, uint32_t sector,
                      uint32_t len, const uint8_t *content, const uint8_t *previous, const char *fn,
                      const char *where) {
    for (int attempt = 1; attempt <= CV_SECTOR_TRIES; ++attempt) {
        if (attempt > 1)
            cv_dbg("%s: writing the sector again (try %d of %d) at %s", fn, attempt, CV_SECTOR_TRIES, where);
        if (put(ctx, sector, content) == 0) return 0;
    }
    // Read, not assumed from which call failed: an erase that reports failure may still have
    // cleared part of the sector.
    if (cv_holds(rd_ctx, rd, sector, previous, scratch, len)) return -1;
    // The sector is erased or half written now: what it held goes back.
    cv_err("%s: not stored after %d tries, writing the previous content back at %s", fn, CV_SECTOR_TRIES, where);
    for (int attempt = 1; attempt <= CV_SECTOR_TRIES; ++attempt) {
        if (put(ctx, sector, previous) == 0) {
            cv_dbg("%s: previous content back at %s", fn, where);
            return -1;
        }
    }
    cv_err("%s: previous content not written back at %s", fn, where);
    return -1;
}
