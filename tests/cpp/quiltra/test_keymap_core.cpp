/*
 * Checks the keymap's modifier rule and its reads of live ImGui state. chord_mods_pass is run over
 * a table of held modifiers, text-entry state, required modifiers and exactness. A headless
 * context then feeds real key events through frames to check read_mod_state and key_pressed, and
 * the last tests expect an unknown key or a missing context to throw std::runtime_error.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "imgui.h"
#include "quiltra/core/keymap_core.hpp"

using quiltra::core::chord_mods_pass;
using quiltra::core::ModState;

namespace {

// held and req are ImGui modifier bit sets, want_text says a text field has keyboard focus, and
// fires is the expected answer.
struct ModsCase {
    int held;
    bool want_text;
    int req;
    bool exact;
    bool fires;
};

class ChordMods : public ::testing::TestWithParam<ModsCase> {};

// Short names keep the table rows readable.
constexpr int C = ImGuiMod_Ctrl, S = ImGuiMod_Shift, A = ImGuiMod_Alt;

}  // namespace

TEST_P(ChordMods, Matches) {
    const ModsCase& c = GetParam();
    EXPECT_EQ(chord_mods_pass(ModState{c.held, c.want_text}, c.req, c.exact), c.fires);
}

// Without exact, the required bits only need to be held, so Ctrl+Shift passes a Ctrl chord; with
// exact, held must equal required. While typing, chords without Ctrl are refused, so bare keys and
// Shift letters reach the field, while Ctrl chords still pass, exact ones included.
INSTANTIATE_TEST_SUITE_P(
    KeymapTable, ChordMods,
    ::testing::Values(ModsCase{C | S, false, C, false, true},    // subset match
                      ModsCase{C | S, false, C, true, false},    // exact refuses the extra Shift
                      ModsCase{C | S, false, C | S, true, true},
                      ModsCase{A, false, 0, false, true},        // no required modifier: anything held
                      ModsCase{A, false, 0, true, false},
                      ModsCase{0, false, 0, true, true},
                      ModsCase{0, false, C, false, false},
                      ModsCase{0, true, 0, false, false},        // typing: bare keys go to the text field
                      ModsCase{S, true, S, false, false},        // typing a capital is not a Shift chord
                      ModsCase{C, true, C, false, true},         // Ctrl chords still work while typing
                      ModsCase{C | S, true, C | S, true, true}));

namespace {

// A headless context whose frames are driven with real input events.
class KeymapFrames : public ::testing::Test {
protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(640, 480);
        // A fixed step of 1/60 s makes held-key time advance by the same amount each frame.
        io.DeltaTime = 1.0f / 60.0f;
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }
    // Takes a plain function pointer, so callers pass lambdas that capture nothing; the frame ends
    // with EndFrame and is never rendered.
    void frame(void (*body)() = nullptr) {
        ImGui::NewFrame();
        if (body) body();
        ImGui::EndFrame();
    }
};

}  // namespace

TEST_F(KeymapFrames, ModifiersAndPressAreReadFromTheFrame) {
    ImGuiIO& io = ImGui::GetIO();
    frame();
    // Events queued between frames are applied at the next NewFrame, so the press is seen in the
    // frame that follows.
    io.AddKeyEvent(ImGuiMod_Ctrl, true);
    io.AddKeyEvent(ImGuiMod_Shift, true);
    io.AddKeyEvent(ImGuiKey_Tab, true);
    ImGui::NewFrame();
    EXPECT_EQ(quiltra::core::read_mod_state().mods, C | S);
    EXPECT_TRUE(quiltra::core::key_pressed(ImGuiKey_Tab));
    ImGui::EndFrame();
    // Held down across frames: no second press, key repeat is off.
    for (int i = 0; i < 60; ++i) {
        ImGui::NewFrame();
        EXPECT_FALSE(quiltra::core::key_pressed(ImGuiKey_Tab)) << "frame " << i;
        ImGui::EndFrame();
    }
}

TEST_F(KeymapFrames, FocusedTextFieldSetsWantText) {
    // Static, so the capture-free lambda can reach it.
    static char buf[32] = "";
    auto body = [] {
        ImGui::Begin("w");
        ImGui::SetKeyboardFocusHere();
        ImGui::InputText("##t", buf, sizeof buf);
        ImGui::End();
    };
    // SetKeyboardFocusHere acts on a later frame, so two frames pass before the field holds focus
    // and the next frame reads want_text.
    frame(body);
    frame(body);
    ImGui::NewFrame();
    EXPECT_TRUE(quiltra::core::read_mod_state().want_text);
    ImGui::EndFrame();
}

TEST_F(KeymapFrames, UnknownKeyFailsImGuisCheck) {
    ImGui::NewFrame();
    // A key past the named-key range fails ImGui's check, which these tests expect as
    // std::runtime_error.
    EXPECT_THROW(quiltra::core::key_pressed(ImGuiKey_NamedKey_END + 5), std::runtime_error);
    ImGui::EndFrame();
}

// A plain test without the fixture; the current context is saved and restored, so later tests keep
// it.
TEST(KeyMapCore, NoContextIsAnError) {
    ImGuiContext* saved = ImGui::GetCurrentContext();
    ImGui::SetCurrentContext(nullptr);
    EXPECT_THROW(quiltra::core::read_mod_state(), std::runtime_error);
    ImGui::SetCurrentContext(saved);
}
