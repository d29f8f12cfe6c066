/*
 * Imports meshes as engine objects: LWO files go through assimp, and glTF files go through
 * tinygltf together with their images, skins and animations. On the assimp path the file is read
 * from memory, and meshBuildFromScene copies each assimp mesh into its own surface of a single
 * object. On the glTF path, readGltf parses the file and Checker confirms every index, range and
 * count before anything is built. buildObjects then makes one object per mesh, buildImage makes
 * one texture per image, and buildRig makes a node tree with skins and animation channels.
 * Imported objects, textures and rigs stay in process-wide lists, and meshInstallResourceLoaders
 * hands the load functions to the resource store.
 */
#include "render/mesh_import.h"

#include "app/data_files.h"
#include "app/log.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_texture.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/animation.h"
#include "render/entities.h"
#include "render/lobj.h"

#include <assimp/cimport.h>
#include <assimp/material.h>
#include <assimp/postprocess.h>
#include <assimp/scene.h>
#include <tiny_gltf.h>

#include <glbinding/gl/gl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <set>

namespace {

// Logs how long a load took when it ends.
class LoadTimer {
public:
    // The clock starts at construction, so a timer declared at the top of a scope measures
    // everything after it, including destructors of locals declared later.
    explicit LoadTimer(std::string name) : name_(std::move(name)), start_(std::chrono::steady_clock::now()) {}
    ~LoadTimer()
    {
        // Measured with the monotonic steady clock, so wall-clock adjustments during a load cannot
        // produce negative or inflated times.
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count();
        LOG_INFO("%s: %.3f ms", name_.c_str(), ms);
    }

private:
    std::string name_;
    std::chrono::steady_clock::time_point start_;
};

// The part after the final '/', or the whole string when there is none: "models/car/body.lwo"
// gives "body.lwo". Both importers use it to name objects and resources after the file.
std::string afterLastSlash(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Raw float view of a named vertex attribute's host copy. Null when the geometry has no buffer of
// that name, so callers pass optional attributes through unchanged.
float* floatsOf(Geometry* geometry, const std::string& name)
{
    BufferObject* buffer = geometry->FindAttributeBuffer(name);
    return buffer ? reinterpret_cast<float*>(buffer->hostCopy) : nullptr;
}

// Flags every vertex buffer and every surface index buffer as changed. After a bulk write into
// host copies, the next upload then sends all of them.
void markAllDirty(Geometry* geometry)
{
    for (BufferObject* buffer : geometry->buffers)
        if (buffer)
            buffer->dirty = true;
    for (GeometrySurface* surface : geometry->surfaces)
        if (surface && surface->indexBuffer)
            surface->indexBuffer->dirty = true;
}

// Frees the geometry and then the object; a null object only reaches the delete. Used for
// half-built objects and for copies that lost to an already-stored resource.
void destroyObject(Object* object)
{
    if (object)
        geomDelete(object->geometry);
    delete object;
}

// One log line with vertex count, total triangles summed over all surfaces, and the six bounds
// values. `suffix` is appended verbatim.
void logObjectSummary(const Object* object, const char* suffix)
{
    uint32_t faces = 0;
    for (const GeometrySurface* surface : object->geometry->surfaces)
        faces += surface->triangleCount;
    const float* b = object->bounds;
    LOG_INFO("V:%d F:%d %.3f,%.3f,%.3f - %.3f,%.3f,%.3f%s", int(object->geometry->vertexCount), int(faces), b[0], b[1],
             b[2], b[3], b[4], b[5], suffix);
}

} // namespace

// ---- assimp ----

Object* meshBuildFromScene(const aiScene* scene, const std::string& name)
{
    // A scene without a mesh array or with zero meshes yields no object at all.
    if (!scene || !scene->mMeshes || scene->mNumMeshes == 0) {
        LOG_ERROR("Mesh <%s>: the file holds no mesh", name.c_str());
        return nullptr;
    }
    // Each assimp mesh becomes one surface, so the mesh count is limited by the geometry's surface
    // table.
    if (scene->mNumMeshes > GEOMETRY_MAX_SURFACES) {
        LOG_ERROR("Mesh <%s>: %u meshes, at most %d surfaces are possible", name.c_str(), scene->mNumMeshes,
                  GEOMETRY_MAX_SURFACES);
        return nullptr;
    }
    // First pass: decides which optional attributes the object needs and sums the vertex counts,
    // so the object can be created with its final size before any data is copied.
    bool anyNormals = false, anyColours = false;
    uint64_t total = 0;
    for (unsigned k = 0; k < scene->mNumMeshes; ++k) {
        const aiMesh* mesh = scene->mMeshes[k];
        if (!mesh)
            continue;
        anyNormals = anyNormals || mesh->mNormals;
        anyColours = anyColours || mesh->mColors[0];
        total += mesh->mNumVertices;
    }
    // All meshes share one vertex array, and the total is later cast to uint32_t. The sum is kept
    // in 64 bits and must fit in a signed 32-bit range.
    if (total > 0x7FFFFFFFu) {
        LOG_ERROR("Mesh <%s>: %llu vertices are too many", name.c_str(), static_cast<unsigned long long>(total));
        return nullptr;
    }
    // Normals and coordinates are always present. Albedo is added only if at least one mesh has a
    // first colour set.
    std::vector<VertexAttribute> attributes = {builtinVertexAttributes[VERTEX_ATTRIBUTE_NORMALS],
                                               builtinVertexAttributes[VERTEX_ATTRIBUTE_COORDS]};
    if (anyColours)
        attributes.push_back(builtinVertexAttributes[VERTEX_ATTRIBUTE_ALBEDO]);
    // One surface per assimp mesh, including null meshes, so surface k always matches mesh k.
    Object* object = entCreateObject(uint32_t(total), scene->mNumMeshes, attributes);
    if (!object)
        return nullptr;
    object->name = name;
    Geometry* geometry = object->geometry;
    float* coords = floatsOf(geometry, "VTXCoords");
    float* normals = floatsOf(geometry, "VTXNormals");
    float* albedo = anyColours ? floatsOf(geometry, "VTXAlbedo") : nullptr;

    // Index of the first vertex of the current mesh in the shared array. Example: after a 4-vertex
    // mesh, base is 4, so the next mesh's local index 2 is stored as 6.
    uint32_t base = 0;
    for (unsigned k = 0; k < scene->mNumMeshes; ++k) {
        const aiMesh* mesh = scene->mMeshes[k];
        GeometrySurface* surface = geometry->surfaces[k];
        if (!mesh)
            continue;
        // A material index outside the scene's table is treated as having no material: black
        // diffuse and an empty name.
        const aiMaterial* material =
            scene->mMaterials && mesh->mMaterialIndex < scene->mNumMaterials ? scene->mMaterials[mesh->mMaterialIndex]
                                                                             : nullptr;
        aiColor4D diffuse(0, 0, 0, 1);
        aiString materialName;
        if (material) {
            if (aiGetMaterialColor(material, AI_MATKEY_COLOR_DIFFUSE, &diffuse) != aiReturn_SUCCESS)
                diffuse = aiColor4D(0, 0, 0, 1);
            if (aiGetMaterialString(material, AI_MATKEY_NAME, &materialName) != aiReturn_SUCCESS)
                materialName.Clear();
        }
        surface->color[0] = diffuse.r;
        surface->color[1] = diffuse.g;
        surface->color[2] = diffuse.b;
        surface->name.clear(); // so the surface does not collide with its own placeholder name
        // geomUniqueSurfaceName makes the name distinct among the geometry's surfaces, so two
        // meshes with the same material still get separate names.
        surface->name = geomUniqueSurfaceName(geometry, materialName.C_Str());

        // The vertex loop stops at once if the mesh has no position array. Colours and normals are
        // copied only when this mesh has them; otherwise those slots keep whatever the object was
        // created with.
        for (unsigned i = 0; i < mesh->mNumVertices && mesh->mVertices; ++i) {
            const size_t v = size_t(base + i) * 3;
            coords[v] = mesh->mVertices[i].x;
            coords[v + 1] = mesh->mVertices[i].y;
            coords[v + 2] = mesh->mVertices[i].z;
            if (albedo && mesh->mColors[0]) {
                albedo[v] = mesh->mColors[0][i].r;
                albedo[v + 1] = mesh->mColors[0][i].g;
                albedo[v + 2] = mesh->mColors[0][i].b;
            }
            if (mesh->mNormals) {
                normals[v] = mesh->mNormals[i].x;
                normals[v + 1] = mesh->mNormals[i].y;
                normals[v + 2] = mesh->mNormals[i].z;
            }
        }

        // Points and lines survive triangulation; they and faces naming missing vertices are not triangles here.
        uint32_t triangles = 0;
        // First count the valid triangles, so the surface's index buffer can be reserved in one
        // step.
        for (unsigned f = 0; f < mesh->mNumFaces && mesh->mFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices == 3 && face.mIndices && face.mIndices[0] < mesh->mNumVertices &&
                face.mIndices[1] < mesh->mNumVertices && face.mIndices[2] < mesh->mNumVertices)
                ++triangles;
        }
        if (mesh->mNumFaces != triangles)
            LOG_WARNING("Mesh <%s>: %u of the %u faces of mesh %u are not triangles; skipped", name.c_str(),
                        mesh->mNumFaces - triangles, mesh->mNumFaces, k);
        // If the index buffer cannot be reserved, the whole object is dropped rather than returned
        // with a partial surface.
        if (!geomSurfaceReserve(surface, triangles)) {
            destroyObject(object);
            return nullptr;
        }
        uint32_t* out = surface->indexBuffer ? reinterpret_cast<uint32_t*>(surface->indexBuffer->hostCopy) : nullptr;
        uint32_t t = 0;
        // Second pass with the same filter as the count, so t never exceeds the reserved triangle
        // count. Each index is shifted by base into the shared vertex array.
        for (unsigned f = 0; out && f < mesh->mNumFaces; ++f) {
            const aiFace& face = mesh->mFaces[f];
            if (face.mNumIndices != 3 || !face.mIndices || face.mIndices[0] >= mesh->mNumVertices ||
                face.mIndices[1] >= mesh->mNumVertices || face.mIndices[2] >= mesh->mNumVertices)
                continue;
            for (int c = 0; c < 3; ++c)
                out[3 * t + c] = face.mIndices[c] + base;
            ++t;
        }
        base += mesh->mNumVertices;
    }
    // Bounds come from the final coordinates. Normals are computed only when no mesh supplied any,
    // so a mix of meshes with and without normals keeps the zeros of those without.
    markAllDirty(geometry);
    geomCalculateBoundingBox(geometry, object->bounds);
    if (!anyNormals)
        geomCalculateNormals(geometry);
    logObjectSummary(object, "\\n");
    return object;
}

