// Sonix and Sunplus saves rewrite whole flash sectors. Whichever read or write
// of a save fails, the flash afterwards holds the whole new blob and the save
// says so, or the flash is as it was and the save returns -1.
#include <gtest/gtest.h>

#include <map>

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

// The sector at `addr` as the messages name it.
std::string named(const Backend &b, uint32_t addr) {
    char text[64];
    if (b.vendor == std::string("sonix"))
        snprintf(text, sizeof text, "addr=0x%08X", addr);
    else
        snprintf(text, sizeof text, "sector=%u, flash_type=37", addr / 4096);
    return text;
}

// Offset of the first byte that differs, -1 when none does.
long first_difference(const std::vector<uint8_t> &a, const std::vector<uint8_t> &b) {
    auto m = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return m.first == a.end() && m.second == b.end() ? -1 : (long)(m.first - a.begin());
}

// Any parameter naming a backend and a blob length.
template <class Param> class SectorTest : public ::testing::TestWithParam<Param> {
protected:
    const Backend &b() const { return *this->GetParam().backend; }
    uint32_t len() const { return this->GetParam().len; }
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

    // One save of a sweep on a rig made by prepare(): the flash put back to `before`, `faults`
    // set, the log cleared, the save made and the camera closed. The save's messages go to the
    // vendor's log too, among the calls in the order they came. What the save printed.
    std::string sweep_save(Rig &rig, const std::vector<uint8_t> &before, const std::vector<std::string> &faults,
                           int32_t &rc) const {
        std::vector<std::string> conf = {b().camera};
        conf.insert(conf.end(), faults.begin(), faults.end());
        rig.conf(b().vendor, conf);
        rig.write_flash(b().vendor, b().serial, before);
        rig.clear_logs();
        auto data = blob();
        const fs::path log = rig.flash_file(b().vendor, b().serial).parent_path() / (std::string(b().vendor) + ".log");
        const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        stderr_into(fd, [&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
        close(fd);
        rig.api().CloseDevice(b().serial);
        std::string err;
        for (const auto &line : rig.log(b().vendor))
            if (starts_with(line, "[camvault")) err += line + "\n";
        return err;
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
using SectorSave = SectorTest<Save>;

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

// Unplugged right after the last write, the last check reads nothing. When no check of a write
// of the save got a read through before (one sector), that says nothing about the write, which
// stands. Otherwise the device was seen to read, so the last sector is not verified: the save
// fails, and with the device gone nothing can be written back, which the messages say.
TEST_P(SectorSave, UnpluggedRightAfterTheLastWrite) {
    auto calls = clean_calls();
    size_t last_write = 0;
    for (size_t i = 0; i < calls.size(); ++i)
        if (starts_with(calls[i], b().write_call)) last_write = i + 1;
    ASSERT_GT(last_write, 0u);
    bool checked_before = false;
    for (size_t i = 0, written = 0; i < last_write; ++i) {
        if (starts_with(calls[i], b().write_call))
            written = 1;
        else if (written && starts_with(calls[i], b().read_call))
            checked_before = true;
    }
    Rig rig;
    auto before = prepare(rig, {"fault gone " + std::to_string(last_write + 1)});
    auto data = blob();
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
    if (!checked_before) {
        EXPECT_EQ(rc, (int32_t)len()) << err;
        expect_whole(rig, before, rc, "unplugged after the last write");
        return;
    }
    EXPECT_EQ(rc, -1) << err;
    EXPECT_NE(err.find("_flash_write: previous content not written back at "), std::string::npos) << err;
    auto expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + b().blob_addr);
    EXPECT_EQ(first_difference(rig.flash(b().vendor, b().serial), expected), -1);
}

TEST_P(SectorSave, DifferentBytesAfterAFailedCheckReadAreWrittenAgain) {
    auto calls = clean_calls();
    int reads = 0, writes = 0;
    for (const auto &call : calls) {
        reads += starts_with(call, b().read_call);
        writes += starts_with(call, b().write_call);
    }
    // The last write lands corrupt and the first read of its check fails: the
    // next read still sees the difference, and the sector is written again.
    Rig rig;
    auto before =
        prepare(rig, {"fault read " + std::to_string(reads), "fault corrupt_write " + std::to_string(writes)});
    auto data = blob();
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
    EXPECT_EQ(rc, (int32_t)len());
    EXPECT_NE(err.find("_flash_write: verify failed at "), std::string::npos) << err;
    EXPECT_EQ(rig.log_count(b().vendor, b().write_call), (size_t)writes + 1);
    expect_whole(rig, before, rc, "corrupt last write");
}

// A write that fails, lands short or lands corrupt, or an erase that fails
// (clearing nothing, or half the sector), at each write (erase) of a save,
// once or several times running. A failing try is erased and written again,
// three tries in all; then the sector's previous content goes back, again with
// up to three tries, unless the sector reads back as it was. So one fault
// costs a try and the save stands, and three or four running leave that
// sector as it was and the save fails; sectors rewritten before it keep the
// new content.
class SectorWriteFault : public SectorSave {
protected:
    std::string where(uint32_t sector_addr) const { return named(b(), sector_addr); }
    std::string failure_line(const std::string &kind, uint32_t sector_addr) const {
        std::string fn = b().vendor + std::string("_flash_write: ");
        if (kind == "erase" || kind == "short_erase")
            return "[camvault ERR] " + fn + (b().vendor == std::string("sonix") ? "SectorEraseSF" : "Erase_Sector") +
                   " failed at " + where(sector_addr);
        if (kind != "write") return "[camvault ERR] " + fn + "verify failed at " + where(sector_addr);
        if (b().vendor == std::string("sonix"))
            return "[camvault ERR] " + fn + "WriteToSF failed at " + where(sector_addr) + ", len=4096";
        return "[camvault ERR] " + fn + "Write_Sector failed at " + where(sector_addr) + ", hr=0x00000005";
    }
};

TEST_P(SectorWriteFault, SectorHoldsTheWholeNewOrTheWholeOldContent) {
    auto calls = clean_calls();
    int writes = 0, erases = 0;
    for (const auto &call : calls) {
        writes += starts_with(call, b().write_call);
        erases += starts_with(call, b().erase_call);
    }
    ASSERT_GT(writes, 0);
    ASSERT_EQ(erases, writes);
    for (const std::string kind : {"write", "short_write", "corrupt_write", "erase", "short_erase"}) {
        for (int at = 1; at <= writes; ++at) {
            for (int running : {1, 3, 4}) {
                const std::string fault =
                    "fault " + kind + " " + std::to_string(at) + "-" + std::to_string(at + running - 1);
                SCOPED_TRACE(fault);
                Rig rig;
                auto before = prepare(rig, {fault});
                int32_t rc = 0;
                auto data = blob();
                std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });

                // One erase and one write per sector in a clean save: the at-th is that sector's.
                const uint32_t failing = b().blob_addr + 4096u * (uint32_t)(at - 1);
                auto expected = before;
                if (running == 1) {
                    EXPECT_EQ(rc, (int32_t)len());
                    std::copy(data.begin(), data.end(), expected.begin() + b().blob_addr);
                } else {
                    EXPECT_EQ(rc, -1);
                    // Sectors before the failing one keep their new content.
                    for (uint32_t a = b().blob_addr; a < failing; ++a) expected[a] = data[a - b().blob_addr];
                }
                EXPECT_EQ(first_difference(rig.flash(b().vendor, b().serial), expected), -1);

                std::vector<std::string> want;
                for (int i = 0; i < running && i < 3; ++i) want.push_back(failure_line(kind, failing));
                // Erases that never took place leave nothing to write back: the save stops there.
                // One cut short does.
                if (running >= 3 && kind != "erase")
                    want.push_back("[camvault ERR] " + std::string(b().vendor) +
                                   "_flash_write: not stored after 3 tries, writing the previous content back at " +
                                   where(failing));
                for (int i = 3; i < running && kind != "erase"; ++i) want.push_back(failure_line(kind, failing));
                std::vector<std::string> got;
                std::istringstream in(err);
                for (std::string line; std::getline(in, line);) got.push_back(line);
                EXPECT_EQ(got, want);
            }
        }
    }
}

TEST_P(SectorWriteFault, TriesAreReportedUnderDebug) {
    Rig rig;
    auto before = prepare(rig, {"fault write 1-4"});
    rig.api().EnableDebug();
    int32_t rc = 0;
    auto data = blob();
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(first_difference(rig.flash(b().vendor, b().serial), before), -1);
    const std::string fn = "[camvault] " + std::string(b().vendor) + "_flash_write: ";
    const std::string at = where(b().blob_addr);
    for (const std::string &line : {fn + "writing the sector again (try 2 of 3) at " + at,
                                    fn + "writing the sector again (try 3 of 3) at " + at,
                                    fn + "previous content back at " + at})
        EXPECT_EQ(count_lines(err, line), 1u) << line << "\n" << err;
}

// The checks of a save's sectors count together. A sector whose check got no read through while
// another read of the save did is read once more after the others; when that differs (or reads
// nothing), it is stored again, and when that fails too, every sector of the save gets its
// previous content back. Only a save none of whose check reads get through stands unread.
enum class Ends { NewBlob, OldBlob, Stands };
struct Recheck {
    const char *name;
    const Backend *backend;
    uint32_t len;
    std::vector<std::string> faults;
    Ends ends;
    int extra_writes;  // writes beyond a clean save's
};
class SectorRecheck : public SectorTest<Recheck> {};
TEST_P(SectorRecheck, SaveTellsWhatTheFlashHolds) {
    const Recheck &p = GetParam();
    auto calls = clean_calls();
    const auto clean_writes = std::count_if(calls.begin(), calls.end(), [&](const std::string &c) {
        return starts_with(c, b().write_call);
    });
    Rig rig;
    auto before = prepare(rig, p.faults);
    auto data = blob();
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b().serial, data.data(), len()); });
    EXPECT_EQ(rc, p.ends == Ends::OldBlob ? -1 : (int32_t)len()) << err;
    EXPECT_EQ(rig.log_count(b().vendor, b().write_call), (size_t)(clean_writes + p.extra_writes)) << err;
    if (p.ends == Ends::Stands) {
        // Not read again either: the last read is the last one that failed.
        EXPECT_EQ(err, "");
        const std::string &range = p.faults.back();
        EXPECT_EQ(rig.log_count(b().vendor, b().read_call), std::stoul(range.substr(range.find('-') + 1)));
        return;
    }
    expect_whole(rig, before, rc, p.name);
    // A fault-free read gives what the save said.
    rig.api().CloseDevice(b().serial);
    rig.conf(b().vendor, {b().camera});
    std::vector<uint8_t> got(len());
    ASSERT_EQ(rig.api().ReadParamsSn(b().serial, got.data(), len()), (int32_t)len());
    EXPECT_EQ(got, p.ends == Ends::NewBlob ? data
                                          : std::vector<uint8_t>(before.begin() + b().blob_addr,
                                                                 before.begin() + b().blob_addr + len()));
    if (p.ends == Ends::OldBlob) {
        // The second sector was verified and goes back too.
        const std::string fn = "[camvault ERR] " + std::string(b().vendor) + "_flash_write: ";
        const std::string second = b().vendor == std::string("sonix") ? "addr=0x00041000" : "sector=33, flash_type=37";
        EXPECT_EQ(count_lines(err, fn + "save not verified, writing the previous content back at " + second), 1u)
            << err;
    }
}
// Sonix reads: each sector before the first erase, then one check per try. Sunplus reads: each
// sector, then per try a check of the erase and one of the write. Each check reads three times.
INSTANTIATE_TEST_SUITE_P(
    Saves, SectorRecheck,
    ::testing::Values(
        // The first sector lands corrupt and its check reads nothing; the second's reads.
        Recheck{"SonixFirstCorruptUnread", &kSonix, 8192, {"fault corrupt_write 1", "fault read 3-5"}, Ends::NewBlob, 1},
        Recheck{"SunplusFirstCorruptUnread", &kSunplus, 8192, {"fault corrupt_write 1", "fault read 4-6"},
                Ends::NewBlob, 1},
        Recheck{"SonixFirstCorruptUnread4097", &kSonix, 4097, {"fault corrupt_write 1", "fault read 3-5"},
                Ends::NewBlob, 1},
        // Read again, the first sector holds the new content: nothing is written again.
        Recheck{"SonixFirstUnread", &kSonix, 8192, {"fault read 3-5"}, Ends::NewBlob, 0},
        Recheck{"SunplusFirstUnread", &kSunplus, 8192, {"fault read 4-6"}, Ends::NewBlob, 0},
        // Written again, the first sector never stores: both go back.
        Recheck{"SonixFirstNeverStored", &kSonix, 8192,
                {"fault corrupt_write 1", "fault read 3-5", "fault write 3-5"}, Ends::OldBlob, 5},
        Recheck{"SunplusFirstNeverStored", &kSunplus, 8192,
                {"fault corrupt_write 1", "fault read 4-6", "fault write 3-5"}, Ends::OldBlob, 5},
        // Within one sector, an earlier try's check read says the device reads.
        Recheck{"SonixEarlierTryRead", &kSonix, 100, {"fault corrupt_write 1-2", "fault read 3-5"}, Ends::NewBlob,
                2},
        // The erase check's reads are no check of the blob: the write's own success stands.
        Recheck{"SunplusOnlyTheEraseCheckRead", &kSunplus, 100, {"fault corrupt_write 1", "fault read 3-5"},
                Ends::Stands, 0},
        // No check read of the whole save gets through: the writes' own success stands.
        Recheck{"SonixNothingRead", &kSonix, 8192, {"fault corrupt_write 1", "fault read 3-8"}, Ends::Stands, 0},
        Recheck{"SunplusNothingRead", &kSunplus, 8192, {"fault corrupt_write 1", "fault read 3-14"}, Ends::Stands,
                0},
        Recheck{"SonixOneSectorNothingRead", &kSonix, 100, {"fault corrupt_write 1", "fault read 2-4"}, Ends::Stands,
                0}),
    [](const auto &info) { return std::string(info.param.name); });

