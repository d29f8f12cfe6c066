/*
 * Exercises the scene player component. The tests cover its parameters and pins, camera choice
 * through cameraIdx and the controller, the order of the render pass entries it emits, per-player
 * callbacks, whole GL frames that must show a lit floor, skipping of unusable links, the voxel
 * steps with injected hooks, removal of deleted linked components, shadow depth maps and
 * point-light shadows, and the selection outline with its shape matrices. ScenePlayerGL sets up
 * the renderer fixture first and a fresh project after it, and tears them down in reverse. Helper
 * components supply a floor drawn with the "flat" material and a voxelizer that exposes named
 * cvars.
 */
#include "components/scene_player.h"

#include "components/camera_component.h"
#include "components/light_component.h"
#include "components/primitive_renderer.h"
#include "components/primitive_shapes.h"
#include "components/transform_components.h"
#include "deferred_scene_util.h"
#include "deferred_test_scene.h"
#include "jni/engine/grd_buffer.h"
#include "project/component_types.h"
#include "project_test_util.h"
#include "render/builtin_shapes.h"
#include "render/camera_controller.h"
#include "render/deferred_postprocess.h"
#include "render/render_graph.h"
#include "render/scene.h"
#include "render/selection_bounds.h"
#include "render/shader_inputs.h"
#include "renderer_fixture.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

using namespace gl;
using projtest::addComponent;
using projtest::ScopedProject;

namespace {

// Draws a large floor with the "flat" material in the Deferred pass.
class FloorComponent : public EngineComponent {
public:
    // Type index 52 and a detached branch. The floor mesh is built once here and freed in the
    // destructor, so one component owns one geometry.
    explicit FloorComponent(const std::string& name) : EngineComponent(52, name), branch(name, nullptr)
    {
        material.reset(materialCreateFromRoot("flat"));
        deferredscene::Mesh mesh;
        mesh.floor(0.0f, 50.0f);
        geometry = mesh.build();
    }
    ~FloorComponent() override { geomDelete(geometry); }
    CvarTreeNode* GetCvarTree() override { return &branch; }
    bool IsDependencyOnly() override { return false; }
    void OnInputConnected(int32_t) override {}
    void OnInputDisconnected(int32_t) override {}
    // Adds a single item. Its callback draws only in the Deferred pass with a camera and a
    // material, and counts draws in drawn so a test can see the item was reached.
    void Execute(RenderItemBuilder& builder, Timestep) override
    {
        builder.AddItem(RenderItem(
            [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep) {
                if (pass != Renderer::PASS_DEFERRED || !camera || !material)
                    return;
                ++drawn;
                // Either winding: the floor is seen from above whatever the pass's cull mode.
                glDisable(GL_CULL_FACE);
                // The model pointer passed in at draw time is used, so any transform the scene
                // hierarchy applied to the item is included.
                deferredscene::drawWith(material->getProgram(Renderer::PASS_DEFERRED), {geometry, 0},
                                        deferredscene::transformFor(*model, camera->view, camera->projection));
            },
            this, Matrix()));
    }

    CvarTreeNode branch;
    std::unique_ptr<Material> material;
    Geometry* geometry = nullptr;
    int drawn = 0;
};

// Returns the first output whose resource type matches, or null.
OutputPin* outputOfType(EngineComponent* component, int32_t type)
{
    for (OutputPin* pin : component->outputs)
        if (pin->resourceType == type)
            return pin;
    return nullptr;
}

class ScenePlayerGL : public RendererGLTest {
protected:
    std::unique_ptr<ScopedProject> project;

    void SetUp() override
    {
        // The renderer fixture comes first so components built in the project have a GL context.
        // TearDown resets the project before the fixture, so they are destroyed while the context
        // still exists.
        RendererGLTest::SetUp();
        project = std::make_unique<ScopedProject>();
    }
    void TearDown() override
    {
        project.reset();
        RendererGLTest::TearDown();
    }

    sceneplayerfx* addPlayer(const std::string& name)
    {
        // Table row 0 builds the scene player, which the static_cast relies on.
        auto* player = static_cast<sceneplayerfx*>(componentTypeTable[0].factory(name));
        // The child and entity pins are created here, because tests link to "child" and parent the
        // player through its entity pin.
        player->CreateChildPin();
        player->CreateEntityPin();
        // Registering in currentComponents lets pin lookups and Renderer::RenderGraph find the
        // player.
        currentComponents->push_back(player);
        return player;
    }
};

// Mean of r + g + b over the image.
float meanBrightness(Texture* image)
{
    // The read size is in bytes: four floats per pixel times four bytes each.
    std::vector<float> pixels(size_t(deferredtest::kWidth) * deferredtest::kHeight * 4);
    glGetTextureImage(image->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(pixels.size() * 4), pixels.data());
    double sum = 0.0;
    for (size_t i = 0; i < pixels.size(); i += 4)
        sum += pixels[i] + pixels[i + 1] + pixels[i + 2];
    // Sums r + g + b per pixel and divides by the pixel count, which is pixels.size() / 4.
    return float(sum / double(pixels.size() / 4));
}

// Formats each entry as "Pass(owner,camera)", using "-" for a missing owner or camera, so the
// expected list can show order and pairing. Entries without an item give only the pass name, for
// example "Lighting".
std::vector<std::string> entryNames(const std::vector<RenderPassItem>& passes)
{
    std::vector<std::string> names;
    for (const RenderPassItem& e : passes) {
        std::string n = Renderer::GetPassName(e.pass);
        if (e.item)
            n += "(" + (e.item->owner ? e.item->owner->name : std::string("-")) + "," +
                 (e.camera ? e.camera->name : std::string("-")) + ")";
        names.push_back(n);
    }
    return names;
}

} // namespace

