/*
 * Exercises the engine's per-frame path: how the frame time is chosen, which project a timeline
 * frame selects, the warm-up render times, one frame of graph processing and its timers, the blit
 * of the output image, GL debug text, and the command-line, input and drop callbacks, ending with
 * project loading. The fixtures swap out engine globals (project list, current project, sequencer,
 * export and audio flags) for three fresh projects and restore them afterwards. TearDown resets
 * timers and render state first, then destroys the projects and puts the saved globals back.
 * steppingClock, installed as the timer's clock source, makes every clock reading predictable.
 */
#include "app/data_files.h"
#include "app/engine_display.h"
#include "app/frame_loop.h"
#include "app/math_types.h"
#include "app/projects.h"
#include "app/timing.h"
#include "components/scene_player.h"
#include "editor/ui.h"
#include "project/resources.h"
#include "project/sequencer.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/graph_processing.h"
#include "render/render_graph.h"

#include "gl_context.h"
#include "project_test_util.h"
#include "test_helpers.h"

#include <GLFW/glfw3.h>
#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

using namespace gl;

namespace {

// State of steppingClock, set by each test: the next reading, and how far every reading advances
// it.
double fakeNow = 0.0;
double fakeStep = 0.0;
// Every reading moves the fake clock on by fakeStep.
double steppingClock()
{
    // Returns the value before advancing. With fakeNow 100 and fakeStep 0.25 the readings are 100,
    // 100.25, 100.5; with a step of 0, time stands still until a test moves fakeNow.
    const double now = fakeNow;
    fakeNow += fakeStep;
    return now;
}

// Three projects on a fresh timeline; the engine's globals are put back afterwards.
class ProjectsFixture {
protected:
    // Every global it replaces is saved before any is touched, so tearDownProjects can put them
    // back. The new Sequence has no rows, so each project takes the default row until setRange
    // gives it one.
    void setUpProjects()
    {
        savedList_ = projectList;
        savedCurrent_ = currentProject;
        savedSequencer_ = sequencer;
        savedExport_ = exportVariables;
        savedSync_ = syncToAudio;
        projectList.clear();
        testing::internal::CaptureStdout(); // each creation logs one error line
        for (const char* name : {"intro", "middle", "outro"})
            projectList.push_back(projCreate(name));
        testing::internal::GetCapturedStdout();
        // The middle project is made current so tests can tell whether loading or graph processing
        // keeps it or switches away.
        projSetCurrent(projectList[1]);
        sequencer = new Sequence();
        exportVariables = false;
        syncToAudio = false;
    }
    // Destroys the three projects and this test's Sequence before restoring. Deleting a null
    // sequencer does nothing, so tests that leave it null need no special case.
    void tearDownProjects()
    {
        for (Project* project : projectList)
            projDestroy(project);
        delete sequencer;
        projectList = savedList_;
        projSetCurrent(savedCurrent_);
        sequencer = savedSequencer_;
        exportVariables = savedExport_;
        syncToAudio = savedSync_;
    }
    // Rows count frames of a hundredth of a second (frame 1234 is 12.34 s). GetOrAddProjectItem
    // adds a row if the project has none.
    void setRange(int project, int start, int end)
    {
        SequenceItem& row = sequencer->GetOrAddProjectItem(projectList[project]);
        row.start = start;
        row.end = end;
    }

private:
    std::vector<Project*> savedList_;
    Project* savedCurrent_ = nullptr;
    Sequence* savedSequencer_ = nullptr;
    bool savedExport_ = false;
    bool savedSync_ = false;
};

// Timing tests without a GL context. The clock is frozen at 5000, and the play clock and the
// graph-processing step state are reset on both sides, so no delta or elapsed time leaks between
// tests.
class FrameTimeTest : public ::testing::Test, protected ProjectsFixture {
protected:
    void SetUp() override
    {
        setUpProjects();
        fakeNow = 5000.0;
        fakeStep = 0.0;
        timerSetClockSource(steppingClock);
        playClock = PlayClock();
        graphProcessingReset();
    }
    void TearDown() override
    {
        timerSetClockSource(nullptr);
        playClock = PlayClock();
        graphProcessingReset();
        tearDownProjects();
    }
};

// GL setup comes first and its teardown last, around the projects. TearDown also drops the clock
// source because some tests install the stepping clock themselves.
class FrameLoopGLTest : public GLTest, protected ProjectsFixture {
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        setUpProjects();
        timerResetGpu();
        timerResetNodes();
        graphProcessingReset();
    }
    void TearDown() override
    {
        timerSetClockSource(nullptr);
        playClock = PlayClock();
        timerResetGpu();
        timerResetNodes();
        graphProcessingReset();
        deferredRenderRelease(); // the frame's graph render sets the deferred renderer up
        tearDownProjects();
        GLTest::TearDown();
    }
};

} // namespace

