/*
 * Draws a frame timeline inside the current ImGui window: a ruler, one row per item of a
 * SequenceInterface with a draggable bar, a frame cursor, and a scroll bar whose thumb scrolls and
 * whose end handles zoom. DrawTimeline measures one TimelineLayout per call, eases the zoom and
 * handles Alt+middle panning, then draws either a collapsed header or the expanded view, whose
 * steps share that layout and a TimelineContent. Drags, panning and the zoom
 * (state.framePixelWidth, pixels per frame, easing towards framePixelWidthTarget) persist across
 * frames in one file-level TimelineState. Each drag starts only while the other drag flags are
 * clear.
 */
#include "editor/timeline_widget.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace ImSequencer {

namespace {

// Every row has this height before its custom height is added below it.
constexpr float kRowHeight = 20.0f;
constexpr float kHeaderHeight = 20.0f;
constexpr float kScrollBarHeight = 14.0f;
// A handle drag never shrinks the thumb below this width, which bounds how far one handle step can
// zoom in.
constexpr float kMinThumbWidth = 44.0f;
// The zoom can be set directly by the scroll-bar handles; below this a frame would have no width to divide by.
constexpr float kMinFramePixelWidth = 0.01f;

// One state for every DrawTimeline call, so timelines drawn in the same program share their drags
// and zoom.
TimelineState state;

// A clamp that tolerates an empty range (hi below lo): the low bound wins.
int64_t clampRange(int64_t v, int64_t lo, int64_t hi)
{
    // Example: clampRange(5, 10, 3) raises hi to 10 and returns 10.
    if (hi < lo)
        hi = lo;
    return v < lo ? lo : (v > hi ? hi : v);
}

// Saturates instead of wrapping: a frame beyond INT32_MAX becomes INT32_MAX.
int toInt(int64_t v)
{
    return static_cast<int>(clampRange(v, INT32_MIN, INT32_MAX));
}

// One deferred call to the sequence's CustomDraw or CustomDrawCompact; compact rows leave the
// legend rectangles empty.
struct CustomRows {
    int index;
    ImRect rect, legendRect, clipRect, legendClipRect;
};

} // namespace

TimelineState& timelineState()
{
    return state;
}

void ResetTimelineState()
{
    // Restores every field to its default, dropping any drag in progress and the zoom.
    state = TimelineState();
}

