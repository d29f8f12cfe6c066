/*
 * Exercises the Light, Camera, Null and Scene Group components: their type-table rows, cvar
 * branches, the Light and Camera payloads on their output pins, how parameter changes reach those
 * payloads and linked consumers, the render items and selection bounds that Execute produces, and
 * loading from a graph file. Each test runs in a fresh ScopedProject. Components register their
 * cvars on the global current branch, and each new camera takes over the global camera controller.
 * The fixture therefore restores both in TearDown and clears the shared selectedBoundsMap around
 * every test. The helpers compare vectors, fill three cvar slots and list a branch's cvar names.
 */
#include "components/camera_component.h"
#include "components/light_component.h"
#include "components/transform_components.h"

#include "app/data_files.h"
#include "gl_context.h"
#include "project/component_types.h"
#include "project_test_util.h"
#include "render/camera_controller.h"
#include "render/entities.h"
#include "render/selection_bounds.h"
#include "test_helpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

using projtest::addComponent;
using projtest::ScopedProject;

namespace {

// Compares each axis separately against an absolute tolerance, so small float error from rotations
// (such as cos 90° not being exactly 0) still passes.
void expectNear(const Vector3& actual, const Vector3& expected, float tolerance = 1e-5f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}

// Writes only slots 0 to 2 and leaves value[3] as it was, so a colour's alpha is set separately
// where a test needs it.
void setVec3(Cvar& cvar, float x, float y, float z)
{
    cvar.value[0] = x;
    cvar.value[1] = y;
    cvar.value[2] = z;
}

// Keeps the branch's own order, so comparing against a literal list checks registration order as
// well as which cvars exist.
std::vector<std::string> cvarNames(CvarTreeNode* branch)
{
    std::vector<std::string> names;
    for (Cvar* cvar : branch->cvars)
        names.push_back(cvar->name);
    return names;
}

// Reads the light payload it is linked to whenever told, and checks that the Light it held until then is still
// readable at that moment (a replaced Light must outlive the notification).
class LightConsumer : public projtest::TestComponentBase {
public:
    // The "fx" pin accepts only Light payloads. RebuildPinLists runs after the pin is pushed onto
    // declaredInputs, so the new pin is part of what it rebuilds from.
    explicit LightConsumer(const std::string& name) : TestComponentBase(0, name)
    {
        input = new InputPin("fx", {ResourceType::Light}, true);
        declaredInputs.push_back(input);
        RebuildPinLists();
    }
    // The base call records the pin id in inputChanges, which the tests count. The intensity of
    // the Light held from the previous notification is read before the link is resolved again. If
    // a replaced Light were freed before consumers were told, this read would touch a dead object.
    void OnInputChanged(int32_t pinId) override
    {
        TestComponentBase::OnInputChanged(pinId);
        if (held)
            heldIntensityAtNotify = held->intensity;
        OutputPin* source = nullptr;
        // Only the first link is followed. With no link, or no output whose id matches, source
        // stays null and held becomes null.
        for (EngineComponent* c : *currentComponents)
            for (OutputPin* pin : c->outputs)
                if (!input->links.empty() && pin->id == input->links[0])
                    source = pin;
        // resourceCast yields null for a payload of any other type, so a non-light source also
        // clears held.
        auto* payload = source ? resourceCast<LightResource>(source->payload, ResourceType::Light) : nullptr;
        held = payload ? payload->light : nullptr;
    }

    InputPin* input;
    // Null until the first notification that finds a light.
    Light* held = nullptr;
    // -1 marks "never read". A real read replaces it with the old Light's intensity at the moment
    // of the next notification.
    float heldIntensityAtNotify = -1.0f;
};

// savedController is taken as the fixture is built, before the test creates any camera that would
// replace currentCameraController. TearDown puts it back. It also resets the current cvar branch,
// which a Null leaves pointing at its own branch.
class SceneComponents : public ::testing::Test {
protected:
    ScopedProject project;
    CameraController* savedController = currentCameraController;
    RenderItemBuilder builder;

    // selectedBoundsMap is global and keyed by component id, so entries from an earlier test could
    // match ids reused by this one.
    void SetUp() override { selectedBoundsMap.clear(); }
    void TearDown() override
    {
        selectedBoundsMap.clear();
        currentCameraController = savedController;
        cvarTreeCurrentBranch = &cvarTreeRoot;
    }