namespace {

// The file assimp is reading, so its own warnings (a repaired mesh, a skipped chunk) name it in our log.
const std::string* assimpImportPath = nullptr;

// Assimp log callback: trailing CR/LF is stripped, and only lines starting with "Warn" or "Error"
// are forwarded, tagged with the file currently being imported.
void assimpMessage(const char* message, char*)
{
    if (!message)
        return;
    std::string text(message);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    // Its info and debug lines only retell the steps of every import.
    if (text.rfind("Warn", 0) != 0 && text.rfind("Error", 0) != 0)
        return;
    LOG_WARNING("Mesh <%s>: assimp: %s", assimpImportPath ? assimpImportPath->c_str() : "?", text.c_str());
}

} // namespace

Object* entLoadLWO(const std::string& path)
{
    LoadTimer timer("endLoadLWO:" + path);
    // A function-local static, so the log stream is attached exactly once for the process, the
    // first time a mesh is loaded.
    static const bool logAttached = [] {
        aiLogStream stream{};
        stream.callback = &assimpMessage;
        aiAttachLogStream(&stream);
        return true;
    }();
    (void)logAttached;
    LOG_INFO("Loading <%s>", path.c_str());

    DataFileStatus status;
    // A path that does not exist, or that is a directory, is refused before anything is read.
    if (dataFileStat(path, &status) == 0 || status.isDirectory) {
        LOG_ERROR("Failed to load LWO file <%s>", path.c_str());
        return nullptr;
    }
    DataBlob blob = dataLoadFile(path);
    if (!blob || blob.size == 0) {
        LOG_ERROR("Failed to load LWO file <%s>", path.c_str());
        return nullptr;
    }
    // The property store carries import settings for this single call and is released right after
    // the import, whether it succeeded or not.
    aiPropertyStore* store = aiCreatePropertyStore();
    // AI_CONFIG_PP_RVC_FLAGS tells the aiProcess_RemoveComponent step which components to strip;
    // its value is used as is.
    aiSetImportPropertyInteger(store, AI_CONFIG_PP_RVC_FLAGS, 0x330);
    const aiScene* scene = nullptr;
    {
        LoadTimer importTimer("endLoadLWO:AssimpImport:" + path);
        // Post-processing is done by assimp: conversion to left-handed coordinates, triangulation,
        // component removal, vertex cache ordering, mesh merging, and flipping of UVs and winding.
        const unsigned flags = aiProcess_MakeLeftHanded | aiProcess_Triangulate | aiProcess_RemoveComponent |
                               aiProcess_ImproveCacheLocality | aiProcess_OptimizeMeshes | aiProcess_FlipUVs |
                               aiProcess_FlipWindingOrder;
        // The importer's boundary: what it throws past its own handlers is a refusal of the file.
        assimpImportPath = &path;
        // The import reads from the loaded blob. The empty hint string gives assimp no extension,
        // so it picks the format from the contents.
        try {
            scene = aiImportFileFromMemoryWithProperties(blob.data(), unsigned(blob.size), flags, "", store);
        } catch (const std::exception& e) {
            LOG_ERROR("Failed to import mesh <%s>: the importer stopped: %s", path.c_str(), e.what());
            scene = nullptr;
        } catch (...) {
            LOG_ERROR("Failed to import mesh <%s>: the importer stopped", path.c_str());
            scene = nullptr;
        }
    }
    // Cleared right after the import, so assimp messages from outside an import are logged with
    // "?".
    assimpImportPath = nullptr;
    aiReleasePropertyStore(store);
    if (!scene) {
        LOG_ERROR("Failed to import mesh <%s>: %s", path.c_str(), aiGetErrorString());
        return nullptr;
    }
    // The scene must be released once its data has been copied. The object is named after the
    // file, not the full path.
    Object* object = meshBuildFromScene(scene, afterLastSlash(path));
    aiReleaseImport(scene);
    // Uploads the freshly filled buffers only when the build succeeded.
    if (object)
        geomUpdate(object->geometry);
    return object;
}

// ---- glTF: reading and checking ----

namespace {

// The image bytes are kept as they are stored; the engine's own PNG path decodes them later.
bool keepImageBytes(tinygltf::Image* image, const int, std::string*, std::string*, int, int, const unsigned char* bytes,
                    int size, void*)
{
    // tinygltf image-loader hook: stores the undecoded bytes and reports success, so PNG decoding
    // happens later in buildImage. A negative size copies nothing.
    image->image.assign(bytes, bytes + std::max(size, 0));
    image->as_is = true;
    return true;
}

// External buffers and images are plain files beside the glTF file; only regular files are read.
bool fsFileExists(const std::string& path, void*)
{
    // The error_code overload, so a path that cannot be inspected reports false instead of
    // throwing.
    std::error_code error;
    return std::filesystem::is_regular_file(path, error);
}

// Paths are passed through unchanged; no environment or home-directory expansion takes place.
std::string fsExpandPath(const std::string& path, void*) { return path; }

// Reads external buffers and images by absolute path. Error text is appended, not assigned,
// because tinygltf collects messages from several calls in one string.
bool fsReadWholeFile(std::vector<unsigned char>* out, std::string* error, const std::string& path, void*)
{
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) {
        if (error)
            *error += "File not found: " + path + "\n";
        return false;
    }
    DataBlob blob = dataLoadFileAbsolute(path);
    if (!blob) {
        if (error)
            *error += "File read error: " + path + "\n";
        return false;
    }
    out->assign(blob.u8(), blob.u8() + blob.size);
    return true;
}

// The importer only reads. Any write tinygltf attempts is refused with a message.
bool fsWriteWholeFile(std::string* error, const std::string&, const std::vector<unsigned char>&, void*)
{
    if (error)
        *error += "writing is not supported\n";
    return false;
}

// Maps tinygltf's free-text error to a result code by substring, checked in this order. "ailed to
// decode 'uri'" matches both "Failed" and "failed". "Too short" counts only for binary files;
// everything else is GLTF_RESULT_INVALID_GLTF.
int resultFromError(const std::string& error, bool binary)
{
    if (error.find("not found") != std::string::npos || error.find("Failed to load external") != std::string::npos ||
        error.find("File read error") != std::string::npos || error.find("ailed to decode 'uri'") != std::string::npos)
        return GLTF_RESULT_FILE_NOT_FOUND;
    if (error.find("JSON") != std::string::npos || error.find("json") != std::string::npos)
        return GLTF_RESULT_INVALID_JSON;
    if (binary && (error.find("Too short") != std::string::npos || error.find("too short") != std::string::npos ||
                   error.find("Invalid glTF binary") != std::string::npos))
        return GLTF_RESULT_DATA_TOO_SHORT;
    return GLTF_RESULT_INVALID_GLTF;
}

// Byte size of one component. Unknown types give 0, which Checker::Accessors rejects, so
// AccessorReader never sees them.
size_t componentBytes(int componentType)
{
    switch (componentType) {
    case TINYGLTF_COMPONENT_TYPE_BYTE:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        return 1;
    case TINYGLTF_COMPONENT_TYPE_SHORT:
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        return 2;
    case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT:
    case TINYGLTF_COMPONENT_TYPE_FLOAT:
        return 4;
    default:
        return 0;
    }
}

// Components per element; a MAT2 takes four. Unknown types give 0, rejected the same way as in
// componentBytes.
size_t componentCount(int type)
{
    switch (type) {
    case TINYGLTF_TYPE_SCALAR:
        return 1;
    case TINYGLTF_TYPE_VEC2:
        return 2;
    case TINYGLTF_TYPE_VEC3:
        return 3;
    case TINYGLTF_TYPE_VEC4:
    case TINYGLTF_TYPE_MAT2:
        return 4;
    case TINYGLTF_TYPE_MAT3:
        return 9;
    case TINYGLTF_TYPE_MAT4:
        return 16;
    default:
        return 0;
    }
}

