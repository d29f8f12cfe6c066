/*
 * Checks gradient colours evaluated through CIE L*a*b*, the eight-digit hex colour text, the
 * shared gradient file loaded into and saved from every project, and the half-float texture that
 * holds one gradient per row. Evaluation tests build Gradient values in place and call the
 * evaluator directly. The file tests run in a fixture that points the base path at a scratch
 * folder with two projects and loads the file once per project, with each one current in turn. Its
 * TearDown clears the shared set and the file's unreadable mark, so each test starts empty.
 * Texture tests read level 0 back as half floats and compare every texel with floatToHalf of the
 * evaluator's result.
 */
#include "project/gradients.h"

#include "jni/engine/grd_texture.h"
#include "project/json_file.h"

#include "gl_context.h"
#include "project_test_util.h"
#include "test_helpers.h"
#include "timeline_test_util.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace gl;
using timelinetest::ConsoleLog;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
using timelinetest::ScopedBasePath;
using timelinetest::ScopedProjects;

namespace {

// Channels are given as 0..1 values in red, green, blue, alpha order, followed by the mark's
// position along the gradient.
GradientMark mark(float r, float g, float b, float a, float position)
{
    return GradientMark{r, g, b, a, position};
}

// A fresh evaluator for each call keeps every check independent of any earlier evaluation.
GradientColor lab(const Gradient& gradient, float t)
{
    return GradientCieLABCurveEvaluator().Evaluate(t, gradient);
}

// Colour conversions there and back cost a little precision.
void expectColor(const GradientColor& c, float r, float g, float b, float a, const std::string& what)
{
    // Alpha gets a tolerance a hundred times tighter because the tests expect it to come through
    // unconverted, copied from the first mark.
    EXPECT_NEAR(c.red, r, 1e-4f) << what;
    EXPECT_NEAR(c.green, g, 1e-4f) << what;
    EXPECT_NEAR(c.blue, b, 1e-4f) << what;
    EXPECT_NEAR(c.alpha, a, 1e-6f) << what;
}

bool finite(const GradientColor& c)
{
    // All four channels must be finite; the degenerate mark layouts below are checked with this
    // before any value is compared.
    return std::isfinite(c.red) && std::isfinite(c.green) && std::isfinite(c.blue) && std::isfinite(c.alpha);
}

} // namespace

TEST(GradientEvaluator, MarksEndsAndFlatRegions)
{
    // With no marks the evaluator still answers, and the answer is opaque black.
    Gradient none;
    expectColor(lab(none, 0.5f), 0, 0, 0, 1, "no marks: opaque black");

    Gradient one;
    one.marks = {mark(0.2f, 0.4f, 0.6f, 0.3f, 0.5f)};
    // One mark gives its colour and alpha unchanged at every t tried, including t below 0 and
    // above 1.
    for (float t : {-1.0f, 0.0f, 0.5f, 0.9f, 2.0f})
        expectColor(lab(one, t), 0.2f, 0.4f, 0.6f, 0.3f, "one mark at t=" + std::to_string(t));

    Gradient two;
    // The two marks have different alphas, 0.25 and 1, to show which one the gradient takes.
    two.marks = {mark(1, 0, 0, 0.25f, 0.2f), mark(0, 0, 1, 1, 0.8f)};
    for (float t : {0.0f, 0.1f, 0.2f})
        expectColor(lab(two, t), 1, 0, 0, 0.25f, "before the first mark, t=" + std::to_string(t));
    // Even past the blue mark the alpha stays 0.25: the first mark's alpha holds across the whole
    // gradient instead of being interpolated.
    for (float t : {0.8f, 0.9f, 1.0f})
        expectColor(lab(two, t), 0, 0, 1, 0.25f, "after the last mark, t=" + std::to_string(t));

    Gradient ramp;
    ramp.marks = {mark(0, 0, 0, 1, 0), mark(0.3f, 0.6f, 0.1f, 0.5f, 0.4f), mark(1, 1, 1, 0, 1)};
    expectColor(lab(ramp, 0.0f), 0, 0, 0, 1, "black end");
    expectColor(lab(ramp, 1.0f), 1, 1, 1, 1, "white end, alpha of the first mark");
    // t = 0.4 hits the middle mark exactly, so the spline must pass through its colour; alpha is 1
    // here because the first mark is opaque, not because of the middle mark's 0.5.
    expectColor(lab(ramp, 0.4f), 0.3f, 0.6f, 0.1f, 1, "exactly on the middle mark");
    // Between black and a grey-free colour the spline stays between them channel by channel.
    const GradientColor mid = lab(ramp, 0.2f);
    // Green runs from 0 at the first mark to 0.6 at the second, so strict bounds catch a spline
    // that overshoots below black or past the mark.
    EXPECT_GT(mid.green, 0.0f);
    EXPECT_LT(mid.green, 0.6f);
    // A NaN t lands on the first mark's colour instead of spreading NaN into the channels.
    expectColor(lab(ramp, std::numeric_limits<float>::quiet_NaN()), 0, 0, 0, 1, "NaN reads as 0");
}

