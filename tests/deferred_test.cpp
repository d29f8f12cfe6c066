/*
 * Tests the deferred renderer at 512 x 288: the targets and framebuffers it makes, the lighting
 * program, buffers and samplers built at init, frame begin, end and clear, the lighting of small
 * built scenes, and the byte layout of the light and material records it uploads. DeferredTest
 * builds the renderer from nothing before each test and releases it after, putting back the
 * process-wide values it changes (data path, event log, screen size, clip control, framebuffer
 * stack). DeferredSceneTest adds two material rows and renders whole frames through
 * deferredscene::renderFrame, reading lit pixels back by projecting world points onto the target.
 * DeferredRecordsTest calls deferredUpdateLights and deferredUpdateMaterials directly and compares
 * host and GPU bytes with layouts written out field by field. Logged warnings are counted with
 * LogCapture to check that each is said only once.
 */
#include "render/deferred_lighting.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"

#include "app/data_files.h"
#include "app/math_types.h"
#include "components/instance_buffers.h"
#include "deferred_scene_util.h"
#include "editor/event_log.h"
#include "gl_context.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "project/resources.h"
#include "project_test_util.h"
#include "render/materials.h"
#include "render/render_graph.h"
#include "render/renderer_startup.h"
#include "render/scene.h"
#include "render/shader_inputs.h"

#include <glbinding/gl/gl.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace gl;
using projtest::LogCapture;

namespace {

// The shipped assets folder, set as the data base path in SetUp so the shaders and the flat
// material load from the source tree.
const std::string kAssets = ENGINE_SOURCE_DIR "assets/";
// Output size of every target; its ratio is also the aspect placeCamera gives the camera, and
// pixelOf and every full readback assume it.
constexpr int kWidth = 512;
constexpr int kHeight = 288;
// Side of the square shadow maps renderFrame makes for shadow-casting lights.
constexpr int kShadowSize = 512;

// The roots live for the whole run; the binary lets them go at its end, so the leak check sees real leaks.
class ReleaseDeferredRoots : public ::testing::Environment {
public:
    // Runs once, after every test in the binary. Releasing needs a GL context, so the roots are
    // let go only when there are any and a test context can be made; otherwise nothing happens.
    void TearDown() override
    {
        if (MaterialManager::rootCount() && glTestContextInit())
            MaterialManager::releaseRoots();
    }
};
// The registration runs during static initialisation, before the tests start; googletest takes the
// environment and deletes it, and the pointer exists only to give the call a home.
[[maybe_unused]] ::testing::Environment* const releaseDeferredRoots =
    ::testing::AddGlobalTestEnvironment(new ReleaseDeferredRoots);

using deferredscene::Draw;
using deferredscene::Mesh;
using deferredscene::coloured;
using deferredscene::placeLight;

// Fixes the aspect ratio to the targets' 512 / 288, so the projection matches the pixels pixelOf
// computes.
void placeCamera(Camera& camera, const Vector3& position, const Vector3& rotation)
{
    deferredscene::placeCamera(camera, position, rotation, float(kWidth) / float(kHeight));
}

// True only when none of the four channels is NaN or infinite.
bool finite4(const std::array<float, 4>& v)
{
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]) && std::isfinite(v[3]);
}

// The renderer at 512 x 288 with the shipped shaders and the flat material; released after every test, so each
// starts from nothing.
class DeferredTest : public GLTest {
protected:
    // The old* fields capture process-wide values when the fixture is constructed, before SetUp
    // overwrites them, and TearDown puts them back.
    std::string oldBase = dataBasePath();
    int oldWidth = screenWidth;
    int oldHeight = screenHeight;
    // The test's own event log, installed as uiEventLog in SetUp, so renderer errors collect in
    // events.text, which frame() prints when a frame fails.
    EventLog events;
    EventLog* oldEvents = uiEventLog;
    // The material whose deferred program draws every mesh; reset in TearDown before the renderer
    // is released.
    std::unique_ptr<Material> flat;
    // Geometries, lights and shadow maps made during a test, handed over through keep() and freed
    // together in TearDown.
    deferredscene::SceneObjects owned;
    Camera camera;

    void SetUp() override
    {
        GLTest::SetUp();
        dataSetBasePath(kAssets);
        uiEventLog = &events;
        ui_event_log_connect();
        screenWidth = kWidth;
        screenHeight = kHeight;
        // Depth runs 0 to 1 for this renderer's projections; TearDown restores the GL default so
        // later fixtures see ordinary clip control.
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        // Shutting down first leaves no ring from an earlier fixture, so the init makes a fresh
        // one of 1 << 22 = 4194304 bytes and must succeed.
        constBufferRingShutdown();
        ASSERT_TRUE(constBufferRingInit(1 << 22));
        rendererInitGlobalInputs();
        flat.reset(materialCreateFromRoot("flat"));
        ASSERT_TRUE(flat);
        // The renderer's init and targets come after the flat material; resetMaterialTable last
        // leaves only its default row in the table, so rows a test appends start at 1.
        deferredRenderInit();
        deferredCreateTargets();
        resetMaterialTable();
    }
    void TearDown() override
    {
        flat.reset();
        owned.release();
        shaderUseProgram(nullptr);
        deferredRenderRelease();
        constBufferRingShutdown();
        // Pops whatever a failing test left pushed and binds the default framebuffer, so the next
        // test's stack starts at depth 0.
        while (fbStackTop > 0)
            fbPop();
        fbBind(nullptr);
        glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
        screenWidth = oldWidth;
        screenHeight = oldHeight;
        dataSetBasePath(oldBase);
        uiEventLog = oldEvents;
        GLTest::TearDown();
    }

    // Both keep overloads hand the object to owned and return it unchanged, so an object can be
    // made and registered in one expression.
    Geometry* keep(Geometry* g)
    {
        owned.geometries.push_back(g);
        return g;
    }
    Light* keep(Light* light)
    {
        owned.lights.push_back(light);
        return light;
    }

    // One deferred frame as the scene player runs it; the lit image is left in txtDeferredGlobalShadows.
    void frame(const std::vector<Light*>& frameLightList, const std::vector<Draw>& draws,
               const std::string& envmap = "env_texture::default", float envmapIntensity = 1.0f)
    {
        // renderFrame makes the shadow maps at kShadowSize and stores them in owned.shadowMaps for
        // TearDown; on failure the event log is printed. As an ASSERT inside a void helper, a
        // failure returns from frame only and the calling test carries on.
        ASSERT_TRUE(deferredscene::renderFrame(flat.get(), camera, frameLightList, draws, owned.shadowMaps, kShadowSize,
                                               envmap, envmapIntensity))
            << events.text;
        // Any GL error raised during the frame fails here, not in a later readback.
        ASSERT_EQ(glGetError(), GL_NO_ERROR);
    }

    // Pixel of a world point in the 512 x 288 targets.
    std::array<int, 2> pixelOf(const Vector3& p) const
    {
        // Transforms into view space, applies the projection with its fourth row at m[12..15]
        // giving w, and divides; NDC -1..1 maps to 0..512 and 0..288, truncated. A point at NDC
        // (0, 0) lands on pixel (256, 144). Rows count from the bottom, as glGetTextureSubImage
        // addresses y, so no flip is needed.
        const Vector3 v = camera.view.TransformPoint(p);
        const float* m = camera.projection.m;
        const float w = m[12] * v.x + m[13] * v.y + m[14] * v.z + m[15];
        const float x = (m[0] * v.x + m[1] * v.y + m[2] * v.z + m[3]) / w;
        const float y = (m[4] * v.x + m[5] * v.y + m[6] * v.z + m[7]) / w;
        return {int((x * 0.5f + 0.5f) * kWidth), int((y * 0.5f + 0.5f) * kHeight)};
    }
    // Reads one texel of level 0 as four floats; the 16-byte size passed bounds the write into v.
    static std::array<float, 4> texel(const Texture* t, int x, int y)
    {
        std::array<float, 4> v{};
        glGetTextureSubImage(t->glId, 0, x, y, 0, 1, 1, 1, GL_RGBA, GL_FLOAT, sizeof v, v.data());
        return v;
    }
    // The lit colour at a world point, read from txtDeferredGlobalShadows, where the lighting pass
    // leaves its result.
    std::array<float, 4> lit(const Vector3& p) const
    {
        const auto px = pixelOf(p);
        return texel(deferredRenderer.txtDeferredGlobalShadows, px[0], px[1]);
    }
};

// ---- Set-up and targets ----

