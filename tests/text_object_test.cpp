/*
 * Checks the path from glyph outline to extruded text solid. GlyphContour and Vectoriser turn
 * outline points and tags into flattened contours whose winding is set by nesting, and decodeUtf8
 * turns text into code points. buildTextMesh lays out glyphs from a font found under the data base
 * path as front and back caps plus walls. The TextMeshes fixture points that base path at the
 * shipped assets and restores it afterwards, so fonts resolve by relative name. The last fixture
 * adds a GL context and a scoped project to check that the textobjectfx component publishes the
 * mesh as geometry and as an output record.
 */
#include "components/glyph_contours.h"
#include "components/text_object.h"

#include "app/data_files.h"
#include "jni/engine/grd_geometry.h"
#include "render/entities.h"

#include "gl_context.h"
#include "project_test_util.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <filesystem>

#include <array>
#include <cmath>
#include <map>
#include <tuple>

namespace {

// Assets folder under the source tree; textobjectfx::kFontPath and the other relative font names
// resolve against it once a fixture makes it the data base path.
const std::string kAssets = std::string(ENGINE_SOURCE_DIR) + "assets/";

// ---- Contours from synthetic outlines ----

std::vector<std::pair<double, double>> xy(const GlyphContour& c)
{
    // Keeps only x and y, so a whole contour can be compared against a plain list with EXPECT_EQ.
    std::vector<std::pair<double, double>> out;
    for (const ContourPoint& p : c.points)
        out.emplace_back(p.x, p.y);
    return out;
}

TEST(GlyphContours, OnCurvePointsStayInOrderWithoutRepeats)
{
    // A square whose last point repeats the first, and a doubled corner.
    const OutlinePoint points[] = {{0, 0}, {64, 0}, {64, 0}, {64, 64}, {0, 64}, {0, 0}};
    // Tag 1 marks every point on-curve, so nothing is flattened. Consecutive equal points collapse
    // to one and the closing repeat of the first point is dropped, leaving the four corners.
    const uint8_t tags[] = {1, 1, 1, 1, 1, 1};
    GlyphContour contour(points, tags, 6);
    const std::vector<std::pair<double, double>> expected = {{0, 0}, {64, 0}, {64, 64}, {0, 64}};
    EXPECT_EQ(xy(contour), expected);
    EXPECT_EQ(contour.minX, 0.0f);
    EXPECT_EQ(contour.maxY, 64.0f);
    // Counter-clockwise in y-up: positive turning.
    EXPECT_FALSE(contour.clockwise);
}

TEST(GlyphContours, QuadraticSegmentsGiveNinePointsAndImpliedMidpoints)
{
    struct Case {
        std::vector<OutlinePoint> points;
        std::vector<uint8_t> tags;
        // Points expected at these indices of the result.
        std::vector<std::tuple<size_t, double, double>> probes;
        size_t count;
    };
    // Tag 0 marks a quadratic control. In the first case, t = 0.1 gives x = 2·0.1·0.9·100 +
    // 0.01·200 = 20 and y = 2·0.1·0.9·200 = 36, which is probe 1. The count is the start, nine
    // inner samples and the end: 11. The second case has two quadratic pieces joined at the
    // implied midpoint: 1 + 9 + 1 + 9 + 1 = 21, with the midpoint at index 10.
    const Case cases[] = {
        // P0 (0,0) on, P1 (100,200) control, P2 (200,0) on: t = 0.1 .. 0.9 between them.
        {{{0, 0}, {100, 200}, {200, 0}},
         {1, 0, 1},
         {{0, 0, 0}, {1, 20, 36}, {5, 100, 100}, {9, 180, 36}, {10, 200, 0}},
         11},
        // Two controls in a row: their midpoint (100, 200) is an on-curve point between two curve pieces.
        {{{0, 0}, {0, 200}, {200, 200}, {200, 0}},
         {1, 0, 0, 1},
         {{0, 0, 0}, {10, 100, 200}, {20, 200, 0}},
         21},
    };
    for (const Case& c : cases) {
        GlyphContour contour(c.points.data(), c.tags.data(), int(c.points.size()));
        // The count is asserted first so the probes below never index past the end of the points.
        ASSERT_EQ(contour.points.size(), c.count);
        for (const auto& [index, x, y] : c.probes) {
            EXPECT_NEAR(contour.points[index].x, x, 1e-4) << index;
            EXPECT_NEAR(contour.points[index].y, y, 1e-4) << index;
        }
    }
}

TEST(GlyphContours, CubicSegmentDropsItsStartPointRepeat)
{
    // P0 on, two cubic controls, P3 on: t = 0 repeats P0 and is dropped, t = 0.1 .. 0.9 stay.
    const OutlinePoint points[] = {{0, 0}, {0, 300}, {300, 300}, {300, 0}};
    // Tag 2 marks a cubic control, as opposed to the quadratic tag 0.
    const uint8_t tags[] = {1, 2, 2, 1};
    GlyphContour contour(points, tags, 4);
    ASSERT_EQ(contour.points.size(), 11u);
    EXPECT_EQ(contour.points[0], (ContourPoint{0, 0, 0}));
    // At t = 0.5 the cubic weights are 0.125, 0.375, 0.375 and 0.125: x = 0.375·300 + 0.125·300 =
    // 150 and y = 0.375·300 + 0.375·300 = 225.
    EXPECT_NEAR(contour.points[5].x, 150.0, 1e-3); // t = 0.5
    EXPECT_NEAR(contour.points[5].y, 225.0, 1e-3);
    EXPECT_EQ(contour.points[10], (ContourPoint{300, 0, 0}));
}

TEST(GlyphContours, NestingDecidesOrientationWhateverTheInputDirection)
{
    // Outer and inner squares, given in every combination of directions.
    const std::vector<OutlinePoint> ccwOuter = {{0, 0}, {1000, 0}, {1000, 1000}, {0, 1000}};
    const std::vector<OutlinePoint> ccwInner = {{300, 300}, {700, 300}, {700, 700}, {300, 700}};
    for (bool reverseOuter : {false, true})
        for (bool reverseInner : {false, true}) {
            std::vector<OutlinePoint> outer = ccwOuter, inner = ccwInner;
            if (reverseOuter)
                std::reverse(outer.begin(), outer.end());
            if (reverseInner)
                std::reverse(inner.begin(), inner.end());
            std::vector<OutlinePoint> points = outer;
            points.insert(points.end(), inner.begin(), inner.end());
            // Ends {3, 7} close the contours after the fourth and eighth point, and all eight tags
            // are on-curve.
            Vectoriser v(points, std::vector<uint8_t>(8, 1), {3, 7});
            v.BuildContours();
            ASSERT_EQ(v.contours.size(), 2u);
            // The outer square counts no crossings and the inner one counts one. In these tests an
            // even count comes out clockwise and an odd count counter-clockwise, whichever order
            // the points were given in.
            EXPECT_EQ(v.Crossings(0), 0);
            EXPECT_EQ(v.Crossings(1), 1);
            EXPECT_TRUE(v.contours[0]->clockwise) << reverseOuter << reverseInner;
            EXPECT_FALSE(v.contours[1]->clockwise) << reverseOuter << reverseInner;
        }
}

TEST(GlyphContours, SlantedBarLeftOfARingLeavesItsHoleAHole)
{
    // The "%" layout: a slanted bar whose two long edges both pass left of the ring's hole, in either direction.
    const std::vector<OutlinePoint> ring = {{400, 0}, {600, 0}, {600, 200}, {400, 200}};
    const std::vector<OutlinePoint> hole = {{450, 50}, {450, 150}, {550, 150}, {550, 50}};
    const std::vector<OutlinePoint> bar = {{100, -10}, {150, -10}, {650, 500}, {600, 500}};
    for (bool reverseBar : {false, true}) {
        std::vector<OutlinePoint> slash = bar;
        if (reverseBar)
            std::reverse(slash.begin(), slash.end());
        std::vector<OutlinePoint> points = ring;
        points.insert(points.end(), hole.begin(), hole.end());
        points.insert(points.end(), slash.begin(), slash.end());
        // Three contours of four points each: ring, hole and bar. The hole counts three crossings,
        // the ring's edge and both bar edges, so like the single crossing of the nested squares it
        // stays counter-clockwise. Ring and bar come out clockwise.
        Vectoriser v(points, std::vector<uint8_t>(12, 1), {3, 7, 11});
        v.BuildContours();
        EXPECT_EQ(v.Crossings(1), 3) << reverseBar;
        EXPECT_TRUE(v.contours[0]->clockwise);
        EXPECT_FALSE(v.contours[1]->clockwise) << reverseBar;
        EXPECT_TRUE(v.contours[2]->clockwise);
    }
}

TEST(GlyphContours, MalformedContourEndsStopTheWalk)
{
    // The second end, 7, lies past the three points, so only the first contour is built and the
    // walk stops with the quoted fault.
    Vectoriser v({{0, 0}, {10, 0}, {10, 10}}, {1, 1, 1}, {2, 7});
    v.BuildContours();
    EXPECT_EQ(v.contours.size(), 1u);
    EXPECT_EQ(v.fault, "Glyph outline with contour end 7 outside 3 .. 2; later contours dropped");
    // A lone contour lying far out on x must still count no crossings.
    Vectoriser far({{70000, 0}, {70010, 0}, {70010, 10}}, {1, 1, 1}, {2});
    far.BuildContours();
    EXPECT_EQ(far.Crossings(0), 0); // the sentinel stays the leftmost point
}

// ---- UTF-8 ----

TEST(TextDecoding, Utf8GivesCodePointsAndMarksMalformedBytes)
{
    struct Case {
        std::string text;
        std::vector<uint32_t> codes;
    };
    // Each byte that cannot start or continue a valid sequence becomes its own U+FFFD: the
    // overlong pair gives two and the encoded surrogate gives three. E9 followed by 't' gives one
    // replacement and lets 't' through.
    const Case cases[] = {
        {"", {}},
        {"Az", {'A', 'z'}},
        {"caf\xC3\xA9", {'c', 'a', 'f', 0xE9}},
        {"\xE2\x82\xAC", {0x20AC}},
        {"\xF0\x9F\x98\x80", {0x1F600}},
        {"\xE9t\xC3", {0xFFFD, 't', 0xFFFD}},   // a Latin-1 byte, a cut sequence
        {"\xC0\x80", {0xFFFD, 0xFFFD}},          // overlong
        {"\xED\xA0\x80", {0xFFFD, 0xFFFD, 0xFFFD}}, // a surrogate
    };
    for (const Case& c : cases)
        EXPECT_EQ(decodeUtf8(c.text), c.codes) << c.text;
}

// ---- Meshes from the shipped font ----

class TextMeshes : public ::testing::Test {
protected:
    // Captured when the fixture object is built, before SetUp changes it, so TearDown puts back
    // whatever base path was there before.
    std::string oldBase = dataBasePath();
    void SetUp() override { dataSetBasePath(kAssets); }
    void TearDown() override { dataSetBasePath(oldBase); }

