// Exact references of the final composite (every view, each optional input on and off, the temporal resolve) and
// of the G-buffer written by textured and untextured materials. The hashes in tests/data/composite_variants.txt
// were taken from the full programs; every cheaper program picked for a frame must give the same pixels.
// ENGINE_UPDATE_REFERENCES=1 rewrites the entries of the cases that run.
#include "render/deferred_composite.h"

#include "deferred_scene_util.h"
#include "deferred_test_scene.h"
#include "render/deferred_postprocess.h"
#include "render/renderer_startup.h"
#include "render/shader_inputs.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <tuple>

using namespace gl;
using deferredtest::kHeight;
using deferredtest::kWidth;
using deferredtest::Plane;

namespace {

// The file holds one "name hash" pair per line and is read in full on every lookup.
const std::string kReferenceFile = TEST_DATA_DIR "composite_variants.txt";

// FNV-1a of the pixels; a negative zero counts as zero (the same pixel, whichever sign a max() returns).
uint64_t pixelHash(const std::vector<float>& pixels)
{
    // The 64-bit FNV-1a offset basis. Each float is folded in by shaderHashFnv1a, carrying on from
    // the running hash.
    uint64_t hash = 14695981039346656037ull;
    for (float value : pixels) {
        // -0.0f == 0.0f is true, so this assignment replaces a negative zero with a positive one
        // before its bytes are hashed.
        if (value == 0.0f)
            value = 0.0f;
        hash = shaderHashFnv1a(&value, sizeof value, hash);
    }
    return hash;
}

template <typename T>
uint64_t bytesHash(const std::vector<T>& values)
{
    // Raw bytes only; this is used for integer targets, where no signed zero arises.
    return shaderHashFnv1a(values.data(), values.size() * sizeof(T));
}

// "name hash" lines, sorted by name.
std::map<std::string, std::string> readReferences()
{
    std::map<std::string, std::string> entries;
    std::ifstream in(kReferenceFile);
    std::string name;
    std::string hash;
    // A repeated name keeps its last hash. A missing file gives an empty map, so every comparison
    // then fails with "no reference".
    while (in >> name >> hash)
        entries[name] = hash;
    return entries;
}

bool updatingReferences()
{
    const char* value = std::getenv("ENGINE_UPDATE_REFERENCES");
    // Only the exact value "1" turns updating on; any other value, or none, compares instead.
    return value && std::string(value) == "1";
}

std::string hex(uint64_t value)
{
    char text[17];
    // Sixteen zero-padded hex digits give every stored hash the same width and make it comparable
    // as a string.
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// Compares against the stored hash, or stores it when updating.
void expectReference(const std::string& name, uint64_t hash)
{
    // An update rereads the whole file, sets one entry and rewrites it in name order, so the
    // entries of cases that did not run are kept.
    if (updatingReferences()) {
        std::map<std::string, std::string> entries = readReferences();
        entries[name] = hex(hash);
        std::ofstream out(kReferenceFile, std::ios::trunc);
        for (const auto& [key, value] : entries)
            out << key << ' ' << value << '\n';
        return;
    }
    const std::map<std::string, std::string> entries = readReferences();
    const auto found = entries.find(name);
    // ASSERT returns from this helper when the entry is missing, so no comparison is attempted
    // against nothing.
    ASSERT_NE(found, entries.end()) << "no reference for " << name << " in " << kReferenceFile;
    EXPECT_EQ(hex(hash), found->second) << name << " differs from its reference";
}

// A steady, position-dependent value in 0..1 per pixel and channel, different per seed.
float pattern(int x, int y, int channel, int seed)
{
    // The spatial hash gives fine jitter and the sine a smooth gradient. Both parts lie in 0..1,
    // so the 0.7 / 0.3 mix stays in 0..1.
    const uint32_t h = (uint32_t(x) * 73856093u) ^ (uint32_t(y) * 19349663u) ^ (uint32_t(channel + 4 * seed) * 83492791u);
    const float smooth = 0.5f + 0.5f * std::sin(float(x) * 0.031f * float(seed + 1) + float(y) * 0.047f + float(channel));
    return 0.7f * smooth + 0.3f * float(h % 1000u) / 1000.0f;
}

// ---- Composite ----

// The composite's optional inputs.
enum Input : unsigned {
    kVoxel = 1u << 0,
    kFog = 1u << 1,
    kParticles = 1u << 2,
    kRaytrace = 1u << 3,
    kWireframe = 1u << 4,
    kOcclusion = 1u << 5,
    kReflections = 1u << 6,
    // The seven input bits together make 127; inputsName turns exactly this value into "all".
    kAllInputs = (1u << 7) - 1,
};

// Indexed by bit number, so the order must match the enum's bits.
const char* const kInputNames[] = {"voxel", "fog", "particles", "raytrace", "wireframe", "occlusion", "reflections"};

// Names join with "+" in bit order, so kFog | kParticles gives "fog+particles", which is also the
// reference key.
std::string inputsName(unsigned inputs)
{
    if (inputs == 0)
        return "none";
    if (inputs == kAllInputs)
        return "all";
    std::string name;
    for (unsigned bit = 0; bit < std::size(kInputNames); ++bit)
        if (inputs & (1u << bit))
            name += (name.empty() ? "" : "+") + std::string(kInputNames[bit]);
    return name;
}

class CompositeVariantsTest : public deferredtest::DeferredSceneTest {
protected:
    Framebuffer* destination = nullptr;
    // results[0] is the composite output on colour 0 and results[1] the previous frame on colour
    // 1. The temporal resolve test swaps them between frames.
    Texture* results[2] = {};

    void SetUp() override
    {
        DeferredSceneTest::SetUp();
        destination = fbCreate("variants_composite");
        for (int i = 0; i < 2; ++i)
            results[i] = txtCreateNamed(i ? "VariantsPrevious" : "VariantsComposite", TEXTURE_TYPE_2D, kWidth, kHeight,
                                        IMAGE_TYPE_RGBA16F);
        fbAttach(destination, FB_ATTACHMENT_COLOR0, results[0]);
        fbAttach(destination, FB_ATTACHMENT_COLOR1, results[1]);
        // The history starts black with alpha 1.
        fill(results[1], 0.0f, 0.0f, 0.0f, 1.0f);

        setCamera({0.0f, 1.5f, 0.0f}, {15.0f, 10.0f, 0.0f}, 60.0f, 0.1f, 100.0f);
        Plane ground = deferredtest::floorPlane();
        ground.albedo[0] = 0.6f;
        ground.lit[1] = 0.35f;
        ground.roughness = 0.2f;
        ground.metalness = 0.5f;
        // Ground and wall differ in flags and material index, so the G-buffer tags and SSR masking
        // vary across the image.
        ground.flags = deferredtest::kFlagSSR;
        ground.material = 2;
        Plane wall = deferredtest::wallPlane(6.0f);
        wall.albedo[2] = 0.8f;
        wall.lit[0] = 0.6f;
        wall.roughness = 0.7f;
        wall.flags = deferredtest::kFlagRaytrace;
        wall.material = 5;
        drawScene({ground, wall});
        // Some shading across the lit image, so neighbourhoods differ.
        std::vector<float> lit = read(deferredRenderer.txtDeferredGlobalShadows);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < 3; ++c)
                    lit[(size_t(y) * kWidth + x) * 4 + c] *= 0.5f + pattern(x, y, c, 9);
        upload(deferredRenderer.txtDeferredGlobalShadows, lit);
        // Emissive from seed 8 at a fifth of the pattern's strength, with alpha 1.
        upload(deferredRenderer.txtDeferredEmissive, image(8, 0.2f, 1.0f));
    }
    void TearDown() override
    {
        fbDestroy(destination);
        for (Texture* texture : results)
            txtDestroy(texture);
        // setInputs turns HBAO and SSR on per case; they are reset here so that later tests start
        // with both off.
        deferredRenderer.hbaoEnabled = false;
        deferredRenderer.ssrEnabled = false;
        DeferredSceneTest::TearDown();
    }

    // A negative alpha asks for a varying alpha taken from channel 3 of the pattern instead of a
    // constant.
    static std::vector<float> image(int seed, float scale, float alpha)
    {
        std::vector<float> pixels(size_t(kWidth) * kHeight * 4);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                float* p = &pixels[(size_t(y) * kWidth + x) * 4];
                for (int c = 0; c < 3; ++c)
                    p[c] = pattern(x, y, c, seed) * scale;
                p[3] = alpha < 0.0f ? pattern(x, y, 3, seed) : alpha;
            }
        return pixels;
    }