// What one file may ask the importer to build. Elements read from a buffer are bounded by the file's own size, but
// accessors without a buffer view (zero-filled) are not, and many primitives may share one accessor: the totals are.
constexpr uint64_t kGltfMaxVertices = uint64_t(1) << 22;        // per file; about 350 MB of vertex attributes
// Indices of indexed primitives plus the implied indices of non-indexed ones, summed over every
// primitive in the file.
constexpr uint64_t kGltfMaxIndices = uint64_t(1) << 24;         // per file
constexpr uint64_t kGltfMaxAnimationValues = uint64_t(1) << 24; // key times and values, per file
constexpr uint64_t kGltfMaxZeroFilled = uint64_t(1) << 20;      // elements of one accessor without a buffer view

// Reads accessor elements after the checks: every element lies inside its view and buffer.
class AccessorReader {
public:
    // Keeps a reference to the accessor, so the model must outlive the reader. Without a buffer
    // view, data_ stays null and every read returns 0.
    AccessorReader(const tinygltf::Model& model, int index) : accessor_(model.accessors[size_t(index)])
    {
        components_ = componentCount(accessor_.type);
        componentBytes_ = componentBytes(accessor_.componentType);
        if (accessor_.bufferView >= 0) {
            const tinygltf::BufferView& view = model.bufferViews[size_t(accessor_.bufferView)];
            // The accessor's offset is added to the view's offset. Checker has shown that both,
            // plus the last element, lie inside the buffer.
            data_ = model.buffers[size_t(view.buffer)].data.data() + view.byteOffset + accessor_.byteOffset;
            // A byteStride of 0 means tightly packed. Example: a VEC3 of floats without a stride
            // steps 12 bytes per element.
            stride_ = view.byteStride ? view.byteStride : components_ * componentBytes_;
        }
    }
    size_t count() const { return accessor_.count; }
    size_t components() const { return components_; }
    bool hasData() const { return data_ != nullptr; }

    // Component c of element i as a float (normalised integers converted); 0 without a view.
    float Float(size_t i, size_t c) const
    {
        // A component index beyond the accessor's width reads as 0, so callers may ask for more
        // components than are stored.
        if (!data_ || c >= components_)
            return 0.0f;
        const uint8_t* p = data_ + i * stride_ + c * componentBytes_;
        const bool normalised = accessor_.normalized;
        switch (accessor_.componentType) {
        case TINYGLTF_COMPONENT_TYPE_FLOAT: {
            float v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
            return normalised ? p[0] / 255.0f : float(p[0]);
        case TINYGLTF_COMPONENT_TYPE_BYTE:
            // Normalised signed values divide by the largest positive value and clamp at -1, so
            // -128 and -127 both give -1.0.
            return normalised ? std::max(int8_t(p[0]) / 127.0f, -1.0f) : float(int8_t(p[0]));
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return normalised ? v / 65535.0f : float(v);
        }
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return normalised ? std::max(v / 32767.0f, -1.0f) : float(v);
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            // Divides in double, so values near 4294967295 are not rounded by a float divisor
            // before the result is cast.
            return normalised ? float(v / 4294967295.0) : float(v);
        }
        default:
            return 0.0f;
        }
    }
    // Component c of element i as stored (integers), 0 without a view.
    uint32_t Uint(size_t i, size_t c) const
    {
        if (!data_ || c >= components_)
            return 0;
        const uint8_t* p = data_ + i * stride_ + c * componentBytes_;
        switch (accessor_.componentType) {
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE:
        case TINYGLTF_COMPONENT_TYPE_BYTE:
            return p[0];
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT:
        case TINYGLTF_COMPONENT_TYPE_SHORT: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return v;
        }
        case TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return v;
        }
        case TINYGLTF_COMPONENT_TYPE_FLOAT:
            return uint32_t(std::max(0.0f, Float(i, c)));
        default:
            return 0;
        }
    }

private:
    // A reference into model.accessors: the reader is valid only while the model is alive and its
    // accessor vector unchanged.
    const tinygltf::Accessor& accessor_;
    const uint8_t* data_ = nullptr;
    size_t stride_ = 0;
    size_t components_ = 0;
    size_t componentBytes_ = 0;
};

// Validates a parsed model before anything is built. Each check returns false at the first
// problem, and Fail records only the first message, which readGltf logs.
struct Checker {
    const tinygltf::Model& model;
    std::string problem;

    // Always returns false, so a check can write `return Fail(...)` in a single statement.
    bool Fail(std::string what)
    {
        if (problem.empty())
            problem = std::move(what);
        return false;
    }
    bool ValidIndex(int index, size_t size) const { return index >= 0 && size_t(index) < size; }

    // Each view must name an existing buffer and lie entirely inside it. The length test is
    // written as byteLength > size - byteOffset, after byteOffset <= size is known, so it cannot
    // wrap around.
    bool Views()
    {
        for (size_t i = 0; i < model.bufferViews.size(); ++i) {
            const tinygltf::BufferView& view = model.bufferViews[i];
            if (!ValidIndex(view.buffer, model.buffers.size()))
                return Fail("buffer view " + std::to_string(i) + " names a missing buffer");
            const size_t size = model.buffers[size_t(view.buffer)].data.size();
            if (view.byteOffset > size || view.byteLength > size - view.byteOffset)
                return Fail("buffer view " + std::to_string(i) + " runs past its buffer");
            // A stride, when given, must be between 4 and 252 bytes; 0 means tightly packed.
            if (view.byteStride != 0 && (view.byteStride < 4 || view.byteStride > 252))
                return Fail("buffer view " + std::to_string(i) + " has a bad stride");
        }
        return true;
    }

    // Must run after Views, because the view lengths it trusts have to lie inside their buffers
    // already.
    bool Accessors()
    {
        for (size_t i = 0; i < model.accessors.size(); ++i) {
            const tinygltf::Accessor& a = model.accessors[i];
            const size_t element = componentBytes(a.componentType) * componentCount(a.type);
            if (element == 0)
                return Fail("accessor " + std::to_string(i) + " has an unknown type");
            // Limiting the count to 2^31 keeps stride * (count - 1) well inside 64 bits in the end
            // computation below.
            if (a.count > (size_t(1) << 31))
                return Fail("accessor " + std::to_string(i) + " has a huge count");
            if (a.bufferView < 0) {
                // Without a buffer view, an accessor reads as zeros of any length, so its count
                // needs a limit of its own.
                if (a.count > kGltfMaxZeroFilled)
                    return Fail("accessor " + std::to_string(i) + " has no buffer view but claims " +
                                std::to_string(a.count) + " elements (at most " + std::to_string(kGltfMaxZeroFilled) +
                                ")");
                continue;
            }
            if (!ValidIndex(a.bufferView, model.bufferViews.size()))
                return Fail("accessor " + std::to_string(i) + " names a missing buffer view");
            const tinygltf::BufferView& view = model.bufferViews[size_t(a.bufferView)];
            const size_t stride = view.byteStride ? view.byteStride : element;
            // An empty accessor occupies no bytes and passes regardless of its offset.
            if (a.count == 0)
                continue;
            // An explicit stride shorter than one element would make neighbouring elements share
            // bytes.
            if (stride < element && view.byteStride)
                return Fail("accessor " + std::to_string(i) + " elements overlap");
            // End of the last element relative to the view. Example: offset 8, stride 12, count 3,
            // 12-byte elements gives 8 + 24 + 12 = 44, so the view must be at least 44 bytes long.
            const uint64_t end = uint64_t(a.byteOffset) + uint64_t(stride) * (a.count - 1) + element;
            if (a.byteOffset > view.byteLength || end > view.byteLength)
                return Fail("accessor " + std::to_string(i) + " runs past its buffer view");
        }
        return true;
    }

    // Checks an accessor index and reports its element count; `what` names the referrer in the
    // failure message.
    bool Accessor(int index, const char* what, size_t* count)
    {
        if (!ValidIndex(index, model.accessors.size()))
            return Fail(std::string(what) + " names a missing accessor");
        *count = model.accessors[size_t(index)].count;
        return true;
    }

