/*
 * Tests the render graph in the order a frame uses it: pass names, building and
 * dependency-ordering the pass list from a RenderItemBuilder, applying the scene hierarchy to item
 * matrices, executing the list against GL state, and whole RenderGraph calls. Drawer is a
 * transform component whose Execute and AddRenderPasses forward to std::function slots, so each
 * test injects just the items and pass entries it needs. describe turns a built list into
 * "owner:Pass" strings for comparison. PassExecutionTest records every callback's arguments, bound
 * framebuffer and render state, and saves and restores the global hooks, framebuffer stack and GPU
 * timers around each test.
 */
#include "render/render_graph.h"

#include "app/timing.h"
#include "components/light_component.h"
#include "components/scene_player.h"
#include "gl_context.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "project/component_types.h"
#include "project/curve_texture.h"
#include "project_test_util.h"
#include "render/entities.h"
#include "render/scene.h"
#include "renderer_fixture.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

using namespace gl;
using projtest::addComponent;
using projtest::LogCapture;
using projtest::ScopedProject;
using Renderer::Pass;

namespace {

// A component with a transform (so it has the "child" and "entity" pins) whose execution and pass entries the
// test decides.
class Drawer : public projtest::TestTransform {
public:
    // root starts true for every Drawer; only the tracer in the whole-graph test clears it.
    explicit Drawer(const std::string& name) : TestTransform(name) { root = true; }
    // Runs onExecute only if a test set one, so an untouched Drawer adds no items when the graph
    // executes it.
    void Execute(RenderItemBuilder& builder, Timestep time) override
    {
        if (onExecute)
            onExecute(builder, time);
    }
    // Forwards to onPasses if set. BuildPassList passes in the builder, so a callback can point
    // entries at bb.items after late items have joined them.
    void AddRenderPasses(RenderItemBuilder& builder, std::vector<RenderPassItem>& passes) override
    {
        if (onPasses)
            onPasses(builder, passes);
    }

    // Both slots are empty by default. References captured by a test's lambda must outlive the
    // build or render that calls them.
    std::function<void(RenderItemBuilder&, Timestep)> onExecute;
    std::function<void(RenderItemBuilder&, std::vector<RenderPassItem>&)> onPasses;
};

// With a camera, the entry copies that camera's current view and projection. The execution tests
// show that running an entry writes these back into the camera. Without a camera both matrices
// stay default.
RenderPassItem itemEntry(RenderItem* item, Pass pass, Camera* camera = nullptr)
{
    RenderPassItem entry;
    entry.item = item;
    entry.pass = pass;
    entry.camera = camera;
    if (camera) {
        entry.view = camera->view;
        entry.projection = camera->projection;
    }
    return entry;
}

// Unlike itemEntry, no view or projection is copied: a function entry only hands its camera to the
// callback.
RenderPassItem functionEntry(RenderFunctionItem* function, Pass pass, Camera* camera)
{
    RenderPassItem entry;
    entry.function = function;
    entry.pass = pass;
    entry.camera = camera;
    return entry;
}

// "owner:Pass" per entry.
std::vector<std::string> describe(const std::vector<RenderPassItem>& list)
{
    std::vector<std::string> out;
    for (const RenderPassItem& e : list) {
        // An item entry names its item's owner, otherwise its function's owner. The lists compared
        // here come from BuildPassList, which drops entries holding neither.
        const EngineComponent* owner = e.item ? e.item->owner : e.function->owner;
        // Uses the same names the pass-name test checks, giving strings such as "mesh0:Geometry".
        out.push_back(owner->name + ":" + Renderer::GetPassName(e.pass));
    }
    return out;
}

// The callback draws nothing. Order and hierarchy tests need only the owner and the model, which
// defaults to identity.
RenderItem noopItem(EngineComponent* owner, const Matrix& model = Matrix::Identity())
{
    return RenderItem([](Camera*, const Matrix*, Pass, Timestep) {}, owner, model);
}

RenderFunctionItem noopFunction(EngineComponent* owner)
{
    return RenderFunctionItem([](Camera*, Timestep) {}, owner);
}

// add creates a Drawer in the scoped project, and build runs BuildPassList over the project's
// components with the shared builder, leaving the result in passList.
class PassListTest : public ::testing::Test {
protected:
    ScopedProject project;
    RenderItemBuilder builder;
    std::vector<RenderPassItem> passList;

    Drawer* add(const std::string& name) { return addComponent<Drawer>(name); }
    void build() { Renderer::BuildPassList(passList, project.components, builder); }
};

// The scene player needs the renderer: its frame objects and its scene's camera.
class ScenePlayerPassList : public RendererGLTest {};

} // namespace

// ---- Pass names ----

TEST(RenderPassNames, EveryKindHasItsNameAndOthersAreRefused)
{
    // Names are listed in Pass value order, from 0 up to kPassCount - 1.
    const std::vector<std::string> expected = {
        "Deferred",     "Shadowmap",     "Alpha",          "Geometry",        "GeometryPartition", "Raytrace",
        "Voxelization", "VoxelLighting", "VolumetricFog",  "Lighting",        "Composite",         "VoxelizationDebug",
        "RenderBegin",  "RenderEnd",     "SceneHierarchy", "RenderWireframe", "Function"};
    // The loop below relies on this: the 17 names must cover every pass kind.
    ASSERT_EQ(expected.size(), static_cast<size_t>(Renderer::kPassCount));
    for (int i = 0; i < Renderer::kPassCount; ++i)
        EXPECT_EQ(Renderer::GetPassName(static_cast<Pass>(i)), expected[static_cast<size_t>(i)]) << i;

    // Collects log lines from here on, so the two refusals can be counted.
    LogCapture log;
    // 17 is kPassCount, one past the last name, and -1 lies below the first. Each gives an empty
    // name and one log line, hence the count of 2.
    EXPECT_EQ(Renderer::GetPassName(static_cast<Pass>(17)), "");
    EXPECT_EQ(Renderer::GetPassName(static_cast<Pass>(-1)), "");
    EXPECT_EQ(log.count("Unknown render pass"), 2);
}

// ---- Building and ordering the pass list ----