    // The inputs as their passes leave them: written when on, at the renderer's own clear values when off.
    void setInputs(unsigned inputs)
    {
        DeferredRenderer& r = deferredRenderer;
        // Only the current history slot of the double-buffered inputs is written; the other slot
        // is left alone.
        const int h = r.historyIndex & 1;
        if (inputs & kVoxel)
            upload(r.txtVXLighting[h], image(1, 0.3f, -1.0f));
        else
            fill(r.txtVXLighting[h], 0.0f, 0.0f, 0.0f, 0.0f);
        if (inputs & kFog)
            upload(r.txtVolumetricFog[h], image(2, 0.2f, -1.0f));
        else
            fill(r.txtVolumetricFog[h], 0.0f, 0.0f, 0.0f, 0.0f);
        if (inputs & kParticles)
            upload(r.txtBlendedParticles, image(3, 0.25f, 1.0f));
        else
            fill(r.txtBlendedParticles, 0.0f, 0.0f, 0.0f, 1.0f);
        if (inputs & kRaytrace)
            upload(r.txtRaytrace[h], image(4, 0.5f, 1.0f));
        else
            fill(r.txtRaytrace[h], 0.0f, 0.0f, 0.0f, 1.0f);
        // The depth defaults to 1 at every pixel, and only line pixels in the left half get 0.
        std::vector<float> wireDepth(size_t(kWidth) * kHeight, 1.0f);
        if (inputs & kWireframe) {
            // Lines every 16 pixels; the left half in front of the scene, the right half behind it.
            std::vector<float> wire(size_t(kWidth) * kHeight * 4, 0.0f);
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x)
                    if (x % 16 == 0 || y % 16 == 0) {
                        const size_t i = size_t(y) * kWidth + x;
                        wire[i * 4 + 0] = 1.0f;
                        wire[i * 4 + 1] = 0.5f;
                        wire[i * 4 + 3] = 1.0f;
                        wireDepth[i] = x < kWidth / 2 ? 0.0f : 1.0f;
                    }
            glTextureSubImage2D(r.txtWireframeColor->glId, 0, 0, 0, kWidth, kHeight, GL_RGBA, GL_FLOAT, wire.data());
        } else {
            fill(r.txtWireframeColor, 0.0f, 0.0f, 0.0f, 0.0f);
        }
        // The depth target is uploaded in every case, so line depths from an earlier case do not
        // linger when the wireframe is off.
        glTextureSubImage2D(r.txtWireframeDepth->glId, 0, 0, 0, kWidth, kHeight, GL_DEPTH_COMPONENT, GL_FLOAT,
                            wireDepth.data());
        // Occlusion and reflections have no texture to fill here: they follow the HBAO parameters
        // and the SSR switch.
        deferredSetHBAOParams((inputs & kOcclusion) != 0, 1.0f, 0.1f, 1.0f);
        r.ssrEnabled = (inputs & kReflections) != 0;
        // What the passes would have marked.
        deferredMarkCompositeInputs(inputs, true);
        deferredMarkCompositeInputs(~inputs, false);
    }

    // Every term of the composite in play.
    static DeferredCompositeParams settings(float blend)
    {
        DeferredCompositeParams s;
        s.fogColor[0] = 0.3f;
        s.fogColor[1] = 0.35f;
        s.fogColor[2] = 0.4f;
        s.fogColor[3] = 0.8f;
        s.fogRange = 12.0f;
        s.fogHeight = 3.0f;
        s.vxOcclusionStrength = 0.6f;
        s.vxIlluminationStrength = 0.8f;
        s.ssrStrength = 0.7f;
        s.volumetricFogStrength = 0.9f;
        s.volumetricFogIntensity = 1.3f;
        s.newFrameBlendFactor = blend;
        return s;
    }

    std::vector<float> composite(int view, unsigned inputs, float blend)
    {
        setInputs(inputs);
        // renderingMain selects which view the composite draws.
        renderingMain = view;
        DeferredComposite(destination, settings(blend));
        // Only the composite output on colour 0 is returned.
        return read(results[0]);
    }
};

