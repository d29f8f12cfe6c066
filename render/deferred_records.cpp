/*
 * Packs the frame's lights and materials into GPU storage buffers, and binds the textures that the
 * lighting and material shaders sample through sampler arrays. deferredUpdateLights picks the
 * lights to draw and writes one record per light into the light buffer's host copy, adding six
 * face records for a point light with shadow faces. It gives each shadow map a number from one
 * running counter and then uploads the buffer. deferredBindLightSamplers reads those records back
 * by index, so it only matches the lights after the update of the same frame. Materials gather in
 * materialTable through materialTableAppend. deferredUpdateMaterials sorts their textures into
 * keys, numbers them and uploads the rows, and deferredBindMaterialTextures binds the textures in
 * that same key order. Warnings are throttled so that a cause that lasts is logged once.
 */
#include "render/deferred_records.h"

#include "app/log.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_texture.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/render_graph.h"
#include "render/scene.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <tuple>

using namespace gl;

// The frame's lights in record order: entry i belongs to record i of the light buffer, which is
// how the binders find each light's shadow-map and projector indices.
std::vector<Light*> frameLights;

// Rows a frame's renderers fill; deferredUpdateMaterials uploads the first materialCount of them.
MaterialProperties materialTable[kMaterialTableSize];
// Is -1 before the first reset, so the first append uses row 0. After resetMaterialTable it is 1,
// so appends start at row 1.
int materialCount = -1;
// Each texture the current rows use, once per sRGB choice, in key order;
// deferredBindMaterialTextures binds them to consecutive elements in this order.
std::set<MaterialTextureKey> materialTextureKeys;
// Maps a key to its position in materialTextureKeys, which is the material_textures element the
// shader indexes; a null texture maps to -1.
std::map<MaterialTextureKey, int> materialTextureIndex;

