// The editor frame driven as a user drives it: windows, layout presets, the pause key, "CVars", "Project Manager",
// the event log, "GPUQueries", the "Shader Editor" write-back and the exit writers.
#include "app/data_files.h"
#include "app/engine_display.h"
#include "app/timing.h"
#include "editor/curve_editor.h"
#include "editor/event_log.h"
#include "editor/file_name_prompt.h"
#include "editor/gpu_queries.h"
#include "editor/node_canvas.h"
#include "editor/node_editor.h"
#include "editor/sequencer_window.h"
#include "editor/shader_editor.h"
#include "editor/ui.h"
#include "editor/ui_state.h"
#include "project/json_file.h"
#include "project/sequencer.h"
#include "project_test_util.h"
#include "render/camera_controller.h"
#include "render/deferred_composite.h"
#include "render/material_block.h"
#include "render/selection_bounds.h"
#include "test_helpers.h"
#include "ui_harness.h"
#include "x11_events.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using projtest::LogCapture;
using testutil::readFile;
using testutil::writeFile;

void noBackend() {}

// Layout presets and "imgui.ini" live in the working directory.
class ScopedWorkingDirectory {
public:
    explicit ScopedWorkingDirectory(const fs::path& path) : previous_(fs::current_path()) { fs::current_path(path); }
    ~ScopedWorkingDirectory() { fs::current_path(previous_); }

private:
    fs::path previous_;
};

// The editor's frame in a harness of its own, in a scratch working directory (presets and "imgui.ini" are
// written there), with a data folder holding project "room".
class EditorFrame : public testing::Test {
protected:
    void SetUp() override
    {
        savedBase_ = dataBasePath();
        dataSetBasePath(dir_.str() + "assets/");
        uiFileNamePrompt = FileNamePromptState{}; // a modal left open would take every click
        savedBackend_ = uiBackendNewFrame;
        uiBackendNewFrame = noBackend;
        savedList_ = projectList;
        projectList.clear();
        savedCurrent_ = currentProject;
        room_ = projCreate("room");
        other_ = projCreate("other");
        projectList = {room_, other_};
        projSetCurrent(room_);
        for (Project* project : projectList)
            fs::create_directories(dir_.path() / "assets" / project->path);
        ui_reset_cvar_status();
        ui_create_state();
        timerSetClockSource(fakeClock);
        fakeNow = 100.0;
        playClock = PlayClock();
        timerRestartClock();
    }
    void TearDown() override
    {
        ui_reset_mouse_events();
        timerSetClockSource(nullptr);
        playClock = PlayClock();
        uiSmallFont = nullptr; // lived in the harness's atlas
        uiPendingPreset = nullptr;
        ui_reset_layout_files();
        ui_reset_cvar_status();
        projSetCurrent(savedCurrent_);
        projectList = savedList_;
        projDestroy(room_);
        projDestroy(other_);
        uiBackendNewFrame = savedBackend_;
        dataSetBasePath(savedBase_);
    }

    void frame() { ui.frame(ui_render, true); }
    void frames(int n) { ui.frames(n, ui_render, true); }
    bool click(const std::string& label, const std::string& window = {})
    {
        return ui.click(label, ui_render, window, true);
    }
    void press(std::initializer_list<int> keys)
    {
        for (int key : keys)
            ui.setKey(key, true);
        frame();
        for (int key : keys)
            ui.setKey(key, false);
        frame();
    }
    ImVec2 windowPos(const char* name) { return ui.window(name)->Pos; }

    static double fakeClock() { return fakeNow; }
    static inline double fakeNow = 0.0;

    testutil::TempDir dir_{"editor_frame"};
    UiHarness ui{ImVec2(1920, 1080)};
    Project* room_ = nullptr;
    Project* other_ = nullptr;

private:
    std::string savedBase_;
    void (*savedBackend_)() = nullptr;
    std::vector<Project*> savedList_;
    Project* savedCurrent_ = nullptr;
};

const char* const kWindows[] = {
    "CVars",           "Deferred",           "Event log",   "Simple node editor", "Node Configuration Editor",
    "Graph Node Toolbox", "Graph Render Passes", "Resource Manager", "GPUQueries", "Sequencer",
    "Renderer",        "Shader Editor",      "Gradient Manager", "Project Manager",
};

TEST_F(EditorFrame, SubmitsEveryWindowEachFrameAndTheSavedLayoutListsThem)
{
    ScopedWorkingDirectory cwd(dir_.path());
    frames(2);
    for (const char* name : kWindows) {
        const ImGuiWindow* window = ui.window(name);
        ASSERT_NE(window, nullptr) << name;
        EXPECT_EQ(window->LastFrameActive, ImGui::GetFrameCount()) << name;
    }

    press({GLFW_KEY_LEFT_SHIFT, GLFW_KEY_F9});
    const std::string ini = readFile("imgui.ini");
    for (const char* name : kWindows)
        EXPECT_NE(ini.find(std::string("[Window][") + name + "]"), std::string::npos) << name;
    EXPECT_EQ(readFile("imgui_preset_0.ini"), ini);
}

// Where the windows are on a 1920 x 1080 screen: each whole on screen, large enough to read, and none over another.
// Collapsed windows count by their title bars.
std::string layoutProblems(UiHarness& ui)
{
    std::string problems;
    std::vector<std::pair<std::string, ImRect>> rects;
    for (const char* name : kWindows) {
        const ImGuiWindow* window = ui.window(name);
        if (!window) {
            problems += std::string(name) + " missing; ";
            continue;
        }
        const ImRect rect = window->Rect();
        if (rect.Min.x < 0 || rect.Min.y < 0 || rect.Max.x > 1920 || rect.Max.y > 1080)
            problems += std::string(name) + " off screen; ";
        if (!window->Collapsed && (rect.GetWidth() < 260 || rect.GetHeight() < 160))
            problems += std::string(name) + " too small; ";
        for (const auto& [other, otherRect] : rects)
            if (rect.Overlaps(otherRect))
                problems += std::string(name) + " over " + other + "; ";
        rects.emplace_back(name, rect);
    }
    return problems;
}