// A save that stops at a sector it cannot store first reads again each earlier sector whose check
// read nothing: one that reads back as written keeps the new content (the torn blob), any other
// gets its previous content back. Sonix reads: each sector, then one check per try; Sunplus
// reads: each sector, then per try a check of the erase and one of the write.
struct Stop {
    const char *name;
    const Backend *backend;
    std::vector<std::string> faults;
    bool first_new;  // the first sector keeps its new content
};

// A save of `len` bytes over two sectors that fails under `faults`: it returns -1 and leaves the
// first sector new or old as `first_new` says and the rest of the flash as it was. What the save
// printed.
std::string expect_stopped(const Stop &p, uint32_t len) {
    const Backend &b = *p.backend;
    Rig rig;
    rig.usb({usb_id(b.vid, b.pid, b.serial)});
    std::vector<std::string> conf = {b.camera};
    conf.insert(conf.end(), p.faults.begin(), p.faults.end());
    rig.conf(b.vendor, conf);
    const std::vector<uint8_t> before = pattern(0x80000, 20);
    rig.set_flash(b.vendor, b.serial, 0, before);
    auto data = pattern(len, 21);
    int32_t rc = 0;
    std::string err = stderr_of([&] { rc = rig.api().SaveParamsSn(b.serial, data.data(), len); });
    EXPECT_EQ(rc, -1) << err;
    auto expected = before;
    if (p.first_new) std::copy(data.begin(), data.begin() + 4096, expected.begin() + b.blob_addr);
    EXPECT_EQ(first_difference(rig.flash(b.vendor, b.serial), expected), -1) << err;
    return err;
}

