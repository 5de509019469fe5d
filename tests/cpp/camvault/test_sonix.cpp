// Sonix cameras through the exported functions, against the stand-in library.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

const char *kSn = "SNX0001";

// Plugs in one USB device carrying kSn and writes a sonix configuration with a single camera of
// that serial. Extra lines, such as fault or option lines, are appended after the camera line.
void one_camera(Rig &rig, const std::vector<std::string> &extra = {}) {
    rig.usb({usb_id(0x2606, 0x1800, kSn)});
    std::vector<std::string> conf = {"camera serial=SNX0001"};
    conf.insert(conf.end(), extra.begin(), extra.end());
    rig.conf("sonix", conf);
}

// Keeps, in log order, only the lines that start with prefix. rfind(prefix, 0) can match only at
// position 0, so a call name in the middle of a line is not counted.
std::vector<std::string> lines_with(const std::vector<std::string> &log, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &l : log)
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
}

// A 100-byte save at 0x40000 (262144 in the log) must keep bytes 100..4095 of the preset
// neighbours. It does so by rewriting one whole sector: exactly one SectorEraseSF at 262144, and
// one line for each write-protect call with exactly these arguments.
TEST(Sonix, SmallBlobRewritesOneSectorKeepingTheRest) {
    Rig rig;
    one_camera(rig);
    auto neighbours = pattern(4096, 11);
    rig.set_flash("sonix", kSn, 0x40000, neighbours);
    auto blob = pattern(100, 12);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 100), 100);
    auto sector = rig.flash_at("sonix", kSn, 0x40000, 4096);
    EXPECT_TRUE(std::equal(blob.begin(), blob.end(), sector.begin()));
    EXPECT_TRUE(std::equal(sector.begin() + 100, sector.end(), neighbours.begin() + 100));
    EXPECT_EQ(lines_with(rig.log("sonix"), "SectorEraseSF"), (std::vector<std::string>{"SectorEraseSF 0 262144 32"}));
    EXPECT_EQ(lines_with(rig.log("sonix"), "SetStatusRegBitWP"), (std::vector<std::string>{"SetStatusRegBitWP 0 2 5 1 6 2 3"}));
    EXPECT_EQ(lines_with(rig.log("sonix"), "SetWriteProtectedSF"), (std::vector<std::string>{"SetWriteProtectedSF 0 1"}));
}

// 8192 bytes span two 4096-byte sectors, so the save writes at 262144 (0x40000) and 266240
// (0x41000). Reading back is a single ReadFromSF of all 8192 bytes. The logs are cleared first so
// that only the read's calls are compared.
TEST(Sonix, FullBlobCoversTwoSectorsAndReadsInOneCall) {
    Rig rig;
    one_camera(rig);
    auto blob = pattern(8192, 13);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 8192), 8192);
    EXPECT_EQ(lines_with(rig.log("sonix"), "WriteToSF"),
              (std::vector<std::string>{"WriteToSF 0 262144 4096", "WriteToSF 0 266240 4096"}));
    EXPECT_EQ(rig.flash_at("sonix", kSn, 0x40000, 8192), blob);
    rig.clear_logs();
    std::vector<uint8_t> got(8192);
    ASSERT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 8192), 8192);
    EXPECT_EQ(got, blob);
    EXPECT_EQ(lines_with(rig.log("sonix"), "ReadFromSF"), (std::vector<std::string>{"ReadFromSF 0 262144 8192"}));
}

// The plugged device reports "snx0002" while the configuration lists "SNX0002", so the serial is
// matched without regard to case. The debug line shows the serial as it was asked for. Only
// SNX0002's flash receives the blob; SNX0001's flash keeps its blank 0xFF bytes.
TEST(Sonix, SerialOfTheSecondCameraInOtherCase) {
    Rig rig;
    rig.usb({usb_id(0x2606, 0x1800, "snx0002")});
    rig.conf("sonix", {"camera serial=SNX0001", "camera serial=SNX0002"});
    rig.api().EnableDebug();
    auto blob = pattern(64, 1);
    std::string err = stderr_of([&] { ASSERT_EQ(rig.api().SaveParamsSn("snx0002", blob.data(), 64), 64); });
    EXPECT_NE(err.find("[camvault] dm_open_device: opened Sonix serial=snx0002\n"), std::string::npos) << err;
    EXPECT_EQ(rig.flash_at("sonix", "SNX0002", 0x40000, 64), blob);
    EXPECT_EQ(rig.flash_at("sonix", "SNX0001", 0x40000, 64), std::vector<uint8_t>(64, 0xFF));
}

