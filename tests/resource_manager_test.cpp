// The Resource Manager window: files dropped on the window become resources of the current project by their
// names, the lists and their buttons, and a dropped mesh that ends up saved and drawn.
#include "editor/resource_manager.h"

#include "components/mesh_renderer.h"
#include "editor/event_log.h"
#include "editor/ui.h"
#include "deferred_scene_util.h"
#include "gl_context.h"
#include "renderer_fixture.h"
#include "png_fixture.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_texture.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/entities.h"
#include "test_helpers.h"
#include "ui_harness.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

// The engine's GLFW drop handler, called here directly with a null window as if files had been
// dropped on it; the dropped files turn into resources only once the window has been drawn, as the
// tests below check.
void engine_glfw_drop_callback(struct GLFWwindow* window, int count, const char** paths);

using testutil::TempDir;
using testutil::writeFile;

namespace {

// Real PNG bytes of the requested size from the test helpers, so a dropped image can be decoded
// into a texture.
std::string solidPng(int w, int h) { return testutil::solidPngRgba(w, h, 200); }

// One four-cornered face, which is counted as two faces and four vertices and draws as two
// primitives.
const char* const kQuadObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nf 1 2 3 4\n";

// The window where the editor puts it, large enough for every row.
void drawWindow(ResourceManagerUiState& state)
{
    // FirstUseEver applies only the first time the window appears, so later frames in the same
    // harness keep this placement.
    ImGui::SetNextWindowPos(ImVec2(0, 0), ImGuiCond_FirstUseEver);
    // At 900 x 700, every row and button the tests click falls inside the window.
    ImGui::SetNextWindowSize(ImVec2(900, 700), ImGuiCond_FirstUseEver);
    ui_resource_manager_window(state);
}

// Each test gets a temporary folder as the asset base, a fresh current project "drops" with its
// folder on disk, and its own window state installed as the global; TearDown puts all of these
// back.
class ResourceManagerTest : public GLTest {
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        // full() appends relative paths directly onto dir.str(), so that string ends with a
        // separator.
        dataSetBasePath(dir.str());
        project = projCreate("drops");
        // The project's folder must exist before any import writes its resources.json there.
        std::filesystem::create_directories(dir.path() / project->path);
        projSetCurrent(project);
        // The global is saved here rather than at construction, and it is put back first in
        // TearDown.
        savedState_ = uiResourceManagerState;
        uiResourceManagerState = &state;
    }
    void TearDown() override
    {
        uiResourceManagerState = savedState_;
        // Dropped meshes stay with the importer; dropped images belong to nobody else.
        for (Resource* record : project->resources->get_by_type(ResourceType::Texture))
            txtDestroy(static_cast<FileResource*>(record)->GetTexture());
        // The previous project is made current again before "drops" is destroyed, so the current
        // project never refers to it once it is gone.
        projSetCurrent(savedProject_);
        projDestroy(project);
        dataSetBasePath(oldBase_);
        GLTest::TearDown();
    }
    // For example, "textures/a.png" becomes the temporary folder followed by "textures/a.png",
    // which is how a dropped path looks to the importer.
    std::string full(const std::string& relative) const { return dir.str() + relative; }
    std::string resourcesFile() const { return full(project->path + "/resources.json"); }

    TempDir dir{"resource_manager"};
    Project* project = nullptr;
    ResourceManagerUiState state;

private:
    // These initializers run when the fixture is constructed, before SetUp, so they capture the
    // state from before the test.
    std::string oldBase_ = dataBasePath();
    Project* savedProject_ = currentProject;
    ResourceManagerUiState* savedState_ = nullptr;
};