TEST_F(DeferredTest, TargetsHaveTheirNamesFormatsAndOutputSize)
{
    struct Case {
        const Texture* texture;
        const char* name;
        ImageType type;
    };
    // Each target's expected name and image type; every one must also be 512 x 288 on the GPU and
    // hold no CPU copy of its pixels.
    const Case cases[] = {
        {deferredRenderer.txtDeferredDepth[0], "txtDeferredDepth0", IMAGE_TYPE_DEPTH32F_STENCIL8},
        {deferredRenderer.txtDeferredDepth[1], "txtDeferredDepth1", IMAGE_TYPE_DEPTH32F_STENCIL8},
        {deferredRenderer.txtDeferredColor[1], "txtDeferredColor1", IMAGE_TYPE_RGBA16F},
        {deferredRenderer.txtDeferredNormalAttribute, "txtDeferredNormalAttribute", IMAGE_TYPE_R32UI},
        {deferredRenderer.txtDeferredMetalnessRoughnessMaterialTags, "txtDeferredMetalnessRoughnessMaterialTags",
         IMAGE_TYPE_RGBA16UI},
        {deferredRenderer.txtDeferredEmissive, "txtDeferredEmissive", IMAGE_TYPE_RGBA16F},
        {deferredRenderer.txtDeferredGlobalShadows, "txtDeferredGlobalShadows", IMAGE_TYPE_RGBA16F},
        {deferredRenderer.txtDeferredHBAOBlurredV, "txtDeferredHBAOBlurredV", IMAGE_TYPE_R16F},
        {deferredRenderer.txtDeferredLinearDepth, "txtDeferredLinearDepth", IMAGE_TYPE_R32F},
        {deferredRenderer.txtSSRSource, "SSRSource", IMAGE_TYPE_RGBA16F},
        {deferredRenderer.txtFinalComposite, "FinalComposite", IMAGE_TYPE_RGBA8},
        {deferredRenderer.txtVolumetricFog[1], "VolumetricFog1", IMAGE_TYPE_RGBA16F},
        {deferredRenderer.txtWireframeDepth, "txtWireframeDepth", IMAGE_TYPE_DEPTH32F},
        {deferredRenderer.txtTempRGBA16F, "txtTempRGBA16F", IMAGE_TYPE_RGBA16F},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.texture, nullptr) << c.name;
        EXPECT_EQ(c.texture->name, c.name);
        EXPECT_EQ(c.texture->images[0]->type, c.type) << c.name;
        EXPECT_NE(c.texture->glId, 0u) << c.name;
        GLint w = 0, h = 0;
        glGetTextureLevelParameteriv(c.texture->glId, 0, GL_TEXTURE_WIDTH, &w);
        glGetTextureLevelParameteriv(c.texture->glId, 0, GL_TEXTURE_HEIGHT, &h);
        EXPECT_EQ(w, kWidth) << c.name;
        EXPECT_EQ(h, kHeight) << c.name;
        EXPECT_EQ(c.texture->images[0]->levels[0], nullptr) << c.name << ": targets keep no CPU copy";
    }
    // Only the tags target is checked for its sampler type.
    EXPECT_EQ(deferredRenderer.txtDeferredMetalnessRoughnessMaterialTags->samplerType, SAMPLER_NEAREST_MIPMAP_BORDER);

    // Each named framebuffer must be found; plain "deferred" must not, so a lookup matches the
    // whole name, not a prefix.
    for (const char* name :
         {"deferred_deep", "deferred_deep_shadow", "deferred_hbao", "fxr_ssr_source", "fxr_ssr_dest",
          "deferred_linear_depth", "deferred_voxel_lighting0", "deferred_voxel_lighting1",
          "deferred_voxel_lighting_temp", "deferred_volumetric_fog_0", "deferred_volumetric_fog_1",
          "deferred_final_composite", "deferred_raytrace0", "deferred_raytrace1", "deferred_particles",
          "fbWireframe"})
        EXPECT_NE(deferredFindFramebuffer(name), nullptr) << name;
    EXPECT_EQ(deferredFindFramebuffer("deferred"), nullptr);
    EXPECT_EQ(deferredRenderer.fbSSRDest->slots[FB_ATTACHMENT_COLOR0].texture, deferredRenderer.txtSSRDest);
    EXPECT_EQ(deferredRenderer.fbWireframe->slots[FB_ATTACHMENT_DEPTH].texture, deferredRenderer.txtWireframeDepth);
    // deferredTarget maps index 0 and 1 to the deep and particle framebuffers and anything else to
    // null; the render graph reaches it, the init and the table reset through the hooks checked
    // after.
    EXPECT_EQ(deferredTarget(0), deferredRenderer.fbDeferredDeep);
    EXPECT_EQ(deferredTarget(1), deferredRenderer.fbDeferredParticles);
    EXPECT_EQ(deferredTarget(2), nullptr);
    EXPECT_EQ(renderGraphHooks.deferredTarget, &deferredTarget) << "the render graph reaches the targets";
    EXPECT_EQ(renderGraphHooks.deferredRenderInit, &deferredRenderInit);
    EXPECT_EQ(renderGraphHooks.resetMaterialTable, &resetMaterialTable);

    // A second call changes nothing.
    Framebuffer* deep = deferredRenderer.fbDeferredDeep;
    Texture* depth = deferredRenderer.txtDeferredDepth[0];
    ShaderProgram* lighting = deferredRenderer.lightingProgram;
    BufferObject* lightsBuffer = deferredRenderer.lightPropertiesBuffer;
    deferredCreateTargets();
    deferredRenderInit();
    EXPECT_EQ(deferredRenderer.fbDeferredDeep, deep);
    EXPECT_EQ(deferredRenderer.txtDeferredDepth[0], depth);
    EXPECT_EQ(deferredRenderer.lightingProgram, lighting);
    EXPECT_EQ(deferredRenderer.lightPropertiesBuffer, lightsBuffer);
}

TEST_F(DeferredTest, InitBuildsTheLightingProgramBuffersAndSamplers)
{
    ASSERT_NE(deferredRenderer.lightingProgram, nullptr);
    EXPECT_EQ(deferredRenderer.lightingProgram->errors, 0u) << events.text;
    // 11776 bytes is 16 light records of 736 bytes, and 40960 is 512 material rows of 80 bytes,
    // the record sizes the record tests below use.
    EXPECT_EQ(deferredRenderer.lightPropertiesBuffer->size, 11776u);
    EXPECT_EQ(deferredRenderer.materialPropertiesBuffer->size, 40960u);
    // The shadow sampler compares the reference with the stored depth using GL_GEQUAL, so its
    // lookups return a comparison result rather than a depth.
    GLint mode = 0, func = 0;
    glGetSamplerParameteriv(deferredRenderer.shadowCompareSampler, GL_TEXTURE_COMPARE_MODE, &mode);
    glGetSamplerParameteriv(deferredRenderer.shadowCompareSampler, GL_TEXTURE_COMPARE_FUNC, &func);
    EXPECT_EQ(GLenum(mode), GL_COMPARE_REF_TO_TEXTURE);
    EXPECT_EQ(GLenum(func), GL_GEQUAL);

    // Bindings found by block name hand out the renderer's buffers; after the release the list is
    // empty, so no freed buffer is handed out.
    BufferBindings bindings;
    shaderBindingsCreate(bindings);
    EXPECT_EQ(bindings.at("LightPropertiesBuffer").data, deferredRenderer.lightPropertiesBuffer);
    EXPECT_EQ(bindings.at("MaterialPropertiesDataBuffer").data, deferredRenderer.materialPropertiesBuffer);
    deferredRenderRelease();
    shaderBindingsCreate(bindings);
    EXPECT_TRUE(bindings.empty()) << "released buffers are no longer handed out";
}

TEST_F(DeferredTest, RotationTextureComesFromTheReseededGeneratorAndRepeats)
{
    // 64 floats are the first 16 RGBA texels of level 0, read back as floats.
    auto read = [] {
        std::array<float, 64> texels{};
        glGetTextureImage(deferredRenderer.hbaoRotationTexture->glId, 0, GL_RGBA, GL_FLOAT, sizeof texels,
                          texels.data());
        return texels;
    };
    // Rebuilds the first texel from a private generator with the expected seed: r1's low 15 bits
    // scale an angle in [0, pi/4] (2 pi * 0.125 times the fraction, so 32767 gives exactly pi/4),
    // stored as cos and sin; r2's low 15 bits give the third channel as a fraction; the fourth is
    // 0.
    Xorshift96 generator;
    generator.seed(0, 0, 0x159a55e5u);
    const uint32_t r1 = generator.next();
    const uint32_t r2 = generator.next();
    const float angle = float(double(float(r1 & 0x7fff) / 32767.0f) * 2.0 * M_PI * 0.125);
    const auto first = read();
    EXPECT_FLOAT_EQ(first[0], std::cos(angle));
    EXPECT_FLOAT_EQ(first[1], std::sin(angle));
    EXPECT_FLOAT_EQ(first[2], float(r2 & 0x7fff) / 32767.0f);
    EXPECT_EQ(first[3], 0.0f);

    // Reseeding the shared generator before a fresh init shows the texture does not depend on
    // rendererXorshift's state.
    rendererXorshift.seed(1, 2, 3); // whatever the shared generator holds, the texture is the same
    deferredRenderRelease();
    deferredRenderInit();
    EXPECT_EQ(read(), first);
}

TEST_F(DeferredTest, BasicParamsForACameraAndWithout)
{
    BasicDeferredParams p;
    // Filling every byte with 0xff first means any float the fill leaves unwritten would fail the
    // byte comparisons.
    std::memset(static_cast<void*>(&p), 0xff, sizeof p);
    deferredFillBasicParams(&p, nullptr);
    // The block is read as floats: 0-15 a fixed depth matrix, 16-31 the camera's world matrix
    // (identity without a camera), 32-47 a fixed screen matrix, 48-55 eight scalars.
    const auto* bytes = reinterpret_cast<const float*>(&p);
    const float fixedDepth[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 1};
    const float fixedScreen[16] = {2, 0, 0, 0, 0, -2, 0, 0, 0, 0, -0.005f, 0.5f, 0, 0, 0, 1};
    const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(bytes, fixedDepth, 64), 0);
    EXPECT_EQ(std::memcmp(bytes + 16, identity, 64), 0);
    EXPECT_EQ(std::memcmp(bytes + 32, fixedScreen, 64), 0);
    // Without a camera the eight scalars are 0, 1, 0, 1 followed by four zeros.
    const float noCamera[8] = {0, 1, 0, 1, 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(bytes + 48, noCamera, 32), 0);

    placeCamera(camera, {1, 2, 3}, {0, 30, 0});
    camera.nearPlane = 0.5f;
    camera.farPlane = 50.0f;
    deferredFillBasicParams(&p, &camera);
    EXPECT_EQ(std::memcmp(bytes + 16, camera.world.m, 64), 0);
    // With near 0.5 and far 50 the scalars are 0.5, 50, 50 and 50 - 0.5 = 49.5, then the camera
    // position (1, 2, 3) with 1.
    const float withCamera[8] = {0.5f, 50.0f, 50.0f, 49.5f, 1, 2, 3, 1};
    EXPECT_EQ(std::memcmp(bytes + 48, withCamera, 32), 0);
    // The screen matrix is the same with a camera as without.
    EXPECT_EQ(std::memcmp(bytes + 32, fixedScreen, 64), 0);
}