TEST_F(ScenePlayerGL, ParametersPinsAndTableRow)
{
    sceneplayerfx* player = addPlayer("player");
    ASSERT_NE(player, nullptr);
    EXPECT_EQ(player->typeIndex, 0);
    EXPECT_EQ(player->branch->owner, player);
    EXPECT_EQ(cvarTreeCurrentBranch, &cvarTreeRoot);
    // 23 own parameters, the controller branch, then the fog and TAA branches.
    size_t total = player->branch->cvars.size();
    std::vector<std::string> children;
    for (CvarTreeNode* child : player->branch->children) {
        children.push_back(child->name);
        if (child->name != "controller")
            total += child->cvars.size();
    }
    EXPECT_EQ(player->branch->cvars.size(), 23u);
    EXPECT_EQ(total, 30u);
    EXPECT_EQ(children, (std::vector<std::string>{"controller", "Volumetric Fog", "TAA"}));
    EXPECT_EQ(player->envmap.text, "env_texture::default");
    EXPECT_EQ(player->envmap.resourceType, ResourceType::Envmap);
    EXPECT_FALSE(player->ambient.alphaEditable);
    EXPECT_TRUE(player->cameraIdx.animatable && player->fov.animatable && player->vxOcclusionStrength.animatable);
    EXPECT_FALSE(player->nearPlane.animatable);
    // "fx" accepts Light payloads and "cmr" does not, so links are sorted by pin rather than by
    // payload type.
    ASSERT_NE(player->FindInput("fx"), nullptr);
    ASSERT_NE(player->FindInput("cmr"), nullptr);
    EXPECT_TRUE(player->FindInput("fx")->Accepts(ResourceType::Light));
    EXPECT_FALSE(player->FindInput("cmr")->Accepts(ResourceType::Light));
    // The Image output publishes the player's imageOutput.
    EXPECT_EQ(outputOfType(player, ResourceType::Image)->payload, player->imageOutput);
    EXPECT_EQ(currentCameraController, player->controller);
    EXPECT_FALSE(player->IsDependencyOnly());
}

TEST_F(ScenePlayerGL, CameraIndexChoosesTheActiveCamera)
{
    sceneplayerfx* player = addPlayer("player");
    auto* a = addComponent<camerafx>("a");
    auto* b = addComponent<camerafx>("b");
    player->ConnectInput("cmr", outputOfType(a, ResourceType::Camera)->id);
    player->ConnectInput("cmr", outputOfType(b, ResourceType::Camera)->id);
    // Init sets currentScenePlayer and lists the player's own camera first, then the linked
    // cameras in link order, so cameraIdx.max is 2 here.
    player->Init();
    EXPECT_EQ(currentScenePlayer, player);
    ASSERT_EQ(player->scene->cameras.size(), 3u);
    EXPECT_EQ(player->scene->activeCamera, b->camera) << "the last linked camera is active after Init";
    EXPECT_EQ(player->cameraIdx.max, 2.0f);
    const struct {
        float index;
        Camera* expected;
    } cases[] = {{0.0f, player->ownCamera}, {1.7f, a->camera}, {2.0f, b->camera}, {-3.0f, player->ownCamera},
                 {9.0f, b->camera}};
    RenderItemBuilder builder;
    // The linked cameras run their Execute so their cameras hold current parameters before the
    // player picks one.
    a->Execute(builder, Timestep{});
    b->Execute(builder, Timestep{});
    // A new controller flies freely; once attached it follows the chosen camera.
    player->controller->detached.value[0] = 0.0f;
    for (const auto& c : cases) {
        player->cameraIdx.value[0] = c.index;
        // The player's Execute reads cameraIdx, attaches the controller, and makes the
        // controller's camera the active and viewport camera.
        player->Execute(builder, Timestep{});
        // The chosen camera reaches the image through the controller, whose camera the frame renders with.
        EXPECT_EQ(player->controller->attached, c.expected) << c.index;
        EXPECT_EQ(player->scene->activeCamera, player->controller->camera) << c.index;
        EXPECT_EQ(viewportCamera, player->controller->camera);
    }
    // The composite target alternates and "img" shows the one written this frame.
    EXPECT_EQ(player->imageOutput->texture, player->compositeTextures[player->frameCounter % 2]);
    Texture* before = player->imageOutput->texture;
    player->Execute(builder, Timestep{});
    EXPECT_NE(player->imageOutput->texture, before);
}

