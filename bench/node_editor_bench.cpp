// CPU cost of one "Simple node editor" frame over a graph of 1,000 components (value generators and nulls, the
// nulls chained through their child pins), including the draw lists' OpenGL submission. EGL surfaceless context.
#include "components/component_factories.h"
#include "editor/node_editor.h"
#include "editor/ui.h"
#include "project/component_types.h"
#include "project/components.h"
#include "project/project.h"
#include "tests/egl_context.h"

#include <backends/imgui_impl_opengl3.h>
#include <benchmark/benchmark.h>
#include <glbinding/gl/gl.h>
#include <imgui.h>

using namespace gl;

namespace {

// Used both as the loop count in setUp and as the reported "components" counter.
constexpr int kComponents = 1000;
// Rows of componentTypeTable whose factories build the two alternating kinds of component.
constexpr int kNullRow = 9;
constexpr int kWaveRow = 22;

bool setUp()
{
    // The function-local static runs this setup once per process, so a failed setup is never
    // retried and every later call returns false.
    static const bool ready = [] {
        if (!eglSurfacelessContextCurrent())
            return false;
        componentTypesInstallFactories();
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(1920, 1080);
        ImGui::StyleColorsDark();
        ImGui_ImplOpenGL3_Init("#version 430");
        Project* project = projCreate("bench");
        projectList = {project};
        projSetCurrent(project);
        EngineComponent* previousNull = nullptr;
        for (int i = 0; i < kComponents; ++i) {
            // Even i takes kNullRow and odd i takes kWaveRow, giving 500 of each.
            const int row = i % 2 ? kWaveRow : kNullRow;
            EngineComponent* component = componentTypeTable[row].factory("bench " + std::to_string(i));
            if (!component)
                return false;
            component->CreateChildPin();
            component->CreateEntityPin();
            // Lays the components out on a grid 40 columns wide: i = 85 gives x = 5 * 250 = 1250
            // and y = 2 * 120 = 240, and 1000 components fill 25 rows.
            component->x = static_cast<float>((i % 40) * 250);
            component->y = static_cast<float>((i / 40) * 120);
            if (row == kNullRow) {
                // Each null after the first links its child pin to the previous null's entity pin,
                // forming one chain of 500.
                if (previousNull && component->childPin)
                    component->childPin->links.push_back(previousNull->entityPin->id);
                previousNull = component;
            }
            currentComponents->push_back(component);
        }
        // Creates uiNodeEditorState, which editorFrame dereferences, so editorFrame is valid only
        // after setUp has succeeded.
        ui_create_state();
        return true;
    }();
    return ready;
}

void editorFrame()
{
    ImGui_ImplOpenGL3_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1920, 1080);
    // A fixed delta keeps each frame's ImGui timing independent of the real time between
    // iterations.
    io.DeltaTime = 1.0f / 60.0f;
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0, 0));
    ImGui::SetNextWindowSize(ImVec2(1400, 1080));
    ui_node_editor_window(*uiNodeEditorState);
    ImGui::Render();
    // Submits the draw lists to OpenGL, so that cost falls inside the timed frame.
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

void BM_NodeEditorFrame1000(benchmark::State& state)
{
    if (!setUp()) {
        state.SkipWithError("no EGL surfaceless OpenGL context, or a factory is missing");
        return;
    }
    // Three untimed frames come first, and glFinish then drains their GPU work before timing
    // starts.
    for (int warm = 0; warm < 3; ++warm)
        editorFrame();
    glFinish();
    int64_t vertices = 0;
    for (auto _ : state) {
        editorFrame();
        // Overwritten each iteration, so the counter reports the last frame's vertex count.
        vertices = ImGui::GetDrawData()->TotalVtxCount;
        // glFlush hands the commands to the driver without waiting for them, which keeps GPU
        // completion out of each iteration.
        glFlush();
    }
    glFinish();
    state.counters["components"] = kComponents;
    state.counters["vertices"] = static_cast<double>(vertices);
}
BENCHMARK(BM_NodeEditorFrame1000)->Unit(benchmark::kMillisecond);

} // namespace
