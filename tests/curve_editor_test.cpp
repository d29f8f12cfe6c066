// Curve evaluation (what the editor draws is what the texture bakes), the curve delegate's point editing and the
// curve widget driven with the mouse.
#include "editor/curve_editor.h"
#include "editor/curve_widget.h"
#include "project/curves.h"
#include "ui_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Builds a curve from the given points and interpolation code. The points parameter is taken by
// value and moved in, so a shared constant such as kPeak is copied at the call and never changed
// by a test.
Curve makeCurve(std::vector<CurvePoint> points, int32_t interpolation)
{
    Curve c;
    c.points = std::move(points);
    c.interpolation = interpolation;
    return c;
}

// Three points rising from 0 to 1 at x 0.5 and falling back to 0 at x 1, so x 0.25 and x 0.75 sit
// half way along the two segments.
const std::vector<CurvePoint> kPeak = {{0.0f, 0.0f}, {0.5f, 1.0f}, {1.0f, 0.0f}};
// Uneven spacing and no two neighbouring steps alike: each segment's cubic reads its own four points.
const std::vector<CurvePoint> kWave = {{0.0f, 0.1f}, {0.2f, 0.5f}, {0.5f, 0.3f}, {0.7f, 0.9f}, {1.0f, 0.2f}};

TEST(CurveEvaluation, FollowsTheInterpolationRules)
{
    // One row per rule: the points and interpolation code given to makeCurve, the x to evaluate,
    // and the y expected within 1e-6.
    struct Case {
        const char* what;
        std::vector<CurvePoint> points;
        int32_t interpolation;
        float x;
        // Past the last point each code gives the last y, which is 0 here, where extending the
        // last linear segment would give −2. Before the first point, linear extends the first
        // segment instead: a slope of 1 / 0.4 = 2.5 from (0.2, 0) gives −0.5 at x 0.
        float expected;
    };
    // The cubic expectations fit y = a·t³ + b·t² + c·t + p1, where p0..p3 are the segment's y
    // values (an end point is doubled where a neighbour is missing) and t is the fraction across
    // the segment. Here a = p3 − p2 − p0 + p1, b = p0 − p1 − a and c = p2 − p0. For "cubic
    // inside", p = 0, 0, 1, 0 and t = 0.5 give a = −1, b = 1, c = 1 and y = 0.625. The predefined
    // codes ignore the points: smoothstep 3x² − 2x³ at 0.25 gives 0.1875 − 0.03125 = 0.15625.
    const Case cases[] = {
        {"linear inside", kPeak, CurveInterpolation::Linear, 0.25f, 0.5f},
        {"step inside", kPeak, CurveInterpolation::Discreete, 0.25f, 0.0f},
        {"step second segment", kPeak, CurveInterpolation::Discreete, 0.75f, 1.0f},
        {"cubic inside", kPeak, CurveInterpolation::Cubic, 0.25f, 0.625f},
        {"linear beyond", kPeak, CurveInterpolation::Linear, 2.0f, 0.0f},
        {"step beyond", kPeak, CurveInterpolation::Discreete, 2.0f, 0.0f},
        {"cubic beyond", kPeak, CurveInterpolation::Cubic, 2.0f, 0.0f},
        {"cubic first segment, first point doubled before it", kWave, CurveInterpolation::Cubic, 0.05f, 0.209375f},
        {"cubic second segment", kWave, CurveInterpolation::Cubic, 0.275f, 0.478125f},
        {"cubic second segment, half way", kWave, CurveInterpolation::Cubic, 0.35f, 0.375f},
        {"cubic third segment", kWave, CurveInterpolation::Cubic, 0.55f, 0.4546875f},
        {"cubic last segment, last point doubled after it", kWave, CurveInterpolation::Cubic, 0.85f, 0.625f},
        {"cubic last segment, three quarters", kWave, CurveInterpolation::Cubic, 0.925f, 0.403125f},
        {"on a point", kPeak, CurveInterpolation::Linear, 0.5f, 1.0f},
        {"linear before the first point extrapolates", {{0.2f, 0.0f}, {0.6f, 1.0f}}, CurveInterpolation::Linear, 0.0f,
         -0.5f},
        {"step before the first point holds it", {{0.2f, 0.3f}, {0.6f, 1.0f}}, CurveInterpolation::Discreete, 0.0f,
         0.3f},
        {"one point", {{0.4f, 0.7f}}, CurveInterpolation::Cubic, 0.1f, 0.7f},
        {"no points", {}, CurveInterpolation::Linear, 0.5f, 0.0f},
        {"unknown interpolation", kPeak, 9, 0.25f, 0.0f},
        {"predefined linear ignores points", kPeak, CurveInterpolation::PredefinedLinear, 0.3f, 0.3f},
        {"predefined quadratic", kPeak, CurveInterpolation::PredefinedQuadratic, 0.5f, 0.25f},
        {"predefined smoothstep", kPeak, CurveInterpolation::PredefinedSmoothstep, 0.25f, 0.15625f},
        // Two points on one x: the zero-width segment gives the right point's value, never NaN, to the codes that
        // divide by its width; the step holds the segment's first point as on any other segment.
        {"same x linear", {{0.5f, 0.0f}, {0.5f, 1.0f}, {1.0f, 1.0f}}, CurveInterpolation::Linear, 0.25f, 1.0f},
        {"same x step", {{0.5f, 0.0f}, {0.5f, 1.0f}, {1.0f, 1.0f}}, CurveInterpolation::Discreete, 0.25f, 0.0f},
        {"same x step on the pair", {{0.5f, 0.25f}, {0.5f, 1.0f}, {1.0f, 2.0f}}, CurveInterpolation::Discreete, 0.5f,
         0.25f},
        {"same x cubic", {{0.5f, 0.0f}, {0.5f, 1.0f}, {1.0f, 1.0f}}, CurveInterpolation::Cubic, 0.25f, 1.0f},
        {"same x past the pair", {{0.5f, 0.0f}, {0.5f, 1.0f}, {1.0f, 1.0f}}, CurveInterpolation::Linear, 0.75f, 1.0f},
    };
    for (const Case& c : cases) {
        Curve curve = makeCurve(c.points, c.interpolation);
        // Each case gets a fresh curve. The tolerance absorbs float rounding in the cubic sums,
        // such as 0.4546875.
        EXPECT_NEAR(curve.Evaluate(c.x), c.expected, 1e-6f) << c.what;
        // The editor's delegate draws with the same values.
        CurveEdit edit(&curve);
        // Compared exactly, not within a tolerance, so the delegate must return the very value
        // Curve::Evaluate computes for curve 0.
        EXPECT_EQ(edit.Evaluate(0, c.x), curve.Evaluate(c.x)) << c.what;
    }
}

