// The timeline widget and the "Sequencer" window, driven by mouse and keys in a windowless editor frame.
#include "app/data_files.h"
#include "editor/sequencer_window.h"
#include "editor/timeline_widget.h"
#include "project/keyframes.h"
#include "project/sequencer.h"
#include "project_test_util.h"
#include "test_helpers.h"
#include "ui_harness.h"

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

namespace {

// Width in pixels of the legend column left of the track; it is passed to DrawTimeline and added
// to the content's left edge to find frame 0.
constexpr float kLegend = 300.0f;
// At 10 pixels per frame, frame 15 lies 150 pixels right of the legend while firstFrame is 0, and
// a 200-pixel mouse move is 20 frames.
constexpr float kFpw = 10.0f; // the widget's first zoom

// A plain model: rows with a range, nothing else.
class FakeSequence : public ImSequencer::SequenceInterface {
public:
    // A bar's frame range; the widget is handed pointers to these ints and edits them in place.
    struct Row {
        int start;
        int end;
    };
    std::vector<Row> rows;
    int frameMax = 1000;
    // Counts DoubleClick calls, so a double-click can be told from two single clicks.
    int doubleClicks = 0;
    // Counts BeginEdit calls, one per drag that changes a bar.
    int edits = 0;

    int GetFrameMin() const override { return 0; }
    int GetFrameMax() const override { return frameMax; }
    int GetItemCount() const override { return static_cast<int>(rows.size()); }
    void BeginEdit(int) override { ++edits; }
    // Hands out pointers into rows, so the widget writes straight into the model; rows must not be
    // resized while a frame holds them. Null out-parameters are skipped, the unnamed one is never
    // written, and index is not checked.
    void Get(int index, int** start, int** end, int*, uint32_t* color) override
    {
        if (start)
            *start = &rows[static_cast<size_t>(index)].start;
        if (end)
            *end = &rows[static_cast<size_t>(index)].end;
        if (color)
            *color = 0xFF3070A0;
    }
    void DoubleClick(int) override { ++doubleClicks; }
};

class TimelineWidget : public testing::Test {
protected:
    // The timeline's zoom, scroll thumb and drag state are global, so they are reset before and
    // after each test to stop one test's zoom or drag reaching the next.
    void SetUp() override
    {
        ImSequencer::ResetTimelineState();
        // Row 0 spans frames 10 to 20 and row 1 spans 30 to 60, both inside the 0..1000 range.
        model.rows = {{10, 20}, {30, 60}};
    }
    void TearDown() override { ImSequencer::ResetTimelineState(); }

    // A fixed window position and size keep every pixel coordinate the same from frame to frame,
    // which the x and rowY helpers rely on.
    void draw()
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(1200, 400));
        ImGui::Begin("Timeline");
        returned = ImSequencer::DrawTimeline(&model, &currentFrame, &expanded, &selected, &firstFrame,
                                             ImSequencer::SEQUENCER_EDIT_STARTEND | ImSequencer::SEQUENCER_CHANGE_FRAME,
                                             static_cast<int>(kLegend));
        // Latched, because a click or drag runs over several frames and the report may come on any
        // one of them.
        anyReturned = anyReturned || returned;
        ImGui::End();
    }
    // The harness calls this once per simulated frame.
    UiHarness::Draw drawer()
    {
        return [this] { draw(); };
    }
    // Screen x of a frame and y of the middle of a row's bar line.
    float x(float frame) const { return content().Min.x + kLegend + (frame - static_cast<float>(firstFrame)) * kFpw; }
    // Rows start one pixel below the content top and are 20 pixels apart; rowY(1) is 1 + 20 + 10 =
    // 31 pixels below it.
    float rowY(int row) const { return content().Min.y + 1 + 20.0f * static_cast<float>(row) + 10; }
    // The rectangle is only known after a frame has drawn the widget, which is why each test first
    // draws frames.
    ImRect content() const { return ui.find("contentBar")->rect; }

    UiHarness ui{ImVec2(1920, 1080)};
    FakeSequence model;
    int currentFrame = 0;
    bool expanded = true;
    int selected = -1;
    int firstFrame = 0;
    bool returned = false;
    bool anyReturned = false;
};