// Between marks: values worked out by hand from the marks, with their 0..1 channels handed to the 0..255 colour
// type as they are (so the whole conversion stays on the straight part of the sRGB and L*a*b* curves). Uneven
// positions and four marks put each segment's neighbours to work: the virtual start before the first segment, both
// real neighbours in the middle one, the virtual end after the last. Interpolating on another scale (0..255),
// in RGB, or with other neighbours or knots moves these by far more than the tolerance.
TEST(GradientEvaluator, ColoursBetweenMarksFollowTheSplineOnTheMarksScale)
{
    Gradient g;
    // Positions 0.1, 0.35, 0.75 and 0.9 make three segments of widths 0.25, 0.4 and 0.15, so each
    // knot sees uneven gaps on its two sides.
    g.marks = {mark(0.9f, 0.2f, 0.1f, 0.6f, 0.1f), mark(0.1f, 0.7f, 0.3f, 1, 0.35f), mark(0.2f, 0.3f, 0.95f, 1, 0.75f),
               mark(1, 1, 0.5f, 1, 0.9f)};
    struct Case {
        float t;
        float r, g, b;
        const char* what;
    };
    // Each t lies inside one segment: 0.2 in 0.1..0.35, 0.6 in 0.35..0.75, and 0.8 in 0.75..0.9.
    const Case cases[] = {
        {0.2f, 0.6035503f, 0.3965903f, 0.1514939f, "first segment, the virtual start before it"},
        {0.6f, -0.0016805f, 0.3604879f, 0.8125759f, "middle segment; out of gamut and not clamped"},
        {0.8f, 0.4526017f, 0.5042294f, 0.8322459f, "last segment, the virtual end after it"},
    };
    for (const Case& c : cases) {
        const GradientColor got = lab(g, c.t);
        // The 2e-5 tolerance is five times tighter than expectColor's, since these values were
        // worked out to seven digits.
        EXPECT_NEAR(got.red, c.r, 2e-5f) << c.what;
        EXPECT_NEAR(got.green, c.g, 2e-5f) << c.what;
        EXPECT_NEAR(got.blue, c.b, 2e-5f) << c.what;
        // Exact equality holds because alpha is the first mark's 0.6 copied, although the three
        // later marks are opaque.
        EXPECT_EQ(got.alpha, 0.6f) << c.what;
    }
    // Two marks, red to blue: on this scale the spline runs straight through the channels.
    Gradient two;
    two.marks = {mark(1, 0, 0, 1, 0.2f), mark(0, 0, 1, 1, 0.8f)};
    // Red 0.804917 and blue 0.195083 still add up to 1, so the colour stays on the straight line
    // between the marks. At a quarter of the way, (0.35 - 0.2) / 0.6 = 0.25, the blue share is
    // 0.195 rather than 0.25, so the pace along that line is not even.
    expectColor(lab(two, 0.35f), 0.804917f, 0.0f, 0.195083f, 1, "a quarter of the way");
    // Half way, the two ends weigh equally and give exactly 0.5 each.
    expectColor(lab(two, 0.5f), 0.5f, 0.0f, 0.5f, 1, "half way");
}