TEST(CurveEvaluation, EqualXPointsNeverGiveNaNAnywhere)
{
    // Codes 0 to 2 are looped as raw numbers; the delegate test below treats 3 to 5 as the
    // predefined ones.
    for (int32_t interpolation : {0, 1, 2}) {
        // Three points share x 0.3, giving two zero-width segments side by side ahead of an
        // ordinary segment.
        Curve curve = makeCurve({{0.3f, 0.1f}, {0.3f, 0.9f}, {0.3f, 0.5f}, {0.7f, 0.2f}}, interpolation);
        for (int i = -10; i <= 20; ++i) {
            // Steps of 0.1 from −1.0 to 2.0 cover before the first point, the shared x itself, the
            // last segment and past its end.
            const float x = static_cast<float>(i) / 10.0f;
            EXPECT_TRUE(std::isfinite(curve.Evaluate(x))) << interpolation << " at " << x;
        }
    }
}

TEST(CurveEditDelegate, PointsRangeAndColours)
{
    Curve curve = makeCurve(kPeak, CurveInterpolation::Cubic);
    CurveEdit edit(&curve);
    EXPECT_EQ(edit.GetCurveCount(), 1u);
    EXPECT_EQ(edit.GetPointCount(0), 3u);
    EXPECT_EQ(edit.GetPoint(0, 1).x, 0.5f);
    EXPECT_EQ(edit.GetPoint(0, 7).x, 0.0f); // out of range: a harmless answer
    // The y range reaches 0.075 past 0 and past 1, leaving a margin around the unit square that
    // edited points are clamped into.
    EXPECT_EQ(edit.GetMin().y, -0.075f);
    EXPECT_EQ(edit.GetMax().y, 1.075f);
    // Curve 0 has a colour; an index with no curve gets 0.
    EXPECT_EQ(edit.GetCurveColor(0), 0xFF0000FFu);
    EXPECT_EQ(edit.GetCurveColor(3), 0u);
    EXPECT_EQ(edit.GetCurveType(0), CurveInterpolation::Cubic);

    // The predefined curves show two fixed points and take no edits.
    for (int32_t interpolation : {3, 4, 5}) {
        // kPeak's three points stay stored, yet the delegate shows only two points: the first with
        // y 0 and the second at (1, 1).
        Curve fixed = makeCurve(kPeak, interpolation);
        CurveEdit predefined(&fixed);
        ASSERT_EQ(predefined.GetPointCount(0), 2u) << interpolation;
        EXPECT_EQ(predefined.GetPoint(0, 0).y, 0.0f);
        EXPECT_EQ(predefined.GetPoint(0, 1).x, 1.0f);
        EXPECT_EQ(predefined.GetPoint(0, 1).y, 1.0f);
        // An edit is refused by returning the index unchanged. Neither it nor AddPoint touches the
        // stored points, so the middle point at x 0.5 is still there afterwards.
        EXPECT_EQ(predefined.EditPoint(0, 1, ImVec2(0.2f, 0.2f)), 1);
        predefined.AddPoint(0, ImVec2(0.3f, 0.3f));
        EXPECT_EQ(fixed.points.size(), 3u) << interpolation;
        EXPECT_EQ(fixed.points[1].x, 0.5f) << interpolation;
    }
}