    // Each primitive needs a POSITION of three floats, and every other attribute must have the
    // same element count, so copyPrimitiveVertices can read them all with one index range.
    bool Meshes()
    {
        uint64_t fileVertices = 0, fileIndices = 0;
        for (size_t m = 0; m < model.meshes.size(); ++m) {
            uint64_t vertices = 0;
            for (const tinygltf::Primitive& p : model.meshes[m].primitives) {
                const std::string at = "mesh " + std::to_string(m);
                auto position = p.attributes.find("POSITION");
                if (position == p.attributes.end())
                    return Fail(at + ": a primitive has no POSITION");
                size_t count = 0;
                if (!Accessor(position->second, "POSITION", &count))
                    return false;
                const tinygltf::Accessor& pa = model.accessors[size_t(position->second)];
                if (pa.type != TINYGLTF_TYPE_VEC3 || pa.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT)
                    return Fail(at + ": POSITION is not three floats");
                for (const auto& [name, index] : p.attributes) {
                    size_t n = 0;
                    if (!Accessor(index, name.c_str(), &n))
                        return false;
                    if (n != count)
                        return Fail(at + ": attribute " + name + " has " + std::to_string(n) + " elements, POSITION " +
                                    std::to_string(count));
                }
                if (p.material >= 0 && !ValidIndex(p.material, model.materials.size()))
                    return Fail(at + ": a primitive names a missing material");
                if (p.indices >= 0) {
                    size_t n = 0;
                    if (!Accessor(p.indices, "indices", &n))
                        return false;
                    const tinygltf::Accessor& ia = model.accessors[size_t(p.indices)];
                    // Indices must be unsigned scalars. Every index read is then checked against
                    // the primitive's vertex count, so appendPrimitiveTriangles never produces an
                    // index past the primitive.
                    if (ia.type != TINYGLTF_TYPE_SCALAR ||
                        (ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE &&
                         ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT &&
                         ia.componentType != TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT))
                        return Fail(at + ": indices are not unsigned integers");
                    // The index limit is checked before the indices are read, so a huge index
                    // accessor fails before the scan loop runs.
                    fileIndices += n;
                    if (fileIndices > kGltfMaxIndices)
                        return Fail(at + ": the meshes claim more than " + std::to_string(kGltfMaxIndices) +
                                    " indices");
                    AccessorReader reader(model, p.indices);
                    // Indices without a buffer view read as 0, which is always below a positive
                    // vertex count, so the scan is skipped for them.
                    for (size_t i = 0; reader.hasData() && i < n; ++i)
                        if (reader.Uint(i, 0) >= count)
                            return Fail(at + ": index " + std::to_string(reader.Uint(i, 0)) +
                                        " is past the vertex count " + std::to_string(count));
                }
                vertices += count;
                // A primitive without indices later gets 0..count-1 generated, so its vertex count
                // is added to the index total.
                if (p.indices < 0) {
                    fileIndices += count;
                    if (fileIndices > kGltfMaxIndices)
                        return Fail(at + ": the meshes claim more than " + std::to_string(kGltfMaxIndices) +
                                    " indices");
                }
            }
            fileVertices += vertices;
            if (fileVertices > kGltfMaxVertices)
                return Fail("mesh " + std::to_string(m) + " brings the vertex count to " + std::to_string(fileVertices) +
                            ", more than the " + std::to_string(kGltfMaxVertices) + " a file may have");
            // Each distinct material among a mesh's primitives becomes one surface, and there are
            // never more materials than primitives, so this bound covers the surfaces too.
            if (model.meshes[m].primitives.size() > size_t(GEOMETRY_MAX_SURFACES))
                return Fail("mesh " + std::to_string(m) + " has too many primitives");
        }
        return true;
    }

    // Checks references and transform sizes, and proves the nodes form a forest: each node has at
    // most one parent, no node is its own child, and there are no cycles.
    bool Nodes()
    {
        const size_t n = model.nodes.size();
        std::vector<int> parent(n, -1);
        for (size_t i = 0; i < n; ++i) {
            const tinygltf::Node& node = model.nodes[i];
            if (node.mesh >= 0 && !ValidIndex(node.mesh, model.meshes.size()))
                return Fail("node " + std::to_string(i) + " names a missing mesh");
            if (node.skin >= 0 && !ValidIndex(node.skin, model.skins.size()))
                return Fail("node " + std::to_string(i) + " names a missing skin");
            if (!node.matrix.empty() && node.matrix.size() != 16)
                return Fail("node " + std::to_string(i) + " has a bad matrix");
            if ((!node.translation.empty() && node.translation.size() != 3) ||
                (!node.scale.empty() && node.scale.size() != 3) || (!node.rotation.empty() && node.rotation.size() != 4))
                return Fail("node " + std::to_string(i) + " has a bad transform");
            for (int child : node.children) {
                if (!ValidIndex(child, n) || size_t(child) == i)
                    return Fail("node " + std::to_string(i) + " names a bad child");
                if (parent[size_t(child)] != -1)
                    return Fail("node " + std::to_string(child) + " has two parents");
                parent[size_t(child)] = int(i);
            }
        }
        // With one parent each, a cycle is a walk upwards that never ends.
        for (size_t i = 0; i < n; ++i) {
            int at = int(i);
            // With n nodes, a walk upwards from any node reaches a root in at most n steps. Taking
            // more than n steps means the walk has looped.
            for (size_t steps = 0; at != -1; ++steps) {
                if (steps > n)
                    return Fail("the node tree has a cycle");
                at = parent[size_t(at)];
            }
        }
        for (const tinygltf::Scene& scene : model.scenes)
            for (int root : scene.nodes)
                if (!ValidIndex(root, n))
                    return Fail("a scene names a missing node");
        return true;
    }

    bool Skins()
    {
        for (size_t s = 0; s < model.skins.size(); ++s) {
            const tinygltf::Skin& skin = model.skins[s];
            for (int joint : skin.joints)
                if (!ValidIndex(joint, model.nodes.size()))
                    return Fail("skin " + std::to_string(s) + " names a missing joint");
            // Inverse bind matrices must be float 4x4 matrices, at least one per joint, because
            // buildRig reads entry j for each joint j.
            if (skin.inverseBindMatrices >= 0) {
                size_t count = 0;
                if (!Accessor(skin.inverseBindMatrices, "inverse bind matrices", &count))
                    return false;
                const tinygltf::Accessor& a = model.accessors[size_t(skin.inverseBindMatrices)];
                if (a.type != TINYGLTF_TYPE_MAT4 || a.componentType != TINYGLTF_COMPONENT_TYPE_FLOAT ||
                    count < skin.joints.size())
                    return Fail("skin " + std::to_string(s) + " has bad inverse bind matrices");
            }
        }
        return true;
    }

    // Checks sampler accessors and channel references, and limits the total number of key times
    // and values buildRig will copy.
    bool Animations()
    {
        uint64_t values = 0;
        for (size_t a = 0; a < model.animations.size(); ++a) {
            const tinygltf::Animation& animation = model.animations[a];
            for (const tinygltf::AnimationSampler& sampler : animation.samplers) {
                size_t in = 0, out = 0;
                if (!Accessor(sampler.input, "animation input", &in) || !Accessor(sampler.output, "animation output", &out))
                    return false;
                if (model.accessors[size_t(sampler.input)].type != TINYGLTF_TYPE_SCALAR)
                    return Fail("animation " + std::to_string(a) + " has non-scalar key times");
                // A cubic-spline sampler stores an in-tangent, a value and an out-tangent per key,
                // so its output needs three elements per input time.
                const size_t keys = sampler.interpolation == "CUBICSPLINE" ? 3 * in : in;
                if (out < keys)
                    return Fail("animation " + std::to_string(a) + " has fewer values than keys");
                // Counts components, not elements. Example: 10 key times with 10 VEC4 rotations
                // add 10 + 40 = 50.
                values += in + uint64_t(out) * componentCount(model.accessors[size_t(sampler.output)].type);
                if (values > kGltfMaxAnimationValues)
                    return Fail("animation " + std::to_string(a) + " brings the key times and values to more than " +
                                std::to_string(kGltfMaxAnimationValues));
            }
            for (const tinygltf::AnimationChannel& channel : animation.channels) {
                if (!ValidIndex(channel.sampler, animation.samplers.size()))
                    return Fail("animation " + std::to_string(a) + " names a missing sampler");
                // A channel without a target node is allowed here; buildRig skips it.
                if (channel.target_node >= 0 && !ValidIndex(channel.target_node, model.nodes.size()))
                    return Fail("animation " + std::to_string(a) + " targets a missing node");
            }
        }
        return true;
    }

    bool Images()
    {
        for (size_t i = 0; i < model.images.size(); ++i)
            if (model.images[i].bufferView >= 0 && !ValidIndex(model.images[i].bufferView, model.bufferViews.size()))
                return Fail("image " + std::to_string(i) + " names a missing buffer view");
        return true;
    }

    // Short-circuits in this order: views before accessors before their users, so each later check
    // can index what the earlier ones proved.
    bool All() { return Views() && Accessors() && Meshes() && Nodes() && Skins() && Animations() && Images(); }
};

// Resource-relative path made absolute by prefixing the data base path; tinygltf resolves external
// files against this full path.
std::string fullPathOf(const std::string& path) { return dataBasePath() + path; }

