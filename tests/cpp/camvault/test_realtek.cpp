// Realtek cameras through the exported functions, against the stand-in CLib.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

const char *kSn = "RTK0001";

void one_camera(Rig &rig, const std::vector<std::string> &extra = {}, const char *camera = "camera vid=2605 pid=1800 rev=1 serial=RTK0001") {
    rig.usb({usb_id(0x2605, 0x1800, kSn)});
    std::vector<std::string> conf = {camera};
    conf.insert(conf.end(), extra.begin(), extra.end());
    rig.conf("rtk", conf);
}

uint32_t be32(const std::vector<uint8_t> &v, size_t at) {
    return (uint32_t)v[at] << 24 | (uint32_t)v[at + 1] << 16 | (uint32_t)v[at + 2] << 8 | v[at + 3];
}

TEST(Realtek, SavesGoThroughTheRecordStoreLayout) {
    Rig rig;
    one_camera(rig);
    auto a = pattern(5000, 1), b = pattern(300, 2);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, a.data(), 5000), 5000);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, b.data(), 300), 300);
    auto f = rig.flash("rtk", kSn);
    EXPECT_EQ(be32(f, 0x20000), 1u);
    EXPECT_EQ(be32(f, 0x20004), 0x20100u);
    EXPECT_EQ(be32(f, 0x20008), 2u);
    EXPECT_EQ(be32(f, 0x2000C), 0x22100u);
    EXPECT_TRUE(std::equal(a.begin(), a.end(), f.begin() + 0x20100));
    EXPECT_TRUE(std::equal(b.begin(), b.end(), f.begin() + 0x22100));
    std::vector<uint8_t> got(300);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 300), 300);
    EXPECT_EQ(got, b);
}

TEST(Realtek, RevisionTwoStartsHigher) {
    Rig rig;
    one_camera(rig, {}, "camera vid=2605 pid=1800 rev=2 serial=RTK0001");
    auto a = pattern(10, 1);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, a.data(), 10), 10);
    EXPECT_EQ(rig.flash_at("rtk", kSn, 0x22100, 10), a);
    EXPECT_EQ(be32(rig.flash("rtk", kSn), 0x20004), 0x22100u);
}

// Transfers move in chunks of at most 4096 bytes.
class RealtekChunks : public ::testing::TestWithParam<std::pair<uint32_t, std::vector<std::string>>> {};
TEST_P(RealtekChunks, DataWrites) {
    Rig rig;
    one_camera(rig);
    auto blob = pattern(GetParam().first, 3);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), (uint32_t)blob.size()), (int32_t)blob.size());
    std::vector<std::string> writes;
    for (const auto &l : rig.log("rtk"))
        if (l.rfind("write ", 0) == 0) writes.push_back(l);
    writes.pop_back();  // the 8-byte record
    EXPECT_EQ(writes, GetParam().second);
}
INSTANTIATE_TEST_SUITE_P(Sizes, RealtekChunks,
                         ::testing::Values(std::make_pair(4096u, std::vector<std::string>{"write 131328 4096"}),
                                           std::make_pair(4097u, std::vector<std::string>{"write 131328 4096", "write 135424 1"}),
                                           std::make_pair(8192u, std::vector<std::string>{"write 131328 4096", "write 135424 4096"})));

struct Location {
    const char *name;
    Place place;
    const char *expect_suffix;  // of the path named by the debug line; null: must not load
};
class RealtekLibrarySearch : public ::testing::TestWithParam<Location> {};

