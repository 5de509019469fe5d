// The C++ scope helpers keep Dear ImGui's stacks balanced when the code inside them throws.
#include <gtest/gtest.h>

#include <stdexcept>

#include "imgui.h"
#include "imgui_internal.h"
#include "quiltra/imgui_ctx.hpp"

namespace ix = quiltra::imgui_ctx;

namespace {

// Each test runs inside a frame and a host window opened in SetUp and closed in TearDown; the menu
// bar flag lets MenuBarScope open a bar on this window.
struct ImguiScopes : ::testing::Test {
    ImGuiContext* ctx = nullptr;
    void SetUp() override {
        ctx = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        ImGui::NewFrame();
        ImGui::Begin("host", nullptr, ImGuiWindowFlags_MenuBar);
    }
    void TearDown() override {
        ImGui::End();
        ImGui::Render();
        ImGui::DestroyContext(ctx);
    }
    // Takes a snapshot of the depths a leaked scope would change: the window stack, the current
    // window's id stack, the colour and style-var stacks, and the count of stacked table data.
    static std::array<int, 5> stacks() {
        ImGuiContext& g = *GImGui;
        return {g.CurrentWindowStack.Size, g.CurrentWindow->IDStack.Size, g.ColorStack.Size, g.StyleVarStack.Size,
                g.TablesTempDataStacked};
    }
};

// Compares the snapshot before and after a body that must throw std::runtime_error, so every push
// the body made has to be undone during unwinding.
template <class Body>
void expect_balanced_after_throw(Body body) {
    const auto before = ImguiScopes::stacks();
    EXPECT_THROW(body(), std::runtime_error);
    EXPECT_EQ(ImguiScopes::stacks(), before);
}

TEST_F(ImguiScopes, ScopesPopWhenTheBodyThrows) {
    const ImVec4 red(1, 0, 0, 1);
    expect_balanced_after_throw([] { ix::IdScope s("x"); throw std::runtime_error("body"); });
    // The child scopes are given a colour to push, so the check also covers popping it.
    expect_balanced_after_throw([&] { ix::ChildScope s("c", ImVec2(50, 50), 0, 0, &red); throw std::runtime_error("body"); });
    // IdChildScope also pushes an id, taking an int here and a string below.
    expect_balanced_after_throw([&] { ix::IdChildScope s(7, "c", ImVec2(50, 50), 0, 0, &red); throw std::runtime_error("b"); });
    expect_balanced_after_throw([] { ix::WindowScope s("w"); throw std::runtime_error("body"); });
    expect_balanced_after_throw([] { ix::TableScope s("t", 2); throw std::runtime_error("body"); });
    expect_balanced_after_throw([] { ix::MenuBarScope s; throw std::runtime_error("body"); });
    expect_balanced_after_throw([&] {
        ix::StylesScope s;
        // color and var return the scope, so pushes chain; var takes both float and ImVec2 values.
        s.color(ImGuiCol_Text, red).var(ImGuiStyleVar_FrameRounding, 2.0f).var(ImGuiStyleVar_ItemSpacing, ImVec2(1, 1));
        throw std::runtime_error("body");
    });
}

// The colour is pushed before BeginChild runs, so it must be popped even when the child never
// began; a leftover entry would show in the colour stack size.
TEST_F(ImguiScopes, ChildColourIsPoppedWhenBeginChildFails) {
    const ImVec4 red(1, 0, 0, 1);
    // Window flags that BeginChild refuses make it assert (throw) before it begins anything.
    expect_balanced_after_throw([&] { ix::ChildScope s("c", ImVec2(10, 10), 0, ImGuiWindowFlags_AlwaysAutoResize, &red); });
    expect_balanced_after_throw([&] { ix::IdChildScope s("k", "c", ImVec2(10, 10), 0, ImGuiWindowFlags_AlwaysAutoResize, &red); });
}

// Alpha takes a float, so the ImVec2 push fails ImGui's check after the colour push has completed;
// only that colour may be popped, as popping for the failed var too would unbalance the style-var
// stack.
TEST_F(ImguiScopes, StylesPopsOnlyCompletedPushes) {
    const auto before = stacks();
    EXPECT_THROW({
        ix::StylesScope s;
        s.color(ImGuiCol_Text, ImVec4(1, 1, 1, 1));
        s.var(ImGuiStyleVar_Alpha, ImVec2(1, 1));  // wrong kind: ImGui asserts
    }, std::runtime_error);
    EXPECT_EQ(stacks(), before);
}

}  // namespace
