// The loader's reads, in its order and with its integer types, each one checked. Where the
// loader itself stops on a failed assertion (an IM_ASSERT that throws) the file is refused
// here too, so that a half-built atlas is never left behind.
//
// Index
//  [SECTION] Checked reads
//  [SECTION] Tables and character map
//  [SECTION] TrueType outlines
//  [SECTION] CFF outlines
//  [SECTION] Entry points
#include "quiltra/font_check_core.hpp"

#include <cstring>
#include <fstream>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace quiltra::font_check {
namespace {

//-----------------------------------------------------------------------------
// [SECTION] Checked reads
//-----------------------------------------------------------------------------

struct Refused {
    std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }

// check refuses anything longer before reading, so every in-file offset fits the int32_t values
// that the reads below copy from the loader.
constexpr int64_t kMaxFile = 0x7FFFFFFF;     // the loader keeps offsets in ints
// init gives cff_all this size whatever the CFF table's real length, so CFF reads are bounded by
// the file and not by the table.
constexpr int64_t kCffView = 512LL << 20;    // how far the loader lets its CFF reads run
// shape refuses once depth passes this, so a chain of 33 nested parts is accepted and 34 is not.
constexpr int kMaxComponentDepth = 32;       // composite glyphs nest one or two levels in practice
// outline refuses a glyph once the vertex or parse totals summed over its parts pass these limits.
constexpr int64_t kMaxGlyphVertices = 1 << 24;
constexpr int64_t kMaxGlyphParses = 1 << 16;

// A big-endian view of the whole file in which every read first goes through need, so no read can
// leave the buffer.
struct Bytes {
    const uint8_t* p = nullptr;
    int64_t n = 0;

    // Written as off > n - len so that off + len is never formed: with n = 100, off = 98 and len =
    // 4, 98 > 96 refuses, and a negative offset or length also refuses.
    void need(int64_t off, int64_t len, const char* what) const {
        if (off < 0 || len < 0 || off > n - len)
            refuse(std::string(what) + " lies outside the file (byte " + std::to_string(off) + " of " +
                   std::to_string(n) + "): the file is truncated or damaged");
    }
    uint8_t u8(int64_t o, const char* what) const {
        need(o, 1, what);
        return p[o];
    }
    uint16_t u16(int64_t o, const char* what) const {
        need(o, 2, what);
        // Most significant byte first: bytes 0x01 0x02 give 258.
        return uint16_t(p[o] << 8 | p[o + 1]);
    }
    // Reinterprets the 16 bits as signed, so 0xFFFF gives -1.
    int16_t i16(int64_t o, const char* what) const { return int16_t(u16(o, what)); }
    uint32_t u32(int64_t o, const char* what) const {
        need(o, 4, what);
        return uint32_t(p[o]) << 24 | uint32_t(p[o + 1]) << 16 | uint32_t(p[o + 2]) << 8 | uint32_t(p[o + 3]);
    }
    bool tag(int64_t o, const char* t, const char* what) const {
        need(o, 4, what);
        // Compares four raw bytes, so the tag needs no terminator and a tag with trailing spaces
        // must spell them.
        return std::memcmp(p + o, t, 4) == 0;
    }
};

// The loader's view of part of the CFF table: reads past `size` give 0, offsets past it fail
// an assertion. `size` may reach past the end of the file; reading there is the fault.
struct Buf {
    // base is the file offset where the view starts, size its length and cursor the read position
    // relative to base.
    int64_t base = 0, size = 0, cursor = 0;
};

//-----------------------------------------------------------------------------
// [SECTION] Tables and character map
//-----------------------------------------------------------------------------

struct Font {
    Bytes d;
    int64_t start = 0;
    // Absolute file offsets of the tables, with 0 standing for a table the directory does not
    // list.
    int64_t cmap = 0, loca = 0, head = 0, glyf = 0, hhea = 0, hmtx = 0;
    // Taken from 'maxp', or 0xffff when there is no 'maxp'; glyf_offset treats any id at or above
    // it as empty.
    int num_glyphs = 0;
    // Absolute offset of the chosen Unicode subtable of 'cmap'; glyph_index reads only from here.
    int64_t index_map = 0;
    int loc_format = 0;
    bool cff = false;
    // Filled by Cff::init only when the font has no 'glyf' table.
    Buf cff_all, charstrings, gsubrs, subrs, fontdicts, fdselect;