// The scene player's own entries for a frame of three items and two lights, one of which leaves out the tagged
// owner, then a plain function item of another component after them. The lights are a directional and a spot light:
// one shadow entry per item each, both casting shadows.
TEST_F(ScenePlayerPassList, EntriesKeepThePlayersOrderAndFunctionItemsFollow)
{
    // A local project, since the RendererGLTest fixture supplies the renderer but no project.
    ScopedProject project;
    // Creates the component through the first entry of the type table and uses it as the scene
    // player. Its pins are made explicitly before it joins the project.
    auto* player = static_cast<sceneplayerfx*>(componentTypeTable[0].factory("player"));
    player->CreateChildPin();
    player->CreateEntityPin();
    project.components.push_back(player);
    auto* sun = addComponent<lightcomponent>("sun");
    auto* lamp = addComponent<lightcomponent>("lamp");
    // The cvars are written directly, and OnCvarChanged is then called with the type cvar so each
    // light handles the new type and shadow flag.
    sun->type.value[0] = 2.0f; // Directional
    lamp->type.value[0] = 1.0f; // Spot
    for (lightcomponent* light : {sun, lamp}) {
        light->shadowcasting.value[0] = 1.0f;
        light->OnCvarChanged(&light->type);
    }
    // The lamp excludes items tagged noshadow. mesh2 carries that tag, so it gets only the sun's
    // shadow entry.
    lamp->excludedTags.text = "noshadow";
    lamp->OnCvarChanged(&lamp->excludedTags);
    // Every Light-typed output pin of both lights is linked into the player's fx input; a failed
    // link stops the test.
    for (lightcomponent* light : {sun, lamp})
        for (OutputPin* pin : light->outputs)
            if (pin->resourceType == ResourceType::Light) {
                ASSERT_TRUE(player->ConnectInput("fx", pin->id));
            }
    // Init runs after the links, and the count check confirms the scene sees both lights.
    player->Init();
    ASSERT_EQ(player->scene->lights.count, 2);
    Drawer* post = addComponent<Drawer>("post");
    Drawer* mesh0 = addComponent<Drawer>("mesh0");
    Drawer* mesh1 = addComponent<Drawer>("mesh1");
    Drawer* mesh2 = addComponent<Drawer>("mesh2");
    mesh2->tags = {"noshadow"};

    RenderItemBuilder builder;
    // All three items share one translation, which WritePassLog prints after the owner and pass,
    // as in "RPI:mesh0 / Geometry   1 2 3".
    for (Drawer* mesh : {mesh0, mesh1, mesh2})
        builder.AddItem(noopItem(mesh, Matrix::Translation(1.0f, 2.0f, 3.0f)));
    // A function item of a component other than the player; it must come after all of the player's
    // entries.
    builder.functionItems.push_back(noopFunction(post));
    std::vector<RenderPassItem> passList;
    Renderer::BuildPassList(passList, project.components, builder);

    // For each item there is a Geometry entry, then one Shadowmap entry per light in light order
    // (sun, lamp), with mesh2 getting just one. The player's function entries bracket the stages,
    // and Deferred entries follow Voxelization.
    const std::vector<std::string> expected = {
        "player:RenderBegin",  "mesh0:Geometry",      "mesh0:Shadowmap",     "mesh0:Shadowmap",
        "mesh1:Geometry",      "mesh1:Shadowmap",     "mesh1:Shadowmap",     "mesh2:Geometry",
        "mesh2:Shadowmap",     "player:GeometryPartition", "player:Voxelization", "mesh0:Deferred",
        "mesh1:Deferred",      "mesh2:Deferred",      "player:VoxelLighting", "player:VolumetricFog",
        "player:VoxelizationDebug", "player:Lighting", "player:RenderEnd",   "player:RenderWireframe",
        "player:Composite",    "post:Function"};
    // ASSERT, because the index checks below depend on this exact layout.
    ASSERT_EQ(describe(passList), expected);
    Camera* camera = player->scene->activeCamera;
    // Indices 2 and 3 are mesh0's shadow entries. Their cameras are the lights themselves, sun
    // first.
    EXPECT_EQ(passList[2].camera, sun->light);
    EXPECT_EQ(passList[3].camera, lamp->light);
    EXPECT_EQ(passList[8].camera, sun->light) << "the lamp leaves out the tagged item";
    // Geometry (index 1) and Deferred (index 11) entries use the scene's active camera.
    EXPECT_EQ(passList[1].camera, camera);
    EXPECT_EQ(passList[11].camera, camera);
    EXPECT_EQ(passList[0].camera, camera) << "function entries keep the camera they were given";
    // post's entry has no camera and points at the builder's own function item.
    EXPECT_EQ(passList.back().camera, nullptr);
    EXPECT_EQ(passList.back().function, &builder.functionItems[0]);

    // Writes one line per entry into graphPassLog: "RFI:" for function entries and "RPI:" for item
    // entries, with item lines ending in the model's translation.
    Renderer::WritePassLog(passList);
    ASSERT_EQ(graphPassLog.size(), expected.size());
    EXPECT_EQ(graphPassLog[0], "RFI:player / RenderBegin");
    EXPECT_EQ(graphPassLog[1], "RPI:mesh0 / Geometry   1 2 3");
    EXPECT_EQ(graphPassLog[2], "RPI:mesh0 / Shadowmap   1 2 3");
    EXPECT_EQ(graphPassLog.back(), "RFI:post / Function");
}

namespace {

// One owner per render item or function item, plus (owner, pass) pairs naming entries that must
// run before it.
struct ItemFixture {
    std::string owner;
    std::vector<std::pair<std::string, Pass>> dependsOn;
};
// A table-driven ordering case: its name is the SCOPED_TRACE label, and expected is the describe
// output of the built list.
struct OrderCase {
    const char* name;
    std::vector<ItemFixture> items;                  // one render item each
    std::vector<std::pair<int, Pass>> entries;    // item index, pass, in work-list order
    std::vector<ItemFixture> functions;              // function items
    std::vector<std::string> expected;
};

} // namespace

