#include "rtk_otp_fs.h"

#include <string.h>

#include "utils.h"

namespace {
const uint32_t kBase = 0x20100;
const uint32_t kBaseRev2 = 0x22100;

uint32_t be32(const uint8_t *p) {
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

void put_be32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

int read_table(void *ctx, otp_raw_read_fn rd, uint8_t raw[OTP_SLOTS * 8], otp_record out[OTP_SLOTS]) {
    if (!rd || rd(ctx, OTP_TABLE_ADDR, raw, OTP_SLOTS * 8) < 0) return -1;
    for (int i = 0; i < OTP_SLOTS; ++i) {
        out[i].seq = be32(raw + 8 * i);
        out[i].data_addr = be32(raw + 8 * i + 4);
    }
    return 0;
}

// Whatever the flash holds, a blob is only ever read from or placed inside
// [base, end): data_addr comes from flash and may be garbage or half-programmed.
bool area_ok(uint32_t addr, uint32_t base) {
    return addr >= base && (uint64_t)addr + OTP_AREA_SIZE <= OTP_FLASH_END;
}

bool is_record(uint32_t seq) { return seq <= OTP_MAX_SEQ; }

bool all_erased(const uint8_t *p, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (p[i] != 0xFF) return false;
    return true;
}

// Takes back the record of a save that did not verify. Nothing is erased: the slot is programmed
// to all zeros, and seq 0 is never the newest record nor a free slot, so the record before it is
// the one read again. Tried as a sector's write-back is; false when it does not read back.
bool withdraw_record(void *ctx, otp_raw_read_fn rd, otp_raw_write_fn wr, uint32_t rec_addr) {
    static const uint8_t zeros[8] = {0};
    uint8_t back[sizeof zeros];
    cv_err("rtk_otp_write: save not verified, withdrawing its record at addr=0x%08X", rec_addr);
    for (int attempt = 0; attempt < CV_SECTOR_TRIES; ++attempt)
        if (wr(ctx, rec_addr, zeros, sizeof zeros) >= 0 && cv_holds(ctx, rd, rec_addr, zeros, back, sizeof back))
            return true;
    cv_err("rtk_otp_write: record not withdrawn at addr=0x%08X", rec_addr);
    return false;
}
}  // namespace

int rtk_read_records(void *ctx, otp_raw_read_fn rd, otp_record out[OTP_SLOTS]) {
    uint8_t raw[OTP_SLOTS * 8];
    return read_table(ctx, rd, raw, out);
}

int rtk_otp_read(void *ctx, otp_raw_read_fn rd, uint8_t *dst, uint32_t len) {
    otp_record rec[OTP_SLOTS];
    if (rtk_read_records(ctx, rd, rec) != 0) {
        cv_err("rtk_otp_read: failed to read records");
        return -1;
    }
    // The same range of sequence numbers the write counts as records, so an
    // erased slot (0xFFFFFFFF) is never taken for the newest one.
    int best = -1;
    uint32_t best_seq = 0;
    for (int i = 0; i < OTP_SLOTS; ++i) {
        if (!is_record(rec[i].seq) || rec[i].seq <= best_seq) continue;
        if (!area_ok(rec[i].data_addr, kBase)) continue;
        best = i;
        best_seq = rec[i].seq;
    }
    if (best < 0) {
        cv_err("rtk_otp_read: no valid record found");
        return -1;
    }
    uint32_t n = len < OTP_AREA_SIZE ? len : (uint32_t)OTP_AREA_SIZE;
    uint32_t addr = rec[best].data_addr;
    cv_dbg("rtk_otp_read: found latest record seq=0x%08X data_addr=0x%08X", rec[best].seq, addr);
    cv_dbg("rtk_otp_read: reading %u bytes from addr=0x%08X", n, addr);
    if (rd(ctx, addr, dst, n) < 0) {
        cv_err("rtk_otp_read: flash_read failed at addr=0x%08X", addr);
        return -1;
    }
    return 0;
}

int rtk_otp_write(void *ctx, otp_raw_read_fn rd, otp_raw_write_fn wr, uint16_t rev,
                  const uint8_t *data, uint32_t len) {
    if (len == 0 || len > OTP_AREA_SIZE) {
        cv_err("rtk_otp_write: invalid data length %u", len);
        return -1;
    }
    uint8_t raw[OTP_SLOTS * 8];
    otp_record rec[OTP_SLOTS];
    if (read_table(ctx, rd, raw, rec) != 0) {
        cv_err("rtk_otp_write: failed to read records");
        return -1;
    }
    const uint32_t base = rev == 2 ? kBaseRev2 : kBase;

    // latest: newest record whose area is usable (placement); max_seq: newest
    // of all records, so the new one outranks even a damaged record.
    int target = -1, latest = -1;
    uint32_t latest_seq = 0, max_seq = 0;
    for (int i = 0; i < OTP_SLOTS; ++i) {
        if (is_record(rec[i].seq)) {
            if (rec[i].seq > max_seq) max_seq = rec[i].seq;
            if (rec[i].seq > latest_seq && area_ok(rec[i].data_addr, base)) {
                latest = i;
                latest_seq = rec[i].seq;
            }
        } else if (target < 0 && all_erased(raw + 8 * i, 8)) {
            // A slot is programmed without erasing: only a fully erased one takes a record.
            target = i;
        }
    }
    if (target < 0) {
        cv_err("rtk_otp_write: no free slots");
        return -1;
    }
    if (max_seq >= OTP_MAX_SEQ) {
        // seq 0x10000 would read back as a free slot.
        cv_err("rtk_otp_write: sequence numbers exhausted (latest seq=0x%08X)", max_seq);
        return -1;
    }
    uint32_t latest_addr = latest >= 0 ? rec[latest].data_addr : 0;
    uint64_t addr = (uint64_t)base + (uint64_t)OTP_AREA_SIZE * (uint64_t)target;
    cv_dbg("rtk_otp_write: data_base=0x%08X data_size=0x%08X", base, (unsigned)OTP_AREA_SIZE);
    cv_dbg("rtk_otp_write: latest seq=0x%08X data_addr=0x%08X", latest_seq, latest_addr);
    if (latest >= 0) {
        if ((uint64_t)latest_addr + 2 * OTP_AREA_SIZE > OTP_FLASH_END) {
            cv_err("rtk_otp_write: no space left in flash");
            return -1;
        }
        addr = (uint64_t)latest_addr + OTP_AREA_SIZE;
    }

    // An area left dirty by a save that failed part-way cannot be programmed
    // over: move on to the next erased one.
    uint8_t check[OTP_AREA_SIZE];
    for (;;) {
        if (addr + OTP_AREA_SIZE > OTP_FLASH_END) {
            cv_err("rtk_otp_write: no space left in flash");
            return -1;
        }
        if (rd(ctx, (uint32_t)addr, check, len) < 0) {
            cv_err("rtk_otp_write: flash_read failed at addr=0x%08X", (uint32_t)addr);
            return -1;
        }
        if (all_erased(check, len)) break;
        cv_dbg("rtk_otp_write: area at addr=0x%08X is not erased, skipping", (uint32_t)addr);
        addr += OTP_AREA_SIZE;
    }

    const uint32_t data_addr = (uint32_t)addr;
    const uint32_t seq = max_seq + 1;
    cv_dbg("rtk_otp_write: writing %u bytes to addr=0x%08X (slot=%d seq=%u)", len, data_addr, target, seq);
    if (wr(ctx, data_addr, data, len) < 0) {
        cv_err("rtk_otp_write: flash_write data failed at addr=0x%08X", data_addr);
        return -1;
    }
    // The checks of the data and of the record count as one: `through` tells whether any of
    // their reads got through.
    bool through = false;
    const int data_checked = cv_read_back(ctx, rd, data_addr, data, check, len, &through);
    if (data_checked < 0) {
        cv_err("rtk_otp_write: verify data failed at addr=0x%08X", data_addr);
        return -1;
    }

    uint8_t record[8];
    put_be32(record, seq);
    put_be32(record + 4, data_addr);
    const uint32_t rec_addr = OTP_TABLE_ADDR + 8u * (uint32_t)target;
    cv_dbg("rtk_otp_write: writing record seq=0x%08X data_addr=0x%08X to slot %d", seq, data_addr, target);
    cv_dbg("rtk_otp_write: writing record to addr=0x%08X", rec_addr);
    if (wr(ctx, rec_addr, record, sizeof record) < 0) {
        cv_err("rtk_otp_write: flash_write record failed at addr=0x%08X", rec_addr);
        return -1;
    }
    // The record commits the blob: from here on, a save that is not verified takes its record
    // back, so that -1 leaves the previous blob the one read.
    uint8_t back[8];
    const int record_checked = cv_read_back(ctx, rd, rec_addr, record, back, sizeof back, &through);
    bool verified = record_checked >= 0;
    if (!verified) cv_err("rtk_otp_write: verify record failed at addr=0x%08X", rec_addr);
    // Once a read of this save got through, a check that read nothing has verified nothing: its
    // part is read again. Only when no check read gets through does the writes' success stand.
    if (verified && through && data_checked == 1) {
        cv_dbg("rtk_otp_write: no check-read of the data got through while others did, reading it again");
        if (!cv_holds(ctx, rd, data_addr, data, check, len)) {
            cv_err("rtk_otp_write: verify data failed at addr=0x%08X", data_addr);
            verified = false;
        }
    }
    if (verified && through && record_checked == 1) {
        cv_dbg("rtk_otp_write: no check-read of the record got through while others did, reading it again");
        if (!cv_holds(ctx, rd, rec_addr, record, back, sizeof back)) {
            cv_err("rtk_otp_write: verify record failed at addr=0x%08X", rec_addr);
            verified = false;
        }
    }
    if (verified) return 0;
    withdraw_record(ctx, rd, wr, rec_addr);
    return -1;
}
