// Can Dear ImGui load this font file? Its loader (stb_truetype) trusts every offset in the
// file: a truncated or damaged file makes it read or write outside the data and take the
// process down. This walks the same tables and glyphs with every read checked against the
// file's size, and says what is wrong before the file reaches the font atlas.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quiltra::font_check {

// Why loading font `index` of `data` (a TrueType or OpenType file, or a collection) with the
// glyphs of `ranges` (pairs of first and last code point, as the atlas takes them; a pair with
// a 0 ends the list) would fail or fault; empty when it loads.
std::string font_problem(const unsigned char* data, size_t size, const std::vector<uint32_t>& ranges, int index = 0);

// The same for a file; a file that cannot be read is a problem too.
std::string font_file_problem(const std::string& path, const std::vector<uint32_t>& ranges, int index = 0);

}  // namespace quiltra::font_check