// The rows run in order against one project, so the repeated quad.obj and a.png rows are refused
// because earlier rows took those names, and the "meshes/../meshes" drop is still recorded under
// the plain path.
TEST_F(ResourceManagerTest, DroppedFilesBecomeResourcesByTheirNames)
{
    writeFile(full("textures/a.png"), solidPng(4, 2));
    // PNG bytes under a name that does not end in ".png".
    writeFile(full("textures/b.png.txt"), solidPng(2, 2));
    writeFile(full("scenes/city.gltf"), "{}");
    writeFile(full("meshes/quad.obj"), kQuadObj);
    writeFile(full("meshes/broken.obj"), "this is not a mesh");
    // A folder whose name looks like a mesh file.
    std::filesystem::create_directories(full("meshes/folder.lwo"));
    TempDir outside("outside_base");
    writeFile(outside.path() / "far.obj", kQuadObj);
    // The expected path climbs one level out of the base folder, so it holds as long as both
    // temporary folders share a parent.
    const std::string farPath = "../" + outside.path().filename().string() + "/far.obj";

    struct Case {
        std::string dropped;
        int type;             // resource type registered, 0: nothing
        const char* name;
        const char* path;
        bool writesResources; // the project's "resources.json" is written at once
        bool refused;         // the user is told in the event log
    } cases[] = {
        {full("textures/a.png"), ResourceType::Texture, "a.png", "textures/a.png", false, false},
        {full("textures/b.png.txt"), ResourceType::Texture, "b.png.txt", "textures/b.png.txt", false, false},
        {full("scenes/city.gltf"), ResourceType::SceneUri, "city.gltf", "scenes/city.gltf", false, false},
        {full("meshes/../meshes/quad.obj"), ResourceType::Object, "quad.obj", "meshes/quad.obj", true, false},
        // Once more under a taken name: the first record stays, nothing is loaded or written.
        {full("meshes/quad.obj"), ResourceType::Object, "quad.obj", "meshes/quad.obj", false, true},
        {full("textures/a.png"), ResourceType::Texture, "a.png", "textures/a.png", false, true},
        {full("meshes/broken.obj"), 0, "broken.obj", nullptr, false, true},
        {full("meshes/folder.lwo"), 0, "folder.lwo", nullptr, false, true},
        {full("meshes/missing.obj"), 0, "missing.obj", nullptr, false, true},
        // Outside the asset folder: named from it, as the project will find it.
        {(outside.path() / "far.obj").string(), ResourceType::Object, "far.obj", farPath.c_str(), true, false},
    };
    // Messages go to a local log for the duration of the loop, so each row can check what the user
    // was told.
    EventLog* savedLog = uiEventLog;
    EventLog log;
    uiEventLog = &log;
    for (const Case& c : cases) {
        // Removing resources.json before each row means the exists() check sees only what this
        // drop wrote.
        std::filesystem::remove(resourcesFile());
        // Counting before the drop lets the check below require exactly one new texture for an
        // accepted image and none otherwise.
        const size_t textures = project->resources->get_by_type(ResourceType::Texture).size();
        log.text.clear();
        state.droppedPaths = {c.dropped};
        resourceManagerImportDropped(state);
        // A row counts as refused exactly when its dropped path shows up in the log.
        EXPECT_EQ(log.text.find(c.dropped) != std::string::npos, c.refused) << c.dropped << ": " << log.text;
        EXPECT_EQ(project->resources->get_by_type(ResourceType::Texture).size(),
                  textures + (c.type == ResourceType::Texture && !c.refused ? 1 : 0)) << c.dropped;
        // The queue is emptied whether the drop was accepted or refused.
        EXPECT_TRUE(state.droppedPaths.empty());
        Resource* record = project->resources->get_by_name(c.name);
        if (c.type == 0) {
            EXPECT_EQ(record, nullptr) << c.dropped;
        } else {
            ASSERT_NE(record, nullptr) << c.dropped;
            EXPECT_EQ(record->type, c.type) << c.dropped;
            // File records and scene records both carry the relative path; a scene is also checked
            // to be left out of startup loading.
            if (auto* file = dynamic_cast<FileResource*>(record)) {
                EXPECT_EQ(file->path, c.path);
            }
            if (auto* scene = dynamic_cast<SceneUriResource*>(record)) {
                EXPECT_EQ(scene->path, c.path);
                EXPECT_FALSE(scene->load_on_startup);
            }
        }
        // Only accepted meshes save the project at once; images and scenes leave resources.json
        // unwritten.
        EXPECT_EQ(std::filesystem::exists(resourcesFile()), c.writesResources) << c.dropped;
        // The mesh's save lists it.
        if (c.writesResources) {
            // The relative path appears as a quoted JSON string.
            EXPECT_NE(testutil::readFile(resourcesFile()).find(std::string("\"") + c.path + "\""), std::string::npos);
        }
    }
    uiEventLog = savedLog;
}