TEST_F(DeferredTest, AttributeDataIsFoundByItsExactName)
{
    // Lookup is by exact name: a shorter prefix or a longer name finds nothing, and a null
    // geometry gives null.
    EXPECT_NE(geomFindAttributeData(deferredRenderer.projectionPlaneQuad, "VTXDeferredProjectionPlane"), nullptr);
    EXPECT_EQ(geomFindAttributeData(deferredRenderer.projectionPlaneQuad, "VTXDeferredProjection"), nullptr);
    EXPECT_EQ(geomFindAttributeData(deferredRenderer.projectionPlaneQuad, "VTXDeferredProjectionPlaneX"), nullptr);
    EXPECT_EQ(geomFindAttributeData(nullptr, "VTXCoords"), nullptr);
}

// ---- Frame begin, end and clear ----

TEST_F(DeferredTest, BeginFlipsHistoryKeepsBothCamerasAndWritesTheCornerRays)
{
    Framebuffer* destination = fbCreate("hd");
    destination->width = 1920;
    destination->height = 1080;
    Camera first;
    placeCamera(first, {1, 0, 0}, {});
    first.fov = 90.0f;
    Camera second;
    placeCamera(second, {2, 0, 0}, {});
    second.fov = 90.0f;
    // Two begin/end pairs flip the history index twice, back to its start; the previous-camera
    // slot then holds the first camera and the current slot the second.
    const int start = deferredRenderer.historyIndex;

    ASSERT_TRUE(deferredRenderBegin(&first, destination));
    deferredRenderEnd();
    ASSERT_TRUE(deferredRenderBegin(&second, destination));
    deferredRenderEnd();
    EXPECT_EQ(deferredRenderer.historyIndex, start);
    EXPECT_EQ(deferredRenderer.deferredPreviousCamera.position.x, 1.0f);
    EXPECT_EQ(deferredRenderer.deferredCamera.position.x, 2.0f);
    // The deep and particle framebuffers point at the colour and depth of the current history
    // index, and the deep-shadow framebuffer at the lit target.
    EXPECT_EQ(deferredRenderer.fbDeferredDeep->slots[FB_ATTACHMENT_COLOR0].texture,
              deferredRenderer.txtDeferredColor[deferredRenderer.historyIndex]);
    EXPECT_EQ(deferredRenderer.fbDeferredParticles->slots[FB_ATTACHMENT_DEPTH].texture,
              deferredRenderer.txtDeferredDepth[deferredRenderer.historyIndex]);
    EXPECT_EQ(deferredRenderer.fbDeferredDeepShadow->slots[FB_ATTACHMENT_COLOR0].texture,
              deferredRenderer.txtDeferredGlobalShadows);

    // With a 90-degree field of view tan(45) = 1, so each corner ray is (+-aspect, +-1, -1) with
    // aspect 1920 / 1080 = 1.7777778; the corners run bottom-left, bottom-right, top-right,
    // top-left, three floats each.
    const auto* corners = reinterpret_cast<const float*>(geomFindAttributeData(deferredRenderer.projectionPlaneQuad,
                                                                               kProjectionPlaneAttribute));
    const float expected[12] = {-1.7777778f, -1, -1, 1.7777778f, -1, -1, 1.7777778f, 1, -1, -1.7777778f, 1, -1};
    for (int i = 0; i < 12; ++i)
        EXPECT_NEAR(corners[i], expected[i], 1e-5f) << i;
    fbDestroy(destination);
}

TEST_F(DeferredTest, FailedBeginRestoresTheStackAndTheEndPopsOnlyWhatTheBeginPushed)
{
    Framebuffer* outer = fbCreate("outer");
    outer->width = 16;
    outer->height = 16;
    Framebuffer* broken = fbCreate("broken"); // no attachments and no size: incomplete
    ASSERT_TRUE(fbBind(outer));
    fbPush();
    // Taken after pushing outer, so a begin that pushes nothing leaves fbStackTop equal to it.
    const int depth = fbStackTop;
    placeCamera(camera, {}, {});

    LogCapture log;
    // A failed begin logs the destination's name and leaves both the stack depth and the bound
    // framebuffer as they were; the end that follows must then pop nothing.
    EXPECT_FALSE(deferredRenderBegin(&camera, broken));
    EXPECT_TRUE(log.contains("Destination framebuffer broken not valid"));
    EXPECT_EQ(fbStackTop, depth);
    EXPECT_EQ(fbCurrent, outer);
    deferredRenderEnd();
    EXPECT_EQ(fbStackTop, depth) << "the frame end must not pop what the failed begin did not push";
    EXPECT_EQ(fbCurrent, outer);

    // A successful begin pushes one level and binds the destination; its end pops exactly that
    // level and rebinds outer.
    ASSERT_TRUE(deferredRenderBegin(&camera, deferredRenderer.fbDeferredDeepShadow));
    EXPECT_EQ(fbStackTop, depth + 1);
    EXPECT_EQ(fbCurrent, deferredRenderer.fbDeferredDeepShadow);
    deferredRenderEnd();
    EXPECT_EQ(fbStackTop, depth);
    EXPECT_EQ(fbCurrent, outer);
    deferredRenderEnd();
    EXPECT_EQ(fbStackTop, depth) << "a second end finds nothing of its frame";

    // A null camera or a null destination fails without touching the stack.
    EXPECT_FALSE(deferredRenderBegin(nullptr, deferredRenderer.fbDeferredDeepShadow));
    EXPECT_FALSE(deferredRenderBegin(&camera, nullptr));
    EXPECT_EQ(fbStackTop, depth);
    // Pops the push made before the begins, leaving the stack as the test found it.
    fbPop();
    fbDestroy(broken);
    fbDestroy(outer);
}

TEST_F(DeferredTest, ClearLeavesNoSurfaceEverywhere)
{
    placeCamera(camera, {}, {});
    // Dirty the targets first, so the clear has something to undo.
    ASSERT_TRUE(deferredRenderBegin(&camera, deferredRenderer.fbDeferredDeepShadow));
    // The junk values differ from what the clear writes, so any target the clear skipped would
    // show here.
    const GLuint junk[4] = {7, 7, 7, 7};
    glClearTexImage(deferredRenderer.txtDeferredNormalAttribute->glId, 0, GL_RED_INTEGER, GL_UNSIGNED_INT, junk);
    glClearTexImage(deferredRenderer.txtDeferredMetalnessRoughnessMaterialTags->glId, 0, GL_RGBA_INTEGER,
                    GL_UNSIGNED_INT, junk);
    const float glow[4] = {5, 5, 5, 5};
    glClearTexImage(deferredRenderer.txtDeferredEmissive->glId, 0, GL_RGBA, GL_FLOAT, glow);
    deferredClearTargets();

    // After the clear every normal texel holds 0xC0000000, every tag texel zero in its first three
    // channels, every depth 1.0, the emissive target zero and the lit target (0, 0, 0, 1).
    std::vector<uint32_t> normals(size_t(kWidth) * kHeight);
    glGetTextureImage(deferredRenderer.txtDeferredNormalAttribute->glId, 0, GL_RED_INTEGER, GL_UNSIGNED_INT,
                      GLsizei(normals.size() * 4), normals.data());
    EXPECT_EQ(std::count(normals.begin(), normals.end(), 0xC0000000u), long(normals.size()));
    std::vector<uint16_t> tags(size_t(kWidth) * kHeight * 4);
    glGetTextureImage(deferredRenderer.txtDeferredMetalnessRoughnessMaterialTags->glId, 0, GL_RGBA_INTEGER,
                      GL_UNSIGNED_SHORT, GLsizei(tags.size() * 2), tags.data());
    for (size_t i = 0; i < tags.size(); i += 4)
        ASSERT_TRUE(tags[i] == 0 && tags[i + 1] == 0 && tags[i + 2] == 0) << i;
    std::vector<float> depth(size_t(kWidth) * kHeight);
    // Depth is read from the current history slot, the one the begin bound.
    glGetTextureImage(deferredRenderer.txtDeferredDepth[deferredRenderer.historyIndex]->glId, 0, GL_DEPTH_COMPONENT,
                      GL_FLOAT,
                      GLsizei(depth.size() * 4), depth.data());
    EXPECT_EQ(std::count(depth.begin(), depth.end(), 1.0f), long(depth.size()));
    EXPECT_EQ(texel(deferredRenderer.txtDeferredEmissive, 100, 100), (std::array<float, 4>{0, 0, 0, 0}));
    EXPECT_EQ(texel(deferredRenderer.txtDeferredGlobalShadows, 5, 5), (std::array<float, 4>{0, 0, 0, 1}));
    deferredRenderEnd();
}

// ---- Lighting ----

class DeferredSceneTest : public DeferredTest {
protected:
    // Rows appended after the default row; draws name them to pick their material.
    int redRow = 0;
    int greyRow = 0;

    void SetUp() override
    {
        DeferredTest::SetUp();
        redRow = materialTableAppend(coloured(1, 0, 0));
        greyRow = materialTableAppend(coloured(0.8f, 0.8f, 0.8f));
    }

