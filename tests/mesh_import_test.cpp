// Mesh files through assimp and glTF scenes through the glTF importer: what they build, and what they refuse.
#include "render/mesh_import.h"

#include "gl_context.h"
#include "png_fixture.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_texture.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/animation.h"
#include "render/entities.h"
#include "test_helpers.h"

#include <assimp/scene.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

using nlohmann::json;
using testutil::captureLog;
using testutil::TempDir;
using testutil::writeFile;

namespace {

// Returns the named attribute's host-side data read as floats, or null when the geometry has no
// buffer of that name.
const float* floatsOf(const Geometry* geometry, const std::string& name)
{
    const BufferObject* buffer = geometry->FindAttributeBuffer(name);
    return buffer ? reinterpret_cast<const float*>(buffer->hostCopy) : nullptr;
}

// Copies the surface's index list, three uint32 indices per triangle. A surface without an index
// buffer gives an empty vector.
std::vector<uint32_t> triangles(const GeometrySurface* surface)
{
    if (!surface->indexBuffer)
        return {};
    const auto* indices = reinterpret_cast<const uint32_t*>(surface->indexBuffer->hostCopy);
    return std::vector<uint32_t>(indices, indices + 3 * surface->triangleCount);
}

// Deletes the object's geometry and then the object. A null object skips the geometry and deletes
// nothing, so callers may pass a failed import result.
void destroy(Object* object)
{
    if (object)
        geomDelete(object->geometry);
    delete object;
}

// ---- synthetic assimp scenes ----

aiMesh* quadMesh(unsigned vertices, unsigned material, bool normals, bool colours)
{
    // Vertex i sits at x = i % 2, y = i / 2 + 10 × material. For example, vertex 1 of a material-1
    // mesh is at (1, 10), so its coordinates reveal where it landed in the merged buffer.
    auto* mesh = new aiMesh;
    mesh->mNumVertices = vertices;
    mesh->mVertices = new aiVector3D[vertices];
    for (unsigned i = 0; i < vertices; ++i)
        mesh->mVertices[i] = aiVector3D(float(i % 2), float(i / 2) + 10.0f * float(material), 0.0f);
    if (normals) {
        mesh->mNormals = new aiVector3D[vertices];
        for (unsigned i = 0; i < vertices; ++i)
            mesh->mNormals[i] = aiVector3D(0, 0, 1);
    }
    // Colours go into assimp's first colour set as (0.25, 0.5, 0.75, 1).
    if (colours) {
        mesh->mColors[0] = new aiColor4D[vertices];
        for (unsigned i = 0; i < vertices; ++i)
            mesh->mColors[0][i] = aiColor4D(0.25f, 0.5f, 0.75f, 1.0f);
    }
    mesh->mMaterialIndex = material;
    return mesh;
}

// Face index lists are copied as given, without any range check. This lets tests build faces that
// name vertices the mesh does not have.
void setFaces(aiMesh* mesh, const std::vector<std::vector<unsigned>>& faces)
{
    mesh->mNumFaces = unsigned(faces.size());
    mesh->mFaces = new aiFace[faces.size()];
    for (size_t f = 0; f < faces.size(); ++f) {
        mesh->mFaces[f].mNumIndices = unsigned(faces[f].size());
        mesh->mFaces[f].mIndices = new unsigned[faces[f].size()];
        std::copy(faces[f].begin(), faces[f].end(), mesh->mFaces[f].mIndices);
    }
}

// The diffuse colour is added only when one is given. A null diffuse produces a material with just
// a name.
aiMaterial* material(const char* name, const float* diffuse)
{
    auto* m = new aiMaterial;
    aiString s(name);
    m->AddProperty(&s, AI_MATKEY_NAME);
    if (diffuse) {
        aiColor3D c(diffuse[0], diffuse[1], diffuse[2]);
        m->AddProperty(&c, 1, AI_MATKEY_COLOR_DIFFUSE);
    }
    return m;
}

// The raw mesh and material pointers are copied into arrays the scene holds from then on. Callers
// therefore pass freshly allocated ones and keep no other owner.
std::unique_ptr<aiScene> scene(std::vector<aiMesh*> meshes, std::vector<aiMaterial*> materials)
{
    auto s = std::make_unique<aiScene>();
    s->mNumMeshes = unsigned(meshes.size());
    s->mMeshes = new aiMesh*[meshes.size()];
    std::copy(meshes.begin(), meshes.end(), s->mMeshes);
    s->mNumMaterials = unsigned(materials.size());
    s->mMaterials = new aiMaterial*[materials.size()];
    std::copy(materials.begin(), materials.end(), s->mMaterials);
    return s;
}

// Each test imports into its own temporary folder and its own resource store: SetUp points the
// data base path and currentResources at them. TearDown restores both in reverse order.
class MeshImportTest : public GLTest {
protected:
    void SetUp() override
    {
        GLTest::SetUp();
        oldBase_ = dataBasePath();
        dataSetBasePath(dir_.str());
        savedResources_ = currentResources;
        currentResources = &store_;
    }
    void TearDown() override
    {
        // The imported objects and textures stay with the importer; only the records go.
        store_.resources.clear();
        currentResources = savedResources_;
        dataSetBasePath(oldBase_);
        GLTest::TearDown();
    }
    // Writes a file under the temporary folder, which is also the data base path, so imports can
    // name it by its relative path.
    void write(const std::string& name, const std::string& bytes) { writeFile(dir_.path() / name, bytes); }
    // The object of the stored mesh resource `name`; null when there is none.
    const Object* storedMesh(const std::string& name)
    {
        // Looks the resource up by name with type Object. The cast yields null when nothing is
        // found, and the function then returns null.
        Resource* stored = store_.get_by_name_type(name, ResourceType::Object);
        const auto* record = resourceCast<FileResource>(stored, ResourceType::Object);
        return record ? record->GetObject() : nullptr;
    }
    // Writes the glTF text to `file`, imports it and gives the geometry of its mesh resource `mesh`; null when
    // either fails.
    const Geometry* importedGeometry(const std::string& file, const std::string& text, const std::string& mesh)
    {
        write(file, text);
        // The mesh is looked up only when the scene import reports success.
        const Object* object = graph_load_scene_resources(file) ? storedMesh(mesh) : nullptr;
        return object ? object->geometry : nullptr;
    }