TEST_F(TimelineWidget, ClickingABarSelectsItsRowAndADragSelectsWithoutReporting)
{
    // Two frames lay the widget out, so contentBar exists before any coordinate is computed.
    ui.frames(2, drawer());
    // Frame 15 is in the middle of row 0's 10..20 bar, away from both handles.
    ui.clickAt(ImVec2(x(15), rowY(0)), drawer());
    EXPECT_EQ(selected, 0);
    EXPECT_TRUE(anyReturned);
    EXPECT_EQ(model.rows[0].start, 10);
    EXPECT_EQ(model.rows[0].end, 20);

    anyReturned = false;
    // Moving 5 frames right shifts bar 1 from 30..60 to 35..65.
    ui.drag(ImVec2(x(45), rowY(1)), ImVec2(x(50), rowY(1)), drawer());
    // One more frame after the release lets the widget settle the drag before the checks.
    ui.frame(drawer());
    EXPECT_EQ(selected, 1);
    EXPECT_FALSE(anyReturned) << "the bar moved";
    EXPECT_EQ(model.rows[1].start, 35);
    EXPECT_EQ(model.rows[1].end, 65);
}

TEST_F(TimelineWidget, HandlesAndWholeBarsStopAtTheirLimits)
{
    ui.frames(2, drawer());
    // The start handle dragged 30 frames right stops at the end.
    ui.drag(ImVec2(x(10) + 3, rowY(0)), ImVec2(x(40) + 3, rowY(0)), drawer(), 6);
    EXPECT_EQ(model.rows[0].start, 20);
    EXPECT_EQ(model.rows[0].end, 20);
    // The end handle dragged left stops at the start.
    ui.drag(ImVec2(x(61) - 3, rowY(1)), ImVec2(x(10), rowY(1)), drawer(), 6);
    EXPECT_EQ(model.rows[1].start, 30);
    EXPECT_EQ(model.rows[1].end, 30);
    // A whole bar dragged left past 0 keeps its length.
    model.rows[1] = {30, 60};
    ui.frame(drawer());
    // 600 pixels is 60 frames: 30..60 would go to -30..0, so it stops at 0..30.
    ui.drag(ImVec2(x(45), rowY(1)), ImVec2(x(45) - 600, rowY(1)), drawer(), 6);
    EXPECT_EQ(model.rows[1].start, 0);
    EXPECT_EQ(model.rows[1].end, 30);
    // Three drags, each starting one edit.
    EXPECT_EQ(model.edits, 3);
}

TEST_F(TimelineWidget, RulerClickMovesTheCursorWithinTheTimeline)
{
    ui.frames(2, drawer());
    // topBar is the ruler row above the bars.
    const float rulerY = ui.find("topBar")->rect.GetCenter().y;
    // One pixel past frame 25's x, so the hit falls inside frame 25 and not on the edge with 24.
    ui.clickAt(ImVec2(x(25) + 1, rulerY), drawer());
    EXPECT_EQ(currentFrame, 25);
    // Dragged into the legend, the cursor stops at the first frame.
    ui.drag(ImVec2(x(25) + 1, rulerY), ImVec2(5, rulerY), drawer());
    EXPECT_EQ(currentFrame, 0);
}

