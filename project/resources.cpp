/*
 * Keeps a project's named resources and reads and writes its "resources.json".
 * ResourceManagerStorage maps names to Resource records and owns the ones it creates in
 * ownedRecords_; lookups by name go to currentResources rather than to the store they are called
 * on. load_json checks each entry of the four sections in kSections and loads its file through the
 * replaceable resourceLoaders table. It keeps what it cannot use in keptRootKeys_ and
 * keptEntries_, so save_json writes that back unchanged beside the records that have a path.
 * Texture and environment map loads go through per-path caches shared by every store.
 */
#include "project/resources.h"

#include "app/data_files.h"
#include "app/log.h"
#include "jni/engine/grd_texture.h"
#include "project/json_file.h"
#include "project/project.h"

using nlohmann::json;

// Shared by every store and never destroyed; a path maps to its Texture, or to null when its load
// failed.
std::unordered_map<std::string, Texture*>& textureFileCache = *new std::unordered_map<std::string, Texture*>;
std::unordered_map<std::string, Texture*>& envmapFileCache = *new std::unordered_map<std::string, Texture*>;

namespace {

// Default loaders for kinds this build cannot import: each logs and returns failure, so the
// records made for them stay empty.
Object* standInLoadObject(const std::string& path)
{
    LOG_ERROR("Failed to load LWO file <%s>: no mesh importer in this build", path.c_str());
    return nullptr;
}

bool standInLoadScene(const std::string& path)
{
    LOG_ERROR("Cannot load scene <%s>: no glTF importer in this build", path.c_str());
    return false;
}

Texture* standInLoadEnvmap(const std::string& path)
{
    LOG_ERROR("Cannot load environment map <%s>: no cube-map conversion in this build", path.c_str());
    return nullptr;
}

// Mip levels are generated only for a texture that loaded.
Texture* loadTextureWithMips(const std::string& path)
{
    Texture* texture = txtLoad(path.c_str());
    if (texture)
        txtGenerateMipMaps(texture);
    return texture;
}

void labelTexture(Texture* texture, const std::string& label) { txtSetLabel(texture, label.c_str()); }

// The four file-backed kinds in file order: key of "resources.json" and record type.
struct Section {
    const char* key;
    int32_t type;
};
// The order here is the order in which sections are read and saved.
constexpr Section kSections[] = {
    {"object_resources", ResourceType::Object},
    {"scene_uri_resources", ResourceType::SceneUri},
    {"envmap_resources", ResourceType::Envmap},
    {"texture_resources", ResourceType::Texture},
};

// Address of the stored path; null when the record has none.
const std::string* pathOf(const Resource* resource)
{
    // Checked casts: a record of a file type that is not a file record (added by other code) has no path.
    if (const auto* uri = resourceCast<SceneUriResource>(resource, ResourceType::SceneUri))
        return &uri->path;
    if (const auto* file = dynamic_cast<const FileResource*>(resource))
        return &file->path;
    return nullptr;
}

// What is wrong with an entry of a section, or empty.
std::string checkEntry(const json& entry, int32_t type)
{
    // Only the fields load_json reads are checked; extra keys of a valid entry are not stored and
    // so are not written back.
    if (!entry.is_object())
        return "entry is not an object";
    auto name = entry.find("name");
    if (name == entry.end() || !name->is_string())
        return "\"name\" is missing or not a string";
    auto path = entry.find("path");
    if (path == entry.end() || !path->is_string())
        return "\"path\" is missing or not a string";
    // load_on_startup may be absent; only a present non-boolean is rejected.
    if (type == ResourceType::SceneUri) {
        auto load = entry.find("load_on_startup");
        if (load != entry.end() && !load->is_boolean())
            return "\"load_on_startup\" is not a boolean";
    }
    return {};
}

// Keyed by file path, so two entries naming one file share one Texture, labelled with the name of
// the entry that loaded it first.
Texture* cachedLoad(std::unordered_map<std::string, Texture*>& cache, const std::string& path,
                    const std::string& label, Texture* (*load)(const std::string&))
{
    auto it = cache.find(path);
    if (it != cache.end())
        return it->second;
    Texture* texture = load(path);
    if (texture)
        resourceLoaders.labelTexture(texture, label);
    cache.emplace(path, texture); // a failed load is remembered too, so it is not tried again
    return texture;
}

} // namespace

ResourceLoaders resourceLoaders = {&standInLoadObject, &standInLoadScene, &standInLoadEnvmap, &loadTextureWithMips,
                                   &labelTexture};

void Resource::set_path(const std::string& path)
{
    // A SceneUriResource keeps its own path and other file records keep theirs; a record of
    // neither kind only logs.
    if (auto* uri = resourceCast<SceneUriResource>(this, ResourceType::SceneUri))
        uri->path = path;
    else if (auto* file = dynamic_cast<FileResource*>(this))
        file->path = path;
    else
        LOG_WARNING("Resource <%s> of type %d has no path", name.c_str(), type);
}