    // Runs the bounds callback of the last item, as a pass would.
    void drawLastItem(Camera* camera = nullptr)
    {
        ASSERT_FALSE(builder.items.empty());
        RenderItem& item = builder.items.back();
        // The callback gets a pointer to the item's own model, so a test can edit item.model
        // before drawing and see what the callback does with that matrix. The camera is null
        // unless one is passed.
        item.callback(camera, &item.model, Renderer::PASS_DEFERRED, Timestep{});
    }
};

} // namespace

// Rows 6, 8, 9 and 47 of componentTypeTable must build the classes with matching type index, type
// name, category and display name. Each must also expose position and rotation cvars for the
// transform gizmo.
TEST_F(SceneComponents, TableRowsCreateTheSceneClasses)
{
    struct Row {
        int index;
        const char* type;
        int category;
        const char* display;
    };
    const Row rows[] = {{6, "Light", ComponentCategory::Scene, "Light"},
                        {8, "Camera", ComponentCategory::Scene, "Camera"},
                        {9, "Null", ComponentCategory::Scene, "Null"},
                        {47, "SceneGroup", ComponentCategory::Geometry, "Scene Group"}};
    for (const Row& row : rows) {
        const ComponentTypeInfo& info = componentTypeTable[row.index];
        ASSERT_NE(info.factory, nullptr) << row.type;
        std::unique_ptr<EngineComponent> component(info.factory("made"));
        EXPECT_EQ(component->typeIndex, row.index);
        EXPECT_EQ(component->GetTypeName(), row.type);
        EXPECT_EQ(info.category, row.category);
        EXPECT_STREQ(info.displayName, row.display);
        // The branch returned by GetCvarTree must point back at the component that owns it.
        EXPECT_EQ(component->GetCvarTree()->owner, component.get());
        Cvar *p = nullptr, *r = nullptr, *s = nullptr;
        EXPECT_TRUE(component->GetTransformCvars(&p, &r, &s)) << row.type;
        EXPECT_TRUE(p && r) << row.type;
        // Reset after each row, so a branch one factory leaves current (the Null does) does not
        // receive the next row's cvars.
        cvarTreeCurrentBranch = &cvarTreeRoot;
    }
    // The temporary unique_ptr deletes the created light at the end of this statement.
    EXPECT_NE(dynamic_cast<lightcomponent*>(std::unique_ptr<EngineComponent>(lightcomponent::Create("l")).get()),
              nullptr);
}

// ---- Light ----

TEST_F(SceneComponents, LightDefaultsPublishAPointLight)
{
    // addComponent registers the light in the project, while Init has not run yet, so the cvars
    // can be checked before any Light exists.
    auto* component = addComponent<lightcomponent>("lamp");
    // Sixteen cvars in this exact order; group layouts and saved graphs refer to them by name.
    EXPECT_EQ(cvarNames(component->branch),
              (std::vector<std::string>{"type", "shadowmap resolution", "culling", "position", "rotation", "dimensions",
                                        "color", "intensity", "roughness modifier", "range", "range near", "fov",
                                        "area", "shadowcasting", "volumetric", "excluded tags"}));
    EXPECT_FALSE(component->color.alphaEditable);
    EXPECT_TRUE(component->intensity.animatable);
    EXPECT_FALSE(component->type.animatable);
    // Unlike the Null, the light's constructor leaves the root branch current.
    EXPECT_EQ(cvarTreeCurrentBranch, &cvarTreeRoot);

    // Init creates the Light and publishes it as the payload of the first output pin.
    component->Init();
    OutputPin* out = component->outputs[0];
    EXPECT_EQ(out->name, "light");
    EXPECT_EQ(out->resourceType, ResourceType::Light);
    auto* payload = resourceCast<LightResource>(out->payload, ResourceType::Light);
    ASSERT_NE(payload, nullptr);
    // The payload name is the component name followed by "/light".
    EXPECT_EQ(payload->name, "lamp/light");
    Light* light = payload->light;
    ASSERT_EQ(light, component->light);
    EXPECT_EQ(light->owner, component);
    EXPECT_EQ(light->lightType, LIGHT_TYPE_POINT);
    EXPECT_EQ(light->farPlane, 200.0f);
    EXPECT_FLOAT_EQ(light->nearPlane, 0.1f);
    // The default colour sums to zero, so a fresh light adds nothing until a colour is set.
    EXPECT_EQ(light->color[0] + light->color[1] + light->color[2] + light->color[3], 0.0f);
    EXPECT_FALSE(light->castsShadows);
    // 2048 is what resolution index 2 gives in the folding table further on.
    EXPECT_EQ(light->shadowMapWidth, 2048u);
    EXPECT_EQ(light->shadowMapHeight, 2048u);
    // Code 1 is "Back" in the culling codes listed further on, which cvar value 2 selects.
    EXPECT_EQ(light->shadowCullMode, 1);
    EXPECT_EQ(light->intensity, 1.0f);
    // The payload is checked before use: no other type passes.
    EXPECT_EQ(resourceCast<LightResource>(out->payload, ResourceType::Camera), nullptr);
    EXPECT_EQ(resourceCast<CameraResource>(out->payload, ResourceType::Light), nullptr);
}

