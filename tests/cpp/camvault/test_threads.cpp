// Several threads calling the library at once, on every vendor's camera.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "rig.hpp"

namespace {
using namespace cvtest;

struct VendorCase {
    const char *vendor;
    unsigned vid;
    const char *serial;
    const char *camera;  // the stand-in's configuration line
    int saves;           // per thread: a Realtek camera's store takes 32 records in all
};

void PrintTo(const VendorCase &c, std::ostream *os) { *os << c.vendor; }

class ApiThreads : public ::testing::TestWithParam<VendorCase> {};

// Each thread saves its own blob, reads the blob back and asks for the ids, over and over.
// Every call must succeed, and every read must give one whole blob that some thread saved.
TEST_P(ApiThreads, ConcurrentCallersOnOneCamera) {
    const VendorCase &c = GetParam();
    Rig rig;
    rig.usb({usb_id(c.vid, 0x1800, c.serial)});
    rig.conf(c.vendor, {c.camera});
    constexpr int kThreads = 4, kRounds = 15;
    constexpr uint32_t kLen = 600;
    std::vector<std::vector<uint8_t>> blobs;
    for (int t = 0; t < kThreads; ++t) blobs.push_back(pattern(kLen, 40 + t));
    const std::string serial = c.serial;

    // In a child: a corrupted heap takes the whole process down.
    int child = rig.in_child([&](Api &api) {
        std::atomic<int> failures{0};
        std::string err = stderr_of([&] {
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&, t] {
                    std::vector<uint8_t> got(kLen);
                    for (int r = 0; r < kRounds; ++r) {
                        uint16_t vid = 0, pid = 0;
                        if (r < c.saves && api.SaveParamsSn(serial.c_str(), blobs[t].data(), kLen) != (int32_t)kLen)
                            ++failures;
                        if (api.ReadParamsSn(serial.c_str(), got.data(), kLen) != (int32_t)kLen) ++failures;
                        else if (std::find(blobs.begin(), blobs.end(), got) == blobs.end()) ++failures;
                        if (api.GetVIDPID(serial.c_str(), &vid, &pid) != 0 || vid != c.vid || pid != 0x1800)
                            ++failures;
                    }
                });
            }
            for (auto &th : threads) th.join();
        });
        if (!err.empty()) fprintf(stdout, "%s", err.c_str());
        // The last save is what stays.
        std::vector<uint8_t> last(kLen);
        if (api.SaveParamsSn(serial.c_str(), blobs[1].data(), kLen) != (int32_t)kLen) ++failures;
        if (api.ReadParamsSn(serial.c_str(), last.data(), kLen) != (int32_t)kLen || last != blobs[1]) ++failures;
        api.CloseDevice(serial.c_str());
        return failures.load() == 0 && err.empty() ? 0 : 1;
    });
    EXPECT_EQ(child, 0) << "-1: the child was killed by a signal";
    // And it is still there for a fresh load of the library.
    std::vector<uint8_t> got(kLen);
    EXPECT_EQ(rig.api().ReadParamsSn(c.serial, got.data(), kLen), (int32_t)kLen);
    EXPECT_EQ(got, blobs[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Vendors, ApiThreads,
    ::testing::Values(VendorCase{"rtk", 0x2605, "RTK0001", "camera vid=2605 pid=1800 rev=1 serial=RTK0001", 6},
                      VendorCase{"sonix", 0x2606, "SNX0001", "camera serial=SNX0001", 15},
                      VendorCase{"sunplus", 0x2607, "SPL0001", "camera vid=2607 pid=1800 serial=SPL0001", 15}),
    [](const auto &info) { return std::string(info.param.vendor); });

}  // namespace