    // Declared before store_, so the folder exists before the store and outlives it.
    TempDir dir_{"mesh_import"};
    ResourceManagerStorage store_;

private:
    std::string oldBase_;
    ResourceManagerStorage* savedResources_ = nullptr;
};

// ---- assimp ----

TEST_F(MeshImportTest, SceneMeshesBecomeSurfacesWithOffsetIndicesAndUniqueNames)
{
    const float red[3] = {1, 0, 0};
    // The first mesh has 8 vertices but uses only 0–2 and 4–6. The second has 4 vertices, and both
    // meshes carry normals and colours.
    aiMesh* first = quadMesh(8, 0, true, true);
    setFaces(first, {{0, 1, 2}, {4, 5, 6}});
    aiMesh* second = quadMesh(4, 1, true, true);
    setFaces(second, {{0, 1, 2}, {0, 2, 3}});
    // Two materials share the name "metal". The second has no diffuse colour.
    auto s = scene({first, second}, {material("metal", red), material("metal", nullptr)});

    Object* object = meshBuildFromScene(s.get(), "thing.obj");
    ASSERT_NE(object, nullptr);
    const Geometry* g = object->geometry;
    EXPECT_EQ(object->name, "thing.obj");
    // The merged geometry has 8 + 4 = 12 vertices.
    EXPECT_EQ(g->vertexCount, 12u);
    ASSERT_EQ(g->surfaces.size(), 2u);
    EXPECT_EQ(g->surfaces[0]->name, "metal");
    // A repeated surface name gets " (2)" appended so the two surfaces stay apart.
    EXPECT_EQ(g->surfaces[1]->name, "metal (2)");
    EXPECT_EQ(g->surfaces[0]->color[0], 1.0f);
    // A material without diffuse colour is black.
    EXPECT_EQ(g->surfaces[1]->color[0], 0.0f);
    EXPECT_EQ(g->surfaces[1]->color[1], 0.0f);
    EXPECT_EQ(triangles(g->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 4, 5, 6}));
    // The second mesh's indices {0,1,2,0,2,3} are shifted by the 8 vertices before it, giving
    // {8,9,10,8,10,11}.
    EXPECT_EQ(triangles(g->surfaces[1]), (std::vector<uint32_t>{8, 9, 10, 8, 10, 11}));
    // The second mesh's vertices, normals and colours land at 8 .. 11.
    const float* coords = floatsOf(g, "VTXCoords");
    const float* albedo = floatsOf(g, "VTXAlbedo");
    const float* normals = floatsOf(g, "VTXNormals");
    ASSERT_TRUE(coords && albedo && normals);
    // Vertex 9 is the second mesh's vertex 1, at x = 1, y = 0 + 10 × material 1 = 10.
    EXPECT_EQ(coords[3 * 9 + 0], 1.0f);
    EXPECT_EQ(coords[3 * 9 + 1], 10.0f);
    // Albedo holds three floats per vertex, so index 3 × 11 + 2 is vertex 11's blue, 0.75. The
    // colour's alpha is not stored.
    EXPECT_EQ(albedo[3 * 11 + 2], 0.75f);
    EXPECT_EQ(normals[3 * 10 + 2], 1.0f);
    destroy(object);
}

TEST_F(MeshImportTest, PointAndLineFacesAndMissingVerticesAreSkipped)
{
    aiMesh* mesh = quadMesh(4, 0, false, false);
    // Of the five faces, a point, a line and a triangle naming vertex 7 of a four-vertex mesh are
    // dropped. That leaves {0,1,2} and {1,2,3}.
    setFaces(mesh, {{0}, {0, 1}, {0, 1, 2}, {0, 1, 7}, {1, 2, 3}});
    auto s = scene({mesh}, {material("", nullptr)});
    std::string log;
    Object* object = nullptr;
    log = captureLog([&] { object = meshBuildFromScene(s.get(), "lines.obj"); });
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(triangles(object->geometry->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 1, 2, 3}));
    // The log reports the skipped share, 3 of the 5 faces.
    EXPECT_NE(log.find("3 of the 5 faces"), std::string::npos) << log;
    // No mesh had normals: they are computed (the quad lies in z = 0).
    EXPECT_NEAR(std::fabs(floatsOf(object->geometry, "VTXNormals")[2]), 1.0f, 1e-5f);
    destroy(object);
}

TEST_F(MeshImportTest, ObjFileGroupsBecomeSurfaces)
{
    write("meshes/two.mtl", "newmtl red\nKd 1 0 0\nnewmtl blue\nKd 0 0 1\n");
    // The quad face 1 2 3 4 splits into two triangles and face 5 6 7 adds one, for three in total.
    // Each group has its own material.
    write("meshes/two.obj", "mtllib two.mtl\n"
                            "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                            "v 0 0 2\nv 1 0 2\nv 1 1 2\n"
                            "g a\nusemtl red\nf 1 2 3 4\n"
                            "g b\nusemtl blue\nf 5 6 7\n");
    Object* object = entLoadLWO("meshes/two.obj");
    ASSERT_NE(object, nullptr);
    const Geometry* g = object->geometry;
    EXPECT_EQ(object->name, "two.obj");
    ASSERT_EQ(g->surfaces.size(), 2u);
    uint32_t faces = 0;
    for (const GeometrySurface* surface : g->surfaces) {
        faces += surface->triangleCount;
        for (uint32_t index : triangles(surface))
            EXPECT_LT(index, g->vertexCount);
    }
    EXPECT_EQ(faces, 3u);
    // The group of one triangle uses the vertices after the quad's.
    const GeometrySurface* single = g->surfaces[0]->triangleCount == 1 ? g->surfaces[0] : g->surfaces[1];
    ASSERT_EQ(single->triangleCount, 1u);
    for (uint32_t index : triangles(single))
        EXPECT_GE(index, g->vertexCount - 3);
    EXPECT_NE(g->surfaces[0]->name, g->surfaces[1]->name);
    // Imported left-handed: z is mirrored.
    EXPECT_FLOAT_EQ(object->bounds[2], -2.0f);
    destroy(object);
}

// A file assimp repairs while reading (a material library and a material that are not there) loads, and assimp's
// own complaints reach our log naming the file, instead of going to standard output without it.
TEST_F(MeshImportTest, AssimpWarningsNameTheFile)
{
    // The material library and the material the file names do not exist.
    write("meshes/lost.obj", "mtllib missing.mtl\nusemtl nothing\nv 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n");
    Object* object = nullptr;
    const std::string log = captureLog([&] { object = entLoadLWO("meshes/lost.obj"); });
    ASSERT_NE(object, nullptr);
    EXPECT_NE(log.find("Mesh <meshes/lost.obj>: assimp: "), std::string::npos) << log;
    EXPECT_NE(log.find("missing.mtl"), std::string::npos) << log;
    // Info-level messages are not forwarded, only the warnings.
    EXPECT_EQ(log.find("assimp: Info"), std::string::npos) << log;
    destroy(object);
}