TEST_F(SceneComponents, LightWritesItsParametersIntoItsLight)
{
    // Every cvar is set before Init, so this checks that Init copies all stored values into the
    // new Light.
    auto* component = addComponent<lightcomponent>("lamp");
    component->type.value[0] = 1; // Spot
    component->fov.value[0] = 40;
    setVec3(component->position, 1, 2, 3);
    setVec3(component->rotation, 10, 20, 30);
    setVec3(component->dimensions, 4, 5, 6);
    setVec3(component->color, 0.2f, 0.4f, 0.6f);
    component->color.value[3] = 0.9f;
    component->intensity.value[0] = 7;
    component->roughnessModifier.value[0] = 0.5f;
    component->range.value[0] = 300;
    component->rangeNear.value[0] = 0.5f;
    component->area.value[0] = 1;
    component->volumetric.value[0] = 0.6f;
    component->excludedTags.text = "hero";
    component->culling.value[0] = 1; // Front
    // Alpha 0.9 is set, yet the Light's colour[3] stays 0: only the three colour channels are
    // copied.
    component->Init();

    Light* light = component->light;
    EXPECT_EQ(light->lightType, LIGHT_TYPE_SPOT);
    EXPECT_EQ(light->fov, 40.0f);
    expectNear(light->position, {1, 2, 3});
    expectNear(light->rotation, {10, 20, 30});
    EXPECT_FLOAT_EQ(light->color[0], 0.2f);
    EXPECT_FLOAT_EQ(light->color[2], 0.6f);
    EXPECT_EQ(light->color[3], 0.0f);
    EXPECT_EQ(light->intensity, 7.0f);
    EXPECT_EQ(light->roughnessModifier, 0.5f);
    EXPECT_EQ(light->dimensions[0], 4.0f);
    EXPECT_EQ(light->dimensions[1], 5.0f);
    EXPECT_TRUE(light->area);
    EXPECT_TRUE(light->volumetric);
    EXPECT_EQ(light->excludedTags, "hero");
    EXPECT_EQ(light->shadowCullMode, 0);
    // rangeNear and range become the Light's near and far planes: 0.5 and 300 here.
    EXPECT_EQ(light->nearPlane, 0.5f);
    EXPECT_EQ(light->farPlane, 300.0f);
    Cvar *p = nullptr, *r = nullptr, *s = nullptr;
    component->GetTransformCvars(&p, &r, &s);
    EXPECT_EQ(s, &component->dimensions); // scaled by "dimensions" only while "area" is set
    // With "area" cleared, GetTransformCvars offers no scale cvar at all.
    component->area.value[0] = 0;
    component->GetTransformCvars(&p, &r, &s);
    EXPECT_EQ(s, nullptr);

    // Culling codes: None 2, Front 0, Back 1; an unknown value keeps the last one.
    const struct {
        float value;
        int mode;
    } culls[] = {{0, 2}, {-4, 2}, {1, 0}, {2, 1}, {3, 1}, {0, 2}, {7, 2}};
    for (const auto& c : culls) {
        component->culling.value[0] = c.value;
        // Storing the value alone does not reach the Light; OnCvarChanged pushes it through.
        component->OnCvarChanged(&component->culling);
        EXPECT_EQ(component->light->shadowCullMode, c.mode) << c.value;
    }
}

