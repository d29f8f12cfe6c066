/*
 * Tests for the engine's shared shader inputs: the noise textures, the LTC tables, the BRDF lookup
 * table and the blue-noise array. They check that these are built with the right sizes, formats
 * and texels, that generated data replaces asset files that are missing or unusable, and that
 * binding them to a program sets the texture units, samplers and time uniforms. The SharedInputs
 * fixture runs rendererInitGlobalInputs against the shipped assets once a GL context exists, and
 * its tests read the resulting textures back through GL. The GlobalInputBinding fixture compiles
 * small fragment shaders, calls rendererBindGlobalInputs, and queries GL for what reached the
 * program, restoring the frame counter and clock afterwards.
 */
#include "render/shader_inputs.h"

#include "app/timing.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_texture.h"
#include "project/curve_texture.h"
#include "render/graph_processing.h"
#include "render/render_graph.h"
#include "render/renderer_startup.h"
#include "render/shared_inputs_data.h"

#include "shader_test_util.h"
#include "timeline_test_util.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <vector>

using namespace gl;
using projtest::LogCapture;
using testutil::TempDir;
using testutil::writeFile;
using timelinetest::ScopedBasePath;

namespace {

// ENGINE_SOURCE_DIR is joined to "assets/" with no separator added, so it has to end in one.
const std::string kAssets = std::string(ENGINE_SOURCE_DIR) + "assets/";

// The shared inputs as the engine makes them, from the shipped assets.
class SharedInputs : public GLTest {
protected:
    void SetUp() override
    {
        // The GL context has to exist before rendererInitGlobalInputs creates and uploads any
        // texture, so the base class runs first.
        GLTest::SetUp();
        ScopedBasePath base(kAssets);
        rendererInitGlobalInputs();
    }