TEST_F(MeshImportTest, ShippedTetrahedronLoads)
{
    // Switches the data base path to the shipped assets. TearDown restores the path saved in
    // SetUp.
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    Object* object = entLoadLWO("lwobj/tetrohedra.lwo");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->name, "tetrohedra.lwo");
    uint32_t faces = 0;
    for (const GeometrySurface* surface : object->geometry->surfaces)
        faces += surface->triangleCount;
    EXPECT_EQ(faces, 4u);
    for (int axis = 0; axis < 3; ++axis) {
        // Every bound of the shipped shape has magnitude 1 on each axis, whichever sign it has.
        EXPECT_NEAR(std::fabs(object->bounds[axis]), 1.0f, 1e-5f);
        EXPECT_NEAR(std::fabs(object->bounds[3 + axis]), 1.0f, 1e-5f);
    }
    destroy(object);
}

TEST_F(MeshImportTest, UnreadableMeshFilesGiveNull)
{
    // The shipped file is read by absolute path and only serves as the source of the damaged
    // copies. The base path is then set back to the temporary folder, where those copies are
    // written.
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    const std::string lwo = testutil::readFile(ENGINE_SOURCE_DIR "assets/lwobj/tetrohedra.lwo");
    // Ensures the 30-byte prefix really truncates the file.
    ASSERT_GT(lwo.size(), 40u);
    dataSetBasePath(dir_.str());
    std::string hugePoints = lwo;
    // The PNTS chunk claims far more bytes than the file has.
    const size_t pnts = hugePoints.find("PNTS");
    ASSERT_NE(pnts, std::string::npos);
    // Overwrites the first byte after the chunk tag "PNTS".
    hugePoints[pnts + 4] = char(0x7F);
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty.lwo", ""},
        {"truncated.lwo", lwo.substr(0, 30)},
        {"huge_points.lwo", hugePoints},
        {"garbage.obj", "f 1 2 99\nv 0 0\n"},
        {"noise.bin", std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
    };
    // Any case may import or fail; a result that does come back must still have all indices below
    // the vertex count.
    for (const Case& c : cases) {
        write(c.name, c.bytes);
        Object* object = entLoadLWO(c.name);
        if (object) {
            // Whatever assimp salvages must still be in bounds.
            for (const GeometrySurface* surface : object->geometry->surfaces)
                for (uint32_t index : triangles(surface))
                    EXPECT_LT(index, object->geometry->vertexCount) << c.name;
        }
        destroy(object);
    }
    // A folder named like a mesh file, a missing file, and the empty and truncated copies must all
    // give null outright.
    std::filesystem::create_directories(dir_.path() / "folder.lwo");
    EXPECT_EQ(entLoadLWO("folder.lwo"), nullptr);
    EXPECT_EQ(entLoadLWO("missing.lwo"), nullptr);
    EXPECT_EQ(entLoadLWO("empty.lwo"), nullptr);
    EXPECT_EQ(entLoadLWO("truncated.lwo"), nullptr);
}

// ---- glTF fixtures ----

std::string base64(const std::vector<uint8_t>& bytes)
{
    // Every three bytes are packed into 24 bits and written as four 6-bit table indices. A last
    // group of one or two bytes is padded with '=' characters in place of the missing output
    // characters.
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= uint32_t(bytes[i + 1]) << 8;
        if (i + 2 < bytes.size())
            v |= bytes[i + 2];
        out += table[(v >> 18) & 63];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? table[v & 63] : '=';
    }
    return out;
}

// Builds a glTF document whose single buffer travels as a data: URI.
struct GltfBuilder {
    // doc holds the glTF JSON as it is built up. bin holds the bytes of the single buffer, which
    // Text embeds.
    json doc = {{"asset", {{"version", "2.0"}}}};
    std::vector<uint8_t> bin;

    template <typename T>
    int Accessor(const std::vector<T>& values, int componentType, const char* type, size_t count)
    {
        // Pads the buffer to a multiple of four before each new view. For example, a 36-byte
        // position view followed by 6 index bytes ends at 42, so the next view starts at 44.
        while (bin.size() % 4)
            bin.push_back(0);
        const size_t offset = bin.size();
        const auto* p = reinterpret_cast<const uint8_t*>(values.data());
        bin.insert(bin.end(), p, p + values.size() * sizeof(T));
        // Adds one buffer view per accessor, covering exactly that accessor's bytes, with no
        // stride.
        doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", values.size() * sizeof(T)}});
        doc["accessors"].push_back({{"bufferView", doc["bufferViews"].size() - 1},
                                    {"componentType", componentType},
                                    {"count", count},
                                    {"type", type}});
        // The returned accessor index is what primitives, skins and animations refer to.
        return int(doc["accessors"].size() - 1);
    }
    // The count is the number of three-float positions, so kTriangle gives 3.
    int Positions(const std::vector<float>& p) { return Accessor(p, 5126, "VEC3", p.size() / 3); }
    int Indices(const std::vector<uint16_t>& i) { return Accessor(i, 5123, "SCALAR", i.size()); }

    std::string Text()
    {
        // Works on a copy, so doc stays without a buffer entry and Text can be called again after
        // bin has grown. Only bytes present at the time of the call are embedded.
        json out = doc;
        out["buffers"] = {{{"byteLength", bin.size()},
                           {"uri", "data:application/octet-stream;base64," + base64(bin)}}};
        return out.dump();
    }
};

// Three vertices in the z = 0 plane: (0,0,0), (1,0,0), (0,1,0).
const std::vector<float> kTriangle = {0, 0, 0, 1, 0, 0, 0, 1, 0};

TEST_F(MeshImportTest, GltfMeshIsNamedAfterFileIndexAndName)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    b.doc["meshes"] = {{{"name", "roof"}, {"primitives", {{{"attributes", {{"POSITION", pos}}}}}}}};
    write("models/city.gltf", b.Text());
    // The resource name is built from the file name without its folder, the mesh index and the
    // mesh name.
    ASSERT_TRUE(graph_load_scene_resources("models/city.gltf"));
    auto* record = resourceCast<FileResource>(store_.get_by_name_type("city.gltf/mesh/0/roof", ResourceType::Object),
                                              ResourceType::Object);
    ASSERT_NE(record, nullptr);
    const Object* object = record->GetObject();
    ASSERT_NE(object, nullptr);
    ASSERT_EQ(object->geometry->surfaces.size(), 1u);
    const GeometrySurface* surface = object->geometry->surfaces[0];
    EXPECT_EQ(surface->name, "<unnamed>");
    // White with the alpha a slot's diffuse has, not emissive.
    EXPECT_EQ(surface->color[3], 0.0f);
    EXPECT_EQ(surface->emissive[0], 0.0f);
    // Non-indexed triangles get their indices generated.
    EXPECT_EQ(triangles(surface), (std::vector<uint32_t>{0, 1, 2}));
    // No NORMAL anywhere: computed.
    EXPECT_NEAR(floatsOf(object->geometry, "VTXNormals")[2], 1.0f, 1e-5f);
}

