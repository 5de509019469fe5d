#include "utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <new>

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
                 uint32_t len, bool *read_through) {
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
            if (read_through) *read_through = true;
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
    return 1;
}

bool cv_holds(void *ctx, cv_read_fn rd, uint32_t addr, const uint8_t *expected, uint8_t *scratch, uint32_t len,
              bool *read_through) {
    for (uint32_t off = 0; off < len;) {
        const uint32_t piece = len - off < kCheckPiece ? len - off : kCheckPiece;
        int attempt = 0;
        while (attempt < kReadBackTries && rd(ctx, addr + off, scratch + off, piece) < 0) ++attempt;
        if (attempt == kReadBackTries) return false;
        if (read_through) *read_through = true;
        if (memcmp(scratch + off, expected + off, piece) != 0) return false;
        off += piece;
    }
    return true;
}

namespace {
// One try at a sector: 0 verified, 1 written with no check read through, -1 failed. Strict
// once the save's reads are known to get through: a check that read nothing fails the try.
int try_put(const cv_sector_store *s, uint32_t sector, const uint8_t *content, bool strict, bool *through,
            const char *where) {
    const int r = s->put(s->ctx, sector, content, through);
    if (r == 1 && strict) {
        cv_err("%s: verify failed at %s", s->fn, where);
        return -1;
    }
    return r;
}

// Whether a sector written with no check read through holds `expected`, once the save's reads
// are known to get through: read again, a difference or a read that gets nothing fails it.
bool confirmed(const cv_sector_store *s, uint32_t sector, const uint8_t *expected, bool *through,
               const char *where) {
    if (cv_holds(s->rd_ctx, s->rd, sector, expected, s->scratch, s->len, through)) return true;
    cv_err("%s: verify failed at %s", s->fn, where);
    return false;
}

// The previous content of one sector going back, a part of the save like any other.
struct back_state {
    int tries = 0;        // of CV_SECTOR_TRIES, over the whole save
    bool unread = false;  // written back, and no read has yet told what the sector holds
};

// Puts the previous content back with the tries `b` has left. A write whose check read nothing
// is read again once a read of the save got through (until then it stands, `b->unread`). A read
// that gets nothing says nothing against the write, so it costs a try and the next try reads
// again: only a failed put or a read that differs has the sector erased and written again. When
// no try puts it back and confirms it, the messages say so and the sector stays as it was left.
void write_back(const cv_sector_store *s, uint32_t sector, const uint8_t *previous, bool *through, back_state *b,
                const char *where) {
    bool written = b->unread;  // the last write went through, and no read has told what it left
    bool said = written;       // its "back" line printed when it went through
    b->unread = false;
    for (;;) {
        if (written) {
            bool read = false;
            if (cv_holds(s->rd_ctx, s->rd, sector, previous, s->scratch, s->len, &read)) {
                if (!said) cv_dbg("%s: previous content back at %s", s->fn, where);
                return;
            }
            if (read) {
                cv_err("%s: verify failed at %s", s->fn, where);
                written = false;
            }
        }
        if (b->tries >= CV_SECTOR_TRIES) break;
        ++b->tries;
        if (written) continue;
        said = false;
        const int r = s->put(s->ctx, sector, previous, through);
        if (r == 0 || (r == 1 && !*through)) {
            b->unread = r == 1;
            cv_dbg("%s: previous content back at %s", s->fn, where);
            return;
        }
        written = r == 1;
    }
    cv_err("%s: previous content not written back at %s", s->fn, where);
}

// A sector of a save that failed goes back to its previous content.
void give_back(const cv_sector_store *s, uint32_t sector, const uint8_t *previous, bool *through, back_state *b) {
    char where[64];
    s->where(s->ctx, sector, where, sizeof where);
    cv_err("%s: save not verified, writing the previous content back at %s", s->fn, where);
    write_back(s, sector, previous, through, b, where);
}

// Stores content in one sector, up to CV_SECTOR_TRIES tries; when none does, the sector gets its
// previous content back. Results as try_put's, -1 whenever the new content is not stored.
int rewrite(const cv_sector_store *s, uint32_t sector, const uint8_t *content, const uint8_t *previous, bool strict,
            bool *through, back_state *b, const char *where) {
    for (int attempt = 1; attempt <= CV_SECTOR_TRIES; ++attempt) {
        if (attempt > 1)
            cv_dbg("%s: writing the sector again (try %d of %d) at %s", s->fn, attempt, CV_SECTOR_TRIES, where);
        const int r = try_put(s, sector, content, strict, through, where);
        if (r >= 0) return r;
    }
    // Read, not assumed from which call failed: an erase that reports failure may still have
    // cleared part of the sector. A read that gets through here says the device reads.
    if (cv_holds(s->rd_ctx, s->rd, sector, previous, s->scratch, s->len, through)) return -1;
    // The sector is erased or half written now: what it held goes back.
    cv_err("%s: not stored after %d tries, writing the previous content back at %s", s->fn, CV_SECTOR_TRIES, where);
    write_back(s, sector, previous, through, b, where);
    return -1;
}
}  // namespace

