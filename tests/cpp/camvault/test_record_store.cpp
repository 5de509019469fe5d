// The Realtek record store against an in-memory NOR flash.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "rig.hpp"
#include "rtk_otp_fs.h"

namespace {
using cvtest::pattern;
using cvtest::stderr_of;

// Programming only clears bits; every access outside the chip is a fault.
struct Nor {
    // Starts fully erased (0xFF) over 0x80000 bytes, so table slots at 0x20000 read as 0xFFFFFFFF
    // until something programs them.
    std::vector<uint8_t> mem = std::vector<uint8_t>(0x80000, 0xFF);
    int fail_write_call = 0;  // 1-based; 0 = never
    // Counts every call to wr, the failing one and out-of-range ones included, so fail_write_call
    // picks the Nth call since the last reset of this counter.
    int writes = 0;
    // When set, the first byte of each write lands with bit 0 wrong, so a read-back of that write
    // differs from what was sent.
    bool corrupt_writes = false;
    // Set by any access past the end of mem; lets a test prove that a bad address was never
    // touched.
    bool out_of_range = false;
    // Address and length of each write that reached mem, in order; failed and out-of-range calls
    // are not logged.
    std::vector<std::pair<uint32_t, uint32_t>> written;

    static int rd(void *ctx, uint32_t addr, uint8_t *dst, uint32_t len) {
        Nor *n = (Nor *)ctx;
        // Summed in 64 bits so that an address near 0xFFFFFFFF plus a length cannot wrap around
        // and pass the check.
        if ((uint64_t)addr + len > n->mem.size()) {
            n->out_of_range = true;
            return -1;
        }
        memcpy(dst, n->mem.data() + addr, len);
        return 0;
    }
    static int wr(void *ctx, uint32_t addr, const uint8_t *src, uint32_t len) {
        Nor *n = (Nor *)ctx;
        // The call is counted before the range check, so the failing call number is the same
        // whether or not the address is valid.
        if (++n->writes == n->fail_write_call) return -1;
        if ((uint64_t)addr + len > n->mem.size()) {
            n->out_of_range = true;
            return -1;
        }
        n->written.emplace_back(addr, len);
        // ANDing can only clear bits, as on real NOR flash. With corruption on, an erased byte
        // given 0x02 becomes 0xFF & 0x03 = 0x03.
        for (uint32_t i = 0; i < len; ++i) n->mem[addr + i] &= src[i] ^ (n->corrupt_writes && i == 0 ? 0x01 : 0x00);
        return 0;
    }
    // Stores seq and data_addr big-endian into the 8-byte entry at 0x20000 + 8 * slot by plain
    // assignment, bypassing wr. It can therefore set bits back to 1, and these writes never appear
    // in written.
    void set_slot(int slot, uint32_t seq, uint32_t data_addr) {
        uint8_t *p = mem.data() + 0x20000 + 8 * slot;
        for (int i = 0; i < 4; ++i) {
            p[i] = (uint8_t)(seq >> (24 - 8 * i));
            p[4 + i] = (uint8_t)(data_addr >> (24 - 8 * i));
        }
    }
    // Decodes the whole table and returns entry s; the return value of rtk_read_records is not
    // checked here.
    otp_record slot(int s) {
        otp_record r[OTP_SLOTS];
        rtk_read_records(this, rd, r);
        return r[s];
    }
    // rtk_otp_write returns 0 on success here; the exported SaveParamsSn turns that into the
    // length.
    int save(const std::vector<uint8_t> &d, uint16_t rev = 1) {
        return rtk_otp_write(this, rd, wr, rev, d.data(), (uint32_t)d.size());
    }
    // The buffer starts zeroed, so a failed read is seen as zeros, with the result code in rc when
    // asked for.
    std::vector<uint8_t> load(size_t n, int *rc = nullptr) {
        std::vector<uint8_t> out(n, 0);
        int r = rtk_otp_read(this, rd, out.data(), (uint32_t)n);
        if (rc) *rc = r;
        return out;
    }
    // Every byte written lies in [lo, hi) or in the given table slot.
    bool writes_within(uint32_t lo, uint32_t hi, int slot) const {
        // For example, with slot 1 allowed, a write of 8 bytes at 0x20008 passes, but 4 bytes at
        // 0x20008 or any write below lo fails.
        for (auto [a, n] : written) {
            bool in_data = a >= lo && (uint64_t)a + n <= hi;
            bool in_slot = a == 0x20000u + 8u * (uint32_t)slot && n == 8;
            if (!in_data && !in_slot) return false;
        }
        return true;
    }
};

TEST(RecordStore, ErasedTableHasNothingToRead) {
    Nor nor;
    int rc = 0;
    std::string err = stderr_of([&] { nor.load(16, &rc); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, "[camvault ERR] rtk_otp_read: no valid record found\n");
}

struct FirstSave {
    uint16_t rev;
    uint32_t data_addr;
};
class RecordStoreFirstSave : public ::testing::TestWithParam<FirstSave> {};

TEST_P(RecordStoreFirstSave, GoesToSlotZeroAtTheDataBase) {
    Nor nor;
    auto blob = pattern(300, 1);
    ASSERT_EQ(nor.save(blob, GetParam().rev), 0);
    EXPECT_EQ(nor.slot(0).seq, 1u);
    EXPECT_EQ(nor.slot(0).data_addr, GetParam().data_addr);
    // Big-endian on flash.
    const uint8_t *raw = nor.mem.data() + 0x20000;
    EXPECT_EQ(raw[3], 1);
    EXPECT_EQ(raw[5], (GetParam().data_addr >> 16) & 0xFF);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), nor.mem.begin() + GetParam().data_addr));
    EXPECT_EQ(nor.load(300), blob);
}
INSTANTIATE_TEST_SUITE_P(Revisions, RecordStoreFirstSave,
                         ::testing::Values(FirstSave{1, 0x20100}, FirstSave{0, 0x20100}, FirstSave{2, 0x22100},
                                           FirstSave{3, 0x20100}));

