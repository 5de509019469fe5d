// The C++ floor of bench_widget_panel.py: the same widget panel drawn from C++ values in the
// current Dear ImGui context (the bundle's own ImGui library, loaded by the bench).
#include <imgui.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

struct Item {
    int kind;
    std::string label;
    float f = 0.0f;
    int i = 0;
    bool b = false;
    char text[257] = {};
    float col[3] = {1.0f, 1.0f, 1.0f};
};
std::vector<Item> items;

}  // namespace

extern "C" void floor_setup(int n) {
    static const char* kinds[] = {"text", "slider", "drag", "input", "check", "button", "colour"};
    items.clear();
    items.resize(n);
    for (int k = 0; k < n; ++k) {
        items[k].kind = k % 7;
        items[k].label = std::string(kinds[k % 7]) + " " + std::to_string(k);
    }
}

extern "C" void floor_draw() {
    for (Item& it : items) {
        switch (it.kind) {
            case 0: ImGui::TextUnformatted(it.label.c_str()); break;
            case 1: ImGui::SliderFloat(it.label.c_str(), &it.f, 0.0f, 1.0f); break;
            case 2: ImGui::DragInt(it.label.c_str(), &it.i); break;
            case 3: ImGui::InputText(it.label.c_str(), it.text, sizeof it.text); break;
            case 4: ImGui::Checkbox(it.label.c_str(), &it.b); break;
            case 5: ImGui::Button(it.label.c_str()); break;
            default: ImGui::ColorEdit3(it.label.c_str(), it.col); break;
        }
    }
}