    // Offset of the first table with this tag, 0 when there is none.
    int64_t table(const char* tag) const {
        // The table count sits at start + 4 and the 16-byte records start at start + 12; the whole
        // directory is checked once before it is scanned.
        const int64_t count = d.u16(start + 4, "the table directory");
        d.need(start + 12, 16 * count, "the table directory");
        for (int64_t i = 0; i < count; ++i) {
            const int64_t loc = start + 12 + 16 * i;
            // Each record holds its tag first, its offset at +8 and its length at +12.
            if (!d.tag(loc, tag, "the table directory")) continue;
            const int64_t off = d.u32(loc + 8, "the table directory");
            // The temporary string lives until the end of the full expression, so its c_str()
            // stays valid while need runs.
            d.need(off, d.u32(loc + 12, "the table directory"), (std::string("the '") + tag + "' table").c_str());
            return off;
        }
        // Callers test the result with ! and so treat 0 as a missing table.
        return 0;
    }

    int glyph_index(uint32_t cp) const;
};

// Returns the file offset of the chosen font's offset table: 0 for a single font, the collection's
// entry for index otherwise.
int64_t font_offset(const Bytes& d, int index) {
    d.need(0, 4, "the file header");
    const uint8_t* h = d.p;
    // Matches the first four bytes against the accepted single-font signatures.
    const bool font = (h[0] == '1' && h[1] == 0 && h[2] == 0 && h[3] == 0) || std::memcmp(h, "typ1", 4) == 0 ||
                      std::memcmp(h, "OTTO", 4) == 0 || (h[0] == 0 && h[1] == 1 && h[2] == 0 && h[3] == 0) ||
                      std::memcmp(h, "true", 4) == 0;
    if (font) {
        // A nonzero index on a single font is refused rather than quietly ignored.
        if (index != 0) refuse("the file holds one font, not a collection");
        return 0;
    }
    if (std::memcmp(h, "ttcf", 4) == 0) {
        const uint32_t v = d.u32(4, "the collection header");
        // Only these two collection versions are read; any other one falls through to the final
        // refusal.
        if (v == 0x00010000 || v == 0x00020000) {
            // The font count sits at byte 8; with a count of 3, indices 0 to 2 are accepted.
            if (index < 0 || index >= int32_t(d.u32(8, "the collection header")))
                refuse("the font collection holds no font number " + std::to_string(index));
            // The per-font offsets start at byte 12, four bytes each: index 2 reads byte 20.
            const int64_t off = d.u32(12 + int64_t(index) * 4, "the collection header");
            // The 12 header bytes that table reads before its directory records.
            d.need(off, 12, "a font of the collection");
            return off;
        }
    }
    refuse("this is not a TrueType or OpenType font file");
}

// Maps a code point to a glyph id through the subtable at index_map, returning 0 when unmapped;
// only formats 0, 6, 4, 12 and 13 are read and any other format is refused.
int Font::glyph_index(uint32_t cp) const {
    const int64_t im = index_map;
    const uint16_t format = d.u16(im, "the character map");
    const char* cm = "the character map";
    if (format == 0) {
        // Format 0: the length sits at +2 and the glyph bytes start at +6, so there are bytes - 6
        // entries; cp 65 with length 262 reads im + 71.
        const int32_t bytes = d.u16(im + 2, cm);
        if (int64_t(cp) < bytes - 6) return d.u8(im + 6 + cp, cm);
        return 0;
    }
    if (format == 6) {
        // Format 6: a first code and a count, then one u16 per code; cp = first + 3 reads im + 16.
        const uint32_t first = d.u16(im + 6, cm), count = d.u16(im + 8, cm);
        if (cp >= first && cp < first + count) return d.u16(im + 10 + int64_t(cp - first) * 2, cm);
        return 0;
    }
    if (format == 4) {
        // The loader's binary search over the end codes at im + 14, done in byte offsets; the
        // segment count and the search fields are stored doubled, hence the halving.
        const uint16_t segcount = d.u16(im + 6, cm) >> 1;
        uint16_t search_range = d.u16(im + 8, cm) >> 1;
        uint16_t entry_selector = d.u16(im + 10, cm);
        const uint16_t range_shift = d.u16(im + 12, cm) >> 1;
        const uint32_t end_count = uint32_t(im + 14);
        uint32_t search = end_count;
        if (cp > 0xffff) return 0;
        // A code point at or above the end code at the rangeShift entry starts the search in the
        // upper part.
        if (cp >= d.u16(int64_t(search) + range_shift * 2, cm)) search += range_shift * 2;
        search -= 2;
        while (entry_selector) {
            search_range >>= 1;
            const uint16_t end = d.u16(int64_t(search) + search_range * 2, cm);
            if (cp > end) search += search_range * 2;
            --entry_selector;
            if (search_range == 0) break;  // the rest of the loop reads this same place again
        }
        search += 2;
        // The segment number is the byte distance from the start of the end codes, halved.
        const uint16_t item = uint16_t((search - end_count) >> 1);
        // The start codes follow the end codes (segcount * 2 bytes) after a 2-byte pad.
        const uint16_t start = d.u16(im + 14 + segcount * 2 + 2 + 2 * item, cm);
        const uint16_t last = d.u16(int64_t(end_count) + 2 * item, cm);
        if (cp < start || cp > last) return 0;
        const uint16_t offset = d.u16(im + 14 + segcount * 6 + 2 + 2 * item, cm);
        // A zero range offset maps by delta, wrapped to 16 bits by the cast: cp 0x41 with delta
        // -29 gives 36.
        if (offset == 0) return uint16_t(int(cp) + d.i16(im + 14 + segcount * 4 + 2 + 2 * item, cm));
        // Otherwise the range offset counts from its own entry, and 2 * (cp - start) steps into
        // the glyph array.
        return d.u16(offset + int64_t(cp - start) * 2 + im + 14 + segcount * 6 + 2 + 2 * item, cm);
    }
    if (format == 12 || format == 13) {
        // The group count sits at +12; 12-byte groups of first code, last code and glyph follow
        // from +16, in the order the binary search below needs.
        const uint32_t groups = d.u32(im + 12, cm);
        int32_t low = 0, high = int32_t(groups);
        while (low < high) {
            const int32_t mid = low + ((high - low) >> 1);
            const uint32_t first = d.u32(im + 16 + int64_t(mid) * 12, cm);
            const uint32_t last = d.u32(im + 16 + int64_t(mid) * 12 + 4, cm);
            if (cp < first) {
                high = mid;
            } else if (cp > last) {
                low = mid + 1;
            } else {
                const uint32_t glyph = d.u32(im + 16 + int64_t(mid) * 12 + 8, cm);
                // Group 0x4E00..0x4E10 with glyph 500: cp 0x4E02 gives 502 in format 12, 500 in
                // format 13.
                return int(format == 12 ? glyph + cp - first : glyph);
            }
        }
        return 0;
    }
    refuse("the character map has format " + std::to_string(format) + ", which cannot be read");
}

//-----------------------------------------------------------------------------
// [SECTION] TrueType outlines
//-----------------------------------------------------------------------------

class Outlines {
public:
    explicit Outlines(const Font& f) : f_(f) {}