TEST_F(EditorFrame, WithoutImguiIniEveryWindowOpensReadableOnScreenAndApart)
{
    frames(2);
    EXPECT_EQ(layoutProblems(ui), "");
    // The node editor's canvas has room to show nodes; "CVars" shows its frame-time line whole.
    EXPECT_GT(ui.window("Simple node editor")->InnerRect.GetHeight(), 200.0f);
    EXPECT_GE(ui.window("CVars")->Size.x, 520.0f);
}

// "imgui.ini" lies over the first layout: windows the file does not know keep their first places, and without the
// file the layout shown is written out for the next start.
TEST_F(EditorFrame, ImguiIniLiesOverTheFirstLayoutWhichIsWrittenWhenTheFileIsMissing)
{
    ScopedWorkingDirectory cwd(dir_.path());
    ImGui::GetIO().IniFilename = "imgui.ini";
    frames(2);
    EXPECT_EQ(layoutProblems(ui), "");
    frames(400); // past Dear ImGui's periodic layout save
    const std::string written = readFile("imgui.ini");
    for (const char* name : kWindows)
        EXPECT_NE(written.find(std::string("[Window][") + name + "]"), std::string::npos) << name;
}

TEST_F(EditorFrame, WindowsAnImguiIniDoesNotKnowKeepTheirFirstPlaces)
{
    ScopedWorkingDirectory cwd(dir_.path());
    writeFile(fs::current_path() / "imgui.ini", "[Window][A window of a later version]\nPos=5,5\nSize=300,200\n");
    ImGui::GetIO().IniFilename = "imgui.ini";
    frames(2);
    EXPECT_EQ(layoutProblems(ui), "");
}

// The three shipped layout presets (F9, F10, F11 on a fresh checkout): the first is the first layout; each places
// every window.
TEST_F(EditorFrame, TheShippedPresetsPlaceEveryWindow)
{
    ScopedWorkingDirectory cwd(dir_.path());
    frames(2);
    std::vector<ImRect> first;
    for (const char* name : kWindows)
        first.push_back(ui.window(name)->Rect());
    const int keys[3] = {GLFW_KEY_F9, GLFW_KEY_F10, GLFW_KEY_F11};
    for (int i = 0; i < 3; ++i) {
        const std::string file = "imgui_preset_" + std::to_string(i) + ".ini";
        const std::string text = readFile(fs::path(ENGINE_SOURCE_DIR) / file);
        for (const char* name : kWindows)
            EXPECT_NE(text.find(std::string("[Window][") + name + "]"), std::string::npos) << file << ": " << name;
        writeFile(fs::current_path() / file, text);
        press({keys[i]});
        frames(2);
        EXPECT_EQ(layoutProblems(ui), "") << file;
        if (i == 0)
            for (size_t w = 0; w < first.size(); ++w) {
                const ImRect now = ui.window(kWindows[w])->Rect();
                EXPECT_TRUE(now.Min.x == first[w].Min.x && now.Min.y == first[w].Min.y &&
                            now.Max.x == first[w].Max.x && now.Max.y == first[w].Max.y)
                    << kWindows[w] << ": preset 0 is not the first layout";
            }
    }
}

// A renderer with one material slot, its parameters where a renderer has them: the component's branch, "materials",
// "Material 0".
class MaterialSlotHolder : public projtest::TestComponentBase {
public:
    explicit MaterialSlotHolder(const std::string& name) : TestComponentBase(22, name)
    {
        auto* materials = new CvarTreeNode("materials", branch_);
        branch_->children.push_back(materials);
        auto* slot = new CvarTreeNode("Material 0", materials);
        materials->children.push_back(slot);
        slot->owner = this;
        block.SetDefaults();
        CvarTreeNode* saved = cvarTreeCurrentBranch;
        cvarTreeCurrentBranch = slot;
        block.Register();
        cvarTreeCurrentBranch = saved;
    }
    // The branch forgets the block's parameters: before the block goes.
    ~MaterialSlotHolder() override
    {
        delete branch_;
        branch_ = nullptr;
    }
    MaterialCvarBlock block;
};

// What a window must show whole to be of use; empty when every window a layout opens does (one shown as a title bar
// shows nothing): the Sequencer's music buttons, the parameter labels of a material slot, the GPU timings' values,
// the Event log's lines.
std::string cutOffItems(const UiHarness& ui)
{
    const auto either = [](std::vector<std::string> labels) {
        return [labels](const std::string& label) {
            return std::find(labels.begin(), labels.end(), label) != labels.end();
        };
    };
    const auto containing = [](const char* part) {
        return [part](const std::string& label) { return label.find(part) != std::string::npos; };
    };
    struct Shown {
        const char* window;
        std::function<bool(const std::string&)> item;
        bool wholeHeight; // else only its width counts: rows below the window's bottom are scrolled to
    };
    const Shown shown[] = {
        {"Sequencer", either({"Start", "Pause/Resume", "Sync To Audio"}), true},
        {"Node Configuration Editor",
         either({"Material Override", "texture mapping mode", "diffuse", "emmisive", "transparency", "roughness",
                 "metalness", "temporal accumulation factor", "shadowmap bias", "metalic roughness texture"}),
         false},
        {"GPUQueries", containing("ms:"), false},
        {"Event log", containing("Saving <"), false},
    };
    std::string problems;
    for (const Shown& s : shown) {
        const ImGuiWindow* window = ui.window(s.window);
        if (!window || window->Collapsed)
            continue;
        int found = 0;
        for (const UiItem& item : ui.items()) {
            if (item.window.rfind(s.window, 0) != 0 || !s.item(item.label))
                continue;
            ++found;
            const ImRect clip = ui.window(item.window.c_str())->InnerClipRect;
            const ImRect& r = item.rect;
            if (r.Min.x < clip.Min.x || r.Max.x > clip.Max.x ||
                (s.wholeHeight && (r.Min.y < clip.Min.y || r.Max.y > clip.Max.y)))
                problems += std::string(s.window) + ": <" + item.label + "> cut off; ";
        }
        if (found == 0)
            problems += std::string(s.window) + ": nothing to check drawn; ";
    }
    return problems;
}