// Reads and checks the file; logs "Result: %d".
int readGltf(const std::string& path, tinygltf::Model* model)
{
    const std::string full = fullPathOf(path);
    int result = GLTF_RESULT_SUCCESS;
    std::string error, warning;
    // Paths longer than 1024 characters are refused before any file access.
    if (full.size() > 1024) {
        result = GLTF_RESULT_INVALID_OPTIONS;
        error = "the path is too long";
    } else {
        DataFileStatus status;
        DataBlob blob;
        // Existence and reading go through the data-file layer with the relative path; only the
        // directory passed to tinygltf uses the full path.
        if (dataFileStat(path, &status) == 0 || status.isDirectory || !(blob = dataLoadFile(path))) {
            result = GLTF_RESULT_FILE_NOT_FOUND;
            error = "cannot read the file";
        } else {
            tinygltf::TinyGLTF loader;
            // Images keep their raw bytes, and all file access goes through the local callbacks,
            // which only read regular files.
            loader.SetImageLoader(&keepImageBytes, nullptr);
            loader.SetFsCallbacks({&fsFileExists, &fsExpandPath, &fsReadWholeFile, &fsWriteWholeFile, nullptr});
            const size_t slash = full.find_last_of('/');
            // External URIs resolve against the file's own folder, or "." when the full path has
            // no slash.
            const std::string baseDir = slash == std::string::npos ? std::string(".") : full.substr(0, slash);
            // The four-byte "glTF" magic selects the binary reader. Anything else counts as JSON
            // only when its first byte is '{' or whitespace.
            const bool binary = blob.size >= 4 && std::memcmp(blob.data(), "glTF", 4) == 0;
            bool ok = false;
            // The parser's boundary: what it throws (an empty embedded buffer reaches vector::at) is a refusal.
            try {
                // A file that is neither binary nor starts like JSON sets its own result here, so
                // resultFromError does not run for it.
                if (binary)
                    ok = loader.LoadBinaryFromMemory(model, &error, &warning, blob.u8(), unsigned(blob.size), baseDir);
                else if (blob.size == 0 ||
                         (blob.data()[0] != '{' && !std::isspace(static_cast<unsigned char>(blob.data()[0]))))
                    error = "not a glTF file", result = GLTF_RESULT_UNKNOWN_FORMAT;
                else
                    ok = loader.LoadASCIIFromString(model, &error, &warning, blob.data(), unsigned(blob.size), baseDir);
            } catch (const std::exception& e) {
                ok = false;
                error = std::string("the glTF parser stopped: ") + e.what();
                result = GLTF_RESULT_INVALID_GLTF;
            } catch (...) {
                ok = false;
                error = "the glTF parser stopped";
                result = GLTF_RESULT_INVALID_GLTF;
            }
            // The parser's message is classified only when no earlier step has already set a code.
            if (result == GLTF_RESULT_SUCCESS && !ok)
                result = resultFromError(error, binary);
            // Only a model the parser accepted is checked, so Checker never sees a half-parsed
            // model.
            if (result == GLTF_RESULT_SUCCESS) {
                Checker checker{*model, {}};
                if (!checker.All()) {
                    result = GLTF_RESULT_INVALID_GLTF;
                    error = checker.problem;
                }
            }
        }
    }
    // The numeric result is logged for every file, whether accepted or refused.
    LOG_INFO("Result: %d", result);
    if (result != GLTF_RESULT_SUCCESS) {
        // tinygltf's messages may span lines; the first says enough.
        const std::string first = error.substr(0, error.find('\n'));
        LOG_ERROR("glTF <%s> refused: %s", path.c_str(), first.c_str());
    }
    return result;
}

// Empty glTF names become "<unnamed>", in object names, resource names and log lines alike.
std::string orUnnamed(const std::string& name) { return name.empty() ? "<unnamed>" : name; }

// ---- glTF: building ----

// Joints are four unsigned bytes or shorts; weights four floats or normalised unsigned bytes or shorts. Anything else
// would be read as zeros, which moves no vertex: such a primitive is not skinned, with a line.
bool validSkinAttributes(const std::string& path, const tinygltf::Model& model, const tinygltf::Mesh& mesh,
                         const tinygltf::Primitive& p)
{
    // A primitive counts as skinned only if it has both JOINTS_0 and WEIGHTS_0 in a usable form,
    // and both have a buffer view, since a view-less accessor reads as zeros.
    auto joints = p.attributes.find("JOINTS_0");
    auto weights = p.attributes.find("WEIGHTS_0");
    if (joints == p.attributes.end() || weights == p.attributes.end())
        return false;
    const tinygltf::Accessor& j = model.accessors[size_t(joints->second)];
    const tinygltf::Accessor& w = model.accessors[size_t(weights->second)];
    const bool jointsOk = j.type == TINYGLTF_TYPE_VEC4 && (j.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
                                                           j.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT);
    const bool weightsOk = w.type == TINYGLTF_TYPE_VEC4 &&
                           (w.componentType == TINYGLTF_COMPONENT_TYPE_FLOAT ||
                            (w.normalized && (w.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
                                              w.componentType == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT)));
    if (!jointsOk || !weightsOk || j.bufferView < 0 || w.bufferView < 0) {
        // The accessor named is the joints one unless the joints were acceptable, in which case
        // the weights are the culprit.
        LOG_WARNING("glTF <%s>: mesh <%s>: accessor %d (%s) is not valid joints or weights data; the primitive is "
                    "not skinned",
                    path.c_str(), orUnnamed(mesh.name).c_str(), jointsOk && j.bufferView >= 0 ? weights->second : joints->second,
                    jointsOk && j.bufferView >= 0 ? "WEIGHTS_0" : "JOINTS_0");
        return false;
    }
    return true;
}

// What the mesh's primitives hold between them, which decides the object's attributes and surfaces.
struct MeshSurvey {
    // Each any* flag is set if at least one primitive has that attribute; meshAttributes then adds
    // the attribute for the whole object.
    bool anyNormals = false, anyColours = false, anyUv = false, anyJoints = false;
    uint64_t vertices = 0;
    // Material indices in first-use order, with -1 for primitives without a material. Surface s of
    // the object belongs to materials[s].
    std::vector<int> materials; // surface order
    // One entry per primitive, in primitive order; buildMesh reads it by primitive index.
    std::vector<bool> skinned;  // per primitive
};

MeshSurvey surveyMesh(const std::string& path, const tinygltf::Model& model, const tinygltf::Mesh& mesh)
{
    MeshSurvey survey;
    std::vector<int>& materials = survey.materials;
    for (const tinygltf::Primitive& p : mesh.primitives) {
        survey.anyNormals = survey.anyNormals || p.attributes.count("NORMAL");
        survey.anyColours = survey.anyColours || p.attributes.count("COLOR_0");
        survey.anyUv = survey.anyUv || p.attributes.count("TEXCOORD_0");
        survey.skinned.push_back(validSkinAttributes(path, model, mesh, p));
        survey.anyJoints = survey.anyJoints || survey.skinned.back();
        // Vertices add up over every primitive, including ones that will not be drawn, because
        // every primitive's vertices are copied.
        survey.vertices += model.accessors[size_t(p.attributes.at("POSITION"))].count;
        if (std::find(materials.begin(), materials.end(), p.material) == materials.end())
            materials.push_back(p.material);
    }
    return survey;
}

// Always normals and coordinates, then colour, UV and bone data as the survey requires. The
// attribute list fixes the object's buffers when it is created.
std::vector<VertexAttribute> meshAttributes(const MeshSurvey& survey)
{
    std::vector<VertexAttribute> attributes = {builtinVertexAttributes[VERTEX_ATTRIBUTE_NORMALS],
                                               builtinVertexAttributes[VERTEX_ATTRIBUTE_COORDS]};
    if (survey.anyColours)
        attributes.push_back(builtinVertexAttributes[VERTEX_ATTRIBUTE_ALBEDO]);
    if (survey.anyUv)
        attributes.push_back(builtinVertexAttributes[VERTEX_ATTRIBUTE_UV0]);
    if (survey.anyJoints) {
        VertexAttribute bones = builtinVertexAttributes[VERTEX_ATTRIBUTE_BONES_WEIGHTS];
        bones.componentType = 2;
        // Eight 16-bit values per vertex hold four joint/weight pairs, in the layout
        // copyPrimitiveVertices writes.
        bones.componentCount = 8;
        attributes.push_back(bones);
        // Extra buffers of three values per vertex; buildMesh fills them with the final positions
        // and normals of skinned meshes.
        attributes.push_back({VERTEX_ATTRIBUTE_CUSTOM, 0, 3, "VTXCoordsCopy"});
        attributes.push_back({VERTEX_ATTRIBUTE_CUSTOM, 0, 3, "VTXNormalsCopy"});
    }
    return attributes;
}

// One surface per material, named after it. Only the name comes from the file: how the surface looks is its
// renderer slot's to set, so it is white, not emissive, and keeps the default roughness and metalness (the
// factors the parser fills in for a material without them would make it a rough full metal).
void nameMeshSurfaces(const tinygltf::Model& model, Geometry* geometry, const std::vector<int>& materials)
{
    for (size_t s = 0; s < materials.size(); ++s) {
        GeometrySurface* surface = geometry->surfaces[s];
        const int m = materials[s];
        // Cleared first, so the unique-name search does not count the surface's current name as a
        // clash with itself.
        surface->name.clear();
        // A surface for primitives without a material is named "<unnamed>", like a material
        // without a name.
        surface->name = geomUniqueSurfaceName(geometry, m >= 0 ? orUnnamed(model.materials[size_t(m)].name) : "<unnamed>");
        surface->color[0] = surface->color[1] = surface->color[2] = 1.0f;
        // Alpha 0, as a renderer slot's diffuse holds it (it copies this colour and never edits its alpha); no
        // renderer reads it: transparency is a field of its own.
        surface->color[3] = 0.0f;
        // Emissive is cleared for every surface, whatever the glTF material says.
        std::fill(std::begin(surface->emissive), std::end(surface->emissive), 0.0f);
    }
}