    template <typename T>
    static std::vector<T> readBack(unsigned int glId, GLenum format, GLenum type, int width, int height, int channels)
    {
        // The element count is computed in size_t, so 256 x 256 x 4 cannot overflow int. The byte
        // size passed to GL bounds its write to this vector.
        std::vector<T> texels(static_cast<size_t>(width) * height * channels);
        glGetTextureImage(glId, 0, format, type, static_cast<GLsizei>(texels.size() * sizeof(T)), texels.data());
        return texels;
    }
};

TEST_F(SharedInputs, NoiseTexelsReadBackAsTheGeneratorGivesThem)
{
    ASSERT_NE(noiseTextureR, nullptr);
    ASSERT_NE(noiseTextureRGBA, nullptr);
    const auto red = readBack<uint8_t>(noiseTextureR->glId, GL_RED, GL_UNSIGNED_BYTE, 256, 256, 1);
    // These texels pin the generator's output, so any change to the generator or to its upload
    // shows up here first.
    EXPECT_EQ(red[0], 144);
    EXPECT_EQ(red[1], 139);
    EXPECT_EQ(red[2], 11);
    EXPECT_EQ(red[3], 108);

    const auto rgba = readBack<uint8_t>(noiseTextureRGBA->glId, GL_RGBA, GL_UNSIGNED_BYTE, 256, 256, 4);
    EXPECT_EQ((std::array<uint8_t, 4>{rgba[0], rgba[1], rgba[2], rgba[3]}), (std::array<uint8_t, 4>{168, 176, 183, 195}));
    EXPECT_EQ((std::array<uint8_t, 4>{rgba[4], rgba[5], rgba[6], rgba[7]}), (std::array<uint8_t, 4>{94, 232, 202, 117}));
    // This is the green byte of the texel at row 17, column 37. By the shift rule below it must
    // equal red at (0, 0), which is rgba[0], the 168 checked above.
    EXPECT_EQ(rgba[4 * (17 * 256 + 37) + 1], 168);

    // Green is red moved 37 columns and 17 rows on, wrapping at both edges.
    int mismatches = 0;
    // The check covers all 65536 texels. The modulo wraps the shifted coordinates, so row 250 maps
    // to row 11 and column 230 maps to column 11.
    for (int row = 0; row < 256; ++row)
        for (int column = 0; column < 256; ++column)
            mismatches += rgba[4 * (((row + 17) % 256) * 256 + (column + 37) % 256) + 1] !=
                          rgba[4 * (row * 256 + column)];
    EXPECT_EQ(mismatches, 0);
}

TEST_F(SharedInputs, LtcTablesReadBackWithTheirPublishedFirstEntries)
{
    ASSERT_NE(ltcTexture1, nullptr);
    ASSERT_NE(ltcTexture2, nullptr);
    const auto first = readBack<float>(ltcTexture1->glId, GL_RGBA, GL_FLOAT, 64, 64, 4);
    const auto second = readBack<float>(ltcTexture2->glId, GL_RGBA, GL_FLOAT, 64, 64, 4);
    const float expected1[8] = {1, 0, 0, 2e-05f, 1, 0, 0, 0.000503905f};
    const float expected2[8] = {1, 0, 0, 0, 1, 7.91421e-31f, 0, 0};
    for (int i = 0; i < 8; ++i) {
        // The tolerance scales with the expected value, so every zero entry in LTC1 must read back
        // as exactly zero.
        EXPECT_NEAR(first[i], expected1[i], std::abs(expected1[i]) * 1e-5f) << "LTC1 float " << i;
        // The extra 1e-36 lets zeros pass. The relative part alone covers the tiny 7.91421e-31
        // entry.
        EXPECT_NEAR(second[i], expected2[i], std::abs(expected2[i]) * 1e-5f + 1e-36f) << "LTC2 float " << i;
    }
    // Byte for byte the compiled tables.
    EXPECT_EQ(std::memcmp(first.data(), ltcTable1, sizeof ltcTable1), 0);
    EXPECT_EQ(std::memcmp(second.data(), ltcTable2, sizeof ltcTable2), 0);
}

TEST_F(SharedInputs, TexturesHaveTheirSizesAndFormats)
{
    struct Case {
        const Texture* texture;
        int size;
        GLenum format;
    };
    // Only plain 2D textures are listed here. The blue-noise array has a layer count, so it is
    // checked separately below.
    const Case cases[] = {
        {noiseTextureR, 256, GL_R8},    {noiseTextureRGBA, 256, GL_RGBA8}, {ltcTexture1, 64, GL_RGBA32F},
        {ltcTexture2, 64, GL_RGBA32F},  {brdfLutTexture, 256, GL_RG16F},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.texture, nullptr);
        const timelinetest::TextureLevel level = timelinetest::textureLevel(c.texture->glId);
        EXPECT_EQ(level.width, c.size) << c.texture->name;
        EXPECT_EQ(level.height, c.size) << c.texture->name;
        EXPECT_EQ(level.format, c.format) << c.texture->name;
    }
    ASSERT_NE(blueNoiseArray, nullptr);
    ASSERT_NE(blueNoiseArray->glId, 0u);
    GLint layers = 0, width = 0;
    // For an array texture, GL_TEXTURE_DEPTH gives the number of layers.
    glGetTextureLevelParameteriv(blueNoiseArray->glId, 0, GL_TEXTURE_DEPTH, &layers);
    glGetTextureLevelParameteriv(blueNoiseArray->glId, 0, GL_TEXTURE_WIDTH, &width);
    EXPECT_EQ(layers, 16);
    EXPECT_EQ(width, 128);
    // Initialisation is expected to leave seamless cube-map filtering switched on as global GL
    // state.
    EXPECT_TRUE(glIsEnabled(GL_TEXTURE_CUBE_MAP_SEAMLESS));
}

TEST_F(SharedInputs, BrdfTableIsTheDataFileByteForByte)
{
    // The fixture's base path covered only SetUp, so the lambda sets the assets path again to load
    // the same file the texture came from.
    const DataBlob file = [] {
        ScopedBasePath base(kAssets);
        return dataLoadFile(brdfTableFile);
    }();
    ASSERT_TRUE(file);
    // The file may be larger than the table. Only the first BRDF_TABLE_BYTES are compared.
    ASSERT_GE(file.size, BRDF_TABLE_BYTES);
    // Reading GL_HALF_FLOAT into uint16_t keeps the raw bits, so the comparison is exact with no
    // conversion to float.
    const auto texels = readBack<uint16_t>(brdfLutTexture->glId, GL_RG, GL_HALF_FLOAT, 256, 256, 2);
    EXPECT_EQ(std::memcmp(texels.data(), file.data(), BRDF_TABLE_BYTES), 0);
}

