// The widgets' closing guards keep ImPlot and imnodes balanced when drawing code throws inside
// a plot, a node or an attribute: the next begin works instead of tripping an assertion.
#include <gtest/gtest.h>

#include <stdexcept>

#include "imgui.h"
#include "imnodes.h"
#include "implot.h"
#include "implot_internal.h"
#include "quiltra/widgets/draw_scopes.hpp"

namespace w = quiltra::widgets;

namespace {

// Each test gets fresh ImGui, ImPlot and imnodes contexts, and TearDown destroys them in reverse
// order of creation, so the ImGui context goes last.
struct DrawScopes : ::testing::Test {
    ImGuiContext* ctx = nullptr;
    ImPlotContext* plot = nullptr;
    ImNodesContext* nodes = nullptr;
    void SetUp() override {
        ctx = ImGui::CreateContext();
        plot = ImPlot::CreateContext();
        nodes = ImNodes::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        // A null IniFilename keeps ImGui from reading or writing a settings file during the tests.
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(800, 600);
        unsigned char* px;
        int wd, h;
        // Building the font atlas pixels lets frames start without any renderer backend; the pixel
        // data itself is not used.
        io.Fonts->GetTexDataAsRGBA32(&px, &wd, &h);
    }
    void TearDown() override {
        ImNodes::DestroyContext(nodes);
        ImPlot::DestroyContext(plot);
        ImGui::DestroyContext(ctx);
    }
    // Runs body inside one full frame and a host window, so the widgets have a window to draw
    // into, and any scope body leaves open is still open when End and Render run.
    template <class Body>
    void frame(Body body) {
        ImGui::NewFrame();
        ImGui::Begin("host");
        body();
        ImGui::End();
        ImGui::Render();
    }
};

// Opens a node and an input attribute, each with its closing guard, then throws; locals are
// destroyed in reverse order, so EndInputAttribute runs before EndNode, matching imnodes' nesting.
void node_that_throws(int id) {
    ImNodes::BeginNode(id);
    auto node = w::at_exit([] { ImNodes::EndNode(); });
    // The attribute id is the node id times ten, so node 1 gets attribute 10 and the two ids never
    // clash.
    ImNodes::BeginInputAttribute(id * 10);
    auto pin = w::at_exit([] { ImNodes::EndInputAttribute(); });
    throw std::runtime_error("inside an attribute");
}

// Three frames in a row, so a node or attribute left open by one frame's throw would trip the next
// frame's begin.
TEST_F(DrawScopes, NodeAndAttributeScopesCloseOnThrow) {
    for (int f = 0; f < 3; ++f) {
        frame([] {
            ImNodes::BeginNodeEditor();
            // The editor guard closes the node editor when the lambda returns, after both the
            // failed node and node 2.
            auto editor = w::at_exit([] { ImNodes::EndNodeEditor(); });
            EXPECT_THROW(node_that_throws(1), std::runtime_error);
            ImNodes::BeginNode(2);  // the editor is usable again after the failure
            ImNodes::EndNode();
        });
    }
}

TEST_F(DrawScopes, PlotEndsAndColoursPopOnThrow) {
    for (int f = 0; f < 3; ++f) {
        frame([] {
            EXPECT_THROW(
                {
                    if (ImPlot::BeginPlot("p")) {
                        // The guard is made only after BeginPlot returned true, since EndPlot must
                        // be called only for a plot that began.
                        auto end = w::at_exit([] { ImPlot::EndPlot(); });
                        ImPlot::PushStyleColor(ImPlotCol_Line, ImVec4(1, 0, 0, 1));
                        // Declared after end, so on unwinding the colour is popped first and the
                        // plot ends second.
                        auto pop = w::at_exit([] { ImPlot::PopStyleColor(1); });
                        throw std::runtime_error("inside a series");
                    }
                },
                std::runtime_error);
            // No current plot after the throw shows that EndPlot ran during unwinding.
            EXPECT_EQ(ImPlot::GetCurrentPlot(), nullptr);
        });
    }
}

}  // namespace
