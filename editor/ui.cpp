#include "editor/ui.h"

#include "app/data_files.h"
#include "app/log.h"
#include "app/timing.h"
#include "editor/file_name_prompt.h"
#include "editor/event_log.h"
#include "editor/gpu_queries.h"
#include "editor/gradient_manager.h"
#include "editor/graph_toolbox.h"
#include "editor/inspector.h"
#include "editor/node_configuration.h"
#include "editor/node_editor.h"
#include "editor/renderer_window.h"
#include "editor/resource_manager.h"
#include "editor/sequencer_window.h"
#include "editor/shader_editor.h"
#include "editor/ui_state.h"
#include "project/cvars.h"
#include "project/gradients.h"
#include "project/graph.h"
#include "project/json_file.h"
#include "project/project.h"
#include "project/resources.h"
#include "project/sequencer.h"
#include "render/camera_controller.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <sstream>

using namespace gl;

GLFWwindow* uiMainWindow = nullptr;
NodeEditorState* uiNodeEditorState = nullptr;
ResourceManagerUiState* uiResourceManagerState = nullptr;
RendererWindowState* uiRendererWindowState = nullptr;
GradientManagerState* uiGradientManagerState = nullptr;
bool uiToolboxOpen = false;
ImFont* uiSmallFont = nullptr;
const char* uiPendingPreset = nullptr;