TEST_F(CompositeVariantsTest, EveryViewWithAllInputsOnAndOffMatchesItsReference)
{
    for (int view = 0; view < COMPOSITE_VIEW_COUNT; ++view)
        for (unsigned inputs : {0u, unsigned(kAllInputs)}) {
            const std::string name = "composite/view" + std::to_string(view) + "/" + inputsName(inputs);
            SCOPED_TRACE(name);
            const std::vector<float> pixels = composite(view, inputs, 1.0f);
            // A NaN or infinity fails here, before a hash comparison that could only say that the
            // pixels differ.
            ASSERT_TRUE(allFinite(pixels));
            expectReference(name, pixelHash(pixels));
        }
}

TEST_F(CompositeVariantsTest, EachInputAloneMatchesItsReference)
{
    // Seven single-input cases on the composite view, keyed like "composite/view0/fog".
    for (unsigned bit = 0; bit < std::size(kInputNames); ++bit) {
        const std::string name = "composite/view0/" + inputsName(1u << bit);
        SCOPED_TRACE(name);
        expectReference(name, pixelHash(composite(COMPOSITE_VIEW_COMPOSITE, 1u << bit, 1.0f)));
    }
    // Pairs that meet in the same terms: fog over particles, occlusion with voxel occlusion.
    for (unsigned inputs : {kFog | kParticles, kOcclusion | kVoxel, kWireframe | kReflections}) {
        const std::string name = "composite/view0/" + inputsName(inputs);
        SCOPED_TRACE(name);
        expectReference(name, pixelHash(composite(COMPOSITE_VIEW_COMPOSITE, inputs, 1.0f)));
    }
}

