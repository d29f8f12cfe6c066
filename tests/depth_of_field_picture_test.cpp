// The round depth of field must keep its picture while its passes get cheaper. A scene that is not regular (depth
// in steps and ramps with an in-focus disc, noisy colour, scattered highlights) is blurred through the engine's
// DepthOfField::CalculateCOC and Render, and by the reference shaders kept in tests/data/dof_reference/ (COC, two
// Gaussian smoothing steps in r16f, round gather; dispatched here as the engine dispatched them when they were
// taken). The smoothed COC map and the picture must agree within the tolerances stated below.
#include "render/depth_of_field.h"

#include "jni/engine/grd_image.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_shader_source.h"
#include "jni/engine/grd_texture.h"
#include "render/entities.h"

#include "renderer_fixture.h"
#include "test_helpers.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

using namespace gl;

namespace {

constexpr float kNear = 0.1f;
constexpr float kFar = 200.0f;

// Every COC texel and nearly every picture channel within 1/1000 of max(1, |reference|): one step of a half float
// (the COC map and the picture are r16f / rgba16f) is below that.
constexpr float kTolerance = 1.0f / 1000.0f;
// A tap may land a float rounding away from a texel edge and read the neighbour's COC, or a COC one half-float
// step apart may take one tap more: up to this fraction of the pixels may differ by up to kLooseTolerance of
// max(1, |reference|).
constexpr double kLooseFraction = 0.002;
constexpr float kLooseTolerance = 0.05f;

// A reference program; its include of the shared depth-of-field code is replaced by the reference copy of it.
ShaderProgram* referenceProgram(const std::string& file, const ShaderDefines& defines)
{
    const std::string folder = std::string(TEST_DATA_DIR) + "dof_reference/";
    std::string source = testutil::readFile(folder + file);
    const std::string include = "#include <shaders/post/dof_common.glsl>";
    const size_t at = source.find(include);
    if (at != std::string::npos)
        source.replace(at, include.size(), testutil::readFile(folder + "dof_common.glsl"));
    if (source.empty())
        return nullptr;
    return shaderBuildProgramCompute(shaderBuildGenericFromString("dof reference " + file, source,
                                                                  GL_COMPUTE_SHADER, defines));
}

void setFloat(ShaderProgram* program, const char* name, float value)
{
    shaderSetUniform(program, name, UNIFORM_TYPE_FLOAT, &value, sizeof value);
}

void setVec2(ShaderProgram* program, const char* name, float x, float y)
{
    const float value[2] = {x, y};
    shaderSetUniform(program, name, UNIFORM_TYPE_VEC2, value, sizeof value);
}

struct Lens {
    const char* name;
    float maxRadius, focusFactor, farPlane, cocBlur;
    bool showCoc;
    int width, height; // of the source; the DepthOfField's textures are 512 x 288
};

// The reference passes, dispatched as the engine did when the reference shaders were taken.
struct Reference {
    ShaderProgram* coc = referenceProgram("dof_calculate_coc.comp", shaderGlobalDefines);
    ShaderProgram* blur = referenceProgram("blur_gaussian.comp", {{"PIXEL_SAMPLES", "1"}, {"PIXEL_FORMAT", "r16f"}});
    ShaderProgram* gather = referenceProgram("dof_render.comp", shaderGlobalDefines);
    Texture* cocMap = txtCreateTarget("reference coc", deferredtest::kWidth, deferredtest::kHeight, IMAGE_TYPE_R16F);
    Texture* cocTemp = txtCreateTarget("reference cocTemp", deferredtest::kWidth, deferredtest::kHeight,
                                       IMAGE_TYPE_R16F);

    ~Reference()
    {
        for (ShaderProgram* program : {coc, blur, gather})
            shaderDeleteProgram(program);
        txtDestroy(cocMap);
        txtDestroy(cocTemp);
    }
    bool ok() const
    {
        for (const ShaderProgram* program : {coc, blur, gather})
            if (!program || !program->linked || program->errors)
                return false;
        return true;
    }