    // Marks the test failed, without stopping it, when buildTextMesh refuses; the defaults are
    // size 8, depth 1 and spacing 1.
    static TextMesh build(const std::string& text, float size = 8.0f, float depth = 1.0f, float spacing = 1.0f)
    {
        TextMesh mesh;
        EXPECT_TRUE(buildTextMesh(mesh, text, textobjectfx::kFontPath, size, depth, spacing));
        return mesh;
    }
    // Positions are packed three floats per vertex, so vertex i starts at index 3 * i.
    static std::array<float, 3> vertex(const TextMesh& m, uint32_t i)
    {
        return {m.positions[3 * i], m.positions[3 * i + 1], m.positions[3 * i + 2]};
    }
    // Returns min x, y, z then max x, y, z; for a mesh without vertices the ±1e9 seeds come back
    // unchanged.
    static std::array<float, 6> bounds(const TextMesh& m)
    {
        std::array<float, 6> b = {1e9f, 1e9f, 1e9f, -1e9f, -1e9f, -1e9f};
        for (uint32_t i = 0; i < m.VertexCount(); ++i)
            for (int a = 0; a < 3; ++a) {
                b[size_t(a)] = std::min(b[size_t(a)], m.positions[3 * i + uint32_t(a)]);
                b[size_t(a) + 3] = std::max(b[size_t(a) + 3], m.positions[3 * i + uint32_t(a)]);
            }
        return b;
    }
};

TEST_F(TextMeshes, MeshIsClosedAndConsistentlyOriented)
{
    for (const char* text : {"O", "Hello", "8", "%", "&", "@", "caf\xC3\xA9"}) {
        const TextMesh mesh = build(text);
        ASSERT_GT(mesh.caps.size(), 0u) << text;
        // Welded by position, every directed edge must meet its reverse exactly once.
        std::map<std::array<float, 3>, uint32_t> weld;
        // Welding by exact position gives one id to each vertex that caps and walls share. The id
        // is the map size before insertion, so ids run 0, 1, 2 in first-seen order.
        auto id = [&](uint32_t i) { return weld.emplace(vertex(mesh, i), uint32_t(weld.size())).first->second; };
        std::map<std::pair<uint32_t, uint32_t>, int> edges;
        double volume = 0.0;
        for (const std::vector<uint32_t>* list : {&mesh.caps, &mesh.walls})
            for (size_t t = 0; t < list->size(); t += 3) {
                const uint32_t a = id((*list)[t]), b = id((*list)[t + 1]), c = id((*list)[t + 2]);
                ++edges[{a, b}];
                ++edges[{b, c}];
                ++edges[{c, a}];
                const auto p = vertex(mesh, (*list)[t]), q = vertex(mesh, (*list)[t + 1]),
                           r = vertex(mesh, (*list)[t + 2]);
                // Signed volume of the tetrahedron from the origin to the triangle, p · (q × r) /
                // 6. Summed over a closed surface it gives the enclosed volume wherever the origin
                // is, with a sign set by the winding.
                volume += (double(p[0]) * (double(q[1]) * r[2] - double(q[2]) * r[1]) -
                           double(p[1]) * (double(q[0]) * r[2] - double(q[2]) * r[0]) +
                           double(p[2]) * (double(q[0]) * r[1] - double(q[1]) * r[0])) /
                          6.0;
            }
        // An edge is open if it occurs more than once, or if its reverse is missing or repeated. A
        // closed surface wound the same way throughout leaves none.
        int open = 0;
        for (const auto& [edge, count] : edges)
            if (count != 1 || edges.count({edge.second, edge.first}) == 0 ||
                edges.at({edge.second, edge.first}) != 1)
                ++open;
        EXPECT_EQ(open, 0) << text;
        // All faces point the same way round the solid: the enclosed volume is depth x cap area, never 0.
        EXPECT_GT(std::abs(volume), 1.0) << text;
    }
}

TEST_F(TextMeshes, FrontCapFacesTheViewerAndTheWallsFaceOutward)
{
    const TextMesh mesh = build("I", 16.0f, 2.0f);
    const auto box = bounds(mesh);
    // The box centre in x and y serves as the inside point for the wall test below.
    const float cx = (box[0] + box[3]) / 2, cy = (box[1] + box[4]) / 2;
    for (size_t t = 0; t < mesh.caps.size(); t += 3) {
        const auto p = vertex(mesh, mesh.caps[t]), q = vertex(mesh, mesh.caps[t + 1]), r = vertex(mesh, mesh.caps[t + 2]);
        // nz is the z part of (q − p) × (r − p). Triangles at z 0 are the front cap and must make
        // it negative; every other cap triangle counts as the back cap and must make it positive.
        const float nz = (q[0] - p[0]) * (r[1] - p[1]) - (q[1] - p[1]) * (r[0] - p[0]);
        EXPECT_LT(p[2] == 0.0f ? nz : -nz, 0.0f); // front (z 0) towards -z, back towards +z
    }
    // "I" is a box: every wall's normal points away from its centre.
    for (size_t t = 0; t < mesh.walls.size(); t += 3) {
        const auto p = vertex(mesh, mesh.walls[t]), q = vertex(mesh, mesh.walls[t + 1]),
                   r = vertex(mesh, mesh.walls[t + 2]);
        const float u[3] = {q[0] - p[0], q[1] - p[1], q[2] - p[2]}, v[3] = {r[0] - p[0], r[1] - p[1], r[2] - p[2]};
        // Only the x and y parts of u × v are needed, since the walls of this box stand upright. A
        // positive dot product with the offset from the centre to the triangle's centroid means
        // the normal points outward.
        const float n[2] = {u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2]};
        const float out[2] = {(p[0] + q[0] + r[0]) / 3 - cx, (p[1] + q[1] + r[1]) / 3 - cy};
        EXPECT_GT(n[0] * out[0] + n[1] * out[1], 0.0f);
    }
}