TEST_F(MeshImportTest, GltfPrimitivesOfOneMaterialShareASurface)
{
    GltfBuilder b;
    const int p0 = b.Positions(kTriangle);
    // The second primitive has four vertices with normals and six indices. The first has three
    // vertices with colours and texture coordinates but no normals.
    const int p1 = b.Positions({0, 0, 1, 1, 0, 1, 0, 1, 1, 1, 1, 1});
    const int n1 = b.Accessor(std::vector<float>{0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1}, 5126, "VEC3", 4);
    const int i0 = b.Indices({0, 1, 2});
    const int i1 = b.Indices({0, 1, 2, 1, 3, 2});
    const int colours = b.Accessor(std::vector<float>{0.1f, 0.2f, 0.3f, 1, 0.4f, 0.5f, 0.6f, 1, 0.7f, 0.8f, 0.9f, 1},
                                   5126, "VEC4", 3);
    const int uv = b.Accessor(std::vector<float>{0.5f, 0.25f, 1, 0, 0, 1}, 5126, "VEC2", 3);
    b.doc["materials"] = {{{"name", "stone"}}};
    b.doc["meshes"] = {
        {{"name", "wall"},
         {"primitives",
          {{{"attributes", {{"POSITION", p0}, {"COLOR_0", colours}, {"TEXCOORD_0", uv}}}, {"indices", i0}, {"material", 0}},
           {{"attributes", {{"POSITION", p1}, {"NORMAL", n1}}}, {"indices", i1}, {"material", 0}}}}}};
    const Geometry* g = importedGeometry("wall.gltf", b.Text(), "wall.gltf/mesh/0/wall");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->surfaces.size(), 1u);
    EXPECT_EQ(g->surfaces[0]->name, "stone");
    // The second primitive's indices {0,1,2,1,3,2} are shifted by the first primitive's 3
    // vertices, giving {3,4,5,4,6,5}.
    EXPECT_EQ(triangles(g->surfaces[0]), (std::vector<uint32_t>{0, 1, 2, 3, 4, 5, 4, 6, 5}));
    // Colours from COLOR_0 (white where a primitive has none), texture coordinates from TEXCOORD_0.
    const float* albedo = floatsOf(g, "VTXAlbedo");
    ASSERT_NE(albedo, nullptr);
    // Vertex 1's green is 0.5, from the second RGBA colour (0.4, 0.5, 0.6, 1); only three channels
    // per vertex are kept. Vertex 4 belongs to the primitive without COLOR_0 and reads white.
    EXPECT_FLOAT_EQ(albedo[3 * 1 + 1], 0.5f);
    EXPECT_FLOAT_EQ(albedo[3 * 4 + 0], 1.0f);
    EXPECT_FLOAT_EQ(floatsOf(g, "VTXUV0")[0], 0.5f);
    // NORMAL on one primitive only: nothing is computed, the other keeps zeros.
    const float* normals = floatsOf(g, "VTXNormals");
    // Vertex 0 of the first primitive has a zero normal. Vertex 3, the first of the second
    // primitive, has the normal z = 1 from the file.
    EXPECT_EQ(normals[2], 0.0f);
    EXPECT_EQ(normals[3 * 3 + 2], 1.0f);
}

// A surface takes only its name from the file's material: white (alpha 0), not emissive, and the default roughness
// and metalness, whether the material gives its factors or leaves them out (the parser then reads 1 and 1).
TEST_F(MeshImportTest, GltfSurfacesTakeOnlyTheirNamesFromTheMaterials)
{
    GltfBuilder b;
    const int p = b.Positions(kTriangle);
    b.doc["materials"] = {
        {{"name", "bare"}},
        {{"name", "brass"},
         {"pbrMetallicRoughness",
          {{"baseColorFactor", {0.8, 0.6, 0.2, 0.4}}, {"metallicFactor", 0.9}, {"roughnessFactor", 0.15}}},
         {"emissiveFactor", {0.3, 0.2, 0.1}}},
    };
    // Three primitives, in the order brass, bare and no material. Each yields a surface of its
    // own, in that order.
    b.doc["meshes"] = {{{"name", "lamp"},
                        {"primitives",
                         {{{"attributes", {{"POSITION", p}}}, {"material", 1}},
                          {{"attributes", {{"POSITION", p}}}, {"material", 0}},
                          {{"attributes", {{"POSITION", p}}}}}}}};
    const Geometry* g = importedGeometry("lamp.gltf", b.Text(), "lamp.gltf/mesh/0/lamp");
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->surfaces.size(), 3u);
    const char* names[] = {"brass", "bare", "<unnamed>"};
    for (size_t s = 0; s < 3; ++s) {
        const GeometrySurface* surface = g->surfaces[s];
        SCOPED_TRACE(surface->name);
        EXPECT_EQ(surface->name, names[s]);
        // The base colour, metallic, roughness and emissive factors given for brass are not used.
        // Every surface gets the same white with alpha 0, zero emissive, roughness 0.5 and
        // metalness 0.
        EXPECT_EQ(std::vector<float>(surface->color, surface->color + 4), (std::vector<float>{1, 1, 1, 0}));
        EXPECT_EQ(std::vector<float>(surface->emissive, surface->emissive + 4), (std::vector<float>{0, 0, 0, 0}));
        EXPECT_EQ(surface->roughness, 0.5f);
        EXPECT_EQ(surface->metalness, 0.0f);
        EXPECT_EQ(surface->transparency, 0.0f);
    }
}

