/*
 * Draws the sequencer window, a row of wrapping controls above an ImSequencer timeline, and keeps
 * the current frame, the audio and the current project in step. Each frame, ui_sequencer_window
 * rebuilds the sequence's items, runs the controls, applies the frame, and draws the timeline. It
 * then seeks the music if either changed the frame, follows the music when syncing, wraps at the
 * loop end, and publishes a clamped copy in sequencerFrame. Finally it makes current the first
 * project whose start to end range holds the frame. ControlFlow lays the controls out, choosing
 * per control or per group whether it fits on the current line.
 */
#include "editor/sequencer_window.h"

#include "app/data_files.h"
#include "app/timing.h"
#include "editor/event_log.h"
#include "editor/timeline_widget.h"
#include "project/keyframes.h"
#include "project/project.h"
#include "project/sequencer.h"

#include <imgui.h>
#include <imgui_internal.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

bool sequencerWindowOpen = true;
// The frame other editor code keys at, set only through frameSeenByEditor, so it is never
// negative.
int sequencerFrame = 0;
// All music access below goes through these three calls: position, seek to a frame, and pause.
SequencerMusic sequencerMusic = {SequencerManager::GetMusicPosition, SequencerManager::SeekToFrame,
                                 SequencerManager::SetAudioPaused};

namespace {

constexpr int kLegendWidth = 300;

// Writes every project's file with that project current, then shows the one that was shown.
void saveAll()
{
    Project* shown = currentProject;
    for (Project* project : projectList) {
        if (!project)
            continue;
        // Saving and rebuilding act on the current project, so each one is made current in turn.
        projSetCurrent(project);
        sequencer->RebuildItems();
        const std::string path = dataPath(project->path + "/sequencer.json");
        if (!SequencerManager::Save(path))
            ui_event_log_report("Saving <%s> failed; the file is unchanged (the log says why)", path.c_str());
    }
    projSetCurrent(shown);
    sequencer->RebuildItems();
}

// Lays controls left to right and starts a new line before one that would pass the window's right edge, so every
// control shows however narrow the window. Controls marked together move to a new line as one; the gap between
// groups is kept only within a line.
class ControlFlow {
public:
    static float buttonWidth(const char* label)
    {
        return ImGui::CalcTextSize(label, nullptr, true).x + ImGui::GetStyle().FramePadding.x * 2.0f;
    }
    static float checkboxWidth(const char* label) { return labelled(ImGui::GetFrameHeight(), label); }
    static float framesWidth(const char* label) { return labelled(kFramesWidth, label); }
    static float textWidth(const char* text) { return ImGui::CalcTextSize(text).x; }
    // Controls of these widths side by side.
    static float span(std::initializer_list<float> widths)
    {
        float sum = 0.0f;
        for (float width : widths)
            sum += width;
        // Example: widths 80, 20 and 20 with spacing 8 give 136.
        return sum + ImGui::GetStyle().ItemSpacing.x * static_cast<float>(widths.size() - 1);
    }

    bool button(const char* label)
    {
        place(buttonWidth(label));
        return ImGui::Button(label);
    }
    bool checkbox(const char* label, bool* value)
    {
        place(checkboxWidth(label));
        return ImGui::Checkbox(label, value);
    }
    bool frames(const char* label, int* value)
    {
        place(framesWidth(label));
        ImGui::PushItemWidth(kFramesWidth);
        const bool changed = ImGui::InputInt(label, value, 1, 100);
        ImGui::PopItemWidth();
        return changed;
    }
    bool input(const char* label, std::string* text, float width)
    {
        place(labelled(width, label));
        ImGui::PushItemWidth(width);
        const bool changed = ImGui::InputText(label, text);
        ImGui::PopItemWidth();
        return changed;
    }
    void text(const char* text)
    {
        place(textWidth(text));
        ImGui::TextUnformatted(text);
    }
    // The gap applies only to the next placement and is dropped by any place(), even one that
    // starts a new line.
    void gap() { gap_ = kGroupGap; }
    // The controls up to apart(), of that width in all, stay on one line.
    void together(float width)
    {
        // The group's first control follows the line decision made here; the rest are put on the
        // same line.
        place(width);
        together_ = true;
        first_ = true;
    }
    void apart() { together_ = false; }

private:
    static constexpr float kFramesWidth = 100.0f;
    static constexpr float kGroupGap = 100.0f;