TEST_P(RealtekLibrarySearch, OwnFolderAndItsThirdPartyFoldersOnly) {
    Rig rig(false);
    rig.install("rtk", GetParam().place);
    rig.enter_cwd();  // a copy planted under the current directory is never used
    one_camera(rig);
    rig.api().EnableDebug();
    std::string err = stderr_of([&] { rig.api().GetVIDPID(kSn, nullptr, nullptr); });
    if (GetParam().expect_suffix) {
        std::string want = (rig.root() / GetParam().expect_suffix).string();
        EXPECT_NE(err.find("[camvault] CLib.dll loaded from: " + want + "\n"), std::string::npos) << err;
        EXPECT_EQ(count_lines(err, "[camvault ERR]"), 0u) << err;
    } else {
        EXPECT_NE(err.find("[camvault ERR] Failed to load CLib.dll from any search path\n"
                           "[camvault ERR] rtk_open: CLib.dll not found\n"
                           "[camvault ERR] dm_open_device: failed to open Realtek serial=RTK0001\n"),
                  std::string::npos)
            << err;
    }
}
INSTANTIATE_TEST_SUITE_P(
    Places, RealtekLibrarySearch,
    ::testing::Values(Location{"Self", Place::Self, "top/mid/app/libCLib.so"},
                      Location{"ThirdParty", Place::ThirdParty, "top/mid/app/third_party/windows/rtk/libCLib.so"},
                      Location{"Parent", Place::Parent, "top/mid/app/../third_party/windows/rtk/libCLib.so"},
                      Location{"GrandParent", Place::GrandParent, "top/mid/app/../../third_party/windows/rtk/libCLib.so"},
                      Location{"CwdOnly", Place::CwdOnly, nullptr}, Location{"Nowhere", Place::None, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Realtek, SearchProbesEachIndexAndMatchesSerialIgnoringCase) {
    Rig rig;
    rig.usb({usb_id(0x2605, 0x1800, "second")});
    rig.conf("rtk", {"camera vid=2605 pid=1800 serial=FIRST", "camera vid=2605 pid=1800 serial=SECOND",
                     "camera vid=2605 pid=1800 serial=THIRD"});
    ASSERT_EQ(rig.api().GetVIDPID("second", nullptr, nullptr), 0);
    std::vector<std::string> calls;
    for (const auto &l : rig.log("rtk"))
        if (l.rfind("UVC_", 0) == 0 || l.rfind("Rvc", 0) == 0) calls.push_back(l);
    EXPECT_EQ(calls, (std::vector<std::string>{"RvcLib_Initialize 0 1", "UVC_Open 0", "UVC_Close 1", "UVC_Open 1",
                                               "UVC_Close 2", "UVC_Open 1"}));
}

struct IdCase {
    const char *camera;
    bool accepted;
};
class RealtekIds : public ::testing::TestWithParam<IdCase> {};
TEST_P(RealtekIds, PairsReportedByTheLibrary) {
    Rig rig;
    one_camera(rig, {}, GetParam().camera);
    std::string err = stderr_of([&] { rig.api().GetVIDPID(kSn, nullptr, nullptr); });
    if (GetParam().accepted) {
        EXPECT_EQ(err, "");
    } else {
        EXPECT_EQ(err.rfind("[camvault ERR] rtk_open: no RTK device found (serial=RTK0001)\n", 0), 0u) << err;
    }
}
INSTANTIATE_TEST_SUITE_P(Pairs, RealtekIds,
                         ::testing::Values(IdCase{"camera vid=3938 pid=1299 serial=RTK0001", true},
                                           IdCase{"camera vid=2605 pid=1800 serial=RTK0001", true},
                                           IdCase{"camera vid=3938 pid=1399 serial=RTK0001", false},
                                           IdCase{"camera vid=2605 pid=1801 serial=RTK0001", false}));

TEST(Realtek, LibraryWithoutExports) {
    struct Case {
        const char *variant;
        const char *message;
    };
    for (Case c : {Case{"rtk-no-getdev", "[camvault ERR] rtk_open: no RTK device found (serial=RTK0001)\n"},
                   Case{"rtk-no-spi", "[camvault ERR] rtk_open: failed to get UVC_SPI_SF_Read_POS or UVC_SPI_SF_Write_POS\n"}}) {
        Rig rig(false);
        rig.install("rtk", Place::ThirdParty, c.variant);
        one_camera(rig);
        std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), -1); });
        EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    }
}