namespace {

void backendNewFrame()
{
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

// Close-button targets. The windows are drawn every frame whatever they hold.
struct WindowFlags {
    bool cvars = true;
    bool deferred = true;
    bool eventLog = true;
    bool gpuQueries = true;
    bool projectManager = true;
};
WindowFlags windowOpen;

// ---- Layout presets and "imgui.ini" ----

constexpr const char* kIniFile = "imgui.ini";
constexpr const char* kPresetFiles[3] = {"imgui_preset_0.ini", "imgui_preset_1.ini", "imgui_preset_2.ini"};
constexpr int kPresetKeys[3] = {GLFW_KEY_F9, GLFW_KEY_F10, GLFW_KEY_F11};
// Dear ImGui keeps at most this many columns per table; a settings line asking for more makes it allocate them all.
constexpr int kIniTableMaxColumns = 64;
// Window places and sizes beyond this are no screen's.
constexpr long kIniMaxCoordinate = 100000;

// A preset saved while its file could not be written: F9/F10/F11 load it from here for the rest of the run.
std::string presetInMemory[3];
bool presetHeldInMemory[3] = {};
bool pendingPresetFresh = false; // uiPendingPreset was set by a press, not by a key held since
// The context whose "imgui.ini" the editor reads and writes itself (Dear ImGui would read any file there whole and
// write it in place).
ImGuiContext* iniOwnedBy = nullptr;
bool iniWriteReported = false;
bool iniToRead = false; // taken over, not read yet: read over the first layout

// The numbers of a "Key=a,b" line of a window section, or false when it has another form.
bool iniPair(const std::string& line, const char* key, long* a, long* b)
{
    const size_t keyLength = std::strlen(key);
    if (line.compare(0, keyLength, key) != 0)
        return false;
    char* end = nullptr;
    const char* p = line.c_str() + keyLength;
    *a = std::strtol(p, &end, 10);
    if (end == p || *end != ',')
        return false;
    p = end + 1;
    *b = std::strtol(p, &end, 10);
    return end != p && *end == '\0';
}

// Why Dear ImGui must not see a section (header "[type][name]" and its lines); empty when it may.
std::string iniSectionProblem(const std::string& type, const std::string& name)
{
    if (type != "Table")
        return {};
    unsigned id = 0;
    int columns = 0;
    char tail = 0;
    if (std::sscanf(name.c_str(), "0x%08X,%d%c", &id, &columns, &tail) != 2)
        return "not a table id and column count";
    if (columns < 1 || columns > kIniTableMaxColumns)
        return std::to_string(columns) + " columns (at most " + std::to_string(kIniTableMaxColumns) + ")";
    return {};
}

// The settings text without the sections and lines Dear ImGui's reader would trust to a fault; each one dropped
// gets a line naming the file. *dropped tells whether anything was.
std::string filterIniText(const std::string& text, const std::string& source, bool* dropped)
{
    *dropped = false;
    std::string out;
    out.reserve(text.size());
    bool skipping = false;
    std::string type;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        if (line.empty())
            continue;
        if (line.front() == '[' && line.back() == ']') {
            const size_t typeEnd = line.find(']');
            const size_t nameStart = line.find('[', typeEnd);
            type = typeEnd != std::string::npos ? line.substr(1, typeEnd - 1) : std::string();
            const std::string name =
                nameStart != std::string::npos ? line.substr(nameStart + 1, line.size() - nameStart - 2) : std::string();
            const std::string problem = iniSectionProblem(type, name);
            skipping = !problem.empty();
            if (skipping) {
                *dropped = true;
                ui_state_file_report("%s: section %.200s dropped: %s", source.c_str(), line.c_str(), problem.c_str());
                continue;
            }
        } else if (skipping) {
            continue;
        } else if (type == "Window") {
            long a = 0, b = 0;
            const bool pos = iniPair(line, "Pos=", &a, &b);
            const bool size = !pos && iniPair(line, "Size=", &a, &b);
            if ((pos || size) && (std::labs(a) > kIniMaxCoordinate || std::labs(b) > kIniMaxCoordinate ||
                                  (size && (a < 0 || b < 0)))) {
                *dropped = true;
                ui_state_file_report("%s: line \"%.200s\" dropped: beyond %ld pixels", source.c_str(), line.c_str(),
                                     kIniMaxCoordinate);
                continue;
            }
        }
        out += line;
        out += '\n';
    }
    return out;
}

// Reads a layout file and hands what passes the checks to Dear ImGui. A file with dropped parts is kept as it is:
// the editor does not write over what it did not take.
UiStateFileRead loadLayoutFile(const char* path)
{
    std::string text;
    const UiStateFileRead read = ui_read_state_file(path, &text);
    if (read != UiStateFileRead::Read)
        return read;
    bool dropped = false;
    const std::string settings = filterIniText(text, path, &dropped);
    if (dropped) {
        ui_state_file_refuse(path);
        ui_state_file_report("%s is kept as it is; the layout read from it lives in memory", path);
    }
    ImGui::LoadIniSettingsFromMemory(settings.data(), settings.size());
    return UiStateFileRead::Read;
}

// Writes a layout file unless it was refused; says where it could not write.
bool writeLayoutFile(const char* path, std::string_view text)
{
    if (ui_state_file_refused(path)) {
        ui_state_file_report("Layout not written to %s: that file was refused and is kept as it is", path);
        return false;
    }
    if (!jsonfile::writeAtomic(path, text)) {
        ui_state_file_report("Layout could not be written to %s", path);
        return false;
    }
    return true;
}

// The first editor frame of a context takes the writing of "imgui.ini" over from Dear ImGui (the file is read, through
// the checks, over the first layout); the context's file name says whether the host wants the file at all.
void takeOverIniFile()
{
    if (iniOwnedBy == ImGui::GetCurrentContext())
        return;
    ImGuiIO& io = ImGui::GetIO();
    if (!io.IniFilename)
        return;
    iniOwnedBy = ImGui::GetCurrentContext();
    iniWriteReported = false;
    iniToRead = true;
    io.IniFilename = nullptr; // Dear ImGui now only says when the layout changed (WantSaveIniSettings)
}

// Dear ImGui's periodic layout save, done by the editor.
void saveIniWhenAsked()
{
    ImGuiIO& io = ImGui::GetIO();
    if (iniOwnedBy != ImGui::GetCurrentContext() || !io.WantSaveIniSettings)
        return;
    io.WantSaveIniSettings = false;
    size_t size = 0;
    const char* settings = ImGui::SaveIniSettingsToMemory(&size);
    if (ui_state_file_refused(kIniFile) || !jsonfile::writeAtomic(kIniFile, std::string_view(settings, size))) {
        if (!iniWriteReported)
            ui_state_file_report("Layout not written to %s; it is kept in memory", kIniFile);
        iniWriteReported = true;
    }
}

void applyPendingPreset()
{
    if (!uiPendingPreset)
        return;
    const char* name = uiPendingPreset;
    const bool fresh = pendingPresetFresh;
    uiPendingPreset = nullptr;
    const UiStateReportsQuiet held(!fresh);
    for (int i = 0; i < 3; ++i) {
        if (std::strcmp(name, kPresetFiles[i]) == 0 && presetHeldInMemory[i]) {
            ImGui::LoadIniSettingsFromMemory(presetInMemory[i].data(), presetInMemory[i].size());
            if (fresh)
                LOG_INFO("Layout preset %s loaded from memory (its file could not be written)", name);
            return;
        }
    }
    switch (loadLayoutFile(name)) {
    case UiStateFileRead::Read:
        if (fresh)
            LOG_INFO("Layout preset %s loaded", name);
        break;
    case UiStateFileRead::Missing:
        ui_state_file_report("Layout preset %s cannot be read; the layout stays as it is", name);
        break;
    case UiStateFileRead::Refused:
        ui_state_file_report("Layout preset %s refused; the layout stays as it is", name);
        break;
    }
}

// The current layout into "imgui.ini" and preset i; each file on its own, so a working layout that cannot be
// written does not cost the preset. Only a fresh press is logged.
void saveLayoutPreset(int i, bool fresh)
{
    const UiStateReportsQuiet held(!fresh);
    size_t size = 0;
    const char* settings = ImGui::SaveIniSettingsToMemory(&size);
    const std::string_view text(settings, size);
    const bool ini = writeLayoutFile(kIniFile, text);
    const bool preset = writeLayoutFile(kPresetFiles[i], text);
    presetHeldInMemory[i] = !preset;
    presetInMemory[i] = preset ? std::string() : std::string(text);
    if (!preset)
        ui_state_file_report("Layout preset %s is kept in memory for this run", kPresetFiles[i]);
    if (fresh && ini && preset)
        LOG_INFO("Layout saved to imgui.ini and %s", kPresetFiles[i]);
    else if (fresh && preset)
        LOG_INFO("Layout saved to %s", kPresetFiles[i]);
}

// Shift+F9/F10/F11 save the layout into "imgui.ini" and the key's preset; F9/F10/F11 alone load the preset at
// the start of the next frame. Both act on every frame while the keys are held; only a fresh press is logged.
void handleLayoutKeys()
{
    const ImGuiIO& io = ImGui::GetIO();
    bool down[3];
    for (int i = 0; i < 3; ++i)
        down[i] = ImGui::IsKeyDown(kPresetKeys[i]);
    if (io.KeyShift) {
        for (int i = 0; i < 3; ++i)
            if (down[i])
                saveLayoutPreset(i, ImGui::IsKeyPressed(kPresetKeys[i], false));
        return;
    }
    int preset = -1;
    if (down[1])
        preset = 1;
    else if (down[0])
        preset = 0;
    if (down[2])
        preset = 2;
    if (preset >= 0) {
        uiPendingPreset = kPresetFiles[preset];
        pendingPresetFresh = ImGui::IsKeyPressed(kPresetKeys[preset], false);
    }
}

// Keys pressed since the last editor frame. A frame here can take longer than a key tap: press and release then
// arrive in one event poll and Dear ImGui, which reads key states at the frame's start, would never see the key.
// A tapped key is held down for one frame instead.
constexpr int kKeyCount = 512;
bool tappedKeys[kKeyCount] = {};
bool latchedKeys[kKeyCount] = {};

void latchTappedKeys()
{
    ImGuiIO& io = ImGui::GetIO();
    for (int key = 0; key < kKeyCount; ++key) {
        if (latchedKeys[key]) {
            latchedKeys[key] = false;
            if (!tappedKeys[key])
                io.KeysDown[key] = false;
        }
        if (tappedKeys[key] && !io.KeysDown[key]) {
            io.KeysDown[key] = true;
            latchedKeys[key] = true;
        }
        tappedKeys[key] = false;
    }
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

// Mouse presses since the last editor frame, with the time each came in. At a few frames a second a whole click,
// or both clicks of a double-click, fall between two frames: Dear ImGui, which reads the buttons at the frame's
// start, would see one press or none, and it times double-clicks in frame time. Each press is handed on as a frame
// of its own (with a frame up between two), and whether it completes a double-click is decided by when the user
// made it, so double-click actions work at any frame rate.
constexpr int kMouseButtons = 3;
constexpr double kDoubleClickSeconds = 0.30;
struct MouseButtonLatch {
    std::deque<bool> presses; // per press not yet handed on: whether it completes a double-click
    bool down = false;        // as the window system last reported it
    bool handedDown = false;  // what the last frame was given
    double lastPress = -1e9;
    bool lastWasDouble = false;
};
MouseButtonLatch mouseLatch[kMouseButtons];
bool mouseEventsSeen = false; // only then are the buttons the latch's (the test harness feeds them directly)

void latchMouseButtons()
{
    if (!mouseEventsSeen)
        return;
    ImGuiIO& io = ImGui::GetIO();
    bool anyPress = false;
    bool anyDouble = false;
    for (int b = 0; b < kMouseButtons; ++b) {
        MouseButtonLatch& latch = mouseLatch[b];
        bool give = latch.down;
        if (!latch.presses.empty()) {
            if (latch.handedDown) {
                give = false; // a release between two presses
            } else {
                give = true;
                anyPress = true;
                anyDouble = anyDouble || latch.presses.front();
                latch.presses.pop_front();
            }
        }
        io.MouseDown[b] = give;
        latch.handedDown = give;
    }
    // Dear ImGui compares the frames' times with this; the press's own time has decided already.
    io.MouseDoubleClickTime = anyPress ? (anyDouble ? FLT_MAX : 0.0f) : float(kDoubleClickSeconds);
}

// Space outside a text field stops and restarts the play clock where it stood.
void handlePauseKey()
{
    if (ImGui::GetIO().WantCaptureKeyboard || !ImGui::IsKeyPressed(GLFW_KEY_SPACE, true))
        return;
    if (playClock.paused) {
        timerResumeClock();
        LOG_INFO("Play clock resumed at %.3f s", timerGetTime(1.0f));
    } else {
        LOG_INFO("Play clock paused at %.3f s", timerGetTime(1.0f));
        timerPauseClock();
    }
}

// Only with a window: the test harness draws editor frames without a GL context.
void applyGlDebug()
{
    if (!uiMainWindow)
        return;
    if (uiGlDebug)
        glEnable(GL_DEBUG_OUTPUT);
    else
        glDisable(GL_DEBUG_OUTPUT);
}

// ---- Windows ----

void cvarsWindow()
{
    ImGui::SetNextWindowSize(ImVec2(200, 600), ImGuiCond_FirstUseEver);
    ImGui::Begin("CVars", &windowOpen.cvars);

    char timerText[256];
    if (const TimerNode* node = timerFindNode()) {
        std::snprintf(timerText, sizeof(timerText), "<%s>: %6.3f(%6.1ffps),AVG:%6.3f(%6.1ffps),TOT:%.3f",
                      node->name.c_str(), node->last, 1.0f / node->last, node->average, 1.0f / node->average,
                      node->sum);
    } else {
        std::snprintf(timerText, sizeof(timerText), "Timer not found");
    }
    // The play clock as minutes and seconds.
    const float seconds = playClock.started ? timerGetTime(1.0f) : 0.0f;
    char line[512];
    std::snprintf(line, sizeof(line), "%s (%d:%.2f)", timerText, static_cast<int>(seconds / 60.0f),
                  std::fmod(seconds, 60.0f));
    ImGui::TextUnformatted(line);

    if (ImGui::Button("ResetController") && currentCameraController)
        currentCameraController->detached.value[0] = 0.0f;
    ImGui::SameLine();
    ImGui::Checkbox("Rocket", &uiUseRocket);
    ImGui::SameLine();
    if (ImGui::Checkbox("Debug", &uiGlDebug))
        applyGlDebug();

    if (ImGui::BeginTabBar("Variables")) {
        if (ImGui::BeginTabItem("Tree")) {
            ImGui::BeginChild("#cvars_tree", ImVec2(0, 0), true, ImGuiWindowFlags_AlwaysVerticalScrollbar);
            ImGui::PushItemWidth(360);
            ui_handle_cvar_tree_node(&cvarTreeRoot);
            ImGui::PopItemWidth();
            ImGui::EndChild();
            ImGui::EndTabItem();
        }
        ImGui::EndTabBar();
    }
    ImGui::End();
}

void projectManagerWindow()
{
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_FirstUseEver);
    ImGui::Begin("Project Manager", &windowOpen.projectManager);
    ImGui::PushID("ProjectManager");
    ImGui::Text("Current: %s", currentProject ? currentProject->path.c_str() : "");
    for (Project* project : projectList) {
        if (ImGui::Button(project->path.c_str())) {
            ui_node_editor_store_positions();
            projSetCurrent(project);
            ui_node_editor_load_positions();
        }
    }
    ImGui::PopID();
    ImGui::End();
}

// The first layout, for a start without "imgui.ini" on a 1920 x 1080 screen: every window readable and apart
// from the others. Parameters left, the picture, the graph and the timeline in the middle, tools and logs right.
struct FirstPlace {
    const char* title;
    int x, y, width, height;
};
const FirstPlace kFirstPlaces[] = {
    {"CVars", 0, 0, 540, 540},
    {"Node Configuration Editor", 0, 540, 540, 540},
    {"Renderer", 540, 0, 780, 480},
    {"Simple node editor", 540, 480, 780, 320},
    {"Sequencer", 540, 800, 780, 280},
    {"Project Manager", 1320, 0, 300, 170},
    {"Graph Node Toolbox", 1320, 170, 300, 370},
    {"Graph Render Passes", 1320, 540, 300, 180},
    {"Resource Manager", 1320, 720, 300, 180},
    {"Gradient Manager", 1320, 900, 300, 180},
    {"GPUQueries", 1620, 0, 300, 250},
    {"Deferred", 1620, 250, 300, 290},
    {"Event log", 1620, 540, 300, 270},
    {"Shader Editor", 1620, 810, 300, 270},
};
constexpr float kFirstLayoutWidth = 1920.0f;
constexpr float kFirstLayoutHeight = 1080.0f;

// Before the first frame reads "imgui.ini": the first layout goes in underneath, so what the file holds wins and
// windows it does not know still get a place. A smaller screen gets the layout scaled down.
void loadFirstLayout()
{
    ImGuiContext& g = *ImGui::GetCurrentContext();
    if (!g.SettingsLoaded) {
        const ImVec2 display = ImGui::GetIO().DisplaySize;
        const float sx = display.x > 0.0f ? std::min(1.0f, display.x / kFirstLayoutWidth) : 1.0f;
        const float sy = display.y > 0.0f ? std::min(1.0f, display.y / kFirstLayoutHeight) : 1.0f;
        std::string text;
        char section[256];
        for (const FirstPlace& place : kFirstPlaces) {
            std::snprintf(section, sizeof(section), "[Window][%s]\nPos=%d,%d\nSize=%d,%d\nCollapsed=0\n\n",
                          place.title, int(place.x * sx), int(place.y * sy), int(place.width * sx),
                          int(place.height * sy));
            text += section;
        }
        ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
    }
    if (!iniToRead || iniOwnedBy != &g)
        return;
    iniToRead = false;
    // Written out soon when missing, so the next start finds the layout it showed; a refused file stays as it is.
    if (loadLayoutFile(kIniFile) == UiStateFileRead::Missing)
        ImGui::MarkIniSettingsDirty();
}

} // namespace