    static float labelled(float width, const char* label)
    {
        // Passing true to CalcTextSize leaves out any "##" suffix of the label.
        return width + ImGui::GetStyle().ItemInnerSpacing.x + ImGui::CalcTextSize(label, nullptr, true).x;
    }
    void place(float width)
    {
        if (together_) {
            if (!first_)
                ImGui::SameLine();
            first_ = false;
            return;
        }
        // The very first control never joins a line. Example: last item ends at 492, spacing 8,
        // gap 100, width 150, right edge 700: 600+150 > 700, but 500+150 <= 700, so it joins
        // without the gap; with width 250 it starts a new line.
        if (placed_) {
            const float spacing = ImGui::GetStyle().ItemSpacing.x;
            const float after = ImGui::GetItemRectMax().x + spacing;
            const float right = ImGui::GetContentRegionMaxAbs().x;
            if (after + gap_ + width <= right)
                ImGui::SameLine(0.0f, spacing + gap_);
            else if (after + width <= right)
                ImGui::SameLine();
        }
        placed_ = true;
        gap_ = 0.0f;
    }

    bool placed_ = false;
    bool together_ = false;
    bool first_ = false;
    float gap_ = 0.0f;
};

// The frame the rest of the editor keys at, taken through a float as it always was. Frames from 2^31 - 64 on round
// to 2^31, which no int holds, and a key has no frame before 0 (a negative "Loop Start" can lead there).
int frameSeenByEditor(int f)
{
    // A float holds whole numbers exactly only up to 2^24, so 16777217 becomes 16777216 here.
    const float frame = static_cast<float>(f);
    if (frame >= 2147483648.0f)
        return INT32_MAX;
    // Negative frames give 0, for example -5 gives 0.
    return std::max(0, static_cast<int>(frame));
}

// The controls above the timeline; they change the sequence's fields in place.
void controls(Sequence& seq)
{
    using Flow = ControlFlow;
    int& f = seq.currentFrame;
    Flow row;
    if (row.button("Save"))
        saveAll();
    row.checkbox("Export Time To Global", &seq.exportTimeToGlobal);
    row.checkbox("Export Variables", &exportVariables);
    row.checkbox("Print Debug Variables", &seq.printDebugVariables);
    if (row.button("ResetTime"))
        timerRestartClock();
    row.input("Audio Track", &audioTrackName, 200.0f);

    row.frames("Frame Count", &seq.frameCount);
    row.gap();
    // A rate of 0 (or less) would divide by zero: read it as the usual 100.
    const int fps = seq.framesPerSecond > 0 ? seq.framesPerSecond : 100;
    // Whole seconds: frame 12345 at 100 fps gives t = 123, shown as "[2:03]".
    const int t = f / fps;
    char text[96];
    std::snprintf(text, sizeof(text), "Current Frame:%d [%d:%02d]", f, t / 60, t % 60);
    row.together(Flow::span({Flow::textWidth(text), Flow::buttonWidth("<"), Flow::buttonWidth(">")}));
    row.text(text);
    if (row.button("<"))
        f = f >= 2 ? f - 1 : 0;
    // The upper bound keeps the increment from overflowing.
    if (row.button(">") && f < INT32_MAX)
        f = f + 1;
    row.apart();
    if (!seq.selectedKeys.empty() && row.button("SnapToSeleced"))
        f = seq.selectedKeys.front().frame;
    if (row.button("Set Project Start") && currentProject)
        seq.GetOrAddProjectItem(currentProject).start = f;
    if (row.button("Set Project End") && currentProject)
        seq.GetOrAddProjectItem(currentProject).end = f;
    row.gap();
    row.together(
        Flow::span({Flow::framesWidth("Loop Start"), Flow::framesWidth("Loop End"), Flow::checkboxWidth("Loop")}));
    row.frames("Loop Start", &seq.loopStart);
    row.frames("Loop End", &seq.loopEnd);
    row.checkbox("Loop", &seq.loop);
    row.apart();
    row.gap();
    char position[96] = "";
    if (audioAvailable) {
        const double p = sequencerMusic.position();
        // Minutes, then seconds to three decimals: 75.5 gives "1 : 15.500".
        std::snprintf(position, sizeof(position), "Audio Position: %d : %02.03f", static_cast<int>(p) / 60,
                      std::fmod(p, 60.0));
    }
    // The group's width matches the controls that are actually drawn: only "Start" while no audio
    // is available.
    row.together(audioAvailable ? Flow::span({Flow::buttonWidth("Start"), Flow::buttonWidth("Pause/Resume"),
                                              Flow::checkboxWidth("Sync To Audio"), Flow::textWidth(position)})
                                : Flow::buttonWidth("Start"));
    if (row.button("Start"))
        SequencerManager::StartAudio();
    if (audioAvailable) {
        if (row.button("Pause/Resume"))
            sequencerMusic.setPaused(!audioPaused);
        row.checkbox("Sync To Audio", &syncToAudio);
        row.text(position);
    }
    row.apart();
}

} // namespace