TEST_F(ScenePlayerGL, PassListOrdersEntriesAndHonoursLightTags)
{
    sceneplayerfx* player = addPlayer("player");
    auto* l0 = addComponent<lightcomponent>("l0");
    auto* l1 = addComponent<lightcomponent>("l1");
    auto* tagged = addComponent<camerafx>("tagged");
    // The tag goes on a camera component, which only serves as an item owner for the exclusion
    // check below.
    tagged->tags.push_back("hero");
    player->ConnectInput("fx", outputOfType(l0, ResourceType::Light)->id);
    player->ConnectInput("fx", outputOfType(l1, ResourceType::Light)->id);
    player->Init();
    ASSERT_EQ(player->scene->lights.count, 2);
    l0->light->name = "L0";
    l1->light->name = "L1";
    player->scene->activeCamera->name = "C";

    RenderItemBuilder builder;
    // The items have no callbacks; only the order and pairing of the pass entries are checked.
    builder.AddItem(RenderItem(nullptr, l0, Matrix()));
    builder.AddItem(RenderItem(nullptr, l1, Matrix()));
    builder.AddItem(RenderItem(nullptr, player, Matrix()));
    std::vector<RenderPassItem> passes;
    player->AddRenderPasses(builder, passes);
    // Each item gets a Geometry entry with the active camera, then one Shadowmap entry per light.
    // The partition and voxel steps follow, then a Deferred entry per item, then the player's own
    // passes in a fixed order.
    const std::vector<std::string> expected = {
        "RenderBegin",
        "Geometry(l0,C)", "Shadowmap(l0,L0)", "Shadowmap(l0,L1)",
        "Geometry(l1,C)", "Shadowmap(l1,L0)", "Shadowmap(l1,L1)",
        "Geometry(player,C)", "Shadowmap(player,L0)", "Shadowmap(player,L1)",
        "GeometryPartition", "Voxelization",
        "Deferred(l0,C)", "Deferred(l1,C)", "Deferred(player,C)",
        "VoxelLighting", "VolumetricFog", "VoxelizationDebug", "Lighting", "RenderEnd", "RenderWireframe",
        "Composite"};
    EXPECT_EQ(entryNames(passes), expected);
    // Every entry without an item is one of the player's own function passes.
    for (const RenderPassItem& e : passes)
        if (e.function) {
            EXPECT_EQ(e.function->owner, player);
        }

    // A tagged light leaves out the items of components that carry its tag.
    l1->light->excludedTags = "hero";
    builder.AddItem(RenderItem(nullptr, tagged, Matrix()));
    passes.clear();
    player->AddRenderPasses(builder, passes);
    // Counts Shadowmap entries whose camera is L1, and those whose item belongs to the tagged
    // component.
    int l1Shadows = 0, heroShadows = 0;
    for (const RenderPassItem& e : passes)
        if (e.pass == Renderer::PASS_SHADOWMAP) {
            l1Shadows += e.camera == l1->light;
            heroShadows += e.item->owner == tagged;
        }
    // L1 shadows the three untagged items (l0, l1, player) but not the tagged one, which only L0
    // shadows.
    EXPECT_EQ(l1Shadows, 3);
    EXPECT_EQ(heroShadows, 1) << "only the untagged light shadows the tagged item";
}

TEST_F(ScenePlayerGL, EachPlayerRunsItsOwnCallbacks)
{
    sceneplayerfx* first = addPlayer("first");
    sceneplayerfx* second = addPlayer("second");
    RenderItemBuilder builder;
    std::vector<RenderPassItem> a, b;
    first->AddRenderPasses(builder, a);
    second->AddRenderPasses(builder, b);
    ASSERT_FALSE(a.empty());
    // Each player binds its own function passes, so two players never share a callback.
    EXPECT_EQ(a.front().function->owner, first);
    EXPECT_EQ(b.front().function->owner, second);
    EXPECT_NE(a.front().function, b.front().function);
}

TEST_F(ScenePlayerGL, GraphRendersALitImage)
{
    sceneplayerfx* player = addPlayer("player");
    auto* light = addComponent<lightcomponent>("light");
    auto* camera = addComponent<camerafx>("camera");
    auto* floor = addComponent<FloorComponent>("floor");
    // The light sits at (0, 4, 6) with white colour (alpha included) and intensity 5.
    // OnCvarChanged pushes the position and colour before Init publishes the light.
    light->position.value[1] = 4.0f;
    light->position.value[2] = 6.0f;
    for (int i = 0; i < 4; ++i)
        light->color.value[i] = 1.0f;
    light->intensity.value[0] = 5.0f;
    light->OnCvarChanged(&light->position);
    light->OnCvarChanged(&light->color);
    light->Init();
    camera->position.value[1] = 1.5f;
    camera->rotation.value[0] = 20.0f;
    camera->OnCvarChanged(&camera->position);
    camera->OnCvarChanged(&camera->rotation);
    player->ConnectInput("fx", outputOfType(light, ResourceType::Light)->id);
    player->ConnectInput("cmr", outputOfType(camera, ResourceType::Camera)->id);
    player->Init();
    // Index 1 is the linked camera, since index 0 is the player's own.
    player->cameraIdx.value[0] = 1.0f;
    player->controller->detached.value[0] = 0.0f;
    player->taaBlendFactor.value[0] = 1.0f;
    // Drains earlier GL errors so the check after each frame sees only what rendering raised.
    while (glGetError() != GL_NO_ERROR) {
    }

    bool lit = false;
    // Up to three frames, stopping as soon as any pixel's r + g + b exceeds 0.01.
    for (int frame = 0; frame < 3 && !lit; ++frame) {
        Renderer::RenderGraph(Timestep{float(frame) / 60.0f, 1.0f / 60.0f, false});
        EXPECT_EQ(glGetError(), GL_NO_ERROR) << "frame " << frame;
        Texture* image = player->imageOutput->texture;
        ASSERT_NE(image, nullptr);
        ASSERT_NE(image->glId, 0u);
        std::vector<float> pixels(size_t(deferredtest::kWidth) * deferredtest::kHeight * 4);
        glGetTextureImage(image->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(pixels.size() * 4), pixels.data());
        for (size_t i = 0; i < pixels.size() && !lit; i += 4)
            lit = pixels[i] + pixels[i + 1] + pixels[i + 2] > 0.01f;
    }
    EXPECT_TRUE(lit);
    EXPECT_GT(floor->drawn, 0);
    // Every framebuffer pushed during the frame must have been popped again.
    EXPECT_EQ(fbStackTop, 0) << "the frame closes what it opened";

    // The light adds to the ambient term: switched off, the same view is darker but not black.
    const float withLight = meanBrightness(player->imageOutput->texture);
    light->intensity.value[0] = 0.0f;
    light->OnCvarChanged(&light->intensity);
    Renderer::RenderGraph(Timestep{0.1f, 1.0f / 60.0f, false});
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    const float ambientOnly = meanBrightness(player->imageOutput->texture);
    EXPECT_GT(ambientOnly, 0.0f);
    EXPECT_LT(ambientOnly, withLight);
}

