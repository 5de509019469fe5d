// Key-chord matching against the current Dear ImGui context, free of Python.
#pragma once

namespace quiltra::core {

// Modifier state of the current frame, masked to the four modifier bits.
struct ModState {
    int mods = 0;
    bool want_text = false;
};

// The modifier bits (Ctrl, Shift, Alt, Super) as ImGui numbers them.
int mod_mask();
int mod_shift();

// Reads the current context's modifiers and text-input flag; throws std::runtime_error when
// there is no ImGui context.
ModState read_mod_state();

// Whether a chord that requires `req` (already masked) passes the modifier and text-input tests.
// While a text field wants the keyboard, chords with no modifier, or with Shift alone, are left
// to the text field: Shift+letter there is typing a capital.
bool chord_mods_pass(const ModState& st, int req, bool exact_mods);

// ImGui's "went down in this frame" test, key repeat off. An unknown key fails ImGui's assertion.
bool key_pressed(int key);

}  // namespace quiltra::core