TEST_F(SceneComponents, LightTypeAndResolutionFoldOutOfRangeValues)
{
    // The type is truncated and anything outside 0 to 2 (including NaN) becomes a point light: 2.9
    // gives directional, 5 and -2 give point. The resolution index doubles from 512: 1.7 truncates
    // to 1 and gives 1024, 3 gives 4096, 9 gives 8192, and -1 and NaN give 512.
    const struct {
        float type;
        float resolution;
        int lightType;
        unsigned int size;
    } cases[] = {
        {0, 2, LIGHT_TYPE_POINT, 2048},       {1, 0, LIGHT_TYPE_SPOT, 512},
        {2, 3, LIGHT_TYPE_DIRECTIONAL, 4096}, {5, -1, LIGHT_TYPE_POINT, 512},
        {-2, 9, LIGHT_TYPE_POINT, 8192},      {2.9f, 1.7f, LIGHT_TYPE_DIRECTIONAL, 1024},
        {NAN, NAN, LIGHT_TYPE_POINT, 512},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " / " << c.resolution);
        // A fresh component per case, built outside the project, so no earlier case's Light
        // carries over.
        std::unique_ptr<lightcomponent> component = BuildComponent<lightcomponent>("folded");
        component->type.value[0] = c.type;
        component->shadowmapResolution.value[0] = c.resolution;
        // For a directional light, dimensions x and y become the ortho width and height (6 and 3),
        // and the fov is zeroed.
        setVec3(component->dimensions, 6, 3, 0);
        component->Init();
        EXPECT_EQ(component->light->lightType, c.lightType);
        EXPECT_EQ(component->light->shadowMapWidth, c.size);
        if (c.lightType == LIGHT_TYPE_DIRECTIONAL) {
            EXPECT_EQ(component->light->fov, 0.0f);
            EXPECT_EQ(component->light->orthoWidth, 6.0f);
            EXPECT_EQ(component->light->orthoHeight, 3.0f);
        }
    }
}

TEST_F(SceneComponents, LightChangesReachConsumersAtOnce)
{
    auto* component = addComponent<lightcomponent>("lamp");
    auto* consumer = addComponent<LightConsumer>("player");
    // The link is pushed straight onto the pin by output id, the same id OnInputChanged matches
    // against.
    consumer->input->links.push_back(component->outputs[0]->id);
    component->type.value[0] = 1;
    component->Init();
    // The first notification is sent by hand; after it, the consumer holds the spot Light.
    consumer->OnInputChanged(consumer->input->id);
    ASSERT_EQ(consumer->held, component->light);

    // In place: same Light, consumers still told.
    Light* spot = component->light;
    // Intensity is changed in place: the Light pointer stays the same, yet consumers are still
    // notified.
    component->intensity.value[0] = 3;
    component->OnCvarChanged(&component->intensity);
    EXPECT_EQ(component->light, spot);
    EXPECT_EQ(spot->intensity, 3.0f);
    // Two notifications: the one sent by hand and the one from the intensity change.
    EXPECT_EQ(consumer->inputChanges.size(), 2u);

    // Spot to Directional: a new Light, published and told in the same call; the old one was still alive then.
    component->type.value[0] = 2;
    // Changing the type replaces the Light. The new one is published, and consumers are told
    // before the old one goes away: heldIntensityAtNotify reads 3 from the old spot.
    component->OnCvarChanged(&component->type);
    EXPECT_NE(component->light, spot);
    EXPECT_EQ(component->light->lightType, LIGHT_TYPE_DIRECTIONAL);
    EXPECT_EQ(consumer->held, component->light);
    EXPECT_EQ(consumer->heldIntensityAtNotify, 3.0f);
    // The replacement is built from the cvars, so the intensity set earlier survives.
    EXPECT_EQ(component->light->intensity, 3.0f);
    EXPECT_EQ(component->light->owner, component);
    EXPECT_EQ(consumer->inputChanges.size(), 3u);

    component->selected = true;
    component->OnSelectionChanged(true);
    EXPECT_TRUE(component->light->selected);
    // Resolution index 0 also rebuilds the Light (width 512), and the selected flag is carried
    // over to it.
    component->shadowmapResolution.value[0] = 0;
    component->OnCvarChanged(&component->shadowmapResolution);
    EXPECT_TRUE(component->light->selected); // the replacement keeps the selection
    EXPECT_EQ(component->light->shadowMapWidth, 512u);
}