TEST_F(CompositeVariantsTest, TemporalResolveMatchesItsReference)
{
    // Two frames: the second blends with the first through the history.
    for (unsigned inputs : {0u, unsigned(kAllInputs)})
        for (int view : {int(COMPOSITE_VIEW_COMPOSITE), int(COMPOSITE_VIEW_LIGHTING)}) {
            const std::string name = "resolve/view" + std::to_string(view) + "/" + inputsName(inputs);
            SCOPED_TRACE(name);
            // The history is reset to black for each case, so every pair of frames starts alike.
            fill(results[1], 0.0f, 0.0f, 0.0f, 1.0f);
            const std::vector<float> first = composite(view, inputs, 0.5f);
            // After the swap, the first frame's output becomes the second frame's history and the
            // new output goes to the other texture. Both must be attached again for the
            // framebuffer to see the change.
            std::swap(results[0], results[1]);
            fbAttach(destination, FB_ATTACHMENT_COLOR0, results[0]);
            fbAttach(destination, FB_ATTACHMENT_COLOR1, results[1]);
            const std::vector<float> second = composite(view, inputs, 0.5f);
            expectReference(name + "/frame1", pixelHash(first));
            expectReference(name + "/frame2", pixelHash(second));
        }
}

// The variant reads exactly the inputs of its key, and gives the full program's pixels.
TEST_F(CompositeVariantsTest, VariantsGiveTheFullProgramsPixelsAndSampleOnlyTheirInputs)
{
    const char* const samplers[] = {"sVoxelLighting", "sVolumetricFog",  "sParticles", "sRaytrace",
                                    "sWireframeColor", "sHBAO", "sSSR"};
    for (unsigned bit = 0; bit < std::size(kInputNames); ++bit) {
        // All inputs but one, so each case drops a different sampler.
        const unsigned inputs = kAllInputs & ~(1u << bit);
        SCOPED_TRACE(inputsName(inputs));
        // The same inputs are drawn with variants off, which gives the full program, and then on;
        // the two hashes must match exactly.
        deferredCompositeUseVariants = false;
        const std::vector<float> full = composite(COMPOSITE_VIEW_COMPOSITE, inputs, 1.0f);
        deferredCompositeUseVariants = true;
        const std::vector<float> variant = composite(COMPOSITE_VIEW_COMPOSITE, inputs, 1.0f);
        EXPECT_EQ(pixelHash(variant), pixelHash(full));

        // The variant is looked up by the same view and inputs-in-use key the composite used for
        // this frame.
        const ShaderProgram* program =
            deferredCompositeVariant(deferredCompositeVariantKey(COMPOSITE_VIEW_COMPOSITE, deferredCompositeInputsInUse()));
        // With one input off, a variant distinct from the full program must be in use.
        ASSERT_NE(program, deferredRenderer.compositeProgram);
        for (unsigned other = 0; other < std::size(samplers); ++other) {
            // Raytrace is never read by the composite view.
            const bool read = other != 3 && other != bit;
            // A sampler the program does not use gets location -1 once linked, so a valid location
            // means the program reads it.
            EXPECT_EQ(glGetUniformLocation(program->glProgramId, samplers[other]) != -1, read) << samplers[other];
        }
    }
    // The full program still declares every sampler, particles included.
    EXPECT_NE(glGetUniformLocation(deferredRenderer.compositeProgram->glProgramId, "sParticles"), -1);
}

TEST_F(CompositeVariantsTest, SwitchingAnInputSelectsAnotherProgramAndTheSameKeyReusesIt)
{
    std::vector<const ShaderProgram*> used;
    // A captureless lambda can reach a static local but not used itself, so sink points at used
    // instead.
    static std::vector<const ShaderProgram*>* sink = nullptr;
    sink = &used;
    deferredDispatchObserver = [](const ShaderProgram* program, int, int) { sink->push_back(program); };
    const auto programFor = [&](int view, unsigned inputs) {
        used.clear();
        composite(view, inputs, 1.0f);
        // One dispatch is expected per composite at blend 1; anything else yields null, which
        // fails the comparisons that follow.
        return used.size() == 1 ? used[0] : nullptr;
    };

    const ShaderProgram* none = programFor(COMPOSITE_VIEW_COMPOSITE, 0);
    ASSERT_NE(none, nullptr);
    // The variant count after the first build; the same key must not add to it.
    const size_t built = deferredCompositeVariantCount();
    EXPECT_EQ(programFor(COMPOSITE_VIEW_COMPOSITE, 0), none);
    EXPECT_EQ(deferredCompositeVariantCount(), built) << "the same key builds nothing new";
    for (unsigned bit = 0; bit < std::size(kInputNames); ++bit) {
        const ShaderProgram* on = programFor(COMPOSITE_VIEW_COMPOSITE, 1u << bit);
        // The composite view does not read the raytrace target; every other input changes its program.
        if ((1u << bit) == kRaytrace)
            EXPECT_EQ(on, none);
        else
            EXPECT_NE(on, none) << kInputNames[bit];
        // Turning the input off again must bring back the very program first built for no inputs.
        EXPECT_EQ(programFor(COMPOSITE_VIEW_COMPOSITE, 0), none) << kInputNames[bit] << " off again";
    }
    // A view reads only its own input; an unknown view is the composite.
    EXPECT_EQ(programFor(COMPOSITE_VIEW_ALBEDO, kAllInputs), programFor(COMPOSITE_VIEW_ALBEDO, 0));
    EXPECT_NE(programFor(COMPOSITE_VIEW_VXLIGHTING, kVoxel), programFor(COMPOSITE_VIEW_VXLIGHTING, 0));
    EXPECT_EQ(programFor(COMPOSITE_VIEW_VXLIGHTING, kVoxel | kFog), programFor(COMPOSITE_VIEW_VXLIGHTING, kVoxel));
    EXPECT_EQ(programFor(99, 0), none);
    EXPECT_EQ(deferredCompositeVariantKey(99, kAllInputs), deferredCompositeVariantKey(0, kAllInputs));
    EXPECT_NE(programFor(COMPOSITE_VIEW_ALBEDO, 0), programFor(COMPOSITE_VIEW_NORMALS, 0));

    // The temporal resolve keeps its one program; the composite stays one dispatch before it.
    used.clear();
    setInputs(kFog);
    DeferredComposite(destination, settings(0.5f));
    // At blend 0.5 the resolve runs as a second dispatch after the composite.
    ASSERT_EQ(used.size(), 2u);
    EXPECT_EQ(used[0], programFor(COMPOSITE_VIEW_COMPOSITE, kFog));
    EXPECT_EQ(used[1], deferredRenderer.taaResolveProgram);

    // With variants off, the full program is used even when no input is on.
    deferredCompositeUseVariants = false;
    EXPECT_EQ(programFor(COMPOSITE_VIEW_COMPOSITE, 0), deferredRenderer.compositeProgram);
    deferredCompositeUseVariants = true;
    // The observer is cleared, because sink would otherwise point at this test's destroyed vector.
    deferredDispatchObserver = nullptr;
}