TEST(CurveEditDelegate, EditingClampsResortsAndFollowsTheMovedPoint)
{
    // index is the point moved, value is where it goes, expectedIndex is what EditPoint returns,
    // and expected is the whole point list afterwards.
    struct Case {
        const char* what;
        int index;
        ImVec2 value;
        int expectedIndex;
        std::vector<CurvePoint> expected;
    };
    // Moving point 0 to x 0.75 takes it past (0.5, 1) and ahead of (1, 0), so it ends at index 1
    // and the old middle point shifts to 0. The value (1.5, −2) clamps to (1, 0) and stays at
    // index 1, ahead of the equal end point. Out-of-range indices leave kPeak untouched and come
    // back as given.
    const Case cases[] = {
        {"inside its neighbours", 1, {0.4f, 0.3f}, 1, {{0.0f, 0.0f}, {0.4f, 0.3f}, {1.0f, 0.0f}}},
        {"past the right neighbour", 0, {0.75f, 0.5f}, 1, {{0.5f, 1.0f}, {0.75f, 0.5f}, {1.0f, 0.0f}}},
        {"clamped into the unit square", 1, {1.5f, -2.0f}, 1, {{0.0f, 0.0f}, {1.0f, 0.0f}, {1.0f, 0.0f}}},
        // On the x of a neighbour: the order among equal x is kept, so the answer is the moved point.
        {"onto the left neighbour's x", 2, {0.5f, 0.2f}, 2, {{0.0f, 0.0f}, {0.5f, 1.0f}, {0.5f, 0.2f}}},
        {"onto the right neighbour's x", 0, {0.5f, 0.2f}, 0, {{0.5f, 0.2f}, {0.5f, 1.0f}, {1.0f, 0.0f}}},
        {"an index that is not there", 5, {0.5f, 0.5f}, 5, kPeak},
        {"a negative index", -1, {0.5f, 0.5f}, -1, kPeak},
        {"NaN goes to 0", 1, {NAN, NAN}, 1, {{0.0f, 0.0f}, {0.0f, 0.0f}, {1.0f, 0.0f}}},
    };
    for (const Case& c : cases) {
        // A fresh kPeak curve per case, so edits from one case do not carry into the next.
        Curve curve = makeCurve(kPeak, CurveInterpolation::Linear);
        CurveEdit edit(&curve);
        EXPECT_EQ(edit.EditPoint(0, c.index, c.value), c.expectedIndex) << c.what;
        EXPECT_EQ(curve.points, c.expected) << c.what;
    }
}