// ---- Frame time ----

TEST(GraphProcessingStep, DeltaIsZeroOnTheFirstFrameAndAfterAJumpBack)
{
    // Reset so the first case really is the first frame. The delta is the time difference only
    // when time moved forward, and 0 otherwise.
    graphProcessingReset();
    struct Case {
        float time;
        float delta;
    };
    const Case cases[] = {
        {5.0f, 0.0f},   // first frame ever
        {5.5f, 0.5f},
        {5.5f, 0.0f},   // same time again
        {2.0f, 0.0f},   // seek back
        {2.25f, 0.25f}, // then normal deltas
    };
    for (const Case& c : cases) {
        const Timestep step = graphProcessingStep(c.time);
        EXPECT_FLOAT_EQ(step.time, c.time);
        EXPECT_FLOAT_EQ(step.delta, c.delta) << "at " << c.time;
        EXPECT_FALSE(step.flag);
    }
    // Reset again so the last time, 2.25, does not become the previous frame of a later test.
    graphProcessingReset();
}

TEST_F(FrameTimeTest, TimelineOrMusicDriveTheTimeWhileTheTimelineExportsIt)
{
    // The clock restarts at 5000 and then moves 7.25 s on, so the play clock reads 7.25 while the
    // timeline sits at frame 1234.
    timerRestartClock();
    fakeNow += 7.25;
    sequencer->currentFrame = 1234;

    // Without timeline export the play clock gives the time, even with audio sync on.
    sequencer->exportTimeToGlobal = false;
    syncToAudio = true;
    EXPECT_FLOAT_EQ(engine_frame_time(), 7.25f);

    // With export on and audio sync off, the timeline frame gives 1234 / 100 = 12.34 s.
    sequencer->exportTimeToGlobal = true;
    syncToAudio = false;
    EXPECT_FLOAT_EQ(engine_frame_time(), 12.34f);

    syncToAudio = true; // no music plays: the position is 0
    EXPECT_FLOAT_EQ(engine_frame_time(), 0.0f);
}

TEST_F(FrameTimeTest, ProjectWhoseRangeHoldsTheFrameIsChosen)
{
    // The rows touch at 1100 and 1234. Because each end is excluded, every frame from 0 to 1299
    // belongs to exactly one project.
    setRange(0, 0, 1100);
    setRange(1, 1100, 1234);
    setRange(2, 1234, 1300);
    EXPECT_EQ(projectForFrame(1234), projectList[2]); // 12.345 s: the end of a range is outside it
    EXPECT_EQ(projectForFrame(1233), projectList[1]);
    EXPECT_EQ(projectForFrame(0), projectList[0]);
    EXPECT_EQ(projectForFrame(5000), projectList[0]); // outside every range: the first project
}

TEST_F(FrameTimeTest, ProjectsWithoutATimelineRowGetTheDefaultRow)
{
    // A project without a row of its own answers with the default row 0..300, never with nothing.
    setRange(2, 0, 300);
    // Projects 0 and 1 take the default 0..300 as well, and list order breaks the tie, so frame 10
    // gives project 0.
    EXPECT_EQ(projectForFrame(10), projectList[0]);
    setRange(0, 1000, 2000);
    setRange(1, 2000, 3000);
    // Once projects 0 and 1 have rows of their own, only project 2 holds frame 10. Frame 400 lies
    // outside every row and falls back to the first project.
    EXPECT_EQ(projectForFrame(10), projectList[2]);
    EXPECT_EQ(projectForFrame(400), projectList[0]);
    // With no sequencer at all, the first project is chosen.
    delete sequencer;
    sequencer = nullptr;
    EXPECT_EQ(projectForFrame(10), projectList[0]);
    sequencer = new Sequence();
    std::vector<Project*> projects;
    projects.swap(projectList); // an empty list selects nothing
    EXPECT_EQ(projectForFrame(10), nullptr);
    // Swapped back so tearDownProjects destroys the three projects.
    projects.swap(projectList);
}