TEST_F(TextMeshes, LetterOHasOneCapWithItsCounterAsAHole)
{
    const TextMesh mesh = build("O");
    const auto box = bounds(mesh);
    const float cx = (box[0] + box[3]) / 2, cy = (box[1] + box[4]) / 2;
    // No cap triangle covers the centre of the counter.
    for (size_t t = 0; t < mesh.caps.size(); t += 3) {
        const auto p = vertex(mesh, mesh.caps[t]), q = vertex(mesh, mesh.caps[t + 1]), r = vertex(mesh, mesh.caps[t + 2]);
        auto side = [&](const std::array<float, 3>& a, const std::array<float, 3>& b) {
            return (b[0] - a[0]) * (cy - a[1]) - (b[1] - a[1]) * (cx - a[0]);
        };
        // The centre is strictly inside a triangle only when it lies on the same side of all three
        // edges, whichever way the triangle winds; a point exactly on an edge gives a zero and is
        // not counted.
        const float s0 = side(p, q), s1 = side(q, r), s2 = side(r, p);
        EXPECT_FALSE((s0 > 0 && s1 > 0 && s2 > 0) || (s0 < 0 && s1 < 0 && s2 < 0));
    }
    EXPECT_GT(mesh.walls.size(), 0u);
}

TEST_F(TextMeshes, EmptyTextAndSpacesGiveNoVerticesButSpacesAdvance)
{
    EXPECT_EQ(build("").VertexCount(), 0u);
    // A lone space must leave both index lists empty, yet it still shifts what follows it.
    const TextMesh space = build(" ");
    EXPECT_EQ(space.VertexCount(), 0u);
    EXPECT_TRUE(space.caps.empty() && space.walls.empty());
    // The space's advance moves the next glyph along.
    EXPECT_GT(bounds(build(" I"))[0], bounds(build("I"))[0] + 1.0f);
}

