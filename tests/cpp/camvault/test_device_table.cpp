// The device table as seen through the exported functions: which USB device
// instances are listed, under which serial, and how lookups match.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

// Checks, through GetVIDPID and the debug output, how the library turns the simulated USB list
// into its device table: which instance ids are accepted, how serials are cut, cased and
// deduplicated, the sixteen-entry cap, rescans after a miss, and which vendor back end each
// VID/PID pair reaches. In the parameterised lookups, Sonix and Realtek are configured for every
// serial the cases use, so a failed query points at the listing itself. kMissing is the error text
// that marks an entry that was never listed.
const std::string kMissing = "resolve_serial: no device found";

// Sonix answers for any serial it is configured with, so an id query tells
// whether an entry was listed (found) or not ("no device found").
struct Lookup {
    const char *name;
    std::vector<std::string> usb;
    const char *query;
    bool listed;
    uint16_t vid;
};
class DeviceTableLookup : public ::testing::TestWithParam<Lookup> {};

TEST_P(DeviceTableLookup, IdQuery) {
    Rig rig;
    const Lookup &c = GetParam();
    rig.usb(c.usb);
    // A 63-character serial is configured so that the entry cut to that length can be opened.
    std::string sn63(63, 'L');
    rig.conf("sonix", {"camera serial=ABC", "camera serial=abc", "camera serial=SN1", "camera serial=" + sn63});
    // These lines name 3938/1299, a pair the UnknownPairNotListed case shows is not accepted from
    // the USB list; the listed pair 3938/1399 still reaches these cameras.
    rig.conf("rtk", {"camera vid=3938 pid=1299 serial=ABC", "camera vid=3938 pid=1299 serial=SN1"});
    uint16_t vid = 0, pid = 0;
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().GetVIDPID(c.query, &vid, &pid); });
    if (c.listed) {
        EXPECT_EQ(rc, 0) << err;
        EXPECT_EQ(vid, c.vid);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_NE(err.find(kMissing), std::string::npos) << err;
    }
}
// SerialCutTo63 queries 63 L's against a listed 64-L serial and finds it, while
// FullTextOfCutSerialMisses queries all 64 and misses, so the table keeps only the first 63
// characters. In FirstOfCaseVariants both ABC and abc are listed and the query abc gets the first,
// 0x3938. A '!fail' line drops only itself, while '!unavailable' leaves nothing listed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceTableLookup,
    ::testing::Values(
        Lookup{"CaseIgnoredOnLookup", {usb_id(0x2606, 0x1800, "ABC")}, "abc", true, 0x2606},
        Lookup{"FirstOfCaseVariants", {usb_id(0x3938, 0x1399, "ABC"), usb_id(0x2606, 0x1800, "abc")}, "abc", true, 0x3938},
        Lookup{"DuplicateKeepsFirst", {usb_id(0x3938, 0x1399, "SN1"), usb_id(0x2606, 0x1800, "SN1")}, "SN1", true, 0x3938},
        Lookup{"RealtekTableIds", {usb_id(0x3938, 0x1399, "SN1")}, "SN1", true, 0x3938},
        Lookup{"UnknownPairNotListed", {usb_id(0x3938, 0x1299, "SN1")}, "SN1", false, 0},
        Lookup{"LowercaseMarkersNotListed", {"USB\\vid_2606&pid_1800\\SN1"}, "SN1", false, 0},
        Lookup{"MissingPidNotListed", {"USB\\VID_2606\\SN1"}, "SN1", false, 0},
        Lookup{"NonHexNotListed", {"USB\\VID_ZZZZ&PID_1800\\SN1"}, "SN1", false, 0},
        Lookup{"UnreadableMemberSkipped", {"!fail", usb_id(0x2606, 0x1800, "SN1")}, "SN1", true, 0x2606},
        Lookup{"SerialCutTo63", {usb_id(0x2606, 0x1800, std::string(64, 'L'))}, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", true, 0x2606},
        Lookup{"FullTextOfCutSerialMisses", {usb_id(0x2606, 0x1800, std::string(64, 'L'))}, "LLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLLL", false, 0},
        Lookup{"ListUnavailable", {"!unavailable", usb_id(0x2606, 0x1800, "SN1")}, "SN1", false, 0}),
    [](const auto &info) { return std::string(info.param.name); });

// An instance id with nothing after its last backslash, or with no backslash at all, lists its
// camera with the empty serial: a lookup of "" finds the first such entry, and opening it gives
// it the serial its back end reports, so the next "" finds the one after.
TEST(DeviceTable, CamerasListedWithoutSerialAreFoundByTheEmptySerial) {
    Rig rig;
    // The first id ends in a backslash and the second has none; both are listed with the empty
    // serial, Sonix first.
    rig.usb({"USB\\VID_2606&PID_1800\\", "VID_2605&PID_1800"});
    rig.conf("sonix", {"camera serial=SNX0001"});
    rig.conf("rtk", {"camera vid=2605 pid=1800 serial=RTK0001"});
    rig.api().EnableDebug();
    uint16_t vid = 0;
    // Debug is on so that the serial update after opening appears on stderr.
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("", &vid, nullptr), 0); });
    EXPECT_EQ(vid, 0x2606);
    EXPECT_NE(err.find("[camvault] dm_open_device: serial set '' -> 'SNX0001'\n"), std::string::npos) << err;
    EXPECT_EQ(count_lines(err, "[camvault ERR]"), 0u) << err;

    // The first entry is now known by its reported serial and is found, ignoring case, without a
    // rescan.
    err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("snx0001", &vid, nullptr), 0); });
    EXPECT_EQ(vid, 0x2606);
    // The renamed entry no longer matches "", so this query opens the Realtek camera.
    err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("", &vid, nullptr), 0); });
    EXPECT_EQ(vid, 0x2605);
    EXPECT_NE(err.find("[camvault] dm_open_device: serial set '' -> 'RTK0001'\n"), std::string::npos) << err;
    EXPECT_EQ(rig.usb_scans(), 1u);  // every lookup was found in the first scan's table
    // Sonix was initialised once: the snx0001 query reused the context the first "" query opened.
    EXPECT_EQ(rig.log_count("sonix", "Init"), 1u);
}