    void common(ShaderProgram* program, const Lens& lens, int w, int h)
    {
        const float planes[4] = {kNear, kFar, 2.0f * kNear * kFar, kFar - kNear};
        shaderSetUniform(program, "vNearFarPlane", UNIFORM_TYPE_VEC4, planes, sizeof planes);
        setVec2(program, "vResolution", float(w), float(h));
        setVec2(program, "vResolutionInv", 1.0f / float(w), 1.0f / float(h));
        setFloat(program, "max_radius", lens.maxRadius);
        setFloat(program, "far_factor", lens.focusFactor * lens.farPlane);
        setFloat(program, "far_plane", lens.farPlane);
    }
    void dispatch(ShaderProgram* program, const TextureBindings& bindings, int w, int h)
    {
        shaderBindTextures(program, bindings);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
        glDispatchCompute(GLuint((w + 15) / 16), GLuint((h + 15) / 16), 1);
        glMemoryBarrier(GL_ALL_BARRIER_BITS);
    }

    void run(const Lens& lens, Texture* depth, Texture* source, Texture* destination)
    {
        const int w = lens.width, h = lens.height;
        shaderUseProgram(coc);
        common(coc, lens, w, h);
        TextureBindings cocInputs;
        shaderBindingsAddTexture(cocInputs, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
        shaderBindingsAddTexture(cocInputs, "outCOC", cocMap);
        dispatch(coc, cocInputs, w, h);

        shaderUseProgram(blur);
        setVec2(blur, "vResolution", float(w), float(h));
        setVec2(blur, "vResolutionInv", 1.0f / float(w), 1.0f / float(h));
        const float s = lens.cocBlur * 0.5f;
        setFloat(blur, "vBlurFalloff", s > 0.0f ? 1.0f / (2.0f * s * s) : 0.0f);
        setFloat(blur, "vKernelRadius", lens.cocBlur);
        for (int step = 0; step < 2; ++step) {
            setVec2(blur, "vBlurDirection", step == 0 ? 1.0f / float(w) : 0.0f, step == 0 ? 0.0f : 1.0f / float(h));
            TextureBindings bindings;
            shaderBindingsAddTexture(bindings, "s_source", step == 0 ? cocMap : cocTemp, SAMPLER_NEAREST_CLAMP);
            shaderBindingsAddTexture(bindings, "outImage", step == 0 ? cocTemp : cocMap);
            dispatch(blur, bindings, w, h);
        }

        shaderUseProgram(gather);
        common(gather, lens, w, h);
        const int showCoc = lens.showCoc ? 1 : 0;
        shaderSetUniform(gather, "show_coc", UNIFORM_TYPE_INT, &showCoc, sizeof showCoc);
        TextureBindings bindings;
        shaderBindingsAddTexture(bindings, "inCOC", cocMap);
        shaderBindingsAddTexture(bindings, "outColor", destination);
        shaderBindingsAddTexture(bindings, "s_sourceColor", source, SAMPLER_LINEAR_CLAMP);
        shaderBindingsAddTexture(bindings, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
        dispatch(gather, bindings, w, h);
        shaderUseProgram(nullptr);
    }
};

// A small integer hash, so the scene is the same on every run and machine.
uint32_t hash(uint32_t x)
{
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

float unit(uint32_t x) // [0, 1)
{
    return float(hash(x) >> 8) / float(1u << 24);
}

float depthOf(float z)
{
    return (kFar + kNear) / (kFar - kNear) - 2.0f * kFar * kNear / ((kFar - kNear) * z);
}

// View distance: slanted bands at distances in no order, each a slight ramp, and an in-focus disc in front.
float distanceAt(int x, int y)
{
    const int dx = x - 150, dy = y - 140;
    if (dx * dx + dy * dy < 60 * 60)
        return 2.5f;
    const int band = (x + y * 3 / 10) / 37;
    return 3.0f + 110.0f * unit(uint32_t(band) + 1000u) + 0.04f * float(x) + 0.02f * float(y);
}

Texture* depthTexture(int w, int h)
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, w, h, IMAGE_TYPE_DEPTH32F);
    if (!texture->images[0]->levels[0])
        texture->images[0]->levels[0] = static_cast<uint8_t*>(std::calloc(size_t(w) * h, sizeof(float)));
    auto* texels = reinterpret_cast<float*>(texture->images[0]->levels[0]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            texels[size_t(y) * w + x] = depthOf(distanceAt(x, y));
    txtSetupForGL(texture);
    return texture;
}

// RGBA16F noise over a coarser pattern, with about one highlight (up to 200) in 250 pixels and alpha that varies.
Texture* colourTexture(int w, int h)
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, w, h, IMAGE_TYPE_RGBA16F);
    auto* texels = reinterpret_cast<uint16_t*>(texture->images[0]->levels[0]);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const uint32_t i = uint32_t(y * w + x) * 4u;
            const float coarse = unit(uint32_t((y / 9) * 97 + x / 13) + 7u);
            float rgba[4] = {0.6f * unit(i) + 0.4f * coarse, 0.5f * unit(i + 1) + 0.3f * float(x) / float(w),
                             0.7f * unit(i + 2) * coarse + 0.2f * float(y) / float(h), 0.5f + 0.5f * unit(i + 3)};
            if (hash(i + 5) % 250u == 0)
                for (int c = 0; c < 3; ++c)
                    rgba[c] = 5.0f + 195.0f * unit(i + 6 + uint32_t(c));
            for (int c = 0; c < 4; ++c)
                texels[size_t(i) + size_t(c)] = floatToHalf(rgba[c]);
        }
    txtSetupForGL(texture);
    return texture;
}