    // A unit box standing at the origin on a 20 x 20 floor, seen from above and in front.
    std::vector<Draw> boxOnFloor()
    {
        // The box is centred at (0, 0.5, 0) with half-size 0.5, so it stands on the floor from
        // height 0 to 1; the camera, 6 up and 6 back, looks down at it.
        Mesh floor;
        floor.floor(0.0f, 10.0f);
        Mesh box;
        box.box({0, 0.5f, 0}, 0.5f);
        placeCamera(camera, {0, 6, -6}, {45, 0, 0});
        return {{keep(floor.build()), greyRow}, {keep(box.build()), greyRow}};
    }
};

TEST_F(DeferredSceneTest, RedWallFacingADirectionalLightIsLitRedAndBlackWithoutIntensity)
{
    Mesh wall;
    wall.wall(5.0f, 10.0f);
    const std::vector<Draw> draws = {{keep(wall.build()), redRow}};
    placeCamera(camera, {}, {});
    Light* sun = keep(entCreateLightDirectional(20, 20, false, 0, 0));
    placeLight(sun, {0, 0, -5}, {}); // shines along +z, onto the wall's face
    sun->intensity = 1.0f;

    // Intensity 1 must give red in [0.9, 1.4], room above 1 being left for the specular sheen the
    // green check allows; intensity 0 must give no red at all.
    struct Case {
        float intensity;
        float minRed, maxRed;
    };
    for (const Case c : {Case{1.0f, 0.9f, 1.4f}, Case{0.0f, 0.0f, 0.0f}}) {
        sun->intensity = c.intensity;
        frame({sun}, draws);
        for (const Vector3& p : {Vector3{0, 0, 5}, Vector3{1.5f, -1, 5}, Vector3{-2, 1, 5}}) {
            const auto rgba = lit(p);
            EXPECT_GE(rgba[0], c.minRed) << "intensity " << c.intensity;
            EXPECT_LE(rgba[0], c.maxRed) << "intensity " << c.intensity;
            EXPECT_LE(rgba[1], rgba[0] * 0.25f + 1e-6f) << "red, with at most a white specular sheen";
            // Green and blue must be equal, so whatever adds to the red surface is grey.
            EXPECT_EQ(rgba[1], rgba[2]);
            EXPECT_EQ(rgba[3], 1.0f) << "a surface was drawn";
        }
    }
    // Light from behind the wall does not reach its face.
    sun->intensity = 1.0f;
    // Turned 180 degrees about y and placed behind, the sun shines along -z onto the wall's back,
    // so its front at z = 5 stays dark.
    placeLight(sun, {0, 0, 10}, {0, 180, 0});
    frame({sun}, draws);
    EXPECT_LT(lit({0, 0, 5})[0], 1e-4f);
}

// A projection-plane quad whose making failed (none, or one without indices) is not drawn: the pass lights
// nothing, says so once, and lights again once the quad is back.
TEST_F(DeferredSceneTest, LightingWithoutItsQuadDrawsNothingAndSaysSoOnce)
{
    Mesh wall;
    wall.wall(5.0f, 10.0f);
    const std::vector<Draw> draws = {{keep(wall.build()), redRow}};
    placeCamera(camera, {}, {});
    Light* sun = keep(entCreateLightDirectional(20, 20, false, 0, 0));
    placeLight(sun, {0, 0, -5}, {});
    sun->intensity = 1.0f;
    // Four vertices and a coordinate attribute but no indices: the second kind of broken quad.
    Geometry* bare = keep(geomCreate(4, 1, {builtinVertexAttributes[VERTEX_ATTRIBUTE_COORDS]}));
    ASSERT_NE(bare, nullptr);
    // Restore puts the real quad back even when an assertion ends the test early, so later tests
    // keep a working lighting pass.
    struct Restore {
        Geometry* quad = deferredRenderer.projectionPlaneQuad;
        ~Restore() { deferredRenderer.projectionPlaneQuad = quad; }
    } restore;
    LogCapture log;
    // Two kinds of broken quad, two frames each: four unlit frames, yet the message must be logged
    // once.
    for (Geometry* broken : {static_cast<Geometry*>(nullptr), bare}) {
        deferredRenderer.projectionPlaneQuad = broken;
        for (int repeat = 0; repeat < 2; ++repeat) {
            frame({sun}, draws);
            EXPECT_EQ(lit({0, 0, 5})[0], 0.0f) << (broken ? "quad without indices" : "no quad");
        }
    }
    EXPECT_EQ(log.count("the projection-plane quad was not built"), 1) << log.text();
    // The quad is put back before the last frame, which must light the wall again, red above 0.9.
    deferredRenderer.projectionPlaneQuad = restore.quad;
    frame({sun}, draws);
    EXPECT_GT(lit({0, 0, 5})[0], 0.9f);
}

TEST_F(DeferredSceneTest, BoxOnAFloorUnderASpotLightCastsItsShadowWhereTheGeometrySays)
{
    const std::vector<Draw> draws = boxOnFloor();
    // A 90-degree spot at (1.5, 5, 0) aimed straight down; its shadow maps are made at kShadowSize
    // by the frame.
    Light* spot = keep(entCreateLightSpot(90.0f, true, kShadowSize, kShadowSize));
    spot->intensity = 3.0f;
    entSetLightRange(spot, 0.5f, 20.0f);
    placeLight(spot, {1.5f, 5, 0}, {90, 0, 0}); // straight down

    frame({spot}, draws);
    // The box's top edge at x = -0.5 throws its shadow on the floor out to x = 1.5 - 2 * 5 / 4 = -1.0.
    const auto shadowed = lit({-0.75f, 0, 0});
    const auto mirrored = lit({3.75f, 0, 0}); // as far from the light's axis, on the open side
    const auto beyond = lit({-1.6f, 0, 0});   // just past the shadow's far edge
    EXPECT_GT(mirrored[0], 0.2f);
    EXPECT_LT(shadowed[0], mirrored[0] * 0.3f) << "inside the shadow";
    EXPECT_GT(beyond[0], mirrored[0] * 0.75f) << "past the shadow the floor is lit again";
    EXPECT_GT(lit({0, 1, 0})[0], mirrored[0]) << "the box's top faces the light";

    // Without its shadow map the same light lights the shadow region.
    spot->castsShadows = false;
    frame({spot}, draws);
    EXPECT_GT(lit({-0.75f, 0, 0})[0], mirrored[0] * 0.75f);
}

// Points outside a spot light's cone get what they get without the light: the ambient light alone.
TEST_F(DeferredSceneTest, FloorOutsideASpotLightsConeStaysAtTheAmbientLight)
{
    Mesh floor;
    floor.floor(0.0f, 10.0f);
    const std::vector<Draw> draws = {{keep(floor.build()), greyRow}};
    placeCamera(camera, {0, 6, -6}, {45, 0, 0});
    const Vector3 below{0, 0, 0};
    const Vector3 aside{3, 0, 0}; // 31 degrees off the downward axis, within range, facing the light

    // A frame with no lights gives the ambient values each lit frame is compared with.
    frame({}, draws);
    const std::array<float, 4> ambient[2] = {lit(below), lit(aside)};
    ASSERT_TRUE(finite4(ambient[0]) && finite4(ambient[1]));

    // The cone is 30 degrees across, 15 either side of its axis; from 5 up, the aside point at 3
    // off the axis is atan(3 / 5), about 31 degrees, well outside. Aimed up, the point below lies
    // behind the light.
    Light* spot = keep(entCreateLightSpot(30.0f, false, 1, 1));
    spot->intensity = 3.0f;
    entSetLightRange(spot, 0.5f, 20.0f);
    struct Case {
        const char* what;
        Vector3 rotation;
        bool belowLit;
    };
    for (const Case c : {Case{"narrow, straight down", {90, 0, 0}, true}, Case{"aimed up", {-90, 0, 0}, false}}) {
        SCOPED_TRACE(c.what);
        placeLight(spot, {0, 5, 0}, c.rotation);
        frame({spot}, draws);
        const auto underneath = lit(below);
        if (c.belowLit)
            EXPECT_GT(underneath[0], ambient[0][0] + 0.2f) << "inside the cone";
        else
            for (int channel = 0; channel < 3; ++channel)
                EXPECT_NEAR(underneath[channel], ambient[0][channel], 1e-3f) << "behind the light";
        const auto outside = lit(aside);
        // Outside or behind the cone, each channel must equal the no-light frame within 1e-3: the
        // light adds nothing there.
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR(outside[channel], ambient[1][channel], 1e-3f) << "outside the cone";
    }
}

TEST_F(DeferredSceneTest, ShadowCastingPointLightLightsLikeAnyPointLightAndShadowsThroughItsFaces)
{
    const std::vector<Draw> draws = boxOnFloor();
    // Two point lights alike but for shadows, both 5 above the floor at x = 1.5, where the spot of
    // the shadow test stood, so the box's shadow falls at the same place.
    Light* plain = keep(entCreateLightPoint(20.0f, false, 1, 1));
    Light* casting = keep(entCreateLightPoint(20.0f, true, kShadowSize, kShadowSize));
    for (Light* light : {plain, casting}) {
        light->intensity = 3.0f;
        entSetLightRange(light, 0.1f, 20.0f);
        placeLight(light, {1.5f, 5, 0}, {});
    }
    ASSERT_FALSE(casting->enabled) << "the factory leaves a casting point light disabled";

    frame({plain}, draws);
    const auto open = lit({3.75f, 0, 0});
    const auto region = lit({-0.75f, 0, 0});
    EXPECT_GT(open[0], 0.1f);
    EXPECT_NEAR(region[0], open[0], open[0] * 0.25f) << "no shadow from a point light without one";

    frame({casting}, draws);
    // The casting light takes one point record followed by six spot records, one per cube face;
    // record 0 names record 1 as its first face, and each face record carries the spot,
    // casts-shadows and shadow-face flags.
    ASSERT_EQ(frameLights.size(), 7u) << "the point light and its six shadow faces";
    EXPECT_EQ(deferredLightRecord(0)->flags, LIGHT_FLAG_POINT);
    EXPECT_EQ(deferredLightRecord(0)->firstFaceRecord, 1);
    EXPECT_EQ(deferredLightRecord(3)->flags, LIGHT_FLAG_SPOT | LIGHT_FLAG_CASTS_SHADOWS | LIGHT_FLAG_SHADOW_FACE);
    // Through its faces the casting light must light open floor within 5% of the plain light,
    // while the plain light lit the box's shadow region within 25% of open floor.
    EXPECT_NEAR(lit({3.75f, 0, 0})[0], open[0], open[0] * 0.05f) << "lit like the plain point light";
    EXPECT_LT(lit({-0.75f, 0, 0})[0], open[0] * 0.3f) << "the box's shadow, cast through the faces";
}