TEST_F(CompositeVariantsTest, PassesMarkWhatTheyWriteAndClear)
{
    // The five inputs whose written state is tracked. Occlusion and reflections are left out
    // because they follow their switches.
    const uint32_t tracked = COMPOSITE_INPUT_VOXEL | COMPOSITE_INPUT_FOG | COMPOSITE_INPUT_PARTICLES |
                             COMPOSITE_INPUT_RAYTRACE | COMPOSITE_INPUT_WIREFRAME;
    deferredMarkCompositeInputs(COMPOSITE_INPUTS_ALL, true);
    EXPECT_EQ(deferredCompositeWrittenInputs(), tracked) << "occlusion and reflections follow their switches";

    // The frame's clear: particles and raytrace cleared, voxel and fog not produced yet.
    deferredClearTargets();
    // After the frame's clear, only the wireframe is still marked as written.
    EXPECT_EQ(deferredCompositeWrittenInputs(), uint32_t(COMPOSITE_INPUT_WIREFRAME));
    // A particle renderer's target, a raytracer's or a wireframe's framebuffer looked up by name.
    ASSERT_EQ(deferredTarget(1), deferredRenderer.fbDeferredParticles);
    EXPECT_TRUE(deferredCompositeWrittenInputs() & COMPOSITE_INPUT_PARTICLES);
    // The marks are reset first, so the name lookups below are seen alone.
    deferredMarkCompositeInputs(tracked, false);
    ASSERT_NE(deferredFindFramebuffer("deferred_raytrace0"), nullptr);
    ASSERT_NE(deferredFindFramebuffer("fbWireframe"), nullptr);
    // Looking up the raytrace and wireframe framebuffers by name marks each of them as written.
    EXPECT_EQ(deferredCompositeWrittenInputs(), uint32_t(COMPOSITE_INPUT_RAYTRACE | COMPOSITE_INPUT_WIREFRAME));
    ASSERT_NE(deferredFindFramebuffer("deferred_deep"), nullptr);
    // A name that belongs to neither input marks nothing.
    EXPECT_EQ(deferredCompositeWrittenInputs(), uint32_t(COMPOSITE_INPUT_RAYTRACE | COMPOSITE_INPUT_WIREFRAME));

    // Voxel lighting and fog without a grid clear their targets and say so.
    deferredMarkCompositeInputs(tracked, true);
    VoxelLightingSettings voxels;
    // voxelized is set while the grid passed to both passes is null.
    voxels.voxelized = 1;
    RenderVoxelizationLighting(nullptr, voxels);
    RenderVolumetricFog(nullptr, voxels);
    EXPECT_EQ(deferredCompositeWrittenInputs() & (COMPOSITE_INPUT_VOXEL | COMPOSITE_INPUT_FOG), 0u);

    // The HBAO switch alone puts occlusion among the inputs in use; SSR stays off, so reflections
    // do not.
    deferredRenderer.hbaoEnabled = true;
    EXPECT_TRUE(deferredCompositeInputsInUse() & COMPOSITE_INPUT_OCCLUSION);
    EXPECT_FALSE(deferredCompositeInputsInUse() & COMPOSITE_INPUT_REFLECTIONS);
    deferredRenderer.hbaoEnabled = false;

    // Released with the renderer: everything counts as written again.
    deferredCompositeVariantsRelease();
    EXPECT_EQ(deferredCompositeWrittenInputs(), tracked);
    EXPECT_EQ(deferredCompositeVariantCount(), 0u);
}