TEST(GradientEvaluator, EqualAndOddPositionsStayFinite)
{
    // Equal positions make knot gaps of zero on either side of a segment.
    Gradient equal;
    // Three marks share 0.5, so the segments from 0.2 to 0.5 and from 0.5 to 0.9 each border a gap
    // of zero, and two segments between them have zero width.
    equal.marks = {mark(1, 0, 0, 1, 0.2f), mark(0, 1, 0, 1, 0.5f), mark(0, 0, 1, 1, 0.5f), mark(1, 1, 0, 1, 0.5f),
                   mark(1, 1, 1, 1, 0.9f)};
    Gradient stacked;
    // Pairs stacked at both ends leave zero gaps at 0 and at 1.
    stacked.marks = {mark(1, 0, 0, 1, 0.0f), mark(0, 1, 0, 1, 0.0f), mark(0, 0, 1, 1, 1.0f), mark(1, 1, 1, 1, 1.0f)};
    // Positions outside 0..1 and NaN come from hand-edited files.
    Gradient odd;
    odd.marks = {mark(1, 0, 0, 1, -3.0f), mark(0, 1, 0, 1, std::numeric_limits<float>::quiet_NaN()),
                 mark(0, 0, 1, 1, 0.6f), mark(1, 1, 1, 1, 7.0f)};
    Gradient nan;
    nan.marks = {mark(0.5f, 0.5f, 0.5f, 1, std::numeric_limits<float>::quiet_NaN())};
    // Every layout is sampled at 101 steps from 0 to 1; ASSERT stops at the first non-finite
    // colour, so one bad result does not flood the log.
    for (const Gradient* g : {&equal, &stacked, &odd, &nan}) {
        for (int i = 0; i <= 100; ++i) {
            const GradientColor c = lab(*g, static_cast<float>(i) / 100.0f);
            ASSERT_TRUE(finite(c)) << "t=" << i / 100.0f;
            // Being finite is not enough: the sum of the channel magnitudes must stay under 10, so
            // a near-zero gap may not blow a colour up.
            EXPECT_LT(std::fabs(c.red) + std::fabs(c.green) + std::fabs(c.blue), 10.0f);
        }
    }
    // Green, blue and yellow all sit at 0.5, and the answer there is green, the one listed first.
    expectColor(lab(equal, 0.5f), 0, 1, 0, 1, "the first of equal marks wins at their position");
    // A single mark is used for its colour even when its position is NaN.
    expectColor(lab(nan, 0.3f), 0.5f, 0.5f, 0.5f, 1, "a lone unusable mark still gives its colour");
}

TEST(GradientEvaluator, ColorTextTable)
{
    // Each channel is written as two lower-case hex digits, red first and alpha last. 0.5 gives
    // 7f, so 127.5 is not rounded up. Out-of-range values clamp (-1 to 00, 2 and 1e30 to ff), and
    // NaN writes as 00.
    const std::pair<GradientMark, const char*> written[] = {
        {mark(1, 0, 0, 0.5f, 0), "ff00007f"},
        {mark(0, 1, 0.5f, 1, 0), "00ff7fff"},
        {mark(-1, 2, std::numeric_limits<float>::quiet_NaN(), 1e30f, 0), "00ff00ff"},
    };
    for (const auto& [m, text] : written)
        EXPECT_EQ(gradientColorText(m), text);

    GradientMark m;
    // "80" reads as exactly 128/255, the inverse of the 0..255 scale used for writing.
    gradientColorFromText("ff000080", m);
    EXPECT_EQ(m.red, 1.0f);
    EXPECT_EQ(m.green, 0.0f);
    EXPECT_EQ(m.alpha, 128.0f / 255.0f);
    // Unparsable text does not leave the earlier red of 1 in place: the channels are set to 0.
    gradientColorFromText("not hex", m);
    EXPECT_EQ(m.red, 0.0f);
    EXPECT_EQ(m.alpha, 0.0f);
    gradientColorFromText("123456789abc", m); // longer than a colour: every channel still 0..1
    EXPECT_LE(m.red, 1.0f);
    // Every 8-bit value survives a write and a read.
    for (int v = 0; v < 256; ++v) {
        // Eight hex digits plus the terminating NUL.
        char text[9];
        // Each of the 256 byte values appears in every channel, rising in red and blue while
        // falling in green and alpha.
        std::snprintf(text, sizeof(text), "%02x%02x%02x%02x", v, 255 - v, v, 255 - v);
        gradientColorFromText(text, m);
        // The round trip holds only if reading divides by 255 and writing maps back to the same
        // byte, with no drift from rounding.
        EXPECT_EQ(gradientColorText(m), text);
    }
}