TEST_F(PassListTest, DependenciesOrderTheEntries)
{
    using namespace Renderer;
    // Trace of the second case: B's item depends on A's Shadowmap, so B:Geometry waits until both
    // of A's shadow entries have run, including the one listed last. Entries with nothing pending
    // keep work-list order. In the cycle case, A:Geometry waits for B:Geometry, whose dependency
    // on A is cut, so B comes first. A self-dependency is ignored.
    const std::vector<OrderCase> cases = {
        {"no dependencies keep the list order",
         {{"A", {}}, {"B", {}}},
         {{0, PASS_GEOMETRY}, {1, PASS_GEOMETRY}, {0, PASS_DEFERRED}},
         {},
         {"A:Geometry", "B:Geometry", "A:Deferred"}},
        {"every later shadow entry of the owner runs first",
         {{"A", {}}, {"B", {{"A", PASS_SHADOWMAP}}}},
         {{1, PASS_GEOMETRY}, {0, PASS_GEOMETRY}, {0, PASS_SHADOWMAP}, {1, PASS_SHADOWMAP}, {0, PASS_SHADOWMAP}},
         {},
         {"A:Shadowmap", "A:Shadowmap", "B:Geometry", "A:Geometry", "B:Shadowmap"}},
        {"a pass the owner has no entry of is ignored",
         {{"A", {}}, {"B", {{"A", PASS_DEFERRED}, {"Nobody", PASS_GEOMETRY}}}},
         {{1, PASS_GEOMETRY}, {0, PASS_GEOMETRY}},
         {},
         {"B:Geometry", "A:Geometry"}},
        {"dependencies are followed transitively",
         {{"A", {}}, {"B", {{"A", PASS_GEOMETRY}}}, {"C", {{"B", PASS_GEOMETRY}}}},
         {{2, PASS_GEOMETRY}, {1, PASS_GEOMETRY}, {0, PASS_GEOMETRY}},
         {},
         {"A:Geometry", "B:Geometry", "C:Geometry"}},
        {"function items run after every item entry, in the order added; they are never targets",
         {{"A", {{"F", PASS_FUNCTION}}}, {"B", {}}},
         {{0, PASS_GEOMETRY}, {1, PASS_GEOMETRY}},
         {{"F", {{"B", PASS_GEOMETRY}}}, {"G", {}}, {"H", {{"A", PASS_GEOMETRY}}}},
         {"A:Geometry", "B:Geometry", "F:Function", "G:Function", "H:Function"}},
        {"a cycle is cut and lists every entry once",
         {{"A", {{"B", PASS_GEOMETRY}}}, {"B", {{"A", PASS_GEOMETRY}}}},
         {{0, PASS_GEOMETRY}, {1, PASS_GEOMETRY}},
         {},
         {"B:Geometry", "A:Geometry"}},
        {"an item depending on its own pass kind",
         {{"A", {{"A", PASS_GEOMETRY}}}, {"B", {}}},
         {{1, PASS_GEOMETRY}, {0, PASS_GEOMETRY}},
         {},
         {"B:Geometry", "A:Geometry"}},
    };
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh project per case, so owner names from one case never meet those of another.
        ScopedProject local;
        std::map<std::string, EngineComponent*> owners;
        // Creates a component on a name's first use. A name that appears only as a dependency,
        // such as Nobody, becomes a component with no entries, and that dependency is ignored.
        auto owner = [&](const std::string& name) {
            if (!owners.count(name))
                owners[name] = addComponent<Drawer>(name);
            return owners[name];
        };
        RenderItemBuilder b;
        for (const ItemFixture& wanted : c.items) {
            RenderItem item = noopItem(owner(wanted.owner));
            for (const auto& [name, pass] : wanted.dependsOn)
                item.dependencies.push_back({owner(name), pass});
            b.AddItem(item);
        }
        for (const ItemFixture& wanted : c.functions) {
            RenderFunctionItem function = noopFunction(owner(wanted.owner));
            for (const auto& [name, pass] : wanted.dependsOn)
                function.dependencies.push_back({owner(name), pass});
            b.functionItems.push_back(function);
        }
        // source is the only Drawer that adds pass entries. It turns c.entries into the work list
        // by pointing each entry at bb.items by index, with no camera, since only ordering is
        // checked.
        auto* source = addComponent<Drawer>("source");
        source->onPasses = [&](RenderItemBuilder& bb, std::vector<RenderPassItem>& passes) {
            for (const auto& [index, pass] : c.entries)
                passes.push_back(itemEntry(&bb.items[static_cast<size_t>(index)], pass));
        };
        std::vector<RenderPassItem> list;
        Renderer::BuildPassList(list, local.components, b);
        EXPECT_EQ(describe(list), c.expected);
    }
}

TEST_F(PassListTest, CycleIsReportedOncePerPairAcrossFrames)
{
    Drawer* a = add("cycA");
    Drawer* b = add("cycB");
    Drawer* source = add("source");
    LogCapture log;
    // Three frames build the same cycle with fresh builders, but the message is expected once in
    // total, so the report for a pair persists across BuildPassList calls.
    for (int frame = 0; frame < 3; ++frame) {
        RenderItemBuilder frameBuilder;
        RenderItem itemA = noopItem(a);
        itemA.dependencies.push_back({b, Renderer::PASS_SHADOWMAP});
        RenderItem itemB = noopItem(b);
        itemB.dependencies.push_back({a, Renderer::PASS_SHADOWMAP});
        frameBuilder.AddItem(itemA);
        frameBuilder.AddItem(itemB);
        // Reads bb, not frameBuilder, so each frame's entries point at that frame's items.
        source->onPasses = [](RenderItemBuilder& bb, std::vector<RenderPassItem>& passes) {
            for (RenderItem& item : bb.items)
                passes.push_back(itemEntry(&item, Renderer::PASS_SHADOWMAP));
        };
        std::vector<RenderPassItem> list;
        Renderer::BuildPassList(list, project.components, frameBuilder);
        // The cycle is cut the same way each frame, cycB's entry first, as in the cycle case of
        // the table.
        EXPECT_EQ(describe(list), (std::vector<std::string>{"cycB:Shadowmap", "cycA:Shadowmap"}));
    }
    EXPECT_EQ(log.count("Dependency cycle between the passes cycB / Shadowmap and cycA / Shadowmap"), 1);
}

