/*
 * Tests the depth-of-field effect on a live GL context. Colour and depth textures are built on the
 * CPU, the circle-of-confusion pass runs, then the round or the hexagonal blur, and the output is
 * read back as floats. The fixture creates the effect under branch "dof_test", sets the camera
 * planes to kNear and kFar, and puts back the current parameter branch in TearDown. lens() writes
 * the parameters straight into their values. run() calls CalculateCOC first and then the blur that
 * the hexagonal flag picks. The checks cover registration, work-group counts, the uniforms handed
 * to the programs, exact copies at radius 0, blur behind the focus only, the aperture shape, the
 * COC view, bounded smoothing and refused inputs.
 */
#include "render/depth_of_field.h"

#include "jni/engine/grd_image.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_texture.h"
#include "render/entities.h"

#include "renderer_fixture.h"
#include "test_helpers.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

using namespace gl;

namespace {

// Not multiples of the 16-pixel work groups: the last column and row of groups are partial.
constexpr int kW = 504;
// 504 / 16 = 31.5 and 282 / 16 = 17.625, so the last column of groups covers 8 pixels and the last
// row covers 10.
constexpr int kH = 282;
constexpr float kNear = 0.1f;
constexpr float kFar = 200.0f;

// Depth-buffer value of view distance z under the engine's projection.
float depthOf(float z)
{
    // This maps view distance into the [-1, 1] depth range. At z = kNear it gives (f + n - 2f) /
    // (f - n) = -1, and at z = kFar it gives (f + n - 2n) / (f - n) = 1.
    return (kFar + kNear) / (kFar - kNear) - 2.0f * kFar * kNear / ((kFar - kNear) * z);
}

Texture* uploaded(Texture* texture)
{
    // It returns the same pointer, so a texture can be created and uploaded in one expression.
    txtSetupForGL(texture);
    return texture;
}

// RGBA16F checkerboard of 2-pixel cells, with a little colour that changes along x and y.
Texture* checkerboard()
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, kW, kH, IMAGE_TYPE_RGBA16F);
    // Level 0 is read as half floats, four channels per texel, row after row.
    auto* texels = reinterpret_cast<uint16_t*>(texture->images[0]->levels[0]);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Cells are 2 x 2 pixels: x = 0..1 gives 0, x = 2..3 gives 1 (for y = 0..1), so
            // horizontal neighbours differ at every second column.
            const float v = ((x / 2 + y / 2) % 2) ? 1.0f : 0.0f;
            // Green carries half the checker plus a ramp of at most 0.25 across the width.
            // detail() reads this channel, where a cell edge jumps by 0.5 and the ramp adds only
            // 0.25 / kW per pixel.
            const float rgba[4] = {v, v * 0.5f + float(x) / kW * 0.25f, float(y) / kH, 1.0f};
            for (int c = 0; c < 4; ++c)
                texels[(size_t(y) * kW + x) * 4 + c] = floatToHalf(rgba[c]);
        }
    return uploaded(texture);
}

// Depth whose view distance is given per pixel.
template <typename Distance>
Texture* depthField(Distance distance)
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, kW, kH, IMAGE_TYPE_DEPTH32F);
    auto* texels = reinterpret_cast<float*>(texture->images[0]->levels[0]);
    if (!texels) { // depth images may come without CPU pixels: give them some
        // One zeroed float per texel, kW x kH in all, which the loop below then fills.
        texture->images[0]->levels[0] = static_cast<uint8_t*>(std::calloc(size_t(kW) * kH, sizeof(float)));
        texels = reinterpret_cast<float*>(texture->images[0]->levels[0]);
    }
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            texels[size_t(y) * kW + x] = depthOf(distance(x, y));
    return uploaded(texture);
}

std::vector<float> readRGBA(const Texture* texture)
{
    std::vector<float> texels(size_t(kW) * kH * 4);
    // The buffer size argument is in bytes: four per float, over four channels for every pixel of
    // level 0.
    glGetTextureSubImage(texture->glId, 0, 0, 0, 0, kW, kH, 1, GL_RGBA, GL_FLOAT, GLsizei(texels.size() * 4),
                         texels.data());
    return texels;
}

