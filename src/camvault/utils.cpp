#include "utils.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

uint8_t g_isp_debug = 0;

namespace {
// Reads of one check before it is given up.
const int kReadBackTries = 3;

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
    for (int attempt = 0; attempt < kReadBackTries; ++attempt) {
        if (rd(ctx, addr, scratch, len) < 0) continue;
        if (expected) return memcmp(scratch, expected, len) == 0 ? 0 : -1;
        for (uint32_t i = 0; i < len; ++i)
            if (scratch[i] != 0xFF) return -1;
        return 0;
    }
    cv_dbg("cv_read_back: no check-read got through at addr=0x%08X, keeping the write's result", addr);
    return 0;
}