TEST_F(PassListTest, LateItemsJoinTheItemsAndEntriesWithoutWorkAreDropped)
{
    Drawer* early = add("early");
    Drawer* late = add("late");
    Drawer* source = add("source");
    builder.AddItem(noopItem(early));
    // Kept apart from items until BuildPassList runs. seenItems shows it has joined b.items by the
    // time AddRenderPasses is called.
    builder.lateItems.push_back(noopItem(late, Matrix::Translation(0.5f, -4.0f, 0.0f)));
    size_t seenItems = 0;
    source->onPasses = [&](RenderItemBuilder& b, std::vector<RenderPassItem>& passes) {
        seenItems = b.items.size();
        passes.push_back(RenderPassItem{}); // neither an item nor a function: never listed
        for (RenderItem& item : b.items)
            passes.push_back(itemEntry(&item, Renderer::PASS_GEOMETRY));
    };
    build();
    EXPECT_EQ(seenItems, 2u);
    // The empty entry is gone, leaving the two item entries, with the late item after the early
    // one.
    EXPECT_EQ(describe(passList), (std::vector<std::string>{"early:Geometry", "late:Geometry"}));
    Renderer::WritePassLog(passList);
    // "0.5 -4 0" shows the late item kept its own model.
    EXPECT_EQ(graphPassLog.back(), "RPI:late / Geometry   0.5 -4 0");
}

TEST_F(PassListTest, EmptyFrameGivesAnEmptyListAndLog)
{
    // Seeded, so the check below shows WritePassLog replaces the log rather than appending to it.
    graphPassLog = {"stale line"};
    build();
    EXPECT_TRUE(passList.empty());
    Renderer::WritePassLog(passList);
    EXPECT_TRUE(graphPassLog.empty());
}

// ---- Scene hierarchy ----

namespace {

// Records a parent-child relation as the hierarchy reads it: the child's entity pin id goes into
// the parent's child pin links. Both pins must exist, as they do on Drawers.
void link(EngineComponent* parent, EngineComponent* child)
{
    parent->childPin->links.push_back(child->entityPin->id);
}

// Elements 3, 7 and 11 hold the x, y and z that Matrix::Translation sets; for example,
// Translation(7, 0, 0) gives x = 7 here.
Vector3 translationOf(const Matrix& m) { return {m.m[3], m.m[7], m.m[11]}; }

} // namespace

TEST_F(PassListTest, ParentsApplyTheirTransformAfterTheChildsOwn)
{
    Drawer* root = add("root");
    Drawer* group = add("group");
    Drawer* leaf = add("leaf");
    Drawer* loose = add("loose");
    link(root, group);
    link(group, leaf);
    // Children's items come first: the parents must still be resolved before them.
    builder.AddItem(noopItem(leaf, Matrix::Translation(1.0f, 0.0f, 0.0f)));
    builder.AddItem(noopItem(group, Matrix::Scale(2.0f, 2.0f, 2.0f)));
    builder.AddItem(noopItem(root, Matrix::Translation(0.0f, 0.0f, 5.0f)));
    builder.AddItem(noopItem(loose, Matrix::Translation(7.0f, 0.0f, 0.0f)));
    // Combines each child's model with its parent's, resolving the parents first even though the
    // children's items were added before them.
    builder.ApplySceneHierarchy();

    // leaf: scaled by its group after its own translation, then moved by the root.
    const Vector3 leafAt = translationOf(builder.items[0].model);
    // Leaf's x of 1 is scaled by the group's 2, giving 2. The root's z of 5 is applied afterwards,
    // so it stays unscaled.
    EXPECT_FLOAT_EQ(leafAt.x, 2.0f);
    EXPECT_FLOAT_EQ(leafAt.z, 5.0f);
    // The group keeps its own scale of 2 and picks up the root's z of 5.
    EXPECT_FLOAT_EQ(builder.items[1].model.m[0], 2.0f);
    EXPECT_FLOAT_EQ(translationOf(builder.items[1].model).z, 5.0f);
    EXPECT_FLOAT_EQ(translationOf(builder.items[2].model).z, 5.0f) << "the root keeps its own matrix";
    // loose has no parent link, so its own translation of 7 is left unchanged.
    EXPECT_FLOAT_EQ(translationOf(builder.items[3].model).x, 7.0f);
}

TEST_F(PassListTest, OnlyTheLastItemOfAnOwnerIsTransformed)
{
    Drawer* parent = add("parent");
    Drawer* child = add("child");
    link(parent, child);
    builder.AddItem(noopItem(parent, Matrix::Translation(10.0f, 0.0f, 0.0f)));
    builder.AddItem(noopItem(child, Matrix::Translation(0.0f, 1.0f, 0.0f)));
    builder.AddItem(noopItem(child, Matrix::Translation(0.0f, 2.0f, 0.0f)));
    builder.ApplySceneHierarchy();
    // The child's first item keeps x = 0. Only the owner's last item, index 2, takes the parent's
    // x of 10, giving (10, 2, 0).
    EXPECT_FLOAT_EQ(translationOf(builder.items[1].model).x, 0.0f);
    EXPECT_FLOAT_EQ(translationOf(builder.items[2].model).x, 10.0f);
    EXPECT_FLOAT_EQ(translationOf(builder.items[2].model).y, 2.0f);
}