TEST_F(SceneComponents, LightItemPlacesItAndRegistersItsVolume)
{
    // Position, rotation and the other parameters are set after Init. Execute reads them from the
    // cvars when it builds the item.
    auto* component = addComponent<lightcomponent>("lamp");
    component->Init();
    setVec3(component->position, 1, 2, 3);
    setVec3(component->rotation, 0, 90, 0);
    setVec3(component->dimensions, 4, 2, 0);
    component->range.value[0] = 10;
    component->fov.value[0] = 60;

    const struct {
        const char* what;
        float type;
        bool area;
        bool registers;
        float box[6];
        int kind;
    } cases[] = {
        {"point", 0, false, false, {}, 0},
        {"area point", 0, true, true, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0},
        {"spot", 1, false, true, {}, 2},
        {"area spot", 1, true, true, {-0.5f, -0.5f, -0.5f, 0.5f, 0.5f, 0.5f}, 0},
        {"directional", 2, false, true, {-2, -1, 0, 2, 1, 10}, 0},
    };
    // The full width of a 60° cone at range 10: tan(30°) × 2 × 10 ≈ 11.55, so the spot box spans
    // about ±5.77 across and 0 to 10 in depth.
    const float h = static_cast<float>(std::tan(60.0 / 180.0 * M_PI / 2.0) * 2.0 * 10.0);
    // Only a non-area point light leaves no bounds. Area lights register a unit cube of kind 0. A
    // spot registers a cone of kind 2 sized from range and fov. A directional light registers a
    // box of kind 0 from its dimensions (±2, ±1) and range (0 to 10).
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        component->type.value[0] = c.type;
        component->area.value[0] = c.area ? 1.0f : 0.0f;
        // OnCvarChanged on the type rebuilds the Light, so each case starts from its own light
        // type and area flag.
        component->OnCvarChanged(&component->type);
        builder.items.clear();
        component->Execute(builder, Timestep{});
        ASSERT_EQ(builder.items.size(), 1u);
        const RenderItem& item = builder.items[0];
        EXPECT_EQ(item.owner, component);
        EXPECT_TRUE(item.dependencies.empty());
        EXPECT_EQ(item.target, 0);
        // Scale (area only), then rotation, then translation.
        const float sx = c.area ? 4.0f : 1.0f;
        // Rotating 90° about y sends +x to -z. After scaling by 4 (area) or 1, and adding (1, 2,
        // 3), the point lands at z = 3 - 4 or 3 - 1.
        expectNear(item.model.TransformPoint({1, 0, 0}), {1, 2, 3 - sx});

        component->selected = false;
        selectedBoundsMap.clear();
        drawLastItem();
        EXPECT_TRUE(selectedBoundsMap.empty()); // not selected: nothing, however often it draws
        component->selected = true;
        // The item's model is edited after Execute. Bounds.world must show 42, proving the
        // callback stores the matrix it is given. Bounds.local keeps the component's own matrix,
        // where that element is 1.
        builder.items[0].model.m[3] = 42.0f; // what the scene hierarchy made of it
        drawLastItem();
        auto found = selectedBoundsMap.find(static_cast<uint32_t>(component->id));
        ASSERT_EQ(found != selectedBoundsMap.end(), c.registers);
        if (!c.registers)
            continue;
        const SelectedBounds& bounds = found->second;
        EXPECT_EQ(bounds.camera, nullptr);
        EXPECT_EQ(bounds.kind, c.kind);
        EXPECT_EQ(bounds.world.m[3], 42.0f);
        EXPECT_EQ(bounds.local.m[3], 1.0f);
        const float spot[6] = {-h / 2, -h / 2, 0, h / 2, h / 2, 10};
        const float* box = c.kind == 2 ? spot : c.box;
        for (int i = 0; i < 6; ++i)
            EXPECT_NEAR(bounds.box[i], box[i], 1e-4f) << i;
    }
}

// A GL context is needed because shadow casting allocates framebuffers.
class SceneComponentsGL : public GLTest {
protected:
    ScopedProject project;
};