TEST_F(MeshImportTest, GltfSkinnedMeshPacksJointsAndWeightsAndKeepsTheBindPose)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    // Each vertex names four joints: vertex 0 uses joints 0 and 1 with weights 0.25 and 0.75.
    // Vertex 1 uses joint 1 with weight 1.
    const int joints = b.Accessor(std::vector<uint8_t>{0, 1, 0, 0, 1, 0, 0, 0, 1, 1, 1, 1}, 5121, "VEC4", 3);
    const int weights =
        b.Accessor(std::vector<float>{0.25f, 0.75f, 0, 0, 1, 0, 0, 0, 0.5f, 0.5f, 0, 0}, 5126, "VEC4", 3);
    // Two inverse-bind matrices: identity, and one whose element 13 is −2.
    const int ibm = b.Accessor(std::vector<float>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1,
                                                  1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, -2, 0, 1},
                               5126, "MAT4", 2);
    b.doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", pos}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}}}}}}};
    // Node 0 carries the mesh and the skin. Node 1 is the parent of node 2, and nodes 1 and 2 are
    // the skin's joints.
    b.doc["nodes"] = {{{"mesh", 0}, {"skin", 0}}, {{"children", {2}}}, {{"translation", {0, 2, 0}}}};
    b.doc["skins"] = {{{"joints", {1, 2}}, {"inverseBindMatrices", ibm}}};
    write("skinned.gltf", b.Text());
    std::string log = captureLog([&] { ASSERT_TRUE(graph_load_scene_resources("skinned.gltf")); });
    // One "Loading joint" line per joint, and neither joint has a name.
    EXPECT_EQ(testutil::countOf(log, "  Loading joint:<unnamed>"), 2u);
    auto* record = resourceCast<FileResource>(
        store_.get_by_name_type("skinned.gltf/mesh/0/<unnamed>", ResourceType::Object), ResourceType::Object);
    ASSERT_TRUE(record && record->GetObject());
    const Object* object = record->GetObject();
    const Geometry* g = object->geometry;
    const BufferObject* bones = g->FindAttributeBuffer("VTXBonesWeights");
    ASSERT_NE(bones, nullptr);
    const auto* packed = reinterpret_cast<const uint16_t*>(bones->hostCopy);
    const std::vector<uint16_t> first(packed, packed + 8);
    // Each vertex takes eight uint16 values alternating joint index and weight, with the weight
    // scaled by 65535 and truncated. 0.25 × 65535 = 16383.75 becomes 16383, and 0.75 gives 49151.
    EXPECT_EQ(first, (std::vector<uint16_t>{0, 16383, 1, 49151, 0, 0, 0, 0}));
    // Vertex 1's first weight, 1.0, becomes 65535.
    EXPECT_EQ(packed[8 + 1], 65535);
    // The bind-pose positions are kept unchanged in a separate copy of the coordinates.
    const std::vector<float> copy(floatsOf(g, "VTXCoordsCopy"), floatsOf(g, "VTXCoordsCopy") + 9);
    EXPECT_EQ(copy, kTriangle);
    ASSERT_NE(object->rig, nullptr);
    ASSERT_EQ(object->rig->skins.size(), 1u);
    const Skin& skin = *object->rig->skins[0];
    EXPECT_EQ(skin.name, " <unnamned>");
    ASSERT_EQ(skin.inverseBindMatrices.size(), 2u);
    // Element 13 of the file's matrix (column 3, row 1) ends up at element 7 (row 1, column 3).
    EXPECT_EQ(skin.inverseBindMatrices[1].m[7], -2.0f); // columns turned into rows
    // Nodes 0 and 1 have no parent, so both are roots. Node 2 is a child of node 1.
    EXPECT_EQ(object->rig->roots.size(), 2u);
}

// An inverse-bind accessor without a buffer view holds zeros; as matrices those would pull every skinned vertex to
// the origin, so the joints keep identity ones.
TEST_F(MeshImportTest, GltfInverseBindMatricesWithoutABufferViewAreIdentity)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    const int joints = b.Accessor(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5121, "VEC4", 3);
    const int weights = b.Accessor(std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}, 5126, "VEC4", 3);
    // The accessor has no bufferView, so the file supplies no matrix data for it.
    b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 1}, {"type", "MAT4"}});
    const int ibm = int(b.doc["accessors"].size() - 1);
    b.doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", pos}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}}}}}}};
    b.doc["nodes"] = {{{"mesh", 0}, {"skin", 0}}, {{"translation", {0, 2, 0}}}};
    b.doc["skins"] = {{{"joints", {1}}, {"inverseBindMatrices", ibm}}};
    write("viewless.gltf", b.Text());
    ASSERT_TRUE(graph_load_scene_resources("viewless.gltf"));
    auto* record = resourceCast<FileResource>(
        store_.get_by_name_type("viewless.gltf/mesh/0/<unnamed>", ResourceType::Object), ResourceType::Object);
    ASSERT_TRUE(record && record->GetObject() && record->GetObject()->rig);
    const AnimationRig& rig = *record->GetObject()->rig;
    ASSERT_EQ(rig.skins.size(), 1u);
    ASSERT_EQ(rig.skins[0]->inverseBindMatrices.size(), 1u);
    const Matrix identity;
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(rig.skins[0]->inverseBindMatrices[0].m[i], identity.m[i]) << i;
}

TEST(GltfNodeRotation, EulerExtractionRoundTripsTheQuaternion)
{
    const float quaternions[][4] = {
        {0, 0, 0, 1},
        {0.3826834f, 0, 0, 0.9238795f},       // 45 degrees about x
        {0, 0.7071068f, 0, 0.7071068f},       // 90 about y
        {0, 0, 0.2588190f, 0.9659258f},       // 30 about z
        {0.1f, 0.2f, 0.3f, 0.9273618f},       // mixed
        {-0.4f, 0.3f, -0.2f, 0.8426150f},     // mixed, negative
    };
    // Each quaternion is turned into a matrix, then into Euler degrees, then back into a matrix.
    // The matrices are compared rather than the angles, so any Euler triple that gives the same
    // rotation passes. The mixed quaternions have w chosen to make them unit length, e.g. √(1 −
    // 0.14) ≈ 0.9273618.
    for (const auto& q : quaternions) {
        const Matrix r = matrixFromQuaternion(q[0], q[1], q[2], q[3]);
        const Vector3 e = eulerDegreesFromRotation(r);
        const Matrix back = Matrix::FromEulerDegrees(e.x, e.y, e.z);
        for (int i = 0; i < 16; ++i)
            EXPECT_NEAR(back.m[i], r.m[i], 1e-4f) << "element " << i << " of " << q[0] << "," << q[1] << "," << q[2];
    }
}

// ---- hostile glTF ----

struct HostileCase {
    const char* name;
    std::function<void(GltfBuilder&)> damage;
    int expected;
};