// Mean absolute difference of horizontally adjacent green values over columns [x0, x1): how much detail is left.
float detail(const std::vector<float>& rgba, int x0, int x1)
{
    double sum = 0.0;
    int count = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = x0; x + 1 < x1; ++x) {
            // The "+ 1" selects green. Inside a cell the step is only the small ramp, while across
            // a cell edge it is about 0.5.
            sum += std::abs(rgba[(size_t(y) * kW + x + 1) * 4 + 1] - rgba[(size_t(y) * kW + x) * 4 + 1]);
            ++count;
        }
    return float(sum / count);
}

float uniformFloat(const ShaderProgram* program, const char* name, int index = 0)
{
    // The array is zeroed, so for a scalar uniform the components above 0 read as 0. index picks
    // the component of a vector uniform.
    float values[4] = {};
    glGetUniformfv(program->glProgramId, glGetUniformLocation(program->glProgramId, name), values);
    return values[index];
}

class DepthOfFieldTest : public RendererGLTest {
protected:
    void SetUp() override
    {
        RendererGLTest::SetUp();
        // The branch that is current before the effect is created is kept here and restored in
        // TearDown after dofDestroy.
        savedBranch_ = cvarTreeCurrentBranch;
        dof = DepthOfField::Create("dof_test");
        camera.nearPlane = kNear;
        camera.farPlane = kFar;
        source = checkerboard();
        destination = uploaded(txtCreate(TEXTURE_TYPE_2D, kW, kH, IMAGE_TYPE_RGBA16F));
    }
    void TearDown() override
    {
        txtDestroy(source);
        txtDestroy(destination);
        txtDestroy(depth);
        dofDestroy(dof);
        cvarTreeCurrentBranch = savedBranch_;
        RendererGLTest::TearDown();
    }
    // Each parameter's first value is set directly. hexagonal is stored as 1 or 0, which run()
    // compares against 0.5.
    void lens(float maxRadius, float focusFactor, float farPlane, float cocBlur, bool hexagonal)
    {
        dof->max_radius.value[0] = maxRadius;
        dof->far_factor.value[0] = focusFactor;
        dof->far_plane.value[0] = farPlane;
        dof->coc_blur.value[0] = cocBlur;
        dof->hexagonal.value[0] = hexagonal ? 1.0f : 0.0f;
    }
    void run()
    {
        // The COC pass always runs before the blur, with the same camera, depth and source the
        // blur then gets.
        dof->CalculateCOC(&camera, depth, source);
        if (dof->hexagonal.value[0] < 0.5f)
            dof->Render(&camera, depth, source, destination);
        else
            dof->RenderHexagonal(&camera, depth, source, destination);
    }

    DepthOfField* dof = nullptr;
    Camera camera;
    Texture* source = nullptr;
    Texture* destination = nullptr;
    Texture* depth = nullptr;

private:
    CvarTreeNode* savedBranch_ = nullptr;
};