void (*uiBackendNewFrame)() = backendNewFrame;

void ui_key_event(int key, int action)
{
    if (key >= 0 && key < kKeyCount && action == GLFW_PRESS)
        tappedKeys[key] = true;
}

void ui_mouse_button_event(int button, int action, double seconds)
{
    if (button < 0 || button >= kMouseButtons)
        return;
    mouseEventsSeen = true;
    MouseButtonLatch& latch = mouseLatch[button];
    if (action == GLFW_PRESS) {
        // A third quick press starts a new click rather than a second double-click, as Dear ImGui counts them.
        const bool isDouble = !latch.lastWasDouble && seconds - latch.lastPress < kDoubleClickSeconds;
        // Without editor frames (playback) nothing hands them on: a few are enough to keep.
        if (latch.presses.size() < 8)
            latch.presses.push_back(isDouble);
        latch.lastPress = seconds;
        latch.lastWasDouble = isDouble;
        latch.down = true;
    } else if (action == GLFW_RELEASE) {
        latch.down = false;
    }
}

void ui_reset_mouse_events()
{
    for (MouseButtonLatch& latch : mouseLatch)
        latch = MouseButtonLatch();
    mouseEventsSeen = false;
}

void ui_draw_callback_blend_off(const ImDrawList*, const ImDrawCmd*)
{
    glDisable(GL_BLEND);
}