class SectorStopAfterAnUnreadSector : public ::testing::TestWithParam<Stop> {};
TEST_P(SectorStopAfterAnUnreadSector, EarlierSectorIsReadAgain) {
    const Stop &p = GetParam();
    const Backend &b = *p.backend;
    const std::string err = expect_stopped(p, 8192);
    const std::string first = b.vendor == std::string("sonix") ? "addr=0x00040000" : "sector=32, flash_type=37";
    EXPECT_EQ(count_lines(err, "[camvault ERR] " + std::string(b.vendor) +
                                   "_flash_write: save not verified, writing the previous content back at " + first),
              p.first_new ? 0u : 1u)
        << err;
}
INSTANTIATE_TEST_SUITE_P(
    Saves, SectorStopAfterAnUnreadSector,
    ::testing::Values(
        Stop{"SonixCorruptFirstUnwrittenSecond", &kSonix, {"fault corrupt_write 1", "fault read 3-5", "fault write 2-4"},
             false},
        Stop{"SonixShortFirstUnerasedSecond", &kSonix, {"fault short_write 1", "fault read 3-5", "fault erase 2-4"},
             false},
        Stop{"SonixFirstUnreadSecondUnwritten", &kSonix, {"fault read 3-5", "fault write 2-4"}, true},
        Stop{"SunplusCorruptFirstUnwrittenSecond", &kSunplus,
             {"fault corrupt_write 1", "fault read 4-6", "fault write 2-4"}, false},
        Stop{"SunplusShortFirstUnerasedSecond", &kSunplus,
             {"fault short_write 1", "fault read 4-6", "fault short_erase 2-4"}, false},
        Stop{"SunplusFirstUnreadSecondUnwritten", &kSunplus, {"fault read 4-6", "fault write 2-4"}, true}),
    [](const auto &info) { return std::string(info.param.name); });