TEST_F(SceneComponentsGL, ShadowCastingLightsOwnTheirShadowTargets)
{
    // Resolution index 1 gives 1024, and each face copies the near and far planes (0.25 and 50).
    auto* component = addComponent<lightcomponent>("caster");
    component->shadowcasting.value[0] = 1;
    component->shadowmapResolution.value[0] = 1;
    component->rangeNear.value[0] = 0.25f;
    component->range.value[0] = 50;
    component->Init();
    Light* point = component->light;
    // A shadowing point light is itself disabled; its six face lights each own a shadow
    // framebuffer.
    EXPECT_FALSE(point->enabled);
    for (Light* face : point->faceLights) {
        ASSERT_NE(face, nullptr);
        EXPECT_NE(face->shadowFramebuffers[0], nullptr);
        EXPECT_EQ(face->shadowMapWidth, 1024u);
        EXPECT_EQ(face->nearPlane, 0.25f);
        EXPECT_EQ(face->farPlane, 50.0f);
    }
    // Switching to a spot frees the six faces and their targets (the sanitizer run checks for leaks).
    component->type.value[0] = 1;
    component->OnCvarChanged(&component->type);
    EXPECT_TRUE(component->light->castsShadows);
    EXPECT_NE(component->light->shadowFramebuffers[0], nullptr);
    // Turning shadow casting off rebuilds the spot without a shadow framebuffer.
    component->shadowcasting.value[0] = 0;
    component->OnCvarChanged(&component->shadowcasting);
    EXPECT_EQ(component->light->shadowFramebuffers[0], nullptr);
}

// ---- Camera ----

TEST_F(SceneComponents, CameraPublishesItsCameraAndTakesTheInput)
{
    // Each camera takes over currentCameraController as it is created, so the second one replaces
    // the first.
    auto* first = addComponent<camerafx>("first");
    EXPECT_EQ(currentCameraController, first->controller);
    auto* cam = addComponent<camerafx>("main cam");
    EXPECT_EQ(currentCameraController, cam->controller); // the last one created takes the input
    EXPECT_EQ(cam->controller->attached, cam->camera);
    EXPECT_EQ(cam->camera->owner, cam);
    EXPECT_EQ(cvarTreeCurrentBranch, &cvarTreeRoot);
    // The camera's cvar names are capitalised, unlike the light's. Its controller's cvars sit in a
    // child branch, not among its own.
    EXPECT_EQ(cvarNames(cam->branch), (std::vector<std::string>{"Type", "FOV", "Near", "Far", "Position", "Rotation"}));
    ASSERT_EQ(cam->branch->children.size(), 1u);
    EXPECT_EQ(cam->branch->children[0]->name, "controller");
    EXPECT_EQ(CvarEnumOptionCount(cam->cameraType.enumOptions), 1);
    // The stored far plane starts inside its declared range.
    EXPECT_GE(cam->farPlane.value[0], cam->farPlane.min);
    EXPECT_LE(cam->farPlane.value[0], cam->farPlane.max);

    OutputPin* out = cam->outputs[0];
    EXPECT_EQ(out->name, "cmr");
    auto* payload = resourceCast<CameraResource>(out->payload, ResourceType::Camera);
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(payload->camera, cam->camera);
    // Every camera publishes under one name; consumers tell them apart by pin.
    EXPECT_EQ(payload->name, "camerafx/Camera");
    EXPECT_EQ(first->outputs[0]->payload->name, payload->name);

    // Stored parameters sit in the cvars; the pose reaches the camera only through a change.
    setVec3(cam->position, 1, 2, 3);
    setVec3(cam->rotation, 0, 45, 0);
    cam->fov.value[0] = 70;
    cam->nearPlane.value[0] = 0.5f;
    cam->farPlane.value[0] = 400;
    cam->name = "renamed";
    // Execute copies the name, fov, near and far planes, and an aspect of 1920/1080 to the camera,
    // but not its pose.
    cam->Execute(builder, Timestep{});
    expectNear(cam->camera->position, {0, 0, 0});
    EXPECT_EQ(cam->camera->name, "renamed");
    EXPECT_EQ(cam->camera->fov, 70.0f);
    EXPECT_EQ(cam->camera->nearPlane, 0.5f);
    EXPECT_EQ(cam->camera->farPlane, 400.0f);
    EXPECT_NEAR(cam->camera->aspect, 1920.0f / 1080.0f, 1e-6f);
    // A change to fov still leaves the pose at the origin; a change to rotation applies both
    // position and rotation.
    cam->OnCvarChanged(&cam->fov);
    expectNear(cam->camera->position, {0, 0, 0});
    cam->OnCvarChanged(&cam->rotation);
    expectNear(cam->camera->position, {1, 2, 3});
    expectNear(cam->camera->rotation, {0, 45, 0});

    ASSERT_EQ(builder.items.size(), 1u);
    const RenderItem& item = builder.items[0];
    EXPECT_EQ(item.owner, cam);
    // The item's model is built from the cvars: (0, 0, 1) turned 45° about y becomes (√0.5, 0,
    // √0.5), then moves by (1, 2, 3).
    expectNear(item.model.TransformPoint({0, 0, 1}), {1 + std::sqrt(0.5f), 2, 3 + std::sqrt(0.5f)});
    cam->selected = true;
    cam->OnSelectionChanged(true);
    EXPECT_TRUE(cam->camera->selected);
    drawLastItem();
    const SelectedBounds& bounds = selectedBoundsMap.at(static_cast<uint32_t>(cam->id));
    // Cameras register kind 3 with an all-zero box and no camera.
    EXPECT_EQ(bounds.kind, 3);
    EXPECT_EQ(bounds.camera, nullptr);
    for (float v : bounds.box)
        EXPECT_EQ(v, 0.0f);

    // A graph load stores the values and then runs Init, which places the camera as stored.
    setVec3(cam->position, 4, 5, 6);
    setVec3(cam->rotation, 10, 0, 0);
    cam->Init();
    expectNear(cam->camera->position, {4, 5, 6});
    expectNear(cam->camera->rotation, {10, 0, 0});
}