    // Returns the glyph's file offset, or -1 for an id past num_glyphs, an unknown location
    // format, or an empty glyph whose two locations match; format 0 stores halved offsets, so a
    // stored 50 means glyf + 100.
    int64_t glyf_offset(int g) const {
        const Bytes& d = f_.d;
        if (g >= f_.num_glyphs) return -1;
        if (f_.loc_format >= 2) return -1;
        int32_t g1, g2;
        if (f_.loc_format == 0) {
            g1 = int32_t(f_.glyf + d.u16(f_.loca + int64_t(g) * 2, "the glyph locations") * 2);
            g2 = int32_t(f_.glyf + d.u16(f_.loca + int64_t(g) * 2 + 2, "the glyph locations") * 2);
        } else {
            g1 = int32_t(uint32_t(f_.glyf) + d.u32(f_.loca + int64_t(g) * 4, "the glyph locations"));
            g2 = int32_t(uint32_t(f_.glyf) + d.u32(f_.loca + int64_t(g) * 4 + 4, "the glyph locations"));
        }
        return g1 == g2 ? -1 : g1;
    }

    // What the atlas build reads of one glyph: its box, its metrics and its outline.
    void glyph(int g) {
        // Each glyph id is checked once, however many code points map to it.
        if (!seen_.insert(g).second) return;
        const Bytes& d = f_.d;
        // Glyphs below the long-metric count have a 4-byte record; later ones reuse the last
        // advance and read a 2-byte bearing after the long records: with 10 long records and g =
        // 12, hmtx + 36 and hmtx + 44.
        const uint16_t long_metrics = d.u16(f_.hhea + 34, "the horizontal header");
        if (g < long_metrics) {
            d.need(f_.hmtx + 4 * int64_t(g), 4, "the horizontal metrics");
        } else {
            d.need(f_.hmtx + 4 * (int64_t(long_metrics) - 1), 2, "the horizontal metrics");
            d.need(f_.hmtx + 4 * int64_t(long_metrics) + 2 * (int64_t(g) - long_metrics), 2, "the horizontal metrics");
        }
        if (f_.cff) return;  // boxes and outlines come from the charstring, checked with the CFF table
        const int64_t at = glyf_offset(g);
        if (at >= 0) {
            // The 10-byte header holds the contour count and the box; a minimum above its maximum
            // on either axis is refused.
            d.need(at, 10, "a glyph header");
            if (d.i16(at + 2, "") > d.i16(at + 6, "") || d.i16(at + 4, "") > d.i16(at + 8, ""))
                refuse("glyph " + std::to_string(g) + " has an inverted bounding box");
        }
        shape(g, 0);
    }

private:
    // The loader's outline of glyph g: how many vertices it makes and how many times it parses
    // a glyph for it (it parses a shared part once per use, so nesting multiplies the work).
    struct Shape {
        // parses starts at 1, counting this glyph's own parse.
        int64_t vertices = 0, parses = 1;
        bool done = false;
    };