// ---- Missing or broken asset files ----

bool allHalvesFinite(const std::vector<uint16_t>& halves)
{
    // A half float whose five exponent bits are all set is infinity or NaN. For example, 0x7C00 is
    // +inf and 0x7E00 is a NaN.
    for (uint16_t h : halves)
        if ((h & 0x7C00u) == 0x7C00u)
            return false;
    return true;
}

TEST_F(SharedInputs, MissingOrShortBrdfFileGivesTheFitNotGarbage)
{
    // With the base path on an empty temp directory, the loader can only see the file this loop
    // writes.
    TempDir dir("brdf");
    ScopedBasePath base(dir.str());
    struct Case {
        const char* what;
        int bytes; // -1: no file
    };
    // The three cases are: no file, 1000 bytes (less than a full table), and an empty file.
    for (const Case c : {Case{"missing", -1}, Case{"short", 1000}, Case{"empty", 0}}) {
        SCOPED_TRACE(c.what);
        // The previous iteration's file is removed first. std::filesystem::remove simply returns
        // false when nothing is there.
        std::filesystem::remove(dir.path() / brdfTableFile);
        if (c.bytes >= 0)
            writeFile(dir.path() / brdfTableFile, std::string(static_cast<size_t>(c.bytes), '\x7f'));
        LogCapture log;
        // The texture is built on the CPU and uploaded by txtSetupForGL before readback. This test
        // owns it and destroys it at the end of each iteration.
        Texture* texture = rendererCreateBrdfTexture();
        ASSERT_NE(texture, nullptr);
        txtSetupForGL(texture);
        EXPECT_TRUE(log.contains(brdfTableFile));
        const auto texels = readBack<uint16_t>(texture->glId, GL_RG, GL_HALF_FLOAT, 256, 256, 2);
        EXPECT_TRUE(allHalvesFinite(texels));
        // The fit: at grazing angles and full roughness the scale is small, at normal incidence it is large.
        float scale = 0, bias = 0;
        // The fit is sampled at the centre of the first texel, 0.5 / 256 on both axes. Its result
        // must match texels 0 and 1 bit for bit after floatToHalf.
        brdfApproximation(0.5f / 256, 0.5f / 256, &scale, &bias);
        EXPECT_EQ(texels[0], floatToHalf(scale));
        EXPECT_EQ(texels[1], floatToHalf(bias));
        txtDestroy(texture);
    }
}

// This is libpng's write callback. The io pointer set by png_set_write_fn is the output
// std::string, and each chunk libpng emits is appended to it.
void appendPng(png_structp png, png_bytep data, size_t size)
{
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), size);
}

// An 8-bit greyscale PNG of side x side (loads as IMAGE_TYPE_R8).
std::string greyPng(int side)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // Every row pointer aims at the same buffer of 99s, so the image is a uniform grey. libpng
    // only reads the rows.
    std::vector<uint8_t> row(static_cast<size_t>(side), 99);
    std::vector<png_bytep> rows(static_cast<size_t>(side), row.data());
    png_set_rows(png, info, rows.data());
    // PNG_TRANSFORM_IDENTITY writes the rows exactly as given.
    png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::vector<uint8_t> arrayLayer(const TextureArray* array, int layer, int width, int height)
{
    std::vector<uint8_t> texels(static_cast<size_t>(width) * height * 4);
    // A z offset of layer with depth 1 selects a single array layer. The byte count matches RGBA8
    // output at width x height.
    glGetTextureSubImage(array->glId, 0, 0, 0, layer, width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE,
                         static_cast<GLsizei>(texels.size()), texels.data());
    return texels;
}