// The first layout and each shipped preset, with the music open, a material slot selected, GPU timings nested as
// deep as a renderer's and a long line in the log.
TEST_F(EditorFrame, EveryLayoutShowsEachWindowsControlsAndLabelsWhole)
{
    ScopedWorkingDirectory cwd(dir_.path());
    const SequencerMusic savedMusic = sequencerMusic;
    const bool savedAudio = audioAvailable;
    sequencerMusic = {[] { return 83.25; }, [](int) { return true; }, [](bool) {}};
    audioAvailable = true;
    auto* renderer = new MaterialSlotHolder("Floor");
    room_->components->push_back(renderer);
    ui_event_log_add_line(uiEventLog, "Shader reloaded successfully: shaders/deferred/deferred_lighting.fsh");
    ui_event_log_add_line(uiEventLog, "Saving <assets/projects/global/resources.json> failed; the file is "
                                      "unchanged (the log says why)");
    // Opening and closing timestamps of nested scopes; the closing one names the row.
    const std::pair<const char*, int> scopes[] = {{"RenderFrame", 0},
                                                  {"Graph Processing", 1},
                                                  {"Component 161:Sceneplayer", 2},
                                                  {"PrimitiveFX:Instancing Shape:Shadowmap", 3},
                                                  {"Deferrer:RenderLightBuffer", 4}};
    std::vector<GpuTimerRecord> records(2 * std::size(scopes));
    const std::vector<GpuTimerRecord*> savedRecords = gpuTimerFrameRecords;
    gpuTimerFrameRecords.clear();
    const int n = static_cast<int>(std::size(scopes));
    for (int i = 0; i < n; ++i) {
        for (GpuTimerRecord* record : {&records[i], &records[2 * n - 1 - i]}) {
            record->name = scopes[i].first;
            record->depth = scopes[i].second;
        }
        records[2 * n - 1 - i].parent = i;
    }
    for (GpuTimerRecord& record : records)
        gpuTimerFrameRecords.push_back(&record);

    frames(2);
    nodecanvas::SelectNode(renderer->id);
    // The timings of this test take no time: shown with one filter off.
    EXPECT_TRUE(click(">0.1ms Filter", "GPUQueries"));
    frames(2);
    ASSERT_EQ(uiNodeEditorState->selectedIds, std::vector<int>{renderer->id});
    EXPECT_EQ(cutOffItems(ui), "") << "the first layout";
    const int keys[3] = {GLFW_KEY_F9, GLFW_KEY_F10, GLFW_KEY_F11};
    for (int i : {1, 2, 0}) {
        const std::string file = "imgui_preset_" + std::to_string(i) + ".ini";
        writeFile(fs::current_path() / file, readFile(fs::path(ENGINE_SOURCE_DIR) / file));
        press({keys[i]});
        frames(2);
        EXPECT_EQ(cutOffItems(ui), "") << file;
    }

    EXPECT_TRUE(click(">0.1ms Filter", "GPUQueries"));
    gpuTimerFrameRecords = savedRecords;
    sequencerMusic = savedMusic;
    audioAvailable = savedAudio;
}

// Held keys act on every frame: Shift+F10 rewrites its files each frame, F10 loads its preset each next frame; the
// log says so once per press.
TEST_F(EditorFrame, PresetKeysActOnEveryFrameWhileHeldAndLoadOnTheNextFrame)
{
    ScopedWorkingDirectory cwd(dir_.path());
    frame();
    testing::internal::CaptureStdout();
    ui.setKey(GLFW_KEY_LEFT_SHIFT, true);
    ui.setKey(GLFW_KEY_F10, true);
    frame();
    ASSERT_TRUE(fs::exists("imgui_preset_1.ini"));
    for (int held = 0; held < 3; ++held) {
        fs::remove("imgui_preset_1.ini");
        fs::remove("imgui.ini");
        ImGui::SetWindowPos("CVars", ImVec2(float(10 + held), 20));
        frame();
        EXPECT_NE(readFile("imgui_preset_1.ini").find("[Window][CVars]\nPos=" + std::to_string(10 + held) + ",20"),
                  std::string::npos) << "held frame " << held;
        EXPECT_TRUE(fs::exists("imgui.ini"));
    }

    ui.setKey(GLFW_KEY_LEFT_SHIFT, false);
    ui.setKey(GLFW_KEY_F10, false);
    frame();
    ui.setKey(GLFW_KEY_F10, true);
    frame(); // F10 alone, held: loads the preset just saved on every next frame
    for (int held = 0; held < 2; ++held) {
        ImGui::SetWindowPos("CVars", ImVec2(600, 20));
        frame();
        EXPECT_EQ(windowPos("CVars").x, 12) << "held frame " << held;
    }
    ui.setKey(GLFW_KEY_F10, false);
    frames(2);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(testutil::countOf(log, "Layout saved to imgui.ini and imgui_preset_1.ini"), 1u) << log;
    EXPECT_EQ(testutil::countOf(log, "Layout preset imgui_preset_1.ini loaded"), 1u) << log;

    // Each preset puts "CVars" somewhere else; which keys load which preset.
    for (int i = 0; i < 3; ++i)
        writeFile(fs::current_path() / ("imgui_preset_" + std::to_string(i) + ".ini"),
                  "[Window][CVars]\nPos=" + std::to_string(100 + 100 * i) + ",50\nSize=200,600\nCollapsed=0\n");
    struct Case {
        std::vector<int> keys;
        float x;
    };
    const Case cases[] = {
        {{GLFW_KEY_F9}, 100},
        {{GLFW_KEY_F10}, 200},
        {{GLFW_KEY_F11}, 300},
        {{GLFW_KEY_F9, GLFW_KEY_F10}, 200},
        {{GLFW_KEY_F9, GLFW_KEY_F11}, 300},
    };
    for (const Case& c : cases) {
        for (int key : c.keys)
            ui.setKey(key, true);
        frame();
        for (int key : c.keys)
            ui.setKey(key, false);
        frames(2);
        EXPECT_EQ(windowPos("CVars").x, c.x) << c.keys.size() << " keys, first " << c.keys[0];
    }

    // A preset that cannot be read leaves the layout and clears the request.
    fs::remove("imgui_preset_0.ini");
    press({GLFW_KEY_F9});
    frame();
    EXPECT_EQ(windowPos("CVars").x, 300);
    EXPECT_EQ(uiPendingPreset, nullptr);
}

