// Sonix and Sunplus saves rewrite whole flash sectors. Whichever read of a
// save fails, the flash afterwards holds the whole new blob and the save says
// so, or the flash is as it was and the save returns -1.
#include <gtest/gtest.h>

#include "rig.hpp"

namespace {
using namespace cvtest;

struct Backend {
    const char *vendor;
    unsigned vid, pid;
    const char *camera;  // configuration line of the stand-in
    const char *serial;
    uint32_t blob_addr;  // where the blob lands in flash
    const char *read_call, *erase_call, *write_call;  // log lines of the flash calls
};

const Backend kSonix{"sonix", 0x2606, 0x1800, "camera serial=SNX0001", "SNX0001", 0x40000,
                     "ReadFromSF", "SectorEraseSF", "WriteToSF"};
const Backend kSunplus{"sunplus", 0x2607, 0x1800, "camera vid=2607 pid=1800 serial=SPL0001", "SPL0001", 0x20000,
                       "Upload_Sector", "Erase_Sector", "Write_Sector"};

struct Save {
    const Backend *backend;
    uint32_t len;
};

bool starts_with(const std::string &s, const char *prefix) { return s.rfind(prefix, 0) == 0; }

// Offset of the first byte that differs, -1 when none does.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? -1 : (long)(m.first - a.begin());
}

class SectorSave : public ::testing::TestWithParam<Save> {
protected:
    const Backend &b() const { return *GetParam().backend; }
    uint32_t len() const { return GetParam().len; }
    std::vector<uint8_t> blob() const { return pattern(len(), 21); }

    // A camera whose whole flash holds known bytes, so anything a save should not touch is checked.
    std::vector<uint8_t> prepare(Rig &rig, const std::vector<std::string> &faults) const {
        rig.usb({usb_id(b().vid, b().pid, b().serial)});
        std::vector<std::string> conf = {b().camera};
        conf.insert(conf.end(), faults.begin(), faults.end());
        rig.conf(b().vendor, conf);
        std::vector<uint8_t> before = pattern(0x80000, 20);
        rig.set_flash(b().vendor, b().serial, 0, before);
        return before;
    }

    int32_t save(Rig &rig) const {
        auto data = blob();
        int32_t rc = 0;
        stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
        return rc;
    }

    // The flash calls of a save without faults, in order.
    std::vector<std::string> clean_calls() const {
        Rig rig;
        prepare(rig, {});
        EXPECT_EQ(save(rig), (int32_t)len());
        std::vector<std::string> calls;
        for (const auto &l : rig.log(b().vendor))
            if (starts_with(l, b().read_call) || starts_with(l, b().erase_call) || starts_with(l, b().write_call))
                calls.push_back(l);
        return calls;
    }

    // What the save returned and what the flash holds tell the same story.
    void expect_whole(Rig &rig, const std::vector<uint8_t> &before, int32_t rc, const std::string &what) const {
        auto after = rig.flash(b().vendor, b().serial);
        if (rc == (int32_t)len()) {
            auto expected = before;
            auto data = blob();
            std::copy(data.begin(), data.end(), expected.begin() + b().blob_addr);
            EXPECT_EQ(first_difference(after, expected), -1) << what << ": saved, but the flash differs";
        } else {
            EXPECT_EQ(rc, -1) << what;
            EXPECT_EQ(first_difference(after, before), -1) << what << ": failed, but the flash changed";
        }
    }
};

TEST_P(SectorSave, ReadFaultAnywhereLeavesOneWholeBlob) {
    auto calls = clean_calls();
    int reads = 0;
    bool touched = false;
    for (const auto &call : calls) {
        if (!starts_with(call, b().read_call)) {
            touched = true;
            continue;
        }
        ++reads;
        // That read failing once, and failing with the two tries after it.
        const std::string n = std::to_string(reads);
        for (const std::string &calls_failing : {n, n + "-" + std::to_string(reads + 2)}) {
            Rig rig;
            auto before = prepare(rig, {"fault read " + calls_failing});
            int32_t rc = save(rig);
            const std::string what = "fault read " + calls_failing + " (" + call + ")";
            expect_whole(rig, before, rc, what);
            // Once the flash is touched, a read that does not get through never fails the save.
            if (touched) EXPECT_EQ(rc, (int32_t)len()) << what;
        }
    }
    EXPECT_GT(reads, 0);
}

TEST_P(SectorSave, UnpluggedRightAfterTheLastWriteStillSaved) {
    auto calls = clean_calls();
    size_t last_write = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (starts_with(calls[i], b().write_call)) last_write = i + 1;
    ASSERT_GT(last_write, 0u);
    Rig rig;
    auto before = prepare(rig, {"fault gone " + std::to_string(last_write + 1)});
    int32_t rc = save(rig);
    EXPECT_EQ(rc, (int32_t)len());
    expect_whole(rig, before, rc, "unplugged after the last write");
}

TEST_P(SectorSave, DifferentBytesAfterAFailedCheckReadStillFail) {
    auto calls = clean_calls();
    int reads = 0, writes = 0;
    for (const auto &call : calls) {
        reads += starts_with(call, b().read_call);
        writes += starts_with(call, b().write_call);
    }
    // The last write lands corrupt and the first read of its check fails.
    Rig rig;
    prepare(rig, {"fault read " + std::to_string(reads), "fault corrupt_write " + std::to_string(writes)});
    auto data = blob();
    std::string err = stderr_of([&] { EXPECT_EQ(rig.api().SaveParamsSn(b().serial, data.data(), len()), -1); });
    EXPECT_NE(err.find("_flash_write: verify failed at "), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Backends, SectorSave,
                         ::testing::Values(Save{&kSonix, 100}, Save{&kSonix, 5000}, Save{&kSonix, 8192},
                                           Save{&kSunplus, 100}, Save{&kSunplus, 5000}, Save{&kSunplus, 8192}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });
}  // namespace