namespace {

// Made on first bind, with trilinear filtering and 4x anisotropy, for textures that have a mip
// chain.
GLuint materialTextureSampler = 0;
// For textures of one level (generated ones): no mip filtering, and no anisotropic filtering, which without a mip
// chain gains little and on llvmpipe makes a textured surface several times slower to draw.
GLuint materialSingleLevelSampler = 0;
// 1 x 1 depth 1.0: stands in for a shadow map nobody drew, so the lookup finds nothing in front.
GLuint noShadowTexture = 0;
// Keeps the table-full warning to once between resets.
bool tableFullReported = false;

// The light warnings hold every frame their cause lasts: each is said once, and again when what it says changes
// or after an update without it.
class RepeatedWarnings {
public:
    // Called at the start of each update; only keys said after this call survive End.
    void Begin() { seen_.clear(); }
    // True when the text under this key is new since the last update that had the key.
    bool Say(const std::string& key, const std::string& text)
    {
        // Marking the key seen before the comparison keeps even an unchanged warning alive through
        // End.
        seen_.insert(key);
        // The first Say of a key stores its text and reports it. Later calls report only when the
        // text differs, for example "3 more lights" then "4 more lights".
        auto [it, added] = said_.try_emplace(key, text);
        if (!added && it->second == text)
            return false;
        it->second = text;
        return true;
    }
    // Forgets all texts, so every warning is said again the next time its cause appears.
    void Clear()
    {
        said_.clear();
        seen_.clear();
    }
    // Drops each text whose key went unsaid this update. A warning that stops for a frame and then
    // comes back is therefore logged again, even with the same text.
    void End()
    {
        for (auto it = said_.begin(); it != said_.end();)
            it = seen_.count(it->first) ? std::next(it) : said_.erase(it);
    }

private:
    std::map<std::string, std::string> said_;
    std::set<std::string> seen_;
};
// Holds the light warnings raised by deferredUpdateLights.
RepeatedWarnings lightWarnings;
// Programs whose sampler arrays are shorter than the frame's indices, by program and array: said once each.
std::map<std::string, std::string> bindWarnings;

// Logs only when Say reports new text for the key.
void warnOnChange(RepeatedWarnings& warnings, const std::string& key, const std::string& text)
{
    if (warnings.Say(key, text))
        LOG_WARNING("%s", text.c_str());
}

// Once per program and array, and again when the text changes.
void warnBind(const ShaderProgram* program, const char* array, const std::string& text)
{
    // The key joins the program's serial and the array name. A new entry starts as an empty
    // string, so the first non-empty text is always logged.
    std::string& said = bindWarnings[fmt::format("{0} {1}", program->serial, array)];
    if (said == text)
        return;
    said = text;
    LOG_WARNING("%s", text.c_str());
}

// Runs the renderer's init on first use. The result is null when the buffer still does not exist,
// and callers then write nothing.
LightProperties* lightRecords()
{
    if (!deferredRenderer.lightPropertiesBuffer)
        deferredRenderInit();
    BufferObject* buffer = deferredRenderer.lightPropertiesBuffer;
    return buffer ? reinterpret_cast<LightProperties*>(buffer->hostCopy) : nullptr;
}

void copyMatrix(Matrix& out, const Matrix& in)
{
    std::memcpy(out.m, in.m, sizeof out.m);
}

// Everything of the record but the shadow-map indices.
void packLight(const Light* light, LightProperties& r)
{
    // Zeroing first means unused cascades, split distances, projector and face indices read as
    // zero for lights that never set them.
    std::memset(static_cast<void*>(&r), 0, sizeof r); // every byte zero, matrices included
    // The world matrix is read by rows: elements 3, 7 and 11 give the position, and the columns 0,
    // 1 and 2 give the x, y and z axes.
    const float* w = light->world.m;
    switch (light->lightType) {
    case LIGHT_TYPE_DIRECTIONAL: r.flags |= LIGHT_FLAG_DIRECTIONAL; break;
    case LIGHT_TYPE_SPOT:
        r.flags |= LIGHT_FLAG_SPOT;
        if (light->volumetric)
            r.flags |= LIGHT_FLAG_VOLUMETRIC;
        break;
    case LIGHT_TYPE_POINT: r.flags |= LIGHT_FLAG_POINT; break;
    default: break;
    }
    if (light->castsShadows)
        r.flags |= LIGHT_FLAG_CASTS_SHADOWS;
    if (light->area)
        r.flags |= LIGHT_FLAG_AREA;

    copyMatrix(r.view, light->view);
    // Only a light with more than one cascade fills every cascade slot; any other fills slot 0 and
    // leaves the rest zero.
    const int matrices = light->cascadeCount > 1 ? LIGHT_MAX_CASCADES : 1;
    for (int i = 0; i < matrices; ++i) {
        copyMatrix(r.shadowProjection[i], light->shadowMatrices[i]);
        // Each cascade gets its own view times shadow-projection product, next to the projection
        // alone.
        light->view.MultiplyTo(light->shadowMatrices[i], r.shadowViewProjection[i]);
    }

    std::memcpy(r.color, light->color, sizeof r.color);
    const Vector3 direction = Vector3{w[2], w[6], w[10]}.Normalized();
    r.direction[0] = direction.x;
    r.direction[1] = direction.y;
    r.direction[2] = direction.z;
    r.position[0] = w[3];
    r.position[1] = w[7];
    r.position[2] = w[11];
    r.axisY[0] = w[1];
    r.axisY[1] = w[5];
    r.axisY[2] = w[9];
    r.axisX[0] = w[0];
    r.axisX[1] = w[4];
    r.axisX[2] = w[8];
    r.dimensions[0] = light->dimensions[0];
    r.dimensions[1] = light->dimensions[1];
    r.intensity = light->intensity;
    r.range = light->farPlane;
    // A point light uses 90 degrees, the width of one cube face. For example, 90 gives cos(45°) ≈
    // 0.707, and a 60-degree spot gives cos(30°) ≈ 0.866.
    const float fov = light->lightType == LIGHT_TYPE_POINT ? 90.0f : light->fov;
    r.cosHalfFov = std::cos(fov / 180.0f * float(M_PI) * 0.5f);
    r.roughnessModifier = light->roughnessModifier;
    r.area = light->area ? 1 : 0;
}

// True only for a point light whose face lights all exist; one null face means no face records.
bool hasShadowFaces(const Light* light)
{
    if (light->lightType != LIGHT_TYPE_POINT)
        return false;
    return std::all_of(std::begin(light->faceLights), std::end(light->faceLights),
                       [](const Light* face) { return face != nullptr; });
}

// The unit array of a sampler-array uniform the program uses; null when it has none.
ShaderUniform* samplerArray(ShaderProgram* program, const char* name)
{
    // The result is null when the program lacks the name, the uniform is optimized out (location
    // -1), or it has no value storage to write units into.
    const auto found = program->uniforms.find(name);
    if (found == program->uniforms.end())
        return nullptr;
    ShaderUniform* uniform = found->second;
    if (!uniform || uniform->location == -1 || !uniform->value)
        return nullptr;
    return uniform;
}

int arrayLength(const ShaderUniform* uniform)
{
    // Takes the smaller of the declared length and the number of 4-byte ints that fit the value
    // storage. For example, an arraySize of 16 with a byteSize of 32 gives 8.
    return std::min(uniform->arraySize, uniform->byteSize / 4);
}

// Writes element `index` of the unit array and binds the texture there; an index past the array is skipped,
// since its unit would belong to the next sampler uniform.
bool bindArrayElement(ShaderProgram* program, ShaderUniform* uniform, int index, GLuint texture, GLuint sampler)
{
    // An index past the array is skipped and reported as false, so callers can decide whether to
    // warn.
    if (index < 0 || index >= arrayLength(uniform))
        return false;
    auto* units = static_cast<int*>(uniform->value);
    // Elements take consecutive units from the first element's unit. A base of 5 puts index 3 on
    // unit 8.
    const int unit = units[0] + index;
    units[index] = unit;
    // The GL uniform is written only when this program is current; otherwise the value waits in
    // the uniform's storage.
    if (program == shaderCurrentProgram)
        shaderUpdateGLUniformValueArray(program, uniform, index, 1);
    glBindSampler(GLuint(unit), sampler);
    glBindTextureUnit(GLuint(unit), texture);
    return true;
}

GLuint noShadowMap()
{
    // Created on first need and kept until deferredRecordsRelease.
    if (noShadowTexture)
        return noShadowTexture;
    glCreateTextures(GL_TEXTURE_2D, 1, &noShadowTexture);
    glTextureStorage2D(noShadowTexture, 1, GL_DEPTH_COMPONENT32F, 1, 1);
    const float one = 1.0f;
    glClearTexImage(noShadowTexture, 0, GL_DEPTH_COMPONENT, GL_FLOAT, &one);
    glObjectLabel(GL_TEXTURE, noShadowTexture, -1, "NoShadowMap");
    return noShadowTexture;
}

GLuint shadowMapTexture(const Light* light, int cascade)
{
    const Framebuffer* framebuffer = light->shadowFramebuffers[cascade];
    const Texture* depth = framebuffer ? framebuffer->slots[FB_ATTACHMENT_DEPTH].texture : nullptr;
    // Falls back to the depth-1.0 texture when the light has no framebuffer for that cascade, no
    // depth attachment, or no GL texture yet.
    return depth && depth->glId ? depth->glId : noShadowMap();
}

void bindShadowMaps(ShaderProgram* program, ShaderUniform* uniform, GLuint sampler, const char* what)
{
    const int length = arrayLength(uniform);
    // Every element holds a depth texture, so no lookup meets an empty unit.
    for (int k = 0; k < length; ++k)
        bindArrayElement(program, uniform, k, noShadowMap(), sampler);
    // Shadow maps bind by the index stored in each light's record. Face records share the parent's
    // entries in frameLights, which covers point-light shadows as well.
    for (size_t i = 0; i < frameLights.size(); ++i) {
        const Light* light = frameLights[i];
        const LightProperties* record = deferredLightRecord(int(i));
        if (!light || !record || !light->castsShadows)
            continue;
        const unsigned int cascades = std::min<unsigned int>(light->cascadeCount, LIGHT_MAX_CASCADES);
        for (unsigned int c = 0; c < cascades; ++c) {
            const int k = record->shadowmapIndex[c];
            // Maps past the standard array were reported when the lights were packed.
            if (!bindArrayElement(program, uniform, k, shadowMapTexture(light, int(c)), sampler) &&
                k < kLightShadowmapSlots)
                warnBind(program, what,
                         fmt::format("Shadow map {0} of light {1} is past the {2} of {3}; not bound", k, light->name,
                                     length, what));
        }
    }
}

} // namespace