namespace {

// Two projects under a scratch asset folder with the "global" gradient file; the shared set is emptied afterwards.
class GradientFiles : public ::testing::Test {
protected:
    // Members initialise in declaration order, so the scratch folder exists before the base path
    // and the full path below use its name.
    TempDir dir{"gradients"};
    ScopedBasePath base{dir.str()};
    ScopedProjects projects{{"one", "two"}};
    // The loader takes this name relative to the base path, while the saver and the file helpers
    // take the full path.
    const std::string relative = "projects/global/resources.json";
    // relative is declared above, so it is already initialised when this concatenation reads it.
    const std::string path = dir.str() + relative;

    void TearDown() override
    {
        // Removing by name takes each gradient out of every project, as
        // OneSharedSetWhicheverProjectIsCurrent shows.
        for (GradientResource* record : gradientsAll())
            gradientsRemove(record->name);
        // A file that failed to load is remembered, and save refuses it; clearing the mark keeps
        // one test's broken file from blocking the next test.
        jsonfile::clearUnreadable(path);
    }
    void write(const std::string& text) { writeFile(path, text); }
    // Loads the file once per project, each current in turn, as project loading does.
    bool loadAll()
    {
        bool ok = true;
        for (size_t i = 0; i < 2; ++i) {
            projSetCurrent(projects[i]);
            // The load call comes first in the &&, so it still runs for the second project after
            // the first one failed.
            ok = load_gradients_json(relative) && ok;
        }
        // Project one is left current, which is the state the tests then query through
        // currentResources.
        projSetCurrent(projects[0]);
        return ok;
    }
};

} // namespace

TEST_F(GradientFiles, ReadsSortsAndRoundTripsByteIdentical)
{
    // "fire" lists its marks out of position order, "plain" has no entries key, and "empty" has an
    // empty list.
    write(R"({"gradient_resources": [
        {"name": "fire", "interpolation": 1, "entries": [
            {"color": "ffff00ff", "pos": 0.75}, {"color": "ff000080", "pos": 0.25}]},
        {"name": "plain", "interpolation": 0},
        {"name": "empty", "interpolation": 0, "entries": []}]})");
    ASSERT_TRUE(loadAll());
    auto* fire = dynamic_cast<GradientResource*>(currentResources->get_by_name_type("fire", ResourceType::Gradient));
    ASSERT_NE(fire, nullptr);
    EXPECT_EQ(fire->gradient->interpolation, 1);
    // A row of -1 shows that loading assigns no texture row; gradientTextureUpdate does that.
    EXPECT_EQ(fire->gradient->row, -1);
    ASSERT_EQ(fire->gradient->marks.size(), 2u);
    // Marks are sorted by position on load: the 0.25 mark, second in the file, comes first.
    EXPECT_EQ(fire->gradient->marks[0].position, 0.25f);
    EXPECT_EQ(fire->gradient->marks[0].alpha, 128.0f / 255.0f);
    const Gradient* plain = gradientsFind("plain")->gradient;
    ASSERT_EQ(plain->marks.size(), 1u);
    expectColor(lab(*plain, 0.7f), 1, 1, 1, 1, "no entries: one white mark");
    EXPECT_TRUE(gradientsFind("empty")->gradient->marks.empty());
    expectColor(lab(*gradientsFind("empty")->gradient, 0.7f), 0, 0, 0, 1, "empty entries: black");

    // Saving writes the gradients in name order, so "empty" comes before "fire" and "plain".
    ASSERT_TRUE(save_gradients_json(path));
    const std::string first = readFile(path);
    const nlohmann::json doc = nlohmann::json::parse(first);
    ASSERT_EQ(doc["gradient_resources"].size(), 3u);
    EXPECT_EQ(doc["gradient_resources"][0]["name"], "empty"); // name order
    EXPECT_EQ(doc["gradient_resources"][0]["entries"], nlohmann::json::array()); // stays without marks
    EXPECT_EQ(doc["gradient_resources"][1]["entries"][0]["color"], "ff000080");
    EXPECT_EQ(doc["gradient_resources"][1]["entries"][0]["pos"], 0.25);
    // An indent of four puts the top-level key on a new line after four spaces.
    EXPECT_NE(first.find("\n    \"gradient_resources\""), std::string::npos); // indent 4

    // The set is emptied so that the reload below comes only from the saved file; saving again
    // must give the same bytes.
    for (GradientResource* record : gradientsAll())
        gradientsRemove(record->name);
    ASSERT_TRUE(loadAll());
    ASSERT_TRUE(save_gradients_json(path));
    EXPECT_EQ(readFile(path), first);
}