    Shape shape(int g, int depth) {
        // counts_ serves both as a memo and as cycle detection: an entry not yet done is on the
        // chain being followed.
        auto known = counts_.find(g);
        if (known != counts_.end()) {
            if (!known->second.done) refuse("composite glyph " + std::to_string(g) + " contains itself");
            return known->second;
        }
        if (depth > kMaxComponentDepth) refuse("composite glyphs are nested too deeply");
        // The placeholder goes in before recursing, so a part that leads back to g finds it
        // unfinished.
        counts_[g] = Shape{};
        const Shape s = outline(g, depth);
        counts_[g] = s;
        return s;
    }

    Shape outline(int g, int depth) {
        const Bytes& d = f_.d;
        const char* gd = "glyph data";
        Shape out;
        out.done = true;
        const int64_t at = glyf_offset(g);
        if (at < 0) return out;
        // A negative contour count marks a composite, a positive one a simple glyph, and zero no
        // outline.
        const int16_t contours = d.i16(at, gd);
        if (contours > 0) out.vertices = simple(at, contours);
        if (contours >= 0) return out;
        // Components follow the 10-byte header: flags and part id, then arguments and an optional
        // transform.
        int64_t comp = at + 10;
        for (bool more = true; more;) {
            const uint16_t flags = d.u16(comp, gd);
            const uint16_t part = d.u16(comp + 2, gd);
            comp += 4;
            if (!(flags & 2)) refuse("composite glyph " + std::to_string(g) + " places a part by point numbers");
            // Arguments take 4 bytes when flag bit 1 is set, else 2.
            comp += (flags & 1) ? 4 : 2;
            // The transform takes 2, 4 or 8 bytes according to which of three flags is set, the
            // first one listed winning.
            if (flags & (1 << 3)) comp += 2;
            else if (flags & (1 << 6)) comp += 4;
            else if (flags & (1 << 7)) comp += 8;
            // The component record read so far must lie in the file before its part is followed.
            d.need(at, comp - at, gd);
            const Shape p = shape(part, depth + 1);
            // A part counts every time it is used: one of 1000 vertices used by three components
            // adds 3000 vertices and 3 parses.
            out.vertices += p.vertices;
            out.parses += p.parses;
            if (out.vertices > kMaxGlyphVertices || out.parses > kMaxGlyphParses)
                refuse("glyph " + std::to_string(g) + " is built of too many parts");
            // Further components follow only while this flag bit is set.
            more = (flags & (1 << 5)) != 0;
        }
        return out;
    }