TEST_F(PassListTest, HierarchyFaultsAreLoggedAndLeaveTheOwnMatrix)
{
    Drawer* bare = add("bare"); // a parent without a render item
    Drawer* orphan = add("orphan");
    Drawer* ringA = add("ringA");
    Drawer* ringB = add("ringB");
    // orphan's parent has no render item, while ringA and ringB are each other's parent.
    link(bare, orphan);
    link(ringA, ringB);
    link(ringB, ringA);
    builder.AddItem(noopItem(orphan, Matrix::Translation(3.0f, 0.0f, 0.0f)));
    builder.AddItem(noopItem(ringA, Matrix::Translation(1.0f, 0.0f, 0.0f)));
    builder.AddItem(noopItem(ringB, Matrix::Translation(0.0f, 1.0f, 0.0f)));

    LogCapture log;
    // Each frame works on a copy of the unresolved builder. The missing parent is logged every
    // frame, but the cycle only once across both.
    for (int frame = 0; frame < 2; ++frame) {
        RenderItemBuilder copy = builder;
        copy.ApplySceneHierarchy();
        // orphan's parent has no item, so orphan keeps its own x of 3.
        EXPECT_FLOAT_EQ(translationOf(copy.items[0].model).x, 3.0f);
    }
    EXPECT_EQ(log.count("This should not happen! Problematic Parent ID : " + std::to_string(bare->id) + " UUID:" +
                        std::to_string(bare->uuid) + " (bare)"),
              2)
        << "logged every frame";
    EXPECT_EQ(log.count("Scene hierarchy cycle through component"), 1);
}

// ---- Running the passes ----

namespace {

// One callback call: which recorder ran, its arguments, and the draw framebuffer binding and top
// render state at that moment.
struct Call {
    std::string what;
    Camera* camera;
    Matrix model;
    Pass pass;
    float time;
    GLint drawFramebuffer;
    RenderState state;
};

class PassExecutionTest : public GLTest {
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        // The GPU timers and the framebuffer stack are global. Clearing them keeps earlier tests'
        // records and bindings out of these checks.
        timerResetGpu();
        fbCurrent = nullptr;
        fbStackTop = 0;
        // Saved so that TearDown can restore whatever hooks a test replaced.
        savedHooks = renderGraphHooks;
        // These tests run the graph, not the deferred renderer: left installed, RenderGraph would make the renderer's
        // programs and records here and leave them, half used, to the next test.
        renderGraphHooks.deferredRenderInit = nullptr;
        renderGraphHooks.resetMaterialTable = nullptr;
    }
    void TearDown() override
    {
        renderGraphHooks = savedHooks;
        // Destroys every target made by target().
        for (Framebuffer* fb : framebuffers)
            fbDestroy(fb);
        for (Texture* texture : textures)
            txtDestroy(texture);
        fbCurrent = nullptr;
        fbStackTop = 0;
        // Rebinds the default framebuffer, so the next test starts unbound whatever a pass left.
        glBindFramebuffer(GL_FRAMEBUFFER, 0);
        glDisable(GL_CULL_FACE); // the passes leave their render state applied
        timerResetGpu();
        GLTest::TearDown();
    }

    // A complete 64 x 64 framebuffer with a depth attachment.
    Framebuffer* target(const char* name)
    {
        // Both the texture and the framebuffer are remembered, so TearDown destroys them after the
        // test.
        Texture* depth = txtCreate(TEXTURE_TYPE_2D, 64, 64, IMAGE_TYPE_DEPTH32F);
        textures.push_back(depth);
        Framebuffer* fb = fbCreate(name);
        fbAttach(fb, FB_ATTACHMENT_DEPTH, depth);
        framebuffers.push_back(fb);
        return fb;
    }

    RenderItemCallback recorder(const std::string& what)
    {
        // Queries GL_DRAW_FRAMEBUFFER_BINDING and the render state top while the callback runs,
        // showing which target and state the executor set up for that entry.
        return [this, what](Camera* camera, const Matrix* model, Pass pass, Timestep time) {
            GLint bound = -1;
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
            // Records *model as passed at draw time, after any hierarchy changes to it.
            calls.push_back({what, camera, *model, pass, time.time, bound,
                             renderStateTop()});
        };
    }
    RenderFunctionCallback functionRecorder(const std::string& what)
    {
        return [this, what](Camera* camera, Timestep time) {
            // Function calls are recorded with an empty matrix, PASS_FUNCTION, framebuffer -1 and
            // a default RenderState, since none of these are passed in.
            calls.push_back({what, camera, Matrix{}, Renderer::PASS_FUNCTION, time.time, -1, RenderState{}});
        };
    }

    static std::vector<std::string> recordNames()
    {
        std::vector<std::string> names;
        // Names of this frame's GPU timer records, in record order.
        for (const GpuTimerRecord* record : gpuTimerFrameRecords)
            names.push_back(record->name);
        return names;
    }

    std::vector<Call> calls;
    std::vector<Framebuffer*> framebuffers;
    std::vector<Texture*> textures;
    RenderGraphHooks savedHooks{};
};

// Exact element-wise comparison of all entries of m.
bool sameMatrix(const Matrix& a, const Matrix& b)
{
    return std::equal(std::begin(a.m), std::end(a.m), std::begin(b.m));
}

} // namespace