TEST_F(MeshImportTest, HostileGltfFilesAreRefusedWithNothingRegistered)
{
    // Builds a valid indexed triangle in one node and one scene, so each damage has something to
    // break. Accessor 0 and view 0 hold positions; accessor 1 and view 1 hold indices.
    auto plain = [](GltfBuilder& b) {
        const int pos = b.Positions(kTriangle);
        const int idx = b.Indices({0, 1, 2});
        b.doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", pos}}}, {"indices", idx}}}}}};
        b.doc["nodes"] = {{{"mesh", 0}}};
        b.doc["scenes"] = {{{"nodes", {0}}}};
    };
    // In order: views and accessors reaching past their data; a count of four billion; an index
    // beyond the vertices; attributes of different lengths; references to accessors, meshes,
    // children, joints or samplers that do not exist; node cycles; a stride smaller than the data;
    // and sizes that become huge only once zero-filled or shared.
    const HostileCase cases[] = {
        {"view past buffer", [](GltfBuilder& b) { b.doc["bufferViews"][0]["byteLength"] = 4000; }, 4},
        {"view offset past buffer", [](GltfBuilder& b) { b.doc["bufferViews"][0]["byteOffset"] = 1u << 30; }, 4},
        {"accessor past view", [](GltfBuilder& b) { b.doc["accessors"][0]["byteOffset"] = 8; }, 4},
        {"huge count", [](GltfBuilder& b) { b.doc["accessors"][0]["count"] = 4000000000u; }, 4},
        {"index past vertices", [](GltfBuilder& b) {
             // Overwrites a byte of the second uint16 index, making it at least 9 while the
             // triangle has 3 vertices.
             b.bin[b.doc["bufferViews"][1]["byteOffset"].get<size_t>() + 2] = 9;
         }, 4},
        {"unequal attribute counts", [](GltfBuilder& b) {
             // NORMAL has 2 elements while POSITION has 3.
             const int n = b.Accessor(std::vector<float>{0, 0, 1, 0, 0, 1}, 5126, "VEC3", 2);
             b.doc["meshes"][0]["primitives"][0]["attributes"]["NORMAL"] = n;
         }, 4},
        {"missing accessor", [](GltfBuilder& b) { b.doc["meshes"][0]["primitives"][0]["indices"] = 7; }, 4},
        {"missing mesh", [](GltfBuilder& b) { b.doc["nodes"][0]["mesh"] = 3; }, 4},
        {"node cycle", [](GltfBuilder& b) {
             b.doc["nodes"] = {{{"children", {1}}}, {{"children", {0}}}};
         }, 4},
        {"node is its own child", [](GltfBuilder& b) { b.doc["nodes"][0]["children"] = {0}; }, 4},
        {"child out of range", [](GltfBuilder& b) { b.doc["nodes"][0]["children"] = {5}; }, 4},
        {"skin joint missing", [](GltfBuilder& b) { b.doc["skins"] = {{{"joints", {4}}}}; }, 4},
        {"animation sampler missing", [](GltfBuilder& b) {
             const int t = b.Accessor(std::vector<float>{0, 1}, 5126, "SCALAR", 2);
             b.doc["animations"] = {{{"samplers", {{{"input", t}, {"output", t}}}},
                                     {"channels", {{{"sampler", 2}, {"target", {{"node", 0}, {"path", "scale"}}}}}}}};
         }, 4},
        {"too few animation values", [](GltfBuilder& b) {
             const int t = b.Accessor(std::vector<float>{0, 1, 2}, 5126, "SCALAR", 3);
             const int v = b.Accessor(std::vector<float>{0, 0, 0}, 5126, "VEC3", 1);
             b.doc["animations"] = {{{"samplers", {{{"input", t}, {"output", v}}}},
                                     {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "scale"}}}}}}}};
         }, 4},
        {"bad stride", [](GltfBuilder& b) { b.doc["bufferViews"][0]["byteStride"] = 2; }, 4},
        {"zero-filled accessor of two million elements", [](GltfBuilder& b) {
             // Without a bufferView the accessor's data is all zeros, but it still claims 2000000
             // positions. Dropping the indices makes every claimed vertex count.
             b.doc["accessors"][0].erase("bufferView");
             b.doc["accessors"][0]["count"] = 2000000;
             b.doc["meshes"][0]["primitives"][0].erase("indices");
         }, 4},
        {"one accessor shared by 256 primitives", [](GltfBuilder& b) {
             // One accessor of 20000 positions is shared by all 256 primitives, for 256 × 20000 =
             // 5120000 vertices in all.
             const int big = b.Positions(std::vector<float>(3 * 20000, 0.5f));
             json primitive = {{"attributes", {{"POSITION", big}}}};
             b.doc["meshes"][0]["primitives"] = json::array();
             for (int i = 0; i < 256; ++i)
                 b.doc["meshes"][0]["primitives"].push_back(primitive);
         }, 4},
        {"zero-filled animation keys", [](GltfBuilder& b) {
             // Two samplers both read the same two view-less accessors of 1000000 time keys and
             // 1000000 matrices.
             b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 1000000}, {"type", "SCALAR"}});
             b.doc["accessors"].push_back({{"componentType", 5126}, {"count", 1000000}, {"type", "MAT4"}});
             const int n = int(b.doc["accessors"].size());
             json samplers = json::array();
             for (int i = 0; i < 2; ++i)
                 samplers.push_back({{"input", n - 2}, {"output", n - 1}});
             b.doc["animations"] = {{{"samplers", samplers},
                                     {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "scale"}}}}}}}};
         }, 4},
    };
    // Each case must be refused exactly once in the log, fail to load, and leave the store empty,
    // so a refused file registers nothing.
    for (const HostileCase& c : cases) {
        GltfBuilder b;
        plain(b);
        c.damage(b);
        write("hostile.gltf", b.Text());
        int result = -1;
        const std::string log = captureLog([&] { result = gltfCheckFile("hostile.gltf"); });
        EXPECT_EQ(result, c.expected) << c.name << "\n" << log;
        EXPECT_EQ(testutil::countOf(log, "refused"), 1u) << c.name;
        EXPECT_FALSE(graph_load_scene_resources("hostile.gltf")) << c.name;
        EXPECT_TRUE(store_.resources.empty()) << c.name;
    }
}