TEST_F(TimelineWidget, RightHandleZoomNeverLeavesTheThumbNarrowerThan44Pixels)
{
    ui.frames(2, drawer());
    // The thumb's rectangle is read from the global state after the frames have drawn it.
    const ImRect thumb = ImSequencer::timelineState().scrollThumb;
    const float trackWidth = content().GetWidth() - kLegend;
    // The thumb must start well above the 44-pixel floor, or the drag could not show the limit.
    ASSERT_GT(thumb.GetWidth(), 60.0f);
    float narrowest = thumb.GetWidth();
    // Four pixels inside the thumb's right end, where pressing grabs the zoom handle.
    const ImVec2 from(thumb.Max.x - 4, thumb.GetCenter().y);
    ui.moveMouse(from);
    ui.frame(drawer());
    // The press comes in its own frame after the hover, so the widget sees the button go down over
    // the handle.
    ui.setMouseButton(0, true);
    ui.frame(drawer());
    for (int i = 1; i <= 10; ++i) {
        // Ten steps of 40 pixels ask for 400 pixels of narrowing, far more than the thumb has
        // above 44.
        ui.moveMouse(ImVec2(from.x - 40.0f * static_cast<float>(i), from.y));
        ui.frame(drawer());
        narrowest = std::min(narrowest, ImSequencer::timelineState().scrollThumb.GetWidth());
    }
    ui.setMouseButton(0, false);
    // Twenty frames after the release catch any narrowing that happens once the button is up.
    ui.frames(20, drawer());
    narrowest = std::min(narrowest, ImSequencer::timelineState().scrollThumb.GetWidth());
    // Whole frames only: the thumb may lose up to one frame's share of the track to rounding.
    EXPECT_GE(narrowest, 44.0f - trackWidth / static_cast<float>(model.frameMax));
    // The upper bound shows the drag really reached the floor.
    EXPECT_LT(narrowest, 50.0f);
}

TEST_F(TimelineWidget, AltMiddleDragPansAndAFullyVisibleTimelineStaysAtItsStart)
{
    ui.frames(2, drawer());
    // 40 pixels below row 1's line, clear of both bars, so the middle button pans instead of
    // grabbing a bar.
    const ImVec2 from(x(40), rowY(1) + 40);
    ui.setKey(GLFW_KEY_LEFT_ALT, true);
    ui.moveMouse(from);
    ui.setMouseButton(2, true);
    ui.frame(drawer());
    ui.moveMouse(ImVec2(from.x - 200, from.y));
    ui.frame(drawer());
    // 200 pixels left at 10 pixels per frame moves the view 20 frames on.
    EXPECT_EQ(firstFrame, 20);
    // 400 pixels right of the start would ask for firstFrame -20.
    ui.moveMouse(ImVec2(from.x + 400, from.y));
    ui.frame(drawer());
    EXPECT_EQ(firstFrame, 0) << "clamped at the first frame";
    ui.setMouseButton(2, false);
    ui.frame(drawer());

    // Everything visible: panning has nowhere to go, and the thumb spans the track.
    model.frameMax = 50;
    firstFrame = 7;
    ui.frame(drawer());
    // A first frame left over from earlier is pulled back to 0 on the next draw.
    EXPECT_EQ(firstFrame, 0);
    ui.moveMouse(from);
    ui.setMouseButton(2, true);
    ui.frame(drawer());
    ui.moveMouse(ImVec2(from.x - 300, from.y));
    ui.frames(2, drawer());
    EXPECT_EQ(firstFrame, 0);
    ui.setMouseButton(2, false);
    ui.setKey(GLFW_KEY_LEFT_ALT, false);
    ui.frame(drawer());
    EXPECT_NEAR(ImSequencer::timelineState().scrollThumb.GetWidth(), content().GetWidth() - kLegend, 1.0f);
}

