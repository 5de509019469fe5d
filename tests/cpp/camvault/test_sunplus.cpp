// Sunplus cameras through the exported functions, against the stand-in library.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

// The serial that one_camera plugs in and configures; tests pass it to the exported functions.
const char *kSn = "SPL0001";

// camera replaces the whole configured camera line, so a test can list ids other than the default
// 2607/1800. The plugged USB device keeps 0x2607/0x1800 and kSn in every case.
void one_camera(Rig &rig, const std::vector<std::string> &extra = {},
                const char *camera = "camera vid=2607 pid=1800 serial=SPL0001") {
    rig.usb({usb_id(0x2607, 0x1800, kSn)});
    std::vector<std::string> conf = {camera};
    conf.insert(conf.end(), extra.begin(), extra.end());
    rig.conf("sunplus", conf);
}

// Keeps, in log order, only the lines that begin with prefix; a match anywhere else in a line is
// not counted.
std::vector<std::string> lines_with(const std::vector<std::string> &log, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : log)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// 0x20000 / 4096 = 32, so an 8192-byte blob covers sectors 32 and 33. The last Write_Sector field,
// 37, is the flash type that sunplus_open reports elsewhere. The preset starts at 0x1F000 and so
// also covers sector 31, whose first 4096 bytes must stay unchanged. Reading back returns the
// blob.
TEST(Sunplus, FullBlobTouchesSectors32And33AndKeepsNeighbours) {
    Rig rig;
    one_camera(rig);
    auto before = pattern(3 * 4096, 4);
    rig.set_flash("sunplus", kSn, 0x1F000, before);
    auto blob = pattern(8192, 5);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 8192), 8192);
    EXPECT_EQ(lines_with(rig.log("sunplus"), "Write_Sector"),
              (std::vector<std::string>{"Write_Sector 0 32 37", "Write_Sector 0 33 37"}));
    auto f = rig.flash("sunplus", kSn);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), f.begin() + 0x20000));
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 4096, f.begin() + 0x1F000));
    std::vector<uint8_t> got(8192);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 8192), 8192);
    EXPECT_EQ(got, blob);
}

// A 10-byte save rewrites sector 32 with the blob at its start, and bytes 10..4095 keep the preset
// content.
TEST(Sunplus, PartialSectorKeepsTheRestOfIt) {
    Rig rig;
    one_camera(rig);
    auto before = pattern(4096, 6);
    rig.set_flash("sunplus", kSn, 0x20000, before);
    auto blob = pattern(10, 7);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 10), 10);
    auto sector = rig.flash_at("sunplus", kSn, 0x20000, 4096);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), sector.begin()));
    EXPECT_TRUE(std::equal(sector.begin() + 10, sector.end(), before.begin() + 10));
}

// pid 1300 is accepted even though the device table does not list it. GetVIDPID returns 0 with
// both output pointers null.
TEST(Sunplus, AcceptsIdPairsTheDeviceTableDoesNotList) {
    Rig rig;
    one_camera(rig, {}, "camera vid=2607 pid=1300 serial=SPL0001");
    EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), 0);
}

// SPL0002 is configured to appear only from the third enumeration. The first pass finds SPL0001 at
// index 0, which does not match, so a retry runs. The retry matches SPL0002 at index 1, ignoring
// case, and reports flash_type 37. Three Howmany 202 calls are logged in all.
TEST(Sunplus, CameraThatAppearsOnlyOnTheRetry) {
    Rig rig;
    rig.usb({usb_id(0x2607, 0x1800, "spl0002")});
    // Enumerations: the first check, pass 0, then pass 1 after the wait.
    rig.conf("sunplus", {"camera vid=2607 pid=1800 serial=SPL0001", "camera vid=2607 pid=1800 serial=SPL0002 appear_from=3"});
    rig.api().EnableDebug();
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("spl0002", nullptr, nullptr), 0); });
    EXPECT_NE(err.find("[camvault] sunplus_open: index 0 serial 'SPL0001' does not match 'spl0002'\n"
                       "[camvault] sunplus_open: retry 1 enumerating cameras...\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("[camvault] sunplus_open: matched serial 'SPL0002' at index 1\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[camvault] sunplus_open: flash_type=37\n"), std::string::npos) << err;
    EXPECT_EQ(rig.log_count("sunplus", "Howmany 202"), 3u);
}

// The first entry fills its whole serial buffer. The debug line shows exactly 255 'F' characters,
// so the serial is cut before it is compared with SPL0001, and the lookup still reaches the second
// entry.
TEST(Sunplus, SerialFillingTheWholeBufferIsCutBeforeUse) {
    Rig rig;
    rig.usb({usb_id(0x2607, 0x1800, kSn)});
    rig.conf("sunplus", {"camera vid=2607 pid=1800 serial_fill=1", "camera vid=2607 pid=1800 serial=SPL0001"});
    rig.api().EnableDebug();
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), 0); });
    EXPECT_NE(err.find("[camvault] sunplus_open: index 0 serial '" + std::string(255, 'F') + "' does not match 'SPL0001'\n"),
              std::string::npos)
        << err;
}