TEST_F(TextMeshes, SizeSpacingAndTheKerningStateOfTheTextBefore)
{
    // Doubling the size must double both width and height to within 0.05, and the front cap stays
    // at z 0.
    const auto small = bounds(build("H", 8.0f));
    const auto large = bounds(build("H", 16.0f));
    EXPECT_NEAR(large[3] - large[0], 2 * (small[3] - small[0]), 0.05f);
    EXPECT_NEAR(large[4] - large[1], 2 * (small[4] - small[1]), 0.05f);
    EXPECT_FLOAT_EQ(large[2], 0.0f);

    // Spacing 0 stacks the glyphs.
    const auto stacked = bounds(build("II", 8.0f, 1.0f, 0.0f));
    const auto single = bounds(build("I", 8.0f));
    EXPECT_NEAR(stacked[3], single[3], 1.01f);

    // A text is the same whatever was built before it.
    const TextMesh alone = build("V", 30.0f);
    // Building AVA in between leaves kerning state for the A–V pair behind; comparing exact
    // positions shows that none of it reaches the later V.
    build("AVA", 30.0f);
    const TextMesh after = build("V", 30.0f);
    EXPECT_EQ(alone.positions, after.positions);

    // Non-ASCII letters have glyphs.
    EXPECT_GT(build("\xC3\xA9").VertexCount(), 0u);
}