TEST_F(DepthOfFieldTest, RegistersItsParametersAndTextures)
{
    // The branch takes the name passed to Create. The parameters must appear in exactly this
    // order, since the vectors are compared whole.
    ASSERT_TRUE(dof->branch);
    EXPECT_EQ(dof->branch->name, "dof_test");
    std::vector<std::string> names;
    for (const Cvar* cvar : dof->branch->cvars)
        names.push_back(cvar->name);
    const std::vector<std::string> expected = {"far_plane", "far_factor", "max_radius", "coc_blur", "show_coc",
                                               "hexagonal"};
    EXPECT_EQ(names, expected);
    EXPECT_FLOAT_EQ(dof->far_plane.max, 1000.0f);
    EXPECT_FLOAT_EQ(dof->far_factor.max, 1.0f);
    EXPECT_FLOAT_EQ(dof->max_radius.max, 20.0f);
    for (ShaderProgram* program : {dof->renderProgram, dof->hexaPass1Program, dof->hexaPass2Program,
                                   dof->blurProgram, dof->cocProgram}) {
        ASSERT_TRUE(program);
        EXPECT_TRUE(program->linked);
        EXPECT_EQ(program->errors, 0u);
    }
    EXPECT_EQ(dof->coc->images[0]->type, IMAGE_TYPE_R16F);
    EXPECT_EQ(dof->hexaDiagonal->images[0]->type, IMAGE_TYPE_RGBA16F);
    // The temporaries follow the fixture's screen size, not the size of the test images.
    EXPECT_EQ(dof->hexaVertical->images[0]->width, screenWidth);
    EXPECT_EQ(dof->cocTemp->images[0]->height, screenHeight);
}

TEST(DepthOfFieldGroups, CoverEveryPixel)
{
    // size, pixels an invocation, groups
    const int cases[][3] = {{1920, 1, 120}, {1080, 1, 68}, {288, 1, 18}, {282, 1, 18}, {1, 1, 1}, {16, 1, 1},
                            {17, 1, 2},     {0, 1, 0},     {1920, 4, 30}, {1080, 4, 17}, {64, 4, 1}, {65, 4, 2},
                            {1, 4, 1},      {0, 4, 0}};
    // Every row fits ceil(size / (16 x pixels)). For example, 1080 in strips of 4 gives 1080 / 64
    // = 16.875, which rounds up to 17; size 0 gives 0 groups.
    for (const auto& c : cases)
        EXPECT_EQ(dofGroupCount(c[0], c[1]), c[2]) << c[0] << " in strips of " << c[1];
}

// The values the passes hand their programs.
TEST_F(DepthOfFieldTest, UniformValues)
{
    // The inputs are the camera planes, the far_plane parameter, far_factor and coc_blur. The rest
    // are the uniform values expected after the COC pass.
    struct Case {
        float nearPlane, farPlane, farPlaneParam, farFactor, cocBlur;
        float planes[4], farFactorUniform, falloff;
    };
    // Each row bears out three rules. The far_factor uniform is far_plane x far_factor (1000 x 0.5
    // = 500). The fourth plane component is far minus near (500 - 0.1 = 499.9). The fall-off is 2
    // / coc_blur² (2 / 400 = 0.005).
    const Case cases[] = {
        {0.1f, 500.0f, 1000.0f, 0.5f, 20.0f, {0.1f, 500.0f, 100.0f, 499.9f}, 500.0f, 0.005f},
        {1.0f, 50.0f, 40.0f, 0.25f, 2.0f, {1.0f, 50.0f, 100.0f, 49.0f}, 10.0f, 0.5f},
        // No smoothing: no fall-off either, rather than 1 / 0.
        {0.1f, 200.0f, 100.0f, 0.1f, 0.0f, {0.1f, 200.0f, 40.0f, 199.9f}, 10.0f, 0.0f},
    };
    // A constant distance is used, since the uniforms checked here do not depend on the depth
    // content.
    depth = depthField([](int, int) { return 10.0f; });
    for (const Case& c : cases) {
        camera.nearPlane = c.nearPlane;
        camera.farPlane = c.farPlane;
        lens(4.0f, c.farFactor, c.farPlaneParam, c.cocBlur, false);
        // Only the COC pass runs here, and the uniforms are read back from the program objects it
        // used.
        dof->CalculateCOC(&camera, depth, source);
        for (int i = 0; i < 4; ++i)
            EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "vNearFarPlane", i), c.planes[i]) << i;
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "far_factor"), c.farFactorUniform);
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "far_plane"), c.farPlaneParam);
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "max_radius"), 4.0f);
        // Component 1 is the height, the same kH that gives the vertical blur step of 1 / kH.
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "vResolution", 1), float(kH));
        // The COC pass takes the horizontal step, the blur program the vertical one (unsmoothed, it does not run).
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "vKernelRadius"), c.cocBlur);
        EXPECT_FLOAT_EQ(uniformFloat(dof->cocProgram, "vBlurFalloff"), c.falloff);
        // The blur program is only checked when smoothing is on, since with coc_blur 0 it does not
        // run.
        if (c.cocBlur > 0.0f) {
            EXPECT_FLOAT_EQ(uniformFloat(dof->blurProgram, "vKernelRadius"), c.cocBlur);
            EXPECT_FLOAT_EQ(uniformFloat(dof->blurProgram, "vBlurFalloff"), c.falloff);
            EXPECT_FLOAT_EQ(uniformFloat(dof->blurProgram, "vBlurDirection", 0), 0.0f);
            EXPECT_FLOAT_EQ(uniformFloat(dof->blurProgram, "vBlurDirection", 1), 1.0f / kH);
        }
    }
    // Every sampler and image uniform holds the unit the engine gave it, which is where its texture went.
    dof->Render(&camera, depth, source, destination);
    // Both blur paths run, so each of the five programs has had its samplers and images assigned
    // before the check.
    dof->RenderHexagonal(&camera, depth, source, destination);
    for (const ShaderProgram* program :
         {dof->cocProgram, dof->blurProgram, dof->renderProgram, dof->hexaPass1Program, dof->hexaPass2Program}) {
        for (const auto& entry : program->uniforms) {
            const ShaderUniform* uniform = entry.second;
            // Inactive uniforms (location -1) and uniforms that are neither samplers nor images
            // are skipped.
            if (uniform->location == -1 ||
                (uniform->type != UNIFORM_TYPE_SAMPLER2D && uniform->type != UNIFORM_TYPE_IMAGE2D))
                continue;
            GLint unit = -1;
            glGetUniformiv(program->glProgramId, uniform->location, &unit);
            // The engine keeps the unit as the first int of the uniform's value, and the GL
            // program must hold the same number.
            EXPECT_EQ(unit, static_cast<const int*>(uniform->value)[0]) << entry.first;
        }
    }
}