// Each 8192-byte save fills exactly one area, so save n lands at 0x20100 + 0x2000 * (n - 1). Save
// 32 is at 0x5E100, well inside the flash, so the refusal comes from the full table and not from
// lack of space.
TEST(RecordStore, ThirtyTwoSavesFillTheTableThenNoFreeSlots) {
    Nor nor;
    for (int n = 1; n <= 32; ++n) {
        auto blob = pattern(8192, (unsigned)n);
        ASSERT_EQ(nor.save(blob), 0) << n;
        EXPECT_EQ(nor.slot(n - 1).seq, (uint32_t)n);
        EXPECT_EQ(nor.slot(n - 1).data_addr, 0x20100u + 0x2000u * (uint32_t)(n - 1));
        EXPECT_EQ(nor.load(8192), blob);
    }
    auto before = nor.mem;
    std::string err = stderr_of([&] { EXPECT_EQ(nor.save(pattern(10, 99)), -1); });
    EXPECT_EQ(err, "[camvault ERR] rtk_otp_write: no free slots\n");
    EXPECT_EQ(nor.mem, before);
}

TEST(RecordStore, ShortAndLongReads) {
    Nor nor;
    auto big = pattern(8192, 5);
    ASSERT_EQ(nor.save(big), 0);
    EXPECT_EQ(nor.load(100), std::vector<uint8_t>(big.begin(), big.begin() + 100));
    auto small = pattern(100, 6);
    ASSERT_EQ(nor.save(small), 0);
    auto got = nor.load(8192);
    EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.begin() + 100), small);
    EXPECT_EQ(got[100], 0xFF);  // the rest of the area, never written
    // Asking for more than an area gives one area.
    std::vector<uint8_t> wide(9000, 0xAB);
    ASSERT_EQ(rtk_otp_read(&nor, Nor::rd, wide.data(), 9000), 0);
    EXPECT_EQ(wide[8192], 0xAB);
}