// Both warm-up renders of a project land in its own row: 10 and 20 s in when the row is long enough, else its last
// frame (the shipped "instancing" row is 16 s long, and its second render used to draw "abstract_1").
TEST_F(FrameTimeTest, WarmUpRendersStayInsideTheProjectsRow)
{
    struct Case {
        int start, end;
        float first, second;
    };
    // Each time is the row start plus 10 or 20 s, capped at the middle of the row's last frame,
    // (end - 0.5) / 100. Row 4800..6400 gives 58 and min(68, 63.995); row 100..150 caps both times
    // at 1.495; the empty row 700..700 gives its start.
    for (const Case c : {Case{4800, 6400, 58.0f, 63.995f}, Case{0, 4800, 10.0f, 20.0f}, Case{100, 150, 1.495f, 1.495f},
                         Case{500, 3500, 15.0f, 25.0f}, Case{700, 700, 7.0f, 7.0f}}) {
        SCOPED_TRACE(testing::Message() << c.start << ".." << c.end);
        // Projects 0 and 2 get empty rows. Without rows they would take the default 0..300, and
        // project 0, first in the list, would claim frames such as 100..150.
        setRange(0, 0, 0);
        setRange(2, 0, 0);
        setRange(1, c.start, c.end);
        const std::array<float, 2> times = projectWarmUpTimes(sequencer->GetProjectItem(projectList[1]));
        EXPECT_FLOAT_EQ(times[0], c.first);
        EXPECT_FLOAT_EQ(times[1], c.second);
        // Skipped for the empty row: frame 700 lies in no row and would fall back to the first
        // project.
        if (c.end > c.start) {
            // Truncation to a frame: 63.995 s becomes frame 6399, still inside 4800..6400.
            for (float t : times) // the frame a time falls in, as the frame loop takes it
                EXPECT_EQ(projectForFrame(uint32_t(double(t) * 100.0)), projectList[1]) << t;
        }
    }
}

// ---- One frame through the GL path ----

TEST_F(FrameLoopGLTest, GraphProcessingSwitchesTheProjectAndCountsFrames)
{
    // Project 1 keeps only the default row 0..300. 12.345 s falls in frame 1234, the first frame
    // of project 2's row, so processing switches to project 2.
    setRange(0, 1100, 1234);
    setRange(2, 1234, 1300);
    sequencer->exportTimeToGlobal = true;
    const int before = frameCounter;

    EXPECT_EQ(GraphProcessing(12.345f), 1);
    EXPECT_EQ(currentProject, projectList[2]);
    EXPECT_EQ(currentComponents, projectList[2]->components);
    EXPECT_EQ(frameCounter, before + 1);
    ASSERT_EQ(gpuTimerFrameRecords.size(), 2u);
    EXPECT_EQ(gpuTimerFrameRecords[1]->name, "Graph Processing");

    // The timeline not exporting its time leaves the current project alone.
    sequencer->exportTimeToGlobal = false;
    // 11 s is frame 1100, inside project 0's row, yet project 2 stays current; the frame is still
    // counted.
    EXPECT_EQ(RenderFrame(11.0f), 1);
    EXPECT_EQ(currentProject, projectList[2]);
    EXPECT_EQ(frameCounter, before + 2);
}

TEST_F(FrameLoopGLTest, OnFrameRecordsTheFrameDurationInTheFrameNode)
{
    fakeNow = 100.0;
    fakeStep = 0.25; // each clock reading is a quarter second after the previous one
    timerSetClockSource(steppingClock);
    playClock = PlayClock();
    // Saved, and put back right after the two frames, so the rest of the suite sees the flag as it
    // was.
    const bool savedHotReload = hotReloadEnabled;
    hotReloadEnabled = false; // as main leaves it before the loop

    engine_on_frame();
    engine_on_frame();
    hotReloadEnabled = savedHotReload;
    TimerNode* node = timerFindNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->count, 2);
    EXPECT_FLOAT_EQ(node->last, 0.25f); // the start reading and the one after rendering
    EXPECT_EQ(node->average, 0.0f);
}