// The object's vertex arrays the primitives are copied into; null where the mesh has no such attribute.
struct MeshVertexTargets {
    // Each pointer is a host copy with a fixed number of values per vertex: 3 for coords, normals
    // and albedo, 2 for uv, 8 for bones.
    float* coords = nullptr;
    float* normals = nullptr;
    float* albedo = nullptr;
    float* uv = nullptr;
    uint16_t* bones = nullptr;
};

// The primitive's `count` vertices copied in at vertex `base`.
void copyPrimitiveVertices(const tinygltf::Model& model, const tinygltf::Primitive& p, bool skinned, uint32_t base,
                           size_t count, const MeshVertexTargets& targets)
{
    // Copies `width` values per vertex. Components the accessor lacks are filled with 1.0; for
    // example, a two-component attribute copied at width 3 gets 1.0 as its third value.
    auto fill = [&](const char* name, float* target, size_t width) {
        auto it = p.attributes.find(name);
        if (it == p.attributes.end() || !target)
            return;
        // A missing attribute or a missing target leaves the object's values as they were; for
        // albedo, that is the white buildMesh filled in.
        AccessorReader reader(model, it->second);
        for (size_t i = 0; i < count; ++i)
            for (size_t c = 0; c < width; ++c)
                target[(base + i) * width + c] = c < reader.components() ? reader.Float(i, c) : 1.0f;
    };
    fill("POSITION", targets.coords, 3);
    fill("NORMAL", targets.normals, 3);
    fill("COLOR_0", targets.albedo, 3);
    fill("TEXCOORD_0", targets.uv, 2);
    uint16_t* bones = targets.bones;
    auto joints = p.attributes.find("JOINTS_0");
    auto weights = p.attributes.find("WEIGHTS_0");
    // Checked before dereferencing: validSkinAttributes has already confirmed that both iterators
    // are present whenever `skinned` is true.
    if (bones && skinned) {
        AccessorReader j(model, joints->second), w(model, weights->second);
        for (size_t i = 0; i < count; ++i)
            for (size_t k = 0; k < 4; ++k) {
                // Even slots hold the joint index, odd slots the weight scaled to 0..65535. For
                // example, a weight of 0.5 is stored as 32767.
                bones[(base + i) * 8 + 2 * k] = uint16_t(j.Uint(i, k) & 0xFFFF);
                const float weight = std::clamp(w.Float(i, k), 0.0f, 1.0f);
                bones[(base + i) * 8 + 2 * k + 1] = uint16_t(weight * 65535.0f);
            }
    }
}

// The primitive's triangles appended to its surface, their indices moved by `base`. False when the surface's
// index buffer could not grow.
bool appendPrimitiveTriangles(const tinygltf::Model& model, const tinygltf::Primitive& p, uint32_t base,
                              size_t count, GeometrySurface* surface)
{
    // Index accessors with no buffer view give no indices, so such a primitive gets no triangles.
    std::vector<uint32_t> indices;
    if (p.indices >= 0) {
        AccessorReader reader(model, p.indices);
        indices.reserve(reader.count());
        for (size_t i = 0; reader.hasData() && i < reader.count(); ++i)
            indices.push_back(reader.Uint(i, 0));
    } else {
        // A non-indexed primitive takes its vertices in order, three per triangle.
        for (size_t i = 0; i < count; ++i)
            indices.push_back(uint32_t(i));
    }
    const uint32_t first = surface->triangleCount;
    // Whole triangles only: 7 indices give 2 triangles, and the last index is dropped.
    const uint32_t added = uint32_t(indices.size() / 3);
    // Grows the surface to hold both old and new triangles, because several primitives with the
    // same material share one surface.
    if (!geomSurfaceReserve(surface, first + added))
        return false;
    // The host copy is fetched after the reserve, which may replace the buffer. New triangles go
    // after the first*3 entries already there.
    uint32_t* out = surface->indexBuffer ? reinterpret_cast<uint32_t*>(surface->indexBuffer->hostCopy) : nullptr;
    for (size_t i = 0; out && i < size_t(added) * 3; ++i)
        out[size_t(first) * 3 + i] = indices[i] + base;
    return true;
}

// Creates one object with room for every primitive's vertices, names its surfaces, then copies
// each primitive at a growing vertex offset and appends its triangles to its material's surface.
Object* buildMesh(const std::string& path, const tinygltf::Model& model, const tinygltf::Mesh& mesh)
{
    const MeshSurvey survey = surveyMesh(path, model, mesh);
    const bool anyNormals = survey.anyNormals, anyColours = survey.anyColours, anyUv = survey.anyUv,
               anyJoints = survey.anyJoints;
    const uint64_t vertices = survey.vertices;
    const std::vector<int>& materials = survey.materials;
    std::vector<VertexAttribute> attributes = meshAttributes(survey);
    // At least one surface, so a mesh with no primitives still gets a valid geometry.
    Object* object = entCreateObject(uint32_t(vertices), uint32_t(std::max<size_t>(materials.size(), 1)), attributes);
    if (!object) {
        LOG_ERROR("glTF <%s>: no geometry of %llu vertices for mesh <%s>", path.c_str(),
                  static_cast<unsigned long long>(vertices), orUnnamed(mesh.name).c_str());
        return nullptr;
    }
    object->name = orUnnamed(mesh.name);
    Geometry* geometry = object->geometry;
    MeshVertexTargets targets;
    targets.coords = floatsOf(geometry, "VTXCoords");
    targets.normals = floatsOf(geometry, "VTXNormals");
    targets.albedo = anyColours ? floatsOf(geometry, "VTXAlbedo") : nullptr;
    targets.uv = anyUv ? floatsOf(geometry, "VTXUV0") : nullptr;
    BufferObject* bonesBuffer = anyJoints ? geometry->FindAttributeBuffer("VTXBonesWeights") : nullptr;
    targets.bones = bonesBuffer ? reinterpret_cast<uint16_t*>(bonesBuffer->hostCopy) : nullptr;
    // Done before any copy: primitives without COLOR_0 keep white, while those with it overwrite
    // their own range.
    if (targets.albedo)
        std::fill(targets.albedo, targets.albedo + size_t(vertices) * 3, 1.0f); // primitives without colours stay white

    nameMeshSurfaces(model, geometry, materials);

    // Vertex offset of the current primitive, the same scheme as the assimp path: each primitive's
    // indices are shifted by the vertex count of the primitives before it.
    uint32_t base = 0;
    for (size_t primitive = 0; primitive < mesh.primitives.size(); ++primitive) {
        const tinygltf::Primitive& p = mesh.primitives[primitive];
        AccessorReader position(model, p.attributes.at("POSITION"));
        const size_t count = position.count();
        copyPrimitiveVertices(model, p, survey.skinned[primitive], base, count, targets);

        // surveyMesh put every primitive's material in this list, so the search always finds it
        // and s is a valid surface index.
        const size_t s = size_t(std::find(materials.begin(), materials.end(), p.material) - materials.begin());
        GeometrySurface* surface = geometry->surfaces[s];
        // Only triangle lists are drawn; other modes keep their vertices but get no triangles.
        if (p.mode == TINYGLTF_MODE_TRIANGLES || p.mode == -1) {
            // A failure drops the whole object; buildObjects then drops every mesh of the file.
            if (!appendPrimitiveTriangles(model, p, base, count, surface)) {
                destroyObject(object);
                return nullptr;
            }
        } else {
            // Points, lines and strips keep their vertices, which still count toward the bounds,
            // but they are not drawn.
            LOG_WARNING("glTF mesh <%s>: a primitive of mode %d is not drawn", object->name.c_str(), p.mode);
        }
        base += uint32_t(count);
    }
    markAllDirty(geometry);
    geomCalculateBoundingBox(geometry, object->bounds);
    // Normals are computed only when no primitive has them, before the copies below, so skinned
    // meshes copy the computed normals.
    if (!anyNormals)
        geomCalculateNormals(geometry);
    // Skinned meshes keep a copy of the imported positions and normals in the Copy buffers, taken
    // after normals are final.
    if (anyJoints) {
        boCopy(geometry->FindAttributeBuffer("VTXCoords"), geometry->FindAttributeBuffer("VTXCoordsCopy"));
        boCopy(geometry->FindAttributeBuffer("VTXNormals"), geometry->FindAttributeBuffer("VTXNormalsCopy"));
    }
    // Marks the buffers again, because normals and copies may have changed after the first
    // marking.
    markAllDirty(geometry);
    logObjectSummary(object, "");
    return object;
}