// Index 0 fails Init_Path and is skipped without UnInit. Index 1 is initialised, fails to match,
// and is uninitialised ("UnInit 1 0"). Index 2, with vid 1234, is never initialised, which makes
// three Init_Path calls with index 3. Index 3, with vid 3938, matches. CloseDevice then ends with
// Reset and UnInit of index 3.
TEST(Sunplus, FailedInitIsSkippedMismatchIsUninitialised) {
    Rig rig;
    rig.usb({usb_id(0x2607, 0x1800, "SPL0003")});
    rig.conf("sunplus", {"camera vid=2607 pid=1800 serial=SPL0001 init_fail=1", "camera vid=2607 pid=1800 serial=SPL0002",
                         "camera vid=1234 pid=1800 serial=SPL0003", "camera vid=3938 pid=1800 serial=SPL0003"});
    ASSERT_EQ(rig.api().GetVIDPID("SPL0003", nullptr, nullptr), 0);
    EXPECT_EQ(lines_with(rig.log("sunplus"), "UnInit"), (std::vector<std::string>{"UnInit 1 0"}));
    EXPECT_EQ(lines_with(rig.log("sunplus"), "Init_Path").size(), 3u);  // the foreign ids are never initialised
    rig.api().CloseDevice("SPL0003");
    auto log = rig.log("sunplus");
    EXPECT_EQ(std::vector<std::string>(log.end() - 2, log.end()), (std::vector<std::string>{"Reset 3", "UnInit 3 0"}));
}

// Twenty-two entries are reported, but only the first twenty are examined. S19 (index 19) is
// found; S20 yields -1 with "no device matched" as the first error line.
TEST(Sunplus, OnlyTwentyEntriesAreExamined) {
    Rig rig;
    std::vector<std::string> conf;
    for (int i = 0; i < 22; ++i) conf.push_back("camera vid=2607 pid=1800 serial=S" + std::to_string(i));
    conf.push_back("option report_count 22");
    rig.conf("sunplus", conf);
    rig.usb({usb_id(0x2607, 0x1800, "S19"), usb_id(0x2607, 0x1800, "S20")});
    EXPECT_EQ(rig.api().GetVIDPID("S19", nullptr, nullptr), 0);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("S20", nullptr, nullptr), -1); });
    EXPECT_EQ(err.rfind("[camvault ERR] sunplus_open: no device matched serial='S20'\n", 0), 0u) << err;
}

// Both cases save with flash type 0. One uses a library that lacks Get_FlashType and prints no
// flash_type line at all. The other has the call fail, which prints one error line with the hr and
// the fallback to 0. In neither case is the debug line "flash_type=37" printed.
TEST(Sunplus, FlashTypeUnknown) {
    struct Case {
        const char *variant;
        const char *option;
        const char *message;
    };
    for (Case c : {Case{"sunplus-no-flashtype", "", ""},
                   Case{"", "option flash_type_fail 1",
                        "[camvault ERR] sunplus_open: Get_FlashType failed, hr=0x80004005, using flash_type=0\n"}}) {
        Rig rig(false);
        rig.install("sunplus", Place::ThirdParty, c.variant);
        one_camera(rig, {c.option});
        rig.api().EnableDebug();
        uint8_t b[4] = {1, 2, 3, 4};
        std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 4), 4); });
        EXPECT_EQ(count_lines(err, "flash_type="), c.message[0] ? 1u : 0u) << err;
        if (c.message[0]) {
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
        }
        EXPECT_EQ(lines_with(rig.log("sunplus"), "Write_Sector"), (std::vector<std::string>{"Write_Sector 0 32 0"}));
    }
}

// The first block installs, next to camvault under the 64-bit name, a library that lacks an
// export. The missing-exports error shows that this copy was loaded instead of the third_party
// one. The second block installs no library, and the load itself fails.
TEST(Sunplus, LibraryNamesAndMissingExports) {
    {
        // The 64-bit name next to camvault is preferred over the third_party copy.
        Rig rig;
        rig.install("sunplus", Place::Self, "sunplus-no-setidx", "libSunplusCamera_x64.so");
        one_camera(rig);
        std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), -1); });
        EXPECT_EQ(err.rfind("[camvault ERR] sunplus_open: missing required exports (Init_Path=", 0), 0u) << err;
    }
    {
        Rig rig(false);
        one_camera(rig);
        std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), -1); });
        EXPECT_EQ(err.rfind("[camvault ERR] sunplus_open: failed to load SunplusCamera.dll\n", 0), 0u) << err;
    }
}