TEST_F(TimelineWidget, DegenerateSizesAndRangesDrawWithoutHarm)
{
    // An empty timeline, an inverted one, a window narrower than the legend, and a collapsed widget.
    struct Case {
        int frameMax;
        ImVec2 windowSize;
        bool expanded;
    };
    // frameMax 0, negative, a 120x60 window narrower than the 300-pixel legend, a collapsed
    // widget, and the largest int.
    const Case cases[] = {{0, {1200, 400}, true}, {-50, {1200, 400}, true}, {1000, {120, 60}, true},
                          {1000, {1200, 400}, false}, {INT32_MAX, {1200, 400}, true}};
    for (const Case& c : cases) {
        // Each case starts from fresh global zoom state, so one case's framePixelWidth cannot hide
        // another's.
        ImSequencer::ResetTimelineState();
        model.frameMax = c.frameMax;
        expanded = c.expanded;
        firstFrame = 0;
        auto narrow = [&] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(c.windowSize);
            ImGui::Begin("Timeline");
            ImSequencer::DrawTimeline(&model, &currentFrame, &expanded, &selected, &firstFrame, 10,
                                      static_cast<int>(kLegend));
            ImGui::End();
        };
        ui.frames(3, narrow);
        // A drag across the middle of the window pushes input through each odd layout, not just
        // drawing.
        ui.drag(ImVec2(400, 60), ImVec2(900, 80), narrow);
        // A zoom taken from an empty range or a track of width zero or less must not turn infinite
        // or NaN.
        EXPECT_TRUE(std::isfinite(ImSequencer::timelineState().framePixelWidth)) << c.frameMax;
        EXPECT_GE(firstFrame, 0) << c.frameMax;
    }
}

TEST_F(TimelineWidget, DoubleClickOnABarAndTheExpandToggle)
{
    ui.frames(2, drawer());
    ui.moveMouse(ImVec2(x(15), rowY(0)));
    // Two press-and-release pairs in consecutive frames at one spot make one double-click.
    for (int i = 0; i < 2; ++i) {
        ui.setMouseButton(0, true);
        ui.frame(drawer());
        ui.setMouseButton(0, false);
        ui.frame(drawer());
    }
    EXPECT_EQ(model.doubleClicks, 1);
    // The expand toggle sits at the top-left of the ruler row.
    const ImVec2 toggle = ImGui::GetCurrentContext() ? ui.find("topBar")->rect.Min : ImVec2();
    ui.clickAt(ImVec2(toggle.x + 10, toggle.y + 10), drawer());
    EXPECT_FALSE(expanded);
    ui.clickAt(ImVec2(toggle.x + 10, toggle.y + 10), drawer());
    EXPECT_TRUE(expanded);
}

// ---- The "Sequencer" window ----

class Animated : public projtest::TestComponentBase {
public:
    // Registers two float parameters in the range 0 to 10 between beginRegistration and
    // endRegistration.
    explicit Animated(const std::string& name) : TestComponentBase(22, name)
    {
        beginRegistration();
        CvarTreeRegisterFloat(&speed, "speed", 0.0f, 0.0f, 10.0f);
        CvarTreeRegisterFloat(&size, "size", 0.0f, 0.0f, 10.0f);
        endRegistration();
    }
    // Keys and tracks are looked up by the address of these Cvars.
    Cvar speed, size;
};

// Static members, so the plain function pointers stored in sequencerMusic can reach them. position
// is in seconds: 14.99 s becomes frame 1499 at the default rate the sync test uses.
struct FakeMusic {
    static inline double position = 0.0;
    static inline std::vector<int> seeks;
    static inline std::vector<bool> pauses;
    static double at() { return position; }
    static bool seek(int frame)
    {
        // Each seek is recorded, so tests can check both that seeks happened and that none did.
        seeks.push_back(frame);
        return true;
    }
    static void setPaused(bool paused)
    {
        pauses.push_back(paused);
        // Also sets the global flag, so the window sees the pause it asked for.
        audioPaused = paused;
    }
};