// Decodes a glTF image into a mipmapped 2D texture labelled `label`. Null with a warning when no
// branch produced a decoded image.
Texture* buildImage(const std::string& path, const tinygltf::Model& model, const tinygltf::Image& image,
                    const std::string& label)
{
    Image* decoded = nullptr;
    // Images stored in a buffer view arrive as raw bytes through keepImageBytes, and are read
    // through a memory stream by the PNG reader used for files.
    if (image.bufferView >= 0 && !image.image.empty()) {
        // Decoded from memory through the same PNG reader as files.
        std::vector<uint8_t> bytes = image.image;
        // The stream reads from the local copy, which lives until after fclose in this block.
        FILE* file = fmemopen(bytes.data(), bytes.size(), "rb");
        if (file) {
            DataFile data{file};
            std::vector<std::string> messages;
            decoded = imgLoadTypePNG(&data, messages);
            std::fclose(file);
            if (!decoded && !messages.empty())
                LOG_WARNING("Image <%s>: %s", label.c_str(), messages.back().c_str());
        }
    } else if (!image.uri.empty() && image.uri.rfind("data:", 0) != 0) {
        // A relative external URI resolves against the folder of the resource path, so imgLoad
        // sees a path in the same form.
        const size_t slash = path.find_last_of('/');
        const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        decoded = imgLoad(folder + image.uri);
    } else if (!image.image.empty()) {
        // The remaining case: bytes the parser obtained itself, such as from a "data:" URI.
        std::vector<uint8_t> bytes = image.image;
        if (FILE* file = fmemopen(bytes.data(), bytes.size(), "rb")) {
            DataFile data{file};
            std::vector<std::string> messages;
            decoded = imgLoadTypePNG(&data, messages);
            std::fclose(file);
        }
    }
    if (!decoded) {
        LOG_WARNING("Image <%s> could not be decoded", label.c_str());
        return nullptr;
    }
    auto* texture = new Texture;
    texture->type = TEXTURE_TYPE_2D;
    texture->imageCount = 1;
    texture->images[0] = decoded;
    // Mipmaps are generated first. GL setup runs only when no GL texture exists by then.
    txtGenerateMipMaps(texture);
    if (texture->glId == 0)
        txtSetupForGL(texture);
    txtSetLabel(texture, label.c_str());
    return texture;
}

// glTF matrices are column-major; this reads them transposed into the engine's row-by-row layout.
// Example: the translation in m[12], m[13], m[14] ends up in r.m[3], r.m[7], r.m[11].
Matrix columnsToRows(const double* m)
{
    Matrix r;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
            r.m[row * 4 + col] = float(m[col * 4 + row]);
    return r;
}

// Everything of the file built into the rig and the store. The file has passed the checks.
struct SceneBuild {
    // Indexed by glTF mesh index: the stored or newly added record for each mesh, null when there
    // is no resource store.
    std::vector<FileResource*> meshRecords;
    std::unique_ptr<AnimationRig> rig;
    // While building, every mesh's object in mesh order. After buildObjects, only the objects that
    // were newly registered.
    std::vector<Object*> objects;
};

std::vector<std::unique_ptr<AnimationRig>>& importedRigs()
{
    // Owns every rig built from glTF scenes; objects keep raw pointers into these rigs.
    static std::vector<std::unique_ptr<AnimationRig>> rigs;
    return rigs;
}

// What the importers registered. Records do not own their objects and textures, and a renderer may still draw an
// object whose record was deleted, so imports stay for the whole run (as the texture file cache does).
// Never destroyed: the lists must outlast every static destructor that might still reach an import.
std::vector<Object*>& importedObjects()
{
    // Allocated and never deleted, so no static destructor order can free the list while it is
    // still in use.
    static auto* objects = new std::vector<Object*>;
    return *objects;
}
std::vector<Texture*>& importedTextures()
{
    static auto* textures = new std::vector<Texture*>;
    return *textures;
}

bool buildObjects(const std::string& path, const tinygltf::Model& model, SceneBuild* build)
{
    // Builds every mesh first and registers afterwards. A name already in the store, or a missing
    // store, discards the fresh copy. Returns false, and leaves nothing built, only when a mesh
    // fails to build.
    const std::string file = afterLastSlash(path);
    // Every mesh is built before any is registered: a failure registers nothing.
    for (const tinygltf::Mesh& mesh : model.meshes) {
        Object* object = buildMesh(path, model, mesh);
        if (!object) {
            LOG_ERROR("glTF <%s>: mesh <%s> could not be built; nothing of the file is added", path.c_str(),
                      orUnnamed(mesh.name).c_str());
            // Objects already built for this file are freed, so a failed file leaves no objects
            // behind.
            for (Object* built : build->objects)
                destroyObject(built);
            build->objects.clear();
            return false;
        }
        build->objects.push_back(object);
    }
    std::vector<Object*> registered;
    for (size_t m = 0; m < model.meshes.size(); ++m) {
        Object* object = build->objects[m];
        // Resource names combine file name, mesh index and mesh name, so the same mesh from the
        // same file finds its earlier record.
        const std::string name = file + "/mesh/" + std::to_string(m) + "/" + orUnnamed(model.meshes[m].name);
        // A name already stored keeps its record and object; the copy just built would belong to nobody.
        FileResource* stored = nullptr;
        if (currentResources) {
            const auto found = currentResources->resources.find(name);
            if (found != currentResources->resources.end())
                stored = resourceCast<FileResource>(found->second, ResourceType::Object);
        }
        // Without a resource store, nothing is registered, and the record slot stays null so
        // meshRecords stays aligned with mesh indices.
        if (stored || !currentResources) {
            destroyObject(object);
            build->meshRecords.push_back(stored);
            continue;
        }
        // Only objects that will be registered are uploaded; discarded copies are never sent to
        // GL.
        geomUpdate(object->geometry);
        build->meshRecords.push_back(currentResources->add_object(name, object));
        registered.push_back(object);
        importedObjects().push_back(object);
    }
    // The list is cut down to the objects this call added, so only those get the new rig attached.
    build->objects = registered;
    return true;
}

