// The font file check on a small TrueType font built here: the whole file loads, every shorter
// copy is refused, and damaged tables and glyphs are refused with a reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "quiltra/font_check_core.hpp"

namespace fc = quiltra::font_check;
using Bytes = std::vector<uint8_t>;

namespace {

// Writes v big-endian, as TrueType stores it, and keeps only its low 16 bits; for example, 0x1234
// appends 0x12 then 0x34.
void put16(Bytes& b, unsigned v) {
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}
// High half first, so 0x00010000 becomes the bytes 00 01 00 00.
void put32(Bytes& b, uint32_t v) {
    put16(b, v >> 16);
    put16(b, v & 0xFFFF);
}
// Overwrites two bytes in place, big-endian; at + 1 must lie inside b.
void set16(Bytes& b, size_t at, unsigned v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}

// One glyph (a triangle) for 'A', glyph 0 empty; short glyph locations.
struct TinyFont {
    // std::map keeps the tags sorted, so file() lays out cmap, glyf, head, hhea, hmtx, loca and
    // maxp in that order.
    std::map<std::string, Bytes> tables;
    // Filled by file(); the damage tests add their offset inside a table to this.
    std::map<std::string, size_t> at;  // offset of each table in the file

    TinyFont() {
        Bytes glyf;
        // Header: contour count, then xMin, yMin, xMax, yMax.
        put16(glyf, 1);                       // one contour
        put16(glyf, 0); put16(glyf, 0); put16(glyf, 100); put16(glyf, 100);  // box
        put16(glyf, 2);                       // last point of the contour
        put16(glyf, 0);                       // no instructions
        for (int i = 0; i < 3; ++i) glyf.push_back(1);  // on-curve, long coordinates
        // Coordinates are deltas: x 0, +100, -50 and y 0, 0, +100 give the points (0,0), (100,0)
        // and (50,100), inside the 0..100 box.
        for (int v : {0, 100, -50}) put16(glyf, unsigned(v) & 0xFFFF);
        for (int v : {0, 0, 100}) put16(glyf, unsigned(v) & 0xFFFF);
        while (glyf.size() % 2) glyf.push_back(0);
        tables["glyf"] = glyf;
        Bytes loca;
        // Glyph 0 spans bytes 0..0, and glyph 1 spans 0..30, stored as 15.
        put16(loca, 0); put16(loca, 0); put16(loca, unsigned(glyf.size() / 2));
        tables["loca"] = loca;
        Bytes head(54, 0);
        set16(head, 18, 1000);  // units per em
        tables["head"] = head;  // index to location format 0 at 50
        Bytes hhea(36, 0);
        // Ascent 800 at offset 4, descent -200 at 6, and two horizontal metrics at 34, matching
        // the two advance and side-bearing pairs in hmtx.
        set16(hhea, 4, 800);
        set16(hhea, 6, unsigned(-200) & 0xFFFF);
        set16(hhea, 34, 2);
        tables["hhea"] = hhea;
        Bytes hmtx;
        put16(hmtx, 500); put16(hmtx, 0); put16(hmtx, 600); put16(hmtx, 0);
        tables["hmtx"] = hmtx;
        Bytes maxp(6, 0);
        // Glyph count 2 at offset 4.
        set16(maxp, 4, 2);
        tables["maxp"] = maxp;
        Bytes cmap;
        // The single record points at offset 12, right after the 4-byte header and the 8-byte
        // record.
        put16(cmap, 0); put16(cmap, 1);               // version, one record
        put16(cmap, 3); put16(cmap, 1); put32(cmap, 12);  // Windows Unicode BMP
        // format 4 with two segments: 'A' -> 1, and the closing 0xFFFF segment
        put16(cmap, 4); put16(cmap, 32); put16(cmap, 0);
        // Length 32 is 14 header bytes plus two end codes, a pad word, two start codes, two deltas
        // and two range offsets, each two bytes; the segment count times two is 4.
        put16(cmap, 4); put16(cmap, 4); put16(cmap, 1); put16(cmap, 0);
        put16(cmap, 'A'); put16(cmap, 0xFFFF); put16(cmap, 0);
        put16(cmap, 'A'); put16(cmap, 0xFFFF);
        // The delta 1 - 'A' wraps mod 65536, so 'A' (65) plus the delta gives glyph 1.
        put16(cmap, unsigned(1 - 'A') & 0xFFFF); put16(cmap, 1);
        put16(cmap, 0); put16(cmap, 0);
        tables["cmap"] = cmap;
    }