// Swaps the sequencer, the project list, the current project, the music hooks and four audio flags
// for test values, and puts every one back in TearDown.
class SequencerWindow : public testing::Test {
protected:
    void SetUp() override
    {
        ImSequencer::ResetTimelineState();
        savedSequencer_ = sequencer;
        sequencer = new Sequence();
        savedList_ = projectList;
        savedCurrent_ = currentProject;
        savedMusic_ = sequencerMusic;
        sequencerMusic = {FakeMusic::at, FakeMusic::seek, FakeMusic::setPaused};
        FakeMusic::position = 0.0;
        FakeMusic::seeks.clear();
        FakeMusic::pauses.clear();
        savedAudio_ = {audioAvailable, audioPaused, syncToAudio, exportVariables};
        audioAvailable = false;
        audioPaused = false;
        syncToAudio = false;
        exportVariables = false;
        // Two projects, room and other, with room made current.
        room_ = projCreate("room");
        other_ = projCreate("other");
        projectList = {room_, other_};
        projSetCurrent(room_);
        component_ = new Animated("mover");
        room_->components->push_back(component_);
        const float v[4] = {1, 0, 0, 0};
        for (int frame : {10, 20, 30})
            SequencerManager::SetKeyValue(&component_->speed, frame, v);
        SequencerManager::SetKeyValue(&component_->size, 20, v);
        // room spans frames 0 to 1000 and other 1000 to 2000, so the current frame decides which
        // project is shown.
        sequencer->GetOrAddProjectItem(room_) = {0, 0, 1000, true, 0, nullptr, room_};
        sequencer->GetOrAddProjectItem(other_) = {0, 1000, 2000, true, 0, nullptr, other_};
    }
    void TearDown() override
    {
        // The saved current project is restored before the two test projects are destroyed, so the
        // current project never points at a freed one.
        projSetCurrent(savedCurrent_);
        projectList = savedList_;
        projDestroy(room_);
        projDestroy(other_);
        delete sequencer;
        sequencer = savedSequencer_;
        sequencerMusic = savedMusic_;
        std::tie(audioAvailable, audioPaused, syncToAudio, exportVariables) = savedAudio_;
        ImSequencer::ResetTimelineState();
    }

    void draw()
    {
        // Position and size can only be forced once the window exists; until then it draws where
        // ImGui puts it.
        if (ImGui::FindWindowByName("Sequencer")) {
            ImGui::SetWindowPos("Sequencer", ImVec2(0, 0));
            ImGui::SetWindowSize("Sequencer", ImVec2(1600, 600));
        }
        ui_sequencer_window();
    }
    UiHarness::Draw drawer()
    {
        return [this] { draw(); };
    }
    // Finds a labelled item inside the Sequencer window and clicks it; returns whether the label
    // was found.
    bool click(const char* label) { return ui.click(label, drawer(), "Sequencer"); }
    ImRect content() const { return ui.find("contentBar", "Sequencer")->rect; }
    // The component row is row 1 (after "room"); the project row above it has 15 pixels of its own.
    float keyLineY(int line) const { return content().Min.y + 1 + 20 + 15 + 20 + 14.0f * static_cast<float>(line) + 7; }
    float keyX(int frame) const
    {
        // The key row starts half a frame right of the legend and is (frameCount + 1) frames wide.
        const float rowLeft = content().Min.x + kLegend + 0.5f * kFpw;
        const float rowWidth = (static_cast<float>(sequencer->frameCount) + 1.0f) * kFpw;
        // Keys are placed in proportion to frame / frameCount. With frameCount 100, keyX(10) =
        // rowLeft + 101 * 10 * 10 / 100 + 2 = rowLeft + 103; the 2 moves the hit inside the key
        // mark.
        return rowLeft + rowWidth * static_cast<float>(frame) / static_cast<float>(sequencer->frameCount) + 2;
    }
    // Two boxes sit in the legend just left of the track: box 0, 30 pixels in, switches the track
    // on or off; box 1, 15 pixels in, cycles its interpolation.
    float boxX(int box) const { return content().Min.x + kLegend - (box == 0 ? 30.0f : 15.0f); }

    UiHarness ui{ImVec2(1920, 1080)};
    Project* room_ = nullptr;
    Project* other_ = nullptr;
    Animated* component_ = nullptr;

private:
    Sequence* savedSequencer_ = nullptr;
    std::vector<Project*> savedList_;
    Project* savedCurrent_ = nullptr;
    SequencerMusic savedMusic_{};
    std::tuple<bool, bool, bool, bool> savedAudio_;
};

