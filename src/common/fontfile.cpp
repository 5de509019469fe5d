// A font file as the atlas builder (imgui_freetype) will see it: the two FreeType calls it
// starts each font with (a file that fails them fails the whole atlas), then what FreeType
// would pass over in silence (tables cut off, glyph outlines that cannot be read), which
// would leave blanks where the file promised glyphs.
#include "common/fontfile.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace quiltra::common {

namespace {

const char* ft_error_text(FT_Error err) {
#undef FTERRORS_H_
#define FT_ERRORDEF(e, v, s) \
    case v:                  \
        return s;
#define FT_ERROR_START_LIST switch (err) {
#define FT_ERROR_END_LIST }
#include FT_ERRORS_H
    return "unknown FreeType error";
}

std::string ft_problem(FT_Error err) { return std::string(ft_error_text(err)); }

bool in_ranges(FT_ULong c, const unsigned int* r) {
    for (; r[0] && r[1]; r += 2)
        if (c >= r[0] && c <= r[1]) return true;
    return false;
}

uint32_t be(const unsigned char* p, int n) {
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) v = (v << 8) | p[i];
    return v;
}

// FreeType drops a table that lies (partly) outside the file and goes on without it: a font cut
// short loses its glyph outlines and still opens, showing blanks. The table count of the font's
// own header against what FreeType kept tells. Only plain sfnt files and collections are
// compared; FreeType unpacks other wrappers itself.
std::string dropped_tables(FT_Face face, const unsigned char* d, std::size_t size, int index) {
    std::size_t at = 0;
    if (size >= 12 && std::memcmp(d, "ttcf", 4) == 0) {
        const std::size_t slot = 12 + 4 * std::size_t(index);
        if (slot + 4 > size) return {};
        at = be(d + slot, 4);
    }
    if (at > size || size - at < 6) return {};
    const uint32_t tag = be(d + at, 4);
    if (tag != 0x00010000u && tag != 0x4F54544Fu /* OTTO */ && tag != 0x74727565u /* true */) return {};
    const uint32_t listed = be(d + at + 4, 2);
    FT_ULong kept = 0;
    if (FT_Sfnt_Table_Info(face, 0, nullptr, &kept) != 0 || kept >= listed) return {};
    return std::to_string(listed - kept) + " of its " + std::to_string(listed) +
           " tables lie outside the file (truncated or damaged)";
}

// Walks the character map (not the ranges, which may span all of Unicode) and loads each
// mapped glyph's outline unscaled: no hinting, no rasterising.
std::string glyph_problem(FT_Face face, const unsigned int* ranges) {
    FT_UInt gi = 0;
    for (FT_ULong c = FT_Get_First_Char(face, &gi); gi != 0; c = FT_Get_Next_Char(face, c, &gi)) {
        if (!in_ranges(c, ranges)) continue;
        if (FT_Error err = FT_Load_Glyph(face, gi, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) {
            char cp[16];
            std::snprintf(cp, sizeof cp, "U+%04lX", static_cast<unsigned long>(c));
            return std::string("the glyph of ") + cp + " cannot be loaded: " + ft_error_text(err);
        }
    }
    return {};
}

}  // namespace

std::string font_data_problem(const void* data, std::size_t size, const unsigned int* ranges, int index) {
    if (index < 0) return "no such font in the file";
    FT_Library lib = nullptr;
    if (FT_Error err = FT_Init_FreeType(&lib)) return ft_problem(err);
    std::string why;
    FT_Face face = nullptr;
    if (FT_Error err = FT_New_Memory_Face(lib, static_cast<const FT_Byte*>(data), static_cast<FT_Long>(size), index, &face)) {
        why = ft_problem(err);
    } else {
        if (FT_Error e2 = FT_Select_Charmap(face, FT_ENCODING_UNICODE)) why = "no Unicode character map (" + ft_problem(e2) + ")";
        else why = dropped_tables(face, static_cast<const unsigned char*>(data), size, index);
        if (why.empty() && ranges) why = glyph_problem(face, ranges);
        FT_Done_Face(face);
    }
    FT_Done_FreeType(lib);
    return why;
}

}  // namespace quiltra::common