// ---- Null and Scene Group ----

TEST_F(SceneComponents, TransformComponentsComposeScaleRotationTranslation)
{
    // The Null leaves its branch current after construction, while the Scene Group's construction
    // ends with the root current again.
    auto* null = addComponent<nullcomponent>("null");
    EXPECT_EQ(cvarTreeCurrentBranch, null->branch); // the Null leaves its branch current
    auto* group = addComponent<scenegroupfx>("group");
    EXPECT_EQ(cvarTreeCurrentBranch, &cvarTreeRoot);
    EXPECT_EQ(cvarNames(null->branch), (std::vector<std::string>{"position", "rotation", "scale"}));
    // The group registers scale, rotation and position in reverse order, so the loop reaches them
    // through GetTransformCvars rather than by position.
    EXPECT_EQ(cvarNames(group->branch), (std::vector<std::string>{"scale", "rotation", "position"}));
    EXPECT_TRUE(null->scale.animatable);

    const struct {
        Vector3 position, rotation, scale, point, expected;
    } cases[] = {
        {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 2, 3}, {1, 2, 3}},
        {{0, 0, 5}, {0, 0, 0}, {2, 1, 1}, {1, 0, 0}, {2, 0, 5}},
        // Scaled first, then turned 90 degrees about y (+x goes to -z), then moved.
        {{1, 0, 0}, {0, 90, 0}, {2, 1, 1}, {1, 0, 0}, {1, 0, -2}},
    };
    for (const auto& c : cases) {
        for (EngineComponent* component : {static_cast<EngineComponent*>(null), static_cast<EngineComponent*>(group)}) {
            Cvar *p = nullptr, *r = nullptr, *s = nullptr;
            ASSERT_TRUE(component->GetTransformCvars(&p, &r, &s));
            setVec3(*p, c.position.x, c.position.y, c.position.z);
            setVec3(*r, c.rotation.x, c.rotation.y, c.rotation.z);
            setVec3(*s, c.scale.x, c.scale.y, c.scale.z);
            builder.items.clear();
            component->Execute(builder, Timestep{});
            ASSERT_EQ(builder.items.size(), 1u);
            EXPECT_EQ(builder.items[0].owner, component);
            expectNear(builder.items[0].model.TransformPoint(c.point), c.expected);
        }
    }
    // After the loop both components hold the last case's values, so their matrices agree here.
    EXPECT_EQ(null->GetMatrix().m[11], group->GetMatrix().m[11]);

    // Bounds: the Null with the pass camera and kind 0, the group with the viewport camera and kind 1.
    Camera passCamera;
    null->selected = group->selected = true;
    builder.items.clear();
    null->Execute(builder, Timestep{});
    drawLastItem(&passCamera);
    group->Execute(builder, Timestep{});
    drawLastItem(&passCamera);
    EXPECT_EQ(selectedBoundsMap.at(static_cast<uint32_t>(null->id)).camera, &passCamera);
    EXPECT_EQ(selectedBoundsMap.at(static_cast<uint32_t>(null->id)).kind, 0);
    EXPECT_EQ(selectedBoundsMap.at(static_cast<uint32_t>(group->id)).camera, nullptr);
    EXPECT_EQ(selectedBoundsMap.at(static_cast<uint32_t>(group->id)).kind, 1);
}