// A sector that cannot be stored gets its previous content back, and that write-back counts as a
// part of the save: once any read of the save got through (the read that found the sector
// changed counts), a write-back whose check read nothing is read again, and written again when
// it differs. A 4,097-byte save over two sectors; Sonix reads: each sector, then one check per try
// and the read that finds a sector changed; Sunplus reads: each sector, then per try a check of
// the erase and, for a write that went through, one of the write. The failing sector is the
// second where the first keeps its new content, else the first.
class SectorWriteBack : public ::testing::TestWithParam<Stop> {};
TEST_P(SectorWriteBack, IsReadAgainAndWrittenAgain) {
    const Stop &p = GetParam();
    const Backend &b = *p.backend;
    const std::string err = expect_stopped(p, 4097);
    const bool sonix = b.vendor == std::string("sonix");
    const std::string failing = p.first_new ? (sonix ? "addr=0x00041000" : "sector=33, flash_type=37")
                                            : (sonix ? "addr=0x00040000" : "sector=32, flash_type=37");
    const std::string fn = "[camvault ERR] " + std::string(b.vendor) + "_flash_write: ";
    // What the read again found, and nothing after it: the next try stored the previous content.
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), 2u) << err;
    EXPECT_EQ(std::vector<std::string>(lines.end() - 2, lines.end()),
              (std::vector<std::string>{fn + "not stored after 3 tries, writing the previous content back at " + failing,
                                        fn + "verify failed at " + failing}))
        << err;
}
INSTANTIATE_TEST_SUITE_P(
    Saves, SectorWriteBack,
    ::testing::Values(
        Stop{"SonixCorrupt", &kSonix, {"fault write 2-4", "fault corrupt_write 2", "fault read 5-7"}, true},
        Stop{"SonixShort", &kSonix, {"fault write 2-4", "fault short_write 2", "fault read 5-7"}, true},
        Stop{"SonixShortErasesCorrupt", &kSonix,
             {"fault short_erase 2-4", "fault corrupt_write 2", "fault read 5-7"}, true},
        Stop{"SonixFirstSector", &kSonix, {"fault write 1-3", "fault corrupt_write 1", "fault read 4-6"}, false},
        Stop{"SunplusCorrupt", &kSunplus, {"fault write 2-4", "fault corrupt_write 2", "fault read 10-12"}, true},
        Stop{"SunplusShort", &kSunplus, {"fault write 2-4", "fault short_write 2", "fault read 10-12"}, true},
        Stop{"SunplusFirstSector", &kSunplus, {"fault write 1-3", "fault corrupt_write 1", "fault read 8-10"},
             false},
        // No read had got through when the write-back's check read nothing (the first sector's
        // check, the read after the tries, the write-back's check): the first read that does, of
        // the first sector once the save stops, sends the write-back to be read again.
        Stop{"SonixBackBeforeAnyRead", &kSonix, {"fault write 2-4", "fault corrupt_write 2", "fault read 3-11"},
                  true}),
    [](const auto &info) { return std::string(info.param.name); });