// ---- Lights ----

void deferredUpdatePointLightFaces(Light* point)
{
    // Face lights follow their point light: same near and far planes, and a world transform equal
    // to the face's local transform times the point's world. This must run before the faces are
    // packed.
    if (!point || !hasShadowFaces(point))
        return;
    for (Light* face : point->faceLights) {
        face->nearPlane = point->nearPlane;
        face->farPlane = point->farPlane;
        entSetupTransformation(face);
        face->local.MultiplyTo(point->world, face->world);
        face->view = face->world.InverseAffine();
        face->shadowMatrices[0] = face->projection;
    }
}

void deferredUpdateLights(const std::vector<Light*>& lights)
{
    // Clearing before the records check means the binders see no lights when the buffer is
    // missing.
    frameLights.clear();
    frameLights.reserve(std::min<size_t>(lights.size(), kMaxFrameLights));
    LightProperties* records = lightRecords();
    if (!records)
        return;
    // Begin and End bracket the update, so any warning not raised this frame is forgotten.
    lightWarnings.Begin();
    int counter = 0;
    size_t dropped = 0;
    // The lights with a shadow map past the sampler arrays; the shaders read those maps as unshadowed.
    std::string unboundMaps;
    const Light* lastUnbound = nullptr;
    // Returns the next shadow-map number and advances the counter. Once the counter reaches
    // kLightShadowmapSlots, it names the owning light in the unbound list, once per run of its
    // maps. With 16 slots, the 17th map is the first one named.
    const auto nextShadowMap = [&](const Light* owner) {
        if (counter >= kLightShadowmapSlots && owner != lastUnbound) {
            unboundMaps += (unboundMaps.empty() ? "" : ", ") + owner->name;
            lastUnbound = owner;
        }
        return counter++;
    };
    for (Light* light : lights) {
        if (!light)
            continue;
        const bool shadowFaces = hasShadowFaces(light);
        // A disabled light is still packed when it casts shadows or has shadow faces.
        if (!light->enabled && !light->castsShadows && !shadowFaces)
            continue;
        // Lights past the buffer's capacity are only counted, for one summary warning.
        if (frameLights.size() >= size_t(kMaxFrameLights)) {
            ++dropped;
            continue;
        }
        const int index = int(frameLights.size());
        frameLights.push_back(light);
        LightProperties& r = records[index];
        packLight(light, r);
        if (light->projector) {
            r.flags |= LIGHT_FLAG_PROJECTOR;
            // The projector index is the shadow-map counter's current value; this line does not
            // advance it.
            r.projectorIndex = counter;
            if (counter >= kLightProjectorSlots)
                warnOnChange(lightWarnings, fmt::format("projector {0}", fmt::ptr(light)),
                             fmt::format("Projector {0} of light {1} is past the {2} projector slots; not bound",
                                         counter, light->name, kLightProjectorSlots));
        }
        if (light->castsShadows) {
            // Each cascade, up to LIGHT_MAX_CASCADES, gets its own consecutive shadow-map number.
            const unsigned int cascades = std::min<unsigned int>(light->cascadeCount, LIGHT_MAX_CASCADES);
            for (unsigned int c = 0; c < cascades; ++c)
                r.shadowmapIndex[c] = nextShadowMap(light);
            if (light->lightType == LIGHT_TYPE_DIRECTIONAL)
                std::memcpy(r.splitDistances, light->splitDistances, sizeof r.splitDistances);
        }
        if (!shadowFaces)
            continue;
        // A shadow-casting point light lights like any point light; its six face lights carry its shadow.
        if (frameLights.size() + 6 > size_t(kMaxFrameLights)) {
            warnOnChange(lightWarnings, fmt::format("faces {0}", fmt::ptr(light)),
                         fmt::format("Point light {0} lights without shadow: no room for its six shadow faces in the "
                                     "light buffer",
                                     light->name));
            continue;
        }
        deferredUpdatePointLightFaces(light);
        // The faces are appended right after their point light, so a point at index 3 has its
        // faces at records 4 to 9.
        r.firstFaceRecord = index + 1;
        for (Light* face : light->faceLights) {
            LightProperties& f = records[frameLights.size()];
            frameLights.push_back(face);
            packLight(face, f);
            f.flags |= LIGHT_FLAG_SHADOW_FACE | LIGHT_FLAG_CASTS_SHADOWS;
            // Face maps count under the point light, so the unbound list names the point light
            // rather than its faces.
            f.shadowmapIndex[0] = nextShadowMap(light);
        }
    }
    if (dropped)
        warnOnChange(lightWarnings, "dropped",
                     fmt::format("Light buffer holds {0} lights: {1} more lights are left out this frame",
                                 kMaxFrameLights, dropped));
    if (counter > kLightShadowmapSlots)
        warnOnChange(lightWarnings, "shadow maps",
                     fmt::format("Lights have {0} shadow maps this frame and {1} can be bound: the maps of {2} past "
                                 "those are not bound and cast no shadow",
                                 counter, kLightShadowmapSlots, unboundMaps));
    lightWarnings.End();
    BufferObject* buffer = deferredRenderer.lightPropertiesBuffer;
    // The whole host copy is uploaded, so records past this frame's lights keep their earlier
    // contents. The buffer is non-null here because records was.
    glNamedBufferSubData(buffer->glId, 0, GLsizeiptr(buffer->size), buffer->hostCopy);
    buffer->dirty = false;
}