void ui_sequencer_window()
{
    // The sequence is created on first use and is never freed here.
    if (!sequencer)
        sequencer = new Sequence();
    Sequence& seq = *sequencer;
    seq.RebuildItems();
    ImGui::SetNextWindowSize(ImVec2(500, 400), ImGuiCond_FirstUseEver);
    const bool visible = ImGui::Begin("Sequencer", &sequencerWindowOpen);
    // Taken before the controls and the timeline, so a change by either one is seen below.
    const int f0 = seq.currentFrame;
    if (visible)
        controls(seq);

    // Runs even when the window is collapsed, so playback continues without the controls.
    SequencerManager::Apply(seq.currentFrame);
    seq.RebuildItems();
    if (visible)
        ImSequencer::DrawTimeline(&seq, &seq.currentFrame, &seq.expanded, &seq.selectedEntry, &seq.firstFrame,
                                  ImSequencer::SEQUENCER_EDIT_STARTEND | ImSequencer::SEQUENCER_CHANGE_FRAME,
                                  kLegendWidth);

    int& f = seq.currentFrame;
    // Only a change made this frame by the user or the timeline seeks the music; following the
    // music below does not seek.
    if (f != f0 && audioAvailable)
        sequencerMusic.seek(f);
    // Without an open stream there is no music position to follow.
    if (syncToAudio && !audioPaused && audioAvailable) {
        const int fps = seq.framesPerSecond > 0 ? seq.framesPerSecond : 100;
        // Example: 100 fps at position 12.345 gives frame 1234. The result is clamped into int
        // range before the cast.
        const double frame = std::trunc(fps * sequencerMusic.position());
        f = frame >= INT32_MAX ? INT32_MAX : (frame <= INT32_MIN ? INT32_MIN : static_cast<int>(frame));
    }
    // Equal start and end turn looping off. Reaching or passing the end jumps back to the start
    // and seeks the music there too.
    if (seq.loop && seq.loopEnd != seq.loopStart && f >= seq.loopEnd) {
        f = seq.loopStart;
        if (audioAvailable)
            sequencerMusic.seek(seq.loopStart);
    }
    // Published after the loop wrap, so the editor never sees the end frame while looping.
    sequencerFrame = frameSeenByEditor(f);

    for (Project* project : projectList) {
        if (!project)
            continue;
        const SequenceItem& row = seq.GetProjectItem(project);
        // Each range includes its start and excludes its end. The first matching project in list
        // order wins; if none matches, the current project stays.
        if (row.start <= f && f < row.end) {
            if (project != currentProject)
                projSetCurrent(project);
            break;
        }
    }
    ImGui::End();
}