TEST_F(SharedInputs, MissingOrMismatchedBlueNoiseLayersAreReplacedInTheGlArray)
{
    TempDir dir("bluenoise");
    // copy_file and writeFile do not create parent directories, so the layer folder is made first.
    // Layers 7 to 15 are never written, so they are missing too.
    std::filesystem::create_directories(dir.path() / "textures/bluenoise/128");
    for (int layer : {0, 1, 2, 4})
        std::filesystem::copy_file(kAssets + blueNoiseLayerPath(layer), dir.path() / blueNoiseLayerPath(layer));
    // Layer 3 is missing, layer 5 is not a PNG at all, layer 6 is a small greyscale image.
    writeFile(dir.path() / blueNoiseLayerPath(5), "not a png");
    // This 16 x 16 greyscale image differs from a real layer in both size and channel count.
    writeFile(dir.path() / blueNoiseLayerPath(6), greyPng(16));
    ScopedBasePath base(dir.str());
    LogCapture log;
    TextureArray* array = rendererCreateBlueNoiseArray();
    ASSERT_NE(array, nullptr);
    ASSERT_NE(array->glId, 0u);
    ASSERT_EQ(array->textures.size(), 16u);
    EXPECT_TRUE(log.contains("LDR_RGBA_3.png"));
    EXPECT_TRUE(log.contains("LDR_RGBA_5.png"));
    EXPECT_TRUE(log.contains("LDR_RGBA_6.png"));

    // Every GL layer holds exactly the CPU image it was made from: nothing undefined reaches shaders.
    for (int layer = 0; layer < 16; ++layer) {
        const Image* image = array->textures[layer]->images[0];
        ASSERT_NE(image, nullptr) << layer;
        // Every layer, the greyscale one included, must end up RGBA8 on the CPU side.
        ASSERT_EQ(image->type, IMAGE_TYPE_RGBA8);
        const auto texels = arrayLayer(array, layer, 128, 128);
        // Matching each GL layer against its CPU image shows that replacement happens before
        // upload, not only in GL.
        EXPECT_EQ(std::memcmp(texels.data(), image->levels[0], texels.size()), 0) << "layer " << layer;
    }
    // A replaced layer is noise, not a constant.
    const Image* replaced = array->textures[3]->images[0];
    int distinct = 0;
    // This counts how many of the first 256 bytes (64 RGBA texels) differ from byte 0. Any
    // constant fill would give 0.
    for (int i = 1; i < 256; ++i)
        distinct += replaced->levels[0][i] != replaced->levels[0][0];
    EXPECT_GT(distinct, 200);
    rendererDestroyTextureArray(array);
}

TEST_F(SharedInputs, NoBlueNoiseFilesAtAllStillGiveSixteenLayers)
{
    TempDir dir("nobluenoise");
    ScopedBasePath base(dir.str());
    // Starting from an empty directory, all 16 layers are missing, yet the array must still have
    // its full size and format.
    TextureArray* array = rendererCreateBlueNoiseArray();
    ASSERT_NE(array->glId, 0u);
    GLint layers = 0, width = 0, format = 0;
    glGetTextureLevelParameteriv(array->glId, 0, GL_TEXTURE_DEPTH, &layers);
    glGetTextureLevelParameteriv(array->glId, 0, GL_TEXTURE_WIDTH, &width);
    glGetTextureLevelParameteriv(array->glId, 0, GL_TEXTURE_INTERNAL_FORMAT, &format);
    EXPECT_EQ(layers, 16);
    EXPECT_EQ(width, 128);
    EXPECT_EQ(static_cast<GLenum>(format), GL_RGBA8);
    const auto last = arrayLayer(array, 15, 128, 128);
    EXPECT_EQ(std::memcmp(last.data(), array->textures[15]->images[0]->levels[0], last.size()), 0);
    rendererDestroyTextureArray(array);
}

// ---- Binding to programs ----