// Takes a scene for callers that pass one; the scene is not used.
void deferredUpdateLights(Scene*, const std::vector<Light*>& lights)
{
    deferredUpdateLights(lights);
}

// Points into the host copy, not the GPU buffer. Any index under kMaxFrameLights is answered,
// including rows this frame did not fill.
const LightProperties* deferredLightRecord(int index)
{
    const BufferObject* buffer = deferredRenderer.lightPropertiesBuffer;
    if (!buffer || index < 0 || index >= kMaxFrameLights)
        return nullptr;
    return reinterpret_cast<const LightProperties*>(buffer->hostCopy) + index;
}

// Binds projector textures first, then the comparison and plain shadow-map arrays; a program with
// none of the three arrays returns untouched.
void deferredBindLightSamplers(ShaderProgram* program)
{
    if (!program)
        return;
    ShaderUniform* projectors = samplerArray(program, "LightProjectorSampler");
    ShaderUniform* compare = samplerArray(program, "LightShadowmapCmpSamplers");
    ShaderUniform* plain = samplerArray(program, "LightShadowmapSamplers");
    if (!projectors && !compare && !plain)
        return;
    if (projectors) {
        for (size_t i = 0; i < frameLights.size(); ++i) {
            const Light* light = frameLights[i];
            const LightProperties* record = deferredLightRecord(int(i));
            // A light whose projector has no GL texture leaves its element unbound.
            if (!light || !record || !light->projector || !light->projector->glId)
                continue;
            // Indices past kLightProjectorSlots were warned about during the update, so only
            // shorter program arrays are reported here.
            if (!bindArrayElement(program, projectors, record->projectorIndex, light->projector->glId, 0) &&
                record->projectorIndex < kLightProjectorSlots)
                warnBind(program, "LightProjectorSampler",
                         fmt::format("Projector {0} of light {1} is past the {2} projector slots; not bound",
                                     record->projectorIndex, light->name, arrayLength(projectors)));
        }
    }
    if (compare)
        bindShadowMaps(program, compare, deferredRenderer.shadowCompareSampler, "LightShadowmapCmpSamplers");
    if (plain)
        bindShadowMaps(program, plain, deferredShadowPointSampler(), "LightShadowmapSamplers");
}