TEST_F(DeferredSceneTest, AreaAndSpotLightsWithProjectorLightTheWall)
{
    Mesh wall;
    wall.wall(5.0f, 10.0f);
    const std::vector<Draw> draws = {{keep(wall.build()), greyRow}};
    placeCamera(camera, {}, {});
    // An area light is a spot with area set; its 2 x 2 rectangle at z = 3 faces the wall at z = 5,
    // 2 away, so the wall is brightest straight in front.
    Light* area = keep(entCreateLightSpot(170.0f, false, 1, 1));
    area->area = true;
    area->dimensions[0] = area->dimensions[1] = 2.0f;
    area->intensity = 2.0f;
    entSetLightRange(area, 0.1f, 30.0f);
    placeLight(area, {0, 0, 3}, {});
    frame({area}, draws);
    const auto centre = lit({0, 0, 5});
    const auto side = lit({3, 0, 5});
    EXPECT_GT(centre[0], 0.05f);
    EXPECT_GT(centre[0], side[0]) << "brightest in front of the rectangle";

    // A projector multiplies the light by its image: a black one puts the light out.
    Texture* black = txtCreateNamed("projector", TEXTURE_TYPE_2D, 4, 4, IMAGE_TYPE_RGBA8);
    Light* spot = keep(entCreateLightSpot(60.0f, false, 1, 1));
    spot->intensity = 2.0f;
    entSetLightRange(spot, 0.1f, 30.0f);
    placeLight(spot, {0, 0, 0}, {});
    frame({spot}, draws);
    EXPECT_GT(lit({0, 0, 5})[0], 0.05f);
    // Same spot and wall in both frames; only the projector changes, and the wall must then fall
    // below 1e-4.
    spot->projector = black;
    frame({spot}, draws);
    EXPECT_LT(lit({0, 0, 5})[0], 1e-4f);
    txtDestroy(black);
}

TEST_F(DeferredSceneTest, EnvironmentMapLightsSurfacesAndFillsTheBackground)
{
    Mesh wall;
    wall.wall(5.0f, 1.0f); // leaves most of the view empty
    const std::vector<Draw> draws = {{keep(wall.build()), redRow}};
    placeCamera(camera, {}, {});

    projtest::ScopedProject project;
    // A 1 x 1 cube with all six faces filled white, registered under "sky" so renderFrame finds it
    // by name.
    Texture* sky = txtCreate(TEXTURE_TYPE_CUBE, 1, 1, IMAGE_TYPE_RGBA8);
    for (int face = 0; face < 6; ++face)
        std::memset(sky->images[face]->levels[0], 255, 4);
    txtSetupForGL(sky);
    project.store.add_envmap("sky", sky);

    // A white sky at intensity 0.5 gives background red about 0.5, with alpha 0 where no surface
    // was drawn.
    frame({}, draws, "sky", 0.5f);
    const auto surface = lit({0, 0, 5});
    EXPECT_GT(surface[0], 0.3f) << "the white sky lights the red wall";
    EXPECT_LT(surface[1], surface[0] * 0.25f);
    const auto background = texel(deferredRenderer.txtDeferredGlobalShadows, 10, 10);
    EXPECT_NEAR(background[0], 0.5f, 0.01f) << "the sky at half intensity";
    EXPECT_EQ(background[3], 0.0f) << "no surface";

    // A name that matches no resource: the frame's variant leaves the environment out, and the full program
    // samples the black fallback cube; black either way.
    frame({}, draws, "no such sky", 1.0f);
    EXPECT_EQ(texel(deferredRenderer.txtDeferredGlobalShadows, 10, 10)[0], 0.0f);
    // With variants on, the program drawn is not the full one; with them off it is the full one,
    // which binds the fallback cube on the unit its sEnviromentMap uniform holds.
    EXPECT_NE(deferredLightingProgramInUse(), deferredRenderer.lightingProgram);
    deferredLightingUseVariants = false;
    frame({}, draws, "no such sky", 1.0f);
    deferredLightingUseVariants = true;
    EXPECT_EQ(deferredLightingProgramInUse(), deferredRenderer.lightingProgram);
    EXPECT_EQ(texel(deferredRenderer.txtDeferredGlobalShadows, 10, 10)[0], 0.0f);
    ASSERT_NE(deferredRenderer.envMapFallback, nullptr);
    EXPECT_EQ(deferredRenderer.envMapFallback->name, "EnvMapFallback");
    // The unit comes from the uniform's stored value; the cube binding of that unit is queried,
    // and unit 0 is made active again so later texture calls are unaffected.
    const GLint unit =
        static_cast<const int*>(deferredRenderer.lightingProgram->uniforms.at("sEnviromentMap")->value)[0];
    GLint bound = 0;
    glActiveTexture(GLenum(GLuint(GL_TEXTURE0) + GLuint(unit)));
    glGetIntegerv(GL_TEXTURE_BINDING_CUBE_MAP, &bound);
    glActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(GLuint(bound), deferredRenderer.envMapFallback->glId);
    txtDestroy(sky);
}

TEST_F(DeferredSceneTest, EveryTargetIsFiniteAfterAFrameWithEveryKindOfLight)
{
    Mesh scene;
    scene.floor(0.0f, 10.0f);
    scene.box({0, 0.5f, 0}, 0.5f);
    scene.box({2, 0.01f, 1}, 0.01f); // tiny and grazing
    const std::vector<Draw> draws = {{keep(scene.build()), greyRow}};
    placeCamera(camera, {0, 6, -6}, {45, 0, 0});

    Light* sun = keep(entCreateLightDirectional(20, 20, true, kShadowSize, kShadowSize));
    entSetLightRange(sun, 0.1f, 50.0f);
    placeLight(sun, {0, 10, 0}, {90, 0, 0});
    Light* spot = keep(entCreateLightSpot(40.0f, true, kShadowSize, kShadowSize));
    entSetLightRange(spot, 0.1f, 30.0f);
    placeLight(spot, {-2, 4, -2}, {60, 30, 0});
    Light* point = keep(entCreateLightPoint(15.0f, true, kShadowSize, kShadowSize));
    placeLight(point, {0, 0.0f, 0}, {}); // inside the box, on the floor
    Light* area = keep(entCreateLightSpot(170.0f, false, 1, 1));
    area->area = true;
    area->dimensions[0] = 3.0f;
    area->dimensions[1] = 0.0f; // degenerate rectangle
    placeLight(area, {0, 0.001f, 0}, {90, 0, 0});
    for (Light* light : {sun, spot, point, area})
        light->intensity = 2.0f;

    frame({sun, spot, point, area}, draws);
    // Ten records: one each for the sun, the spot and the area light, and the point light's own
    // plus its six faces.
    EXPECT_EQ(frameLights.size(), 10u);
    const Texture* targets[] = {deferredRenderer.txtDeferredGlobalShadows,
                                deferredRenderer.txtDeferredColor[deferredRenderer.historyIndex],
                                    deferredRenderer.txtDeferredEmissive};
    // Every channel of the lit, colour and emissive targets must be finite; a single NaN or
    // infinity fails the target, named in the message.
    for (const Texture* t : targets) {
        std::vector<float> pixels(size_t(kWidth) * kHeight * 4);
        glGetTextureImage(t->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(pixels.size() * 4), pixels.data());
        size_t bad = 0;
        for (float v : pixels)
            bad += std::isfinite(v) ? 0 : 1;
        EXPECT_EQ(bad, 0u) << t->name;
    }
    std::vector<float> depth(size_t(kWidth) * kHeight);
    glGetTextureImage(deferredRenderer.txtDeferredDepth[deferredRenderer.historyIndex]->glId, 0, GL_DEPTH_COMPONENT,
                      GL_FLOAT,
                      GLsizei(depth.size() * 4), depth.data());
    EXPECT_TRUE(std::all_of(depth.begin(), depth.end(), [](float d) { return std::isfinite(d); }));
    EXPECT_TRUE(finite4(lit({0, 0, 0})));
}

TEST_F(DeferredSceneTest, LightCountUniformIsThePackedCount)
{
    Mesh wall;
    wall.wall(5.0f, 10.0f);
    const std::vector<Draw> draws = {{keep(wall.build()), greyRow}};
    placeCamera(camera, {}, {});
    Light* on = keep(entCreateLightSpot(60.0f, false, 1, 1));
    Light* off = keep(entCreateLightSpot(60.0f, false, 1, 1));
    // The disabled, non-shadowing light gets no record and the enabled one listed twice is packed
    // twice, so the count uniform must read 2.
    off->enabled = false;
    frame({on, off, on}, draws);
    const ShaderProgram* drawn = deferredLightingProgramInUse();
    ASSERT_NE(drawn, nullptr);
    GLint count = -1;
    // Read from the program actually drawn, which may be a variant rather than the full program.
    glGetUniformiv(drawn->glProgramId, drawn->uniforms.at("g_lights_num")->location, &count);
    EXPECT_EQ(count, 2);
}