TEST(DeviceTable, DuplicateSerialDebugLineIsFollowedByAnEmptyLine) {
    Rig rig;
    // Only the exact repeat of SN1 counts as a duplicate when the table is built, even though
    // lookups ignore case.
    rig.usb({usb_id(0x2606, 0x1800, "SN1"), usb_id(0xA000, 0xB111, "SN1"), usb_id(0x2606, 0x1800, "sn1")});
    rig.conf("sonix", {"camera serial=SN1"});
    rig.api().EnableDebug();
    std::string err = stderr_of([&] { rig.api().GetVIDPID("SN1", nullptr, nullptr); });
    // The expected text ends in two newlines: the message's own line break and then an empty line.
    EXPECT_NE(err.find("[camvault] dm_refresh_windows: duplicate serial 'SN1', skipping\n\n"), std::string::npos) << err;
    EXPECT_EQ(count_lines(err, "duplicate serial"), 1u);  // the case variant is listed
}

TEST(DeviceTable, SixteenEntriesAtMost) {
    Rig rig;
    std::vector<std::string> usb, conf;
    // Seventeen cameras are listed and configured, one more than the table holds.
    for (int i = 0; i < 17; ++i) {
        std::string sn = "CAM" + std::to_string(i);
        usb.push_back(usb_id(0x2606, 0x1800, sn));
        conf.push_back("camera serial=" + sn);
    }
    rig.usb(usb);
    rig.conf("sonix", conf);
    // CAM15 is the sixteenth entry, the last one kept.
    EXPECT_EQ(rig.api().GetVIDPID("CAM15", nullptr, nullptr), 0);
    // CAM16 falls past the cap, and the rescan after the miss cannot add it either.
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("CAM16", nullptr, nullptr), -1); });
    EXPECT_EQ(err, "[camvault ERR] resolve_serial: no device found for serial='CAM16'\n");
}

TEST(DeviceTable, RescanDropsUnpluggedCameras) {
    Rig rig;
    rig.usb({usb_id(0x2606, 0x1800, "SN1"), usb_id(0x2606, 0x1800, "SN2")});
    rig.conf("sonix", {"camera serial=SN1", "camera serial=SN2"});
    ASSERT_EQ(rig.api().GetVIDPID("SN1", nullptr, nullptr), 0);
    rig.usb({usb_id(0x2606, 0x1800, "SN2")});
    // SN1 is still listed (no rescan without a miss), and already open.
    EXPECT_EQ(rig.api().GetVIDPID("SN1", nullptr, nullptr), 0);
    stderr_of([&] { rig.api().GetVIDPID("SN3", nullptr, nullptr); });  // miss -> rescan
    // The rescan rebuilt the table from the new list, so SN1 is gone even though it had been open.
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("SN1", nullptr, nullptr), -1); });
    EXPECT_NE(err.find(kMissing), std::string::npos);
    EXPECT_EQ(rig.api().GetVIDPID("SN2", nullptr, nullptr), 0);
}

TEST(DeviceTable, EachListedVendorRowReachesItsBackEnd) {
    struct Row {
        uint16_t vid, pid;
        const char *vendor;
        const char *conf;
    };
    // Each row pairs one listed VID/PID with the back end the debug line must name. Every vendor
    // gets the same configuration line, so only the listed pair decides which back end opens.
    for (Row r : {Row{0x3938, 0x1399, "Realtek", "camera vid=3938 pid=1299 serial=X1"},
                  Row{0x2605, 0x1800, "Realtek", "camera vid=2605 pid=1800 serial=X1"},
                  Row{0xA000, 0xB111, "Sonix", "camera serial=X1"},
                  Row{0x2606, 0x1800, "Sonix", "camera serial=X1"},
                  Row{0x3938, 0x1300, "Sunplus", "camera vid=3938 pid=1300 serial=X1"},
                  Row{0x2607, 0x1800, "Sunplus", "camera vid=2607 pid=1800 serial=X1"}}) {
        // A new Rig for each row gives a freshly loaded library with no table or open camera left
        // over from the previous row.
        Rig rig;
        rig.usb({usb_id(r.vid, r.pid, "X1")});
        for (const char *v : {"rtk", "sonix", "sunplus"}) rig.conf(v, {r.conf});
        rig.api().EnableDebug();
        uint16_t vid = 0, pid = 0;
        std::string err = stderr_of([&] { EXPECT_EQ(rig.api().GetVIDPID("X1", &vid, &pid), 0); });
        EXPECT_NE(err.find(std::string("dm_open_device: opened ") + r.vendor + " serial=X1"), std::string::npos) << err;
        // The returned ids are the listed pair, even in the first row, whose configuration names
        // pid 1299 rather than 1399.
        EXPECT_EQ(vid, r.vid);
        EXPECT_EQ(pid, r.pid);
    }
}
}  // namespace
