// One real frame through GLFW + OpenGL + Dear ImGui's back ends, read back from the framebuffer.
// Proves that the GPU path (Xvfb + Mesa in CI) works end to end.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_impl_glfw.h>
#include <imgui_impl_opengl3.h>

#include <array>
#include <cstdlib>

namespace {

std::array<unsigned char, 4> pixel_at(int x, int y) {
    std::array<unsigned char, 4> px{};
    glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    return px;
}

TEST(WindowSmoke, ImGuiFrameReachesTheFramebuffer) {
    ASSERT_TRUE(std::getenv("DISPLAY")) << "needs a display (scripts/test.sh starts Xvfb)";
    ASSERT_EQ(glfwInit(), GLFW_TRUE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    GLFWwindow* window = glfwCreateWindow(320, 240, "smoke", nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    glfwMakeContextCurrent(window);

    IMGUI_CHECKVERSION();
    ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    ASSERT_TRUE(ImGui_ImplGlfw_InitForOpenGL(window, true));
    ASSERT_TRUE(ImGui_ImplOpenGL3_Init("#version 330 core"));

    int fb_w = 0, fb_h = 0;
    for (int frame = 0; frame < 2; ++frame) {  // the first frame only measures the window
        glfwPollEvents();
        ImGui_ImplOpenGL3_NewFrame();
        ImGui_ImplGlfw_NewFrame();
        ImGui::NewFrame();
        ImGui::GetStyle().Colors[ImGuiCol_WindowBg] = ImVec4(0.f, 1.f, 0.f, 1.f);
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(100, 100));
        ImGui::Begin("green", nullptr, ImGuiWindowFlags_NoDecoration);
        ImGui::End();
        ImGui::Render();
        glfwGetFramebufferSize(window, &fb_w, &fb_h);
        glViewport(0, 0, fb_w, fb_h);
        glClearColor(1.f, 0.f, 0.f, 1.f);
        glClear(GL_COLOR_BUFFER_BIT);
        ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    }
    glFinish();
    // OpenGL rows count from the bottom: the ImGui window sits at the top left.
    auto inside = pixel_at(50, fb_h - 50);
    auto outside = pixel_at(fb_w - 10, 10);
    EXPECT_EQ(inside[0], 0);
    EXPECT_EQ(inside[1], 255);
    EXPECT_EQ(outside[0], 255);
    EXPECT_EQ(outside[1], 0);

    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext();
    glfwDestroyWindow(window);
    glfwTerminate();
}

}  // namespace