    // Counts the vertices the loader makes from a simple glyph, checking each byte it would read.
    int64_t simple(int64_t at, int contours) {
        const Bytes& d = f_.d;
        const char* gd = "glyph data";
        const int64_t ends = at + 10;
        // The instruction length follows the contour end points, and the point data follows the
        // instructions.
        const int64_t ins = d.u16(ends + contours * 2, gd);
        int64_t points = ends + contours * 2 + 2 + ins;
        // The point count is the last end point plus one; m leaves two extra slots per contour,
        // and the flags start at off: with 2 contours and a last end of 9, n = 10, m = 14 and the
        // flags sit in 4..13.
        const int64_t n = 1 + int64_t(d.u16(ends + contours * 2 - 2, gd));
        const int64_t m = n + 2 * int64_t(contours);
        const int64_t off = m - n;
        // The loader keeps the raw flags at the back of its vertex array and writes the outline
        // from the front; `type` mirrors that array, since the writes can reach the flags.
        type_.assign(size_t(m), 0);
        uint8_t flags = 0, repeat = 0;
        for (int64_t i = 0; i < n; ++i) {
            if (repeat == 0) {
                // A flag with bit 8 set is followed by a count of the next points that reuse it.
                flags = d.u8(points++, gd);
                if (flags & 8) repeat = d.u8(points++, gd);
            } else {
                --repeat;
            }
            type_[size_t(off + i)] = flags;
        }
        // Pass 0 covers x and pass 1 y: a short coordinate takes 1 byte, a repeated long one none,
        // any other 2; only bounds are checked, since the values are not needed.
        for (int pass = 0; pass < 2; ++pass) {
            const uint8_t short_bit = pass == 0 ? 2 : 4, same_bit = pass == 0 ? 16 : 32;
            for (int64_t i = 0; i < n; ++i) {
                const uint8_t fl = type_[size_t(off + i)];
                if (fl & short_bit) {
                    d.need(points++, 1, gd);
                } else if (!(fl & same_bit)) {
                    d.need(points, 2, gd);
                    points += 2;
                }
            }
        }
        // nv counts the vertices written, next_move is the point that starts the next contour, and
        // j is the contour being read.
        int64_t nv = 0, next_move = 0, j = 0;
        bool was_off = false, start_off = false;
        // Vertex types are written from the front of the mirror; passing m would overrun the
        // loader's buffer, so it is refused here.
        auto put = [&](uint8_t t) {
            if (nv >= m) refuse("a glyph outline does not fit the loader's buffer");
            type_[size_t(nv++)] = t;
        };
        // Ending a contour that started off-curve takes one or two closing curves, depending on
        // whether the last point was off-curve too.
        auto close = [&] {
            if (start_off) {
                if (was_off) put(3);
                put(3);
            } else {
                put(was_off ? 3 : 2);
            }
        };
        for (int64_t i = 0; i < n; ++i) {
            const uint8_t fl = type_[size_t(off + i)];
            if (next_move == i) {
                if (i != 0) close();
                start_off = !(fl & 1);
                if (start_off) {
                    // An off-curve start looks at the next point; when that one is on-curve, it
                    // becomes the start and is skipped.
                    if (off + i + 1 >= m) refuse("a glyph outline ends inside a curve");
                    if (type_[size_t(off + i + 1)] & 1) ++i;
                }
                put(1);
                was_off = false;
                // The next contour starts just after this contour's end point.
                next_move = 1 + int64_t(d.u16(ends + j * 2, gd));
                ++j;
            } else if (!(fl & 1)) {
                // Two off-curve points in a row make an implied curve vertex between them.
                if (was_off) put(3);
                was_off = true;
            } else {
                put(was_off ? 3 : 2);
                was_off = false;
            }
        }
        close();
        return nv;
    }