TEST_F(PassExecutionTest, ShadowEntriesDrawOnlyIntoTheLightsShadowMaps)
{
    ScopedProject project;
    EngineComponent* mesh = addComponent<Drawer>("mesh");
    RenderItem item(recorder("mesh"), mesh, Matrix::Translation(1.0f, 2.0f, 3.0f));

    Light casting;
    // This cull mode must show up as the render state's cullMode during the shadow draw.
    casting.shadowCullMode = 2;
    casting.cascadeCount = 2; // the second cascade has no map: skipped
    casting.shadowFramebuffers[0] = target("shadow");
    Light unlit; // no shadow framebuffer at all
    // cascadeCount is out of range for a light. Only cascade 3 has a map, and its
    // shadowMatrices[3] becomes the light's projection for that draw.
    Light bogus;
    bogus.cascadeCount = 40; // more than a light can hold
    bogus.shadowFramebuffers[3] = target("shadow3");
    bogus.shadowMatrices[3] = Matrix::Scale(3.0f, 3.0f, 3.0f);
    // A plain camera in a shadow entry is logged as having no light and draws nothing.
    Camera notALight;

    RenderPassItem first = itemEntry(&item, Renderer::PASS_SHADOWMAP, &casting);
    // Custom matrices on the first entry; after running, the light's own view and projection must
    // equal them.
    first.view = Matrix::Translation(0.0f, 0.0f, -9.0f);
    first.projection = Matrix::Scale(0.5f, 0.5f, 0.5f);
    std::vector<RenderPassItem> list = {first, itemEntry(&item, Renderer::PASS_SHADOWMAP, &unlit),
                                        itemEntry(&item, Renderer::PASS_SHADOWMAP, &bogus),
                                        itemEntry(&item, Renderer::PASS_SHADOWMAP, &notALight)};
    LogCapture log;
    // Stack depth before the run, to show the executor pops every state it pushes.
    const size_t states = renderStateStack.size();
    // Time 2.5 reaches the callbacks as time.time.
    Renderer::ExecutePassList(list, Timestep{2.5f, 0.1f, false});

    // Of the four entries, two draw: casting's cascade 0 and bogus's cascade 3.
    ASSERT_EQ(calls.size(), 2u) << "a light without a shadow map and a plain camera draw nothing";
    EXPECT_EQ(calls[0].camera, &casting);
    EXPECT_EQ(calls[0].pass, Renderer::PASS_SHADOWMAP);
    EXPECT_FLOAT_EQ(calls[0].time, 2.5f);
    EXPECT_EQ(calls[0].drawFramebuffer, static_cast<GLint>(casting.shadowFramebuffers[0]->glId));
    // The shadow state takes the light's cull mode, with depth write and depth test on and stencil
    // off.
    const RenderState shadowState{.cullMode = 2, .depthFunc = 5, .srcBlend = 1, .dstBlend = 1, .blendOp = 0,
                                  .depthWrite = true, .depthTest = true, .stencilTest = false,
                                  .stencilWrite = false, .conservativeRaster = false};
    EXPECT_TRUE(calls[0].state == shadowState);
    EXPECT_TRUE(sameMatrix(calls[0].model, item.model));
    EXPECT_TRUE(sameMatrix(casting.view, first.view));
    EXPECT_TRUE(sameMatrix(casting.projection, first.projection));
    EXPECT_EQ(calls[1].camera, &bogus);
    EXPECT_EQ(calls[1].drawFramebuffer, static_cast<GLint>(bogus.shadowFramebuffers[3]->glId));
    EXPECT_TRUE(sameMatrix(bogus.projection, bogus.shadowMatrices[3])) << "later cascades take their own matrix";

    EXPECT_TRUE(log.contains("Shadowmap entry mesh / Shadowmap has no light"));
    EXPECT_EQ(renderStateStack.size(), states);
    EXPECT_EQ(fbStackTop, 0);
    GLint bound = -1;
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0) << "the framebuffer current before the pass is bound again";

    // The log keeps every entry, drawn or not.
    Renderer::WritePassLog(list);
    // Four identical lines: the log formats every entry whether it drew or not.
    EXPECT_EQ(graphPassLog, std::vector<std::string>(4, "RPI:mesh / Shadowmap   1 2 3"));
}

TEST_F(PassExecutionTest, DeferredEntriesDrawIntoTheirTargetWithTheEntryCamera)
{
    ScopedProject project;
    EngineComponent* mesh = addComponent<Drawer>("mesh");
    RenderItem solid(recorder("solid"), mesh, Matrix{});
    RenderItem particles(recorder("particles"), mesh, Matrix{});
    // target picks the deferred framebuffer through the deferredTarget hook by index.
    particles.target = 1;
    RenderItem stray(recorder("stray"), mesh, Matrix{});
    stray.target = 7;

    Camera camera;
    RenderPassItem entry = itemEntry(&solid, Renderer::PASS_DEFERRED, &camera);
    entry.view = Matrix::Translation(0.0f, 0.0f, -2.0f);
    entry.projection = Matrix::Scale(1.0f, 2.0f, 1.0f);
    std::vector<RenderPassItem> list = {entry, itemEntry(&particles, Renderer::PASS_DEFERRED, &camera),
                                        itemEntry(&stray, Renderer::PASS_DEFERRED, &camera)};

    LogCapture log;
    // With no hook, no entry draws. The missing target 0 and the refused target 7 are both logged.
    renderGraphHooks.deferredTarget = nullptr;
    Renderer::ExecutePassList(list, Timestep{});
    EXPECT_TRUE(calls.empty()) << "without deferred targets nothing may be drawn into the window";
    EXPECT_TRUE(log.contains("No deferred target 0"));
    EXPECT_TRUE(log.contains("names target 7"));

    // Static so that the captureless hook lambda can refer to them.
    static Framebuffer* deep = nullptr;
    static Framebuffer* particleTarget = nullptr;
    deep = target("deferred_deep");
    particleTarget = target("deferred_particles");
    // Index 0 gets deep, and every other index gets particleTarget. stray still does not draw,
    // since target 7 is refused before the hook is asked.
    renderGraphHooks.deferredTarget = [](int index) { return index == 0 ? deep : particleTarget; };
    Renderer::ExecutePassList(list, Timestep{});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "solid");
    EXPECT_EQ(calls[0].drawFramebuffer, static_cast<GLint>(deep->glId));
    EXPECT_EQ(calls[0].camera, &camera);
    EXPECT_EQ(calls[0].pass, Renderer::PASS_DEFERRED);
    // Matches the shadow state except cullMode 0.
    const RenderState deferredState{.cullMode = 0, .depthFunc = 5, .srcBlend = 1, .dstBlend = 1, .blendOp = 0,
                                    .depthWrite = true, .depthTest = true, .stencilTest = false,
                                    .stencilWrite = false, .conservativeRaster = false};
    EXPECT_TRUE(calls[0].state == deferredState);
    EXPECT_EQ(calls[1].drawFramebuffer, static_cast<GLint>(particleTarget->glId));
    // list[1] copied the camera's original projection. After solid's entry wrote the scaled one,
    // particles' entry wrote this one back.
    EXPECT_TRUE(sameMatrix(camera.projection, list[1].projection));
    EXPECT_EQ(fbStackTop, 0);
    // Empty, not just unchanged: nothing is left pushed.
    EXPECT_TRUE(renderStateStack.empty());
}