TEST_F(GradientFiles, OneSharedSetWhicheverProjectIsCurrent)
{
    write(R"({"gradient_resources": [{"name": "sky", "interpolation": 0,
              "entries": [{"color": "000000ff", "pos": 0.0}]}]})");
    ASSERT_TRUE(loadAll());
    // resources.at looks the name up in each project's own table directly.
    Resource* inOne = projects[0]->resources->resources.at("sky");
    Resource* inTwo = projects[1]->resources->resources.at("sky");
    projSetCurrent(projects[1]);
    ASSERT_NE(inOne, nullptr);
    // Both projects hold the very same record, so there is one shared set.
    EXPECT_EQ(inOne, inTwo);

    // Edited while "two" is shown, saved while "one" is: the edit is what reaches the file.
    static_cast<GradientResource*>(inTwo)->gradient->marks[0].red = 1.0f;
    // A gradient is added while project two is current, and a second add of the same name returns
    // null.
    GradientResource* added = gradientsAdd("sea");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(gradientsAdd("sea"), nullptr);
    projSetCurrent(projects[0]);
    // A gradient added with project two current is also found from project one.
    EXPECT_EQ(currentResources->get_by_name_type("sea", ResourceType::Gradient), added);
    ASSERT_TRUE(save_gradients_json(path));
    const nlohmann::json doc = nlohmann::json::parse(readFile(path));
    ASSERT_EQ(doc["gradient_resources"].size(), 2u);
    // "sea" sorts before "sky", so the saved file lists it first; the second entry carries the red
    // edit made through project two.
    EXPECT_EQ(doc["gradient_resources"][0]["name"], "sea");
    EXPECT_EQ(doc["gradient_resources"][1]["entries"][0]["color"], "ff0000ff");

    EXPECT_TRUE(gradientsRemove("sea"));
    // Removing "sea" also takes it out of project two's table, not only the current project's.
    EXPECT_EQ(projects[1]->resources->resources.count("sea"), 0u);
}

TEST_F(GradientFiles, TakenNamesDuplicatesAndOtherKeysAreKept)
{
    // The file repeats "stone", uses "tex", which project one already has as a texture, and
    // carries a top-level key the loader does not know.
    const std::string text = R"({"gradient_resources": [
        {"name": "stone", "interpolation": 0, "entries": [{"color": "808080ff", "pos": 0.5}]},
        {"name": "stone", "interpolation": 1},
        {"name": "tex", "interpolation": 0}], "later": {"x": 1}})";
    write(text);
    // "tex" names a texture in project one.
    FileResource* texture = projects[0]->resources->add_texture("tex", nullptr);
    ConsoleLog log;
    ASSERT_TRUE(loadAll());
    // Two lines, because the second "stone" is reported once for each project's load.
    EXPECT_EQ(log.count("a second gradient named <stone>"), 2);
    // Only project one has a texture named "tex", so only its load reports the clash.
    EXPECT_EQ(log.count("Gradient <tex> is not added"), 1);
    EXPECT_EQ(projects[0]->resources->resources.at("tex"), texture);
    // In project two the name was free, so the gradient went in there.
    EXPECT_EQ(projects[1]->resources->resources.at("tex"), gradientsFind("tex"));
    // The first "stone" in the file is kept; the second one, with interpolation 1, is not loaded.
    EXPECT_EQ(gradientsFind("stone")->gradient->interpolation, 0);

    ASSERT_TRUE(save_gradients_json(path));
    const nlohmann::json doc = nlohmann::json::parse(readFile(path));
    // Keys the loader does not know are written back unchanged.
    EXPECT_EQ(doc["later"]["x"], 1);
    ASSERT_EQ(doc["gradient_resources"].size(), 3u);
    // Only the skipped "stone" has interpolation 1, so the duplicate is written back too, in third
    // place after the two loaded gradients.
    EXPECT_EQ(doc["gradient_resources"][2]["interpolation"], 1);
}