// Layout files as a user may leave them: a one-line "imgui.ini" that would make Dear ImGui allocate a billion table
// columns, a preset that links to a device, a working layout that cannot be written. The editor keeps drawing,
// every refused file stays as it was, each refusal has a line in the log and the Event log, and a preset that could
// not be written is loaded from memory.
TEST_F(EditorFrame, HostileLayoutFilesAreCheckedRefusedAndNeverOverwritten)
{
    ScopedWorkingDirectory cwd(dir_.path());
    ImGui::GetIO().IniFilename = "imgui.ini"; // the editor reads and writes it itself, as in the engine
    const std::string table = "[Table][0x00000001,1000000000]\n";
    writeFile(fs::current_path() / "imgui.ini", table + "[Window][CVars]\nPos=120,40\nSize=200,600\nCollapsed=0\n");
    // A pipe of the test's own stands for a device such as /dev/zero: a slip that wrote through the link would
    // replace that device for the whole machine.
    ASSERT_EQ(::mkfifo("device", 0644), 0);
    fs::create_symlink(fs::current_path() / "device", "imgui_preset_0.ini");
    fs::create_directory("imgui_preset_1.ini"); // cannot be written
    testing::internal::CaptureStdout();
    frames(2);
    EXPECT_EQ(windowPos("CVars").x, 120); // the rest of the file is taken
    // F9 with a preset linked to a device: refused at once, the layout stays.
    press({GLFW_KEY_F9});
    frame();
    const std::string log = testing::internal::GetCapturedStdout();
    for (const char* line : {"imgui.ini: section [Table][0x00000001,1000000000] dropped: 1000000000 columns (at most 64)",
                             "imgui.ini is kept as it is; the layout read from it lives in memory",
                             "<imgui_preset_0.ini> refused: not a regular file"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line;
        EXPECT_NE(uiEventLog->text.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(windowPos("CVars").x, 120);
    EXPECT_NE(uiEventLog->text.find("Layout preset imgui_preset_0.ini refused; the layout stays as it is"),
              std::string::npos);
    press({GLFW_KEY_F11}); // missing presets have their line too
    EXPECT_NE(uiEventLog->text.find("Layout preset imgui_preset_2.ini cannot be read"), std::string::npos);

    // Shift+F9 and Shift+F10: neither refused file is written; the presets live in memory.
    ImGui::SetWindowPos("CVars", ImVec2(333, 44));
    press({GLFW_KEY_LEFT_SHIFT, GLFW_KEY_F9});
    ImGui::SetWindowPos("CVars", ImVec2(444, 44));
    press({GLFW_KEY_LEFT_SHIFT, GLFW_KEY_F10});
    ImGui::MarkIniSettingsDirty();
    for (const char* line : {"Layout not written to imgui.ini: that file was refused and is kept as it is",
                             "Layout not written to imgui_preset_0.ini: that file was refused and is kept as it is",
                             "Layout could not be written to imgui_preset_1.ini",
                             "Layout preset imgui_preset_1.ini is kept in memory for this run"})
        EXPECT_NE(uiEventLog->text.find(line), std::string::npos) << line;
    frames(400); // past Dear ImGui's periodic layout save
    EXPECT_EQ(readFile("imgui.ini"), table + "[Window][CVars]\nPos=120,40\nSize=200,600\nCollapsed=0\n");
    EXPECT_TRUE(fs::is_symlink("imgui_preset_0.ini"));
    EXPECT_TRUE(fs::is_fifo("device"));
    EXPECT_TRUE(fs::is_directory("imgui_preset_1.ini"));

    ImGui::SetWindowPos("CVars", ImVec2(500, 44));
    frame();
    press({GLFW_KEY_F10});
    frame();
    EXPECT_EQ(windowPos("CVars").x, 444); // from memory
    press({GLFW_KEY_F9});
    frame();
    EXPECT_EQ(windowPos("CVars").x, 333); // from memory too: its file was refused
}

// A working layout that cannot be written does not cost the preset saved with it; and the periodic save of a
// readable "imgui.ini" goes through the editor.
TEST_F(EditorFrame, PresetIsSavedWhenImguiIniCannotBeWritten)
{
    ScopedWorkingDirectory cwd(dir_.path());
    ImGui::GetIO().IniFilename = "imgui.ini";
    fs::create_directory("imgui.ini");
    testing::internal::CaptureStdout();
    frame();
    ImGui::SetWindowPos("CVars", ImVec2(250, 30));
    press({GLFW_KEY_LEFT_SHIFT, GLFW_KEY_F9});
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_NE(readFile("imgui_preset_0.ini").find("[Window][CVars]\nPos=250,30"), std::string::npos);
    EXPECT_NE(log.find("Layout saved to imgui_preset_0.ini"), std::string::npos) << log;
    EXPECT_NE(uiEventLog->text.find("imgui.ini"), std::string::npos);
    EXPECT_TRUE(fs::is_directory("imgui.ini"));

    fs::remove("imgui.ini");
    ui_reset_layout_files();
    ImGui::GetIO().IniFilename = "imgui.ini";
    frame();
    ImGui::SetWindowPos("CVars", ImVec2(260, 30));
    ImGui::MarkIniSettingsDirty();
    frames(400);
    EXPECT_NE(readFile("imgui.ini").find("[Window][CVars]\nPos=260,30"), std::string::npos);
}

// At two frames a second both clicks of a double-click come between two frames. Each press still reaches the
// widgets as a click of its own, and the pair counts as a double-click by the times the user made them: a curve
// point is added. Two single clicks further apart than a double-click's time add none, however fast the frames.
TEST_F(EditorFrame, DoubleClicksWorkAtAFewFramesASecond)
{
    Curve curve;
    curve.points = {{0.0f, 0.0f}, {1.0f, 1.0f}};
    curve.interpolation = CurveInterpolation::Linear;
    const UiHarness::Draw draw = [&] {
        ui_render();
        ImGui::SetNextWindowPos(ImVec2(600, 300));
        ImGui::SetNextWindowSize(ImVec2(500, 200));
        ImGui::Begin("Curve probe");
        CurveEdit edit(&curve);
        curvewidget::Edit(edit, ImVec2(400, 100), kCurveWidgetId);
        ImGui::End();
    };
    auto run = [&](int n) { ui.frames(n, draw, true); };
    run(2);
    const ImRect area = ui.find("##curve", "Curve probe")->rect;
    ui.moveMouse(curvewidget::ToScreen(ImVec2(0.5f, 0.2f), CurveEdit::kRangeMin, CurveEdit::kRangeMax, area.Min,
                                       area.GetSize()));
    ui.setFrameSeconds(0.5f);
    run(1);

    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 10.00);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 10.05);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 10.15);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 10.20);
    run(5);
    EXPECT_EQ(curve.points.size(), 3u) << "the double-click between two slow frames added no point";

    // Fast frames, slow clicks: two clicks.
    ui.setFrameSeconds(1.0f / 60.0f);
    ui.moveMouse(curvewidget::ToScreen(ImVec2(0.7f, 0.2f), CurveEdit::kRangeMin, CurveEdit::kRangeMax, area.Min,
                                       area.GetSize()));
    run(1);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 20.00);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 20.05);
    run(1);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_PRESS, 20.50);
    ui_mouse_button_event(GLFW_MOUSE_BUTTON_LEFT, GLFW_RELEASE, 20.55);
    run(4);
    EXPECT_EQ(curve.points.size(), 3u) << "two slow single clicks made a double-click";
    ui_reset_mouse_events();
}