// Whether a read of what the save wrote got through, from the flash calls it made: a read after
// its first erase, other than a Sunplus erase check (the reads right after an erase, up to the
// first one that gets through, three at most). `failing` says which reads, counted from 1, fail.
bool read_of_the_blob(const Backend &b, const std::vector<std::string> &calls, const std::vector<bool> &failing) {
    bool erased = false;
    int read = 0, erase_check = 0;
    for (const auto &call : calls) {
        if (starts_with(call, b.erase_call)) {
            erased = true;
            erase_check = b.vendor == std::string("sunplus") ? 3 : 0;
            continue;
        }
        if (!starts_with(call, b.read_call)) {
            erase_check = 0;
            continue;
        }
        const bool through = !((size_t)++read < failing.size() && failing[read]);
        if (erase_check > 0) {
            erase_check = through ? 0 : erase_check - 1;
            continue;
        }
        if (erased && through) return true;
    }
    return false;
}

// The faults of a stand-in's conf as it counts them: the calls of each kind from 1, the short
// and corrupt writes among the writes that went through, the short erases among the erases that
// did.
class FaultPlan {
public:
    explicit FaultPlan(const std::vector<std::string> &conf) {
        for (const auto &line : conf) {
            std::istringstream in(line);
            std::string word, kind, list;
            if (!(in >> word >> kind >> list) || word != "fault") continue;
            std::istringstream ranges(list);
            for (std::string range; std::getline(ranges, range, ',');) {
                const size_t dash = range.find('-');
                const long from = std::stol(range);
                runs_[kind].push_back({from, dash == std::string::npos ? from : std::stol(range.substr(dash + 1))});
            }
        }
    }
    // Whether the n-th call of that kind fails.
    bool hit(const std::string &kind, long n) const {
        auto it = runs_.find(kind);
        if (it == runs_.end()) return false;
        for (const auto &r : it->second)
            if (n >= r.first && n <= r.second) return true;
        return false;
    }
    // Whether the next call of that kind fails.
    bool next(const std::string &kind) { return hit(kind, ++counts_[kind]); }

private:
    std::map<std::string, std::vector<std::pair<long, long>>> runs_;
    std::map<std::string, long> counts_;
};

// A write-back whose write went through and whose check read nothing is read again once a read
// of the save got through. A read that gets nothing is no sign that the write-back is wrong: it
// costs one of the write-back's three tries and the next try reads again, and only a read that
// gets through and differs has the sector erased and written again. When no read confirms it,
// the save says so and the sector stays as the write-back left it. A 4,097-byte save (one of
// 8,192 last) over a blob of other content, calls counted as above; the save's last lines, {1}
// and {2} standing for the first and the second sector.
struct Unconfirmed {
    Stop stop;
    uint32_t len;
    std::vector<std::string> last;
};
class SectorWriteBackUnconfirmed : public ::testing::TestWithParam<Unconfirmed> {};
TEST_P(SectorWriteBackUnconfirmed, IsReadAgainAndLeftAsWritten) {
    const Unconfirmed &p = GetParam();
    const Backend &b = *p.stop.backend;
    const std::string err = expect_stopped(p.stop, p.len);
    std::vector<std::string> want;
    for (std::string line : p.last) {
        for (int i : {1, 2})
            if (size_t at = line.find("{" + std::to_string(i) + "}"); at != std::string::npos)
                line.replace(at, 3, named(b, b.blob_addr + 4096u * (uint32_t)(i - 1)));
        want.push_back("[camvault ERR] " + std::string(b.vendor) + "_flash_write: " + line);
    }
    std::vector<std::string> lines;
    std::istringstream in(err);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_GE(lines.size(), want.size()) << err;
    EXPECT_EQ(std::vector<std::string>(lines.end() - (long)want.size(), lines.end()), want) << err;
}
const char *const kBackAt1 = "not stored after 3 tries, writing the previous content back at {1}";
const char *const kBackAt2 = "not stored after 3 tries, writing the previous content back at {2}";
const char *const kNotBackAt1 = "previous content not written back at {1}";
INSTANTIATE_TEST_SUITE_P(
    Saves, SectorWriteBackUnconfirmed,
    ::testing::Values(
        // The first sector's write-back goes through; its check and the reads of its other two
        // tries get nothing, so the write that would have landed corrupt or short is never made.
        Unconfirmed{{"SonixCorrupt", &kSonix, {"fault write 1-3", "fault corrupt_write 3", "fault read 4-15"}, false},
                    4097,
                    {kBackAt1, kNotBackAt1}},
        Unconfirmed{{"SonixShort", &kSonix, {"fault write 1-3", "fault short_write 3", "fault read 4-15"}, false},
                    4097,
                    {kBackAt1, kNotBackAt1}},
        // Sunplus reads an erase check before each write too.
        Unconfirmed{
            {"SunplusCorrupt", &kSunplus, {"fault write 1-3", "fault corrupt_write 3", "fault read 7-24"}, false},
            4097,
            {kBackAt1, kNotBackAt1}},
        // A read again gets through and finds the write-back in place, so the writes and erases
        // that would have failed are never made.
        Unconfirmed{{"SonixFailingWrites", &kSonix, {"fault write 2-4,6-7", "fault read 4-12"}, true},
                    4097,
                    {kBackAt2}},
        Unconfirmed{{"SonixFailingWritesFirstSector",
                     &kSonix,
                     {"fault write 2-4,6-7", "fault corrupt_write 1", "fault read 4-12"},
                     false},
                    4097,
                    {kBackAt1, "WriteToSF failed at {1}, len=4096"}},
        Unconfirmed{{"SonixFailingErases", &kSonix, {"fault short_erase 2-4,6-7", "fault read 4-9,10-12"}, true},
                    4097,
                    {kBackAt2}},
        Unconfirmed{{"SonixWholeSectors", &kSonix, {"fault write 1-3,5-6", "fault read 4-9"}, false},
                    8192,
                    {kBackAt1}}),
    [](const auto &info) { return std::string(info.param.stop.name); });