TEST_F(MeshImportTest, UnreadableGltfFilesGiveTheirResultCodes)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    b.doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", pos}}}}}}}};
    json external = json::parse(b.Text());
    // The buffer now points at a file that does not exist.
    external["buffers"][0]["uri"] = "gone.bin";
    std::string glb = "glTF";
    glb += std::string("\x02\x00\x00\x00\x40\x00\x00\x00", 8); // length 64, but the file ends here

    struct Case {
        const char* file;
        std::string bytes;
        int expected;
    } cases[] = {
        {"broken.gltf", "{\"asset\": {\"version\": \"2.0\"", GLTF_RESULT_INVALID_JSON},
        {"missing_buffer.gltf", external.dump(), GLTF_RESULT_FILE_NOT_FOUND},
        {"short.glb", glb, GLTF_RESULT_DATA_TOO_SHORT},
        {"binary.gltf", std::string("\x89PNG\r\n\x1a\n", 8), GLTF_RESULT_UNKNOWN_FORMAT},
    };
    for (const Case& c : cases) {
        write(c.file, c.bytes);
        std::string log = captureLog([&] { EXPECT_EQ(gltfCheckFile(c.file), c.expected) << c.file; });
        // The check's log line carries the numeric result code.
        EXPECT_NE(log.find("Result: " + std::to_string(c.expected)), std::string::npos) << log;
        EXPECT_FALSE(graph_load_scene_resources(c.file));
    }
    EXPECT_EQ(gltfCheckFile("nothing_here.gltf"), GLTF_RESULT_FILE_NOT_FOUND);

    // Binary files whose chunk headers lie about their sizes.
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    const std::string json = "{\"asset\":{\"version\":\"2.0\"}}  ";
    // In the first, the header's total length fits but the JSON chunk claims 0x7FFFFFF0 bytes. In
    // the second, the header claims a total of 0xFFFFFFFF bytes. In the third, a BIN chunk header
    // claims 0x40000000 bytes and no data follows it.
    const std::string lyingGlbs[] = {
        "glTF" + u32(2) + u32(20 + uint32_t(json.size())) + u32(0x7FFFFFF0u) + "JSON" + json,
        "glTF" + u32(2) + u32(0xFFFFFFFFu) + u32(uint32_t(json.size())) + "JSON" + json,
        "glTF" + u32(2) + u32(28 + uint32_t(json.size())) + u32(uint32_t(json.size())) + "JSON" + json +
            u32(0x40000000u) + std::string("BIN\0", 4),
    };
    for (const std::string& bytes : lyingGlbs) {
        write("lying.glb", bytes);
        EXPECT_NE(gltfCheckFile("lying.glb"), GLTF_RESULT_SUCCESS);
        EXPECT_FALSE(graph_load_scene_resources("lying.glb"));
    }
    EXPECT_TRUE(store_.resources.empty());
}

// Files as a user would bring them: a .glb whose embedded buffer is empty beside a 4-byte BIN chunk (the parser
// throws on it), and a 2 KB scene whose zero-filled accessors claim 400 million vertices (4.8 GB). Each is refused
// with a line naming it, the files stay as they were, and a project that lists the scene says which one failed and
// keeps its entry.
TEST_F(MeshImportTest, HostileSceneFixturesAreRefusedNamingTheFile)
{
    struct Case {
        const char* file;
        const char* reason;
    } cases[] = {
        {"empty_buffer.glb", "the glTF parser stopped"},
        {"giant_counts.gltf", "accessor 2 has no buffer view but claims 400000000 elements"},
    };
    // The resource loaders are a global, saved here and restored at the end, since the mesh
    // loaders are installed only for this test.
    const ResourceLoaders savedLoaders = resourceLoaders;
    meshInstallResourceLoaders();
    for (const Case& c : cases) {
        const std::string fixture = testutil::readFile(std::string(TEST_DATA_DIR) + "hostile/" + c.file);
        ASSERT_FALSE(fixture.empty()) << c.file;
        write(std::string("scenes/") + c.file, fixture);
        std::string log = captureLog([&] { EXPECT_FALSE(graph_load_scene_resources(std::string("scenes/") + c.file)); });
        EXPECT_NE(log.find(std::string("glTF <scenes/") + c.file + "> refused: "), std::string::npos) << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << log;
        EXPECT_TRUE(store_.resources.empty()) << c.file;

        // A resources file that lists the scene for loading at startup.
        const json project = {{"scene_uri_resources", {{{"name", c.file}, {"path", std::string("scenes/") + c.file},
                                           {"load_on_startup", true}}}}};
        write("resources.json", project.dump(4));
        ResourceManagerStorage loaded;
        currentResources = &loaded;
        // The project file still loads even though its scene fails, and the log names the scene
        // and its full path.
        log = captureLog([&] { EXPECT_TRUE(loaded.load_json("resources.json")); });
        EXPECT_NE(log.find(std::string("scene <") + c.file + "> from <" + dataPath(std::string("scenes/") + c.file) +
                           "> failed to load"),
                  std::string::npos)
            << log;
        EXPECT_TRUE(loaded.save_json("resources.json"));
        currentResources = &store_;
        // Saving writes the entry back unchanged, and the fixture on disk is untouched.
        EXPECT_EQ(json::parse(testutil::readFile(dir_.path() / "resources.json")), project) << c.file;
        EXPECT_EQ(testutil::readFile(dir_.path() / "scenes" / c.file), fixture) << c.file;
    }
    resourceLoaders = savedLoaders;
}

// Parts of a file that load without them say what was left out: a morph-weight channel and weights that are not
// four weights (the primitive is then not skinned, rather than weighted by zeros).
TEST_F(MeshImportTest, SkippedAnimationChannelsAndInvalidWeightsAreNamed)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    const int joints = b.Accessor(std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 5121, "VEC4", 3);
    // WEIGHTS_0 is one float per vertex instead of four, so the primitive is left unskinned rather
    // than weighted by zeros.
    const int weights = b.Accessor(std::vector<float>{1, 1, 1}, 5126, "SCALAR", 3);
    const int times = b.Accessor(std::vector<float>{0, 1}, 5126, "SCALAR", 2);
    const int values = b.Accessor(std::vector<float>{1, 1, 1, 2, 2, 2}, 5126, "VEC3", 2);
    b.doc["meshes"] = {{{"name", "body"},
                        {"primitives", {{{"attributes", {{"POSITION", pos}, {"JOINTS_0", joints}, {"WEIGHTS_0", weights}}}}}}}};
    b.doc["nodes"] = {{{"mesh", 0}, {"skin", 0}}, {{"name", "bone"}}};
    b.doc["skins"] = {{{"joints", {1}}}};
    // Three channels: node 0's morph weights, which are skipped with a log line; a channel naming
    // no node; and node 1's scale.
    b.doc["animations"] = {{{"name", "wave"},
                            {"samplers", {{{"input", times}, {"output", values}}}},
                            {"channels", {{{"sampler", 0}, {"target", {{"node", 0}, {"path", "weights"}}}},
                                          {{"sampler", 0}, {"target", {{"path", "scale"}}}},
                                          {{"sampler", 0}, {"target", {{"node", 1}, {"path", "scale"}}}}}}}};
    write("skipped.gltf", b.Text());
    const std::string log = captureLog([&] { ASSERT_TRUE(graph_load_scene_resources("skipped.gltf")); });
    EXPECT_NE(log.find("glTF <skipped.gltf>: mesh <body>: accessor 2 (WEIGHTS_0) is not valid joints or weights "
                       "data; the primitive is not skinned"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("glTF <skipped.gltf>: animation <wave>: a channel of path \"weights\" is skipped"),
              std::string::npos)
        << log;
    const Object* object = storedMesh("skipped.gltf/mesh/0/body");
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->geometry->FindAttributeBuffer("VTXBonesWeights"), nullptr);
    ASSERT_EQ(object->rig->animations.size(), 1u);
    // Only the channel targeting node 1's scale survives. The channel without a node is dropped
    // too.
    EXPECT_EQ(object->rig->animations[0]->channels.size(), 1u);
}