TEST_F(ScenePlayerGL, InitSkipsLinksWithoutAUsablePayload)
{
    sceneplayerfx* player = addPlayer("player");
    auto* light = addComponent<lightcomponent>("light");
    auto* camera = addComponent<camerafx>("camera");
    OutputPin* lightPin = outputOfType(light, ResourceType::Light);
    player->ConnectInput("fx", 999999);                                     // no such pin
    player->ConnectInput("fx", outputOfType(camera, ResourceType::Camera)->id); // not a scene type
    player->ConnectInput("fx", lightPin->id);
    player->ConnectInput("cmr", outputOfType(light, ResourceType::Light)->id);  // not a camera
    player->Init();
    // Only the real light pin counts. The camera payload on "fx" becomes neither a light nor an
    // object, and the light on "cmr" adds no camera, so cameraIdx.max stays 0.
    EXPECT_EQ(player->scene->lights.count, 1);
    EXPECT_EQ(player->scene->objects.count, 0);
    ASSERT_EQ(player->scene->cameras.size(), 1u);
    EXPECT_EQ(player->scene->activeCamera, player->ownCamera);
    EXPECT_EQ(player->cameraIdx.max, 0.0f);

    // A light pin that lost its payload is skipped; the next frame runs without it.
    Resource* payload = lightPin->payload;
    // The payload is put back right after Init. The scene built without it stays without it until
    // the next Init.
    lightPin->payload = nullptr;
    player->Init();
    lightPin->payload = payload;
    EXPECT_EQ(player->scene->lights.count, 0);
    RenderItemBuilder builder;
    player->Execute(builder, Timestep{});
    // With no lights, the only item is the player's own.
    EXPECT_EQ(builder.items.size(), 1u);

    // An area light is drawn as the built-in cube, uploaded before first use; other lights have no proxy.
    player->Init();
    light->light->area = true;
    player->Execute(builder, Timestep{});
    ASSERT_NE(builtinCube, nullptr);
    EXPECT_EQ(light->light->proxy, builtinCube);
    EXPECT_NE(builtinCube->geometry->vao, 0u);
    light->light->area = false;
    player->Execute(builder, Timestep{});
    EXPECT_EQ(light->light->proxy, nullptr);
}

namespace {

// Stands in for the voxelizer: the scene player reads its parameters by name from its branch.
class FakeVoxelizer : public EngineComponent {
public:
    // Type index 5. The cvars are registered on the fake's own branch, which is made current and
    // popped afterwards, so nothing lands in the root.
    explicit FakeVoxelizer(const std::string& name) : EngineComponent(5, name), branch(name, nullptr)
    {
        cvarTreeCurrentBranch = &branch;
        CvarTreeRegisterBool(&enabled, "enabled", 1.0f);
        CvarTreeRegisterBool(&renderDebug, "render_debug", 0.0f);
        const char* names[8] = {"light smoothing position factor", "light smoothing normaln factor",
                                "light smoothing color factor",    "light falloff",
                                "occlusion falloff",               "light trace distance scale",
                                "reprojection tolerance",          "trace max range"};
        // Defaults 1 to 8 in name order reveal which setting received which cvar: light falloff
        // gets 4, reprojection tolerance gets 7 and trace max range gets 8.
        for (int i = 0; i < 8; ++i)
            CvarTreeRegisterFloat(&words[i], names[i], float(i + 1), 0.0f, 1000.0f);
        CvarTreePopBranch();
    }
    CvarTreeNode* GetCvarTree() override { return &branch; }
    void OnInputConnected(int32_t) override {}
    void OnInputDisconnected(int32_t) override {}

    CvarTreeNode branch;
    Cvar enabled, renderDebug, words[8];
};

// Counts calls to partitionGeometry, renderPartitioning and renderDebug. They are kept at
// namespace scope because the hook lambdas capture nothing.
int hookCalls[3] = {};
RaytraceSceneBuffers* hookScene = nullptr;

} // namespace

