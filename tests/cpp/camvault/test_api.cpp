// The exported functions, through a freshly loaded copy of the library.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

// Drives each exported function through Rig::api, which loads a private copy of the library, and
// checks return codes, the exact error lines captured from stderr, and effects read back from the
// simulated back ends: their log lines (Init, UnInit, UVC_Close), the number of USB list scans and
// the flash contents. Most tests list one camera with one_camera and then call the API. The
// expected counts depend on what earlier calls in the same test already scanned or opened, so the
// order of calls within a test matters.
const char *kSn = "SNX0001";

// One Sonix camera, listed and answering: the plainest back end.
void one_camera(Rig &rig) {
    // usb_id formats this as USB\VID_2606&PID_1800\SNX0001; the listed serial and the configured
    // one must agree for the Sonix simulation to open the camera.
    rig.usb({usb_id(0x2606, 0x1800, kSn)});
    rig.conf("sonix", {"camera serial=SNX0001"});
}

TEST(Api, VersionText) {
    Rig rig;
    char buf[20];
    // The '#' fill shows how far GetLibVersion writes: any byte written past the terminator would
    // overwrite it.
    memset(buf, '#', sizeof buf);
    rig.api().GetLibVersion(buf);
    EXPECT_STREQ(buf, "camvault v2.0.4");
    EXPECT_EQ(buf[16], '#');  // 15 characters and the NUL, nothing more
    // A null buffer must simply return; there is nothing to check but that the call survives.
    rig.api().GetLibVersion(nullptr);
}

TEST(Api, RoundTripAndPersistenceAcrossProcesses) {
    Rig rig;
    one_camera(rig);
    auto blob = pattern(1000, 4);
    // The save runs in a forked child that loads its own copy and leaves by _exit, so the parent's
    // read can only succeed from what reached the simulated flash. The child exits 0 only when all
    // 1000 bytes were reported saved.
    int child = rig.in_child([&](Api &api) { return api.SaveParamsSn(kSn, blob.data(), 1000) == 1000 ? 0 : 1; });
    ASSERT_EQ(child, 0);
    std::vector<uint8_t> got(1000);
    // This first api() call in the parent loads a fresh copy, holding no state from the child.
    EXPECT_EQ(rig.api().ReadParamsSn(kSn, got.data(), 1000), 1000);
    EXPECT_EQ(got, blob);
}

struct LengthCase {
    uint32_t len;
    bool accepted;
};
class ApiLengths : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ApiLengths, SaveAndReadBounds) {
    Rig rig;
    one_camera(rig);
    const uint32_t len = GetParam().len;
    // One extra byte keeps blob.data() a valid pointer even for len 0, so only the length check
    // decides that case.
    auto blob = pattern(len + 1, 7);
    std::string err = stderr_of([&] {
        EXPECT_EQ(rig.api().SaveParamsSn(kSn, blob.data(), len), GetParam().accepted ? (int32_t)len : -1);
    });
    // Zero-filled and one byte longer, so the comparison below covers just the len bytes the read
    // claims, and len 0 still passes a non-null buffer.
    std::vector<uint8_t> got(len + 1, 0);
    std::string rerr = stderr_of([&] {
        EXPECT_EQ(rig.api().ReadParamsSn(kSn, got.data(), len), GetParam().accepted ? (int32_t)len : -1);
    });
    if (GetParam().accepted) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(rerr, "");
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + len, blob.begin()));
    } else {
        EXPECT_EQ(err, "[camvault ERR] SaveParamsSn: invalid data length " + std::to_string(len) + "\n");
        EXPECT_EQ(rerr, "[camvault ERR] ReadParamsSn: invalid data length " + std::to_string(len) + "\n");
    }
}
// The cases sit on both edges of the accepted range 1..8192: 0 and 8193 are refused with -1 and
// one error line each, while 1 and 8192 round-trip silently.
INSTANTIATE_TEST_SUITE_P(Bounds, ApiLengths,
                         ::testing::Values(LengthCase{0, false}, LengthCase{1, true}, LengthCase{8192, true},
                                           LengthCase{8193, false}));

TEST(Api, BadLengthLeavesTheCameraOpenUntilCloseDevice) {
    Rig rig;
    one_camera(rig);
    uint8_t b = 1;
    // The save still finds and opens the camera before refusing the length; the UnInit counts
    // below show it stays open.
    EXPECT_EQ(stderr_of([&] { rig.api().SaveParamsSn(kSn, &b, 0); }),
              "[camvault ERR] SaveParamsSn: invalid data length 0\n");
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 0u);
    rig.api().CloseDevice(kSn);
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 1u);
    rig.api().CloseDevice(kSn);  // already closed: nothing more
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 1u);
}