// Eighteen cameras are reported, but only the first sixteen records are compared. C15, the
// sixteenth (index 15), is found. C16, the seventeenth, yields -1, and "no device matched" is the
// first error line.
TEST(Sonix, OnlySixteenRecordsAreCompared) {
    Rig rig;
    std::vector<std::string> conf;
    for (int i = 0; i < 18; ++i) conf.push_back("camera serial=C" + std::to_string(i));
    conf.push_back("option report_count 18");
    rig.conf("sonix", conf);
    rig.usb({usb_id(0x2606, 0x1800, "C15"), usb_id(0x2606, 0x1800, "C16")});
    EXPECT_EQ(rig.api().GetVIDPID("C15", nullptr, nullptr), 0);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("C16", nullptr, nullptr), -1); });
    EXPECT_EQ(err.rfind("[camvault ERR] sonix_open: no device matched serial='C16'\n", 0), 0u) << err;
}

// With the library variant that has no descriptor, the save for SNX0002 lands in the flash of
// SNX0001, the first camera in the configuration, and returns the full 4 bytes.
TEST(Sonix, WithoutDescriptorTheFirstCameraIsTaken) {
    Rig rig(false);
    rig.install("sonix", Place::ThirdParty, "sonix-no-desc");
    rig.usb({usb_id(0x2606, 0x1800, "SNX0002")});
    rig.conf("sonix", {"camera serial=SNX0001", "camera serial=SNX0002"});
    uint8_t b[4] = {9, 9, 9, 9};
    ASSERT_EQ(rig.api().SaveParamsSn("SNX0002", b, 4), 4);
    EXPECT_EQ(rig.flash_at("sonix", "SNX0001", 0x40000, 4), std::vector<uint8_t>(b, b + 4));
}

// variant names the library that is installed; save tells whether the 4-byte save returns 4 or -1.
struct Variant {
    const char *variant;
    bool save;
    const char *message;  // prefix of the error output
};
class SonixVariants : public ::testing::TestWithParam<Variant> {};
// The expected stderr must begin with message. For the empty message, rfind at position 0 always
// returns 0, so any output passes.
TEST_P(SonixVariants, MissingExports) {
    Rig rig(false);
    rig.install("sonix", Place::ThirdParty, GetParam().variant);
    one_camera(rig);
    uint8_t b[4] = {0};
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 4), GetParam().save ? 4 : -1); });
    EXPECT_EQ(err.rfind(GetParam().message, 0), 0u) << err;
}
INSTANTIATE_TEST_SUITE_P(Libraries, SonixVariants,
                         ::testing::Values(Variant{"sonix-no-write", false, "[camvault ERR] sonix_flash_write: missing WriteToSF export\n"},
                                           Variant{"sonix-no-init", false, "[camvault ERR] sonix_open: missing required exports (Init="},
                                           // an erased sector can be programmed without an erase
                                           Variant{"sonix-no-erase", true, ""}));

// The sector is preset to 16 zero bytes, and the save of 0xA5 bytes has no erase to use.
// Verification fails on each of the three tries, and the save returns -1.
TEST(Sonix, WithoutEraseAProgrammedSectorCannotBeRewritten) {
    Rig rig(false);
    rig.install("sonix", Place::ThirdParty, "sonix-no-erase");
    one_camera(rig);
    rig.set_flash("sonix", kSn, 0x40000, std::vector<uint8_t>(16, 0x00));
    std::vector<uint8_t> b(16, 0xA5);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b.data(), 16), -1); });
    // The sector reads back as it was: nothing to write back.
    EXPECT_EQ(err, times(3, "[camvault ERR] sonix_flash_write: verify failed at addr=0x00040000\n"));
    // Programming what was there again changes nothing, so the sector is as it was.
    auto kept = std::vector<uint8_t>(16, 0x00);
    // Byte 16 lies past the preset bytes and still holds the blank 0xFF, which shows that nothing
    // was written beyond the 16 bytes.
    kept.push_back(0xFF);
    EXPECT_EQ(rig.flash_at("sonix", kSn, 0x40000, 17), kept);
}