TEST_F(TextMeshes, SizesOutsideTheRangeStillBuildAFiniteMesh)
{
    // Zero, negative, huge and NaN sizes must each still produce vertices, all finite. The ASSERT
    // stops at the first bad value instead of flooding the log.
    for (float size : {0.0f, -3.0f, 1e9f, std::nanf("")}) {
        const TextMesh mesh = build("A", size);
        EXPECT_GT(mesh.VertexCount(), 0u) << size;
        for (float v : mesh.positions)
            ASSERT_TRUE(std::isfinite(v)) << size;
    }
}

// A fault that every glyph of a long text meets (here caps the tessellator refuses once the pen has run off to
// infinity) is said once, with the number of glyphs, not once per glyph; the next text says its own again.
TEST_F(TextMeshes, LayoutFaultsAreSaidOncePerText)
{
    // 120 glyphs with spacing 3.0e38 push the pen out of float range, so glyph after glyph meets
    // the same triangulation fault.
    const std::string title(120, 'O');
    // The text is built twice: the second build must report again, so the once-per-text limit may
    // not carry over from one call to the next.
    for (int build = 0; build < 2; ++build) {
        projtest::LogCapture log;
        TextMesh mesh;
        ASSERT_TRUE(buildTextMesh(mesh, title, textobjectfx::kFontPath, 8.0f, 1.0f, 3.0e38f));
        EXPECT_EQ(log.count("not triangulated"), 1) << log.text();
        EXPECT_TRUE(log.contains("Text <OOOO")) << log.text();
        EXPECT_TRUE(log.contains(" glyphs)")) << log.text();
    }
    // A fresh capture around a clean build checks that no summary line is written when no glyph
    // failed.
    projtest::LogCapture quiet;
    build("Hello");
    EXPECT_FALSE(quiet.contains("Text <")) << "a text without faults says nothing";
}