// ---- Light and material records ----

// The bytes a record must hold, written field by field at the layout's offsets.
struct RecordBytes {
    // Zero-filled, so any offset the layout leaves unset must also be zero in the renderer's
    // record.
    std::vector<uint8_t> bytes;
    explicit RecordBytes(size_t size) : bytes(size, 0) {}
    // f, i and m copy a float, a 32-bit int or a 16-float matrix to a byte offset through memcpy,
    // whatever its alignment.
    void f(size_t offset, float v) { std::memcpy(&bytes[offset], &v, 4); }
    void i(size_t offset, int32_t v) { std::memcpy(&bytes[offset], &v, 4); }
    void m(size_t offset, const Matrix& v) { std::memcpy(&bytes[offset], v.m, 64); }
};

// Reads size bytes of a buffer back from the GPU, starting at offset, to compare with the host
// copy.
std::vector<uint8_t> gpuBytes(const BufferObject* buffer, size_t offset, size_t size)
{
    std::vector<uint8_t> out(size);
    glGetNamedBufferSubData(buffer->glId, GLintptr(offset), GLsizeiptr(size), out.data());
    return out;
}

// What the layout says a light's record holds, from the light's own fields.
RecordBytes expectedLight(const Light* light, int32_t flags, std::vector<int32_t> shadowIndices, int32_t projector,
                          bool allCascades)
{
    // A light record is 736 bytes: colour at 0, the normalised third world column at 16, the
    // translation at 32, the second column at 48 and the first at 64, dimensions at 80, scalars
    // from 96, shadow indices at 128, splits at 144, view at 160, four shadow matrices from 224
    // and four products from 480 (480 + 4 * 64 = 736).
    RecordBytes r(736);
    const float* w = light->world.m;
    for (int k = 0; k < 4; ++k)
        r.f(k * 4, light->color[k]);
    const Vector3 d = Vector3{w[2], w[6], w[10]}.Normalized();
    r.f(16, d.x), r.f(20, d.y), r.f(24, d.z);
    r.f(32, w[3]), r.f(36, w[7]), r.f(40, w[11]);
    r.f(48, w[1]), r.f(52, w[5]), r.f(56, w[9]);
    r.f(64, w[0]), r.f(68, w[4]), r.f(72, w[8]);
    r.f(80, light->dimensions[0]), r.f(84, light->dimensions[1]);
    r.f(96, light->intensity);
    r.f(100, light->farPlane);
    // A point light's record uses a 90-degree cone whatever its fov, so it holds cos(45 degrees) =
    // sqrt(0.5), which the record test checks on the point light.
    const float fov = light->lightType == LIGHT_TYPE_POINT ? 90.0f : light->fov;
    r.f(104, std::cos(fov / 180.0f * float(M_PI) * 0.5f));
    r.f(108, light->roughnessModifier);
    r.i(112, light->area ? 1 : 0);
    r.i(116, flags);
    r.i(120, projector);
    // Shadow indices fill from offset 128, one int per map; unused entries stay zero.
    for (size_t c = 0; c < shadowIndices.size(); ++c)
        r.i(128 + c * 4, shadowIndices[c]);
    // Split distances are written only for shadow-casting directional lights; every other record
    // keeps zeros there.
    if (light->castsShadows && light->lightType == LIGHT_TYPE_DIRECTIONAL)
        for (int c = 0; c < 4; ++c)
            r.f(144 + c * 4, light->splitDistances[c]);
    r.m(160, light->view);
    // Cascaded suns fill all four matrix pairs; other lights only the first, leaving the rest
    // zero.
    for (int c = 0; c < (allCascades ? 4 : 1); ++c) {
        r.m(224 + c * 64, light->shadowMatrices[c]);
        Matrix mv;
        // The matrix stored from 480 on is the view multiplied by that cascade's shadow matrix, in
        // MultiplyTo's order.
        light->view.MultiplyTo(light->shadowMatrices[c], mv);
        r.m(480 + c * 64, mv);
    }
    return r;
}

class DeferredRecordsTest : public DeferredTest {
protected:
    // Gives each light values derived from seed, so no two records are alike, and every cascade a
    // shadow matrix of its own scale, so a cascade written in the wrong slot shows.
    Light* make(Light* light, float seed)
    {
        keep(light);
        light->color[0] = 0.5f + seed;
        light->color[1] = 0.25f;
        light->color[2] = seed;
        light->color[3] = 1.0f;
        light->intensity = 2.0f + seed;
        light->roughnessModifier = 0.75f;
        light->dimensions[0] = 1.5f;
        light->dimensions[1] = 0.5f + seed;
        light->farPlane = 40.0f + seed;
        placeLight(light, {seed, 2.0f, -seed}, {10.0f * seed, 30.0f, 5.0f});
        for (int c = 0; c < LIGHT_MAX_CASCADES; ++c)
            light->shadowMatrices[c] = Matrix::Scale(1.0f + float(c) + seed, 2.0f, 0.5f);
        return light;
    }
};

TEST_F(DeferredRecordsTest, LightRecordsAreByteExactForATableOfLights)
{
    Light* sun4 = make(entCreateLightDirectional(10, 10, true, 64, 64), 1.0f);
    sun4->cascadeCount = 4;
    const float splits4[4] = {5, 10, 20, 40};
    std::memcpy(sun4->splitDistances, splits4, sizeof splits4);
    Light* sun2 = make(entCreateLightDirectional(10, 10, true, 64, 64), 2.0f);
    sun2->cascadeCount = 2;
    sun2->splitDistances[0] = 7.0f;
    sun2->splitDistances[1] = 9.0f;
    Light* volumetric = make(entCreateLightSpot(60.0f, false, 1, 1), 3.0f);
    volumetric->volumetric = true;
    Light* point = make(entCreateLightPoint(30.0f, false, 1, 1), 4.0f);
    Light* face = make(entCreateLightSpot(90.0f, true, 64, 64), 5.0f);
    face->enabled = false;
    Light* dark = make(entCreateLightSpot(45.0f, false, 1, 1), 6.0f);
    dark->enabled = false;
    Texture* slide = txtCreateNamed("slide", TEXTURE_TYPE_2D, 2, 2, IMAGE_TYPE_RGBA8);
    Light* projecting = make(entCreateLightSpot(50.0f, false, 1, 1), 7.0f);
    projecting->projector = slide;
    projecting->area = true;

    // Seven lights in one call: dark is disabled and casts no shadow, so six records come out, in
    // input order.
    deferredUpdateLights({sun4, sun2, volumetric, point, face, dark, projecting});

    struct Case {
        const char* name;
        Light* light;
        RecordBytes expected;
    };
    // Shadow indices run on from light to light: the four-cascade sun takes 0-3, the two-cascade
    // sun 4 and 5, the disabled casting spot 6. The projector field is expected to hold 7 for the
    // projecting spot.
    const Case cases[] = {
        {"directional, 4 cascades", sun4, expectedLight(sun4, 0x01 | 0x08, {0, 1, 2, 3}, 0, true)},
        {"directional, 2 cascades", sun2, expectedLight(sun2, 0x01 | 0x08, {4, 5}, 0, true)},
        {"volumetric spot", volumetric, expectedLight(volumetric, 0x82 | 0x40, {}, 0, false)},
        {"point without shadows", point, expectedLight(point, 0x88, {}, 0, false)},
        {"disabled casting spot", face, expectedLight(face, 0x82 | 0x08, {6}, 0, false)},
        {"area spot with projector", projecting, expectedLight(projecting, 0x82 | 0x10 | 0x20, {}, 7, false)},
    };
    ASSERT_EQ(frameLights.size(), std::size(cases)) << "the disabled, non-casting light takes no record";
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(frameLights[i], c.light) << c.name;
        const auto* host = reinterpret_cast<const uint8_t*>(deferredLightRecord(int(i)));
        // Host and GPU copies must both match, so the upload places record i at byte i * 736.
        EXPECT_EQ(std::vector<uint8_t>(host, host + 736), c.expected.bytes) << c.name;
        EXPECT_EQ(gpuBytes(deferredRenderer.lightPropertiesBuffer, i * 736, 736), c.expected.bytes) << c.name
            << " (GPU)";
    }
    EXPECT_NEAR(deferredLightRecord(3)->cosHalfFov, std::sqrt(0.5f), 1e-6f);
    txtDestroy(slide);
}