// ---- Materials ----

MaterialPropertiesGPU materialToGPU(const MaterialProperties& m, const int32_t textureIndices[4])
{
    MaterialPropertiesGPU g{};
    std::memcpy(g.diffuse, m.diffuse, sizeof g.diffuse);
    g.transparency = m.transparency;
    std::memcpy(g.emissive, m.emissive, sizeof g.emissive);
    g.roughness = m.roughness;
    g.reserved = m.reserved;
    g.normalFactor = m.normalFactor;
    g.emissiveFactor = m.emissiveFactor;
    g.temporalAccumulationFactor = m.temporalAccumulationFactor;
    g.triplanarMappingScale = m.triplanarMappingScale;
    g.shadowmapBias = m.shadowmapBias;
    g.metalness = m.metalness;
    // The four texture fields hold positions in material_textures, or -1 for no texture.
    g.albedoSampler = textureIndices[0];
    g.emissiveSampler = textureIndices[1];
    g.normalSampler = textureIndices[2];
    g.metallicRoughnessSampler = textureIndices[3];
    uint32_t flags = 0;
    if (m.reflective)
        flags |= MATERIAL_FLAG_REFLECTIVE;
    if (m.flagBit2)
        flags |= MATERIAL_FLAG_BIT2;
    if (m.flagBit4)
        flags |= MATERIAL_FLAG_BIT4;
    if (m.ssr)
        flags |= MATERIAL_FLAG_SSR;
    if (m.flagBit16)
        flags |= MATERIAL_FLAG_BIT16;
    // Any transparency above zero marks the material transparent.
    if (m.transparency > 0.0f)
        flags |= MATERIAL_FLAG_TRANSPARENT;
    if (m.doublesided)
        flags |= MATERIAL_FLAG_DOUBLESIDED;
    if (m.flat)
        flags |= MATERIAL_FLAG_FLAT;
    if (m.flagBit256)
        flags |= MATERIAL_FLAG_BIT256;
    if (m.flagBit512)
        flags |= MATERIAL_FLAG_BIT512;
    // Triplanar mapping is chosen by mode 1 only; every other mode leaves the flag clear.
    if (m.textureMappingMode == 1)
        flags |= MATERIAL_FLAG_TRIPLANAR;
    g.flags = flags;
    return g;
}