std::vector<float> readBack(const Texture* texture, GLenum format, int channels, int w, int h)
{
    std::vector<float> texels(size_t(w) * h * size_t(channels));
    glGetTextureSubImage(texture->glId, 0, 0, 0, 0, w, h, 1, format, GL_FLOAT, GLsizei(texels.size() * 4),
                         texels.data());
    return texels;
}

// Pixels with a channel beyond kTolerance and beyond kLooseTolerance, and the worst of them.
struct Differences {
    size_t beyondTight = 0, beyondLoose = 0;
    size_t worst = 0;
    float worstRatio = 0.0f;
};

Differences compare(const std::vector<float>& reference, const std::vector<float>& actual, int channels)
{
    Differences result;
    for (size_t pixel = 0; pixel * channels < reference.size(); ++pixel) {
        float ratio = 0.0f; // the pixel's largest difference in units of max(1, |reference|)
        for (int c = 0; c < channels; ++c) {
            const size_t i = pixel * channels + size_t(c);
            const float difference = std::fabs(actual[i] - reference[i]) / std::max(1.0f, std::fabs(reference[i]));
            ratio = std::isnan(difference) ? INFINITY : std::max(ratio, difference);
        }
        result.beyondTight += ratio > kTolerance;
        result.beyondLoose += ratio > kLooseTolerance;
        if (ratio > result.worstRatio) {
            result.worstRatio = ratio;
            result.worst = pixel;
        }
    }
    return result;
}

class DepthOfFieldPicture : public RendererGLTest {};