TEST_F(GradientFiles, AFileThatFailedToLoadIsNeverRewritten)
{
    // The cases cover cut-off JSON, a numeric name, a string interpolation, a numeric colour, an
    // object where a list belongs, and a top-level list.
    const char* const cases[] = {
        R"({"gradient_resources": [{"name": "a", "interpolation": 0,)",
        R"({"gradient_resources": [{"name": 3, "interpolation": 0}]})",
        R"({"gradient_resources": [{"name": "a", "interpolation": "1"}]})",
        R"({"gradient_resources": [{"name": "a", "interpolation": 0, "entries": [{"color": 255, "pos": 0}]}]})",
        R"({"gradient_resources": {"name": "a"}})",
        R"([])",
    };
    for (const char* text : cases) {
        write(text);
        ConsoleLog log;
        // loadAll answers false as soon as one project's load fails.
        EXPECT_FALSE(loadAll()) << text;
        // Nothing from a failed file enters the set, not even the entries before the broken one.
        EXPECT_TRUE(gradientsAll().empty()) << text;
        EXPECT_TRUE(log.contains("Failed to")) << text;
        // Save refuses a file marked unreadable, and the file keeps its bytes exactly.
        EXPECT_FALSE(save_gradients_json(path)) << text;
        EXPECT_EQ(readFile(path), text);
    }
}

TEST_F(GradientFiles, MissingFileAddsNothingAndAnEmptySetWritesNull)
{
    // With no file yet, both loads fail and add nothing.
    EXPECT_FALSE(loadAll());
    EXPECT_TRUE(gradientsAll().empty());
    // Saving needs the folder to exist; the last save shows that a missing folder makes it fail.
    std::filesystem::create_directories(dir.path() / "projects/global");
    ASSERT_TRUE(save_gradients_json(path));
    // With nothing in the set, the document is written as JSON null.
    EXPECT_EQ(readFile(path), "null");
    // A file holding only null loads without error.
    EXPECT_TRUE(loadAll());
    EXPECT_FALSE(save_gradients_json(dir.str() + "no/such/dir/resources.json"));
}

namespace {

// The buffer is sized for every row of the texture, with four half-float channels per texel.
std::vector<uint16_t> readGradientTexture()
{
    std::vector<uint16_t> texels(kGradientTextureWidth * kGradientTextureRows * 4);
    // The byte size passed in bounds what GL may write into the vector.
    glGetTextureImage(colorGradientTexture->glId, 0, GL_RGBA, GL_HALF_FLOAT,
                      static_cast<GLsizei>(texels.size() * sizeof(uint16_t)), texels.data());
    return texels;
}

} // namespace

// Texture tests share GLTest's setup, since creating, filling and reading back the texture all
// issue GL calls.
class GradientTexture : public GLTest {};

TEST_F(GradientTexture, RowsReadBackFromTheTexture)
{
    // An empty list still creates the texture, so its size and format can be checked before any
    // row is filled.
    gradientTextureUpdate({});
    ASSERT_NE(colorGradientTexture, nullptr);
    ASSERT_NE(colorGradientTexture->glId, 0u);
    EXPECT_EQ(colorGradientTexture->name, "ColorGradientTexture");
    const timelinetest::TextureLevel level = timelinetest::textureLevel(colorGradientTexture->glId);
    EXPECT_EQ(level.width, 128);
    EXPECT_EQ(level.height, 256);
    EXPECT_EQ(level.format, GL_RGBA16F);

    Gradient ramp;
    ramp.marks = {mark(0, 0, 0, 0.5f, 0), mark(1, 0.5f, 0.25f, 1, 1)};
    Gradient flat;
    flat.marks = {mark(0.2f, 0.4f, 0.6f, 1, 0.3f)};
    Gradient broken;
    broken.marks = {mark(1, 0, 0, 1, 0.5f), mark(0, 1, 0, 1, 0.5f), mark(0, 0, 1, 1, 0.5f)};
    // Rows are handed out in list order, starting at 0.
    gradientTextureUpdate({&ramp, &flat, &broken});
    EXPECT_EQ(ramp.row, 0);
    EXPECT_EQ(flat.row, 1);
    EXPECT_EQ(broken.row, 2);

    const std::vector<uint16_t> texels = readGradientTexture();
    const GradientCieLABCurveEvaluator evaluator;
    // Texel i of each row holds the evaluator's colour at t = i / 127, so texel 0 is t = 0 and
    // texel 127 is t = 1, stored through floatToHalf. The broken gradient, with three marks at
    // 0.5, is written all the same.
    for (const Gradient* g : {&ramp, &flat, &broken}) {
        for (int i = 0; i < kGradientTextureWidth; ++i) {
            const GradientColor c = evaluator.Evaluate(static_cast<float>(i) / 127.0f, *g);
            const uint16_t* texel = &texels[(static_cast<size_t>(g->row) * kGradientTextureWidth + i) * 4];
            EXPECT_EQ(texel[0], floatToHalf(c.red)) << "row " << g->row << " texel " << i;
            EXPECT_EQ(texel[1], floatToHalf(c.green));
            EXPECT_EQ(texel[2], floatToHalf(c.blue));
            EXPECT_EQ(texel[3], floatToHalf(c.alpha));
        }
    }
    // The ramp's ends are its marks' colours, the alpha the first mark's.
    EXPECT_EQ(texels[0], floatToHalf(0.0f));
    // Index 127 * 4 + 3 is the alpha of the last texel of row 0. It is 0.5, the first mark's
    // alpha, although the second mark is opaque.
    EXPECT_EQ(texels[127 * 4 + 3], floatToHalf(0.5f));
}

