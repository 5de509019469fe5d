// Our Dear ImGui configuration, seen by every translation unit that includes imgui.h.
#pragma once
#include <stdexcept>

// Icon fonts use code points above U+FFFF.
#define IMGUI_USE_WCHAR32

// Fonts are rasterised by FreeType (misc/freetype), which checks what it reads from a font
// file; stb_truetype trusts every offset in it.
#define IMGUI_ENABLE_FREETYPE

// 32-bit vertex indices: a draw list may pass 64K vertices (a canvas of thousands of nodes and
// links) also with a renderer that cannot offset its vertex base, headless frames included.
#define ImDrawIdx unsigned int

namespace quiltra {
// A failed ImGui/ImPlot/imnodes assertion: thrown instead of aborting, so that it reaches
// Python as RuntimeError and the process survives a misused API.
struct ImAssertError : std::runtime_error {
    using std::runtime_error::runtime_error;
};
}  // namespace quiltra

#define IM_ASSERT(_EXPR) \
    do { if (!(_EXPR)) throw ::quiltra::ImAssertError("ImGui assertion failed: " #_EXPR); } while (0)