TEST_F(ResourceManagerTest, TwoDropsInOneFrameAreBothImportedInOrder)
{
    writeFile(full("one.obj"), kQuadObj);
    writeFile(full("two.obj"), kQuadObj);
    // The pointers borrow the strings declared below, which outlive the callback, and they match
    // the char-pointer array GLFW passes.
    const char* paths[] = {nullptr, nullptr};
    const std::string one = full("one.obj"), two = full("two.obj");
    paths[0] = one.c_str();
    paths[1] = two.c_str();
    engine_glfw_drop_callback(nullptr, 2, paths);
    UiHarness ui;
    // A single frame imports both queued paths.
    ui.frame([&] { drawWindow(state); });
    EXPECT_TRUE(state.droppedPaths.empty());
    EXPECT_NE(project->resources->get_by_name_type("one.obj", ResourceType::Object), nullptr);
    EXPECT_NE(project->resources->get_by_name_type("two.obj", ResourceType::Object), nullptr);
    // Both listed with a "Del" button each, and their counts.
    ui.frame([&] { drawWindow(state); });
    int dels = 0;
    for (const UiItem& item : ui.items())
        dels += item.label == "Del";
    EXPECT_EQ(dels, 2);
    // Two faces and four vertices for the quad, padded to fixed widths.
    EXPECT_EQ(resourceManagerObjectLine(project->resources->get_by_name("one.obj")),
              "one.obj \t\t F:      2 V:      4 S:  1");
}

TEST_F(ResourceManagerTest, DelRemovesTheRecordAndSaveWritesTheFile)
{
    writeFile(full("keep.obj"), kQuadObj);
    writeFile(full("gone.obj"), kQuadObj);
    // Each mesh import saves resources.json, so both names are in the file before the window is
    // drawn.
    state.droppedPaths = {full("gone.obj"), full("keep.obj")};
    resourceManagerImportDropped(state);
    Object* goneObject = static_cast<FileResource*>(project->resources->get_by_name("gone.obj"))->GetObject();
    ASSERT_NE(goneObject, nullptr);
    const std::string before = testutil::readFile(resourcesFile());
    ASSERT_NE(before.find("gone.obj"), std::string::npos);

    UiHarness ui;
    auto draw = [&] { drawWindow(state); };
    ui.frame(draw);
    // The first "Del" (name order) is gone.obj's.
    ASSERT_TRUE(ui.click("Del", draw));
    EXPECT_EQ(project->resources->resources.count("gone.obj"), 0u);
    EXPECT_EQ(project->resources->resources.count("keep.obj"), 1u);
    // The object itself stays alive for whoever still draws it; the file keeps it until the next save.
    EXPECT_NE(goneObject->geometry, nullptr);
    // Del alone does not rewrite resources.json.
    EXPECT_EQ(testutil::readFile(resourcesFile()), before);
    ASSERT_TRUE(ui.click("Save Resources", draw));
    const std::string after = testutil::readFile(resourcesFile());
    EXPECT_EQ(after.find("gone.obj"), std::string::npos);
    EXPECT_NE(after.find("keep.obj"), std::string::npos);

    // A record without object is listed as failed.
    project->resources->add_object("empty", nullptr);
    EXPECT_EQ(resourceManagerObjectLine(project->resources->get_by_name("empty")), "empty (Failed to load)");
}

// A scene file that does not load through the buttons of its row: the user is told in the event log which file
// it was, and the record stays.
TEST_F(ResourceManagerTest, SceneButtonsNameTheFileThatFailedToLoad)
{
    // Scene content taken from the hostile test data.
    writeFile(full("scenes/giant.gltf"), testutil::readFile(std::string(TEST_DATA_DIR) + "hostile/giant_counts.gltf"));
    writeFile(full("scenes/text.gltf"), "not a scene");
    const struct {
        const char* file;
        const char* button;
        const char* line;
    } cases[] = {
        {"scenes/giant.gltf", "Load Resources", "failed to load; its meshes are missing"},
        {"scenes/text.gltf", "Load Resources", "failed to load; its meshes are missing"},
        {"scenes/text.gltf", "Add", "could not be added"},
    };
    EventLog* savedLog = uiEventLog;
    EventLog log;
    uiEventLog = &log;
    UiHarness ui;
    auto draw = [&] { drawWindow(state); };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " " + c.button);
        // The file's contents are kept so the test can confirm the buttons never rewrite it.
        const std::string before = testutil::readFile(full(c.file));
        state.droppedPaths = {full(c.file)};
        // Importing registers a record even for a scene that cannot be loaded.
        resourceManagerImportDropped(state);
        Resource* record = project->resources->get_by_name(std::filesystem::path(c.file).filename().string());
        ASSERT_NE(record, nullptr);
        // The log is cleared after the import, so only the button's messages are checked.
        log.text.clear();
        // A frame is drawn first so the harness has the row's buttons to find.
        ui.frame(draw);
        ASSERT_TRUE(ui.click(c.button, draw));
        EXPECT_NE(log.text.find("Scene <" + full(c.file) + "> " + c.line), std::string::npos) << log.text;
        EXPECT_EQ(project->resources->get_by_name(record->name), record);
        EXPECT_EQ(testutil::readFile(full(c.file)), before);
        // Removing the record lets the next row drop text.gltf again; otherwise its name would
        // already be taken and the drop refused.
        project->resources->remove(record);
    }
    uiEventLog = savedLog;
}

