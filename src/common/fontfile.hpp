// Font files named by users, checked as the font atlas's builder (FreeType) will open them, so
// that a file that is no font is refused where it is added, with a reason.
#pragma once
#include <cstddef>
#include <string>

namespace quiltra::common {

// Font files larger than this are not read: the largest CJK collections are a few tens of MiB.
constexpr std::size_t kMaxFontFileBytes = std::size_t(64) << 20;

// Why font `index` of `data` (a TrueType or OpenType file, or a collection) cannot be opened
// with a Unicode character map, as the atlas build needs it, or a glyph it maps in `ranges`
// (pairs of first and last code point, zero-terminated, as the atlas takes them) cannot be
// loaded; empty when all is well. FreeType would skip such a glyph silently: a truncated or
// damaged file would show blanks where it promised glyphs.
std::string font_data_problem(const void* data, std::size_t size, const unsigned int* ranges, int index = 0);

}  // namespace quiltra::common