TEST_F(GradientTexture, MoreGradientsThanRowsWriteNothingOutside)
{
    // There are 300 one-mark gradients, 44 more than the texture has rows; each has red k / 300,
    // so a row can be matched to its gradient.
    std::vector<Gradient> gradients(300);
    std::vector<Gradient*> list;
    for (size_t k = 0; k < gradients.size(); ++k) {
        gradients[k].marks = {mark(static_cast<float>(k) / 300.0f, 0, 0, 1, 0)};
        list.push_back(&gradients[k]);
    }
    ConsoleLog log;
    gradientTextureUpdate(list);
    // One log line covers the whole overflow, not one line per gradient left out.
    EXPECT_EQ(log.count("300 gradients but 256 texture rows"), 1);
    EXPECT_EQ(gradients[255].row, 255);
    // Gradients without a row keep -1.
    EXPECT_EQ(gradients[256].row, -1);
    EXPECT_EQ(gradients[299].row, -1);
    const std::vector<uint16_t> texels = readGradientTexture();
    // Index 255 * 128 * 4 is the first texel of the last row, which holds gradient 255's red.
    EXPECT_EQ(texels[255 * 128 * 4], floatToHalf(255.0f / 300.0f));
}

// A mark position beyond float range is clamped with a line naming the file; what is saved loads and saves again to
// the same bytes.
TEST_F(GradientFiles, PositionsBeyondFloatRangeAreClampedWithALine)
{
    // 1e308 and -1e308 fit a double but not a float; 1e39 is just past the float maximum of about
    // 3.4e38.
    for (const std::string value : {"1e308", "-1e308", "1e39"}) {
        SCOPED_TRACE(value);
        write(R"({"gradient_resources": [{"name": "far", "interpolation": 0, "entries": [
            {"color": "ffffffff", "pos": 0.5}, {"color": "000000ff", "pos": )" + value + "}]}]}");
        ConsoleLog log;
        ASSERT_TRUE(loadAll());
        // The line names the file and the value as JSON writes it, then says that the value is
        // beyond float range.
        EXPECT_EQ(log.count(relative + ">: " + nlohmann::json::parse(value).dump() + " is beyond the range of a float"),
                  1);
        ASSERT_TRUE(save_gradients_json(path));
        const std::string saved = readFile(path);
        const nlohmann::json doc = nlohmann::json::parse(saved);
        // The clamped mark sorts by position: -FLT_MAX comes before 0.5 and lands at index 0,
        // while +FLT_MAX comes after it at index 1. Either way the saved value is the float
        // maximum in magnitude.
        EXPECT_EQ(std::fabs(doc["gradient_resources"][0]["entries"][value[0] == '-' ? 0 : 1]["pos"].get<double>()),
                  static_cast<double>(std::numeric_limits<float>::max()));
        // The set is emptied so that the reload comes only from the saved file.
        for (GradientResource* record : gradientsAll())
            gradientsRemove(record->name);
        ASSERT_TRUE(loadAll());
        ASSERT_TRUE(save_gradients_json(path));
        EXPECT_EQ(readFile(path), saved);
        // The set is emptied again, so the next value loads into an empty set.
        for (GradientResource* record : gradientsAll())
            gradientsRemove(record->name);
    }
}