// ---- Materials ----

class MaterialVariantsTest : public GLTest {
protected:
    // These members are initialised before SetUp runs, so they hold the globals as they were
    // before the test; TearDown restores them.
    std::string oldBase = dataBasePath();
    int oldWidth = screenWidth;
    int oldHeight = screenHeight;
    EventLog events;
    EventLog* oldEvents = uiEventLog;
    std::unique_ptr<Material> flat;
    deferredscene::SceneObjects owned;
    std::vector<Texture*> textures;
    Camera camera;

    void SetUp() override
    {
        GLTest::SetUp();
        dataSetBasePath(deferredtest::kAssets);
        uiEventLog = &events;
        // UI events are routed into this test's own log, which TearDown unhooks.
        ui_event_log_connect();
        screenWidth = kWidth;
        screenHeight = kHeight;
        // Clip depth 0..1 for the renderer; TearDown returns GL to its default of -1..1.
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        // The ring is shut down before it is initialised with 1 << 22, so each test starts on a
        // fresh ring.
        constBufferRingShutdown();
        ASSERT_TRUE(constBufferRingInit(1 << 22));
        rendererInitGlobalInputs();
        flat.reset(materialCreateFromRoot("flat"));
        ASSERT_TRUE(flat);
        deferredRenderInit();
        deferredCreateTargets();
        // The material table is emptied, so the indices from materialTableAppend start afresh in
        // each test.
        resetMaterialTable();
    }
    void TearDown() override
    {
        // The material and scene objects are released before the renderer and the constant buffer
        // ring they were built against.
        flat.reset();
        owned.release();
        for (Texture* texture : textures)
            txtDestroy(texture);
        shaderUseProgram(nullptr);
        deferredRenderRelease();
        constBufferRingShutdown();
        // Any framebuffer push a failing test left behind is undone.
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

    // A 16 x 16 RGBA8 texture with its mip chain, from the pattern.
    Texture* patternTexture(const char* name, int seed, bool srgbView)
    {
        Texture* texture = txtCreate(TEXTURE_TYPE_2D, 16, 16, IMAGE_TYPE_RGBA8);
        texture->name = name;
        uint8_t* texels = texture->images[0]->levels[0];
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 16; ++x)
                for (int c = 0; c < 4; ++c)
                    texels[(y * 16 + x) * 4 + c] = uint8_t(std::lround(pattern(x * 7, y * 5, c, seed) * 255.0f));
        // Mips are generated from level 0, so minified lookups read the same pattern.
        txtGenerateMipMaps(texture);
        if (srgbView)
            txtCreateSRGBView(texture);
        textures.push_back(texture);
        return texture;
    }

    // UVs from the position, so planar mapping has something to follow.
    Geometry* withUVs(Geometry* geometry, const deferredscene::Mesh& mesh)
    {
        BufferObject* uvs = geometry->FindAttributeBuffer("VTXUV0");
        // The UV buffer is overwritten on the host, then marked dirty before geomUpdate.
        auto* out = reinterpret_cast<float*>(uvs->hostCopy);
        for (size_t v = 0; v < mesh.positions.size() / 3; ++v) {
            const float* p = &mesh.positions[v * 3];
            // Each UV mixes two or three position axes, so the UVs change across every face of a
            // box.
            out[v * 2 + 0] = p[0] * 0.37f + p[2] * 0.21f;
            out[v * 2 + 1] = p[1] * 0.43f + p[2] * 0.19f - p[0] * 0.11f;
        }
        uvs->dirty = true;
        geomUpdate(geometry);
        // owned releases the geometry in TearDown.
        owned.geometries.push_back(geometry);
        return geometry;
    }