int materialTableAppend(const MaterialProperties& material)
{
    // With materialCount at -1, the first row written is row 0.
    const int slot = std::max(materialCount, 0);
    // A full table returns -1, and the caller draws with the defaults; the warning is logged once
    // until the next reset.
    if (slot >= kMaterialTableSize) {
        if (!tableFullReported)
            LOG_WARNING("Material table full (%d rows): further materials this frame are drawn with the defaults",
                        kMaterialTableSize);
        tableFullReported = true;
        return -1;
    }
    materialTable[slot] = material;
    materialCount = slot + 1;
    return slot;
}

void resetMaterialTable()
{
    // Row 0 is kept out of appends until the next reset.
    materialCount = 1;
    tableFullReported = false;
}

bool MaterialTextureKey::operator<(const MaterialTextureKey& other) const
{
    // Orders by texture pointer and then by sRGB, so one texture sampled both ways becomes two
    // keys and two elements.
    return std::tie(texture, srgb) < std::tie(other.texture, other.srgb);
}

void deferredUpdateMaterials()
{
    // Keys and indices are rebuilt from the current rows on every update.
    materialTextureKeys.clear();
    materialTextureIndex.clear();
    if (!deferredRenderer.materialPropertiesBuffer)
        deferredRenderInit();
    // Rows past the table are never read; the count is clamped to the table's size.
    if (materialCount > kMaterialTableSize) {
        // Renderers that wrote past the table without materialTableAppend.
        LOG_WARNING("Material count %d exceeds the %d-row table; only the first %d rows are uploaded", materialCount,
                    kMaterialTableSize, kMaterialTableSize);
        materialCount = kMaterialTableSize;
    }
    const int count = std::max(materialCount, 0);
    for (int i = 0; i < count; ++i) {
        const MaterialProperties& m = materialTable[i];
        // Only albedo keys use the sRGB view, and only when the texture has one; the other maps
        // are always keyed linear.
        if (m.albedoTexture)
            materialTextureKeys.insert({m.albedoTexture, m.albedoTexture->srgbViewId != 0});
        for (Texture* texture : {m.emissiveTexture, m.normalTexture, m.metallicRoughnessTexture})
            if (texture)
                materialTextureKeys.insert({texture, false});
    }
    // Null entries give -1. Without them, operator[] in the loop below would insert 0 for a
    // missing texture and point it at the first bound texture.
    materialTextureIndex[{nullptr, false}] = -1;
    materialTextureIndex[{nullptr, true}] = -1;
    int next = 0;
    // Numbering follows set order, the same order deferredBindMaterialTextures binds in.
    for (const MaterialTextureKey& key : materialTextureKeys)
        materialTextureIndex[key] = next++;
    BufferObject* buffer = deferredRenderer.materialPropertiesBuffer;
    // The indices are still rebuilt when there is no buffer or no row.
    if (!buffer || count == 0)
        return;

    auto* records = reinterpret_cast<MaterialPropertiesGPU*>(buffer->hostCopy);
    for (int i = 0; i < count; ++i) {
        const MaterialProperties& m = materialTable[i];
        const bool srgb = m.albedoTexture && m.albedoTexture->srgbViewId != 0;
        const int32_t indices[4] = {
            materialTextureIndex[{m.albedoTexture, srgb}],
            materialTextureIndex[{m.emissiveTexture, false}],
            materialTextureIndex[{m.normalTexture, false}],
            materialTextureIndex[{m.metallicRoughnessTexture, false}],
        };
        records[i] = materialToGPU(m, indices);
    }
    // Only the rows in use are uploaded, at kMaterialRecordSize bytes each.
    glNamedBufferSubData(buffer->glId, 0, GLsizeiptr(count) * kMaterialRecordSize, buffer->hostCopy);
}