ResourceManagerStorage::~ResourceManagerStorage()
{
    // Clears the global pointer so lookups through currentResources do not reach a destroyed
    // store.
    if (currentResources == this)
        currentResources = nullptr;
}

// The store owns the record and resources only points at it. When name is already in resources,
// emplace keeps the earlier record there, while the new one is still owned and returned.
FileResource* ResourceManagerStorage::addFileRecord(int32_t type, const std::string& name, void* object)
{
    auto record = std::make_unique<FileResource>(type, name, object);
    FileResource* raw = record.get();
    ownedRecords_.push_back(std::move(record));
    resources.emplace(name, raw);
    return raw;
}

FileResource* ResourceManagerStorage::add_object(const std::string& name, Object* object)
{
    return addFileRecord(ResourceType::Object, name, object);
}

FileResource* ResourceManagerStorage::add_texture(const std::string& name, Texture* texture)
{
    return addFileRecord(ResourceType::Texture, name, texture);
}

FileResource* ResourceManagerStorage::add_envmap(const std::string& name, Texture* texture)
{
    return addFileRecord(ResourceType::Envmap, name, texture);
}

// Takes no ownership; false for null or for a name already present, which keeps the existing
// record.
bool ResourceManagerStorage::add(Resource* resource)
{
    if (!resource)
        return false;
    return resources.emplace(resource->name, resource).second;
}

// Results come in the hash map's order, not the file's, and save_json writes them in that order.
std::vector<Resource*> ResourceManagerStorage::get_by_type(int32_t type) const
{
    std::vector<Resource*> out;
    for (const auto& [name, resource] : resources)
        if (resource->type == type)
            out.push_back(resource);
    return out;
}

// Looks only in currentResources, whatever store it is called on; a miss, or no current store,
// logs a warning and returns null.
Resource* ResourceManagerStorage::get_by_name(const std::string& name) const
{
    if (currentResources) {
        auto it = currentResources->resources.find(name);
        if (it != currentResources->resources.end())
            return it->second;
    }
    LOG_WARNING("Resource <%s> not found", name.c_str());
    return nullptr;
}

// Same lookup as get_by_name, but silent on a missing name; a record of another type is logged and
// not returned.
Resource* ResourceManagerStorage::get_by_name_type(const std::string& name, int32_t type) const
{
    if (!currentResources)
        return nullptr;
    auto it = currentResources->resources.find(name);
    if (it == currentResources->resources.end())
        return nullptr;
    if (it->second->type != type) {
        LOG_WARNING("Resource <%s> found but with different type. Found: %d, requested: %d", name.c_str(),
                    it->second->type, type);
        return nullptr;
    }
    return it->second;
}

// Acts only when the map's entry under the old name is this record; a record already under newName
// is replaced in the map but not freed.
void ResourceManagerStorage::rename(Resource* resource, const std::string& newName)
{
    if (!resource)
        return;
    auto it = resources.find(resource->name);
    if (it == resources.end() || it->second != resource)
        return;
    resources.erase(it);
    resource->name = newName;
    resources[newName] = resource;
}

// Only drops the name from the map; an owned record stays alive in ownedRecords_.
void ResourceManagerStorage::remove(Resource* resource)
{
    if (!resource)
        return;
    auto it = resources.find(resource->name);
    if (it != resources.end() && it->second == resource)
        resources.erase(it);
}