// The cut is said once while it lasts (every frame packs the lights again), again when it changes, and again
// when it comes back after a frame without it.
TEST_F(DeferredRecordsTest, MoreThanSixteenLightsAreCutWithAWarning)
{
    // 21 spot lights; the first twenty give four more than the 16 records.
    std::vector<Light*> many;
    for (int i = 0; i < 21; ++i)
        many.push_back(make(entCreateLightSpot(60.0f, false, 1, 1), float(i)));
    const std::vector<Light*> twenty(many.begin(), many.begin() + 20);
    LogCapture log;
    // Three frames of the same cut log a single warning naming the 4 left out.
    for (int frame = 0; frame < 3; ++frame)
        deferredUpdateLights(twenty);
    ASSERT_EQ(frameLights.size(), 16u);
    EXPECT_EQ(frameLights[15], many[15]);
    EXPECT_EQ(log.count("more lights are left out"), 1);
    EXPECT_TRUE(log.contains("4 more lights are left out"));
    EXPECT_EQ(deferredLightRecord(16), nullptr);
    // Raising the cut to five logs once more over two frames; a frame of three lights clears it,
    // so the next cut of five is logged again.
    deferredUpdateLights(many);
    deferredUpdateLights(many);
    EXPECT_EQ(log.count("5 more lights are left out"), 1) << "a changed cut is said again, once";
    deferredUpdateLights(std::vector<Light*>(many.begin(), many.begin() + 3));
    deferredUpdateLights(many);
    EXPECT_EQ(log.count("5 more lights are left out"), 2) << "said again after a frame without it";

    // A shadow-casting point light needs seven records; without room it still lights, without shadow.
    Light* point = make(entCreateLightPoint(30.0f, true, 64, 64), 1.0f);
    point->name = "crowded point";
    // Twelve spots and a casting point light needing seven records make 12 + 7 = 19, over 16; the
    // point light takes one record with no faces (firstFaceRecord 0), and the warning naming it is
    // logged once over three frames.
    std::vector<Light*> crowded(many.begin(), many.begin() + 12);
    crowded.push_back(point);
    LogCapture pointLog;
    for (int frame = 0; frame < 3; ++frame)
        deferredUpdateLights(crowded);
    ASSERT_EQ(frameLights.size(), 13u);
    EXPECT_EQ(frameLights[12], point);
    EXPECT_EQ(deferredLightRecord(12)->flags, LIGHT_FLAG_POINT);
    EXPECT_EQ(deferredLightRecord(12)->firstFaceRecord, 0);
    EXPECT_EQ(pointLog.count("Point light crowded point lights without shadow"), 1);
}

TEST_F(DeferredRecordsTest, ShadowMapsPastTheSamplerArrayAreNotBoundOntoOtherUnits)
{
    // Three four-cascade suns need twelve maps; the array has eight.
    std::vector<Light*> suns;
    // Three four-cascade suns take indices 0 to 11, so the third sun holds 8-11 and its last index
    // is 11.
    for (int i = 0; i < 3; ++i) {
        Light* sun = make(entCreateLightDirectional(10, 10, true, 64, 64), float(i));
        sun->cascadeCount = 4;
        sun->name = "sun " + std::to_string(i);
        suns.push_back(sun);
    }
    LogCapture log;
    deferredUpdateLights(suns);
    EXPECT_EQ(deferredLightRecord(2)->shadowmapIndex[3], 11);

    // A program that reads every element of the compare array (the lighting pass samples its own array texture).
    std::string fragment = "#version 430\nuniform sampler2DShadow LightShadowmapCmpSamplers[8];\nout vec4 o;\n"
                           "void main() {\n    float s = 0.0;\n";
    // One lookup per element, up to kLightShadowmapSlots, which must equal the 8 declared in the
    // string for the array-size check below.
    for (int k = 0; k < kLightShadowmapSlots; ++k)
        fragment += "    s += texture(LightShadowmapCmpSamplers[" + std::to_string(k) + "], vec3(0.5));\n";
    fragment += "    o = vec4(s);\n}\n";
    ShaderProgram* program = shaderBuildProgramFromStrings(
        "shadow slots", "#version 430\nvoid main() { gl_Position = vec4(0.0); }\n", fragment, {});
    ASSERT_TRUE(shaderUseProgram(program));
    const ShaderUniform* array = program->uniforms.at("LightShadowmapCmpSamplers");
    // The array's first unit is read from the uniform's stored value; element k sits on unit first
    // + k.
    const int first = static_cast<const int*>(array->value)[0];
    ASSERT_EQ(array->arraySize, kLightShadowmapSlots);
    // Mark the units right after the array, where index 8 and on would land.
    GLuint marker = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &marker);
    glTextureStorage2D(marker, 1, GL_RGBA8, 1, 1);
    // Units first + 8 to first + 11 get a marker texture; they must still hold it after binding,
    // so maps 8 to 11 are dropped rather than spilled onto those units.
    for (int k = 0; k < 4; ++k)
        glBindTextureUnit(GLuint(first + kLightShadowmapSlots + k), marker);

    for (int frame = 0; frame < 3; ++frame) {
        deferredUpdateLights(suns);
        deferredBindLightSamplers(program);
    }
    // The warning comes from the packing, once over three frames, and names the sun whose maps are
    // cut; the binds add no message of their own.
    EXPECT_EQ(log.count("Lights have 12 shadow maps this frame and 8 can be bound: the maps of sun 2 past those are "
                        "not bound"),
              1)
        << log.text();
    EXPECT_FALSE(log.contains("past the 8 of")) << "the packing said it; each bind does not";
    for (int k = 0; k < 4; ++k) {
        GLint bound = 0;
        glGetIntegeri_v(GL_TEXTURE_BINDING_2D, GLuint(first + kLightShadowmapSlots + k), &bound);
        EXPECT_EQ(GLuint(bound), marker) << "unit " << first + kLightShadowmapSlots + k << " keeps its texture";
    }
    // The comparison sampler must sit on the array's first unit.
    GLint sampler = 0;
    glGetIntegeri_v(GL_SAMPLER_BINDING, GLuint(first), &sampler);
    EXPECT_EQ(GLuint(sampler), deferredRenderer.shadowCompareSampler);
    // Unbinds all twelve units the test touched, so later tests start without these bindings.
    for (int k = 0; k < 12; ++k)
        glBindTextureUnit(GLuint(first + k), 0);
    glDeleteTextures(1, &marker);
    shaderUseProgram(nullptr);
    shaderDeleteProgram(program);
}

// Rows are 80 bytes each; the row's bytes are copied from the GPU into the struct.
MaterialPropertiesGPU readMaterial(int row)
{
    MaterialPropertiesGPU g{};
    glGetNamedBufferSubData(deferredRenderer.materialPropertiesBuffer->glId, GLintptr(row) * 80, 80, &g);
    return g;
}

TEST_F(DeferredRecordsTest, MaterialRecordsAreByteExact)
{
    // 0xAB in every byte marks bytes the upload does not write.
    const GLubyte fill = 0xAB;
    glClearNamedBufferData(deferredRenderer.materialPropertiesBuffer->glId, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_BYTE,
                           &fill);
    resetMaterialTable();
    deferredUpdateMaterials();
    // The default row: diffuse 1 at 0-8, roughness 0.5 at 28, factors of 1 at 36-48, texture
    // indices -1 (no texture) at 60-72, flags 256 | 512 at 76, everything else zero.
    RecordBytes defaults(80);
    for (size_t offset : {0u, 4u, 8u})
        defaults.f(offset, 1.0f);
    defaults.f(28, 0.5f);  // roughness
    defaults.f(36, 1.0f);  // normal factor
    defaults.f(40, 1.0f);  // emissive factor
    defaults.f(44, 1.0f);  // temporal accumulation factor
    defaults.f(48, 1.0f);  // triplanar mapping scale
    for (size_t offset : {60u, 64u, 68u, 72u})
        defaults.i(offset, -1);
    defaults.i(76, 256 | 512);
    EXPECT_EQ(gpuBytes(deferredRenderer.materialPropertiesBuffer, 0, 80), defaults.bytes);
    EXPECT_EQ(gpuBytes(deferredRenderer.materialPropertiesBuffer, 80, 4), std::vector<uint8_t>(4, 0xAB))
        << "only used rows upload";

    struct Case {
        const char* name;
        void (*set)(MaterialProperties&);
        uint32_t flags;
    };
    // Each case sets one property on a row whose shadow-cast and shadow-receive bits were cleared,
    // so its flags show that property's bit alone; an invisible material sets no bit.
    const Case cases[] = {
        {"reflective", [](MaterialProperties& m) { m.reflective = true; }, 1},
        {"raytrace", [](MaterialProperties& m) { m.flagBit2 = true; }, 2},
        {"reflect", [](MaterialProperties& m) { m.flagBit4 = true; }, 4},
        {"ssr", [](MaterialProperties& m) { m.ssr = true; }, 8},
        {"voxelize", [](MaterialProperties& m) { m.flagBit16 = true; }, 16},
        {"transparency", [](MaterialProperties& m) { m.transparency = 0.001f; }, 32},
        {"doublesided", [](MaterialProperties& m) { m.doublesided = true; }, 64},
        {"flat", [](MaterialProperties& m) { m.flat = true; }, 128},
        {"shadow cast", [](MaterialProperties& m) { m.flagBit256 = true; }, 256},
        {"shadow receive", [](MaterialProperties& m) { m.flagBit512 = true; }, 512},
        {"triplanar", [](MaterialProperties& m) { m.textureMappingMode = 1; }, 1024},
        {"invisible", [](MaterialProperties& m) { m.visible = false; }, 0},
    };
    resetMaterialTable();
    for (const Case& c : cases) {
        MaterialProperties m;
        m.flagBit256 = m.flagBit512 = false;
        c.set(m);
        ASSERT_GT(materialTableAppend(m), 0);
    }
    // Default flags are kept here, so the transparency of 0.7 adds 32 to 256 | 512.
    MaterialProperties values;
    const float diffuse[3] = {0.1f, 0.2f, 0.3f}, emissive[3] = {0.4f, 0.5f, 0.6f};
    std::memcpy(values.diffuse, diffuse, 12);
    std::memcpy(values.emissive, emissive, 12);
    values.transparency = 0.7f;
    values.roughness = 0.8f;
    values.reserved = 0.9f;
    values.metalness = 1.1f;
    values.normalFactor = 1.2f;
    values.shadowmapBias = 1.3f;
    values.emissiveFactor = 1.4f;
    values.temporalAccumulationFactor = 1.5f;
    values.triplanarMappingScale = 1.6f;
    const int valuesRow = materialTableAppend(values);
    deferredUpdateMaterials();
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(readMaterial(int(i) + 1).flags, cases[i].flags) << cases[i].name;

    RecordBytes expected(80);
    // Floats in record order: diffuse, transparency, emissive, roughness, reserved, normal factor,
    // emissive factor, temporal accumulation, triplanar scale, shadow-map bias, metalness.
    const float floats[15] = {0.1f, 0.2f, 0.3f, 0.7f, 0.4f, 0.5f, 0.6f, 0.8f, 0.9f, 1.2f, 1.4f, 1.5f, 1.6f, 1.3f, 1.1f};
    for (size_t k = 0; k < 15; ++k)
        expected.f(k * 4, floats[k]);
    for (size_t offset : {60u, 64u, 68u, 72u})
        expected.i(offset, -1);
    expected.i(76, 32 | 256 | 512);
    EXPECT_EQ(gpuBytes(deferredRenderer.materialPropertiesBuffer, size_t(valuesRow) * 80, 80), expected.bytes);
}