// The voxel steps latch the voxelizer's words, hand on the player's fog values, and reach the raytracer's hooks
// only while the frame has scene buffers; without a voxelizer or raytracer they do nothing and nothing breaks.
TEST_F(ScenePlayerGL, VoxelPassesLatchTheVoxelizerAndSkipWithoutSceneBuffers)
{
    sceneplayerfx* player = addPlayer("player");
    player->Init();
    std::vector<RenderPassItem> passes;
    RenderItemBuilder builder;
    // AddRenderPasses fills passItems, whose callbacks run() calls directly with the active
    // camera.
    player->AddRenderPasses(builder, passes);
    auto run = [&](sceneplayerfx::FunctionPass pass) {
        player->passItems[pass].callback(player->scene->activeCamera, Timestep{});
    };
    // The global hooks are saved and restored at the end, so later tests see the real ones.
    const ScenePlayerVoxelHooks savedHooks = scenePlayerVoxelHooks;
    scenePlayerVoxelHooks.partitionGeometry = [](EngineComponent*, RaytraceSceneBuffers* s, Timestep) {
        ++hookCalls[0];
        hookScene = s;
    };
    scenePlayerVoxelHooks.renderPartitioning = [](EngineComponent*, RaytraceSceneBuffers*, Timestep) {
        ++hookCalls[1];
    };
    scenePlayerVoxelHooks.renderDebug = [](EngineComponent*, Camera*, RaytraceSceneBuffers*) { ++hookCalls[2]; };

    // Nothing to find: every voxel step is a no-op.
    player->voxelSettings.voxelized = 7;
    for (auto pass : {sceneplayerfx::FP_GEOMETRY_PARTITION, sceneplayerfx::FP_VOXELIZATION,
                      sceneplayerfx::FP_VOXEL_LIGHTING, sceneplayerfx::FP_VOLUMETRIC_FOG,
                      sceneplayerfx::FP_VOXELIZATION_DEBUG})
        run(pass);
    EXPECT_EQ(player->voxelSettings.voxelized, 7u);

    // The fake voxelizer is added while the frame has no scene buffers.
    auto* voxelizer = addComponent<FakeVoxelizer>("voxelizer");
    ASSERT_EQ(currentRaytraceScene, nullptr);
    // Voxelization latches the voxelizer's words and sets voxelized to 1, but without scene
    // buffers it skips the partitioning hook.
    run(sceneplayerfx::FP_VOXELIZATION);
    EXPECT_EQ(player->voxelSettings.voxelized, 1u);
    EXPECT_EQ(player->voxelSettings.lightSmoothingPositionFactor, 1.0f);
    EXPECT_EQ(player->voxelSettings.reprojectionTolerance, 7.0f);
    EXPECT_EQ(player->voxelSettings.traceMaxRange, 8.0f);
    EXPECT_EQ(hookCalls[1], 0) << "no scene buffers, no partitioning";

    // Switched off: the latched words stay, the flag drops.
    voxelizer->enabled.value[0] = 0.0f;
    voxelizer->words[0].value[0] = 99.0f;
    run(sceneplayerfx::FP_VOXELIZATION);
    EXPECT_EQ(player->voxelSettings.voxelized, 0u);
    EXPECT_EQ(player->voxelSettings.lightSmoothingPositionFactor, 1.0f);

    player->fogScattering.value[0] = 11.0f;
    player->fogTraceStep.value[0] = 12.0f;
    player->fogSamplingMip.value[0] = 2.5f;
    // The fog values come from the player's own cvars, while light falloff is word 3 (value 4)
    // latched from the voxelizer.
    const VoxelLightingSettings handed = player->HandedVoxelSettings();
    EXPECT_EQ(handed.scattering, 11.0f);
    EXPECT_EQ(handed.traceStep, 12.0f);
    EXPECT_EQ(handed.samplingMip, 2.5f);
    EXPECT_EQ(handed.lightFalloff, 4.0f);

    // The lighting and fog passes run (clearing their targets) with no scene buffers.
    while (glGetError() != GL_NO_ERROR) {
    }
    run(sceneplayerfx::FP_VOXEL_LIGHTING);
    run(sceneplayerfx::FP_VOLUMETRIC_FOG);
    voxelizer->renderDebug.value[0] = 1.0f;
    run(sceneplayerfx::FP_VOXELIZATION_DEBUG);
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    EXPECT_EQ(hookCalls[2], 0);
    EXPECT_EQ(fbStackTop, 0);

    // With the frame's scene buffers and a raytracer, the hooks are reached.
    struct FakeRaytracer : EngineComponent {
        FakeRaytracer() : EngineComponent(4, "raytracer") {}
        CvarTreeNode* GetCvarTree() override { return nullptr; }
        void OnInputConnected(int32_t) override {}
        void OnInputDisconnected(int32_t) override {}
    };
    auto* raytracer = new FakeRaytracer();
    currentComponents->push_back(raytracer);
    // The hooks receive this pointer, and hookScene checks it is handed on as is. The global is
    // reset to null right after the runs.
    alignas(16) static unsigned char buffersStandIn[64];
    currentRaytraceScene = reinterpret_cast<RaytraceSceneBuffers*>(buffersStandIn);
    voxelizer->enabled.value[0] = 1.0f;
    run(sceneplayerfx::FP_GEOMETRY_PARTITION);
    run(sceneplayerfx::FP_VOXELIZATION);
    run(sceneplayerfx::FP_VOXELIZATION_DEBUG);
    currentRaytraceScene = nullptr;
    EXPECT_EQ(hookCalls[0], 1);
    EXPECT_EQ(hookScene, reinterpret_cast<RaytraceSceneBuffers*>(buffersStandIn));
    EXPECT_EQ(hookCalls[1], 1);
    EXPECT_EQ(hookCalls[2], 1);
    // Enabled again, voxelization latches the words once more and picks up the 99 set while it was
    // off.
    EXPECT_EQ(player->voxelSettings.lightSmoothingPositionFactor, 99.0f);
    EXPECT_EQ(fbStackTop, 0);
    scenePlayerVoxelHooks = savedHooks;
}