TEST_F(PassExecutionTest, FunctionEntriesGetTheirCameraInsideATimingScope)
{
    ScopedProject project;
    EngineComponent* player = addComponent<Drawer>("player");
    EngineComponent* post = addComponent<Drawer>("post");
    RenderFunctionItem begin(functionRecorder("begin"), player);
    RenderFunctionItem effect(functionRecorder("effect"), post);
    // Empty callbacks on one function item and one render item. Their entries are skipped and
    // logged.
    RenderFunctionItem empty(RenderFunctionCallback{}, post);
    RenderItem geometry(recorder("geometry"), player, Matrix{});
    RenderItem alpha(recorder("alpha"), player, Matrix{});
    RenderItem hollow(RenderItemCallback{}, player, Matrix{});
    Camera camera;

    std::vector<RenderPassItem> list = {functionEntry(&begin, Renderer::PASS_RENDER_BEGIN, &camera),
                                        itemEntry(&geometry, Renderer::PASS_GEOMETRY, &camera),
                                        itemEntry(&alpha, Renderer::PASS_ALPHA, &camera),
                                        itemEntry(&hollow, Renderer::PASS_GEOMETRY, &camera),
                                        itemEntry(&hollow, Renderer::PASS_DEFERRED, &camera),
                                        functionEntry(&empty, Renderer::PASS_FUNCTION, nullptr),
                                        functionEntry(&effect, Renderer::PASS_FUNCTION, nullptr)};
    LogCapture log;
    // Two frames, to show each skipped entry is logged once overall: 3 messages for hollow's two
    // entries and empty's one.
    Renderer::ExecutePassList(list, Timestep{4.0f, 0.0f, false});
    Renderer::ExecutePassList(list, Timestep{4.0f, 0.0f, false});

    // Three calls per frame: begin, geometry and effect.
    ASSERT_EQ(calls.size(), 6u) << "an Alpha item entry runs nothing; empty callbacks are skipped";
    EXPECT_EQ(calls[0].what, "begin");
    EXPECT_EQ(calls[0].camera, &camera);
    EXPECT_EQ(calls[1].what, "geometry");
    EXPECT_EQ(calls[1].pass, Renderer::PASS_GEOMETRY);
    EXPECT_EQ(calls[2].what, "effect");
    EXPECT_EQ(calls[2].camera, nullptr);
    EXPECT_FLOAT_EQ(calls[2].time, 4.0f);
    EXPECT_EQ(log.count("has no callback; it is skipped"), 3) << "once per entry, not per frame";

    const std::vector<std::string> names = recordNames();
    const std::vector<std::string> firstFrame(names.begin(), names.begin() + 4);
    // Function entries are timed as "FUN:" plus owner and Function, whatever pass they carry, with
    // an _opening record before each.
    EXPECT_EQ(firstFrame, (std::vector<std::string>{"FUN:player:Function_opening", "FUN:player:Function",
                                                    "FUN:post:Function_opening", "FUN:post:Function"}));
    // The two records of player's scope sit at the same nesting depth.
    EXPECT_EQ(gpuTimerFrameRecords[0]->depth, gpuTimerFrameRecords[1]->depth);
    // Every timer scope that was opened was also closed.
    EXPECT_TRUE(gpuTimerNameStack.empty());
}

// ---- A whole graph render ----

namespace {

// Call counts for useRaytracer, deferredRenderInit and resetMaterialTable, in that order. They are
// globals because the hook lambdas capture nothing.
int hookCalls[3];
EngineComponent* raytracerSeen = nullptr;

} // namespace

TEST_F(PassExecutionTest, RenderGraphExecutesBuildsLogsAndRuns)
{
    ScopedProject project;
    Drawer* player = addComponent<Drawer>("player");
    Drawer* group = addComponent<Drawer>("group");
    Drawer* mesh = addComponent<Drawer>("mesh");
    Drawer* post = addComponent<Drawer>("post");
    Drawer* tracer = addComponent<Drawer>("tracer");
    // The tracer gets type index 4 and root cleared. The checks below expect it to be the
    // component useRaytracer receives.
    tracer->typeIndex = 4;
    tracer->root = false;
    // mesh is the group's child, so its item takes the group's transform.
    link(group, mesh);
    Camera camera;

    group->onExecute = [&](RenderItemBuilder& b, Timestep) {
        b.AddItem(RenderItem(recorder("group"), group, Matrix::Translation(10.0f, 0.0f, 0.0f)));
    };
    mesh->onExecute = [&](RenderItemBuilder& b, Timestep) {
        b.AddItem(RenderItem(recorder("mesh"), mesh, Matrix::Translation(0.0f, 1.0f, 0.0f)));
    };
    post->onExecute = [&](RenderItemBuilder& b, Timestep) {
        b.functionItems.emplace_back(functionRecorder("post"), post);
    };
    // Only the player lists entries: a Geometry entry for each item, all with the shared camera.
    player->onPasses = [&](RenderItemBuilder& b, std::vector<RenderPassItem>& passes) {
        for (RenderItem& item : b.items)
            passes.push_back(itemEntry(&item, Renderer::PASS_GEOMETRY, &camera));
    };

    hookCalls[0] = hookCalls[1] = hookCalls[2] = 0;
    raytracerSeen = nullptr;
    renderGraphHooks.useRaytracer = [](EngineComponent* c) {
        ++hookCalls[0];
        raytracerSeen = c;
    };
    renderGraphHooks.deferredRenderInit = [] { ++hookCalls[1]; };
    renderGraphHooks.resetMaterialTable = [] { ++hookCalls[2]; };
    // Non-zero, so the check below shows RenderGraph resets the row to 0.
    curveTextureNextRow = 17;
    const int run = graphRunNumber;

    // One frame: components execute and add items, the hierarchy is applied, and the pass list is
    // built, logged and run.
    Renderer::RenderGraph(Timestep{3.0f, 0.02f, false});

    EXPECT_EQ(graphRunNumber, run + 1);
    // An executed component stores the frame's run number in lastRun.
    EXPECT_EQ(mesh->lastRun, graphRunNumber);
    EXPECT_EQ(curveTextureNextRow, 0);
    EXPECT_EQ(hookCalls[0], 1);
    EXPECT_EQ(raytracerSeen, tracer);
    EXPECT_EQ(hookCalls[1], 1);
    EXPECT_EQ(hookCalls[2], 1);

    // The group's "child" input links the mesh, so the mesh executes (and adds its item) first.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].what, "mesh");
    // mesh's (0, 1, 0) combined with group's (10, 0, 0) gives x = 10 and y = 1.
    EXPECT_FLOAT_EQ(translationOf(calls[0].model).x, 10.0f) << "the parent's transform reaches the child's item";
    EXPECT_FLOAT_EQ(translationOf(calls[0].model).y, 1.0f);
    EXPECT_EQ(calls[0].camera, &camera);
    EXPECT_EQ(calls[1].what, "group");
    EXPECT_EQ(calls[2].what, "post");
    EXPECT_FLOAT_EQ(calls[2].time, 3.0f);
    // The log shows the combined translations: the mesh at 10 1 0, the group at its own 10 0 0.
    EXPECT_EQ(graphPassLog, (std::vector<std::string>{"RPI:mesh / Geometry   10 1 0", "RPI:group / Geometry   10 0 0",
                                                      "RFI:post / Function"}));

    const std::vector<std::string> names = recordNames();
    // Component scopes are named "Component <id>:<name>"; here the opening record is looked for.
    const std::string meshScope = "Component " + std::to_string(mesh->id) + ":mesh";
    EXPECT_NE(std::find(names.begin(), names.end(), meshScope + "_opening"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "FUN:post:Function"), names.end());
    EXPECT_TRUE(gpuTimerNameStack.empty());
    EXPECT_EQ(graphHooks.executeScopeBegin, nullptr) << "the graph's hooks are left as they were";
}