    const Font& f_;
    std::unordered_set<int> seen_;
    std::unordered_map<int, Shape> counts_;
    std::vector<uint8_t> type_;
};

//-----------------------------------------------------------------------------
// [SECTION] CFF outlines
//-----------------------------------------------------------------------------

class Cff {
public:
    explicit Cff(const Bytes& d) : d_(d) {}

    // Like the loader, reading past the view gives 0; only a read inside the view but outside the
    // file is refused, by u8.
    uint8_t get8(Buf& b) const {
        if (b.cursor >= b.size) return 0;
        return d_.u8(b.base + b.cursor++, "the CFF table");
    }
    uint8_t peek8(const Buf& b) const {
        if (b.cursor >= b.size) return 0;
        return d_.u8(b.base + b.cursor, "the CFF table");
    }
    // Seeking exactly to the end is allowed; beyond it, or below 0, is refused.
    void seek(Buf& b, int64_t o) const {
        if (o > b.size || o < 0) refuse("an offset in the CFF table is out of range");
        b.cursor = o;
    }
    void skip(Buf& b, int64_t o) const { seek(b, b.cursor + o); }
    // Reads n bytes most significant first, each past the view's end read as 0.
    uint32_t get(Buf& b, int n) const {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) v = (v << 8) | get8(b);
        return v;
    }
    static Buf range(const Buf& b, int64_t o, int64_t s) {
        // A range out of bounds comes back empty rather than refused, as in the loader; reads from
        // it then give 0.
        if (o < 0 || s < 0 || o > b.size || s > b.size - o) return Buf{};
        return Buf{b.base + o, s, 0};
    }
    // A range that later reads use unchecked by the loader: all of it must be in the file.
    Buf held(Buf r) const {
        d_.need(r.base, r.size, "part of the CFF table");
        return r;
    }
    // Walks an INDEX: a count, an offset size, count + 1 offsets, then the data, whose length is
    // the last offset minus 1; with count 2, offset size 1 and offsets 1, 4, 9, it skips two
    // offsets, reads 9 and skips 8 bytes. A zero count is just the 2-byte count.
    Buf index(Buf& b) const {
        const int64_t start = b.cursor;
        const uint32_t count = get(b, 2);
        if (count) {
            const int offsize = get8(b);
            if (offsize < 1 || offsize > 4) refuse("a CFF index has a bad offset size");
            skip(b, int64_t(offsize) * count);
            skip(b, int32_t(get(b, offsize) - 1));
        }
        return held(range(b, start, b.cursor - start));
    }
    int64_t integer(Buf& b) const {
        const int b0 = get8(b);
        // Operand encodings: 139 gives 0, 247 then 0 gives 108, 251 then 0 gives -108.
        if (b0 >= 32 && b0 <= 246) return b0 - 139;
        if (b0 >= 247 && b0 <= 250) return (b0 - 247) * 256 + get8(b) + 108;
        if (b0 >= 251 && b0 <= 254) return -(b0 - 251) * 256 - get8(b) - 108;
        if (b0 == 28) return get(b, 2);
        if (b0 == 29) return get(b, 4);
        refuse("a CFF dictionary holds a bad operand");
    }
    void skip_operand(Buf& b) const {
        const int b0 = peek8(b);
        if (b0 < 28) refuse("a CFF dictionary holds a bad operand");
        // A real operand is scanned nibble by nibble up to the first 0xF nibble.
        if (b0 == 30) {
            skip(b, 1);
            while (b.cursor < b.size) {
                const int v = get8(b);
                if ((v & 0xF) == 0xF || (v >> 4) == 0xF) break;
            }
        } else {
            integer(b);
        }
    }
    // Bytes of 28 and above are operands and those below are operators; 12 escapes to a two-byte
    // operator kept as 0x100 | second byte. Returns the operands before key, or an empty range
    // when it is absent.
    Buf dict_get(Buf& b, int key) const {
        seek(b, 0);
        while (b.cursor < b.size) {
            const int64_t start = b.cursor;
            while (peek8(b) >= 28) skip_operand(b);
            const int64_t end = b.cursor;
            int op = get8(b);
            if (op == 12) op = get8(b) | 0x100;
            if (op == key) return range(b, start, end - start);
        }
        return range(b, 0, 0);
    }
    // Entries the dictionary lacks keep the caller's defaults: cstype stays 2 when its key is
    // absent.
    void dict_ints(Buf& b, int key, int count, uint32_t* out) const {
        Buf operands = dict_get(b, key);
        for (int i = 0; i < count && operands.cursor < operands.size; ++i) out[i] = uint32_t(integer(operands));
    }
    // b is taken by value, so the caller's cursor does not move. The stored offsets are 1-based:
    // with count 2 and offset size 1 the header is 6 bytes, and an element at offset 1 starts at 2
    // + 3 + 1 = 6.
    Buf index_get(Buf b, int64_t i) const {
        seek(b, 0);
        const int64_t count = get(b, 2);
        const int offsize = get8(b);
        if (i < 0 || i >= count) refuse("a glyph or font number is beyond its CFF index");
        if (offsize < 1 || offsize > 4) refuse("a CFF index has a bad offset size");
        skip(b, i * offsize);
        const int32_t start = int32_t(get(b, offsize)), end = int32_t(get(b, offsize));
        return range(b, 2 + (count + 1) * offsize + start, int64_t(end) - start);
    }
    // The private dictionary's size and offset sit under key 18 of fontdict, and its subroutines'
    // offset under key 19, counted from the private dictionary's start; a missing one gives an
    // empty Buf.
    Buf subrs(Buf cff, Buf fontdict) const {
        uint32_t loc[2] = {0, 0}, off = 0;
        dict_ints(fontdict, 18, 2, loc);
        if (!loc[1] || !loc[0]) return Buf{};
        Buf pdict = held(range(cff, int32_t(loc[1]), int32_t(loc[0])));
        dict_ints(pdict, 19, 1, &off);
        if (!off) return Buf{};
        seek(cff, int32_t(loc[1] + off));
        return index(cff);
    }