TEST_F(DeferredRecordsTest, MaterialTexturesAreNumberedOncePerTextureAndView)
{
    // withView has an sRGB view besides its plain texture, so it can be numbered twice.
    Texture* withView = txtCreateNamed("with view", TEXTURE_TYPE_2D, 2, 2, IMAGE_TYPE_RGBA8);
    txtCreateSRGBView(withView);
    ASSERT_NE(withView->srgbViewId, 0u);
    Texture* plain = txtCreateNamed("plain", TEXTURE_TYPE_2D, 2, 2, IMAGE_TYPE_RGBA8);

    resetMaterialTable();
    MaterialProperties a;
    a.albedoTexture = withView;
    a.emissiveTexture = plain;
    MaterialProperties b;
    b.normalTexture = withView;
    b.albedoTexture = plain;
    b.metallicRoughnessTexture = plain;
    const int rowA = materialTableAppend(a);
    const int rowB = materialTableAppend(b);
    deferredUpdateMaterials();

    EXPECT_EQ(materialTextureKeys.size(), 3u) << "the view-bearing texture twice (with and without view), plain once";
    // Keys pair a texture with whether it is read through its sRGB view: albedo uses the view and
    // the normal slot does not, so withView gets two indices; a null texture maps to -1 either
    // way.
    const int albedoA = materialTextureIndex.at({withView, true});
    const int normalB = materialTextureIndex.at({withView, false});
    const int plainIndex = materialTextureIndex.at({plain, false});
    EXPECT_NE(albedoA, normalB);
    EXPECT_EQ(materialTextureIndex.at({nullptr, false}), -1);
    EXPECT_EQ(materialTextureIndex.at({nullptr, true}), -1);

    const MaterialPropertiesGPU ga = readMaterial(rowA);
    const MaterialPropertiesGPU gb = readMaterial(rowB);
    EXPECT_EQ(ga.albedoSampler, albedoA);
    EXPECT_EQ(ga.emissiveSampler, plainIndex);
    EXPECT_EQ(ga.normalSampler, -1);
    EXPECT_EQ(gb.albedoSampler, plainIndex);
    EXPECT_EQ(gb.normalSampler, normalB);
    EXPECT_EQ(gb.metallicRoughnessSampler, plainIndex);

    // Binding puts index k on unit first + k of material_textures: the albedo's unit holds the
    // sRGB view, the normal's the plain texture.
    ShaderProgram* program = flat->getProgram(Renderer::PASS_DEFERRED);
    ASSERT_TRUE(shaderUseProgram(program));
    deferredBindMaterialTextures(program);
    const int first = static_cast<const int*>(program->uniforms.at("material_textures")->value)[0];
    GLint bound = 0;
    glGetIntegeri_v(GL_TEXTURE_BINDING_2D, GLuint(first + albedoA), &bound);
    EXPECT_EQ(GLuint(bound), withView->srgbViewId) << "the albedo is read through its sRGB view";
    glGetIntegeri_v(GL_TEXTURE_BINDING_2D, GLuint(first + normalB), &bound);
    EXPECT_EQ(GLuint(bound), withView->glId);
    // Unbinds the three units used, so later tests start clean.
    for (int k = 0; k < 3; ++k)
        glBindTextureUnit(GLuint(first + k), 0);
    txtDestroy(withView);
    txtDestroy(plain);
}

// A texture of one level (what the texture generators make) is sampled plainly; a texture with a mip chain gets
// trilinear and anisotropic filtering.
TEST_F(DeferredRecordsTest, MaterialTextureSamplerFollowsTheMipChain)
{
    // single keeps the one level it is made with; chain gets a mip chain from txtGenerateMipMaps.
    Texture* single = txtCreateNamed("single level", TEXTURE_TYPE_2D, 4, 4, IMAGE_TYPE_RGBA8);
    Texture* chain = txtCreate(TEXTURE_TYPE_2D, 4, 4, IMAGE_TYPE_RGBA8);
    ASSERT_TRUE(txtGenerateMipMaps(chain));
    resetMaterialTable();
    MaterialProperties m;
    m.albedoTexture = single;
    m.emissiveTexture = chain;
    materialTableAppend(m);
    deferredUpdateMaterials();
    ShaderProgram* program = flat->getProgram(Renderer::PASS_DEFERRED);
    ASSERT_TRUE(shaderUseProgram(program));
    deferredBindMaterialTextures(program);
    const int first = static_cast<const int*>(program->uniforms.at("material_textures")->value)[0];

    const struct {
        Texture* texture;
        GLenum minFilter;
        float anisotropy;
    } cases[] = {{single, GL_LINEAR, 1.0f}, {chain, GL_LINEAR_MIPMAP_LINEAR, 4.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.texture == single ? "single level" : "mip chain");
        // The sampler on each texture's unit decides its filtering: one level gives GL_LINEAR with
        // anisotropy 1, a chain GL_LINEAR_MIPMAP_LINEAR with anisotropy 4.
        const GLuint unit = GLuint(first + materialTextureIndex.at({c.texture, false}));
        GLint sampler = 0;
        glGetIntegeri_v(GL_SAMPLER_BINDING, unit, &sampler);
        ASSERT_NE(sampler, 0);
        GLint minFilter = 0;
        glGetSamplerParameteriv(GLuint(sampler), GL_TEXTURE_MIN_FILTER, &minFilter);
        GLfloat anisotropy = 0.0f;
        glGetSamplerParameterfv(GLuint(sampler), GL_TEXTURE_MAX_ANISOTROPY_EXT, &anisotropy);
        EXPECT_EQ(GLenum(minFilter), c.minFilter);
        EXPECT_FLOAT_EQ(anisotropy, c.anisotropy);
        glBindSampler(unit, 0);
        glBindTextureUnit(unit, 0);
    }
    txtDestroy(single);
    txtDestroy(chain);
}

TEST_F(DeferredRecordsTest, FullMaterialTableRefusesRowsAndExtraTexturesAreNotBound)
{
    resetMaterialTable();
    LogCapture log;
    int last = 0;
    // After a reset the default row is taken, so the appends fill rows 1 to kMaterialTableSize -
    // 1; any later append returns -1, with one warning for all of them.
    for (int i = 1; i < kMaterialTableSize; ++i)
        last = materialTableAppend(MaterialProperties{});
    EXPECT_EQ(last, kMaterialTableSize - 1);
    EXPECT_EQ(materialTableAppend(MaterialProperties{}), -1);
    EXPECT_EQ(materialTableAppend(MaterialProperties{}), -1);
    EXPECT_EQ(materialCount, kMaterialTableSize);
    EXPECT_EQ(log.count("Material table full"), 1);
    materialCount = kMaterialTableSize + 40; // a renderer that wrote past the table by hand
    // The update clamps materialCount back to the table size and logs the excess.
    deferredUpdateMaterials();
    EXPECT_EQ(materialCount, kMaterialTableSize);
    EXPECT_TRUE(log.contains("exceeds the 512-row table"));

    // Twenty textures for a sixteen-slot array: the last four are skipped, not bound onto the next uniform's units.
    resetMaterialTable();
    std::vector<Texture*> textures;
    // Twenty rows, each with its own emissive texture, give twenty texture indices for the 16
    // units of material_textures.
    for (int i = 0; i < 20; ++i) {
        textures.push_back(txtCreateNamed("t", TEXTURE_TYPE_2D, 1, 1, IMAGE_TYPE_RGBA8));
        MaterialProperties m;
        m.emissiveTexture = textures.back();
        materialTableAppend(m);
    }
    deferredUpdateMaterials();
    ShaderProgram* program = flat->getProgram(Renderer::PASS_DEFERRED);
    ASSERT_TRUE(shaderUseProgram(program));
    const int first = static_cast<const int*>(program->uniforms.at("material_textures")->value)[0];
    GLuint marker = 0;
    glCreateTextures(GL_TEXTURE_2D, 1, &marker);
    glTextureStorage2D(marker, 1, GL_RGBA8, 1, 1);
    // Units past the array get a marker that must survive the bind, while the first 16 units must
    // have been bound to something else.
    for (int k = kMaterialTextureSlots; k < 20; ++k)
        glBindTextureUnit(GLuint(first + k), marker);
    LogCapture bindLog;
    deferredBindMaterialTextures(program);
    EXPECT_TRUE(bindLog.contains("past the 16 slots of material_textures"));
    for (int k = 0; k < 20; ++k) {
        GLint bound = 0;
        glGetIntegeri_v(GL_TEXTURE_BINDING_2D, GLuint(first + k), &bound);
        if (k < kMaterialTextureSlots)
            EXPECT_NE(GLuint(bound), marker) << k;
        else
            EXPECT_EQ(GLuint(bound), marker) << "unit " << first + k << " keeps its texture";
    }
    for (int k = 0; k < 20; ++k)
        glBindTextureUnit(GLuint(first + k), 0);
    glDeleteTextures(1, &marker);
    for (Texture* t : textures)
        txtDestroy(t);
}

} // namespace