TEST(Realtek, CompletionReportedFromAnotherThread) {
    Rig rig;
    one_camera(rig, {"option callback async"});
    auto blob = pattern(6000, 9);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 6000), 6000);
    std::vector<uint8_t> got(6000);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 6000), 6000);
    EXPECT_EQ(got, blob);
}

TEST(Realtek, CompletionThatNeverComesIsAnError) {
    Rig rig;
    one_camera(rig, {"option callback never"});
    uint8_t b[4] = {1, 2, 3, 4};
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 4), -1); });
    EXPECT_NE(err.find("[camvault ERR] rtk_clib_flash_read: no completion within"), std::string::npos) << err;
}

// Each injected fault fails the save and leaves the previous blob current;
// a later clean save still succeeds.
struct Fault {
    const char *name;
    const char *fault;
    const char *message;
};
class RealtekFaults : public ::testing::TestWithParam<Fault> {};
TEST_P(RealtekFaults, SaveFailsAndOldBlobStays) {
    Rig rig;
    one_camera(rig);
    auto old_blob = pattern(5000, 1);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, old_blob.data(), 5000), 5000);
    one_camera(rig, {GetParam().fault});
    auto new_blob = pattern(5000, 2);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, new_blob.data(), 5000), -1); });
    EXPECT_NE(err.find(GetParam().message), std::string::npos) << err;
    rig.api().CloseDevice(kSn);

    one_camera(rig);
    std::vector<uint8_t> got(5000);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 5000), 5000);
    EXPECT_EQ(got, old_blob);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, new_blob.data(), 5000), 5000);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 5000), 5000);
    EXPECT_EQ(got, new_blob);
}
// Transfer calls of a save: the table read, the area check (2 chunks), then
// the data (2 chunks), its read-back, the record and its read-back.
INSTANTIATE_TEST_SUITE_P(
    Injected, RealtekFaults,
    ::testing::Values(
        Fault{"FailedChunk", "fault write 2",
              "[camvault ERR] rtk_clib_flash_write failed: addr=0x00022100 offset=4096 chunk=904\n"
              "[camvault ERR] rtk_otp_write: flash_write data failed at addr=0x00022100\n"},
        Fault{"FailedTableRead", "fault read 1", "[camvault ERR] rtk_otp_write: failed to read records\n"},
        Fault{"ShortTransfer", "fault short_write 1", "[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n"},
        Fault{"ReadBackMismatch", "fault corrupt_write 2", "[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n"},
        Fault{"CorruptRecord", "fault corrupt_write 3", "[camvault ERR] rtk_otp_write: verify record failed at addr=0x00020008\n"},
        Fault{"DeviceGone", "fault gone 4", "[camvault ERR] rtk_clib_flash_write failed: addr=0x00022100 offset=0 chunk=4096\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// What a save returns tells which blob is current, also when a read that checks what the save
// wrote fails: -1 only while the previous blob still stands. Reads of a 5000-byte save: the
// table, the area check (2 chunks), the data's read-back (2 chunks), the record's read-back;
// transfers: those reads and the data (2 chunks) and record writes, the record's read-back 9th.
struct Outcome {
    const char *name;
    std::vector<std::string> faults;
    bool new_current;
};
class RealtekSaveOutcome : public ::testing::TestWithParam<Outcome> {};
TEST_P(RealtekSaveOutcome, ReturnTellsWhichBlobIsCurrent) {
    Rig rig;
    one_camera(rig);
    auto old_blob = pattern(5000, 1), new_blob = pattern(5000, 2);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, old_blob.data(), 5000), 5000);
    one_camera(rig, GetParam().faults);
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(kSn, new_blob.data(), 5000); });
    EXPECT_NE(err.find("[camvault ERR] rtk_clib_flash_read failed"), std::string::npos) << err;
    EXPECT_EQ(rc, GetParam().new_current ? 5000 : -1) << err;
    rig.api().CloseDevice(kSn);

    one_camera(rig);
    std::vector<uint8_t> got(5000);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 5000), 5000);
    EXPECT_EQ(got, GetParam().new_current ? new_blob : old_blob);
}
INSTANTIATE_TEST_SUITE_P(
    CheckReadFails, RealtekSaveOutcome,
    ::testing::Values(Outcome{"RecordCheckFailsOnce", {"fault read 6"}, true},
                      // The record lands with its first byte unchanged (0xFF): not a record.
                      Outcome{"RecordCheckFailsThenDiffers", {"fault read 6", "fault corrupt_write 3"}, false},
                      // The data check reads as the record check does: again, and the write stands
                      // when no read of either chunk gets through.
                      Outcome{"DataCheckFailsOnce", {"fault read 4"}, true},
                      Outcome{"DataCheckNeverGetsThrough", {"fault read 4-9"}, true},
                      // The second chunk reads back, the first never does: not verified.
                      Outcome{"DataCheckReadsOneChunkOnly", {"fault read 4-6"}, false},
                      Outcome{"DataCheckFailsThenDiffers", {"fault read 4", "fault corrupt_write 2"}, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The checks of one save, its data pieces and its record, count as one check: a save returns its
// length only when its new blob reads back, or when no check read of the save gets through;
// otherwise it returns -1 and withdraws its record, so that a clean read gives the previous blob
// (or no record on a camera never saved). Reads of a save of at most 4 KiB: the table, the area
// check, the data check, the record check; writes: the data, the record. A 5000-byte save reads
// its area and its data check in two chunks each, and writes its data in two.
enum class Reads { New, Previous };
struct OneCheck {
    const char *name;
    uint32_t len;
    bool saved_before;
    std::vector<std::string> faults;
    int32_t rc;          // 0 for the length
    Reads reads;         // what a clean read gives afterwards
    const char *line;    // printed by the save; null: no line of the store
};
class RealtekOneCheck : public ::testing::TestWithParam<OneCheck> {};
TEST_P(RealtekOneCheck, SaveReturnsItsLengthOnlyWhenItsBlobReadsBack) {
    const OneCheck &p = GetParam();
    Rig rig;
    one_camera(rig);
    auto old_blob = pattern(p.len, 1), new_blob = pattern(p.len, 2);
    if (p.saved_before) ASSERT_EQ(rig.api().SaveParamsSn(kSn, old_blob.data(), p.len), (int32_t)p.len);
    one_camera(rig, p.faults);
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(kSn, new_blob.data(), p.len); });
    EXPECT_EQ(rc, p.rc == 0 ? (int32_t)p.len : p.rc) << err;
    if (p.line)
        EXPECT_NE(err.find(p.line), std::string::npos) << err;
    else
        EXPECT_EQ(count_lines(err, "rtk_otp_write:"), 0u) << err;  // only the failed reads' lines
    rig.api().CloseDevice(kSn);

    one_camera(rig);
    std::vector<uint8_t> got(p.len);
    if (p.reads == Reads::Previous && !p.saved_before) {
        err = stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn(kSn, got.data(), p.len), -1); });
        EXPECT_EQ(err, "[camvault ERR] rtk_otp_read: no valid record found\n");
    } else {
        ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), p.len), (int32_t)p.len);
        EXPECT_EQ(got, p.reads == Reads::New ? new_blob : old_blob);
    }
    // The camera takes the next save as usual.
    auto next_blob = pattern(p.len, 3);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, next_blob.data(), p.len), (int32_t)p.len);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), p.len), (int32_t)p.len);
    EXPECT_EQ(got, next_blob);
}
const char *const kWithdrawn2 = "[camvault ERR] rtk_otp_write: save not verified, withdrawing its record at addr=0x00020008\n";
const char *const kWithdrawn1 = "[camvault ERR] rtk_otp_write: save not verified, withdrawing its record at addr=0x00020000\n";
const char *const kNotWithdrawn2 = "[camvault ERR] rtk_otp_write: record not withdrawn at addr=0x00020008\n";
INSTANTIATE_TEST_SUITE_P(
    Saves, RealtekOneCheck,
    ::testing::Values(
        // The data check read the blob back; the record lands corrupt or cut short, and its check
        // reads nothing.
        OneCheck{"CorruptRecordUnread", 100, true, {"fault corrupt_write 2", "fault read 4-6"}, -1, Reads::Previous,
                 kWithdrawn2},
        OneCheck{"ShortRecordUnread", 100, true, {"fault short_write 2", "fault read 4-6"}, -1, Reads::Previous,
                 kWithdrawn2},
        OneCheck{"CorruptRecordUnreadOnANewCamera", 100, false, {"fault corrupt_write 2", "fault read 4-6"}, -1,
                 Reads::Previous, kWithdrawn1},
        OneCheck{"ShortRecordUnreadOnANewCamera", 100, false, {"fault short_write 2", "fault read 4-6"}, -1,
                 Reads::Previous, kWithdrawn1},
        OneCheck{"CorruptRecordUnread5000", 5000, true, {"fault corrupt_write 3", "fault read 6-8"}, -1,
                 Reads::Previous, kWithdrawn2},
        // Unplugged right after the record was cut short: nothing can be withdrawn, and a record
        // cut short is none.
        OneCheck{"ShortRecordThenUnplugged", 100, true, {"fault short_write 2", "fault gone 6"}, -1, Reads::Previous,
                 kNotWithdrawn2},
        // Unplugged right after the whole record: the save fails, and the new blob may be the one
        // read, as the line says.
        OneCheck{"UnpluggedRightAfterTheRecord", 100, true, {"fault gone 6"}, -1, Reads::New, kNotWithdrawn2},
        OneCheck{"UnpluggedRightAfterTheRecord5000", 5000, true, {"fault gone 9"}, -1, Reads::New, kNotWithdrawn2},
        // The other way round: the data check reads nothing, the record check reads fine.
        OneCheck{"CorruptDataUnread", 100, true, {"fault corrupt_write 1", "fault read 3-5"}, -1, Reads::Previous,
                 "[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n"},
        OneCheck{"CorruptDataUnread5000", 5000, true, {"fault corrupt_write 1", "fault read 4-9"}, -1,
                 Reads::Previous, kWithdrawn2},
        // Read again, the part whose check read nothing holds what was written.
        OneCheck{"RecordUnreadThenRead", 100, true, {"fault read 4-6"}, 0, Reads::New, nullptr},
        OneCheck{"DataUnreadThenRead", 100, true, {"fault read 3-5"}, 0, Reads::New, nullptr},
        OneCheck{"DataUnreadThenRead5000", 5000, true, {"fault read 4-9"}, 0, Reads::New, nullptr},
        // No check read of the save gets through: the writes' own success stands.
        OneCheck{"NothingReadBack", 100, true, {"fault read 3-8"}, 0, Reads::New, nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// The first data chunk lands corrupt, and every read from the data check's second chunk on
// fails for a while: the difference the first chunk's read saw fails the save all the same.
TEST(Realtek, DataCheckThatSawADifferenceFailsWhateverLaterReadsDo) {
    Rig rig;
    one_camera(rig);
    auto old_blob = pattern(5576, 1), new_blob = pattern(5576, 2);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, old_blob.data(), 5576), 5576);
    // Reads: the table, the area check (2 chunks), then the data check.
    one_camera(rig, {"fault corrupt_write 1", "fault read 5-8"});
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(kSn, new_blob.data(), 5576); });
    EXPECT_EQ(rc, -1);
    EXPECT_NE(err.find("[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n"), std::string::npos)
        << err;
    EXPECT_EQ(be32(rig.flash("rtk", kSn), 0x20008), 0xFFFFFFFFu);  // no record for the corrupt blob
    rig.api().CloseDevice(kSn);

    one_camera(rig);
    std::vector<uint8_t> got(5576);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 5576), 5576);
    EXPECT_EQ(got, old_blob);
}