TEST_F(FrameLoopGLTest, OutputImageLandsUnscaledInTheLowerLeftOnBlack)
{
    // The target is 128 x 72 RGBA8 behind its own framebuffer, so the blit result can be read back
    // with glGetTextureImage.
    constexpr int kTargetW = 128;
    constexpr int kTargetH = 72;
    GLuint target = 0;
    GLuint framebuffer = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &target);
    glTextureStorage2D(target, 1, GL_RGBA8, kTargetW, kTargetH);
    glCreateFramebuffers(1, &framebuffer);
    glNamedFramebufferTexture(framebuffer, GL_COLOR_ATTACHMENT0, target, 0);

    // Every byte of these textures is 200, so any channel that reads 200 was copied from one of
    // them.
    auto solidTexture = [](int w, int h) {
        GLuint texture = 0;
        glCreateTextures(GL_TEXTURE_2D, 1, &texture);
        glTextureStorage2D(texture, 1, GL_RGBA8, w, h);
        const std::vector<uint8_t> pixels(static_cast<size_t>(w) * h * 4, 200);
        glTextureSubImage2D(texture, 0, 0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
        return texture;
    };
    auto readTarget = [&] {
        std::vector<uint8_t> pixels(static_cast<size_t>(kTargetW) * kTargetH * 4);
        glGetTextureImage(target, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(pixels.size()), pixels.data());
        return pixels;
    };
    // Reads the red byte of a texel; row 0 is the bottom row in GL.
    auto at = [](const std::vector<uint8_t>& pixels, int x, int y) { return pixels[(y * kTargetW + x) * 4]; };

    GLuint small = solidTexture(64, 36);
    // Cleared to white first, so a 0 read afterwards shows the blit cleared the rest to black
    // rather than leaving it as it was.
    glClearNamedFramebufferfv(framebuffer, GL_COLOR, 0, std::vector<float>{1, 1, 1, 1}.data());
    engine_blit_output(small, 64, 36, framebuffer);
    std::vector<uint8_t> pixels = readTarget();
    // The 64 x 36 image fills texels 0..63 by 0..35 at the lower left without scaling; texel 64 in
    // x or 36 in y is already black.
    EXPECT_EQ(at(pixels, 0, 0), 200);
    EXPECT_EQ(at(pixels, 63, 35), 200);
    EXPECT_EQ(at(pixels, 64, 0), 0);
    EXPECT_EQ(at(pixels, 0, 36), 0);
    EXPECT_EQ(at(pixels, kTargetW - 1, kTargetH - 1), 0);
    EXPECT_EQ(pixels[(kTargetH - 1) * kTargetW * 4 + 3], 255); // cleared to opaque black

    GLuint large = solidTexture(256, 144); // larger than the target: cut at its size
    engine_blit_output(large, 256, 144, framebuffer);
    pixels = readTarget();
    EXPECT_EQ(at(pixels, kTargetW - 1, kTargetH - 1), 200);

    // The blit leaves the default framebuffer bound for drawing.
    GLint bound = -1;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    glDeleteTextures(1, &small);
    glDeleteTextures(1, &large);
    glDeleteTextures(1, &target);
    glDeleteFramebuffers(1, &framebuffer);
}

// ---- Debug output ----

TEST(GLDebugOutput, MessagesAreFramedByTypeAndNotificationsDropped)
{
    // The text frames the source, type and severity names and the message. An error ends with a
    // banner of its own; other types end with a plain row of asterisks.
    const std::string error =
        engine_gl_debug_text(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "bad enum");
    EXPECT_EQ(error, "\n**********Debug Output**************\nsource: API\ntype: Error\nseverity: High\n"
                     "debug call: bad enum\n\n*********ERROR**********\n");

    const std::string other = engine_gl_debug_text(GL_DEBUG_SOURCE_SHADER_COMPILER, GL_DEBUG_TYPE_PERFORMANCE,
                                                   GL_DEBUG_SEVERITY_MEDIUM, "slow");
    EXPECT_NE(other.find("source: Shader compiler\ntype: Performance issue\nseverity: Medium\n"), std::string::npos);
    EXPECT_TRUE(other.ends_with("\n************************\n"));

    // Notifications give an empty text. An unknown source gets an empty name, and a null message
    // prints as an empty line.
    EXPECT_EQ(engine_gl_debug_text(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_OTHER, GL_DEBUG_SEVERITY_NOTIFICATION, "x"), "");
    EXPECT_NE(engine_gl_debug_text(GL_DONT_CARE, GL_DEBUG_TYPE_MARKER, GL_DEBUG_SEVERITY_LOW, nullptr)
                  .find("source: \ntype: Stream annotation\nseverity: Low\ndebug call: \n"),
              std::string::npos);
}