// A radius of 0 copies the image exactly, the partial groups at the right and bottom included.
TEST_F(DepthOfFieldTest, NoRadiusLeavesTheWholeImageUnchanged)
{
    // Depth rises by one unit per column (1 to 504), but with radius 0 no pixel may blur.
    depth = depthField([](int x, int) { return 1.0f + float(x); });
    const std::vector<float> expected = readRGBA(source);
    for (bool hexagonal : {false, true}) {
        // Stale content the passes must overwrite everywhere.
        const float stale[4] = {-7.0f, -7.0f, -7.0f, -7.0f};
        // Any pixel left unwritten, such as one in a partial last group, keeps -7 and differs from
        // the source.
        glClearTexImage(destination->glId, 0, GL_RGBA, GL_FLOAT, stale);
        // max_radius is 0 while smoothing stays on at 4, so smoothing alone must not change the
        // image.
        lens(0.0f, 0.0f, 100.0f, 4.0f, hexagonal);
        run();
        const std::vector<float> result = readRGBA(destination);
        size_t differing = 0, firstDifference = result.size();
        for (size_t i = 0; i < result.size(); ++i)
            if (result[i] != expected[i] && differing++ == 0)
                firstDifference = i;
        EXPECT_EQ(differing, 0u) << (hexagonal ? "hexagonal" : "round") << ": first at pixel "
                                 << firstDifference / 4 % kW << ", " << firstDifference / 4 / kW;
    }
}