namespace {

// What one drawing measures before it draws: the canvas, the frame range and the zoom's view of it.
struct TimelineLayout {
    SequenceInterface* sequence = nullptr;
    int rows = 0;
    ImVec2 mouse;
    float legendWidth = 0.0f;
    ImDrawList* drawList = nullptr;
    ImVec2 canvasPos;
    ImVec2 canvasSize;
    float headerRight = 0.0f;
    int64_t frameMin = 0;
    int64_t frameMax = 0;
    // frameMax - frameMin, at least 1, so the ratios divided by it never divide by zero; equal min
    // and max give 1.
    int64_t frameCount = 1;
    // The first frame as it was at measuring, 0 without a firstFrame pointer; drawing keeps using
    // this copy even after panning writes *firstFrame.
    int firstFrameUsed = 0;
    std::vector<float> customHeights;
    // Total height of all rows with their custom heights: the content the child frame scrolls
    // through.
    float controlHeight = 0.0f;
    float trackWidth = 0.0f;
    int64_t visibleFrameCount = 0; // at the zoom the drawing started with
    // Scroll-bar thumb width: the track width times the visible share of frames, never more than
    // the whole track.
    float barWidthInPixels = 0.0f;
    int64_t lastFirstFrame = 0;
};

// The rows' frame inside the child window: its item rectangle, the child's clip and each row's top.
struct TimelineContent {
    ImVec2 contentMin;
    ImVec2 contentMax;
    ImRect childRect;
    std::vector<float> rowTops;
};

// The ruler's steps: labels every labelStep frames, ticks every drawStep, only between stepFrom and stepTo.
struct RulerSteps {
    int labelStep = 10;
    int drawStep = 1;
    int halfStep = 5;
    int64_t stepFrom = 0;
    int64_t stepTo = 0;
};

// Reads the canvas from the ImGui cursor and the free region, so it must run before the group
// submits any item. Example: track 400 px at zoom 4 gives 100 visible frames; with frames 0 to
// 1000 the thumb is 40 px and the first frame can go up to 900.
TimelineLayout measureTimeline(SequenceInterface* sequence, int rows, int* firstFrame, int legendWidthPixels)
{
    TimelineLayout t;
    t.sequence = sequence;
    t.rows = rows;
    ImGuiIO& io = ImGui::GetIO();
    t.mouse = io.MousePos;
    t.legendWidth = static_cast<float>(std::max(legendWidthPixels, 0));

    t.drawList = ImGui::GetWindowDrawList();
    t.canvasPos = ImGui::GetCursorScreenPos();
    t.canvasSize = ImGui::GetContentRegionAvail();
    t.headerRight = t.canvasPos.x + t.canvasSize.x;
    t.frameMin = sequence->GetFrameMin();
    t.frameMax = sequence->GetFrameMax();
    t.firstFrameUsed = firstFrame ? *firstFrame : 0;

    t.customHeights.resize(static_cast<size_t>(rows));
    for (int i = 0; i < rows; ++i) {
        t.customHeights[static_cast<size_t>(i)] = static_cast<float>(sequence->GetCustomHeight(i));
        t.controlHeight += kRowHeight + t.customHeights[static_cast<size_t>(i)];
    }
    t.frameCount = std::max<int64_t>(t.frameMax - t.frameMin, 1);
    t.trackWidth = std::max(t.canvasSize.x - t.legendWidth, 0.0f);

    float& fpw = state.framePixelWidth;
    // Repairs the shared zoom before it is divided by.
    if (!(fpw >= kMinFramePixelWidth)) // NaN too
        fpw = kMinFramePixelWidth;
    // Floored, so a partly shown frame at the right edge is not counted.
    t.visibleFrameCount = static_cast<int64_t>(std::floor(t.trackWidth / fpw));
    const float barWidthRatio =
        std::min(static_cast<float>(t.visibleFrameCount) / static_cast<float>(t.frameCount), 1.0f);
    t.barWidthInPixels = barWidthRatio * t.trackWidth;
    // The first frame may go no further than shows the last frame at the right edge; with everything visible that
    // bound lies below frame min, and frame min wins.
    t.lastFirstFrame = std::max(t.frameMax - t.visibleFrameCount, t.frameMin);
    return t;
}

// Alt + middle drag pans; the zoom eases towards its target.
void panAndEaseZoom(const TimelineLayout& t, int* firstFrame)
{
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = t.mouse;
    float& fpw = state.framePixelWidth;

    // Panning needs focus on this window or a child, Alt held, the middle button down, and a
    // firstFrame to write.
    if (ImGui::IsWindowFocused(ImGuiFocusedFlags_RootAndChildWindows) && io.KeyAlt && io.MouseDown[2] && firstFrame) {
        // The pan's start point and frame are kept and every later frame offsets from them, so
        // rounding never accumulates. Example: started at frame 50, zoom 4, mouse 40 px right
        // gives frame 40; dragging right shows earlier frames.
        if (!state.panningView) {
            state.panningViewSource = mouse;
            state.panningViewFrame = *firstFrame;
            state.panningView = true;
        }
        *firstFrame = toInt(clampRange(
            state.panningViewFrame - static_cast<int64_t>((mouse.x - state.panningViewSource.x) / fpw), t.frameMin,
            t.lastFirstFrame));
    }
    // Releasing the middle button ends the pan; releasing only Alt stops moving but keeps the
    // start point.
    if (state.panningView && !io.MouseDown[2])
        state.panningView = false;

    state.framePixelWidthTarget = std::clamp(state.framePixelWidthTarget, 0.1f, 50.0f);
    // Covers a third of the gap each call: zoom 2 towards 5 becomes about 2.99, then about 3.65.
    fpw = std::max(fpw + (state.framePixelWidthTarget - fpw) * 0.33f, kMinFramePixelWidth);
    // Uses the visible count measured before easing; when every frame fits, the view is pinned to
    // frame min.
    if (t.visibleFrameCount >= t.frameCount && firstFrame)
        *firstFrame = static_cast<int>(t.frameMin);
}

void drawCollapsed(const TimelineLayout& t)
{
    const ImVec2 canvasPos = t.canvasPos;
    // Kept at least one pixel wide because an invisible button needs a nonzero size; it reserves
    // the header's height in the layout.
    ImGui::InvisibleButton("canvas", ImVec2(std::max(t.canvasSize.x, 1.0f), kHeaderHeight));
    t.drawList->AddRectFilled(canvasPos, ImVec2(t.headerRight, canvasPos.y + kHeaderHeight), 0xFF3D3837, 0);
    char text[64];
    std::snprintf(text, sizeof(text), "%d Frames / %d entries", static_cast<int>(t.frameCount), t.rows);
    t.drawList->AddText(ImVec2(canvasPos.x + 26, canvasPos.y + 2), 0xFFFFFFFF, text);
}

// Dragging the cursor on the ruler.
void dragCurrentFrame(const TimelineLayout& t, int* currentFrame, int options)
{
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = t.mouse;
    const float fpw = state.framePixelWidth;
    const ImRect rulerRect(ImVec2(t.canvasPos.x + t.legendWidth, t.canvasPos.y),
                           ImVec2(t.headerRight, t.canvasPos.y + kHeaderHeight));
    // A cursor drag starts only with no other drag running, the change-frame option set, a
    // nonnegative current frame, and a press inside the ruler right of the legend.
    if (!state.movingCurrentFrame && !state.movingScrollBar && state.movingEntry == -1 &&
        (options & SEQUENCER_CHANGE_FRAME) && currentFrame && *currentFrame >= 0 && rulerRect.Contains(mouse) &&
        ImGui::IsMouseClicked(0))
        state.movingCurrentFrame = true;
    // Once started the cursor follows the mouse anywhere until release. Example: 30 px into the
    // ruler at zoom 10 from first frame 100 gives frame 103, clamped into [frameMin, frameMax].
    if (state.movingCurrentFrame) {
        if (currentFrame)
            *currentFrame = toInt(clampRange(static_cast<int64_t>((mouse.x - rulerRect.Min.x) / fpw) + t.firstFrameUsed,
                                             t.frameMin, t.frameMax));
        if (!io.MouseDown[0])
            state.movingCurrentFrame = false;
    }
}

// The label step doubles until labels are 150 pixels apart; ticks every drawing step. Only the steps that can
// show: a long timeline at a close zoom would otherwise loop over every frame.
RulerSteps rulerSteps(const TimelineLayout& t)
{
    const float fpw = state.framePixelWidth;
    RulerSteps s;
    // Example at zoom 4: 10 gives 40 px, 20 gives 80, 40 gives 160 and stops, so labels every 40
    // frames, ticks every 4, half ticks every 20. The cap ends the loop at very small zooms.
    while (static_cast<float>(s.labelStep) * fpw < 150.0f && s.labelStep < (1 << 28)) {
        s.labelStep *= 2;
        s.drawStep *= 2;
    }
    s.halfStep = std::max(s.labelStep / 2, 1);
    // Starts one draw step before the first visible step, counted from frame min. Example: frame
    // min 0, first frame 103, step 4 gives 103 / 4 = 25, minus 1, so 96.
    s.stepFrom = t.frameMin + std::max<int64_t>(0, (t.firstFrameUsed - t.frameMin) / s.drawStep - 1) * s.drawStep;
    // Ends one step past the right edge, never past frame max.
    s.stepTo = std::min<int64_t>(t.frameMax, t.firstFrameUsed + t.visibleFrameCount + s.drawStep);
    return s;
}

template <typename Visit>
void forEachStep(const TimelineLayout& t, const RulerSteps& s, Visit&& visit)
{
    // Frame min and frame max are visited besides the steps so both ends always get a tick, even
    // off the step grid; they may be visited twice.
    for (int64_t i = s.stepFrom; i <= s.stepTo; i += s.drawStep)
        visit(i);
    visit(t.frameMin);
    visit(t.frameMax);
}

// Left edge of a frame's column; frames before the first visible one land left of the track and
// callers skip them.
float frameX(const TimelineLayout& t, int64_t frame)
{
    return t.canvasPos.x + t.legendWidth + static_cast<float>(frame - t.firstFrameUsed) * state.framePixelWidth;
}

void drawRuler(const TimelineLayout& t, const RulerSteps& s)
{
    ImDrawList* drawList = t.drawList;
    const ImVec2 canvasPos = t.canvasPos;
    const float headerRight = t.headerRight;
    drawList->PushClipRect(canvasPos, ImVec2(headerRight, canvasPos.y + kHeaderHeight), true);
    drawList->AddRectFilled(canvasPos, ImVec2(headerRight, canvasPos.y + kHeaderHeight), 0xFF3D3837, 0);
    forEachStep(t, s, [&](int64_t i) {
        const float px = frameX(t, i);
        if (px < canvasPos.x + t.legendWidth || px > headerRight)
            return;
        // Tall ticks carry labels; frame min and max always count as labelled.
        const bool main = i % s.labelStep == 0 || i == t.frameMin || i == t.frameMax;
        const bool half = i % s.halfStep == 0;
        const float tickTop = main ? 4.0f : (half ? 10.0f : 14.0f);
        drawList->AddLine(ImVec2(px, canvasPos.y + tickTop), ImVec2(px, canvasPos.y + kHeaderHeight - 1),
                          0xFF606060, 1);
        // A tick exactly on the legend's edge gets no label.
        if (main && px > canvasPos.x + t.legendWidth) {
            const int frame = static_cast<int>(i);
            const int minutes = frame / 6000;
            char label[64];
            // Example: frame 12345 gives 12345 / 6000 = 2 and 123 - 120 = 3, drawn as "12345
            // [2:03]".
            std::snprintf(label, sizeof(label), "%d [%d:%02d]", frame, minutes, frame / 100 - minutes * 60);
            drawList->AddText(ImVec2(px + 3, canvasPos.y), 0xFFBBBBBB, label);
        }
    });
    drawList->PopClipRect();
}

// Row backgrounds (the hovered row lit across the legend too) and the legend's labels.
void drawRowsAndLegend(const TimelineLayout& t, const TimelineContent& c)
{
    ImDrawList* drawList = t.drawList;
    const ImVec2 mouse = t.mouse;
    // Any open popup turns off the hover lighting.
    const bool popupOpen = ImGui::IsPopupOpen("", ImGuiPopupFlags_AnyPopupId);
    for (int i = 0; i < t.rows; ++i) {
        const float top = c.rowTops[static_cast<size_t>(i)];
        const float height = kRowHeight + t.customHeights[static_cast<size_t>(i)];
        ImU32 color = (i & 1) ? 0xFF3A3636 : 0xFF413D3D;
        float left = c.contentMin.x + t.legendWidth;
        // A hovered row lights from the canvas's left edge across the legend, only with no bar
        // drag and the mouse inside the child's visible rectangle, so rows scrolled out of view
        // never light.
        if (!popupOpen && state.movingEntry == -1 && mouse.y >= top && mouse.y < top + height &&
            mouse.x > c.contentMin.x && mouse.x < c.contentMin.x + t.canvasSize.x && c.childRect.Contains(mouse)) {
            color = (i & 1) ? 0x7F5A463E : 0x7F614D45;
            left = c.contentMin.x;
        }
        drawList->AddRectFilled(ImVec2(left, top), ImVec2(t.headerRight, top + height - 1), color, 0);
    }
    // Labels go in a second pass so no row background covers them; each indent level shifts a
    // label 8 px.
    for (int i = 0; i < t.rows; ++i) {
        const ImVec2 at(c.contentMin.x + 3 + 8 * static_cast<float>(t.sequence->GetItemIndent(i)),
                        c.rowTops[static_cast<size_t>(i)] + 1);
        drawList->AddText(at, t.sequence->GetItemLabelColor(i), t.sequence->GetItemLabel(i));
    }
}

// The step lines through the rows and the selected row's band.
void drawGridAndSelection(const TimelineLayout& t, const TimelineContent& c, const RulerSteps& s,
                          const int* selectedEntry)
{
    ImDrawList* drawList = t.drawList;
    forEachStep(t, s, [&](int64_t i) {
        const float px = frameX(t, i);
        if (px >= t.canvasPos.x + t.legendWidth && px <= t.headerRight)
            drawList->AddLine(ImVec2(px, c.contentMin.y), ImVec2(px, c.contentMax.y), 0x30606060, 1);
    });

    // The band covers only the row's kRowHeight part, not its custom height.
    if (selectedEntry && *selectedEntry >= 0 && *selectedEntry < t.rows) {
        const float top = c.rowTops[static_cast<size_t>(*selectedEntry)] - 1;
        drawList->AddRectFilled(ImVec2(c.contentMin.x, top),
                                ImVec2(c.contentMin.x + t.canvasSize.x, top + kRowHeight), 0x801080FF, 1.0f);
    }
}

// Bars and their handles; a click on a handle or the bar starts a drag. The rows' own drawings are collected
// for after the frame cursor.
void drawBars(const TimelineLayout& t, const TimelineContent& c, const int* selectedEntry, int options,
              std::vector<CustomRows>& customDraws, std::vector<CustomRows>& compactDraws)
{
    ImDrawList* drawList = t.drawList;
    SequenceInterface* sequence = t.sequence;
    const ImVec2 mouse = t.mouse;
    const ImVec2 canvasPos = t.canvasPos;
    const ImVec2 canvasSize = t.canvasSize;
    const ImVec2 contentMin = c.contentMin;
    const ImRect& childRect = c.childRect;
    const float legendWidth = t.legendWidth;
    const float headerRight = t.headerRight;
    const float fpw = state.framePixelWidth;
    // x of frame 0, so a frame f starts at barsLeft + f * zoom, the same place frameX gives.
    const float barsLeft = contentMin.x + legendWidth - static_cast<float>(t.firstFrameUsed) * fpw;
    for (int i = 0; i < t.rows; ++i) {
        int* start = nullptr;
        int* end = nullptr;
        uint32_t color = 0;
        sequence->Get(i, &start, &end, nullptr, &color);
        const float top = c.rowTops[static_cast<size_t>(i)];
        const float customHeight = t.customHeights[static_cast<size_t>(i)];
        // A row whose Get leaves start or end unset has no bar but still gets its custom drawing.
        if (start && end) {
            const ImVec2 p1(barsLeft + static_cast<float>(*start) * fpw, top + 2);
            // The end frame is inclusive: start 10, end 12 at zoom 5 gives a bar 15 px wide.
            const ImVec2 p2(barsLeft + static_cast<float>(*end) * fpw + fpw, top + kRowHeight - 2);
            const ImVec2 p3(p2.x, p2.y + customHeight);
            const ImU32 solid = color | 0xFF000000;
            const ImU32 faint = (color & 0x00FFFFFF) | 0x40000000;
            // Painted only when it overlaps the track horizontally; the clicks below are tested
            // regardless.
            if (p1.x <= canvasSize.x + contentMin.x && p2.x >= contentMin.x + legendWidth) {
                drawList->AddRectFilled(p1, p3, faint, 2);
                drawList->AddRectFilled(p1, p2, solid, 2);
            }
            const ImRect bar(p1, p2);
            if (bar.Contains(mouse) && ImGui::IsMouseDoubleClicked(0))
                sequence->DoubleClick(i);

            // At most a third of the bar, else the larger of 10 px and half a frame: a 15 px bar
            // gets 5 px handles, a 300 px bar at zoom 4 gets 10 px.
            const float handleWidth = std::min((p2.x - p1.x) / 3.0f, std::max(10.0f, fpw / 2.0f));
            // Left handle, right handle, whole bar; the drag stores index + 1, so 1, 2 and 3 are
            // the bits dragBar tests for start, end and both.
            const ImRect parts[3] = {ImRect(p1, ImVec2(p1.x + handleWidth, p2.y)),
                                     ImRect(ImVec2(p2.x - handleWidth, p1.y), p2), bar};
            const bool selected = selectedEntry && *selectedEntry == i;
            const ImU32 partColors[3] = {0xFFFFFFFF, 0xFFFFFFFF, solid + (selected ? 0 : 0x202020)};
            if (state.movingEntry == -1 && (options & SEQUENCER_EDIT_STARTEND)) {
                // Painted from the bar down to the handles, so a hovered handle shows over the
                // bar's highlight.
                for (int j = 2; j >= 0; --j)
                    if (parts[j].Contains(mouse))
                        drawList->AddRectFilled(parts[j].Min, parts[j].Max, partColors[j], 2);
                // The first part under the mouse in order left, right, bar takes the press, so a
                // handle wins over its bar.
                for (int j = 0; j < 3; ++j) {
                    if (!parts[j].Contains(mouse) || !childRect.Contains(mouse))
                        continue;
                    if (ImGui::IsMouseClicked(0) && !state.movingScrollBar && !state.movingCurrentFrame) {
                        state.movingEntry = i;
                        state.movingPos = mouse.x;
                        state.movingPart = j + 1;
                        state.movedDuringDrag = false;
                        // Each BeginEdit is matched by the EndEdit in dragBar when the button is
                        // released.
                        sequence->BeginEdit(i);
                        break;
                    }
                }
            }
        }

        const float spanFrom = barsLeft + (static_cast<float>(t.frameMin) + 0.5f) * fpw;
        const float spanTo = barsLeft + (static_cast<float>(t.frameMax) + 1.5f) * fpw;
        // Rows with a custom height get CustomDraw under their bar, with a legend rectangle;
        // others get CustomDrawCompact over the row itself. Every clip is cut to the child frame.
        if (customHeight > 0) {
            const ImRect rect(ImVec2(spanFrom, top + kRowHeight), ImVec2(spanTo, top + kRowHeight + customHeight));
            const ImRect legendRect(ImVec2(canvasPos.x, top + kRowHeight),
                                    ImVec2(canvasPos.x + legendWidth, top + kRowHeight + customHeight));
            ImRect clip(ImVec2(canvasPos.x + legendWidth, top + kRowHeight),
                        ImVec2(headerRight, top + kRowHeight + customHeight));
            clip.ClipWithFull(childRect);
            ImRect legendClip = legendRect;
            legendClip.ClipWithFull(childRect);
            customDraws.push_back({i, rect, legendRect, clip, legendClip});
        } else {
            const ImRect rect(ImVec2(spanFrom, top), ImVec2(spanTo, top + kRowHeight));
            ImRect clip(ImVec2(canvasPos.x + legendWidth, top), ImVec2(headerRight, top + kRowHeight));
            clip.ClipWithFull(childRect);
            compactDraws.push_back({i, rect, ImRect(), clip, ImRect()});
        }
    }
}

// A bar being dragged moves by whole frames. True when the drag ends as a click on the bar (it never moved),
// which selects its row.
bool dragBar(const TimelineLayout& t, int* selectedEntry)
{
    if (state.movingEntry < 0)
        return false;
    ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = t.mouse;
    const float fpw = state.framePixelWidth;
    bool result = false;
    ImGui::CaptureMouseFromApp();
    // Whole frames since the last applied position, truncated towards zero; the position advances
    // only by applied frames, so the rest carries over. Example: zoom 4, 10 px right moves 2
    // frames and keeps 2 px.
    const int64_t moved = static_cast<int64_t>((mouse.x - state.movingPos) / fpw);
    // Guards against the item count shrinking during a drag.
    if (moved != 0 && state.movingEntry < t.rows) {
        int* start = nullptr;
        int* end = nullptr;
        t.sequence->Get(state.movingEntry, &start, &end, nullptr, nullptr);
        // Any move selects the dragged row.
        if (selectedEntry)
            *selectedEntry = state.movingEntry;
        if (start && end) {
            int64_t l = *start;
            int64_t r = *end;
            if (state.movingPart & 1)
                l += moved;
            if (state.movingPart & 2)
                r += moved;
            // The start stops at 0; when the whole bar moves, the end shifts by the same amount,
            // so start -3 and end 5 become 0 and 8.
            if (l < 0) {
                if (state.movingPart & 2)
                    r -= l; // the whole bar keeps its length
                l = 0;
            }
            // A handle cannot pass the other end; the bar shrinks to one frame with start equal to
            // end.
            if ((state.movingPart & 1) && l > r)
                l = r;
            if ((state.movingPart & 2) && r < l)
                r = l;
            *start = toInt(l);
            *end = toInt(r);
        }
        state.movingPos += static_cast<float>(moved) * fpw;
        state.movedDuringDrag = true;
    }
    // Runs in the same call as the press too; there moved is 0 and the button is down, so nothing
    // happens until release.
    if (!io.MouseDown[0]) {
        // Only a press and release that never moved the bar is a click on it.
        if (!state.movedDuringDrag && state.movingPart > 0 && selectedEntry) {
            *selectedEntry = state.movingEntry;
            result = true;
        }
        state.movingEntry = -1;
        state.movingPart = -1;
        t.sequence->EndEdit();
    }
    return result;
}

// Frame cursor through the ruler and the rows.
void drawFrameCursor(const TimelineLayout& t, const TimelineContent& c, const int* currentFrame)
{
    // Drawn only for frames from the first visible one to frame max; frames past the right edge
    // are left to the clip.
    if (!currentFrame || *currentFrame < t.firstFrameUsed || *currentFrame > t.frameMax)
        return;
    ImDrawList* drawList = t.drawList;
    const float fpw = state.framePixelWidth;
    // Centre of the frame's column shifted by 4 px for the 8 px thick line.
    const float x = c.contentMin.x + t.legendWidth + static_cast<float>(*currentFrame - t.firstFrameUsed) * fpw +
                    fpw / 2 - 4;
    // One clip from the ruler's top to the child frame's bottom, right of the legend, so the
    // cursor crosses both.
    drawList->PushClipRect(ImVec2(t.canvasPos.x + t.legendWidth, t.canvasPos.y), ImVec2(t.headerRight, c.childRect.Max.y),
                           true);
    drawList->AddLine(ImVec2(x, t.canvasPos.y), ImVec2(x, c.childRect.Max.y), 0xA02A2AFF, 8);
    char text[32];
    std::snprintf(text, sizeof(text), "%d", *currentFrame);
    drawList->AddText(ImVec2(x + 10, t.canvasPos.y + 2), 0xFF2A2AFF, text);
    drawList->PopClipRect();
}

// Scroll bar: the thumb scrolls, its end handles zoom.
void drawScrollBar(const TimelineLayout& t, int* firstFrame)
{
    ImGuiIO& io = ImGui::GetIO();
    ImDrawList* drawList = t.drawList;
    const ImVec2 mouse = t.mouse;
    const ImVec2 canvasSize = t.canvasSize;
    const float legendWidth = t.legendWidth;
    const float trackWidth = t.trackWidth;
    const float barWidthInPixels = t.barWidthInPixels;
    const int64_t frameMin = t.frameMin;
    const int64_t frameMax = t.frameMax;
    const int firstFrameUsed = t.firstFrameUsed;
    float& fpw = state.framePixelWidth;

    // Placed after the child frame, so the scroll bar sits below the rows in the parent window.
    ImGui::InvisibleButton("scrollBar", ImVec2(std::max(canvasSize.x, 1.0f), kScrollBarHeight));
    const ImVec2 barMin = ImGui::GetItemRectMin();
    const ImVec2 barMax = ImGui::GetItemRectMax();
    const bool inScrollBar = ImGui::IsItemHovered();
    const ImVec2 trackA(barMin.x + legendWidth, barMin.y - 2);
    const ImVec2 trackB(barMin.x + canvasSize.x, barMax.y - 1);
    drawList->AddRectFilled(trackA, trackB, 0xFF222222, 0);
    drawList->AddRectFilled(trackA, trackB, 0xFF101010, 8);

    // Proportional to the first frame: first 100 of 1000 frames on a 400 px track puts the thumb
    // 40 px in.
    const float thumbOffset =
        static_cast<float>(firstFrameUsed - frameMin) / static_cast<float>(t.frameCount) * trackWidth;
    const ImVec2 thumbA(barMin.x + legendWidth + thumbOffset, barMin.y);
    const ImVec2 thumbB(thumbA.x + barWidthInPixels, barMax.y - 2);
    const ImRect thumb(thumbA, thumbB);
    // The thumb's rectangle is kept in the shared state.
    state.scrollThumb = thumb;
    drawList->AddRectFilled(thumbA, thumbB, (inScrollBar || state.movingScrollBar) ? 0xFF606060 : 0xFF505050, 6);
    // Handles are 14 px at each end inside the thumb; on a thumb under 28 px wide they overlap and
    // the right one wins.
    const ImRect leftHandle(thumbA, ImVec2(thumbA.x + 14, thumbB.y));
    const ImRect rightHandle(ImVec2(thumbB.x - 14, thumbA.y), thumbB);
    const bool onLeft = leftHandle.Contains(mouse);
    const bool onRight = rightHandle.Contains(mouse);
    drawList->AddRectFilled(leftHandle.Min, leftHandle.Max,
                            (onLeft || state.sizingLeftHandle) ? 0xFFAAAAAA : 0xFF666666, 6);
    drawList->AddRectFilled(rightHandle.Min, rightHandle.Max,
                            (onRight || state.sizingRightHandle) ? 0xFFAAAAAA : 0xFF666666, 6);

    // Only one mode runs per call, in this order: right handle, left handle, thumb drag, then a
    // new press.
    if (state.sizingRightHandle) {
        if (!io.MouseDown[0]) {
            state.sizingRightHandle = false;
        } else if (barWidthInPixels > 0.0f) {
            // Widening the thumb zooms out: 40 px to 50 px is a ratio of 1.25, so zoom 4 becomes
            // 3.2. Zoom and target are both set, so no easing follows.
            const float newWidth = std::max(barWidthInPixels + io.MouseDelta.x, kMinThumbWidth);
            const float ratio = newWidth / barWidthInPixels;
            fpw = state.framePixelWidthTarget = std::max(fpw / ratio, kMinFramePixelWidth);
            const int64_t newVisible = static_cast<int64_t>(trackWidth / fpw);
            const int64_t first = firstFrame ? *firstFrame : firstFrameUsed;
            // Past the end the zoom shows exactly the frames left; none left leaves the zoom as it is.
            if (first + newVisible > frameMax && frameMax > first)
                fpw = state.framePixelWidthTarget =
                    std::max(trackWidth / static_cast<float>(frameMax - first), kMinFramePixelWidth);
        }
    } else if (state.sizingLeftHandle) {
        if (!io.MouseDown[0]) {
            state.sizingLeftHandle = false;
        } else if (std::fabs(io.MouseDelta.x) > FLT_EPSILON && barWidthInPixels > 0.0f && firstFrame) {
            const float newWidth = std::max(barWidthInPixels - io.MouseDelta.x, kMinThumbWidth);
            const float ratio = newWidth / barWidthInPixels;
            const float previous = fpw;
            fpw = state.framePixelWidthTarget = std::max(fpw / ratio, kMinFramePixelWidth);
            const int64_t newVisible = static_cast<int64_t>(trackWidth / fpw);
            // The first frame shifts by the change in visible frames, kept between frame min and
            // the last first frame at the new zoom.
            const int64_t newFirst = clampRange(*firstFrame + newVisible - t.visibleFrameCount, frameMin,
                                                std::max(frameMax - newVisible, frameMin));
            // When the clamp leaves the first frame unchanged the zoom change is undone.
            if (newFirst == *firstFrame)
                fpw = state.framePixelWidthTarget = previous;
            else
                *firstFrame = static_cast<int>(newFirst);
        }
    } else if (state.movingScrollBar) {
        if (!io.MouseDown[0]) {
            state.movingScrollBar = false;
        } else if (firstFrame && t.visibleFrameCount > 0 && barWidthInPixels > 0.0f) {
            // Thumb drags map pixels at the thumb's scale: a 40 px thumb over 100 visible frames
            // is 0.4 px per frame, so 20 px right moves 50 frames. The start fields are shared
            // with the Alt pan.
            const float pixelsPerFrame = barWidthInPixels / static_cast<float>(t.visibleFrameCount);
            *firstFrame = toInt(clampRange(
                state.panningViewFrame + static_cast<int64_t>((mouse.x - state.panningViewSource.x) / pixelsPerFrame),
                frameMin, t.lastFirstFrame));
        }
    } else if (ImGui::IsMouseClicked(0)) {
        // A press on the right handle wins over the left; a thumb drag needs no cursor or bar drag
        // running.
        if (onRight)
            state.sizingRightHandle = true;
        else if (onLeft)
            state.sizingLeftHandle = true;
        else if (thumb.Contains(mouse) && firstFrame && !state.movingCurrentFrame && state.movingEntry == -1) {
            state.movingScrollBar = true;
            state.panningViewSource = mouse;
            state.panningViewFrame = *firstFrame;
        }
    }
}

// Header, ruler, rows with their bars, frame cursor and scroll bar. True as DrawTimeline.
bool drawExpanded(const TimelineLayout& t, int* currentFrame, int* selectedEntry, int* firstFrame, int options)
{
    // Drawing goes to the parent window's draw list captured at measuring, not the child's, which
    // is why each step clips by hand to the child's rectangle.
    ImDrawList* drawList = t.drawList;
    const ImVec2 canvasPos = t.canvasPos;
    const ImVec2 canvasSize = t.canvasSize;
    const float headerRight = t.headerRight;

    // Header and content.
    ImGui::InvisibleButton("topBar", ImVec2(std::max(canvasSize.x, 1.0f), kHeaderHeight));
    drawList->AddRectFilled(canvasPos, ImVec2(headerRight, canvasPos.y + kHeaderHeight), 0xFFFF0000, 0);
    const ImVec2 childFramePos = ImGui::GetCursorScreenPos();
    // The child frame takes what is left after the header, the scroll bar and 8 px, at least one
    // pixel.
    const ImVec2 childFrameSize(std::max(canvasSize.x, 1.0f),
                                std::max(canvasSize.y - 8.0f - kHeaderHeight - kScrollBarHeight, 1.0f));
    ImGui::PushStyleColor(ImGuiCol_FrameBg, 0);
    // Must be closed by EndChildFrame before the scroll bar, which lives outside the child.
    ImGui::BeginChildFrame(889, childFrameSize);
    // The sequence learns each frame whether the rows' child window has focus.
    t.sequence->focused = ImGui::IsWindowFocused();
    // Sized to the full content height so the child frame scrolls vertically over the rows.
    ImGui::InvisibleButton("contentBar", ImVec2(std::max(canvasSize.x, 1.0f), std::max(t.controlHeight, 1.0f)));
    TimelineContent c;
    c.contentMin = ImGui::GetItemRectMin();
    c.contentMax = ImGui::GetItemRectMax();
    c.childRect = ImRect(childFramePos, ImVec2(childFramePos.x + childFrameSize.x, childFramePos.y + childFrameSize.y));
    drawList->AddRectFilled(canvasPos, ImVec2(headerRight, canvasPos.y + canvasSize.y), 0xFF242424, 0);

    dragCurrentFrame(t, currentFrame, options);
    const RulerSteps steps = rulerSteps(t);
    drawRuler(t, steps);

    // Legend and row backgrounds, inside the content frame.
    drawList->PushClipRect(c.childRect.Min, c.childRect.Max, true);
    c.rowTops.resize(static_cast<size_t>(t.rows));
    float above = 0.0f;
    for (int i = 0; i < t.rows; ++i) {
        // Rows stack with no gap: with a 30 px custom height in row 0, row 1 starts at content top
        // + 1 + 20 + 30.
        c.rowTops[static_cast<size_t>(i)] = c.contentMin.y + 1 + kRowHeight * static_cast<float>(i) + above;
        above += t.customHeights[static_cast<size_t>(i)];
    }
    drawRowsAndLegend(t, c);

    // The rows' area right of the legend.
    drawList->PushClipRect(ImVec2(c.childRect.Min.x + t.legendWidth, c.childRect.Min.y), c.childRect.Max, true);
    drawGridAndSelection(t, c, steps, selectedEntry);
    std::vector<CustomRows> customDraws, compactDraws;
    drawBars(t, c, selectedEntry, options, customDraws, compactDraws);
    // Follows drawBars so a press that starts a drag is seen in the same call.
    const bool result = dragBar(t, selectedEntry);
    drawList->PopClipRect();
    drawList->PopClipRect();

    drawFrameCursor(t, c, currentFrame);

    // Custom drawings come after the frame cursor and paint over it; rows with custom heights go
    // first.
    for (const CustomRows& row : customDraws)
        t.sequence->CustomDraw(row.index, drawList, row.rect, row.legendRect, row.clipRect, row.legendClipRect);
    for (const CustomRows& row : compactDraws)
        t.sequence->CustomDrawCompact(row.index, drawList, row.rect, row.clipRect);

    ImGui::EndChildFrame();
    ImGui::PopStyleColor();

    drawScrollBar(t, firstFrame);
    return result;
}

// The box in the top-left corner that folds and unfolds the timeline.
void drawExpandButton(const TimelineLayout& t, bool* expanded)
{
    // Drawn after the group ends, over the header's top-left; a release while hovered toggles the
    // flag, and the vertical stroke shows only while collapsed.
    const ImVec2 a(t.canvasPos.x + 2, t.canvasPos.y + 2);
    const ImVec2 b(a.x + 16, a.y + 16);
    const bool over = ImRect(a, b).Contains(t.mouse);
    const ImU32 color = over ? 0xFFAAAAAA : 0x50000000;
    t.drawList->AddRect(a, b, color, 4);
    const float midY = (a.y + b.y) * 0.5f;
    const float midX = (a.x + b.x) * 0.5f;
    t.drawList->AddLine(ImVec2(a.x + 3, midY), ImVec2(b.x - 3, midY), color, 2);
    if (!*expanded)
        t.drawList->AddLine(ImVec2(midX, a.y + 3), ImVec2(midX, b.y - 3), color, 2);
    if (over && ImGui::IsMouseReleased(0))
        *expanded = !*expanded;
}

} // namespace

// True only when a bar was pressed and released without moving. A null sequence or no items draws
// nothing; a null expanded keeps the timeline expanded without its button.
bool DrawTimeline(SequenceInterface* sequence, int* currentFrame, bool* expanded, int* selectedEntry,
                  int* firstFrame, int options, int legendWidthPixels)
{
    if (!sequence)
        return false;
    const int rows = sequence->GetItemCount();
    if (rows <= 0)
        return false;

    bool result = false;
    // The group makes the whole timeline one item in the parent's layout.
    ImGui::BeginGroup();
    // Measured once per call; zoom and first frame changed after this take effect on the next
    // call.
    const TimelineLayout layout = measureTimeline(sequence, rows, firstFrame, legendWidthPixels);
    panAndEaseZoom(layout, firstFrame);
    if (expanded && !*expanded)
        drawCollapsed(layout);
    else
        result = drawExpanded(layout, currentFrame, selectedEntry, firstFrame, options);
    ImGui::EndGroup();

    if (expanded)
        drawExpandButton(layout, expanded);
    return result;
}

} // namespace ImSequencer