// Deleting a linked camera or light component leaves no pointer to it in the player's scene: the next frame
// notices the vanished output and resolves the links again.
TEST_F(ScenePlayerGL, DeletedLinkedComponentsLeaveTheScene)
{
    sceneplayerfx* player = addPlayer("player");
    auto* light = addComponent<lightcomponent>("light");
    auto* camera = addComponent<camerafx>("camera");
    player->ConnectInput("fx", outputOfType(light, ResourceType::Light)->id);
    player->ConnectInput("cmr", outputOfType(camera, ResourceType::Camera)->id);
    player->Init();
    player->cameraIdx.value[0] = 1.0f;
    ASSERT_EQ(player->scene->cameras.size(), 2u);
    ASSERT_EQ(player->scene->lights.count, 1);

    for (EngineComponent* gone : std::vector<EngineComponent*>{camera, light}) {
        // The component is removed from the project and deleted before the player's next Execute,
        // which has to notice that its output is gone.
        currentComponents->erase(std::find(currentComponents->begin(), currentComponents->end(), gone));
        delete gone;
        RenderItemBuilder builder;
        player->Execute(builder, Timestep{});
    }
    ASSERT_EQ(player->scene->cameras.size(), 1u);
    EXPECT_EQ(player->scene->cameras[0], player->ownCamera);
    // With the linked camera gone, only the player's own camera remains and the active camera is
    // the controller's.
    EXPECT_EQ(player->scene->activeCamera, player->controller->camera);
    EXPECT_EQ(player->scene->lights.count, 0);
}

// A shadowing light gets a depth map from the frame's texture pool before its shadow passes draw, so the
// passes have a complete framebuffer to draw into.
TEST_F(ScenePlayerGL, ShadowingLightsGetTheirDepthMapEachFrame)
{
    sceneplayerfx* player = addPlayer("player");
    auto* light = addComponent<lightcomponent>("spot");
    light->type.value[0] = 1.0f;             // spot
    light->shadowcasting.value[0] = 1.0f;
    light->shadowmapResolution.value[0] = 0; // 512 x 512
    light->intensity.value[0] = 0.0f;        // out of the light list, its map is still prepared
    light->Init();
    player->ConnectInput("fx", outputOfType(light, ResourceType::Light)->id);
    player->Init();
    // Log output is captured so the test can check that no framebuffer was reported as not valid.
    projtest::LogCapture log;
    Renderer::RenderGraph(Timestep{0.0f, 0.0f, false});
    Framebuffer* shadow = light->light->shadowFramebuffers[0];
    ASSERT_NE(shadow, nullptr);
    const Texture* depth = shadow->slots[FB_ATTACHMENT_DEPTH].texture;
    ASSERT_NE(depth, nullptr);
    // Resolution index 0 gives a 512 × 512 depth map.
    EXPECT_EQ(depth->images[0]->width, 512);
    EXPECT_EQ(depth->images[0]->height, 512);
    EXPECT_FALSE(log.contains("not valid")) << log.text();
    EXPECT_EQ(fbStackTop, 0);
}