TEST(CurveEditDelegate, AddedPointsAreSortedInAndNotClamped)
{
    // Additions are not clamped: y 1.05 stays, outside the unit square that edits are held to.
    Curve curve = makeCurve(kPeak, CurveInterpolation::Linear);
    CurveEdit edit(&curve);
    edit.AddPoint(0, ImVec2(0.25f, 1.05f));
    edit.AddPoint(0, ImVec2(0.5f, 0.1f)); // after the existing point of that x
    const std::vector<CurvePoint> expected = {
        {0.0f, 0.0f}, {0.25f, 1.05f}, {0.5f, 1.0f}, {0.5f, 0.1f}, {1.0f, 0.0f}};
    EXPECT_EQ(curve.points, expected);
    // An empty curve takes its first point, after which every x evaluates to that point's y, for
    // example 0.4 at x 0.9.
    Curve empty = makeCurve({}, CurveInterpolation::Linear);
    CurveEdit first(&empty);
    first.AddPoint(0, ImVec2(0.3f, 0.4f));
    ASSERT_EQ(empty.points.size(), 1u);
    EXPECT_EQ(empty.Evaluate(0.9f), 0.4f);
}

// A delegate that records what the widget asks of it.
class Recorder : public curvewidget::Delegate {
public:
    // Reports one curve over a unit range, so screen positions map straight to [0, 1] on both
    // axes.
    size_t GetCurveCount() override { return 1; }
    ImVec2 GetMin() override { return ImVec2(0.0f, 0.0f); }
    ImVec2 GetMax() override { return ImVec2(1.0f, 1.0f); }
    size_t GetPointCount(size_t) override { return points.size(); }
    uint32_t GetCurveColor(size_t) override { return 0xFF0000FFu; }
    ImVec2 GetPoint(size_t, size_t index) override { return points[index]; }
    // Records which index the widget edits and writes the value in place without resorting, so the
    // returned index is always the one given.
    int EditPoint(size_t, int index, ImVec2 value) override
    {
        edits.push_back(index);
        points[static_cast<size_t>(index)] = value;
        return index;
    }
    void AddPoint(size_t, ImVec2 value) override { added.push_back(value); }
    void BeginEdit(int curve) override { begins.push_back(curve); }
    void EndEdit() override { ++ends; }
    uint32_t GetBackgroundColor() override { return background; }
    // Logs each x the widget samples for drawing and answers a flat 0.5, so the test can check
    // where samples fall without caring about the curve's shape.
    float Evaluate(size_t, float x) override
    {
        samples.push_back(x);
        return 0.5f;
    }

    // Three points with the middle one at (0.25, 1), so the two segments differ in length and the
    // middle point lies on the top edge of the area.
    std::vector<ImVec2> points{{0.0f, 0.0f}, {0.25f, 1.0f}, {1.0f, 0.0f}};
    std::vector<float> samples;
    std::vector<int> edits;
    std::vector<ImVec2> added;
    std::vector<int> begins;
    int ends = 0;
    // A value of 0 means no fill; the background test sets a colour here.
    uint32_t background = 0;
};