// The player renders with timing scopes off: the same frame runs, but no component or pass scope takes a timestamp
// and the graph is never handed the scope hooks.
TEST_F(PassExecutionTest, RenderGraphWithScopesOffTakesNoTimestamps)
{
    ScopedProject project;
    Drawer* mesh = addComponent<Drawer>("mesh");
    Drawer* post = addComponent<Drawer>("post");
    bool hooked = false;
    // Records whether graphHooks held a scope-begin hook while the mesh executed.
    mesh->onExecute = [&](RenderItemBuilder&, Timestep) { hooked = graphHooks.executeScopeBegin != nullptr; };
    post->onExecute = [&](RenderItemBuilder& b, Timestep) {
        b.functionItems.emplace_back(functionRecorder("post"), post);
    };

    // Seeded, so the check below shows that a frame with scopes off leaves the log untouched.
    graphPassLog = {"earlier line"};
    // Scopes are turned back on before any check, so a failing assertion cannot leave them off for
    // later tests.
    timerSetGpuScopesEnabled(false);
    Renderer::RenderGraph(Timestep{3.0f, 0.02f, false});
    timerSetGpuScopesEnabled(true);

    EXPECT_EQ(graphPassLog, std::vector<std::string>{"earlier line"}) << "playback formats no pass log";
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].what, "post") << "the function item still runs";
    EXPECT_EQ(mesh->lastRun, graphRunNumber);
    EXPECT_FALSE(hooked) << "no scope names are built for the components";
    EXPECT_TRUE(gpuTimerFrameRecords.empty());
    // Neither the frame's records nor the accumulated records gained anything.
    EXPECT_TRUE(gpuTimerRecords.empty());

    // The editor's frame: the same graph opens its component scope again.
    Renderer::RenderGraph(Timestep{3.0f, 0.02f, false});
    EXPECT_TRUE(hooked);
    const std::vector<std::string> names = recordNames();
    const std::string meshScope = "Component " + std::to_string(mesh->id) + ":mesh";
    // With scopes on again, the mesh's component scope is recorded under its plain name.
    EXPECT_NE(std::find(names.begin(), names.end(), meshScope), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "FUN:post:Function"), names.end());
    // The earlier line is replaced: post's function entry is the only entry, since the mesh adds
    // no item.
    EXPECT_EQ(graphPassLog, std::vector<std::string>{"RFI:post / Function"});
}

// ---- Long chains ----

// Long enough to overflow the call stack of a recursive walk under the sanitizers; each walk still scans the list
// per step, so not much longer.
constexpr int kLongChain = 8000;

TEST_F(PassListTest, LongDependencyChainOrdersWithoutRecursing)
{
    std::vector<Drawer*> owners;
    for (int i = 0; i < kLongChain; ++i)
        owners.push_back(add("d" + std::to_string(i)));
    // Item i depends on item i + 1's Geometry, so the last item must run first and the order comes
    // out reversed.
    for (int i = 0; i < kLongChain; ++i) {
        RenderItem item = noopItem(owners[i]);
        if (i + 1 < kLongChain)
            item.dependencies.push_back({owners[i + 1], Renderer::PASS_GEOMETRY});
        builder.AddItem(item);
    }
    // owners[0] lists a Geometry entry for each item, in the order the items were added.
    owners[0]->onPasses = [&](RenderItemBuilder& b, std::vector<RenderPassItem>& passes) {
        for (RenderItem& item : b.items)
            passes.push_back(itemEntry(&item, Renderer::PASS_GEOMETRY));
    };
    build();
    ASSERT_EQ(passList.size(), static_cast<size_t>(kLongChain));
    for (int i = 0; i < kLongChain; ++i)
        ASSERT_EQ(passList[i].item->owner, owners[kLongChain - 1 - i]) << i;
}

TEST_F(PassListTest, LongParentChainCombinesEveryLevel)
{
    std::vector<Drawer*> levels;
    for (int i = 0; i < kLongChain; ++i) {
        levels.push_back(add("level" + std::to_string(i)));
        // Each level is the parent of the next, making a chain kLongChain deep.
        if (i > 0)
            link(levels[i - 1], levels[i]);
    }
    // Items are added deepest first, so every child's item comes before its parent's.
    for (int i = kLongChain - 1; i >= 0; --i)
        builder.AddItem(noopItem(levels[i], Matrix::Translation(1.0f, 0.0f, 0.0f)));
    builder.ApplySceneHierarchy();
    // Each of the 8000 levels adds x = 1, so the deepest item ends at x = 8000 and the root's own
    // item stays at 1.
    EXPECT_FLOAT_EQ(translationOf(builder.items[0].model).x, static_cast<float>(kLongChain));
    EXPECT_FLOAT_EQ(translationOf(builder.items.back().model).x, 1.0f);
}