TEST_F(SequencerWindow, SteppingButtonsAndProjectRange)
{
    ui.frames(2, drawer());
    sequencer->currentFrame = 1;
    ASSERT_TRUE(click("<"));
    EXPECT_EQ(sequencer->currentFrame, 0);
    // Stepping back at frame 0 stays at 0.
    click("<");
    EXPECT_EQ(sequencer->currentFrame, 0);
    sequencer->currentFrame = 299;
    ui.frame(drawer()); // the wider frame text moves the buttons
    click(">");
    // sequencerFrame is the global copy of the frame that other editors read.
    EXPECT_EQ(sequencer->currentFrame, 300) << "no upper bound at the frame count";
    EXPECT_EQ(sequencerFrame, 300);
    click("Set Project Start");
    EXPECT_EQ(sequencer->GetProjectItem(room_).start, 300);
    sequencer->currentFrame = 700;
    ui.frame(drawer());
    click("Set Project End");
    EXPECT_EQ(sequencer->GetProjectItem(room_).end, 700);
    // Without audio available, stepping does not touch the music.
    EXPECT_TRUE(FakeMusic::seeks.empty()) << "no music, no seeking";

    audioAvailable = true;
    click(">");
    ASSERT_EQ(FakeMusic::seeks.size(), 1u);
    // With audio, stepping from 700 to 701 seeks the music to the new frame.
    EXPECT_EQ(FakeMusic::seeks[0], 701);
    click("Pause/Resume");
    EXPECT_TRUE(audioPaused);
}

TEST_F(SequencerWindow, SyncFollowsTheMusicAndTheLoopSeeksBack)
{
    audioAvailable = true;
    syncToAudio = true;
    sequencer->loop = true;
    sequencer->loopStart = 500;
    sequencer->loopEnd = 1500;
    FakeMusic::position = 14.99;
    ui.frame(drawer());
    // 14.99 s is frame 1499, still inside the 500..1500 loop.
    EXPECT_EQ(sequencer->currentFrame, 1499);
    EXPECT_TRUE(FakeMusic::seeks.empty());
    FakeMusic::position = 15.0;
    ui.frame(drawer());
    // 15.0 s is frame 1500, the loop end, so the frame jumps back to 500 and the music is seeked
    // there.
    EXPECT_EQ(sequencer->currentFrame, 500);
    ASSERT_EQ(FakeMusic::seeks.size(), 1u);
    EXPECT_EQ(FakeMusic::seeks[0], 500);
    EXPECT_EQ(currentProject, room_);

    // Equal loop bounds never jump; the frame picks the project shown.
    sequencer->loopEnd = 500;
    FakeMusic::position = 16.0;
    ui.frame(drawer());
    // With loopStart equal to loopEnd there is no loop to jump in; 16 s is frame 1600, inside
    // other's 1000..2000.
    EXPECT_EQ(sequencer->currentFrame, 1600);
    EXPECT_EQ(currentProject, other_);
    // A frame no project holds leaves the shown one.
    FakeMusic::position = 30.0;
    ui.frame(drawer());
    EXPECT_EQ(currentProject, other_);
}

// The frame is the one the music has begun, however late in it the position falls; following the music is no
// seek of its own.
TEST_F(SequencerWindow, TheMusicPositionGivesTheFrameItIsIn)
{
    audioAvailable = true;
    syncToAudio = true;
    const struct {
        int fps;
        double position;
        int frame;
    } cases[] = {{100, 14.996, 1499}, {100, 3.0051, 300}, {100, 0.0099, 0}, {48, 1.015, 48}, {30, 2.03, 60},
                 {100, 7.25, 725}};
    for (const auto& c : cases) {
        sequencer->framesPerSecond = c.fps;
        FakeMusic::position = c.position;
        ui.frame(drawer());
        EXPECT_EQ(sequencer->currentFrame, c.frame) << c.position << " s at " << c.fps;
        EXPECT_EQ(sequencerFrame, c.frame) << c.position << " s at " << c.fps;
    }
    EXPECT_TRUE(FakeMusic::seeks.empty());
}