class CurveWidget : public testing::Test {
protected:
    void SetUp() override
    {
        // Draws the real curve editor when curve is set, or the bare widget over the Recorder
        // otherwise. The window's position and size are fixed, so every frame lays the area out at
        // the same screen spot.
        draw = [this] {
            ImGui::SetNextWindowPos(ImVec2(0, 0));
            ImGui::SetNextWindowSize(ImVec2(500, 300));
            ImGui::Begin("Curves");
            ImGui::SetCursorScreenPos(kTopLeft);
            if (curve) {
                ui_curve_editor(curve);
            } else {
                // Cleared each frame, so samples holds only the latest frame's calls.
                recorder.samples.clear();
                // OR-ed, so a change reported in any frame is still true when the test checks it
                // after a drag of several frames.
                changed = curvewidget::Edit(recorder, kSize, 7) || changed;
            }
            ImGui::End();
        };
    }
    // Turns a curve-space value into a screen position inside the drawn area. It reads the area's
    // rect back from the harness, so clicks land where the widget actually put the area.
    ImVec2 at(ImVec2 value) const
    {
        const ImRect area = ui.find("##curve", "Curves")->rect;
        // The real editor spans CurveEdit's range and the Recorder spans [0, 1]; mapping with the
        // wrong range would put clicks off the points.
        const ImVec2 min = curve ? CurveEdit::kRangeMin : ImVec2(0, 0);
        const ImVec2 max = curve ? CurveEdit::kRangeMax : ImVec2(1, 1);
        return curvewidget::ToScreen(value, min, max, area.Min, area.GetSize());
    }

    // The area is placed at this corner with kSize, 400 by 100, so over the unit range one pixel
    // is 0.0025 in x but 0.01 in y.
    static inline const ImVec2 kTopLeft{20.0f, 60.0f};
    static inline const ImVec2 kSize{400.0f, 100.0f};
    UiHarness ui{ImVec2(800, 600)};
    Recorder recorder;
    Curve* curve = nullptr;
    bool changed = false;
    UiHarness::Draw draw;
};

TEST_F(CurveWidget, DrawsEachSegmentFromTwentyEvenSamplesOfTheDelegate)
{
    ui.frame(draw);
    // One run of samples per segment; the Recorder's three points make two segments.
    ASSERT_EQ(recorder.samples.size(), 2u * curvewidget::kSamplesPerSegment);
    const float ends[3] = {0.0f, 0.25f, 1.0f};
    for (int segment = 0; segment < 2; ++segment)
        for (int k = 0; k < curvewidget::kSamplesPerSegment; ++k) {
            // Sample k of a segment from a to b is a + (b − a)·k / (N − 1), so both ends are
            // included. The shared x 0.25 is therefore sampled twice: last in segment 0 and first
            // in segment 1.
            const float expected = ends[segment] + (ends[segment + 1] - ends[segment]) * static_cast<float>(k) /
                                                       static_cast<float>(curvewidget::kSamplesPerSegment - 1);
            EXPECT_NEAR(recorder.samples[static_cast<size_t>(segment * curvewidget::kSamplesPerSegment + k)],
                        expected, 1e-6f);
        }
}

TEST_F(CurveWidget, DraggingAPointEditsItBetweenBeginAndEnd)
{
    ui.frame(draw);
    // Starts on the middle point at (0.25, 1) and ends at (0.5, 0.5).
    ui.drag(at(ImVec2(0.25f, 1.0f)), at(ImVec2(0.5f, 0.5f)), draw, 4);
    // The whole drag forms a single begin/end pair, however many frames it spans.
    ASSERT_EQ(recorder.begins.size(), 1u);
    EXPECT_EQ(recorder.ends, 1);
    ASSERT_FALSE(recorder.edits.empty());
    for (int index : recorder.edits)
        EXPECT_EQ(index, 1);
    // Tolerances of a few pixels: 0.01 is 4 px across and 0.02 is 2 px down.
    EXPECT_NEAR(recorder.points[1].x, 0.5f, 0.01f);
    EXPECT_NEAR(recorder.points[1].y, 0.5f, 0.02f);
    EXPECT_TRUE(recorder.added.empty());
    EXPECT_TRUE(changed);
}