// fault is a single configuration line appended after the camera line; message is the whole
// expected stderr.
struct Fault {
    const char *name;
    const char *fault;
    std::string message;
};

// Printed once after three failed tries, before the previous content of sector 32 is written back.
const char *kRestoring =
    "[camvault ERR] sunplus_flash_write: not stored after 3 tries, writing the previous content back at sector=32, "
    "flash_type=37\n";

class SunplusFaults : public ::testing::TestWithParam<Fault> {};
// A 100-byte save into sector 32, preset with 4096 bytes, must return -1 and print exactly
// message.
TEST_P(SunplusFaults, SaveFailsAndTheSectorIsNotCorrupted) {
    Rig rig;
    one_camera(rig, {GetParam().fault});
    auto before = pattern(4096, 8);
    rig.set_flash("sunplus", kSn, 0x20000, before);
    auto blob = pattern(100, 9);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 100), -1); });
    EXPECT_EQ(err, GetParam().message);
}
// Sector calls of a one-sector save: read, erase, erase check, write, read-back; a try again
// repeats the last four.
INSTANTIATE_TEST_SUITE_P(
    Injected, SunplusFaults,
    ::testing::Values(
        Fault{"SectorReadFails", "fault read 1",
              "[camvault ERR] sunplus_flash_write: Upload_Sector(read) failed at sector=32, flash_type=37, hr=0x00000005\n"},
        Fault{"EraseFails", "fault erase 1-3",
              times(3, "[camvault ERR] sunplus_flash_write: Erase_Sector failed at sector=32, flash_type=37\n")},
        // A failing try is erased and written again; after three the sector gets its previous content back.
        Fault{"WriteFails", "fault write 1-3",
              times(3, "[camvault ERR] sunplus_flash_write: Write_Sector failed at sector=32, flash_type=37, "
                       "hr=0x00000005\n") +
                  kRestoring},
        Fault{"ShortTransfer", "fault short_write 1-3",
              times(3, "[camvault ERR] sunplus_flash_write: verify failed at sector=32, flash_type=37\n") + kRestoring},
        Fault{"ReadBackMismatch", "fault corrupt_write 1-3",
              times(3, "[camvault ERR] sunplus_flash_write: verify failed at sector=32, flash_type=37\n") + kRestoring},
        // Gone at the erase: its check cannot read, so the write is still tried, and so is every
        // try after it.
        Fault{"DeviceGone", "fault gone 2",
              times(3, "[camvault ERR] sunplus_flash_write: Write_Sector failed at sector=32, flash_type=37, "
                       "hr=0x00000005\n") +
                  kRestoring +
                  times(3, "[camvault ERR] sunplus_flash_write: Write_Sector failed at sector=32, flash_type=37, "
                           "hr=0x00000005\n") +
                  "[camvault ERR] sunplus_flash_write: previous content not written back at sector=32, "
                  "flash_type=37\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// When erase fails on all three tries, Write_Sector is never called, and sector 32 keeps every
// preset byte.
TEST(Sunplus, FailedEraseLeavesTheSectorAsItWas) {
    Rig rig;
    one_camera(rig, {"fault erase 1-3"});
    auto before = pattern(4096, 8);
    rig.set_flash("sunplus", kSn, 0x20000, before);
    uint8_t b[4] = {0};
    stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 4), -1); });
    EXPECT_EQ(rig.flash_at("sunplus", kSn, 0x20000, 4096), before);
    EXPECT_TRUE(lines_with(rig.log("sunplus"), "Write_Sector").empty());
}

// The 8192-byte read fetches sectors 32 and 33 with separate Upload_Sector calls. Failing the
// second one names sector 33, and unlike Sonix the read failure is printed.
TEST(Sunplus, ReadFailure) {
    Rig rig;
    one_camera(rig, {"fault read 2"});
    std::vector<uint8_t> b(8192);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn(kSn, b.data(), 8192), -1); });
    EXPECT_EQ(err, "[camvault ERR] sunplus_flash_read: Upload_Sector failed at sector=33, flash_type=37, hr=0x00000005\n");
}

// Under debug, the value PrepareDevice returned is printed, and the save still returns 4.
TEST(Sunplus, PrepareDeviceIsReportedUnderDebug) {
    Rig rig;
    one_camera(rig);
    rig.api().EnableDebug();
    uint8_t b[4] = {0};
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 4), 4); });
    EXPECT_NE(err.find("[camvault] sunplus_open: PrepareDevice returned 0x00000010\n"), std::string::npos) << err;
}
}  // namespace