// The frame the inspector keys at stays a frame a key can have, whatever the loop range sends the timeline to.
TEST_F(SequencerWindow, TheEditorsFrameStaysInRangeAtBothEndsOfTheTimeline)
{
    sequencer->loop = true;
    const struct {
        int loopStart;
        int frame;
    } cases[] = {{INT32_MAX, INT32_MAX}, {INT32_MAX - 100, 2147483520}, {-25, 0}, {123457, 123457}};
    for (const auto& c : cases) {
        sequencer->loopStart = c.loopStart;
        // loopEnd 10 below the current frame 20 sends the timeline to loopStart on the next draw.
        sequencer->loopEnd = 10;
        sequencer->currentFrame = 20;
        ui.frame(drawer());
        // currentFrame takes the loop start as it is, even when negative; only the editor frame is
        // held in range.
        EXPECT_EQ(sequencer->currentFrame, c.loopStart);
        EXPECT_EQ(sequencerFrame, c.frame) << c.loopStart;
    }
}

TEST_F(SequencerWindow, WithoutAStreamTheFrameIsNotTakenFromTheMusic)
{
    syncToAudio = true;
    FakeMusic::position = 99.0;
    sequencer->currentFrame = 42;
    ui.frames(2, drawer());
    // syncToAudio alone is not enough: with no audio available the 99-second position is ignored.
    EXPECT_EQ(sequencer->currentFrame, 42);
    // Paused music is not followed either.
    audioAvailable = true;
    audioPaused = true;
    ui.frame(drawer());
    EXPECT_EQ(sequencer->currentFrame, 42);
}

TEST_F(SequencerWindow, KeySelectionWithShiftAndDeletion)
{
    ui.frames(3, drawer());
    Cvar* speed = &component_->speed;
    // A plain click on speed's key at frame 10 selects it alone.
    ui.clickAt(ImVec2(keyX(10), keyLineY(0)), drawer());
    ASSERT_EQ(sequencer->selectedKeys.size(), 1u);
    EXPECT_EQ(sequencer->selectedKeys[0].cvar, speed);
    EXPECT_EQ(sequencer->selectedKeys[0].frame, 10);

    ui.setKey(GLFW_KEY_LEFT_SHIFT, true);
    ui.clickAt(ImVec2(keyX(20), keyLineY(0)), drawer());
    // Shift-clicks add speed@20 and size@20, giving three selected keys.
    ui.clickAt(ImVec2(keyX(20), keyLineY(1)), drawer());
    EXPECT_EQ(sequencer->selectedKeys.size(), 3u);
    // Shift-clicking a selected key removes it, leaving speed@20 and size@20 in that order.
    ui.clickAt(ImVec2(keyX(10), keyLineY(0)), drawer());
    ui.setKey(GLFW_KEY_LEFT_SHIFT, false);
    ASSERT_EQ(sequencer->selectedKeys.size(), 2u);
    EXPECT_EQ(sequencer->selectedKeys[0].frame, 20);

    // The label is matched as the window spells it.
    click("SnapToSeleced");
    EXPECT_EQ(sequencer->currentFrame, 20);

    // Delete over the row removes the selected keys of both lines.
    ui.moveMouse(ImVec2(keyX(25), keyLineY(0)));
    ui.pressKey(GLFW_KEY_DELETE, drawer());
    EXPECT_TRUE(sequencer->selectedKeys.empty());
    const KeyframeTrack* track = SequencerManager::FindTrack(speed);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->keys.size(), 2u);
    EXPECT_EQ(track->keys[0].frame, 10u);
    EXPECT_EQ(track->keys[1].frame, 30u);
    // size lost its only key, and its track went with it.
    EXPECT_FALSE(SequencerManager::HasTrack(&component_->size));

    // A plain click selects one key alone again.
    ui.clickAt(ImVec2(keyX(30), keyLineY(0)), drawer());
    ASSERT_EQ(sequencer->selectedKeys.size(), 1u);
    // The parameter goes with its component: no selected key is left pointing at it.
    room_->components->clear();
    delete component_;
    component_ = nullptr;
    EXPECT_TRUE(sequencer->selectedKeys.empty());
    ui.frames(2, drawer());
}