TEST_F(MeshImportTest, ExternalBufferAndBinaryFilesLoad)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    b.doc["meshes"] = {{{"name", "tri"}, {"primitives", {{{"attributes", {{"POSITION", pos}}}}}}}};
    json external = json::parse(b.Text());
    external["buffers"][0]["uri"] = "tri.bin";
    write("ext/tri.gltf", external.dump());
    // The external buffer file holds the same bytes that were embedded before.
    write("ext/tri.bin", std::string(b.bin.begin(), b.bin.end()));
    ASSERT_TRUE(graph_load_scene_resources("ext/tri.gltf"));
    EXPECT_NE(store_.get_by_name_type("tri.gltf/mesh/0/tri", ResourceType::Object), nullptr);

    // The same as .glb: header, JSON chunk, BIN chunk.
    json inner = json::parse(b.Text());
    // In the binary form the buffer has no uri and reads the BIN chunk instead.
    inner["buffers"][0].erase("uri");
    std::string text = inner.dump();
    // JSON chunk data is padded with spaces and BIN data with zeros, each to a multiple of four
    // bytes.
    while (text.size() % 4)
        text += ' ';
    std::vector<uint8_t> binChunk = b.bin;
    while (binChunk.size() % 4)
        binChunk.push_back(0);
    auto u32 = [](uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // The total length is the 12-byte header plus two 8-byte chunk headers plus both padded
    // chunks.
    std::string glb = "glTF" + u32(2) + u32(uint32_t(12 + 8 + text.size() + 8 + binChunk.size()));
    glb += u32(uint32_t(text.size())) + "JSON" + text;
    glb += u32(uint32_t(binChunk.size())) + std::string("BIN\0", 4) + std::string(binChunk.begin(), binChunk.end());
    write("bin/tri.glb", glb);
    ASSERT_TRUE(graph_load_scene_resources("bin/tri.glb"));
    EXPECT_NE(store_.get_by_name_type("tri.glb/mesh/0/tri", ResourceType::Object), nullptr);
}

TEST_F(MeshImportTest, GltfImagesAreDecodedByTheEnginesPngReader)
{
    GltfBuilder b;
    const int pos = b.Positions(kTriangle);
    b.doc["meshes"] = {{{"primitives", {{{"attributes", {{"POSITION", pos}}}}}}}};
    // Image 0 inside the buffer, image 1 a file beside the glTF file, image 2 a file that is missing.
    const std::string png = testutil::solidPngRgba(4, 2, 90);
    // The PNG starts on a four-byte boundary as view 1. View 0 holds the positions.
    while (b.bin.size() % 4)
        b.bin.push_back(0);
    const size_t offset = b.bin.size();
    b.bin.insert(b.bin.end(), png.begin(), png.end());
    b.doc["bufferViews"].push_back({{"buffer", 0}, {"byteOffset", offset}, {"byteLength", png.size()}});
    b.doc["images"] = {{{"name", "inside"}, {"bufferView", 1}, {"mimeType", "image/png"}},
                       {{"name", "beside"}, {"uri", "beside.png"}},
                       {{"name", "gone"}, {"uri", "gone.png"}}};
    write("pics/pics.gltf", b.Text());
    write("pics/beside.png", testutil::solidPngRgba(2, 8, 30));
    ASSERT_TRUE(graph_load_scene_resources("pics/pics.gltf"));
    struct Case {
        const char* name;
        int width, height; // 0: no texture
    } cases[] = {{"pics.gltf/images/0/inside", 4, 2}, {"pics.gltf/images/1/beside", 2, 8}, {"pics.gltf/images/2/gone", 0, 0}};
    for (const Case& c : cases) {
        auto* record = resourceCast<FileResource>(store_.get_by_name_type(c.name, ResourceType::Texture),
                                                  ResourceType::Texture);
        ASSERT_NE(record, nullptr) << c.name;
        Texture* texture = record->GetTexture();
        if (c.width == 0) {
            EXPECT_EQ(texture, nullptr) << c.name;
            continue;
        }
        ASSERT_NE(texture, nullptr) << c.name;
        EXPECT_EQ(texture->images[0]->width, c.width);
        EXPECT_EQ(texture->images[0]->height, c.height);
        EXPECT_NE(texture->glId, 0u);
    }
    // A second import reuses the textures and says so.
    const Texture* first = static_cast<FileResource*>(store_.get_by_name("pics.gltf/images/0/inside"))->GetTexture();
    // The reimport keeps the already-loaded texture object and logs that it was skipped.
    const std::string log = captureLog([&] { ASSERT_TRUE(graph_load_scene_resources("pics/pics.gltf")); });
    EXPECT_NE(log.find("Texture pics.gltf/images/0/inside was already loaded. Skipping"), std::string::npos);
    EXPECT_EQ(static_cast<FileResource*>(store_.get_by_name("pics.gltf/images/0/inside"))->GetTexture(), first);
}

TEST_F(MeshImportTest, ShippedWalkerHasASkinAndAnAnimation)
{
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    ASSERT_TRUE(graph_load_scene_resources("models/walker/walker.gltf"));
    auto* record = resourceCast<FileResource>(
        store_.get_by_name_type("walker.gltf/mesh/0/tube", ResourceType::Object), ResourceType::Object);
    ASSERT_TRUE(record && record->GetObject() && record->GetObject()->rig);
    const AnimationRig& rig = *record->GetObject()->rig;
    EXPECT_EQ(rig.skins.size(), 1u);
    ASSERT_EQ(rig.animations.size(), 1u);
    // The shipped walker's single animation lasts 2 seconds.
    EXPECT_FLOAT_EQ(rig.animations[0]->duration, 2.0f);
    EXPECT_NE(record->GetObject()->geometry->FindAttributeBuffer("VTXBonesWeights"), nullptr);
}

} // namespace
