/*
 * Lists and imports the current project's resources: objects with their triangle, vertex and
 * surface counts, scene references with load buttons, environment maps, and image thumbnails.
 * Files dropped on the editor are queued in ResourceManagerUiState.droppedPaths and imported at
 * the end of each frame of ui_resource_manager_window. Each path is first turned into one relative
 * to the asset folder, then loaded by the loader its name implies and added to currentResources
 * under its file name. Saving writes the project's resources.json and, when asked, the shared
 * gradients file; only a mesh import saves on its own.
 */
#include "editor/resource_manager.h"

#include "app/data_files.h"
#include "app/log.h"
#include "components/mesh_renderer.h"
#include "editor/event_log.h"
#include "editor/ui.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_texture.h"
#include "project/gradients.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/entities.h"
#include "render/mesh_import.h"

#include <fmt/format.h>
#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <system_error>

namespace {

// "tex/stone.png" gives "stone.png"; a path with no slash is returned whole. It relies on the '/'
// separators of generic_string.
std::string afterLastSlash(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Scene file records made here; they live as long as the editor.
std::vector<std::unique_ptr<SceneUriResource>>& sceneRecords()
{
    // The store holds raw pointers to these records, so they are kept here for the program's
    // lifetime rather than freed on removal.
    static std::vector<std::unique_ptr<SceneUriResource>> records;
    return records;
}

void importOne(const std::string& dropped)
{
    const std::string path = resourceManagerImportPath(dropped);
    // An empty path means resourceManagerImportPath already logged why it refused the file.
    if (path.empty() || !currentResources)
        return;
    const std::string name = afterLastSlash(path);
    // The store keeps a record already under that name and would leave the new one outside it: the file is not
    // loaded at all (a scene reference of that name likewise stays as it is).
    if (currentResources->resources.count(name)) {
        ui_event_log_report("Dropped <%s>: a resource named <%s> exists; kept", dropped.c_str(), name.c_str());
        return;
    }
    // The kind comes from the dropped name, anywhere in it.
    if (dropped.find(".jpg") != std::string::npos || dropped.find(".png") != std::string::npos) {
        Texture* texture = resourceLoaders.loadTexture(path);
        if (!texture) {
            ui_event_log_report("Dropped <%s> could not be read as an image; nothing added", dropped.c_str());
            return;
        }
        // The texture gets a GL handle before it is labelled and stored, so the store never holds
        // a texture without one.
        if (texture->glId == 0)
            txtSetupForGL(texture);
        resourceLoaders.labelTexture(texture, name);
        currentResources->add_texture(name, texture)->path = path;
    } else if (dropped.find(".hdr") != std::string::npos) {
        Texture* envmap = resourceLoaders.loadEnvmap(path);
        if (envmap)
            currentResources->add_envmap(name, envmap)->path = path;
        else
            ui_event_log_report("Dropped <%s> could not be read as an environment map; nothing added",
                                dropped.c_str());
    } else if (dropped.find(".gltf") != std::string::npos) {
        // A scene reference is recorded without reading the file; its meshes load only from the
        // Scenes buttons.
        sceneRecords().push_back(std::make_unique<SceneUriResource>(name, path));
        currentResources->add(sceneRecords().back().get());
    } else {
        Object* object = resourceLoaders.loadObject(path);
        if (!object) {
            ui_event_log_report("Dropped <%s> could not be read as a mesh; nothing added", dropped.c_str());
            return;
        }
        currentResources->add_object(name, object)->path = path;
        // Only this branch saves at once; textures, environment maps and scenes stay unsaved until
        // "Save Resources".
        resourceManagerSave(false);
    }
}

// Sums triangles over all surfaces, counting null ones as zero. geometry must not be null.
uint32_t triangleCount(const Geometry* geometry)
{
    uint32_t n = 0;
    for (const GeometrySurface* surface : geometry->surfaces)
        n += surface ? surface->triangleCount : 0;
    return n;
}

} // namespace

std::string resourceManagerImportPath(const std::string& dropped)
{
    namespace fs = std::filesystem;
    // The error_code overloads report failure through error instead of throwing.
    std::error_code error;
    // A folder (or anything else that is not a file) would reach the mesh loader.
    if (!fs::is_regular_file(dropped, error)) {
        ui_event_log_report("Dropped <%s> is not a file; ignored", dropped.c_str());
        return {};
    }
    // weakly_canonical resolves "." and ".." and any part that exists, so two spellings of one
    // file give the same relative name.
    const fs::path file = fs::weakly_canonical(fs::path(dropped), error);
    if (error)
        return {};
    const fs::path base = fs::weakly_canonical(fs::absolute(fs::path(dataBasePath()), error), error);
    if (error)
        return {};
    // A file outside the asset folder is named from it too ("../"): the project then refers to it where it lies.
    const fs::path relative = file.lexically_relative(base);
    if (relative.empty()) {
        ui_event_log_report("Dropped <%s> cannot be named from the asset folder <%s>; ignored", dropped.c_str(),
                            base.c_str());
        return {};
    }
    return relative.generic_string();
}

std::string resourceManagerObjectLine(const Resource* record)
{
    // When the cast, the object or its geometry is missing, the line reports failure; a null
    // record gives an empty name.
    const auto* file = resourceCast<FileResource>(record, ResourceType::Object);
    const Object* object = file ? file->GetObject() : nullptr;
    if (!object || !object->geometry)
        return fmt::format("{0} (Failed to load)", record ? record->name : std::string());
    const Geometry* g = object->geometry;
    // Counts are padded to 7, 7 and 3 characters, for example "rock \t\t F:    120 V:     64 S:
    // 1".
    return fmt::format("{0} \t\t F:{1:7d} V:{2:7d} S:{3:3d}", record->name, triangleCount(g), g->vertexCount,
                       g->surfaces.size());
}

bool resourceManagerSave(bool gradients)
{
    if (!currentResources || !currentProject)
        return false;
    // dataBasePath and the project path are joined as they stand, with no separator added between
    // them.
    const std::string path = fmt::format("{0}{1}/resources.json", dataBasePath(), currentProject->path);
    bool saved = currentResources->save_json(path);
    if (!saved)
        ui_event_log_report("Saving <%s> failed; the file is unchanged (the log says why)", path.c_str());
    // The gradients file is written even when the project file failed; either failure makes the
    // result false.
    if (gradients && globalProject) {
        const std::string shared = fmt::format("{0}{1}/resources.json", dataBasePath(), globalProject->path);
        if (!save_gradients_json(shared)) {
            ui_event_log_report("Saving <%s> failed; the file is unchanged (the log says why)", shared.c_str());
            saved = false;
        }
    }
    return saved;
}

void resourceManagerImportDropped(ResourceManagerUiState& state)
{
    for (const std::string& dropped : state.droppedPaths)
        importOne(dropped);
    // Every queued path is tried once and the queue emptied, so a failed drop is not retried.
    state.droppedPaths.clear();
}

void ui_resource_manager_window(ResourceManagerUiState& state)
{
    ImGui::Begin("Resource Manager");
    ImGui::BeginChild("Resources", ImVec2(0, 0), false);
    if (ImGui::Button("Save Resources"))
        resourceManagerSave(true);
    if (currentResources) {
        if (ImGui::CollapsingHeader("Objects", ImGuiTreeNodeFlags_DefaultOpen)) {
            // Removal waits until the list has been drawn, and at most one record goes per frame.
            Resource* removed = nullptr;
            for (Resource* record : currentResources->get_by_type(ResourceType::Object)) {
                ImGui::PushID(record);
                // Only the record goes: the object may still be drawn by a renderer that resolved it.
                if (ImGui::Button("Del"))
                    removed = record;
                ImGui::SameLine();
                ImGui::TextUnformatted(resourceManagerObjectLine(record).c_str());
                ImGui::PopID();
            }
            if (removed)
                currentResources->remove(removed);
        }
        if (ImGui::CollapsingHeader("Scenes", ImGuiTreeNodeFlags_DefaultOpen)) {
            for (Resource* record : currentResources->get_by_type(ResourceType::SceneUri)) {
                auto* scene = resourceCast<SceneUriResource>(record, ResourceType::SceneUri);
                if (!scene)
                    continue;
                // Scenes are told apart by name; two records with the same name would share widget
                // ids.
                ImGui::PushID(scene->name.c_str());
                ImGui::Checkbox("Auto", &scene->load_on_startup);
                ImGui::SameLine();
                // The loaders say why in the log; the user is told which file it was.
                if (ImGui::Button("Load Resources") && !graph_load_scene_resources(scene->path))
                    ui_event_log_report("Scene <%s> failed to load; its meshes are missing (the log says why)",
                                        dataPath(scene->path).c_str());
                ImGui::SameLine();
                if (ImGui::Button("Add") && !graph_load_scene(scene->path))
                    ui_event_log_report("Scene <%s> could not be added (the log says why)",
                                        dataPath(scene->path).c_str());
                ImGui::SameLine();
                ImGui::TextUnformatted(scene->path.c_str());
                ImGui::PopID();
            }
        }
        if (ImGui::CollapsingHeader("Enviroment maps", ImGuiTreeNodeFlags_DefaultOpen))
            for (Resource* record : currentResources->get_by_type(ResourceType::Envmap))
                ImGui::TextUnformatted(record->name.c_str());
        if (ImGui::CollapsingHeader("Images", ImGuiTreeNodeFlags_DefaultOpen)) {
            for (Resource* record : currentResources->get_by_type(ResourceType::Texture)) {
                auto* file = resourceCast<FileResource>(record, ResourceType::Texture);
                Texture* texture = file ? file->GetTexture() : nullptr;
                const Image* image = texture && texture->imageCount > 0 ? texture->images[0] : nullptr;
                ImGui::Text("[%s]%s", image ? txtGetInternalFormatName(image->type) : "NULL", record->name.c_str());
                // A texture with no image or a non-positive height gets only its text line, which
                // avoids dividing by zero below.
                if (!texture || !image || image->height <= 0)
                    continue;
                if (texture->glId == 0)
                    txtSetupForGL(texture);
                // Thumbnails are 64 pixels high with the image's aspect kept: 256x128 becomes
                // 128x64.
                const ImVec2 size(64.0f * float(image->width) / float(image->height), 64.0f);
                const auto id = reinterpret_cast<ImTextureID>(static_cast<uintptr_t>(texture->glId));
                ImDrawList* list = ImGui::GetWindowDrawList();
                list->AddCallback(ui_draw_callback_blend_off, nullptr);
                // The first copy is drawn between the blend_off and blend_on callbacks, the second
                // after them.
                ImGui::Image(id, size, ImVec2(0, 1), ImVec2(1, 0));
                list->AddCallback(ui_draw_callback_blend_on, nullptr);
                ImGui::SameLine(0.0f, 10.0f);
                ImGui::Image(id, size, ImVec2(0, 1), ImVec2(1, 0));
            }
        }
    }
    // Drops are handled after the lists are drawn, so new records appear from the next frame.
    resourceManagerImportDropped(state);
    ImGui::EndChild();
    ImGui::End();
}