TEST_F(CurveWidget, ADoubleClickAddsAPointAndASingleClickDoesNot)
{
    ui.frame(draw);
    // A single click on empty space must not add a point.
    ui.clickAt(at(ImVec2(0.6f, 0.8f)), draw);
    EXPECT_TRUE(recorder.added.empty());
    ui.doubleClickAt(at(ImVec2(0.6f, 0.8f)), draw);
    ASSERT_EQ(recorder.added.size(), 1u);
    EXPECT_NEAR(recorder.added[0].x, 0.6f, 0.01f);
    EXPECT_NEAR(recorder.added[0].y, 0.8f, 0.02f);
    // On a point a double-click picks the point up instead.
    ui.doubleClickAt(at(ImVec2(1.0f, 0.0f)), draw);
    // The double-click on (1, 0) adds nothing and, since the mouse does not move, produces no
    // edit.
    EXPECT_EQ(recorder.added.size(), 1u);
    EXPECT_TRUE(recorder.edits.empty());
}

TEST_F(CurveWidget, DraggingACurvePointPastItsNeighbourResortsAndKeepsMovingIt)
{
    // The real editor draws this curve, so at() now maps through CurveEdit's range.
    Curve shape = makeCurve({{0.2f, 0.2f}, {0.5f, 0.5f}, {0.8f, 0.8f}}, CurveInterpolation::Linear);
    curve = &shape;
    ui.frame(draw);
    // Dragged past both neighbours, the first point is resorted to the end and keeps following the
    // mouse, so the other two points shift down one index.
    ui.drag(at(ImVec2(0.2f, 0.2f)), at(ImVec2(0.9f, 0.1f)), draw, 8);
    ASSERT_EQ(shape.points.size(), 3u);
    EXPECT_EQ(shape.points[0], (CurvePoint{0.5f, 0.5f}));
    EXPECT_EQ(shape.points[1], (CurvePoint{0.8f, 0.8f}));
    EXPECT_NEAR(shape.points[2].x, 0.9f, 0.01f);
    EXPECT_NEAR(shape.points[2].y, 0.1f, 0.02f);

    // Above the area the point stops at 1.
    ui.drag(at(ImVec2(0.5f, 0.5f)), ImVec2(at(ImVec2(0.5f, 0.5f)).x, 10.0f), draw, 4);
    // A y above the area clamps to 1, the top of the unit square that EditPoint keeps points in.
    EXPECT_EQ(shape.points[0].y, 1.0f);
}

TEST_F(CurveWidget, PredefinedCurvesTakeNoPoints)
{
    Curve smooth = makeCurve({{0.0f, 0.0f}, {1.0f, 1.0f}}, CurveInterpolation::PredefinedSmoothstep);
    curve = &smooth;
    ui.frame(draw);
    // Neither a double-click on empty space nor a drag from the fixed end point at (1, 1) may
    // change the stored points.
    ui.doubleClickAt(at(ImVec2(0.3f, 0.8f)), draw);
    ui.drag(at(ImVec2(1.0f, 1.0f)), at(ImVec2(0.5f, 0.5f)), draw, 4);
    EXPECT_EQ(smooth.points.size(), 2u);
    EXPECT_EQ(smooth.points[1], (CurvePoint{1.0f, 1.0f}));
}