TEST_F(SceneComponents, NullParentsItsChildrenAndTellsThemAtOnce)
{
    // The lamp needs Init so it has a Light and an item to draw.
    auto* null = addComponent<nullcomponent>("null");
    auto* group = addComponent<scenegroupfx>("group");
    auto* lamp = addComponent<lightcomponent>("lamp");
    lamp->Init();
    // TestTransform's child pin links both entity pins, making it the parent of the Null and the
    // group, while the Null parents the lamp.
    auto* parent = addComponent<projtest::TestTransform>("parent");
    parent->childPin->links = {null->entityPin->id, group->entityPin->id};
    null->childPin->links = {lamp->entityPin->id};

    // A keyed change of the Null's transform reaches its parent at once; the group's does not.
    null->OnCvarChanged(&null->scale);
    EXPECT_EQ(parent->inputChanges, std::vector<int32_t>{parent->childPin->id});
    group->OnCvarChanged(&group->scale);
    // The group's change did not notify the parent, so the count stays at one.
    EXPECT_EQ(parent->inputChanges.size(), 1u);

    // The Null's matrix applies to the items of its children.
    parent->childPin->links.clear();
    setVec3(null->position, 0, 10, 0);
    setVec3(lamp->position, 1, 0, 0);
    null->Execute(builder, Timestep{});
    lamp->Execute(builder, Timestep{});
    builder.ApplySceneHierarchy();
    // Item 1 is the lamp. Its origin moves to its own position (1, 0, 0) and then by the Null's
    // (0, 10, 0).
    expectNear(builder.items[1].model.TransformPoint({0, 0, 0}), {1, 10, 0});
}

TEST_F(SceneComponents, GraphLoadAppliesStoredValuesBeforeInit)
{
    // A temporary data directory becomes the base path, so GraphManager::Load reads the file
    // written below.
    testutil::TempDir dir("scenecomps");
    const std::string oldBase = dataBasePath();
    dataSetBasePath(dir.str());
    testutil::writeFile(dir.path() / "graph.json", R"({"components": [
        {"type": "Light", "id": 1, "name": "sun", "outputs": [{"id": 2}],
         "variables": {"branch_name": "sun", "variables": [
            {"name": "type", "type": 6, "value": {"v": 2}},
            {"name": "dimensions", "type": 5, "value": {"x": 30, "y": 20, "z": 0}}]}},
        {"type": "Camera", "id": 3, "name": "cam", "outputs": [{"id": 4}],
         "variables": {"branch_name": "cam", "variables": [
            {"name": "Position", "type": 5, "value": {"x": 0, "y": 5, "z": -10}}]}},
        {"type": "Null", "id": 5, "name": "pivot", "inputs": [{"name": "child", "outputs": [6]}]},
        {"type": "SceneGroup", "id": 7, "name": "imported", "outputs": [{"id": 6}]}
    ]})");
    const bool loaded = GraphManager::Load("graph.json");
    // The old base path is restored right after loading, before any assertion could end the test
    // early.
    dataSetBasePath(oldBase);
    ASSERT_TRUE(loaded);
    ASSERT_EQ(project.components.size(), 4u);
    auto* sun = dynamic_cast<lightcomponent*>(project.components[0]);
    auto* cam = dynamic_cast<camerafx*>(project.components[1]);
    auto* pivot = dynamic_cast<nullcomponent*>(project.components[2]);
    auto* imported = dynamic_cast<scenegroupfx*>(project.components[3]);
    ASSERT_TRUE(sun && cam && pivot && imported);
    // The stored type and dimensions were applied before Init built the Light: it is directional
    // with an ortho width of 30.
    EXPECT_EQ(sun->light->lightType, LIGHT_TYPE_DIRECTIONAL);
    EXPECT_EQ(sun->light->orthoWidth, 30.0f);
    EXPECT_EQ(resourceCast<LightResource>(sun->outputs[0]->payload, ResourceType::Light)->light, sun->light);
    EXPECT_EQ(cam->position.value[2], -10.0f);
    // Init places the loaded camera: it does not wait at the origin for the first change.
    expectNear(cam->camera->position, {cam->position.value[0], cam->position.value[1], cam->position.value[2]});
    // The Null's "child" input lists output 6, which the Scene Group declares, so loading links
    // the group under the Null.
    EXPECT_EQ(imported->GetParent(), pivot);
    // The entity pin is the last output, after the pins listed in the file.
    EXPECT_EQ(sun->outputs.back(), sun->entityPin);
}