// The left half stands in focus, the right half recedes behind it: the left half keeps every pixel, even right
// at the edge (no halo of the blur behind it), and the right half loses its detail.
TEST_F(DepthOfFieldTest, DepthRampBlursOnlyBehindTheFocus)
{
    // The left half is at 5. The right half starts at 20 at x = 252 and grows by one per column,
    // up to 271 at x = 503.
    depth = depthField([](int x, int) { return x < kW / 2 ? 5.0f : 20.0f + float(x - kW / 2); });
    const std::vector<float> original = readRGBA(source);
    // The baseline detail comes from the source's right half, and the result is judged over its
    // right quarter (x from 378), furthest behind the focus.
    const float sourceDetail = detail(original, kW / 2, kW);
    struct Case {
        bool hexagonal;
        float cocBlur;
    };
    for (const Case& c : {Case{false, 0.0f}, Case{true, 0.0f}, Case{false, 6.0f}, Case{true, 6.0f}}) {
        SCOPED_TRACE(std::string(c.hexagonal ? "hexagonal" : "round") + ", coc_blur " + std::to_string(c.cocBlur));
        // All cases use max radius 8, far_factor 0.1 and far_plane 100; only the aperture and the
        // smoothing vary.
        lens(8.0f, 0.1f, 100.0f, c.cocBlur, c.hexagonal);
        run();
        const std::vector<float> result = readRGBA(destination);
        size_t changedNear = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW / 2; ++x)
                for (int ch = 0; ch < 4; ++ch)
                    changedNear += result[(size_t(y) * kW + x) * 4 + ch] != original[(size_t(y) * kW + x) * 4 + ch];
        EXPECT_EQ(changedNear, 0u);
        // The right quarter must keep less than 30% of the source's detail.
        EXPECT_LT(detail(result, kW * 3 / 4, kW), 0.3f * sourceDetail);
        for (float v : result)
            ASSERT_TRUE(std::isfinite(v));
    }
}

// One bright point far behind the focus spreads into the aperture's shape: a disc (as wide as high) or a
// hexagon with corners up and down (higher than wide by 2 / sqrt(3)).
TEST_F(DepthOfFieldTest, HighlightTakesTheApertureShape)
{
    // Every pixel is at 150, behind the far_plane of 100 that lens() sets below.
    depth = depthField([](int, int) { return 150.0f; });
    Texture* point = txtCreate(TEXTURE_TYPE_2D, kW, kH, IMAGE_TYPE_RGBA16F);
    auto* texels = reinterpret_cast<uint16_t*>(point->images[0]->levels[0]);
    const int px = kW / 2, py = kH / 2;
    for (int c = 0; c < 3; ++c)
        texels[(size_t(py) * kW + px) * 4 + c] = floatToHalf(1000.0f);
    // The checkerboard is freed and the point replaces it as source, so TearDown frees the point.
    txtDestroy(source);
    source = uploaded(point);
    for (bool hexagonal : {false, true}) {
        lens(12.0f, 0.1f, 100.0f, 0.0f, hexagonal);
        run();
        const std::vector<float> result = readRGBA(destination);
        // This takes the bounding box of every pixel whose red channel exceeds 0.05.
        int left = kW, right = -1, bottom = kH, top = -1;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (result[(size_t(y) * kW + x) * 4] > 0.05f) {
                    left = std::min(left, x);
                    right = std::max(right, x);
                    bottom = std::min(bottom, y);
                    top = std::max(top, y);
                }
        const float width = float(right - left + 1), height = float(top - bottom + 1);
        SCOPED_TRACE(hexagonal ? "hexagonal" : "round");
        // The expected height is twice max_radius 12, that is 24, give or take 3 pixels.
        EXPECT_NEAR(height, 24.0f, 3.0f);
        if (hexagonal)
            EXPECT_NEAR(height / width, 1.1547f, 0.07f) << width << " x " << height;
        else
            EXPECT_NEAR(height / width, 1.0f, 0.07f) << width << " x " << height;
        // The shape must be centred on the point within 1.5 pixels on both axes.
        EXPECT_NEAR(float(left + right) / 2.0f, float(px), 1.5f);
        EXPECT_NEAR(float(bottom + top) / 2.0f, float(py), 1.5f);
    }
}