    // An untextured floor and seven boxes: no textures, each texture alone, all four planar and tri-planar.
    std::vector<deferredscene::Draw> scene()
    {
        Texture* albedo = patternTexture("VariantsAlbedo", 11, true);
        Texture* emissive = patternTexture("VariantsEmissive", 12, false);
        Texture* normal = patternTexture("VariantsNormal", 13, false);
        Texture* metalRough = patternTexture("VariantsMetalRough", 14, false);

        // All eight records share one base. Record 0 (the floor) and record 1 keep no textures,
        // records 2 to 5 get one texture each, and 6 and 7 get all four.
        std::vector<MaterialProperties> records(8, deferredscene::coloured(0.8f, 0.7f, 0.6f));
        for (MaterialProperties& m : records) {
            m.roughness = 0.6f;
            m.metalness = 0.3f;
            m.emissive[0] = 0.5f;
            m.emissive[1] = 0.25f;
            m.emissiveFactor = 2.0f;
            m.normalFactor = 0.8f;
            m.triplanarMappingScale = 0.7f;
        }
        records[2].albedoTexture = albedo;
        records[3].emissiveTexture = emissive;
        records[4].normalTexture = normal;
        records[5].metallicRoughnessTexture = metalRough;
        for (int i : {6, 7}) {
            records[i].albedoTexture = albedo;
            records[i].emissiveTexture = emissive;
            records[i].normalTexture = normal;
            records[i].metallicRoughnessTexture = metalRough;
        }
        // Record 7 differs from record 6 only in its mapping mode.
        records[7].textureMappingMode = 1;

        std::vector<deferredscene::Draw> draws;
        deferredscene::Mesh floor;
        floor.floor(0.0f, 12.0f);
        draws.push_back({withUVs(floor.build(), floor), materialTableAppend(records[0])});
        for (int i = 1; i < 8; ++i) {
            deferredscene::Mesh box;
            // The boxes step 1.6 apart along x, from -4.8 to 4.8, with alternate boxes at z = 1.5
            // and z = 0.
            box.box({float(i - 4) * 1.6f, 0.7f, float(i % 2) * 1.5f}, 0.7f);
            draws.push_back({withUVs(box.build(), box), materialTableAppend(records[i])});
        }
        deferredscene::placeCamera(camera, {0, 5, -8}, {30, 0, 0}, float(kWidth) / float(kHeight));
        return draws;
    }
};

TEST_F(MaterialVariantsTest, GBufferOfTexturedAndUntexturedMaterialsMatchesItsReference)
{
    const std::vector<deferredscene::Draw> draws = scene();
    Light* sun = entCreateLightDirectional(20, 20, false, 0, 0);
    owned.lights.push_back(sun);
    deferredscene::placeLight(sun, {0, 10, -5}, {60, 10, 0});
    sun->intensity = 1.0f;
    ASSERT_TRUE(deferredscene::renderFrame(flat.get(), camera, {sun}, draws, owned.shadowMaps, 256));

    const DeferredRenderer& r = deferredRenderer;
    // The G-buffer colour target is double-buffered; the current frame's slot is read.
    const int h = r.historyIndex & 1;
    std::vector<float> albedo(size_t(kWidth) * kHeight * 4);
    // GL takes the buffer size in bytes: four bytes per float here, and two per uint16_t in the
    // tag read below.
    glGetTextureImage(r.txtDeferredColor[h]->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(albedo.size() * 4), albedo.data());
    std::vector<float> emissive(size_t(kWidth) * kHeight * 4);
    glGetTextureImage(r.txtDeferredEmissive->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(emissive.size() * 4),
                      emissive.data());
    std::vector<uint32_t> normals(size_t(kWidth) * kHeight);
    glGetTextureImage(r.txtDeferredNormalAttribute->glId, 0, GL_RED_INTEGER, GL_UNSIGNED_INT,
                      GLsizei(normals.size() * 4), normals.data());
    std::vector<uint16_t> tags(size_t(kWidth) * kHeight * 4);
    glGetTextureImage(r.txtDeferredMetalnessRoughnessMaterialTags->glId, 0, GL_RGBA_INTEGER, GL_UNSIGNED_SHORT,
                      GLsizei(tags.size() * 2), tags.data());

    // The scene covers the image and every box is textured differently, so the targets are far from uniform.
    EXPECT_GT(std::count_if(normals.begin(), normals.end(), [](uint32_t n) { return n != 0xC0000000u; }),
              long(normals.size() / 2));
    // Float targets go through pixelHash so that the sign of a zero cannot change the hash;
    // integer targets are hashed as raw bytes.
    expectReference("gbuffer/albedo", pixelHash(albedo));
    expectReference("gbuffer/emissive", pixelHash(emissive));
    expectReference("gbuffer/normal", bytesHash(normals));
    expectReference("gbuffer/tags", bytesHash(tags));
}