TEST_F(DepthOfFieldPicture, MatchesTheReferenceShaders)
{
    const Lens lenses[] = {
        {"room", 14.0f, 0.25f, 60.0f, 6.0f, false, 512, 288},
        // The largest radius the parameter allows, a smoothing radius between whole texels.
        {"wide", 20.0f, 0.05f, 100.0f, 2.5f, false, 512, 288},
        // No smoothing; a source smaller than the textures, its last groups partial.
        {"unsmoothed, partial groups", 9.0f, 0.1f, 30.0f, 0.0f, false, 500, 283},
        {"show_coc", 14.0f, 0.25f, 60.0f, 6.0f, true, 512, 288},
        // Smoothing wider than the parameter's range, as a keyed value may ask, over partial strips and groups.
        {"wide smoothing, partial groups", 12.0f, 0.15f, 50.0f, 23.0f, false, 500, 283},
    };
    Reference reference;
    ASSERT_TRUE(reference.ok()) << "a reference depth-of-field shader did not build";
    CvarTreeNode* const savedBranch = cvarTreeCurrentBranch;
    DepthOfField* dof = DepthOfField::Create("dof_picture_test");
    Camera camera;
    camera.nearPlane = kNear;
    camera.farPlane = kFar;
    for (const Lens& lens : lenses) {
        SCOPED_TRACE(lens.name);
        const int w = lens.width, h = lens.height;
        Texture* depth = depthTexture(w, h);
        Texture* source = colourTexture(w, h);
        Texture* expected = txtCreateTarget("expected", w, h, IMAGE_TYPE_RGBA16F);
        Texture* actual = txtCreateTarget("actual", w, h, IMAGE_TYPE_RGBA16F);

        reference.run(lens, depth, source, expected);
        dof->max_radius.value[0] = lens.maxRadius;
        dof->far_factor.value[0] = lens.focusFactor;
        dof->far_plane.value[0] = lens.farPlane;
        dof->coc_blur.value[0] = lens.cocBlur;
        dof->show_coc.value[0] = lens.showCoc ? 1.0f : 0.0f;
        dof->CalculateCOC(&camera, depth, source);
        dof->Render(&camera, depth, source, actual);

        const std::vector<float> referenceCoc = readBack(reference.cocMap, GL_RED, 1, w, h);
        const Differences coc = compare(referenceCoc, readBack(dof->coc, GL_RED, 1, w, h), 1);
        EXPECT_EQ(coc.beyondTight, 0u) << "smoothed COC: worst at " << coc.worst % w << ", " << coc.worst / w
                                       << ", " << coc.worstRatio << " of the value";

        const std::vector<float> picture = readBack(expected, GL_RGBA, 4, w, h);
        const Differences d = compare(picture, readBack(actual, GL_RGBA, 4, w, h), 4);
        const size_t pixels = size_t(w) * h;
        std::printf("%s: %zu of %zu pixels beyond %g, worst %g of the value\n", lens.name, d.beyondTight, pixels,
                    double(kTolerance), double(d.worstRatio));
        EXPECT_LE(double(d.beyondTight), kLooseFraction * double(pixels))
            << d.beyondTight << " pixels beyond " << kTolerance;
        EXPECT_EQ(d.beyondLoose, 0u) << "worst at " << d.worst % w << ", " << d.worst / w << ": " << d.worstRatio
                                     << " of the value";

        // The scene shows something: much of it blurred, the in-focus disc sharp.
        const std::vector<float> original = readBack(source, GL_RGBA, 4, w, h);
        size_t blurred = 0;
        for (size_t i = 0; i < pixels; ++i)
            blurred += std::fabs(picture[i * 4 + 1] - original[i * 4 + 1]) > 0.02f;
        size_t maxCoc = 0;
        for (float c : referenceCoc)
            maxCoc += c >= lens.maxRadius * 0.99f;
        EXPECT_GT(blurred, pixels / 3);
        EXPECT_GT(maxCoc, pixels / 20) << "some of the scene lies beyond far_plane";
        if (!lens.showCoc) {
            const size_t centre = (size_t(140) * w + 150) * 4;
            for (int c = 0; c < 4; ++c)
                EXPECT_EQ(picture[centre + c], original[centre + c]);
        }

        txtDestroy(depth);
        txtDestroy(source);
        txtDestroy(expected);
        txtDestroy(actual);
    }
    dofDestroy(dof);
    cvarTreeCurrentBranch = savedBranch;
}

} // namespace