    void init(Font& f, int64_t table) const {
        f.cff_all = Buf{table, kCffView, 0};
        Buf b = f.cff_all;
        skip(b, 2);
        // The header's size byte, at byte 2, gives where the first INDEX starts; the INDEXes then
        // come in order: names, top dictionaries, strings, global subroutines.
        seek(b, get8(b));
        index(b);  // names
        Buf top_index = index(b);
        Buf top = index_get(top_index, 0);
        index(b);  // strings
        f.gsubrs = index(b);
        uint32_t charstrings = 0, cstype = 2, fdarray = 0, fdselect = 0;
        // Keys read from the top dictionary: charstrings, charstring type (default 2), font
        // dictionary array and selector.
        dict_ints(top, 17, 1, &charstrings);
        dict_ints(top, 0x100 | 6, 1, &cstype);
        dict_ints(top, 0x100 | 36, 1, &fdarray);
        dict_ints(top, 0x100 | 37, 1, &fdselect);
        f.subrs = subrs(b, top);
        if (cstype != 2) refuse("the CFF outlines are not Type 2 charstrings");
        if (charstrings == 0) refuse("the CFF table has no charstrings");
        if (fdarray) {
            if (!fdselect) refuse("the CFF font has no FDSelect");
            seek(b, int32_t(fdarray));
            f.fontdicts = index(b);
            // The selector's range runs from its offset to the end of the view, since its length
            // is not stored.
            f.fdselect = range(b, int32_t(fdselect), b.size - int32_t(fdselect));
        }
        seek(b, int32_t(charstrings));
        f.charstrings = index(b);
    }

    // What the charstring interpreter looks up for glyph g before it runs on checked ranges.
    void glyph(const Font& f, int g) const {
        index_get(f.charstrings, g);
        if (!f.fdselect.size) return;
        Buf sel = f.fdselect;
        seek(sel, 0);
        const int fmt = get8(sel);
        int64_t selector = -1;
        if (fmt == 0) {
            // Format 0 holds one selector byte per glyph after the format byte.
            skip(sel, g);
            selector = get8(sel);
        } else if (fmt == 3) {
            // Format 3: a range count and a first start, then pairs of selector and next start;
            // with start 0, (0, 10) and (1, 50), glyph 12 takes selector 1.
            const int64_t ranges = get(sel, 2);
            int64_t start = get(sel, 2);
            for (int64_t i = 0; i < ranges; ++i) {
                const int v = get8(sel);
                const int64_t end = get(sel, 2);
                if (g >= start && g < end) {
                    selector = v;
                    break;
                }
                start = end;
            }
        }
        // A glyph in no range has nothing further to check.
        if (selector == -1) return;
        subrs(f.cff_all, index_get(f.fontdicts, selector));
    }

private:
    const Bytes& d_;
};