TEST_F(MaterialVariantsTest, TextureMaskSelectsAProgramPerMaskSharedWithTheRoot)
{
    MaterialProperties record;
    // A default record has no textures, so its mask is 0.
    EXPECT_EQ(materialTextureMask(record), 0u);
    Texture* texture = patternTexture("VariantsMaskTexture", 3, false);
    record.albedoTexture = texture;
    record.normalTexture = texture;
    EXPECT_EQ(materialTextureMask(record), uint32_t(MATERIAL_TEXTURE_ALBEDO | MATERIAL_TEXTURE_NORMAL));
    record.emissiveTexture = record.metallicRoughnessTexture = texture;
    EXPECT_EQ(materialTextureMask(record), uint32_t(MATERIAL_TEXTURES_ALL));

    // Asking with no mask gives the same program as asking for every texture.
    ShaderProgram* full = flat->getProgram(Renderer::PASS_DEFERRED);
    ShaderProgram* untextured = flat->getProgram(Renderer::PASS_DEFERRED, 0);
    ASSERT_NE(full, nullptr);
    ASSERT_NE(untextured, nullptr);
    EXPECT_NE(untextured, full);
    EXPECT_EQ(flat->getProgram(Renderer::PASS_DEFERRED, 0), untextured) << "the same mask reuses its program";
    EXPECT_EQ(flat->getProgram(Renderer::PASS_DEFERRED, MATERIAL_TEXTURES_ALL), full);
    ShaderProgram* albedoOnly = flat->getProgram(Renderer::PASS_DEFERRED, MATERIAL_TEXTURE_ALBEDO);
    EXPECT_NE(albedoOnly, untextured);
    EXPECT_NE(albedoOnly, full);
    // No texture lookups are left in the untextured program; the albedo variant keeps its one.
    EXPECT_EQ(glGetUniformLocation(untextured->glProgramId, "material_textures[0]"), -1);
    EXPECT_NE(glGetUniformLocation(albedoOnly->glProgramId, "material_textures[0]"), -1);
    EXPECT_NE(glGetUniformLocation(full->glProgramId, "material_textures[0]"), -1);

    // Passes without texture lookups ignore the mask.
    EXPECT_EQ(flat->getProgram(Renderer::PASS_SHADOWMAP, 0), flat->getProgram(Renderer::PASS_SHADOWMAP));
    EXPECT_EQ(flat->getProgram(Renderer::PASS_GEOMETRY, 0), flat->getProgram(Renderer::PASS_GEOMETRY));
    // This material has no program for the alpha pass, with or without a mask.
    EXPECT_EQ(flat->getProgram(Renderer::PASS_ALPHA, 0), nullptr);

    // Another material of the same root shares the root's variants until it has programs of its own.
    std::unique_ptr<Material> other(materialCreateFromRoot("flat"));
    EXPECT_EQ(other->getProgram(Renderer::PASS_DEFERRED, 0), untextured);
    // The shared root variants do not count as this material's own.
    EXPECT_EQ(other->textureVariantCount(), 0u);
    // An override source gives this material programs of its own, so the same mask now builds a
    // separate variant.
    other->setOverrideSource("#define MATERIAL_OVERRIDE_ROUGHNESS\n"
                             "float getMaterialRoughness(vec3 worldCoords, vec3 localCoords) { return 0.125; }\n");
    ShaderProgram* own = other->getProgram(Renderer::PASS_DEFERRED, 0);
    ASSERT_NE(own, nullptr);
    EXPECT_NE(own, untextured);
    EXPECT_EQ(other->textureVariantCount(), 1u);
    // The program's defines carry the override text exactly and the mask "0".
    EXPECT_EQ(own->defines.at(kMaterialOverrideDefine), other->overrideSources[0]);
    EXPECT_EQ(own->defines.at(kMaterialTextureMaskDefine), "0");
}

TEST_F(MaterialVariantsTest, UntexturedVariantsWriteTheFullProgramsGBuffer)
{
    const std::vector<deferredscene::Draw> draws = scene();
    // Renders a frame and hashes the albedo and emissive floats, the tags and the normals. The
    // three hashes cover everything the materials write.
    const auto gbuffer = [&]() {
        EXPECT_TRUE(deferredscene::renderFrame(flat.get(), camera, {}, draws, owned.shadowMaps, 64));
        const int h = deferredRenderer.historyIndex & 1;
        std::vector<float> pixels;
        for (Texture* texture : {deferredRenderer.txtDeferredColor[h], deferredRenderer.txtDeferredEmissive}) {
            std::vector<float> target(size_t(kWidth) * kHeight * 4);
            glGetTextureImage(texture->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(target.size() * 4), target.data());
            pixels.insert(pixels.end(), target.begin(), target.end());
        }
        std::vector<uint16_t> tags(size_t(kWidth) * kHeight * 4);
        glGetTextureImage(deferredRenderer.txtDeferredMetalnessRoughnessMaterialTags->glId, 0, GL_RGBA_INTEGER,
                          GL_UNSIGNED_SHORT, GLsizei(tags.size() * 2), tags.data());
        std::vector<uint32_t> normals(size_t(kWidth) * kHeight);
        glGetTextureImage(deferredRenderer.txtDeferredNormalAttribute->glId, 0, GL_RED_INTEGER, GL_UNSIGNED_INT,
                          GLsizei(normals.size() * 4), normals.data());
        return std::make_tuple(pixelHash(pixels), bytesHash(tags), bytesHash(normals));
    };
    // The scene is rendered once with texture variants off, giving the full programs, and once
    // with them on. The two tuples of hashes must be equal.
    deferredscene::textureVariants = false;
    const auto full = gbuffer();
    deferredscene::textureVariants = true;
    const auto variants = gbuffer();
    EXPECT_EQ(variants, full);
    EXPECT_GE(MaterialManager::findRootMaterial("flat")->textureVariantCount(), 5u)
        << "untextured, and each single texture";
}

} // namespace
