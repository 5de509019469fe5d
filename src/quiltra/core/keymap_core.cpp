/*
 * Chord matching on the current Dear ImGui context: read_mod_state takes one snapshot of the
 * frame's modifiers, and chord_mods_pass and key_pressed test bindings against it.
 */
#include "quiltra/core/keymap_core.hpp"

#include <stdexcept>

#include "imgui.h"

namespace quiltra::core {

int mod_mask() { return ImGuiMod_Mask_; }
int mod_shift() { return ImGuiMod_Shift; }

ModState read_mod_state() {
    if (!ImGui::GetCurrentContext())
        throw std::runtime_error("KeyMap.process needs a current ImGui context (call it within an ImGui frame)");
    const ImGuiIO& io = ImGui::GetIO();
    return ModState{static_cast<int>(io.KeyMods) & mod_mask(), io.WantTextInput};
}

bool chord_mods_pass(const ModState& st, int req, bool exact_mods) {
    // req & ~Shift is zero for no modifiers or for Shift alone; req = Shift gives 0, so that chord
    // yields to the text field.
    if (st.want_text && (req & ~mod_shift()) == 0) return false;
    if (exact_mods) return st.mods == req;
    return (st.mods & req) == req;
}

bool key_pressed(int key) { return ImGui::IsKeyPressed(static_cast<ImGuiKey>(key), false); }

}  // namespace quiltra::core