// A double-click on a node at two frames a second, the second click made while a slow frame was drawn: the frame's
// one event poll reads it a whole frame after the first. The X server's stamps on the two presses, not the times
// they were read, make them a double-click, and the node collapses.
TEST_F(EditorFrame, ADoubleClickReadAcrossASlowFrameCollapsesTheNodeByItsStamps)
{
    ASSERT_TRUE(glfwInit());
    glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    GLFWwindow* window = glfwCreateWindow(64, 64, "press stamps", nullptr, nullptr);
    glfwDefaultWindowHints();
    ASSERT_NE(window, nullptr);
    glfwSetMouseButtonCallback(window, engine_glfw_mouse_button_callback);
    GLFWwindow* const savedWindow = engineDisplay.window;
    engineDisplay.window = window;

    auto* node = new projtest::TestProducer("node");
    node->x = 120.0f;
    node->y = 80.0f;
    room_->components->push_back(node);
    ui_node_editor_load_positions();
    frames(2);
    ImVec2 min, max;
    ASSERT_TRUE(nodecanvas::NodeScreenRect(node->id, &min, &max));
    ui.moveMouse(ImVec2(min.x + 20, min.y + 6));
    ui.setFrameSeconds(0.5f);
    frame();
    auto sendClick = [&](unsigned long stamp) {
        ASSERT_TRUE(x11SendButton(window, 1, true, stamp));
        ASSERT_TRUE(x11SendButton(window, 1, false, stamp + 60));
    };
    sendClick(7000000);
    engine_poll_events();
    frame();
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    sendClick(7000180);
    engine_poll_events();
    frames(4);
    EXPECT_TRUE(node->collapsed) << "the two clicks, 0.18 s apart, were not taken for a double-click";

    // Two clicks 0.6 s apart by their stamps stay two clicks, though one poll reads both.
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    sendClick(7000500);
    sendClick(7001100);
    engine_poll_events();
    frames(5);
    EXPECT_TRUE(node->collapsed);

    engineDisplay.window = savedWindow;
    glfwDestroyWindow(window);
    glfwTerminate();
    ui_reset_mouse_events();
}

TEST_F(EditorFrame, AKeyTappedBetweenTwoFramesStillActs)
{
    // Press and release came in one event poll: the key state at the frame's start is "up" both times.
    frame();
    ui_key_event(GLFW_KEY_SPACE, GLFW_PRESS);
    ui_key_event(GLFW_KEY_SPACE, GLFW_RELEASE);
    frame();
    EXPECT_TRUE(playClock.paused);
    frames(3); // held for one frame only
    EXPECT_TRUE(playClock.paused);

    ScopedWorkingDirectory cwd(dir_.path());
    ui_key_event(GLFW_KEY_LEFT_SHIFT, GLFW_PRESS);
    ui_key_event(GLFW_KEY_F11, GLFW_PRESS);
    frame();
    EXPECT_TRUE(fs::exists("imgui_preset_2.ini"));
}

TEST_F(EditorFrame, SpacePausesThePlayClockOutsideTextFields)
{
    frame();
    fakeNow = 105.0;
    timerGetTime(1.0f); // the frame loop reads the clock every frame
    press({GLFW_KEY_SPACE});
    EXPECT_TRUE(playClock.paused);
    fakeNow = 110.0;
    EXPECT_FLOAT_EQ(timerGetTime(1.0f), 5.0f);
    press({GLFW_KEY_SPACE});
    EXPECT_FALSE(playClock.paused);
    EXPECT_FLOAT_EQ(timerGetTime(1.0f), 5.0f);

    // Typing a space into the event log's filter does not pause.
    ASSERT_TRUE(click("Filter", "Event log"));
    ui.setKey(GLFW_KEY_SPACE, true);
    ui.typeText(" ");
    frame();
    ui.setKey(GLFW_KEY_SPACE, false);
    frame();
    EXPECT_FALSE(playClock.paused);
}

TEST_F(EditorFrame, CvarsButtonsAndProjectManagerSwitch)
{
    auto owner = std::make_unique<CvarTreeNode>("camera owner", nullptr);
    CvarTreeNode* savedBranch = cvarTreeCurrentBranch;
    cvarTreeCurrentBranch = owner.get();
    auto controller = std::make_unique<CameraController>("camera");
    cvarTreeCurrentBranch = savedBranch;
    CameraController* savedController = currentCameraController;
    currentCameraController = controller.get();
    controller->detached.value[0] = 1.0f;
    frame();
    EXPECT_TRUE(click("ResetController", "CVars"));
    EXPECT_EQ(controller->detached.value[0], 0.0f);
    currentCameraController = savedController;
    owner.reset(); // the owner's branch goes before the parameters, as components do it
    controller.reset();

    // The checkboxes sit beyond the window's first width: widen it by its corner, as a user would.
    const ImVec2 corner = ui.window("CVars")->Rect().Max;
    ui.drag(ImVec2(corner.x - 3, corner.y - 3), ImVec2(corner.x + 300, corner.y - 3), ui_render, 4, true);
    EXPECT_TRUE(click("Debug", "CVars"));
    EXPECT_TRUE(uiGlDebug);
    EXPECT_TRUE(click("Rocket", "CVars"));
    EXPECT_FALSE(uiUseRocket);

    // The parameter tree, from its unnamed root down (opened: a loaded tree file may have closed it).
    const bool rootOpen = std::exchange(cvarTreeRoot.open, true);
    auto* lights = new CvarTreeNode("editor_test_lights", &cvarTreeRoot);
    cvarTreeRoot.children.push_back(lights);
    Cvar intensity;
    CvarTreeRegisterFloat(&intensity, "intensity", 1.0f, 0.0f, 2.0f, CvarScope::Node, lights);
    frame();
    EXPECT_TRUE(ui.has("editor_test_lights", "CVars"));
    std::erase(cvarTreeRoot.children, lights);
    delete lights;
    cvarTreeRoot.open = rootOpen;

    EXPECT_TRUE(click("projects/other", "Project Manager"));
    EXPECT_EQ(currentProject, other_);
    EXPECT_EQ(currentComponents, other_->components);
    EXPECT_TRUE(click("projects/room", "Project Manager"));
    EXPECT_EQ(currentProject, room_);
}