int cv_save_sectors(const cv_sector_store *s, uint32_t first, size_t count, const uint8_t *content,
                    const uint8_t *previous) {
    bool *unverified = (bool *)calloc(count ? count : 1, sizeof(bool));
    back_state *backs = new (std::nothrow) back_state[count ? count : 1];
    if (!unverified || !backs) {
        free(unverified);
        delete[] backs;
        return -1;
    }
    bool through = false;
    char where[64];
    int rc = 0;
    for (size_t i = 0; i < count && rc == 0; ++i) {
        const uint32_t sector = first + (uint32_t)i * s->len;
        s->where(s->ctx, sector, where, sizeof where);
        const int r =
            rewrite(s, sector, content + i * s->len, previous + i * s->len, false, &through, &backs[i], where);
        unverified[i] = r == 1;
        if (r >= 0) continue;
        // The save stops here. A sector before it whose check read nothing may hold neither
        // content: read again, it keeps the new content only when it reads back as such.
        rc = -1;
        for (size_t j = 0; j < i; ++j) {
            if (!unverified[j]) continue;
            const uint32_t earlier = first + (uint32_t)j * s->len;
            if (cv_holds(s->rd_ctx, s->rd, earlier, content + j * s->len, s->scratch, s->len, &through)) continue;
            give_back(s, earlier, previous + j * s->len, &through, &backs[j]);
        }
    }
    // Once any check read of this save got through, a check that read nothing says nothing
    // about the device, only that this sector is not verified.
    for (size_t i = 0; i < count && rc == 0 && through; ++i) {
        if (!unverified[i]) continue;
        const uint32_t sector = first + (uint32_t)i * s->len;
        const uint8_t *mine = content + i * s->len;
        s->where(s->ctx, sector, where, sizeof where);
        cv_dbg("%s: no check-read got through while others of this save did, reading the sector again at %s", s->fn,
               where);
        if (confirmed(s, sector, mine, &through, where)) continue;
        if (rewrite(s, sector, mine, previous + i * s->len, true, &through, &backs[i], where) == 0) continue;
        // The save fails as a whole: the other sectors go back to what they held too.
        rc = -1;
        for (size_t j = 0; j < count; ++j) {
            const uint8_t *old = previous + j * s->len;
            if (j == i || memcmp(content + j * s->len, old, s->len) == 0) continue;
            give_back(s, first + (uint32_t)j * s->len, old, &through, &backs[j]);
        }
    }
    // The same for what went back while no read of the save had got through yet.
    for (size_t i = 0; i < count && through; ++i) {
        if (!backs[i].unread) continue;
        const uint32_t sector = first + (uint32_t)i * s->len;
        const uint8_t *old = previous + i * s->len;
        s->where(s->ctx, sector, where, sizeof where);
        write_back(s, sector, old, &through, &backs[i], where);
    }
    delete[] backs;
    free(unverified);
    return rc;
}
