// Append-only parameter store in a Realtek camera's flash.
//
// Layout (fixed: cameras in the field hold it):
//   0x20000..0x200FF  record table, 32 slots of 8 bytes: seq (u32 BE), data_addr (u32 BE)
//   data base..0x7FFFF blobs, one 0x2000 area per save; base 0x20100, or 0x22100 for rev 2
// A slot with seq above 0xFFFF is not a record; only a fully erased slot is
// used for a new record. Nothing is ever erased by the store.
#pragma once
#include <stdint.h>

struct otp_record {
    uint32_t seq;
    uint32_t data_addr;
};

enum {
    OTP_TABLE_ADDR = 0x20000,
    OTP_SLOTS = 32,
    OTP_AREA_SIZE = 0x2000,
    OTP_FLASH_END = 0x80000,
    OTP_MAX_SEQ = 0xFFFF,
};

// Raw flash access handed in by the back end; negative on failure.
typedef int (*otp_raw_read_fn)(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len);
typedef int (*otp_raw_write_fn)(void *ctx, uint32_t addr, const uint8_t *src, uint32_t len);

int rtk_read_records(void *ctx, otp_raw_read_fn rd, otp_record out[OTP_SLOTS]);
int rtk_otp_read(void *ctx, otp_raw_read_fn rd, uint8_t *dst, uint32_t len);
int rtk_otp_write(void *ctx, otp_raw_read_fn rd, otp_raw_write_fn wr, uint16_t rev,
                  const uint8_t *data, uint32_t len);