TEST(GLDebugOutput, MessagesGoToTheConsoleOnlyNotTheLog)
{
    // Both the log and stdout are captured. Stdout must hold exactly the error's framed text,
    // which also shows that the notification printed nothing.
    projtest::LogCapture log;
    testing::internal::CaptureStdout();
    engine_gl_debug_callback(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, 1, GL_DEBUG_SEVERITY_HIGH, -1, "oops",
                             nullptr);
    engine_gl_debug_callback(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_OTHER, 2, GL_DEBUG_SEVERITY_NOTIFICATION, -1, "fyi",
                             nullptr);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, engine_gl_debug_text(GL_DEBUG_SOURCE_API, GL_DEBUG_TYPE_ERROR, GL_DEBUG_SEVERITY_HIGH, "oops"));
    EXPECT_FALSE(log.contains("oops")) << log.text();
}

// ---- Command line and input ----

TEST(EngineArguments, EditorModeIsAnyLaterArgumentSpelledUiInAnyCase)
{
    struct Case {
        std::vector<const char*> args;
        bool editor;
    };
    // Only arguments after argv[0] are checked, and the whole argument must equal -ui, ignoring
    // case.
    const Case cases[] = {
        {{"engine"}, false},
        {{"engine", "-ui"}, true},
        {{"engine", "-UI"}, true},
        {{"engine", "x", "-Ui"}, true},
        {{"engine", "-uix"}, false},
        {{"-ui"}, false}, // the program name does not count
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        for (const char* a : c.args)
            argv.push_back(const_cast<char*>(a));
        engineSetArguments(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(engineEditorMode(), c.editor) << c.args.back();
    }
    // Cleared so later tests do not run in editor mode.
    engineSetArguments(0, nullptr);
}

TEST(EngineInput, ArrowKeysMoveByOneOrFiveWithShift)
{
    struct Case {
        int glfwKey;
        bool shift;
        Vector3 delta;
    };
    // Left and right move along x and up and down along z, by 1, or by 5 with shift.
    const Case cases[] = {
        {GLFW_KEY_LEFT, true, {-5, 0, 0}}, {GLFW_KEY_LEFT, false, {-1, 0, 0}}, {GLFW_KEY_RIGHT, false, {1, 0, 0}},
        {GLFW_KEY_UP, false, {0, 0, 1}},   {GLFW_KEY_DOWN, true, {0, 0, -5}},
    };
    for (const Case& c : cases) {
        Vector3 delta;
        ASSERT_TRUE(engine_key_move(engine_key_code(c.glfwKey), c.shift, &delta));
        EXPECT_EQ(delta.x, c.delta.x);
        EXPECT_EQ(delta.y, c.delta.y);
        EXPECT_EQ(delta.z, c.delta.z);
    }
    Vector3 delta;
    // Keys other than arrows still map to engine codes but do not move; keys with no mapping, such
    // as A, give 0.
    EXPECT_EQ(engine_key_code(GLFW_KEY_HOME), 271);
    EXPECT_EQ(engine_key_code(GLFW_KEY_BACKSPACE), 274);
    EXPECT_FALSE(engine_key_move(271, false, &delta));
    EXPECT_EQ(engine_key_code(GLFW_KEY_A), 0);
}

TEST(EngineInput, ButtonsSetTheDragMode)
{
    // Action 4 gives drag mode 1 on button 0 and drag mode 2 on button 2, storing the press
    // position each time. Action 3 on button 2 ends the drag, and cursor moves update the stored
    // position.
    engine_on_mouse_button(0, 4, 10, 20);
    EXPECT_EQ(dragMode, 1);
    EXPECT_EQ(lastCursorX, 10.0f);
    EXPECT_EQ(lastCursorY, 20.0f);
    engine_on_mouse_button(2, 4, 11, 21);
    EXPECT_EQ(dragMode, 2);
    engine_on_cursor_move(30, 40);
    EXPECT_EQ(lastCursorX, 30.0f);
    engine_on_mouse_button(2, 3, 12, 22);
    EXPECT_EQ(dragMode, 0);
}

namespace {

std::vector<int> keysSeen;
bool shiftSeen = false;
// Collects what the engine's key hook receives. Ctrl and action are ignored, and only the last
// shift state is kept.
void recordKey(int code, bool shift, bool ctrl, int action)
{
    keysSeen.push_back(code);
    shiftSeen = shift;
}

} // namespace

TEST(EngineInput, KeysReachTheEngineOnlyWhileTheEditorDoesNotWantThem)
{
    // The key callback reads ImGui's IO, so a context must exist. engineDisplay is copied whole so
    // its key hook can be put back.
    ImGuiContext* context = ImGui::CreateContext();
    const EngineDisplay saved = engineDisplay;
    engineDisplay.onKey = recordKey;
    keysSeen.clear();

    ImGui::GetIO().KeyShift = true;
    engine_glfw_key_callback(nullptr, GLFW_KEY_LEFT, 0, GLFW_PRESS, GLFW_MOD_SHIFT);
    engine_glfw_key_callback(nullptr, GLFW_KEY_LEFT, 0, GLFW_REPEAT, GLFW_MOD_SHIFT);
    engine_glfw_key_callback(nullptr, GLFW_KEY_LEFT, 0, GLFW_RELEASE, GLFW_MOD_SHIFT);
    engine_glfw_key_callback(nullptr, GLFW_KEY_A, 0, GLFW_PRESS, 0);
    // Press and repeat of the left arrow (engine code 267) reach the hook and the release does
    // not. The A press, whose engine code is 0, adds nothing.
    EXPECT_EQ(keysSeen, (std::vector<int>{267, 267}));
    EXPECT_TRUE(shiftSeen);

    ImGui::GetIO().WantCaptureKeyboard = true; // e.g. a text field has focus
    engine_glfw_key_callback(nullptr, GLFW_KEY_UP, 0, GLFW_PRESS, 0);
    // Nothing is forwarded while ImGui wants the keyboard.
    EXPECT_EQ(keysSeen.size(), 2u);

    engineDisplay = saved;
    ImGui::DestroyContext(context);
}

TEST(EngineInput, DroppedFilesQueueForTheResourceManager)
{
    // Saved because the callback appends to whatever uiResourceManagerState points at.
    ResourceManagerUiState* saved = uiResourceManagerState;
    engine_glfw_drop_callback(nullptr, 1, nullptr); // nothing to take: ignored
    ResourceManagerUiState state;
    uiResourceManagerState = &state;
    state.droppedPaths.push_back("/earlier.png");
    const char* paths[] = {"/a/mesh.lobj", "/b/image.png"};
    // New paths are copied in drop order, after those already queued.
    engine_glfw_drop_callback(nullptr, 2, paths);
    EXPECT_EQ(state.droppedPaths, (std::vector<std::string>{"/earlier.png", "/a/mesh.lobj", "/b/image.png"}));
    uiResourceManagerState = saved;
}

// ---- Project loading ----

// A stop request before the loading (SIGTERM while the window opened): no project is read, and the exit writers
// leave every project file and the shared gradients as they were.
TEST_F(FrameLoopGLTest, ProjectLoadingStoppedEarlyWritesNothingBack)
{
    // Each project folder gets a graph naming an unknown component type, and the global project
    // gets a resources file whose gradients entry is a number, so any rewrite at exit would change
    // the bytes checked below.
    testutil::TempDir dir{"stopped_loading"};
    const std::string savedBase = dataBasePath();
    dataSetBasePath(dir.str());
    const std::string graph = "{\"components\": [{\"id\": 1, \"type\": \"Nothing known\"}]}\n";
    for (Project* project : projectList)
        testutil::writeFile(dir.path() / project->path / "graph.json", graph);
    // The global project's loadStopped flag is remembered so it can be put back after the stopped
    // loading.
    const bool globalStopped = globalProject ? globalProject->loadStopped : false;
    if (globalProject)
        testutil::writeFile(dir.path() / globalProject->path / "resources.json", "{\"gradients\": 5}\n");

    // The stop request is set before loading and cleared only after the exit save, so both see it.
    // Clearing it lets later tests load normally.
    timerRequestStop();
    projtest::LogCapture log;
    ProjectLoadingState* state = ProjectLoading(1920, 1080);
    ui_save_project_at_exit();
    timerClearStopRequest();
    for (Project* project : projectList) {
        EXPECT_TRUE(project->loadStopped) << project->name;
        EXPECT_TRUE(project->components->empty()) << project->name;
        EXPECT_TRUE(log.contains("Stop requested: project " + project->name + " is not loaded")) << project->name;
        EXPECT_TRUE(log.contains("Project " + project->name + " was not fully loaded; its files are kept"));
        EXPECT_EQ(testutil::readFile(dir.path() / project->path / "graph.json"), graph) << project->name;
        // No resources file is created for a project that was never loaded.
        EXPECT_FALSE(std::filesystem::exists(dir.path() / project->path / "resources.json")) << project->name;
    }
    if (globalProject) {
        EXPECT_EQ(testutil::readFile(dir.path() / globalProject->path / "resources.json"), "{\"gradients\": 5}\n");
        globalProject->loadStopped = globalStopped;
    }
    projtest::releaseProjectLoading(state);
    dataSetBasePath(savedBase);
}

TEST_F(FrameLoopGLTest, ProjectLoadingReadsEveryProjectAndKeepsTheCurrentOne)
{
    // No sequencer beforehand, to show that reading the first timeline creates one.
    delete sequencer;
    sequencer = nullptr;
    // The default voxelizer is made only where its shaders are found.
    const std::string savedBase = dataBasePath();
    // The base path is restored and stdout captured only around ProjectLoading, both before any
    // ASSERT could return early and leave them changed.
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    testing::internal::CaptureStdout();
    ProjectLoadingState* state = ProjectLoading(1920, 1080);
    dataSetBasePath(savedBase);
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->width, 1920);
    EXPECT_EQ(currentProject, projectList[1]);
    EXPECT_EQ(currentComponents, projectList[1]->components);
    EXPECT_NE(sequencer, nullptr); // the first timeline read creates it
    EXPECT_NE(out.find("\"ProjectLoading : "), std::string::npos) << out;
    projtest::releaseProjectLoading(state);

    // None of them has a graph file: each plays a scene player whose camera looks down z from 100 units back,
    // beside the default voxelizer and raytracer.
    for (Project* project : projectList) {
        // Every project gets the same default graph, checked here by component count, type index
        // and the player's camera, whose aspect comes from the 1920 x 1080 size given to
        // ProjectLoading.
        ASSERT_EQ(project->components->size(), 3u) << project->name;
        EXPECT_EQ((*project->components)[1]->typeIndex, 5) << project->name;
        EXPECT_EQ(project->components->back()->typeIndex, 4) << project->name;
        auto* player = dynamic_cast<sceneplayerfx*>(project->components->front());
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->name, "Sceneplayer");
        const Camera* camera = player->ownCamera;
        EXPECT_EQ(camera->fov, 90.0f);
        EXPECT_FLOAT_EQ(camera->aspect, 1920.0f / 1080.0f);
        EXPECT_EQ(camera->farPlane, 500.0f);
        EXPECT_EQ(camera->position.z, -100.0f);
        // Each project's resources hold a global null object that carries no geometry.
        const Resource* null = project->resources->get_by_name_type("global/null_object", ResourceType::Object);
        ASSERT_NE(null, nullptr);
        EXPECT_EQ(resourceCast<FileResource>(null, ResourceType::Object)->GetObject()->geometry, nullptr);
    }
}

TEST(ProjectList, CreationNamesTheFolderAndFindFindsByName)
{
    // Creating a project here prints a directory-creation error to stdout, which is captured and
    // checked rather than shown.
    testing::internal::CaptureStdout();
    Project* project = projCreate("room");
    const std::string out = testing::internal::GetCapturedStdout();
    // The folder is "projects/" plus the name, and the new project starts with empty resources and
    // components.
    EXPECT_EQ(project->path, "projects/room");
    ASSERT_NE(project->resources, nullptr);
    EXPECT_TRUE(project->resources->resources.empty());
    ASSERT_NE(project->components, nullptr);
    EXPECT_TRUE(project->components->empty());
    EXPECT_NE(out.find("\033[31m[dirCreatePath : "), std::string::npos);
    EXPECT_NE(out.find("\"function not implemented\n\""), std::string::npos);

    // projFind searches the global list by name, so the list is replaced by this one project and
    // restored before the project is destroyed.
    const std::vector<Project*> saved = projectList;
    projectList = {project};
    EXPECT_EQ(projFind("room"), project);
    EXPECT_EQ(projFind("hall"), nullptr);
    projectList = saved;
    projDestroy(project);
}