class GlobalInputBinding : public shadertest::ShaderGLTest {
protected:
    // Members are initialised before SetUp, so this base path stays in effect for the whole test,
    // not just during setup.
    ScopedBasePath assets{kAssets};
    // The value is captured at construction and restored in TearDown, because the time test writes
    // frameCounter.
    int savedFrameCounter = frameCounter;
    void SetUp() override
    {
        ShaderGLTest::SetUp();
        dataSetBasePath(kAssets);
        rendererInitGlobalInputs();
    }
    void TearDown() override
    {
        frameCounter = savedFrameCounter;
        // Resetting the clock source and playClock here stops the fake clock from leaking into
        // later tests.
        timerSetClockSource(nullptr);
        playClock = PlayClock();
        ShaderGLTest::TearDown();
    }
    static float uploaded(ShaderProgram* program, const char* name)
    {
        // If GL writes nothing, the -1 sentinel comes back instead.
        float value = -1.0f;
        glGetUniformfv(program->glProgramId, glGetUniformLocation(program->glProgramId, name), &value);
        return value;
    }
    static unsigned int textureOnUnitOf(ShaderProgram* program, const char* name, GLenum binding)
    {
        // The uniform's stored value is the texture unit the binder assigned. The active unit is
        // switched to query it, then set back to GL_TEXTURE0 so later GL calls see the usual
        // state.
        const int unit = static_cast<const int*>(program->uniforms.at(name)->value)[0];
        glActiveTexture(static_cast<GLenum>(static_cast<int>(GL_TEXTURE0) + unit));
        GLint texture = 0;
        glGetIntegerv(binding, &texture);
        glActiveTexture(GL_TEXTURE0);
        return static_cast<unsigned int>(texture);
    }
    static GLint samplerOnUnitOf(ShaderProgram* program, const char* name)
    {
        const int unit = static_cast<const int*>(program->uniforms.at(name)->value)[0];
        GLint sampler = 0;
        // This indexed query returns the sampler object bound to that unit.
        glGetIntegeri_v(GL_SAMPLER_BINDING, static_cast<GLuint>(unit), &sampler);
        return sampler;
    }
};

// fakeClock is the time source installed through timerSetClockSource, which lets the test set the
// time directly.
double fakeClock = 0.0;
double readFakeClock()
{
    return fakeClock;
}

TEST_F(GlobalInputBinding, SamplersSeeTheSharedTexturesWithTheirSamplerTypes)
{
    ShaderProgram* program = fromStrings(shadertest::uniqueTag() + R"(#version 430
uniform sampler2D s_NoiseR;
uniform sampler2D s_NoiseRGBA;
uniform sampler2D s_LTC1;
uniform sampler2DArray s_BlueNoise;
uniform sampler2D s_Curves;
out vec4 color;
void main()
{
    color = vec4(texelFetch(s_NoiseR, ivec2(1, 0), 0).r, texelFetch(s_NoiseRGBA, ivec2(0, 0), 0).g,
                 texelFetch(s_BlueNoise, ivec3(0, 0, 2), 0).r,
                 texelFetch(s_LTC1, ivec2(0, 0), 0).r * 0.5 + (texelFetch(s_Curves, ivec2(0, 0), 0).r > 1e30 ? 1.0 : 0.0));
}
)");
    ASSERT_FALSE(program->errors);
    shadertest::ColorTarget target;
    ASSERT_TRUE(shaderUseProgram(program));
    rendererBindGlobalInputs(program, Timestep{});
    const std::array<uint8_t, 4> pixel = target.draw();
    // 139 is red noise texel (1, 0) and 176 is green of RGBA texel 0, matching the values read
    // back in the noise test.
    EXPECT_EQ(pixel[0], 139);
    EXPECT_EQ(pixel[1], 176);
    EXPECT_EQ(pixel[2], blueNoiseArray->textures[2]->images[0]->levels[0][0]);
    // LTC1 entry 0 is 1.0, so alpha is 0.5 (about 128). The curve term would add 1.0 only if the
    // curve texel were above 1e30.
    EXPECT_NEAR(pixel[3], 128, 1); // LTC1 entry 0 is 1.0
    EXPECT_EQ(textureOnUnitOf(program, "s_Curves", GL_TEXTURE_BINDING_2D), rendererGetCurveTexture()->glId);
    EXPECT_EQ(textureOnUnitOf(program, "s_BlueNoise", GL_TEXTURE_BINDING_2D_ARRAY), blueNoiseArray->glId);

    // Each shared texture gets its own kind of sampler: linear repeat for noise, linear clamp for
    // the LTC tables, nearest repeat for blue noise.
    EXPECT_EQ(static_cast<GLuint>(samplerOnUnitOf(program, "s_NoiseR")), shaderGetSampler(SAMPLER_LINEAR_REPEAT));
    EXPECT_EQ(static_cast<GLuint>(samplerOnUnitOf(program, "s_LTC1")), shaderGetSampler(SAMPLER_LINEAR_CLAMP));
    EXPECT_EQ(static_cast<GLuint>(samplerOnUnitOf(program, "s_BlueNoise")), shaderGetSampler(SAMPLER_NEAREST_REPEAT));
}