TEST_F(EditorFrame, EventLogClearFilterAndCopy)
{
    EventLog* saved = uiEventLog;
    EventLog log;
    uiEventLog = &log;
    ui_event_log_add(&log, "shader a failed\nshader b built\n");
    static std::string clipboard;
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { clipboard = text; };

    frame();
    ASSERT_TRUE(click("Filter", "Event log"));
    ui.typeText("failed");
    frame();
    EXPECT_EQ(ui_event_log_visible_lines(log), std::vector<std::string_view>{"shader a failed"});
    EXPECT_TRUE(click("Copy", "Event log"));
    EXPECT_NE(clipboard.find("shader a failed"), std::string::npos);
    EXPECT_EQ(clipboard.find("shader b"), std::string::npos);

    EXPECT_TRUE(click("Clear", "Event log"));
    EXPECT_TRUE(log.text.empty());
    EXPECT_TRUE(log.lineOffsets.empty());
    uiEventLog = saved;
}

TEST(GpuQueries, FiltersColoursIndentsAndInnerTotal)
{
    GpuTimerResult rows[5];
    rows[0] = {nullptr, 500000, 500000, {}, 0, 0};     // no name: never shown
    rows[1] = {"Frame", 18096, 5000000, {}, 0, 0};    // at the hiding limit
    rows[2] = {"GBuffer", 18097, 100, {}, 0, 1};      // just above it, tiny average
    rows[3] = {"Deep", 200000, 12000000, {}, 0, 3};   // counts in the inner total
    rows[4] = {"Deeper", 200000, 2000000, {}, 0, 4};
    struct Case {
        GpuQueryFilters filters;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {{true, true}, {"GBuffer", "Deep", "Deeper"}},
        {{true, false}, {"Frame", "GBuffer", "Deep", "Deeper"}},
        {{false, true}, {"Frame", "GBuffer", "Deep", "Deeper"}},
    };
    for (const Case& c : cases) {
        float inner = -1.0f;
        const std::vector<GpuQueryLine> lines = ui_gpu_query_lines(rows, 5, c.filters, &inner);
        ASSERT_EQ(lines.size(), c.names.size());
        for (size_t i = 0; i < lines.size(); ++i)
            EXPECT_EQ(lines[i].text.rfind(c.names[i] + " : ms:", 0), 0u) << lines[i].text;
        EXPECT_FLOAT_EQ(inner, 14.0f);
    }
    const std::vector<GpuQueryLine> all = ui_gpu_query_lines(rows, 5, {false, false}, nullptr);
    EXPECT_EQ(all[0].text, "Frame : ms:5.0000");
    EXPECT_FLOAT_EQ(all[0].color.x, 0.5f);
    EXPECT_FLOAT_EQ(all[0].color.y, 0.5f);
    EXPECT_FLOAT_EQ(all[0].color.z, 0.6f);
    EXPECT_FLOAT_EQ(all[2].color.x, 1.0f); // 12 ms saturates
    EXPECT_FLOAT_EQ(all[2].color.y, 0.0f);
    EXPECT_FLOAT_EQ(all[0].indent, 20.0f);
    EXPECT_FLOAT_EQ(all[2].indent, 80.0f);
}

// ---- Shader editor ----

class ShaderComponent : public projtest::TestComponentBase {
public:
    explicit ShaderComponent(const std::string& name) : TestComponentBase(22, name)
    {
        beginRegistration();
        CvarTreeRegisterText(&program, "Program", "void main() {}");
        endRegistration();
        program.uuid = 4242;
    }
    Cvar program;
};

class ShaderEditorWindow : public EditorFrame {
protected:
    void SetUp() override
    {
        EditorFrame::SetUp();
        component_ = new ShaderComponent("tex");
        component_->id = 7;
        room_->components->push_back(component_);
        *uiShaderEditorState = ShaderEditorState();
    }
    void TearDown() override
    {
        *uiShaderEditorState = ShaderEditorState();
        EditorFrame::TearDown();
    }
    // Clicks into the editor's text and types.
    void type(const char* text)
    {
        const ImGuiWindow* window = ui.window("Shader Editor");
        ui.clickAt(window->InnerRect.GetCenter(), ui_render, true);
        ui.typeText(text);
        frame();
    }
    ShaderComponent* component_ = nullptr;
};

TEST_F(ShaderEditorWindow, WritesBackAfterAPauseInTyping)
{
    frame();
    ui_shader_editor_bind(uiShaderEditorState, component_->GetCvarTree(), &component_->program);
    EXPECT_EQ(uiShaderEditorState->editor.GetText(), "void main() {}");
    EXPECT_EQ(uiShaderEditorState->componentId, 7);

    type("x");
    const std::string edited = uiShaderEditorState->editor.GetText();
    ASSERT_NE(edited, "void main() {}");
    frames(47);
    EXPECT_EQ(component_->program.text, "void main() {}") << "written while the user still types";
    frames(2);
    EXPECT_EQ(component_->program.text, edited);
    EXPECT_EQ(component_->changedCvars, std::vector<Cvar*>{&component_->program});

    // Checks while nothing is typed neither write nor tell the component.
    frames(120);
    EXPECT_EQ(component_->changedCvars.size(), 1u);
}