TEST_F(TextMeshes, MissingFontLeavesTheMeshAsItWas)
{
    projtest::LogCapture log;
    TextMesh mesh = build("I");
    const size_t before = mesh.positions.size();
    // Both calls with a missing font must fail and leave the earlier mesh untouched, and the open
    // error is logged only once across them.
    EXPECT_FALSE(buildTextMesh(mesh, "OO", "fonts/none.ttf", 8.0f, 1.0f, 1.0f));
    EXPECT_FALSE(buildTextMesh(mesh, "OO", "fonts/none.ttf", 8.0f, 1.0f, 1.0f));
    EXPECT_EQ(mesh.positions.size(), before);
    EXPECT_EQ(log.count("Error opening font"), 1);
}

// What is under a font's name but no font file: refused before FreeType opens it (a pipe would stop it on open,
// a device or a huge file would be read whole), with a line naming the file, once.
TEST_F(TextMeshes, DevicesPipesAndHugeFilesAreRefusedAsFonts)
{
    // A scratch folder becomes the base path, so the font names below resolve inside it.
    testutil::TempDir dir{"fonts"};
    dataSetBasePath(dir.str());
    std::filesystem::create_directories(dir.path() / "fonts");
    // A pipe of the test's own stands for a device such as /dev/zero.
    ASSERT_EQ(::mkfifo((dir.path() / "device").c_str(), 0644), 0);
    // zero.ttf reaches the pipe through a link, while pipe.ttf is a pipe itself.
    std::filesystem::create_symlink(dir.path() / "device", dir.path() / "fonts/zero.ttf");
    ASSERT_EQ(::mkfifo((dir.path() / "fonts/pipe.ttf").c_str(), 0644), 0);
    testutil::writeFile(dir.path() / "fonts/huge.ttf", "");
    // 100 << 20 is 104857600 bytes, the size the expected message quotes.
    std::filesystem::resize_file(dir.path() / "fonts/huge.ttf", 100u << 20); // sparse
    const struct {
        const char* file;
        const char* why;
    } cases[] = {{"fonts/zero.ttf", "not a regular file"}, {"fonts/pipe.ttf", "not a regular file"},
                 {"fonts/huge.ttf", "104857600 bytes, more than a font has"}};
    // Each case is tried twice under one capture and must be logged once; the refused file adds no
    // vertices.
    for (const auto& c : cases) {
        projtest::LogCapture log;
        TextMesh mesh;
        EXPECT_FALSE(buildTextMesh(mesh, "OO", c.file, 8.0f, 1.0f, 1.0f)) << c.file;
        EXPECT_FALSE(buildTextMesh(mesh, "OO", c.file, 8.0f, 1.0f, 1.0f)) << c.file;
        // The expected line puts dir.str() straight before the relative file name.
        EXPECT_EQ(log.count("Font " + dir.str() + c.file + " refused: " + c.why), 1) << log.text();
        EXPECT_EQ(mesh.VertexCount(), 0u);
    }
}