// A read that gets nothing is no evidence against a sector: once a write of its previous content
// went through, the sector is erased or written again only after a read of it got through while
// that write had not put the previous content back whole. `lines` are the simulator's calls with
// the save's messages among them; the first call against that, or an empty text.
std::string written_again_on_no_evidence(const Backend &b, const std::vector<std::string> &lines,
                                         const std::vector<std::string> &faults) {
    FaultPlan plan(faults);
    struct Sector {
        bool back = false;      // its previous content is going back
        bool erased = false;    // the last erase cleared it whole
        bool exact = false;     // the last write put the previous content back whole
        bool standing = false;  // that write is to stand: nothing read against it
    };
    std::map<std::string, Sector> sectors;
    const std::string going_back = "writing the previous content back at ";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &line = lines[i];
        if (starts_with(line, "[camvault")) {
            const size_t at = line.find(going_back);
            if (at != std::string::npos) sectors[line.substr(at + going_back.size())].back = true;
            continue;
        }
        std::istringstream in(line);
        std::string call;
        unsigned camera = 0, addr = 0;
        in >> call >> camera >> addr;
        const bool read = call == b.read_call, erase = call == b.erase_call, write = call == b.write_call;
        if (!read && !erase && !write) continue;
        Sector &s = sectors[named(b, b.vendor == std::string("sonix") ? addr : addr * 4096)];
        if (read) {
            if (!plan.next("read") && !s.exact) s.standing = false;
            continue;
        }
        if (s.standing) return "line " + std::to_string(i + 1) + ": " + line;
        if (erase) {
            s.erased = !plan.next("erase") && !plan.next("short_erase");
            continue;
        }
        if (plan.next("write")) continue;
        const bool cut = plan.next("short_write"), corrupt = plan.next("corrupt_write");
        s.exact = s.erased && !cut && !corrupt;
        s.standing = s.back;
    }
    return "";
}

// Two-sector saves under each of `cases`: every sector ends old or new, or the save says that
// sector's previous content was not written back, or no read of what it wrote got through (then
// the writes' own success stands); the flash around them is untouched, the result says whether
// the new blob is whole, and no write-back is erased or written again on no evidence.
class WriteBackSweep : public SectorSave {
protected:
    struct Reached {
        size_t written_again = 0;  // saves whose write-back was read again and found wanting
        size_t unread = 0;         // sectors neither old nor new in saves that read nothing back
        size_t unconfirmed = 0;    // sectors back as they were that no read confirmed
    };
    void sweep(const std::vector<std::vector<std::string>> &cases, Reached &reached) const {
        const uint32_t sectors_at = b().blob_addr, sectors_end = b().blob_addr + 2 * 4096;
        Rig rig;
        const auto before = prepare(rig, {});
        auto expected = before;
        auto data = blob();
        std::copy(data.begin(), data.end(), expected.begin() + b().blob_addr);
        const std::string fn = "[camvault ERR] " + std::string(b().vendor) + "_flash_write: ";
        for (const auto &faults : cases) {
            std::string what;
            for (const auto &f : faults) what += f + "; ";
            int32_t rc = 0;
            const std::string err = sweep_save(rig, before, faults, rc);
            const auto lines = rig.log(b().vendor);
            std::vector<std::string> calls;
            for (const auto &line : lines)
                if (!starts_with(line, "[camvault")) calls.push_back(line);
            const FaultPlan plan(faults);
            std::vector<bool> failing(calls.size() + 1);
            for (size_t n = 1; n < failing.size(); ++n) failing[n] = plan.hit("read", (long)n);
            const bool read = read_of_the_blob(b(), calls, failing);
            auto after = rig.flash(b().vendor, b().serial);

            bool all_new = true;
            for (uint32_t a = sectors_at; a < sectors_end; a += 4096) {
                const bool is_old = std::equal(after.begin() + a, after.begin() + a + 4096, before.begin() + a);
                const bool is_new = std::equal(after.begin() + a, after.begin() + a + 4096, expected.begin() + a);
                const size_t said = count_lines(err, fn + "previous content not written back at " + named(b(), a));
                all_new = all_new && is_new;
                reached.unconfirmed += is_old && said > 0;
                if (is_old || is_new) continue;
                if (!read) {
                    ++reached.unread;
                    continue;
                }
                ASSERT_EQ(said, 1u) << what << "sector at " << named(b(), a) << " is neither, and the save does not say so\n"
                    << err;
            }
            ASSERT_TRUE(std::equal(after.begin(), after.begin() + sectors_at, before.begin()) &&
                        std::equal(after.begin() + sectors_end, after.end(), before.begin() + sectors_end))
                << what << "flash outside the blob's sectors changed";
            // A save that read nothing of what it wrote keeps its writes' own success.
            if (read || rc == -1) ASSERT_EQ(rc, all_new ? (int32_t)len() : -1) << what << "\n" << err;
            ASSERT_TRUE(rc == (int32_t)len() || rc == -1) << what;
            const std::string against = written_again_on_no_evidence(b(), lines, faults);
            if (!against.empty()) {
                std::string log;
                for (const auto &line : lines) log += line + "\n";
                FAIL() << what << "written again on no evidence at " << against << "\n" << log;
            }
            const size_t stopped = err.find(fn + "not stored after 3 tries");
            reached.written_again += stopped != std::string::npos &&
                                     err.rfind(fn + "verify failed at ") != std::string::npos &&
                                     err.rfind(fn + "verify failed at ") > stopped;
        }
    }
};