// The user types, then picks another project in "Project Manager" before the pause is over: the edit is written
// into the component it was made for at once, not lost when the next check no longer finds that component.
TEST_F(ShaderEditorWindow, AnEditStillWaitingWhenTheProjectChangesIsKept)
{
    frame();
    ui_shader_editor_bind(uiShaderEditorState, component_->GetCvarTree(), &component_->program);
    type("x");
    const std::string edited = uiShaderEditorState->editor.GetText();
    ASSERT_NE(edited, "void main() {}");
    frames(5);
    // No timeline row holds the play frame, so the timeline leaves the picked project current.
    std::vector<std::pair<int, int>> savedRows;
    for (Project* project : projectList) {
        SequenceItem& row = sequencer->GetOrAddProjectItem(project);
        savedRows.emplace_back(row.start, row.end);
        row.start = row.end = 0;
    }
    ASSERT_TRUE(click("projects/other", "Project Manager"));
    frame();
    EXPECT_EQ(component_->program.text, edited) << "the waiting edit was not written at the switch";
    EXPECT_EQ(component_->changedCvars, std::vector<Cvar*>{&component_->program});
    for (size_t i = 0; i < projectList.size(); ++i) {
        SequenceItem& row = sequencer->GetOrAddProjectItem(projectList[i]);
        row.start = savedRows[i].first;
        row.end = savedRows[i].second;
    }
}

TEST_F(ShaderEditorWindow, SpaceTypedIntoTheSourceDoesNotPause)
{
    frame();
    ui_shader_editor_bind(uiShaderEditorState, component_->GetCvarTree(), &component_->program);
    type("a");
    ui.setKey(GLFW_KEY_SPACE, true);
    ui.typeText(" ");
    frame();
    ui.setKey(GLFW_KEY_SPACE, false);
    frame();
    EXPECT_FALSE(playClock.paused);
    EXPECT_NE(uiShaderEditorState->editor.GetText().find("a "), std::string::npos);
}

TEST_F(ShaderEditorWindow, AChangeMadeElsewhereIsTakenNotReverted)
{
    frame();
    ui_shader_editor_bind(uiShaderEditorState, component_->GetCvarTree(), &component_->program);
    frames(2);
    component_->program.text = "// loaded from a file";
    frames(60);
    EXPECT_EQ(component_->program.text, "// loaded from a file");
    EXPECT_EQ(uiShaderEditorState->editor.GetText(), "// loaded from a file");
    EXPECT_TRUE(component_->changedCvars.empty());
}

TEST_F(ShaderEditorWindow, RebindingFlushesThePendingEditAndADeletedComponentUnbinds)
{
    ShaderComponent* second = new ShaderComponent("tex2");
    second->id = 8;
    second->program.uuid = 4343;
    second->program.text = "second";
    room_->components->push_back(second);

    frame();
    ui_shader_editor_bind(uiShaderEditorState, component_->GetCvarTree(), &component_->program);
    type("y");
    const std::string edited = uiShaderEditorState->editor.GetText();
    // The "-> Editor" button sits in another window: the click there takes the focus from the editor.
    ui.clickAt(ui.window("CVars")->Rect().GetCenter(), ui_render, true);
    ui_shader_editor_bind(uiShaderEditorState, second->GetCvarTree(), &second->program);
    EXPECT_EQ(component_->program.text, edited);
    EXPECT_EQ(uiShaderEditorState->editor.GetText(), "second");

    room_->components->pop_back();
    delete second;
    frames(51);
    EXPECT_EQ(uiShaderEditorState->cvarUuid, 0u);
    EXPECT_EQ(uiShaderEditorState->editor.GetText(), kShaderEditorUnassigned);
}

// ---- State file ----

class EditorStateFile : public EditorFrame {
protected:
    fs::path file(Project* project) { return dir_.path() / "assets" / project->path / "ui_state.json"; }
};

TEST_F(EditorStateFile, ReadsEverySettingAndWritesTheSameBytesBack)
{
    const std::string text = R"({
    "extra": {
        "kept": [
            1,
            2
        ]
    },
    "opengl": {
        "debug": true
    },
    "rendering": {
        "bbox": 0,
        "main": 4
    },
    "ui": {
        "groups": [
            {
                "name": "lights",
                "open": 1
            }
        ],
        "use_rocket": false,
        "variable_filter": "cam"
    }
})";
    writeFile(file(room_), text);
    LogCapture log;
    ui_load_cvar_status();
    EXPECT_TRUE(log.contains("Loading ui_state.json file from " + dir_.str() + "assets/projects/room/ui_state.json"));
    EXPECT_TRUE(uiGlDebug);
    EXPECT_FALSE(uiUseRocket);
    EXPECT_EQ(renderingBBox, 0);
    EXPECT_EQ(renderingMain, 4);
    EXPECT_STREQ(uiVariableFilter, "cam");
    ASSERT_NE(ui_group_status_find("lights"), nullptr);
    EXPECT_EQ(ui_group_status_find("lights")->open, 1);

    ui_save_cvar_status();
    EXPECT_EQ(readFile(file(room_)), text);

    // A changed setting is written, into the folder of the project current at exit.
    projSetCurrent(other_);
    renderingMain = 2;
    ui_save_cvar_status();
    const nlohmann::json written = nlohmann::json::parse(readFile(file(other_)));
    EXPECT_EQ(written["rendering"]["main"], 2);
    EXPECT_EQ(readFile(file(room_)), text);
}

TEST_F(EditorStateFile, BadFilesChangeNoSettingAndAreNeverOverwritten)
{
    const std::string cases[] = {
        "{ \"ui\": ",
        "[1, 2]",
        R"({"ui": {"use_rocket": "no"}})",
        R"({"ui": {"variable_filter": 5}})",
        R"({"ui": {"groups": [{"name": 1, "open": 1}]}})",
        R"({"ui": {"groups": [{"name": "a", "open": 1e300}]}})",
        R"({"rendering": {"main": 2.5}})",
        R"({"rendering": {"bbox": 99999999999}})",
        R"({"opengl": {"debug": null}})",
    };
    for (const std::string& text : cases) {
        ui_reset_cvar_status();
        writeFile(file(room_), text);
        LogCapture log;
        ui_load_cvar_status();
        EXPECT_TRUE(uiUseRocket) << text;
        EXPECT_STREQ(uiVariableFilter, "") << text;
        EXPECT_EQ(renderingMain, 0) << text;
        EXPECT_EQ(renderingBBox, RenderingBBox::Selected) << text;
        EXPECT_TRUE(log.contains("ui_state.json")) << text;
        uiGlDebug = true; // even after a change by the user
        ui_save_cvar_status();
        EXPECT_EQ(readFile(file(room_)), text);
        jsonfile::clearUnreadable(file(room_).string());
    }
}