// Combines a GL context, a scoped project and the asset base path so the component can build and
// publish its geometry; TearDown undoes these steps in reverse order.
class TextObjectComponent : public GLTest {
protected:
    projtest::ScopedProject project;
    std::string oldBase = dataBasePath();
    void SetUp() override
    {
        GLTest::SetUp();
        dataSetBasePath(kAssets);
    }
    void TearDown() override
    {
        dataSetBasePath(oldBase);
        GLTest::TearDown();
    }
};

TEST_F(TextObjectComponent, PublishesAnObjectWhoseGeometryFollowsTheText)
{
    auto* text = static_cast<textobjectfx*>(textobjectfx::Create("title"));
    project.components.push_back(text);
    Geometry* geometry = text->object->geometry;
    ASSERT_NE(geometry, nullptr);
    // Surface 0 holds the caps and surface 1 the walls, which is why surface 0's triangle count
    // times three must equal the cap index count.
    EXPECT_EQ(geometry->surfaces[0]->name, "Text");
    EXPECT_EQ(geometry->surfaces[1]->name, "Extrusion");
    EXPECT_EQ(geometry->vertexCount, text->mesh.VertexCount());
    EXPECT_EQ(geometry->surfaces[0]->triangleCount * 3, text->mesh.caps.size());
    EXPECT_GT(text->object->bounds[3], text->object->bounds[0]);
    // bounds[5] is the max z, which the extrusion places at the depth.
    EXPECT_EQ(text->object->bounds[5], 1.0f); // the default depth

    text->text.text = "";
    // Editing the text and calling OnCvarChanged rebuilds at once; an empty text keeps a geometry
    // object, but with no vertices or triangles.
    text->OnCvarChanged(&text->text);
    ASSERT_NE(text->object->geometry, nullptr);
    EXPECT_EQ(text->object->geometry->vertexCount, 0u);
    EXPECT_EQ(text->object->geometry->surfaces[0]->triangleCount, 0u);
    EXPECT_EQ(text->object->geometry->surfaces[1]->triangleCount, 0u);

    // The output pin's payload must be an Object-typed FileResource that points at the same object
    // and is named after the component.
    auto* record = resourceCast<FileResource>(text->outputs[0]->payload, ResourceType::Object);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->GetObject(), text->object);
    EXPECT_EQ(record->name, "title/internal/output");
}

} // namespace