//-----------------------------------------------------------------------------
// [SECTION] Entry points
//-----------------------------------------------------------------------------

void check(const Bytes& d, const std::vector<uint32_t>& ranges, int index) {
    if (d.n > kMaxFile) refuse("the file is too large for a font");
    Font f;
    f.d = d;
    f.start = font_offset(d, index);
    f.cmap = f.table("cmap");
    f.loca = f.table("loca");
    f.head = f.table("head");
    f.glyf = f.table("glyf");
    f.hhea = f.table("hhea");
    f.hmtx = f.table("hmtx");
    // The outline tables are checked below, after these four that every font needs.
    if (!f.cmap || !f.head || !f.hhea || !f.hmtx) refuse("a table every font needs is missing");
    Cff cff(d);
    if (f.glyf) {
        if (!f.loca) refuse("the glyph locations are missing");
    } else {
        const int64_t table = f.table("CFF ");
        if (!table) refuse("the file holds no glyph outlines");
        f.cff = true;
        cff.init(f, table);
    }
    const int64_t maxp = f.table("maxp");
    // The glyph count sits at maxp + 4.
    f.num_glyphs = maxp ? d.u16(maxp + 4, "the 'maxp' table") : 0xffff;
    const int64_t records = d.u16(f.cmap + 2, "the character map");
    // Encoding records of 8 bytes start at cmap + 4; any platform-0 record and platform-3 records
    // with encoding 1 or 10 qualify, and a later qualifying record replaces an earlier one.
    for (int64_t i = 0; i < records; ++i) {
        const int64_t rec = f.cmap + 4 + 8 * i;
        const uint16_t platform = d.u16(rec, "the character map");
        bool take = platform == 0;
        if (platform == 3) {
            const uint16_t encoding = d.u16(rec + 2, "the character map");
            take = encoding == 1 || encoding == 10;
        }
        if (take) f.index_map = int32_t(uint32_t(f.cmap) + d.u32(rec + 4, "the character map"));
    }
    if (f.index_map == 0) refuse("the character map has no Unicode table");
    // The location format sits at head + 50; glyf_offset treats 2 and above as no outline.
    f.loc_format = d.u16(f.head + 50, "the 'head' table");
    d.need(f.hhea, 36, "the horizontal header");
    // The ascent at +4 minus the descent at +6 must be positive: 800 and -200 give 1000 and pass.
    if (d.i16(f.hhea + 4, "") - d.i16(f.hhea + 6, "") <= 0) refuse("the font's ascent is not above its descent");

    Outlines outlines(f);
    // ranges holds first/last pairs and stops at a pair holding a zero or at a missing second
    // value; cp is 64-bit, so a last of 0xFFFFFFFF still ends the loop.
    for (size_t r = 0; r + 1 < ranges.size() && ranges[r] && ranges[r + 1]; r += 2) {
        for (uint64_t cp = ranges[r]; cp <= ranges[r + 1]; ++cp) {
            const int g = f.glyph_index(uint32_t(cp));
            // Unmapped code points are skipped, so glyph 0 is never checked.
            if (g == 0) continue;
            outlines.glyph(g);
            if (f.cff) cff.glyph(f, g);
        }
    }
}

}  // namespace

// An empty string means the font passed; only Refused is caught and turned into its message.
std::string font_problem(const unsigned char* data, size_t size, const std::vector<uint32_t>& ranges, int index) {
    try {
        check(Bytes{data, int64_t(size)}, ranges, index);
        return std::string();
    } catch (const Refused& r) {
        return r.why;
    }
}

std::string font_file_problem(const std::string& path, const std::vector<uint32_t>& ranges, int index) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return "the file cannot be opened";
    // Reads the whole file into memory; failing to open or read it is reported as text without
    // running check.
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return "the file cannot be read";
    return font_problem(bytes.data(), bytes.size(), ranges, index);
}

}  // namespace quiltra::font_check