void ui_draw_callback_blend_on(const ImDrawList*, const ImDrawCmd*)
{
    glEnable(GL_BLEND);
}

void ui_create_state()
{
    if (!uiEventLog)
        uiEventLog = new EventLog();
    ui_event_log_connect();
    ui_file_name_prompt_connect();
    if (!uiNodeEditorState)
        uiNodeEditorState = new NodeEditorState();
    graphHooks.loadNodePositions = ui_node_editor_load_positions;
    graphHooks.placeNewNode = ui_node_editor_place_new_node;
    uiToolboxOpen = false;
    if (!uiResourceManagerState)
        uiResourceManagerState = new ResourceManagerUiState();
    if (!uiRendererWindowState)
        uiRendererWindowState = new RendererWindowState();
    if (!uiShaderEditorState) {
        uiShaderEditorState = new ShaderEditorState();
        uiShaderEditorState->editor.SetLanguage(TextEditor::Language::Glsl);
    }
    if (!uiGradientManagerState)
        uiGradientManagerState = new GradientManagerState();

    if (ImGui::GetCurrentContext() && !uiSmallFont) {
        ImFontAtlas* fonts = ImGui::GetIO().Fonts;
        if (fonts->Fonts.empty())
            fonts->AddFontDefault();
        ImFontConfig small;
        small.SizePixels = 10.0f;
        small.OversampleH = 3;
        small.OversampleV = 1;
        uiSmallFont = fonts->AddFontDefault(&small);
    }
}