// A state file that is no file of ours: read by nobody, written by nobody, with a line in the log and the Event log.
TEST_F(EditorStateFile, DevicesPipesAndHugeFilesAreRefusedAndKept)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* why;
    } cases[] = {
        // A pipe of the test's own stands for /dev/zero, which a slip writing through the link would replace.
        {"link to a device", [](const fs::path& p) {
             fs::remove(p.parent_path() / "device");
             ASSERT_EQ(::mkfifo((p.parent_path() / "device").c_str(), 0644), 0);
             fs::create_symlink(p.parent_path() / "device", p);
         }, "not a regular file"},
        {"pipe", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }, "not a regular file"},
        {"2 MB", [](const fs::path& p) { writeFile(p, "{\"x\": \"" + std::string(2 << 20, 'a') + "\"}"); },
         "a state file may have"},
    };
    for (const Case& c : cases) {
        ui_reset_cvar_status();
        ui_reset_layout_files();
        fs::remove(file(room_));
        c.make(file(room_));
        const fs::file_status before = fs::symlink_status(file(room_));
        EventLog events;
        EventLog* saved = uiEventLog;
        uiEventLog = &events;
        LogCapture log;
        ui_load_cvar_status();
        renderingMain = 3;
        ui_save_cvar_status();
        uiEventLog = saved;
        const std::string refused = "<" + file(room_).string() + "> refused: ";
        EXPECT_TRUE(log.contains(refused)) << c.name << log.text();
        EXPECT_TRUE(log.contains(c.why)) << c.name;
        EXPECT_NE(events.text.find(refused), std::string::npos) << c.name;
        EXPECT_NE(events.text.find("Not saving <" + file(room_).string() + ">"), std::string::npos) << c.name;
        EXPECT_EQ(fs::symlink_status(file(room_)).type(), before.type()) << c.name;
        jsonfile::clearUnreadable(file(room_).string());
    }
    EXPECT_EQ(readFile(file(room_)).size(), (2u << 20) + 9);
}

TEST_F(EditorStateFile, SavedWithoutAFileOrGroupRecords)
{
    // An exit before the first editor frame: no state file was read (a missing one is said) and no group was drawn.
    for (const std::string& text : {std::string(), std::string(R"({"rendering": {"main": 2}})")}) {
        ui_reset_cvar_status();
        fs::remove(file(room_));
        if (!text.empty())
            writeFile(file(room_), text);
        LogCapture log;
        ui_load_cvar_status();
        EXPECT_EQ(log.contains("LoadFile: Failed to find a file: projects/room/ui_state.json"), text.empty())
            << log.text();
        ui_save_cvar_status();
        const nlohmann::json saved = nlohmann::json::parse(readFile(file(room_)));
        EXPECT_FALSE(saved["ui"].contains("groups")) << text;
        EXPECT_EQ(saved["ui"]["use_rocket"], true) << text;
        EXPECT_EQ(saved["rendering"]["main"], text.empty() ? 0 : 2) << text;
    }
    // A file that holds an empty group list keeps it: an unchanged file is written back with the same bytes.
    ui_reset_cvar_status();
    const std::string empty = R"({"ui": {"groups": []}})";
    writeFile(file(room_), empty);
    ui_load_cvar_status();
    ui_save_cvar_status();
    const nlohmann::json saved = nlohmann::json::parse(readFile(file(room_)));
    ASSERT_TRUE(saved["ui"].contains("groups"));
    EXPECT_TRUE(saved["ui"]["groups"].empty());
}

TEST_F(EditorStateFile, GroupsSharingABucketAndALongFilter)
{
    // "a" and a name of the same bucket: both kept, the one read last written first.
    std::string twin;
    for (int i = 0; twin.empty() && i < 1000000; ++i)
        if (const std::string name = "g" + std::to_string(i); ui_group_bucket(name) == ui_group_bucket("a"))
            twin = name;
    ASSERT_FALSE(twin.empty());
    const std::string filter(300, 'f');
    writeFile(file(room_), R"({"ui": {"groups": [{"name": "a", "open": true}, {"name": ")" + twin +
                               R"(", "open": 0}, {"name": "a", "open": 0}], "variable_filter": ")" + filter + "\"}}");
    ui_load_cvar_status();
    EXPECT_EQ(ui_group_status_find("a")->open, 0);
    EXPECT_EQ(std::string(uiVariableFilter), filter.substr(0, 255));
    ui_save_cvar_status();
    const nlohmann::json written = nlohmann::json::parse(readFile(file(room_)));
    ASSERT_EQ(written["ui"]["groups"].size(), 2u);
    EXPECT_EQ(written["ui"]["groups"][0]["name"], twin);
    EXPECT_EQ(written["ui"]["groups"][1]["name"], "a");
    EXPECT_EQ(written["ui"]["variable_filter"], filter) << "the shortened filter goes back whole";
}

// ---- Exit writers ----

TEST_F(EditorFrame, ExitSavesEveryProjectThatLoadedAndKeepsTheOthersBytes)
{
    // "room" gets a component after the switch away from it; "other" failed to load and must stay as it is.
    const fs::path otherGraph = dir_.path() / "assets/projects/other/graph.json";
    writeFile(otherGraph, "{ broken");
    jsonfile::markUnreadable(otherGraph.string());
    auto* component = new projtest::TestProducer("wave");
    room_->components->push_back(component);
    projSetCurrent(other_);

    ui_save_project_at_exit();
    EXPECT_EQ(currentProject, other_);
    const std::string roomGraph = readFile(dir_.path() / "assets/projects/room/graph.json");
    EXPECT_NE(roomGraph.find("\"wave\""), std::string::npos);
    EXPECT_EQ(readFile(otherGraph), "{ broken");
    jsonfile::clearUnreadable(otherGraph.string());

    const auto written = fs::last_write_time(dir_.path() / "assets/projects/room/graph.json");
    ui_save_project_at_exit();
    EXPECT_EQ(fs::last_write_time(dir_.path() / "assets/projects/room/graph.json"), written);
}

} // namespace