bool ResourceManagerStorage::load_json(const std::string& path)
{
    // Reads into the current project's store when there is one, else into this one.
    ResourceManagerStorage* store = currentResources ? currentResources : this;
    DataBlob blob = jsonfile::readFile(path);
    if (!blob)
        return blob.missing; // no file: the project runs with what its components publish

    const std::string fullPath = dataPath(path);
    json root;
    // A parse failure marks the file so save_json will not overwrite text it could not read.
    if (!jsonfile::parse(std::string_view(blob.text(), blob.size), fullPath, root)) {
        jsonfile::markUnreadable(fullPath);
        return false;
    }
    // A file holding null, as save_json writes for an empty store, loads as nothing.
    if (root.is_null())
        return true;
    if (!root.is_object()) {
        jsonfile::reportContentError(fullPath, "the root is not an object");
        jsonfile::markUnreadable(fullPath);
        return false;
    }
    // Clearing here lets a file that failed on an earlier load be saved again once it reads.
    jsonfile::clearUnreadable(fullPath);

    // First pass: every root key that is not a section array is kept as it is for save_json; a
    // known section that is not an array is also warned about.
    for (auto it = root.begin(); it != root.end(); ++it) {
        bool known = false;
        for (const Section& section : kSections)
            known = known || it.key() == section.key;
        if (!known || !it.value().is_array()) {
            if (known)
                LOG_WARNING("<%s>: \"%s\" is not an array; kept as it is", fullPath.c_str(), it.key().c_str());
            store->keptRootKeys_[it.key()] = it.value();
        }
    }

    // Second pass, in kSections order: each valid entry becomes a record, and each invalid one is
    // kept as JSON.
    for (const Section& section : kSections) {
        auto it = root.find(section.key);
        if (it == root.end() || !it->is_array())
            continue;
        for (const json& entry : *it) {
            std::string error = checkEntry(entry, section.type);
            if (!error.empty()) {
                LOG_WARNING("<%s>: an entry of \"%s\" is skipped and kept as it is: %s", fullPath.c_str(), section.key,
                            error.c_str());
                store->keptEntries_[section.key].push_back(entry);
                continue;
            }
            const std::string name = entry["name"].get<std::string>();
            const std::string filePath = entry["path"].get<std::string>();
            // Names are unique across all sections: the first entry with a name wins, and a name
            // already in the store before this load wins over every entry.
            if (store->resources.count(name)) {
                LOG_WARNING("<%s>: resource <%s> is listed twice; the later entry is kept as it is", fullPath.c_str(),
                            name.c_str());
                store->keptEntries_[section.key].push_back(entry);
                // The mesh file of a duplicate object entry is still loaded, though its result is
                // not stored.
                if (section.type == ResourceType::Object)
                    resourceLoaders.loadObject(filePath);
                continue;
            }
            switch (section.type) {
            case ResourceType::Object: {
                // A mesh that fails to load keeps its record (with no object), so its entry is saved again.
                Object* object = resourceLoaders.loadObject(filePath);
                // The path goes on the record so save_json writes the entry back.
                store->add_object(name, object)->path = filePath;
                break;
            }
            case ResourceType::SceneUri: {
                // Scene records are made here rather than through addFileRecord, with the same
                // split: ownedRecords_ owns, resources points.
                auto record = std::make_unique<SceneUriResource>(name, filePath);
                SceneUriResource* raw = record.get();
                store->ownedRecords_.push_back(std::move(record));
                store->resources.emplace(name, raw);
                if (entry.value("load_on_startup", false)) {
                    // The record stays either way, so the entry is written back as it was.
                    if (!resourceLoaders.loadScene(filePath))
                        LOG_ERROR("<%s>: scene <%s> from <%s> failed to load; its meshes are missing",
                                  fullPath.c_str(), name.c_str(), dataPath(filePath).c_str());
                    // load_on_startup is recorded as true even when the scene failed to load,
                    // matching the file.
                    raw->load_on_startup = true;
                }
                break;
            }
            case ResourceType::Envmap:
            case ResourceType::Texture: {
                // A file that does not load keeps its record (with no texture), so its entry is saved again.
                const bool envmap = section.type == ResourceType::Envmap;
                // Environment maps and images use separate caches, so one file can be loaded once
                // as each.
                Texture* texture = envmap ? cachedLoad(envmapFileCache, filePath, name, resourceLoaders.loadEnvmap)
                                          : cachedLoad(textureFileCache, filePath, name, resourceLoaders.loadTexture);
                if (!texture)
                    LOG_ERROR("<%s>: %s <%s> from <%s> failed to load; it stays empty", fullPath.c_str(),
                              envmap ? "environment map" : "image", name.c_str(), dataPath(filePath).c_str());
                (envmap ? store->add_envmap(name, texture) : store->add_texture(name, texture))->path = filePath;
                break;
            }
            }
        }
    }
    return true;
}

bool ResourceManagerStorage::save_json(const std::string& path)
{
    ResourceManagerStorage* store = currentResources ? currentResources : this;
    if (jsonfile::isUnreadable(path)) {
        LOG_ERROR("Not saving <%s>: it failed to load and is kept as it is", path.c_str());
        return false;
    }
    // Kept root keys come first; a section key written below replaces a kept key of the same name.
    json root = store->keptRootKeys_;
    for (const Section& section : kSections) {
        json entries = json::array();
        for (Resource* resource : store->get_by_type(section.type)) {
            const std::string* filePath = pathOf(resource);
            // Records without a path, such as ones added through add, are not written.
            if (!filePath || filePath->empty())
                continue;
            json entry = {{"name", resource->name}, {"path", *filePath}};
            if (const auto* uri = resourceCast<SceneUriResource>(resource, ResourceType::SceneUri))
                entry["load_on_startup"] = uri->load_on_startup;
            entries.push_back(std::move(entry));
        }
        // Entries skipped at load are appended after the live records, so they move to the end of
        // their section.
        auto kept = store->keptEntries_.find(section.key);
        if (kept != store->keptEntries_.end())
            for (const json& entry : kept->second)
                entries.push_back(entry);
        // An empty section is left out rather than written as [].
        if (!entries.empty())
            root[section.key] = std::move(entries);
    }
    // An empty store is saved as null, which load_json reads back as nothing.
    if (root.empty())
        root = nullptr;
    return jsonfile::save(path, root, 4);
}