// A shadowing point light casts its shadow through the six face lights the scene player draws maps for in its own
// frame: with shadows on, the floor on the far side of a box from the light is darker than in the same frame with
// shadows off, and the rest of the floor is lit alike.
TEST_F(ScenePlayerGL, PointLightShadowsThroughItsFacesInThePlayersFrame)
{
    sceneplayerfx* player = addPlayer("player");
    auto* light = addComponent<lightcomponent>("point");
    auto* camera = addComponent<camerafx>("camera");
    auto* holder = addComponent<nullcomponent>("holder");
    auto* floor = addComponent<primitivefx>("floor");
    auto* box = addComponent<primitivefx>("box");
    player->ConnectInput("fx", outputOfType(light, ResourceType::Light)->id);
    player->ConnectInput("cmr", outputOfType(camera, ResourceType::Camera)->id);
    // The player parents the Null, and the Null parents the floor and the box, so both meshes
    // reach the player through the hierarchy.
    player->ConnectInput("child", holder->entityPin->id);
    holder->ConnectInput("child", floor->entityPin->id);
    holder->ConnectInput("child", box->entityPin->id);
    // The plane has radius 8, and the cube has a half size of 0.5 with its centre at y = 1.
    floor->type.value[0] = PRIMITIVE_PLANE;
    floor->radius1.value[0] = 8.0f;
    floor->rotation.value[0] = 90.0f; // the plane faces +z; laid down it faces up
    box->type.value[0] = PRIMITIVE_CUBE;
    box->radius1.value[0] = 0.5f;
    box->position.value[1] = 1.0f;
    // OnCvarChanged applies the type change to each primitive.
    for (primitivefx* p : {floor, box})
        p->OnCvarChanged(&p->type);

    // Up and to the side of the box: its shadow falls on the floor at x = -0.3 .. 2, clear of the box as the
    // camera sees it.
    light->type.value[0] = 0.0f; // point
    light->shadowmapResolution.value[0] = 0.0f;
    light->position.value[0] = -2.0f;
    light->position.value[1] = 4.0f;
    light->range.value[0] = 30.0f;
    for (int i = 0; i < 4; ++i)
        light->color.value[i] = 1.0f;
    light->intensity.value[0] = 4.0f;
    camera->position.value[1] = 3.0f;
    camera->position.value[2] = -8.0f;
    camera->rotation.value[0] = 20.0f;
    camera->OnCvarChanged(&camera->position);
    camera->OnCvarChanged(&camera->rotation);
    // Init on every component publishes the light and camera and builds the player's scene from
    // its links.
    for (EngineComponent* c : *currentComponents)
        c->Init();
    player->cameraIdx.value[0] = 1.0f;
    player->controller->detached.value[0] = 0.0f;
    player->taaBlendFactor.value[0] = 1.0f;
    while (glGetError() != GL_NO_ERROR) {
    }

    const int w = deferredtest::kWidth, h = deferredtest::kHeight;
    // Sets shadow casting through OnCvarChanged, renders two frames and reads back the player's
    // image. It returns zeros if there is no image.
    auto frame = [&](bool shadows) {
        light->shadowcasting.value[0] = shadows ? 1.0f : 0.0f;
        light->OnCvarChanged(&light->shadowcasting);
        std::vector<float> pixels(size_t(w) * h * 4);
        for (int i = 0; i < 2; ++i)
            Renderer::RenderGraph(Timestep{0.0f, 1.0f / 60.0f, false});
        EXPECT_EQ(glGetError(), GL_NO_ERROR);
        Texture* image = player->imageOutput->texture;
        EXPECT_TRUE(image && image->glId);
        if (image && image->glId)
            glGetTextureImage(image->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(pixels.size() * 4), pixels.data());
        return pixels;
    };
    // The unshadowed frame comes first; the face lights only need to exist after the shadowed one.
    const std::vector<float> open = frame(false);
    const std::vector<float> shadowed = frame(true);
    ASSERT_NE(light->light->faceLights[0], nullptr) << "a shadowing point light owns its faces";
    ASSERT_NE(light->light->faceLights[0]->shadowFramebuffers[0], nullptr);

    // Pixels the shadow darkens, and how far; a shadow is a region of the floor, not a dimmer picture.
    size_t darker = 0, lit = 0;
    float deepest = 0.0f;
    for (size_t i = 0; i < open.size(); i += 4) {
        const float before = open[i] + open[i + 1] + open[i + 2];
        const float after = shadowed[i] + shadowed[i + 1] + shadowed[i + 2];
        lit += before > 0.05f;
        // A pixel counts as darker when it was lit above 0.05 and lost more than 10% of its
        // brightness. deepest keeps the largest relative drop.
        if (before - after > 0.1f * before && before > 0.05f) {
            ++darker;
            deepest = std::max(deepest, (before - after) / before);
        }
    }
    // More than 1% of the image, but under half of the lit pixels, must darken, and at least one
    // pixel by more than 40%.
    EXPECT_GT(darker, size_t(w * h / 100)) << "the floor behind the box is darker";
    EXPECT_LT(darker, lit / 2) << "the rest of the floor stays lit";
    EXPECT_GT(deepest, 0.4f);

    // The floor point behind the box from the light is in the shadow; one on the light's side is lit alike.
    const Camera* view = player->controller->camera;
    // Projects a world point to a pixel: the view transform, then row-wise projection with w from
    // the last row, then from NDC to a clamped column and row. NDC (0, 0) lands at (w/2, h/2), and
    // rows count up from the bottom as GL reads them.
    auto brightness = [&](const std::vector<float>& pixels, const Vector3& p) {
        const Vector3 v = view->view.TransformPoint(p);
        const float* m = view->projection.m;
        const float cw = m[12] * v.x + m[13] * v.y + m[14] * v.z + m[15];
        const float x = (m[0] * v.x + m[1] * v.y + m[2] * v.z + m[3]) / cw;
        const float y = (m[4] * v.x + m[5] * v.y + m[6] * v.z + m[7]) / cw;
        const int px = std::clamp(int((x * 0.5f + 0.5f) * w), 0, w - 1);
        const int py = std::clamp(int((y * 0.5f + 0.5f) * h), 0, h - 1);
        const float* rgb = &pixels[(size_t(py) * w + px) * 4];
        return rgb[0] + rgb[1] + rgb[2];
    };
    // (1.2, 0, 0) lies in the shadow span x = -0.3 to 2, and (-2.5, 0, -1) lies on the light's
    // side.
    const Vector3 behind{1.2f, 0.0f, 0.0f}, near{-2.5f, 0.0f, -1.0f};
    EXPECT_GT(brightness(open, behind), 0.05f);
    EXPECT_LT(brightness(shadowed, behind), 0.6f * brightness(open, behind));
    // On the light's side, the two frames agree within 5%.
    EXPECT_NEAR(brightness(shadowed, near), brightness(open, near), 0.05f * brightness(open, near));
    EXPECT_EQ(fbStackTop, 0);
}