// conf lines are appended after the camera line; message is the complete stderr the save must
// produce.
struct Fault {
    const char *name;
    std::vector<std::string> conf;
    std::string message;
};
class SonixFaults : public ::testing::TestWithParam<Fault> {};
// Each case saves 8192 bytes across the sectors at 0x40000 and 0x41000 and expects -1. stderr is
// compared whole, so an extra or missing line fails the case.
TEST_P(SonixFaults, SaveFails) {
    Rig rig;
    one_camera(rig, GetParam().conf);
    auto blob = pattern(8192, 5);
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), 8192), -1); });
    EXPECT_EQ(err, GetParam().message);
}
// Open failures are reported by three layers in turn: sonix_open, dm_open_device, resolve_serial.
// In the flash faults, a range such as "erase 2-4" counts the calls of that kind. Erase 1 belongs
// to the first sector, so erases 2 to 4 are the three tries on 0x41000, which is why those
// messages name that address. Cases name the test through the lambda at the end.
INSTANTIATE_TEST_SUITE_P(
    Injected, SonixFaults,
    ::testing::Values(
        Fault{"InitFails", {"fault init 1"},
              "[camvault ERR] sonix_open: SonixCam_Init failed\n"
              "[camvault ERR] dm_open_device: failed to open Sonix serial=SNX0001\n"
              "[camvault ERR] resolve_serial: failed to open device for serial='SNX0001'\n"},
        Fault{"EnumFails", {"fault enum 1"},
              "[camvault ERR] sonix_open: SonixCam_EnumCameras failed\n"
              "[camvault ERR] dm_open_device: failed to open Sonix serial=SNX0001\n"
              "[camvault ERR] resolve_serial: failed to open device for serial='SNX0001'\n"},
        Fault{"SectorReadFails", {"fault read 1"}, "[camvault ERR] sonix_flash_write: read sector failed at addr=0x00040000\n"},
        // No erase took place, so the sector still holds what it held.
        Fault{"EraseFails", {"fault erase 2-4"},
              times(3, "[camvault ERR] sonix_flash_write: SectorEraseSF failed at addr=0x00041000\n")},
        // A failing try is erased and written again; after three the sector gets its previous content
        // back, unless it still holds it (here the erased sector is what the blank flash held).
        Fault{"WriteFailsAfterErase", {"fault write 1-3"},
              times(3, "[camvault ERR] sonix_flash_write: WriteToSF failed at addr=0x00040000, len=4096\n")},
        Fault{"ShortTransfer", {"fault short_write 2-4"},
              times(3, "[camvault ERR] sonix_flash_write: verify failed at addr=0x00041000\n") +
                  "[camvault ERR] sonix_flash_write: not stored after 3 tries, writing the previous content back at "
                  "addr=0x00041000\n"},
        Fault{"ReadBackMismatch", {"fault corrupt_write 1-3"},
              times(3, "[camvault ERR] sonix_flash_write: verify failed at addr=0x00040000\n") +
                  "[camvault ERR] sonix_flash_write: not stored after 3 tries, writing the previous content back at "
                  "addr=0x00040000\n"},
        Fault{"WriteProtected", {"option protected 1"},
              times(3, "[camvault ERR] sonix_flash_write: verify failed at addr=0x00040000\n")},
        // Flash calls: both sectors are read, then the first erased; gone at its write, so
        // nothing written after it gets through.
        Fault{"DeviceGone", {"fault gone 4"},
              "[camvault ERR] sonix_flash_write: WriteToSF failed at addr=0x00040000, len=4096\n" +
                  times(2, "[camvault ERR] sonix_flash_write: SectorEraseSF failed at addr=0x00040000\n") +
                  "[camvault ERR] sonix_flash_write: not stored after 3 tries, writing the previous content back at "
                  "addr=0x00040000\n" +
                  times(3, "[camvault ERR] sonix_flash_write: SectorEraseSF failed at addr=0x00040000\n") +
                  "[camvault ERR] sonix_flash_write: previous content not written back at addr=0x00040000\n"}),
    [](const auto &info) { return std::string(info.param.name); });

// A failed ReadParamsSn returns -1 without printing anything, unlike a failed save, which reports
// its error.
TEST(Sonix, ReadFailureIsSilent) {
    Rig rig;
    one_camera(rig, {"fault read 1"});
    uint8_t b[8];
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn(kSn, b, 8), -1); }), "");
}
}  // namespace