TEST(Api, SuccessfulSaveClosesTheCameraAndReopensNextTime) {
    Rig rig;
    one_camera(rig);
    uint8_t b = 0x5A;
    // A successful save is expected to close the camera itself, so the CloseDevice that follows
    // finds nothing to close.
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, &b, 1), 1);
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 1u);
    rig.api().CloseDevice(kSn);
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 1u);
    ASSERT_EQ(rig.api().SaveParamsSn(kSn, &b, 1), 1);
    // log_count matches prefixes and "UnInit" does not start with "Init", so 2 means the second
    // save opened the camera again.
    EXPECT_EQ(rig.log_count("sonix", "Init"), 2u);
}

TEST(Api, UnlistedSerialRescansOncePerCall) {
    Rig rig;
    one_camera(rig);
    uint8_t b = 0;
    // The first call builds the table with one scan, misses, and rescans once before giving up.
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn("NOPE", &b, 0), -1); });
    // The missing device is reported, not the bad length.
    EXPECT_EQ(err, "[camvault ERR] resolve_serial: no device found for serial='NOPE'\n");
    EXPECT_EQ(rig.usb_scans(), 2u);  // first-call scan + one rescan
    // The table already exists, so each later miss costs exactly one rescan.
    stderr_of([&] { EXPECT_EQ(rig.api().ReadParamsSn("NOPE", &b, 1), -1); });
    EXPECT_EQ(rig.usb_scans(), 3u);
    uint16_t vid = 0;
    stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("NOPE", &vid, nullptr), -1); });
    EXPECT_EQ(rig.usb_scans(), 4u);
    // A failed lookup must leave the output untouched.
    EXPECT_EQ(vid, 0);
}

TEST(Api, CameraPluggedInLaterIsFoundByTheRescan) {
    Rig rig;
    // The list starts empty, so the first query fails after its rescan; one_camera then rewrites
    // the list, and the next query's rescan finds the camera.
    rig.usb({});
    rig.conf("sonix", {"camera serial=SNX0001"});
    uint16_t vid = 0, pid = 0;
    stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID(kSn, &vid, &pid), -1); });
    one_camera(rig);
    EXPECT_EQ(rig.api().GetVIDPID(kSn, &vid, &pid), 0);
    EXPECT_EQ(vid, 0x2606);
    EXPECT_EQ(pid, 0x1800);
}

TEST(Api, GetVIDPIDOpensAndLeavesOpenEvenWithoutOutputs) {
    Rig rig;
    one_camera(rig);
    // With both outputs null the call still resolves and opens the camera, as the Init and UnInit
    // counts confirm.
    EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), 0);
    EXPECT_EQ(rig.log_count("sonix", "Init"), 1u);
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 0u);
    // The open context is reused.
    uint16_t pid = 0;
    EXPECT_EQ(rig.api().GetVIDPID(kSn, nullptr, &pid), 0);
    EXPECT_EQ(pid, 0x1800);
    EXPECT_EQ(rig.log_count("sonix", "Init"), 1u);
}

TEST(Api, AMissForOneSerialClosesTheOthers) {
    Rig rig;
    one_camera(rig);
    ASSERT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), 0);
    // The rescan caused by the miss for OTHER is expected to close the open SNX0001 context, so
    // the next query for kSn opens it again.
    stderr_of([&] { rig.api().GetVIDPID("OTHER", nullptr, nullptr); });
    EXPECT_EQ(rig.log_count("sonix", "UnInit"), 1u);
    ASSERT_EQ(rig.api().GetVIDPID(kSn, nullptr, nullptr), 0);
    EXPECT_EQ(rig.log_count("sonix", "Init"), 2u);
}

// A camera listed without serial whose back end reports none either keeps the empty serial:
// every function reaches it by "".
TEST(Api, TheEmptySerialIsASerialLikeAnyOther) {
    Rig rig;
    // The pair 2605/1800 routes to the Realtek simulation, as the vendor-row test in the device
    // table tests also shows.
    rig.usb({"USB\\VID_2605&PID_1800\\"});
    rig.conf("rtk", {"camera vid=2605 pid=1800 serial=-"});
    auto blob = pattern(100, 3);
    std::vector<uint8_t> got(100);
    uint16_t vid = 0, pid = 0;
    std::string err = stderr_of([&] {
        EXPECT_EQ(rig.api().SaveParamsSn("", blob.data(), 100), 100);
        EXPECT_EQ(rig.api().ReadParamsSn("", got.data(), 100), 100);
        EXPECT_EQ(rig.api().GetVIDPID("", &vid, &pid), 0);
    });
    EXPECT_EQ(err, "");
    EXPECT_EQ(got, blob);
    EXPECT_EQ(vid, 0x2605);
    EXPECT_EQ(pid, 0x1800);
    // Counted after save, read and id query, so only CloseDevice's own close is measured.
    const size_t closes = rig.log_count("rtk", "UVC_Close");
    EXPECT_EQ(stderr_of([&] { rig.api().CloseDevice(""); }), "");
    EXPECT_EQ(rig.log_count("rtk", "UVC_Close"), closes + 1);  // the camera GetVIDPID left open
    // All four calls resolved "" from the first scan's table.
    EXPECT_EQ(rig.usb_scans(), 1u);
}