    // Writes the offset table and one 16-byte directory entry per table with zero checksums, then
    // each table's bytes at the offset its entry names.
    Bytes file() {
        Bytes out;
        put32(out, 0x00010000);
        put16(out, unsigned(tables.size()));
        put16(out, 0); put16(out, 0); put16(out, 0);
        // With seven tables the data starts at 12 + 16 * 7 = 124.
        size_t offset = 12 + 16 * tables.size();
        for (auto& [tag, data] : tables) {
            out.insert(out.end(), tag.begin(), tag.end());
            put32(out, 0);
            put32(out, uint32_t(offset));
            put32(out, uint32_t(data.size()));
            at[tag] = offset;
            // Rounds up to a multiple of 4 (30 becomes 32); the second loop pads with zeros to the
            // same boundaries and walks the map in the same order, so offsets and data agree.
            offset += (data.size() + 3) & ~size_t(3);
        }
        for (auto& [tag, data] : tables) {
            out.insert(out.end(), data.begin(), data.end());
            while (out.size() % 4) out.push_back(0);
        }
        return out;
    }
};

const std::vector<uint32_t> kLatin = {0x20, 0xFF, 0};

// An empty string means the font was accepted; any other text is the reason it was refused.
std::string problem(const Bytes& b) { return fc::font_problem(b.data(), b.size(), kLatin); }

}  // namespace

TEST(FontCheck, TheWholeFileLoads) {
    TinyFont f;
    EXPECT_EQ(problem(f.file()), "");
}

TEST(FontCheck, EveryTruncationIsRefused) {
    TinyFont f;
    const Bytes whole = f.file();
    // The end is taken from unpadded sizes, so cuts inside the last table's trailing padding are
    // not tried, since every table is still whole there.
    size_t last_table_end = 0;
    for (auto& [tag, off] : f.at) last_table_end = std::max(last_table_end, off + f.tables[tag].size());
    for (size_t n = 0; n < last_table_end; ++n) {
        const Bytes cut(whole.begin(), whole.begin() + long(n));
        EXPECT_NE(problem(cut), "") << n << " bytes";
    }
}

// One big-endian 16-bit write at offset inside table, plus text the refusal reason must contain.
struct Damage {
    const char* name;
    const char* table;
    size_t offset;
    unsigned value;
    const char* reason;
};

class Damaged : public ::testing::TestWithParam<Damage> {};

TEST_P(Damaged, IsRefusedWithAReason) {
    const Damage& c = GetParam();
    TinyFont f;
    Bytes b = f.file();
    set16(b, f.at[c.table] + c.offset, c.value);
    EXPECT_NE(problem(b).find(c.reason), std::string::npos) << problem(b);
}

// loca offset 2 is glyph 1's start, and 0x7000 words is 0xE000 bytes. glyf offset 2 is xMin, and
// 200 exceeds xMax 100. cmap offset 10 is the low half of the subtable offset, and 12 is the
// subtable format. hhea offset 6 sets the descent to 800, equal to the ascent. glyf offset 10 ends
// the contour at point 65535.
INSTANTIATE_TEST_SUITE_P(
    Table, Damaged,
    ::testing::Values(
        Damage{"glyph_past_the_end", "loca", 2, 0x7000, "outside the file"},
        Damage{"many_contours", "glyf", 0, 0x7FFF, "outside the file"},
        Damage{"inverted_box", "glyf", 2, 200, "inverted bounding box"},
        Damage{"far_character_map", "cmap", 10, 0x7FFF, "outside the file"},
        Damage{"unknown_character_map", "cmap", 12, 2, "format 2"},
        Damage{"no_height", "hhea", 6, 800, "ascent is not above its descent"},
        Damage{"contour_ends_out_of_order", "glyf", 10, 0xFFFF, "outside the file"}),
    [](const auto& info) { return std::string(info.param.name); });

// A composite glyph (contour count -1) whose one part is glyph 1 itself; it is 18 bytes long, so
// glyph 1's end in loca at offset 4 becomes 9 words, while its start stays 0.
TEST(FontCheck, ACompositeThatContainsItselfIsRefused) {
    TinyFont f;
    Bytes g;
    put16(g, unsigned(-1) & 0xFFFF);
    for (int i = 0; i < 4; ++i) put16(g, 0);
    put16(g, 2 | 1);  // offsets as words, no further part
    put16(g, 1);      // part: glyph 1, which is this glyph
    put16(g, 0); put16(g, 0);
    f.tables["glyf"] = g;
    set16(f.tables["loca"], 4, unsigned(g.size() / 2));
    EXPECT_NE(problem(f.file()).find("contains itself"), std::string::npos);
}

// An empty buffer, 4 KiB of one repeated byte, a header that claims 0xFFFF tables but stops after
// six bytes, and a path under /nonexistent must each be refused.
TEST(FontCheck, JunkAndEmptyFilesAreRefused) {
    EXPECT_NE(problem(Bytes{}), "");
    EXPECT_NE(problem(Bytes(4096, 0xA5)).find("not a TrueType or OpenType font"), std::string::npos);
    Bytes header_only = {0, 1, 0, 0, 0xFF, 0xFF};
    EXPECT_NE(problem(header_only), "");
    EXPECT_NE(fc::font_file_problem("/nonexistent/font.ttf", kLatin), "");
}