// A drag whose widget stops being drawn (its row closed) while the button is down, released out of its sight: the
// next curve widget still takes clicks, and the first one ends its edit when it shows again.
TEST_F(CurveWidget, ADragLeftBehindByAHiddenWidgetBlocksNoOtherWidget)
{
    // A second widget, 150 px below the first, drawn with its own id and its own recorder.
    Recorder other;
    bool showFirst = true;
    const UiHarness::Draw both = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 400));
        ImGui::Begin("Curves");
        ImGui::SetCursorScreenPos(kTopLeft);
        if (showFirst)
            curvewidget::Edit(recorder, kSize, 7);
        ImGui::SetCursorScreenPos(ImVec2(kTopLeft.x, kTopLeft.y + 150.0f));
        curvewidget::Edit(other, kSize, 8);
        ImGui::End();
    };
    ui.frame(both);
    ui.moveMouse(at(ImVec2(0.25f, 1.0f)));
    ui.frame(both);
    // The button goes down with the mouse on the first widget's middle point, which starts that
    // widget's edit over the next frames.
    ui.setMouseButton(0, true);
    ui.frames(2, both);
    ASSERT_EQ(recorder.begins.size(), 1u);
    // The first widget stops being drawn while the button is held, and the button is then released
    // in frames where the widget is not drawn.
    showFirst = false;
    ui.frame(both);
    ui.setMouseButton(0, false);
    ui.frames(2, both);

    // A screen point 0.6 across and at mid-height in the second area, away from its three points.
    const ImVec2 empty(kTopLeft.x + kSize.x * 0.6f, kTopLeft.y + 150.0f + kSize.y * 0.5f);
    ui.doubleClickAt(empty, both);
    EXPECT_EQ(other.added.size(), 1u) << "the other widget took no double-click";
    // Starts 0.25 across on the second area's top edge, which is where its middle point (0.25, 1)
    // sits.
    ui.drag(ImVec2(kTopLeft.x + kSize.x * 0.25f, kTopLeft.y + 150.0f), ImVec2(kTopLeft.x + 140.0f, kTopLeft.y + 200.0f),
            both, 3);
    EXPECT_EQ(other.begins.size(), 1u) << "the other widget's point could not be picked up";

    // Drawing the first widget again must close the edit left open, without starting another.
    showFirst = true;
    ui.frames(2, both);
    EXPECT_EQ(recorder.ends, 1) << "the hidden widget's edit never ended";
    EXPECT_EQ(recorder.begins.size(), 1u);
}

// The area is filled only with a background the delegate gives; the curve editor's gives none.
TEST_F(CurveWidget, FillsItsAreaOnlyWithTheDelegatesBackground)
{
    struct Case {
        uint32_t background;
        bool filled;
    };
    // With 0, no corner fill is expected, not even in the frame background colour. With a colour,
    // at least four vertices must sit on the area's corners in either colour.
    for (const Case& c : {Case{0u, false}, Case{0xFF302010u, true}}) {
        recorder.background = c.background;
        ui.frame(draw);
        const ImRect area = ui.find("##curve", "Curves")->rect;
        const ImDrawList* list = ui.window("Curves")->DrawList;
        const ImU32 frameColour = ImGui::GetColorU32(ImGuiCol_FrameBg);
        int fillCorners = 0;
        for (const ImDrawVert& v : list->VtxBuffer) {
            // Only vertices lying exactly on two of the area's edges count, which is where a
            // filled rectangle's four corners are.
            const bool corner = (v.pos.x == area.Min.x || v.pos.x == area.Max.x) &&
                                (v.pos.y == area.Min.y || v.pos.y == area.Max.y);
            if (corner && (v.col == frameColour || (c.background && v.col == c.background)))
                ++fillCorners;
        }
        // Four or more corner vertices mean a fill; fewer mean the area was left unfilled.
        EXPECT_EQ(fillCorners >= 4, c.filled) << std::hex << c.background << " " << fillCorners;
    }
    // The curve parameter editor's own delegate gives none.
    Curve shape = makeCurve(kPeak, CurveInterpolation::Linear);
    EXPECT_EQ(CurveEdit(&shape).GetBackgroundColor(), 0u);
}

} // namespace