void buildRig(const std::string& file, const tinygltf::Model& model, SceneBuild* build)
{
    // Rig nodes are created in model order, so node i of the rig is node i of the file, and all
    // later links use glTF indices directly.
    auto rig = std::make_unique<AnimationRig>();
    for (const tinygltf::Node& n : model.nodes) {
        auto* node = new SceneNode;
        node->name = orUnnamed(n.name);
        for (size_t i = 0; i < n.translation.size(); ++i)
            node->translation[i] = float(n.translation[i]);
        for (size_t i = 0; i < n.scale.size(); ++i)
            node->scale[i] = float(n.scale[i]);
        // A node matrix replaces translation, rotation and scale as the local transform. Otherwise
        // the local transform is built from whichever of those the node gives, on top of
        // SceneNode's own defaults.
        if (n.matrix.size() == 16) {
            node->local = columnsToRows(n.matrix.data());
        } else {
            if (n.rotation.size() == 4)
                node->rotation = matrixFromQuaternion(float(n.rotation[0]), float(n.rotation[1]),
                                                      float(n.rotation[2]), float(n.rotation[3]));
            node->local = nodeLocalMatrix(node->translation, node->rotation, node->scale);
        }
        // The rest pose is the file's local transform before any animation is applied.
        node->rest = node->local;
        rig->nodes.push_back(node);
    }
    // The node tree Checker proved, so each child gets exactly one parent.
    for (size_t i = 0; i < model.nodes.size(); ++i)
        for (int child : model.nodes[i].children) {
            rig->nodes[i]->children.push_back(rig->nodes[size_t(child)]);
            rig->nodes[size_t(child)]->parent = rig->nodes[i];
        }
    // Nodes refer to the mesh record, not the object, so a mesh that was stored before points at
    // the existing resource.
    for (size_t i = 0; i < model.nodes.size(); ++i)
        if (model.nodes[i].mesh >= 0 && size_t(model.nodes[i].mesh) < build->meshRecords.size())
            rig->nodes[i]->object = build->meshRecords[size_t(model.nodes[i].mesh)];

    for (const tinygltf::Skin& s : model.skins) {
        auto* skin = new Skin;
        skin->name = s.name.empty() ? " <unnamned>" : s.name;
        // Joints beyond kSkinMaxJoints are still kept in the skin; only the warning is added.
        if (s.joints.size() > size_t(kSkinMaxJoints))
            LOG_WARNING("Skin <%s>: %zu joints; only the first %d move vertices", skin->name.c_str(), s.joints.size(),
                        kSkinMaxJoints);
        std::unique_ptr<AccessorReader> ibm;
        if (s.inverseBindMatrices >= 0)
            ibm = std::make_unique<AccessorReader>(model, s.inverseBindMatrices);
        for (size_t j = 0; j < s.joints.size(); ++j) {
            const tinygltf::Node& jointNode = model.nodes[size_t(s.joints[j])];
            LOG_INFO("  Loading joint:%s", orUnnamed(jointNode.name).c_str());
            // Identity also for an accessor without a buffer view (which reads as zeros): zero matrices would
            // pull every skinned vertex to the origin.
            Matrix inverse;
            // Inverse bind matrices are read column-major as floats and converted like node
            // matrices. Without data, the default matrix stays.
            if (ibm && ibm->hasData()) {
                double m[16];
                for (size_t c = 0; c < 16; ++c)
                    m[c] = ibm->Float(j, c);
                inverse = columnsToRows(m);
            }
            skin->inverseBindMatrices.push_back(inverse);
            skin->joints.push_back(rig->nodes[size_t(s.joints[j])]);
        }
        rig->skins.push_back(skin);
    }
    // Done after all skins exist, so each node's skin index is valid in rig->skins.
    for (size_t i = 0; i < model.nodes.size(); ++i)
        if (model.nodes[i].skin >= 0)
            rig->nodes[i]->skin = rig->skins[size_t(model.nodes[i].skin)];

    float duration = 0.0f;
    for (const tinygltf::Animation& a : model.animations) {
        auto* animation = new Animation;
        animation->name = orUnnamed(a.name);
        for (const tinygltf::AnimationChannel& c : a.channels) {
            // Only translation, rotation and scale map to rig channels; any other path is left at
            // -1 and skipped.
            int path = -1;
            if (c.target_path == "translation")
                path = ANIMATION_PATH_TRANSLATION;
            else if (c.target_path == "rotation")
                path = ANIMATION_PATH_ROTATION;
            else if (c.target_path == "scale")
                path = ANIMATION_PATH_SCALE;
            // Morph weights have no place in the rig; channels without a node drive nothing.
            if (path < 0 || c.target_node < 0) {
                LOG_WARNING("glTF <%s>: animation <%s>: a channel %s is skipped", file.c_str(),
                            animation->name.c_str(),
                            path < 0 ? ("of path \"" + c.target_path + "\"").c_str() : "without a target node");
                continue;
            }
            // Checker confirmed the sampler index, the accessors and the value count for this
            // sampler.
            const tinygltf::AnimationSampler& sampler = a.samplers[size_t(c.sampler)];
            AnimationChannel channel;
            channel.path = path;
            // Any interpolation other than STEP or CUBICSPLINE is read as linear.
            channel.interpolation = sampler.interpolation == "STEP"          ? ANIMATION_STEP
                                    : sampler.interpolation == "CUBICSPLINE" ? ANIMATION_CUBIC
                                                                             : ANIMATION_LINEAR;
            channel.target = rig->nodes[size_t(c.target_node)];
            AccessorReader input(model, sampler.input), output(model, sampler.output);
            channel.components = int32_t(output.components());
            // Rotations are quaternions with four components; translation and scale have three. A
            // mismatch drops the channel rather than reading the wrong width.
            const int expected = path == ANIMATION_PATH_ROTATION ? 4 : 3;
            if (channel.components != expected) {
                LOG_WARNING("glTF <%s>: animation <%s>: a channel has %d components, %d expected; skipped",
                            file.c_str(), animation->name.c_str(), channel.components, expected);
                continue;
            }
            // Times and values are copied as flat float arrays, with `components` values per
            // output element, tangents included for cubic splines.
            for (size_t i = 0; i < input.count(); ++i)
                channel.times.push_back(input.Float(i, 0));
            for (size_t i = 0; i < output.count(); ++i)
                for (size_t k = 0; k < output.components(); ++k)
                    channel.values.push_back(output.Float(i, k));
            const tinygltf::Accessor& in = model.accessors[size_t(sampler.input)];
            // The input accessor's declared maximum, when present, decides the duration; otherwise
            // the largest key time copied.
            if (!in.maxValues.empty())
                duration = std::max(duration, float(in.maxValues[0]));
            else if (!channel.times.empty())
                duration = std::max(duration, *std::max_element(channel.times.begin(), channel.times.end()));
            animation->duration = duration;
            // Each target node is listed once per animation, however many channels drive it.
            if (std::find(animation->targets.begin(), animation->targets.end(), channel.target) ==
                animation->targets.end())
                animation->targets.push_back(channel.target);
            animation->channels.push_back(std::move(channel));
        }
        rig->animations.push_back(animation);
    }
    if (!rig->animations.empty())
        rig->animations[0]->Evaluate(2.0f);
    // Roots are the parentless nodes, after all links are made, in node order.
    for (SceneNode* node : rig->nodes)
        if (!node->parent)
            rig->roots.push_back(node);
    build->rig = std::move(rig);
}

} // namespace

// Parses and checks the file only, returning the same result code an import would get.
int gltfCheckFile(const std::string& path)
{
    tinygltf::Model model;
    return readGltf(path, &model);
}

// Imports the file: meshes as object resources, images as texture resources, and a rig that the
// newly added objects share. False only when the file is refused or a mesh fails to build.
bool graph_load_scene_resources(const std::string& path)
{
    tinygltf::Model model;
    if (readGltf(path, &model) != GLTF_RESULT_SUCCESS)
        return false;
    SceneBuild build;
    if (!buildObjects(path, model, &build))
        return false;

    const std::string file = afterLastSlash(path);
    for (size_t i = 0; i < model.images.size(); ++i) {
        const std::string name = file + "/images/" + std::to_string(i) + "/" + orUnnamed(model.images[i].name);
        // An image already in the store is skipped. Its name stays there even when decoding failed
        // and returned null, so a later load of the same file skips it as well.
        if (currentResources && currentResources->resources.count(name)) {
            LOG_INFO("Texture %s was already loaded. Skipping", name.c_str());
            continue;
        }
        Texture* texture = buildImage(path, model, model.images[i], name);
        if (texture)
            importedTextures().push_back(texture);
        if (currentResources)
            currentResources->add_texture(name, texture);
    }

    // The rig is built after the textures and linked to the objects this call registered; the rig
    // itself is owned by importedRigs.
    buildRig(path, model, &build);
    for (Object* object : build.objects)
        object->rig = build.rig.get();
    importedRigs().push_back(std::move(build.rig));
    return true;
}

// Registers the file's meshes as buildObjects does, then lists in *nodes each mesh-bearing node
// reachable from the chosen scene, depth-first in file order, with its own translation, rotation
// and scale. No rig is built here.
bool gltfLoadSceneNodes(const std::string& path, std::string* sceneName, std::vector<GltfSceneNodeInfo>* nodes)
{
    tinygltf::Model model;
    if (readGltf(path, &model) != GLTF_RESULT_SUCCESS)
        return false;
    SceneBuild build;
    if (!buildObjects(path, model, &build))
        return false;
    // Without a default scene the first one is added; a file without scenes adds its root nodes.
    const int sceneIndex = model.defaultScene >= 0 && size_t(model.defaultScene) < model.scenes.size() ? model.defaultScene
                           : model.scenes.empty()                                                    ? -1
                                                                                                     : 0;
    std::vector<int> roots;
    if (sceneIndex >= 0) {
        roots = model.scenes[size_t(sceneIndex)].nodes;
        *sceneName = model.scenes[size_t(sceneIndex)].name;
    } else {
        // Without scenes, the roots are the nodes that no node lists as a child.
        std::vector<bool> child(model.nodes.size(), false);
        for (const tinygltf::Node& n : model.nodes)
            for (int c : n.children)
                child[size_t(c)] = true;
        for (size_t i = 0; i < model.nodes.size(); ++i)
            if (!child[i])
                roots.push_back(int(i));
    }
    // An unnamed scene, or no scene at all, takes the file name.
    if (sceneName->empty())
        *sceneName = afterLastSlash(path);
    const std::string file = afterLastSlash(path);
    // A stack filled in reverse, so nodes pop in the order they are listed; children are pushed
    // the same way, which gives a depth-first walk in file order.
    std::vector<int> pending(roots.rbegin(), roots.rend());
    while (!pending.empty()) {
        const tinygltf::Node& n = model.nodes[size_t(pending.back())];
        pending.pop_back();
        if (n.mesh >= 0) {
            GltfSceneNodeInfo info;
            info.meshName = orUnnamed(model.meshes[size_t(n.mesh)].name);
            // The same name buildObjects used for this mesh, so the entry refers to the stored
            // resource.
            info.meshResource = file + "/mesh/" + std::to_string(n.mesh) + "/" + info.meshName;
            // Only the node's own transform fields are reported, not combined with its ancestors.
            // A node given as a matrix sets none of the has* flags.
            if (n.translation.size() == 3) {
                info.hasTranslation = true;
                for (int i = 0; i < 3; ++i)
                    info.translation[i] = float(n.translation[size_t(i)]);
            }
            if (n.rotation.size() == 4) {
                info.hasRotation = true;
                // The quaternion is converted to a rotation matrix and then to Euler angles in
                // degrees.
                const Vector3 e = eulerDegreesFromRotation(matrixFromQuaternion(
                    float(n.rotation[0]), float(n.rotation[1]), float(n.rotation[2]), float(n.rotation[3])));
                info.rotation[0] = e.x;
                info.rotation[1] = e.y;
                info.rotation[2] = e.z;
            }
            if (n.scale.size() == 3) {
                info.hasScale = true;
                for (int i = 0; i < 3; ++i)
                    info.scale[i] = float(n.scale[size_t(i)]);
            }
            nodes->push_back(info);
        }
        for (auto it = n.children.rbegin(); it != n.children.rend(); ++it)
            pending.push_back(*it);
    }
    return true;
}

// Object loader for the resource store: LWO through assimp, with the result kept in the
// process-wide list like glTF objects.
Object* meshLoadResource(const std::string& path)
{
    Object* object = entLoadLWO(path);
    if (object)
        importedObjects().push_back(object);
    return object;
}

// Hands both importers to the resource store; until this runs, the store has neither loader from
// this file.
void meshInstallResourceLoaders()
{
    resourceLoaders.loadObject = &meshLoadResource;
    resourceLoaders.loadScene = &graph_load_scene_resources;
}