void ui_init(GLFWwindow* window)
{
    uiMainWindow = window;
    uiDeferredWindowUsesGl = window != nullptr;
    if (!uiEventLog)
        uiEventLog = new EventLog(); // before the settings file, whose refusals it shows
    ui_load_cvar_status();
    // Exit functions run last-registered first: the project files are written before the editor's own state.
    static bool writersRegistered = false;
    if (!writersRegistered) {
        writersRegistered = true;
        std::atexit(ui_save_cvar_status);
        std::atexit(ui_save_project_at_exit);
    }
    ui_create_state();
}

void ui_render()
{
    takeOverIniFile();
    saveIniWhenAsked();
    applyPendingPreset();
    uiBackendNewFrame();
    loadFirstLayout();
    latchTappedKeys();
    latchMouseButtons();
    ImGui::NewFrame();
    applyGlDebug();
    handleLayoutKeys();
    handlePauseKey();
#ifdef IMGUI_HAS_DOCK
    ImGui::DockSpaceOverViewport();
#else
    // The main window is never cleared under the editor (the engine's picture shows in "Renderer"); without a dock
    // space to cover it, last frames' windows would stay visible behind the moved ones. Fill it as a dock space would.
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImVec4 background = ImGui::GetStyleColorVec4(ImGuiCol_WindowBg);
    background.w = 1.0f;
    ImGui::GetBackgroundDrawList()->AddRectFilled(
        viewport->Pos, ImVec2(viewport->Pos.x + viewport->Size.x, viewport->Pos.y + viewport->Size.y),
        ImGui::GetColorU32(background));
#endif

    cvarsWindow();
    ui_deferred_window(&windowOpen.deferred);
    ui_event_log_window(uiEventLog, &windowOpen.eventLog);
    ui_node_editor_window(*uiNodeEditorState);
    ui_node_configuration_editor();
    ui_graph_node_toolbox();
    if (uiResourceManagerState)
        ui_resource_manager_window(*uiResourceManagerState);
    ui_gpu_queries_window(&windowOpen.gpuQueries);
    if (!sequencer)
        sequencer = new Sequence();
    ui_sequencer_window();
    ui_renderer_window(uiRendererWindowState, "Renderer");
    ui_shader_editor_window(uiShaderEditorState);
    ui_gradient_manager_window(uiGradientManagerState);
    projectManagerWindow();
    ui_file_name_prompt_draw(uiFileNamePrompt);
}

void ui_reset_layout_files()
{
    for (int i = 0; i < 3; ++i) {
        presetInMemory[i].clear();
        presetHeldInMemory[i] = false;
    }
    iniOwnedBy = nullptr;
    iniWriteReported = false;
    ui_state_files_reset();
}

void ui_save_project_at_exit()
{
    // Every project, not only the one shown at exit: edits made before a switch are kept. A project whose files
    // did not change writes the same bytes, which leaves its files untouched; one whose files failed to load is
    // refused by the savers.
    Project* shown = currentProject;
    for (Project* project : projectList) {
        if (project->loadStopped) {
            LOG_WARNING("Project %s was not fully loaded; its files are kept as they are", project->name.c_str());
            continue;
        }
        projSetCurrent(project);
        ui_node_editor_store_positions();
        GraphManager::Save(dataPath(project->path + "/graph.json"));
        if (project->resources)
            project->resources->save_json(dataPath(project->path + "/resources.json"));
    }
    projSetCurrent(shown);
    if (globalProject && !globalProject->loadStopped)
        save_gradients_json(dataPath(globalProject->path + "/resources.json"));
}