// The whole way: dropped on the window, listed, saved, and drawn by a mesh renderer naming it.
class DroppedMeshDraw : public RendererGLTest {};

TEST_F(DroppedMeshDraw, DroppedMeshIsListedSavedAndDrawn)
{
    using namespace gl;
    TempDir dir("dropped_mesh");
    // The base set by the fixture is kept so it can be restored for the shaders once the drop is
    // done.
    const std::string assets = dataBasePath();
    dataSetBasePath(dir.str());
    Project* project = projCreate("dropped");
    Project* savedProject = currentProject;
    projSetCurrent(project);
    ResourceManagerUiState state;
    ResourceManagerUiState* savedState = uiResourceManagerState;
    uiResourceManagerState = &state;

    writeFile(dir.path() / "meshes/quad.obj", kQuadObj);
    std::filesystem::create_directories(dir.path() / project->path);
    const std::string path = dir.str() + "meshes/quad.obj";
    const char* paths[] = {path.c_str()};
    engine_glfw_drop_callback(nullptr, 1, paths);
    {
        UiHarness ui;
        // The first frame imports the dropped mesh, and the second lists it with its "Del" button.
        ui.frame([&] { drawWindow(state); });
        ui.frame([&] { drawWindow(state); });
        EXPECT_EQ(ui.find("Del").has_value(), true);
    }
    // The save records the mesh by its path relative to the temporary base.
    EXPECT_NE(testutil::readFile(dir.path() / project->path / "resources.json").find("meshes/quad.obj"),
              std::string::npos);

    dataSetBasePath(assets); // the materials' shaders
    auto* mesh = static_cast<meshrendererfx*>(meshrendererfx::Create("quad"));
    ASSERT_NE(mesh, nullptr);
    // Setting the name and then reporting the change makes the renderer look the object up by
    // name, which is how it finds the dropped mesh.
    mesh->objectName.text = "quad.obj";
    mesh->OnCvarChanged(&mesh->objectName);
    ASSERT_NE(mesh->object, nullptr);
    mesh->Init();
    RenderItemBuilder builder;
    mesh->Execute(builder, Timestep{});
    Camera camera;
    // The camera sits three units back from the quad's centre and looks at the origin, with the
    // 512 / 288 aspect of the targets.
    deferredscene::placeCamera(camera, {0.5f, 0.5f, -3.0f}, {0, 0, 0}, float(deferredtest::kWidth) / deferredtest::kHeight);
    // fbPush keeps the current framebuffer, so fbPop after the draw restores it.
    fbPush();
    ASSERT_TRUE(setcurrent(deferredFindFramebuffer("deferred_deep")));
    GLuint query = 0;
    glGenQueries(1, &query);
    // Counting the primitives generated shows how many triangles the draw actually produced.
    glBeginQuery(GL_PRIMITIVES_GENERATED, query);
    const Matrix model;
    mesh->Render(&camera, &model, Renderer::PASS_DEFERRED, Timestep{});
    glEndQuery(GL_PRIMITIVES_GENERATED);
    GLuint drawn = 0;
    glGetQueryObjectuiv(query, GL_QUERY_RESULT, &drawn);
    glDeleteQueries(1, &query);
    fbPop();
    // The quad's single face draws as two triangles.
    EXPECT_EQ(drawn, 2u);

    delete mesh;
    // The base path is not restored here; the fixture's TearDown sets it back to its saved value.
    uiResourceManagerState = savedState;
    projSetCurrent(savedProject);
    projDestroy(project);
}

} // namespace