TEST(Api, CloseDeviceBeforeAnyScanFindsNothing) {
    Rig rig;
    one_camera(rig);
    // With no table built yet, CloseDevice neither scans nor reports anything.
    EXPECT_EQ(stderr_of([&] { rig.api().CloseDevice(kSn); }), "");
    EXPECT_EQ(rig.usb_scans(), 0u);
}

// Refused before the device table is even built: no scan, no camera opened.
struct BadArgs {
    const char *name;
    int which;  // 0 save, 1 read, 2 ids, 3 close
    const char *serial;
    bool null_buffer;
    const char *message;
};
class ApiBadArguments : public ::testing::TestWithParam<BadArgs> {};

TEST_P(ApiBadArguments, RefusedWithAnErrorLine) {
    Rig rig;
    // A camera listed without serial: a null one must not reach it.
    rig.usb({"USB\\VID_2606&PID_1800\\", usb_id(0x2606, 0x1800, kSn)});
    rig.conf("sonix", {"camera serial=SNX0001"});
    const BadArgs &c = GetParam();
    uint8_t buf[4] = {1, 2, 3, 4};
    int32_t rc = 0;
    std::string err = stderr_of([&] {
        switch (c.which) {
        case 0: rc = rig.api().SaveParamsSn(c.serial, c.null_buffer ? nullptr : buf, 4); break;
        case 1: rc = rig.api().ReadParamsSn(c.serial, c.null_buffer ? nullptr : buf, 4); break;
        case 2: rc = rig.api().GetVIDPID(c.serial, nullptr, nullptr); break;
        // CloseDevice returns nothing, so rc is forced to -1 to share the check below.
        default: rig.api().CloseDevice(c.serial); rc = -1;
        }
    });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(err, std::string(c.message) + "\n");
    // Refusal comes before any table build or open: no scan, and no Init logged.
    EXPECT_EQ(rig.usb_scans(), 0u);
    EXPECT_EQ(rig.log_count("sonix", "Init"), 0u);
}
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiBadArguments,
    ::testing::Values(BadArgs{"SaveNullSerial", 0, nullptr, false, "[camvault ERR] SaveParamsSn: serial is NULL"},
                      BadArgs{"SaveNullData", 0, kSn, true, "[camvault ERR] SaveParamsSn: data is NULL"},
                      BadArgs{"ReadNullSerial", 1, nullptr, false, "[camvault ERR] ReadParamsSn: serial is NULL"},
                      BadArgs{"ReadNullDestination", 1, kSn, true, "[camvault ERR] ReadParamsSn: destination is NULL"},
                      BadArgs{"IdsNullSerial", 2, nullptr, false, "[camvault ERR] GetVIDPID: serial is NULL"},
                      BadArgs{"CloseNullSerial", 3, nullptr, false, "[camvault ERR] CloseDevice: serial is NULL"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Api, DebugOutputOnlyWhileEnabled) {
    Rig rig;
    one_camera(rig);
    uint8_t b[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Debug output is off by default: a successful save writes nothing to stderr.
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 8), 8); }), "");
    rig.api().EnableDebug();
    std::string on = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 8), 8); });
    // Debug lines carry the plain [camvault] prefix, distinct from [camvault ERR].
    EXPECT_NE(on.find("[camvault] dm_open_device: opened Sonix serial=SNX0001\n"), std::string::npos) << on;
    EXPECT_EQ(count_lines(on, "[camvault ERR]"), 0u);
    rig.api().DisableDebug();
    EXPECT_EQ(stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(kSn, b, 8), 8); }), "");
}

TEST(Api, BackEndOpenFailureIsReportedTwice) {
    Rig rig;
    rig.usb({usb_id(0x2606, 0x1800, "GHOST")});
    rig.conf("sonix", {"camera serial=SNX0001"});
    // Lookup ignores case, so "ghost" finds the listed GHOST. The three error lines run from the
    // innermost call outward: the first two use the listed spelling, the last the caller's.
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("ghost", nullptr, nullptr), -1); });
    EXPECT_EQ(err,
              "[camvault ERR] sonix_open: no device matched serial='GHOST'\n"
              "[camvault ERR] dm_open_device: failed to open Sonix serial=GHOST\n"
              "[camvault ERR] resolve_serial: failed to open device for serial='ghost'\n");
}
}  // namespace