void deferredBindMaterialTextures(ShaderProgram* program)
{
    if (!program)
        return;
    ShaderUniform* uniform = samplerArray(program, "material_textures");
    // A program that declares material_textures but does not use it is left alone.
    if (!uniform || !uniform->active)
        return;
    // Both samplers are made together on the first bind and kept until release.
    if (!materialTextureSampler) {
        materialTextureSampler =
            deferredCreateSampler(GLuint(GL_LINEAR_MIPMAP_LINEAR), GLuint(GL_LINEAR), GLuint(GL_REPEAT));
        glSamplerParameterf(materialTextureSampler, GL_TEXTURE_MAX_ANISOTROPY_EXT, 4.0f);
        materialSingleLevelSampler = deferredCreateSampler(GLuint(GL_LINEAR), GLuint(GL_LINEAR), GLuint(GL_REPEAT));
    }
    int j = 0;
    for (const MaterialTextureKey& key : materialTextureKeys) {
        const GLuint texture = key.srgb ? key.texture->srgbViewId : key.texture->glId;
        const Image* first = key.texture->images[0];
        // A texture whose first image has one level uses the sampler without mip or anisotropic
        // filtering.
        const GLuint sampler = first && first->levelCount > 1 ? materialTextureSampler : materialSingleLevelSampler;
        // Keys come in index order, so once one does not fit, none of the later ones can; the loop
        // stops there.
        if (!bindArrayElement(program, uniform, j, texture, sampler)) {
            LOG_WARNING("Material texture %d (%s) is past the %d slots of material_textures; not bound", j,
                        key.texture->name.c_str(), arrayLength(uniform));
            break;
        }
        ++j;
    }
}

void deferredInstallRenderGraphHooks()
{
    // The render graph calls these three functions through its hooks.
    renderGraphHooks.deferredRenderInit = deferredRenderInit;
    renderGraphHooks.resetMaterialTable = resetMaterialTable;
    renderGraphHooks.deferredTarget = deferredTarget;
}

namespace {
// The render graph reaches the renderer through its hooks from the first frame on.
[[maybe_unused]] const bool hooksInstalled = (deferredInstallRenderGraphHooks(), true);
} // namespace

// Clears the light and texture lists and throttled warnings, deletes the samplers and the
// no-shadow texture, and zeroes their handles so the next use creates them again. The material
// table and materialCount are left as they are.
void deferredRecordsRelease()
{
    frameLights.clear();
    lightWarnings.Clear();
    bindWarnings.clear();
    materialTextureKeys.clear();
    materialTextureIndex.clear();
    for (GLuint* sampler : {&materialTextureSampler, &materialSingleLevelSampler}) {
        if (*sampler)
            glDeleteSamplers(1, sampler);
        *sampler = 0;
    }
    if (noShadowTexture)
        glDeleteTextures(1, &noShadowTexture);
    noShadowTexture = 0;
}