// A data check that read one chunk back and never got a read through for the other has not
// verified the write, whichever chunk landed corrupt: the save fails and the previous blob stays
// current. Reads: the table, the area check (2 chunks), then the data check, chunk by chunk.
struct PartlyRead {
    const char *name;
    uint32_t len;
    std::vector<std::string> faults;
};
class RealtekPartlyReadCheck : public ::testing::TestWithParam<PartlyRead> {};
TEST_P(RealtekPartlyReadCheck, IsNotAVerifiedWrite) {
    const uint32_t len = GetParam().len;
    Rig rig;
    one_camera(rig);
    auto old_blob = pattern(len, 1), new_blob = pattern(len, 2);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, old_blob.data(), len), (int32_t)len);
    one_camera(rig, GetParam().faults);
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(kSn, new_blob.data(), len); });
    EXPECT_EQ(rc, -1) << err;
    EXPECT_NE(err.find("[camvault ERR] rtk_otp_write: verify data failed at addr=0x00022100\n"), std::string::npos)
        << err;
    EXPECT_EQ(be32(rig.flash("rtk", kSn), 0x20008), 0xFFFFFFFFu);  // no record written
    rig.api().CloseDevice(kSn);

    one_camera(rig);
    std::vector<uint8_t> got(len);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), len), (int32_t)len);
    EXPECT_EQ(got, old_blob);
    // The area the failed save dirtied is skipped by the next one.
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, new_blob.data(), len), (int32_t)len);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), len), (int32_t)len);
    EXPECT_EQ(got, new_blob);
}
INSTANTIATE_TEST_SUITE_P(
    Sizes, RealtekPartlyReadCheck,
    ::testing::Values(PartlyRead{"FirstCorruptUnread4097", 4097, {"fault corrupt_write 1", "fault read 4-6"}},
                      PartlyRead{"FirstCorruptUnread5394", 5394, {"fault corrupt_write 1", "fault read 4-6"}},
                      PartlyRead{"FirstCorruptUnread8192", 8192, {"fault corrupt_write 1", "fault read 4-6"}},
                      PartlyRead{"LastCorruptUnread4097", 4097, {"fault corrupt_write 2", "fault read 5-7"}},
                      PartlyRead{"LastCorruptUnread8192", 8192, {"fault corrupt_write 2", "fault read 5-7"}},
                      PartlyRead{"LastUnread8192", 8192, {"fault read 5-7"}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Realtek, ReadFailures) {
    Rig rig;
    one_camera(rig);
    uint8_t b[16];
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn(kSn, b, 16), -1); });
    EXPECT_EQ(err, "[camvault ERR] rtk_otp_read: no valid record found\n");
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, b, 16), 16);
    one_camera(rig, {"fault read 2"});
    err = stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn(kSn, b, 16), -1); });
    EXPECT_EQ(err,
              "[camvault ERR] rtk_clib_flash_read failed: addr=0x00020100 offset=0 chunk=16\n"
              "[camvault ERR] rtk_otp_read: flash_read failed at addr=0x00020100\n");
}

TEST(Realtek, DebugLinesOfASave) {
    Rig rig;
    one_camera(rig);
    rig.api().EnableDebug();
    uint8_t b[16] = {0};
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 16), 16); });
    for (const char *line : {"[camvault] rtk_open: found device at index 0, rev 1\n",
                             "[camvault] rtk_open: device opened, inst=1\n",
                             "[camvault] rtk_otp_write: data_base=0x00020100 data_size=0x00002000\n",
                             "[camvault] rtk_otp_write: latest seq=0x00000000 data_addr=0x00000000\n",
                             "[camvault] rtk_otp_write: writing 16 bytes to addr=0x00020100 (slot=0 seq=1)\n",
                             "[camvault] rtk_otp_write: writing record seq=0x00000001 data_addr=0x00020100 to slot 0\n",
                             "[camvault] rtk_otp_write: writing record to addr=0x00020000\n"})
        EXPECT_NE(err.find(line), std::string::npos) << line << err;
}
}  // namespace