TEST_F(ScenePlayerGL, SelectedBoxOutlineLightsItsProjectedEdgesOnly)
{
    sceneplayerfx* player = addPlayer("player");
    player->Init();
    // The floor component only provides a project component id for the bounds entry.
    auto* owner = addComponent<FloorComponent>("owner");
    deferredCreateTargets();
    Framebuffer* wireframe = deferredFindFramebuffer("fbWireframe");
    ASSERT_NE(wireframe, nullptr);
    Texture* colour = wireframe->slots[FB_ATTACHMENT_COLOR0].texture;
    ASSERT_NE(colour, nullptr);

    // Looking along +z from (0, 0, -10); 60 degree vertical field, depth 0..1.
    Camera camera;
    // The view moves the world by +10 in z, so the camera sits at (0, 0, -10) looking along +z.
    camera.view = Matrix::Translation(0, 0, 10);
    const float f = 1.0f / std::tan(30.0f * 3.14159265f / 180.0f), aspect = float(wireframe->width) / float(wireframe->height);
    camera.projection.m[0] = f / aspect;
    camera.projection.m[5] = f;
    // These terms with w = view z map depth to 0..1: at z = 0.1, (10 - 10) / 99.9 / 0.1 = 0, and
    // at z = 100, (10000 - 10) / 99.9 / 100 = 1.
    camera.projection.m[10] = 100.0f / 99.9f;
    camera.projection.m[11] = -10.0f / 99.9f;
    camera.projection.m[14] = 1.0f;
    camera.projection.m[15] = 0.0f;

    SelectedBounds entry;
    const float box[6] = {-1, -1, -1, 1, 1, 1};
    std::copy(box, box + 6, entry.box);
    entry.kind = SelectedBoundsKind::Box;
    selectedBoundsMap.clear();
    selectedBoundsMap[uint32_t(owner->id)] = entry;
    // Its id matches no project component, so the player skips it.
    selectedBoundsMap[uint32_t(owner->id + 1000)] = entry; // a component that is not in the project: skipped

    // Renders into the wireframe target cleared to black with depth 1, under a pushed state, and
    // returns whether RenderWireframes drew anything along with the colour pixels.
    auto render = [&] {
        fbPush();
        EXPECT_TRUE(setcurrent(wireframe));
        const float clear[4] = {0, 0, 0, 0};
        const float one = 1.0f;
        glClearBufferfv(GL_COLOR, 0, clear);
        glClearBufferfv(GL_DEPTH, 0, &one);
        RenderState state;
        state.cullMode = 0;
        state.depthFunc = 3;
        renderStatePush(state);
        const bool drawn = player->RenderWireframes(&camera);
        renderStatePop();
        // An emptied stack restores nothing: back to GL's own defaults for the tests after this one.
        glDisable(GL_CULL_FACE);
        glDisable(GL_DEPTH_TEST);
        glDepthFunc(GL_LESS);
        fbPop();
        std::vector<uint8_t> pixels(size_t(wireframe->width) * wireframe->height * 4);
        glGetTextureImage(colour->glId, 0, GL_RGBA, GL_UNSIGNED_BYTE, GLsizei(pixels.size()), pixels.data());
        return std::make_pair(drawn, pixels);
    };
    // An outline pixel is strongly green: above 200 in the green channel and greater than red and
    // blue.
    auto outline = [&](const std::vector<uint8_t>& pixels, int x, int y) {
        const uint8_t* p = &pixels[(size_t(y) * wireframe->width + x) * 4];
        return p[1] > 200 && p[1] > p[0] && p[1] > p[2];
    };
    const int w = wireframe->width, h = wireframe->height;
    // The near face's right edge (x = 1 at depth 9) on screen; rows are bottom-up in GL.
    const int edgeX = int(std::lround((f / aspect / 9.0f * 0.5f + 0.5f) * w));
    const int halfRow = h / 2;

    const Camera* before = player->scene->activeCamera;
    // With "None", nothing is drawn and the scene's active camera stays as it was.
    renderingBBox = RenderingBBox::None;
    auto [noneDrawn, nonePixels] = render();
    EXPECT_FALSE(noneDrawn);
    EXPECT_EQ(player->scene->activeCamera, before) << "\"None\" leaves the scene's camera alone";
    EXPECT_FALSE(outline(nonePixels, edgeX, halfRow));

    renderingBBox = RenderingBBox::Selected;
    auto [drawn, pixels] = render();
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    EXPECT_TRUE(drawn);
    // With "Selected", the outline is drawn with the given camera, which becomes the scene's
    // active camera.
    EXPECT_EQ(player->scene->activeCamera, &camera);
    bool edge = false;
    // One column of slack either side absorbs rounding where the edge is rasterised.
    for (int dx = -1; dx <= 1; ++dx)
        edge = edge || outline(pixels, edgeX + dx, halfRow);
    EXPECT_TRUE(edge) << "the near face's right edge at column " << edgeX;
    EXPECT_FALSE(outline(pixels, w / 2, halfRow)) << "the box's inside stays clear";
    EXPECT_FALSE(outline(pixels, 10, 10)) << "and so does the rest";
    // The shared bounds map is cleared so later tests do not meet this entry.
    selectedBoundsMap.clear();
}

TEST(SelectionOutlineShape, ShapesAndMatricesByKind)
{
    const float cube[6] = {-1, -1, -1, 1, 1, 1};
    const float tall[6] = {0, 0, 0, 2, 2, 4};
    const float empty[6] = {};
    struct Case {
        int kind;
        const float* box;
        Object** object;
        Vector3 probe, expected; // the shape matrix applied to a point
    } cases[] = {
        {SelectedBoundsKind::Box, cube, &builtinBoxOutline, {1, 1, 1}, {1, 1, 1}},
        {SelectedBoundsKind::Box, cube, &builtinBoxOutline, {0, 0, 0}, {-1, -1, -1}},
        {SelectedBoundsKind::Circles, tall, &builtinSphereOutline, {1, 1, 1}, {2, 2, 4}},
        {SelectedBoundsKind::Cone, empty, &builtinConeOutline, {0, 1, 2}, {0, 1, 2}},
        // Scaled about the local origin, not moved to the box: rim radius 2 at distance 8.
        {SelectedBoundsKind::Cone, tall, &builtinConeOutline, {1, 0, 2}, {2, 0, 8}},
        {3, tall, &builtinConeOutline, {1, 0, 2}, {1, 0, 2}},
    };
    for (const Case& c : cases) {
        Object* object = nullptr;
        Matrix shape;
        selectionOutlineShape(c.kind, c.box, &object, &shape);
        EXPECT_EQ(object, *c.object) << "kind " << c.kind;
        const Vector3 p = shape.TransformPoint(c.probe);
        EXPECT_FLOAT_EQ(p.x, c.expected.x) << "kind " << c.kind;
        EXPECT_FLOAT_EQ(p.y, c.expected.y) << "kind " << c.kind;
        EXPECT_FLOAT_EQ(p.z, c.expected.z) << "kind " << c.kind;
    }
}
