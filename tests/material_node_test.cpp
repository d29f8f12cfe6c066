#include "components/material_node.h"
#include "components/primitive_renderer.h"
#include "components/raymarcher.h"
#include "editor/file_name_prompt.h"

#include "jni/engine/grd_shader.h"
#include "project/project.h"
#include "render/material_block.h"
#include "render/materials.h"
#include "render/entities.h"
#include "render/renderer_startup.h"
#include "render/shader_inputs.h"

#include "project_test_util.h"
#include "shader_test_util.h"
#include "test_helpers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>

namespace {

const std::string kAssets = std::string(ENGINE_SOURCE_DIR) + "assets/";

class CountingListener : public ResourceModifiedListener {
public:
    void OnResourceModified(Resource* resource) override { seen.push_back(resource); }
    std::vector<Resource*> seen;
};

class MaterialNodes : public shadertest::ShaderGLTest {
protected:
    projtest::ScopedProject project;
    CountingListener listener;
    FileNamePrompt savedPrompt = materialExportPrompt;

    void SetUp() override
    {
        ShaderGLTest::SetUp();
        dataSetBasePath(kAssets);
        rendererInitGlobalInputs();
        project.store.listeners.push_back(&listener);
    }
    void TearDown() override
    {
        for (EngineComponent* component : project.components)
            delete component;
        project.components.clear();
        materialExportPrompt = savedPrompt;
        ShaderGLTest::TearDown();
    }
    template <typename T>
    T* make(const std::string& name)
    {
        auto* component = static_cast<T*>(T::Create(name));
        project.components.push_back(component);
        return component;
    }
    static void execute(EngineComponent* component, int times)
    {
        RenderItemBuilder builder;
        for (int i = 0; i < times; ++i)
            component->Execute(builder, Timestep{});
    }
};

TEST_F(MaterialNodes, PublishesItsBlockUnderItsNameAndTheFirstOfTwoNamesakesStays)
{
    auto* first = make<materialnode>("gold");
    auto* second = make<materialnode>("gold");
    Resource* stored = project.store.get_by_name_type("Material Nodes/gold", ResourceType::Material);
    EXPECT_EQ(stored, first->record);
    EXPECT_EQ(second->mat->payload, second->record);
    EXPECT_EQ(materialNodeBlock(second->record), &second->block);
    EXPECT_EQ(materialNodeBlock(nullptr), nullptr);
    ASSERT_NE(first->block.material, nullptr);
    EXPECT_TRUE(first->IsDependencyOnly());

    // A renderer slot naming the record draws with the node's block.
    materialResourceBlock = materialNodeBlock;
    auto* shape = make<primitivefx>("shape");
    shape->slots[0]->materialOverride.text = "Material Nodes/gold";
    EXPECT_EQ(shape->SourceBlock(0, true), &first->block);
    shape->slots[0]->materialOverride.text = "";
    EXPECT_EQ(shape->SourceBlock(0, true), shape->slots[0].get());

    // The node takes its record out of the store when it goes.
    project.components.erase(project.components.begin());
    delete first;
    EXPECT_EQ(project.store.resources.count("Material Nodes/gold"), 0u);
}

TEST_F(MaterialNodes, ListenersHearOnceAfterInitAndOnce50ExecutionsAfterTheLastShaderEdit)
{
    auto* node = make<materialnode>("mat");
    node->Init();
    execute(node, 3);
    ASSERT_EQ(listener.seen.size(), 1u);
    EXPECT_EQ(listener.seen[0], node->record);

    for (int edit = 0; edit < 5; ++edit) {
        node->block.shader.text = "// edit " + std::to_string(edit);
        node->OnCvarChanged(&node->block.shader);
        execute(node, 2);
    }
    execute(node, 47);
    EXPECT_EQ(listener.seen.size(), 1u);
    execute(node, 1); // the 50th after the last edit
    EXPECT_EQ(listener.seen.size(), 2u);
    execute(node, 100);
    EXPECT_EQ(node->announcements, 2);
}

// A shader override read from the project that does not compile is named when the node is set up, with the node
// and its project (the compiler's own lines name a shader file of ours); once per text, and a text that compiles
// again brings no line.
TEST_F(MaterialNodes, ACompileErrorNamesTheNodeAndItsProjectAtOnce)
{
    Project gallery;
    gallery.name = "gallery";
    currentProject = &gallery;
    auto* node = make<materialnode>("broken");
    node->block.shader.text = "this is not a shader;"; // as read from graph.json
    const std::string line = "Material node <broken> of project <gallery>: its shader does not compile";
    {
        projtest::LogCapture log;
        node->Init();
        EXPECT_EQ(log.count(line), 1) << log.text();
        execute(node, 60);
        EXPECT_EQ(log.count(line), 1);
    }
    // An edit that compiles, then one that breaks it again: named when the material rebuilds.
    for (const std::string& text : {node->block.material ? std::string(materialShaderTemplate) : std::string(),
                                    std::string("still not a shader;")}) {
        projtest::LogCapture log;
        node->block.shader.text = text;
        node->OnCvarChanged(&node->block.shader);
        for (int i = 0; i < 60; ++i) {
            node->block.material->getProgram(Renderer::PASS_DEFERRED);
            execute(node, 1);
        }
        EXPECT_EQ(log.count(line), text == materialShaderTemplate ? 0 : 1) << text;
    }
    currentProject = nullptr;
}

// A slot's override read from the project, or typed, that names no material of the project: one line naming the
// component and its project; the slot draws with its own block.
TEST_F(MaterialNodes, UnknownOverrideNamesAreNamedWithTheComponentAndProject)
{
    Project gallery;
    gallery.name = "gallery";
    currentProject = &gallery;
    materialResourceBlock = materialNodeBlock;
    make<materialnode>("gold");
    auto* shape = make<primitivefx>("shape");
    shape->slots[0]->materialOverride.text = "Material Nodes/gone"; // as read from graph.json
    projtest::LogCapture log;
    shape->Init();
    EXPECT_TRUE(log.contains("Component <shape> of project <gallery>: material slot 0 names the override "
                             "<Material Nodes/gone>, which is no material of the project"))
        << log.text();
    EXPECT_EQ(shape->SourceBlock(0, false), shape->slots[0].get());
    shape->slots[0]->materialOverride.text = "Material Nodes/gold";
    shape->OnCvarChanged(&shape->slots[0]->materialOverride);
    shape->slots[0]->materialOverride.text = "Material Nodes/typo";
    shape->OnCvarChanged(&shape->slots[0]->materialOverride);
    EXPECT_EQ(log.count("names the override <Material Nodes/gold>"), 0);
    EXPECT_EQ(log.count("names the override <Material Nodes/typo>"), 1);
    currentProject = nullptr;
}

// A loaded project whose material node names a material its root does not have, and whose renderer slot names an
// override that is no material: each is said once, naming the component, its project and the name, however often
// the node's announcements make the renderers look at their overrides again.
TEST_F(MaterialNodes, UnknownNamesInALoadedProjectAreSaidOnceWithTheComponentAndProject)
{
    materialResourceBlock = materialNodeBlock;
    auto* stored = make<materialnode>("Shape Material");
    stored->block.materialParameter.material = nullptr;
    stored->block.materialParameter.materialName = "chrome";
    make<primitivefx>("shape")->slots[0]->materialOverride.text = "Material Nodes/gone";
    testutil::TempDir dir("material_names");
    ASSERT_TRUE(GraphManager::Save(dir.str() + "graph.json"));
    for (EngineComponent* component : project.components)
        delete component;
    project.components.clear();

    Project gallery;
    gallery.name = "gallery";
    currentProject = &gallery;
    projtest::LogCapture log;
    // Relative to the asset folder, which the materials' shaders are read from.
    ASSERT_TRUE(GraphManager::Load(std::filesystem::relative(dir.path() / "graph.json", kAssets).string()));
    ASSERT_EQ(project.components.size(), 2u);
    auto* node = dynamic_cast<materialnode*>(project.components[0]);
    ASSERT_NE(node, nullptr);
    execute(node, 3); // the first execution announces the node
    node->block.shader.text = "// edited";
    node->OnCvarChanged(&node->block.shader);
    execute(node, 60); // and the edit once more
    ASSERT_EQ(node->announcements, 2);

    EXPECT_EQ(log.count("names the material <chrome>"), 1) << log.text();
    EXPECT_TRUE(log.contains("<variables of Shape Material (project gallery)>: parameter material names the "
                             "material <chrome>, which root <flat> does not have"))
        << log.text();
    EXPECT_EQ(log.count("names the override <Material Nodes/gone>"), 1) << log.text();
    EXPECT_TRUE(log.contains("Component <shape> of project <gallery>: material slot 0 names the override "
                             "<Material Nodes/gone>"));
    // The name is kept for the next save.
    EXPECT_EQ(node->block.materialParameter.materialName, "chrome");
    currentProject = nullptr;
}

TEST_F(MaterialNodes, ExportProposesTheNodeNameAndWritesOnlyWhenConfirmed)
{
    struct Request {
        std::string folder, proposed;
        std::function<void(const std::string&)> chosen;
    };
    static Request request;
    request = {};
    materialExportPrompt = [](const std::string&, const std::string& folder, const std::string& proposed,
                              std::function<void(const std::string&)> chosen) {
        request = {folder, proposed, std::move(chosen)};
    };
    auto* node = make<materialnode>("brass");
    node->block.roughness.value[0] = 0.25f;
    node->OnCvarChanged(&node->exportButton);
    EXPECT_EQ(request.proposed, "brass.mat.json");
    EXPECT_EQ(request.folder, kAssets);

    // Cancelled: the callback never runs, nothing is written. Confirmed: the branch lands in the file.
    testutil::TempDir dir("matexport");
    const std::string path = (dir.path() / "brass.mat.json").string();
    ASSERT_TRUE(request.chosen);
    request.chosen(path);
    std::ifstream in(path);
    ASSERT_TRUE(in.good());
    const nlohmann::json saved = nlohmann::json::parse(in);
    EXPECT_NE(saved.dump().find("roughness"), std::string::npos);
    EXPECT_NE(saved.dump().find("0.25"), std::string::npos);

    // A node deleted while the prompt was open is not written.
    node->OnCvarChanged(&node->exportButton);
    project.components.clear();
    delete node;
    const std::string later = (dir.path() / "later.mat.json").string();
    request.chosen(later);
    EXPECT_FALSE(std::ifstream(later).good());
}

TEST(FileNamePrompt, TypedNamesAreTrimmedAndBlankNamesRefused)
{
    struct Case {
        const char* typed;
        std::string path;
    };
    const Case cases[] = {
        {"a.mat.json", "a.mat.json"},
        {"  materials/b.mat.json \t", "materials/b.mat.json"},
        {"/tmp/c.mat.json", "/tmp/c.mat.json"},
        {"   ", ""},
        {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ui_file_name_prompt_path(c.typed), c.path) << c.typed;

    // A request replaces a pending one and keeps the whole proposal, however long.
    ui_file_name_prompt_request("Export", "assets/", std::string(2000, 'x'), nullptr);
    EXPECT_TRUE(uiFileNamePrompt.pending);
    EXPECT_EQ(uiFileNamePrompt.name, std::string(2000, 'x'));
    uiFileNamePrompt = FileNamePromptState{};
}

TEST_F(MaterialNodes, RaymarcherTemplatesBuildInBothVariantsAndRebuildAfterEdits)
{
    auto* march = make<raymarchproceduralfx>("march");
    march->Init();
    EXPECT_EQ(march->fx->payload, march->record);
    EXPECT_EQ(march->record->entity, march->entity);
    ASSERT_NE(march->proxy, nullptr);

    RenderItemBuilder builder;
    march->hidden.value[0] = 1.0f;
    march->position.value[1] = 2.0f;
    march->entity->build(nullptr, nullptr, Timestep{}, builder);
    ASSERT_NE(march->deferredProgram.program, nullptr);
    ASSERT_NE(march->shadowProgram.program, nullptr);
    EXPECT_EQ(march->deferredProgram.program->errors, 0u);
    EXPECT_EQ(march->shadowProgram.program->errors, 0u);
    EXPECT_TRUE(march->entity->hidden);
    EXPECT_EQ(march->entity->position.y, 2.0f);
    EXPECT_TRUE(builder.items.empty());

    // Three edits within 20 calls: one rebuild, on the 50th call after the last.
    const int builds = march->deferredProgram.builds;
    for (int edit = 0; edit < 3; ++edit) {
        march->program.text = std::string(raymarchproceduralfx::kFragmentTemplate) + "// " + std::to_string(edit) + "\n";
        march->OnCvarChanged(&march->program);
        for (int i = 0; i < 6; ++i)
            march->entity->build(nullptr, nullptr, Timestep{}, builder);
    }
    for (int i = 6; i < 49; ++i)
        march->entity->build(nullptr, nullptr, Timestep{}, builder);
    EXPECT_EQ(march->deferredProgram.builds, builds);
    march->entity->build(nullptr, nullptr, Timestep{}, builder);
    EXPECT_EQ(march->deferredProgram.builds, builds + 1);
    EXPECT_EQ(march->deferredProgram.program->errors, 0u);
}

} // namespace