TEST_F(DepthOfFieldTest, ShowCocDrawsTheRadius)
{
    // The right half is at kFar (200), beyond the far_plane of 100 set by lens().
    depth = depthField([](int x, int) { return x < kW / 2 ? 5.0f : 200.0f; });
    for (bool hexagonal : {false, true}) {
        lens(10.0f, 0.1f, 100.0f, 0.0f, hexagonal);
        // show_coc is set after lens(), since lens() does not touch it.
        dof->show_coc.value[0] = 1.0f;
        run();
        const std::vector<float> result = readRGBA(destination);
        // These pick the red channel 10 pixels in from the left and right edges of the middle row.
        const size_t nearPixel = (size_t(kH / 2) * kW + 10) * 4, farPixel = (size_t(kH / 2) * kW + kW - 10) * 4;
        EXPECT_FLOAT_EQ(result[nearPixel], 0.0f);
        EXPECT_NEAR(result[farPixel], 1.0f, 1e-3f) << "beyond far_plane the radius is max_radius";
    }
}

// A keyed smoothing radius far beyond the parameter's range is bounded (an unbounded one held the frame for as
// many turns a pixel as the radius says) and said once; NaN does not smooth.
TEST_F(DepthOfFieldTest, SmoothingRadiusBeyondAnyImageIsBoundedAndSaidOnce)
{
    // Distances vary between 10 and 59 in a pattern across the image, so smoothing the radius
    // changes the picture.
    depth = depthField([](int x, int y) { return 10.0f + float((x * 7 + y * 13) % 50); });
    const auto picture = [&](float cocBlur) {
        lens(12.0f, 0.1f, 100.0f, cocBlur, false);
        run();
        return readRGBA(destination);
    };
    // This is the reference for bounded radii: 1e9 and infinity must give exactly this image, and
    // NaN must give the unsmoothed one.
    const std::vector<float> bounded = picture(kDofMaxCocBlur);
    const std::vector<float> unsmoothed = picture(0.0f);
    const struct {
        float cocBlur;
        const std::vector<float>* expected;
    } cases[] = {{1e9f, &bounded}, {INFINITY, &bounded}, {NAN, &unsmoothed}};
    for (const auto& c : cases) {
        std::vector<float> result;
        // Two runs with the same value must log one line naming coc_blur, not two.
        const std::string log = testutil::captureLog([&] {
            result = picture(c.cocBlur);
            result = picture(c.cocBlur); // the same value again: no second line
        });
        EXPECT_EQ(testutil::countOf(log, "coc_blur"), 1u) << c.cocBlur << "\n" << log;
        EXPECT_TRUE(result == *c.expected) << "coc_blur " << c.cocBlur;
    }
    // If smoothing made no difference, the equality checks above would prove nothing.
    EXPECT_FALSE(bounded == unsmoothed) << "the fixture must show the smoothing";
}

TEST_F(DepthOfFieldTest, MismatchedInputsAreRefused)
{
    depth = depthField([](int, int) { return 10.0f; });
    // Twice the screen width: the COC pass must refuse this source.
    Texture* large = uploaded(txtCreate(TEXTURE_TYPE_2D, screenWidth * 2, screenHeight, IMAGE_TYPE_RGBA16F));
    Texture* notUploaded = txtCreate(TEXTURE_TYPE_2D, kW, kH, IMAGE_TYPE_RGBA16F);
    lens(8.0f, 0.1f, 100.0f, 0.0f, false);
    // Three calls each get one bad input (oversized source, null depth, destination never
    // uploaded), and each must log a line naming DepthOfField.
    const std::string log = testutil::captureLog([&] {
        dof->CalculateCOC(&camera, depth, large);
        dof->Render(&camera, nullptr, source, destination);
        dof->RenderHexagonal(&camera, depth, source, notUploaded);
    });
    EXPECT_EQ(testutil::countOf(log, "DepthOfField"), 3u) << log;
    // These two belong to this test, not the fixture, so they are freed here.
    txtDestroy(large);
    txtDestroy(notUploaded);
}

} // namespace