TEST_F(SequencerWindow, ModeAndActiveBoxesAndTheHighlightedName)
{
    ui.frames(3, drawer());
    KeyframeTrack* track = SequencerManager::FindTrack(&component_->speed);
    // A new track starts interpolated and not linear, which the cycle below treats as cubic.
    ASSERT_TRUE(track->interpolated && !track->linear);
    struct Mode {
        bool interpolated, linear;
    };
    const Mode cycle[] = {{false, true}, {false, false}, {true, false}}; // linear, step, cubic
    for (const Mode& mode : cycle) {
        // Each click on box 1 moves to the next mode, and the third click returns to cubic.
        ui.clickAt(ImVec2(boxX(1), keyLineY(0)), drawer());
        EXPECT_EQ(track->interpolated, mode.interpolated);
        EXPECT_EQ(track->linear, mode.linear);
    }
    ui.clickAt(ImVec2(boxX(0), keyLineY(0)), drawer());
    EXPECT_FALSE(track->active);
    EXPECT_TRUE(track->highlighted) << "the boxes are not part of the name";
    // 40 pixels left of the track is on the name, left of both boxes; a click there moves the
    // highlight from speed to size.
    ui.clickAt(ImVec2(content().Min.x + kLegend - 40, keyLineY(0)), drawer());
    EXPECT_FALSE(track->highlighted);
    EXPECT_TRUE(SequencerManager::FindTrack(&component_->size)->highlighted);
}

TEST_F(SequencerWindow, AnEmptyTimelineDrawsItsKeys)
{
    sequencer->frameCount = 0;
    sequencer->framesPerSecond = 0;
    ui.frames(3, drawer());
    // Every key sits at the row's left edge, where a click picks the line's keys one after the other: the last
    // one stays selected. Keys placed by dividing by the empty span would sit nowhere a click could reach.
    ui.clickAt(ImVec2(content().Min.x + kLegend + 0.5f * kFpw + 2, keyLineY(0)), drawer());
    ASSERT_EQ(sequencer->selectedKeys.size(), 1u);
    EXPECT_EQ(sequencer->selectedKeys[0].cvar, &component_->speed);
    EXPECT_EQ(sequencer->selectedKeys[0].frame, 30);
    // Every vertex drawn by any window must have finite coordinates, so a division by the empty
    // span would show up here even where no click lands.
    for (const ImGuiWindow* window : GImGui->Windows)
        for (const ImDrawVert& vertex : window->DrawList->VtxBuffer)
            ASSERT_TRUE(std::isfinite(vertex.pos.x) && std::isfinite(vertex.pos.y)) << window->Name;
}

TEST_F(SequencerWindow, SaveWritesEveryProjectsFile)
{
    // Captures the log output while the files are written.
    projtest::LogCapture log;
    testutil::TempDir dir("sequencer_window");
    const std::string savedBase = dataBasePath();
    // Points data paths at a temporary folder and creates each project's folder there before
    // saving.
    dataSetBasePath(dir.str());
    for (Project* project : projectList)
        std::filesystem::create_directories(dir.path() / project->path);
    ui.frames(2, drawer());
    click("Save");
    // The base path is put back before any check, so a failing check cannot leave it pointing at
    // the temporary folder.
    dataSetBasePath(savedBase);
    const std::string room = testutil::readFile(dir.path() / room_->path / "sequencer.json");
    const std::string other = testutil::readFile(dir.path() / other_->path / "sequencer.json");
    EXPECT_NE(room.find("\"frame\": 30"), std::string::npos) << room;
    // The frame-30 key belongs to room's component only, so other's file must not contain it.
    EXPECT_EQ(other.find("\"frame\": 30"), std::string::npos) << other;
    EXPECT_NE(other.find("\"frame_end\": 2000"), std::string::npos) << other;
    // Writing every project's file leaves the current project as it was.
    EXPECT_EQ(currentProject, room_);
}

} // namespace