// Calls start to start + length - 1, as a fault names them.
std::string calls(int start, int length) { return std::to_string(start) + "-" + std::to_string(start + length - 1); }
std::string fault_run(const std::string &kind, int start, int length) {
    return "fault " + kind + " " + calls(start, length);
}

// A sector that cannot be stored (three failing tries of one kind, at either sector), one write
// that lands corrupt or short, and one or two runs of three reads that fail.
class SectorWriteBackSweep : public WriteBackSweep {};
TEST_P(SectorWriteBackSweep, EverySectorIsLeftOldOrNewOrSaid) {
    const int reads = b().vendor == std::string("sonix") ? 12 : 18;  // past the reads these saves make
    std::vector<std::vector<int>> read_runs;  // where each run of three failing reads starts
    for (int r1 = 1; r1 + 2 <= reads; ++r1) {
        read_runs.push_back({r1});
        for (int r2 = r1 + 3; r2 + 2 <= reads; ++r2) read_runs.push_back({r1, r2});
    }
    std::vector<std::vector<std::string>> cases;
    for (const char *tries : {"write", "erase", "short_erase"})
        for (int at = 1; at <= 2; ++at)
            for (const char *bad : {"corrupt_write", "short_write"})
                for (int n = 1; n <= 4; ++n)
                    for (const auto &starts : read_runs) {
                        std::string reads_failing = "fault read ";
                        for (int r : starts) reads_failing += (r == starts[0] ? "" : ",") + calls(r, 3);
                        cases.push_back({fault_run(tries, at, 3), fault_run(bad, n, 1), reads_failing});
                    }
    Reached reached;
    sweep(cases, reached);
    // The sweep reaches write-backs that were read again and found wanting, and a save that
    // read nothing of what it wrote.
    EXPECT_GT(reached.written_again, 0u);
    EXPECT_GT(reached.unread, 0u);
}
INSTANTIATE_TEST_SUITE_P(TwoSectors, SectorWriteBackSweep,
                         ::testing::Values(Save{&kSonix, 4097}, Save{&kSunplus, 4097}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });

// Write-backs whose check and the reads after it get nothing: a sector that cannot be stored
// (three failing tries of one kind, at either sector, with or without two of the write-back's
// tries failing after one that goes through), no write or one that lands corrupt or short, and
// a run of six or twelve failing reads, or one of six and three reads on one of three more.
class SectorWriteBackReadAgainSweep : public WriteBackSweep {};
TEST_P(SectorWriteBackReadAgainSweep, EverySectorIsLeftOldOrNewOrSaid) {
    const int last_start = b().vendor == std::string("sonix") ? 12 : 14;  // the write-backs' checks lie before
    std::vector<std::string> read_runs;
    for (int r = 3; r <= last_start; ++r) {
        read_runs.push_back(fault_run("read", r, 6));
        read_runs.push_back(fault_run("read", r, 12));
        read_runs.push_back(fault_run("read", r, 6) + "," + calls(r + 9, 3));
    }
    std::vector<std::vector<std::string>> cases;
    for (const char *tries : {"write", "erase", "short_erase"})
        for (int at = 1; at <= 2; ++at)
            for (bool later : {false, true}) {
                const std::string failing = fault_run(tries, at, 3) + (later ? "," + calls(at + 4, 2) : "");
                for (const char *bad : {"", "corrupt_write 1", "corrupt_write 3", "short_write 1", "short_write 3"})
                    for (const auto &reads : read_runs) {
                        cases.push_back({failing, reads});
                        if (*bad) cases.back().push_back(std::string("fault ") + bad);
                    }
            }
    Reached reached;
    sweep(cases, reached);
    // It reaches write-backs read again and found wanting, and ones left as written.
    EXPECT_GT(reached.written_again, 0u);
    EXPECT_GT(reached.unconfirmed, 0u);
}
INSTANTIATE_TEST_SUITE_P(TwoSectors, SectorWriteBackReadAgainSweep,
                         ::testing::Values(Save{&kSonix, 4097}, Save{&kSunplus, 4097}, Save{&kSonix, 8192},
                                           Save{&kSunplus, 8192}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });

// Two-sector saves with at most four failing put calls: one or two kinds of erase or write fault,
// each failing a run of calls, with or without the three reads of the first sector's check
// failing; the camera takes writes throughout. Whatever the save returns, every sector is left
// with its previous or its new content and the flash around them is untouched; a save that
// returns its length holds the whole new blob, and one that returns -1 does not.
class SectorSweep : public SectorSave {};
TEST_P(SectorSweep, EverySectorIsLeftOldOrNew) {
    auto calls = clean_calls();
    size_t first_check = 0;  // the first read after the first write, counted from 1
    for (size_t i = 0, reads = 0, written = 0; i < calls.size() && !first_check; ++i) {
        written |= starts_with(calls[i], b().write_call);
        if (starts_with(calls[i], b().read_call) && ++reads && written) first_check = reads;
    }
    ASSERT_GT(first_check, 0u);
    const std::string check_unread =
        "fault read " + std::to_string(first_check) + "-" + std::to_string(first_check + 2);

    const char *const kinds[] = {"write", "short_write", "corrupt_write", "erase", "short_erase"};
    auto run = [](const char *kind, int start, int length) {
        return "fault " + std::string(kind) + " " + std::to_string(start) + "-" + std::to_string(start + length - 1);
    };
    std::vector<std::vector<std::string>> cases;
    for (size_t k = 0; k < 5; ++k)
        for (int s = 1; s <= 6; ++s)
            for (int r = 1; r <= 4; ++r) cases.push_back({run(kinds[k], s, r)});
    for (size_t k1 = 0; k1 < 5; ++k1)
        for (size_t k2 = k1 + 1; k2 < 5; ++k2)
            for (int s1 = 1; s1 <= 6; ++s1)
                for (int s2 = 1; s2 <= 6; ++s2)
                    for (int r1 = 1; r1 <= 3; ++r1)
                        for (int r2 = 1; r1 + r2 <= 4; ++r2) cases.push_back({run(kinds[k1], s1, r1), run(kinds[k2], s2, r2)});

    const uint32_t sectors_at = b().blob_addr, sectors_end = b().blob_addr + 2 * 4096;
    ASSERT_GT(b().blob_addr + len(), sectors_at + 4096);
    Rig rig;
    const auto before = prepare(rig, {});
    auto expected = before;
    auto data = blob();
    std::copy(data.begin(), data.end(), expected.begin() + b().blob_addr);
    size_t torn = 0;
    for (bool unread : {false, true}) {
        for (auto faults : cases) {
            if (unread) faults.push_back(check_unread);
            std::string what;
            for (const auto &f : faults) what += f + "; ";
            int32_t rc = 0;
            const std::string err = sweep_save(rig, before, faults, rc);
            auto after = rig.flash(b().vendor, b().serial);

            bool all_new = true;
            for (uint32_t at = sectors_at; at < sectors_end; at += 4096) {
                const bool is_old = std::equal(after.begin() + at, after.begin() + at + 4096, before.begin() + at);
                const bool is_new = std::equal(after.begin() + at, after.begin() + at + 4096, expected.begin() + at);
                ASSERT_TRUE(is_old || is_new) << what << "sector at 0x" << std::hex << at << " is neither\n" << err;
                all_new = all_new && is_new;
            }
            ASSERT_TRUE(std::equal(after.begin(), after.begin() + sectors_at, before.begin()) &&
                        std::equal(after.begin() + sectors_end, after.end(), before.begin() + sectors_end))
                << what << "flash outside the blob's sectors changed";
            ASSERT_TRUE(rc == (int32_t)len() || rc == -1) << what;
            if (rc == (int32_t)len())
                ASSERT_TRUE(all_new) << what << "saved, but not the whole new blob\n" << err;
            else
                ASSERT_FALSE(all_new) << what << "failed, but the whole new blob is stored\n" << err;
            torn += rc == -1 && !std::equal(after.begin() + sectors_at, after.begin() + sectors_at + 4096,
                                            before.begin() + sectors_at);
        }
    }
    // The sweep reaches the torn blob: a first sector stored and a second one that could not be.
    EXPECT_GT(torn, 0u);
}
INSTANTIATE_TEST_SUITE_P(TwoSectors, SectorSweep,
                         ::testing::Values(Save{&kSonix, 8192}, Save{&kSunplus, 8192}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });

INSTANTIATE_TEST_SUITE_P(Backends, SectorWriteFault,
                         ::testing::Values(Save{&kSonix, 1}, Save{&kSonix, 100}, Save{&kSonix, 4096},
                                           Save{&kSonix, 4097}, Save{&kSonix, 8192}, Save{&kSunplus, 1},
                                           Save{&kSunplus, 100}, Save{&kSunplus, 4096}, Save{&kSunplus, 4097},
                                           Save{&kSunplus, 8192}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });

INSTANTIATE_TEST_SUITE_P(Backends, SectorSave,
                         ::testing::Values(Save{&kSonix, 100}, Save{&kSonix, 5000}, Save{&kSonix, 8192},
                                           Save{&kSunplus, 100}, Save{&kSunplus, 5000}, Save{&kSunplus, 8192}),
                         [](const auto &info) {
                             return std::string(info.param.backend->vendor) + std::to_string(info.param.len);
                         });
}  // namespace