TEST_F(GlobalInputBinding, TimeUniformsAreUploadedAtOnceOrAtTheNextUse)
{
    const char* fragment = R"(#version 430
uniform float g_time;
uniform float g_global_time;
uniform int g_monotonic;
uniform float g_time_step;
out vec4 color;
void main()
{
    color = vec4(g_time, g_global_time, float(g_monotonic), g_time_step);
}
)";
    timerSetClockSource(readFakeClock);
    playClock = PlayClock();
    fakeClock = 50.0;
    // The first reading fixes the start at 50 s. Moving the clock to 52.5 then makes g_global_time
    // 2.5.
    timerGetTime(1.0f); // starts the clock at 50 s
    fakeClock = 52.5;
    frameCounter = 77;

    struct Case {
        const char* what;
        bool current;
    };
    for (const Case c : {Case{"current", true}, Case{"not current", false}}) {
        SCOPED_TRACE(c.what);
        ShaderProgram* program = fromStrings(shadertest::uniqueTag() + fragment);
        ASSERT_FALSE(program->errors);
        // Passing nullptr leaves no program current, so the binder cannot upload now and must
        // leave the values pending.
        ASSERT_TRUE(shaderUseProgram(c.current ? program : nullptr));
        // With these fields, g_time should become 12.5 and g_time_step 0.04.
        rendererBindGlobalInputs(program, Timestep{12.5f, 0.04f, false});
        if (c.current) {
            EXPECT_FLOAT_EQ(uploaded(program, "g_time"), 12.5f);
        } else {
            // A freshly linked program's uniforms read as zero until the pending value is
            // uploaded.
            EXPECT_FLOAT_EQ(uploaded(program, "g_time"), 0.0f); // not yet on the GPU
            // Making the program current uploads the values it was still holding.
            ASSERT_TRUE(shaderUseProgram(program));
        }
        EXPECT_FLOAT_EQ(uploaded(program, "g_time"), 12.5f);
        EXPECT_FLOAT_EQ(uploaded(program, "g_global_time"), 2.5f);
        EXPECT_FLOAT_EQ(uploaded(program, "g_time_step"), 0.04f);
        GLint monotonic = 0;
        glGetUniformiv(program->glProgramId, glGetUniformLocation(program->glProgramId, "g_monotonic"), &monotonic);
        EXPECT_EQ(monotonic, 77);
    }
}

TEST_F(GlobalInputBinding, UndeclaredOrOptimisedAwayNamesGetNoWrite)
{
    // g_time is declared but unused, so the GL compiler drops it (location -1).
    ShaderProgram* program = fromStrings(shadertest::uniqueTag() + R"(#version 430
uniform float g_time;
uniform float g_time_step;
out vec4 color;
void main()
{
    color = vec4(g_time_step);
}
)");
    ASSERT_FALSE(program->errors);
    // The compiler dropped the uniform, but the program's uniform map still lists it, with
    // location -1.
    ASSERT_EQ(program->uniforms.at("g_time")->location, -1);
    const size_t names = program->uniforms.size();
    LogCapture log;
    rendererBindGlobalInputs(program, Timestep{3.0f, 0.5f, false});
    // The stored value staying 0 shows the binder skips names at location -1, while the live
    // g_time_step receives 0.5.
    EXPECT_FLOAT_EQ(static_cast<const float*>(program->uniforms.at("g_time")->value)[0], 0.0f);
    EXPECT_FLOAT_EQ(static_cast<const float*>(program->uniforms.at("g_time_step")->value)[0], 0.5f);
    // Nothing looked up that the program lacks: no placeholders, no warnings.
    EXPECT_EQ(program->uniforms.size(), names);
    EXPECT_FALSE(log.contains("No uniform"));
    // A null program must also be accepted and return without faulting.
    rendererBindGlobalInputs(nullptr, Timestep{});
}

} // namespace