TEST(RecordStore, LengthBounds) {
    Nor nor;
    for (uint32_t len : {0u, 8193u}) {
        // One spare byte keeps d.data() pointing at real memory even when len is 0.
        std::vector<uint8_t> d(len + 1, 1);
        std::string err = stderr_of([&] { EXPECT_EQ(rtk_otp_write(&nor, Nor::rd, Nor::wr, 1, d.data(), len), -1); });
        EXPECT_EQ(err, "[camvault ERR] rtk_otp_write: invalid data length " + std::to_string(len) + "\n");
    }
    EXPECT_TRUE(nor.written.empty());
}

// Tables as other writers may have left them, and where the next save goes.
struct Layout {
    const char *name;
    std::vector<std::pair<uint32_t, uint32_t>> slots;  // seq, data_addr for slots 0..
    int target_slot;
    uint32_t data_addr;
    uint32_t seq;
};
class RecordStoreLayouts : public ::testing::TestWithParam<Layout> {};

TEST_P(RecordStoreLayouts, NextSavePlacement) {
    Nor nor;
    const Layout &l = GetParam();
    for (size_t i = 0; i < l.slots.size(); ++i) nor.set_slot((int)i, l.slots[i].first, l.slots[i].second);
    auto blob = pattern(64, 3);
    ASSERT_EQ(nor.save(blob), 0);
    EXPECT_EQ(nor.slot(l.target_slot).seq, l.seq);
    EXPECT_EQ(nor.slot(l.target_slot).data_addr, l.data_addr);
    EXPECT_EQ(nor.load(64), blob);
    EXPECT_TRUE(nor.writes_within(0x20100, 0x80000, l.target_slot));
}
// Worked cases: 0x7C000 + 0x2000 = 0x7E000, and that area ends exactly at 0x80000, so it fits.
// 0xFFFFE000 + 0x2000 wraps to 0 in 32 bits, and 0x7F000 + 0x2000 = 0x81000 passes the end of the
// flash. Where no usable latest record exists, the expected address is 0x20100 + 0x2000 * target
// slot.
INSTANTIATE_TEST_SUITE_P(
    Tables, RecordStoreLayouts,
    ::testing::Values(
        Layout{"SeqZeroOnly", {{0, 0x20100}, {0, 0x22100}}, 2, 0x20100 + 2 * 0x2000, 1},
        Layout{"GapSlot", {{1, 0x20100}, {0xFFFFFFFF, 0xFFFFFFFF}, {2, 0x22100}}, 1, 0x24100, 3},
        Layout{"TieTakesLowerSlot", {{4, 0x26100}, {4, 0x30100}}, 2, 0x28100, 5},
        Layout{"LastAreaStillFits", {{7, 0x7C000}}, 1, 0x7E000, 8},
        // Whatever the flash holds, nothing lands on the table or outside the data area.
        Layout{"HalfProgrammedRecord", {{1, 0x20100}, {2, 0xFFFFFFFF}}, 2, 0x22100, 3},
        Layout{"AddressWrapsOnAdd", {{5, 0xFFFFE000}}, 1, 0x22100, 6},
        Layout{"AddressBelowDataArea", {{5, 0x1E000}}, 1, 0x22100, 6},
        Layout{"AddressOnRecordTable", {{5, 0x20000}}, 1, 0x22100, 6},
        Layout{"AreaCrossesFlashEnd", {{5, 0x7F000}}, 1, 0x22100, 6},
        // seq above 0xFFFF but not erased: neither a record nor a free slot.
        Layout{"DirtyFreeSlot", {{0x00010000, 0x00000000}}, 1, 0x22100, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RecordStore, NoSpaceLeftOneByteAboveTheLastArea) {
    Nor nor;
    // 0x7C001 + 0x2000 = 0x7E001, and an area there would end at 0x80001, one byte past the flash.
    nor.set_slot(0, 7, 0x7C001);
    auto before = nor.mem;
    std::string err = stderr_of([&] { EXPECT_EQ(nor.save(pattern(10, 1)), -1); });
    EXPECT_EQ(err, "[camvault ERR] rtk_otp_write: no space left in flash\n");
    EXPECT_EQ(nor.mem, before);
}

TEST(RecordStore, SequenceNumbersCannotRollIntoTheFreeRange) {
    Nor nor;
    // The next seq would be 0x10000, which DirtyFreeSlot shows is read as neither a record nor a
    // free slot.
    nor.set_slot(0, 0xFFFF, 0x20100);
    auto before = nor.mem;
    std::string err = stderr_of([&] { EXPECT_EQ(nor.save(pattern(10, 1)), -1); });
    EXPECT_NE(err.find("[camvault ERR] rtk_otp_write: sequence numbers exhausted"), std::string::npos);
    EXPECT_EQ(nor.mem, before);
}

TEST(RecordStore, ReadIgnoresErasedSlotsAndRecordsPointingOutside) {
    Nor nor;
    auto blob = pattern(32, 8);
    std::copy(blob.begin(), blob.end(), nor.mem.begin() + 0x20100);
    nor.set_slot(0, 1, 0x20100);
    // Reading 32 bytes at 0xFFFFFFF0 would run past the flash, so out_of_range staying false shows
    // this slot was never read from.
    nor.set_slot(2, 9, 0xFFFFFFF0);  // newer, but its data cannot be in the data area
    EXPECT_EQ(nor.load(32), blob);
    EXPECT_FALSE(nor.out_of_range);
}

TEST(RecordStore, FailedDataWriteLeavesPreviousBlobCurrentAndNextSaveSkipsTheDirtyArea) {
    Nor nor;
    auto first = pattern(4000, 1);
    ASSERT_EQ(nor.save(first), 0);
    // Erased bits cannot be restored by programming, so the dirtied area at 0x22100 cannot be
    // reused without an erase.
    nor.corrupt_writes = true;  // the blob lands with a wrong bit
    std::string err = stderr_of([&] { EXPECT_EQ(nor.save(pattern(4000, 2)), -1); });
    EXPECT_EQ(err, "[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n");
    EXPECT_EQ(nor.slot(1).seq, 0xFFFFFFFFu);  // no record for it
    EXPECT_EQ(nor.load(4000), first);

    nor.corrupt_writes = false;
    auto third = pattern(4000, 3);
    ASSERT_EQ(nor.save(third), 0);
    // Slot 1 was never written, so it is reused, while its data moves past the dirty area to
    // 0x24100.
    EXPECT_EQ(nor.slot(1).data_addr, 0x24100u);
    EXPECT_EQ(nor.load(4000), third);
}

TEST(RecordStore, WriteFailures) {
    struct Case {
        int fail_call;
        const char *message;
    };
    for (Case c : {Case{1, "[camvault ERR] rtk_otp_write: flash_write data failed at addr=0x00022100\n"},
                   Case{2, "[camvault ERR] rtk_otp_write: flash_write record failed at addr=0x00020008\n"}}) {
        Nor nor;
        auto first = pattern(50, 1);
        ASSERT_EQ(nor.save(first), 0);
        // Reset so that call 1 is the second save's data write and call 2 is its record write at
        // 0x20008.
        nor.writes = 0;
        nor.fail_write_call = c.fail_call;
        std::string err = stderr_of([&] { EXPECT_EQ(nor.save(pattern(50, 2)), -1); });
        EXPECT_EQ(err, c.message);
        EXPECT_EQ(nor.load(50), first);
    }
}

TEST(RecordStore, FailedTableReads) {
    auto bad = [](void *, uint32_t, uint8_t *, uint32_t) { return -1; };
    uint8_t buf[8] = {1};
    std::string err = stderr_of([&] {
        EXPECT_EQ(rtk_otp_read(nullptr, bad, buf, 8), -1);
        // The null context is never dereferenced because the write stops at the failed table read,
        // before Nor::wr is ever called.
        EXPECT_EQ(rtk_otp_write(nullptr, bad, Nor::wr, 1, buf, 8), -1);
    });
    EXPECT_EQ(err,
              "[camvault ERR] rtk_otp_read: failed to read records\n"
              "[camvault ERR] rtk_otp_write: failed to read records\n");
}
}  // namespace
