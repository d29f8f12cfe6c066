/*
 * Binds named resources to a program's blocks and texture units. Callers fill a BufferBindings or
 * TextureBindings map through the add helpers, then shaderBindBuffers and shaderBindTextures look
 * up each block and each sampler or image uniform of the program by its name. Buffer objects are
 * bound whole, while host data is copied into the frame's constant ring and bound as a range.
 * Sampler objects are made on first request for each sampler type and shared through a file-level
 * cache. The standard-name helpers enter the engine's shared buffers; a later entry with the same
 * name replaces an earlier one, so the order of the calls decides which buffer wins.
 */
#include "jni/engine/grd_shader_bindings.h"

#include "app/log.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_scene_buffers.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

using namespace gl;

namespace {

// Binds one block from its entry; false when the entry is missing or cannot be bound.
bool bindBlock(const ShaderBlock& block, const BufferBindings& bindings, GLenum target)
{
    // Blocks are matched to entries by the block's reflected name only; the binding point also
    // comes from the program's reflection, so a map can serve any program that uses the same
    // names.
    const auto found = bindings.find(block.name);
    if (found == bindings.end())
        return false;
    const BufferBinding& entry = found->second;
    if (entry.isBufferObject) {
        // shaderBindingsAddBuffer stores the pointer as given, so a null buffer can reach this
        // point; it is reported as not bound rather than dereferenced.
        const auto* buffer = static_cast<const BufferObject*>(entry.data);
        if (!buffer)
            return false;
        // A buffer object is bound whole at the block's binding point, with no offset or size.
        glBindBufferBase(target, block.binding, buffer->glId);
        return true;
    }
    // Host data goes into the frame's constant ring at a 256-byte step; the ring refuses (and logs) empty data
    // and data that would pass its end, and the block then keeps what it had.
    BufferObject* ring = nullptr;
    // An entry made by shaderBindingsAddData with size 0 fails here, because the ring refuses
    // empty data; that block stays unbound and shaderBindBuffers returns false.
    uint32_t offset = 0;
    if (!constBufferRingWrite(entry.data, entry.size, &ring, &offset))
        return false;
    // The range is exactly entry.size bytes from the ring offset. For example, 80 bytes written at
    // offset 512 bind bytes [512, 592), and the shader sees only that slice.
    glBindBufferRange(target, block.binding, ring->glId, static_cast<GLintptr>(offset),
                      static_cast<GLsizeiptr>(entry.size));
    return true;
}

// Filtering and wrap for one shared sampler object; the anisotropic ones get a fixed anisotropy of
// 4 in shaderGetSampler.
struct SamplerSetting {
    GLenum minFilter;
    GLenum magFilter;
    GLenum wrap;
    bool anisotropic;
};

// Indexed by SamplerType 1-8.
constexpr SamplerSetting kSamplerSettings[] = {
    {GL_LINEAR, GL_LINEAR, GL_REPEAT, false},
    {GL_NEAREST, GL_NEAREST, GL_REPEAT, false},
    {GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, false},
    {GL_NEAREST, GL_NEAREST, GL_CLAMP_TO_EDGE, false},
    {GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE, true},
    {GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_REPEAT, true},
    {GL_LINEAR_MIPMAP_LINEAR, GL_LINEAR, GL_CLAMP_TO_BORDER, true},
    {GL_NEAREST_MIPMAP_NEAREST, GL_NEAREST, GL_CLAMP_TO_BORDER, false},
};
constexpr int kSamplerTypes = static_cast<int>(std::size(kSamplerSettings));

// Slot n holds the sampler object of SamplerType n, so codes index it directly; slot 0 is never
// used, and 0 in a slot means that sampler is not made yet.
GLuint samplerCache[kSamplerTypes + 1] = {};

// Every standard-name helper goes through here. A null buffer therefore adds no entry and leaves
// any earlier entry under that name in place, instead of storing a null.
void addBuffer(BufferBindings& bindings, const std::string& name, BufferObject* buffer)
{
    if (buffer)
        shaderBindingsAddBuffer(bindings, name, buffer);
}

} // namespace

void shaderBindingsAddBuffer(BufferBindings& bindings, const std::string& name, BufferObject* buffer)
{
    // Assignment replaces an earlier entry of the same name; the last call wins.
    bindings[name] = BufferBinding{true, buffer, 0};
}

void shaderBindingsAddData(BufferBindings& bindings, const std::string& name, const void* data, uint32_t size)
{
    bindings[name] = BufferBinding{false, const_cast<void*>(data), size};
}

void shaderBindingsAddTexture(TextureBindings& bindings, const std::string& name, const Texture* texture,
                              int samplerType, int mipLevel)
{
    if (!texture) {
        LOG_WARNING("No texture for <%s>", name.c_str());
        return;
    }
    TextureBinding binding;
    // A texture without a first image gets imageType 0; only image bindings read it.
    binding.imageType = texture->imageCount > 0 && texture->images[0] ? texture->images[0]->type : 0;
    binding.mipLevel = mipLevel;
    binding.glTextureId = texture->glId;
    // A negative samplerType takes the texture's own. A resulting 0 makes shaderBindTextures bind
    // no sampler object, so the texture's own parameters apply.
    binding.samplerType = samplerType < 0 ? texture->samplerType : samplerType;
    bindings[name] = binding;
}

bool shaderBindBuffers(ShaderProgram* program, const BufferBindings& bindings)
{
    if (!program)
        return false;
    bool complete = true;
    // Storage blocks that reflection marks as unreferenced, and blocks that a reload dropped, are
    // skipped. They need no entry and do not make the result false.
    for (const auto& entry : program->storageBlocks) {
        const ShaderBlock& block = *entry.second;
        if (block.inProgram && block.referenced && !bindBlock(block, bindings, GL_SHADER_STORAGE_BUFFER))
            complete = false;
    }
    // Uniform blocks have no referenced check: each one still in the program needs an entry, or
    // the result is false.
    for (const auto& entry : program->uniformBlocks) {
        const ShaderBlock& block = *entry.second;
        if (block.inProgram && !bindBlock(block, bindings, GL_UNIFORM_BUFFER))
            complete = false;
    }
    return complete;
}

bool shaderBindTextures(ShaderProgram* program, const TextureBindings& bindings)
{
    if (!program)
        return false;
    bool complete = true;
    for (const auto& entry : program->uniforms) {
        ShaderUniform* uniform = entry.second;
        const bool image = uniform->type == UNIFORM_TYPE_IMAGE2D || uniform->type == UNIFORM_TYPE_IMAGE3D;
        const bool sampler = uniform->type == UNIFORM_TYPE_SAMPLER2D || uniform->type == UNIFORM_TYPE_SAMPLERCUBE ||
                             uniform->type == UNIFORM_TYPE_SAMPLER3D || uniform->type == UNIFORM_TYPE_SAMPLER2DARRAY;
        // Uniforms that are not live (location -1), that have no value storage, or that are
        // neither sampler nor image types are ignored and do not affect the result.
        if (uniform->location == -1 || !uniform->value || (!image && !sampler))
            continue;
        const auto found = bindings.find(uniform->name);
        if (found == bindings.end()) {
            complete = false;
            continue;
        }
        const TextureBinding& binding = found->second;
        // The first int of the uniform's value is its unit number, used as the image unit or the
        // texture unit.
        const int unit = static_cast<int*>(uniform->value)[0];
        if (image) {
            // Volumes, cubes and arrays (UNIFORM_TYPE_IMAGE3D) are bound with all their layers; bound as one
            // layer, the shader's writes would land in a single slice.
            const GLboolean layered = uniform->type == UNIFORM_TYPE_IMAGE3D ? GL_TRUE : GL_FALSE;
            // The image's internal format comes from the binding's imageType. Layer 0 is used only
            // when the binding is not layered, and access is always read-write.
            glBindImageTexture(static_cast<GLuint>(unit), binding.glTextureId, binding.mipLevel, layered, 0,
                               GL_READ_WRITE, txtGetInternalFormat(binding.imageType));
            continue;
        }
        // The unit number goes up only when this program is the bound one; another program
        // receives it when shaderUseProgram uploads all its uniforms.
        if (program == shaderCurrentProgram)
            shaderUpdateGLUniformValueArray(program, uniform, 0, 1);
        glBindTextureUnit(static_cast<GLuint>(unit), binding.glTextureId);
        // Binding sampler 0 detaches any sampler object from the unit, so the texture's own
        // filtering and wrap apply.
        glBindSampler(static_cast<GLuint>(unit), binding.samplerType ? shaderGetSampler(binding.samplerType) : 0);
    }
    return complete;
}

void shaderSetAttributesFromGeometry(ShaderProgram* program, Geometry* geometry)
{
    aglAssertMainThread();
    if (!program || !geometry) {
        LOG_ERROR("No program or geometry to draw with");
        return;
    }
    // A dirty vertex buffer, or a dirty index buffer on any surface, triggers a single geomUpdate
    // for the whole geometry before the vertex array is bound.
    bool dirty = std::any_of(geometry->buffers.begin(), geometry->buffers.end(),
                             [](const BufferObject* buffer) { return buffer && buffer->dirty; });
    if (!dirty)
        dirty = std::any_of(geometry->surfaces.begin(), geometry->surfaces.end(), [](const GeometrySurface* surface) {
            return surface && surface->indexBuffer && surface->indexBuffer->dirty;
        });
    if (dirty) {
        LOG_WARNING("Geometry was marked as <dirty>. Allocating GPU buffers..\\n");
        geomUpdate(geometry);
    }
    // The attribute buffers are bound to the storage or uniform blocks named after the attributes.
    // The result of shaderBindBuffers is ignored, so a block with no matching attribute keeps its
    // earlier binding.
    glBindVertexArray(geometry->vao);
    BufferBindings bindings;
    shaderBindingsAddGeometry(bindings, geometry);
    shaderBindBuffers(program, bindings);
}

GLuint shaderGetSampler(int samplerType)
{
    // Codes outside 1..8 give 0, which glBindSampler accepts to mean the texture's own state.
    if (samplerType < 1 || samplerType > kSamplerTypes)
        return 0;
    // The reference lets glGenSamplers write the new name straight into the cache slot, and later
    // calls return it. For example, type 5 reads kSamplerSettings[4]: trilinear filtering, clamp
    // to edge and anisotropy 4.
    GLuint& sampler = samplerCache[samplerType];
    if (sampler)
        return sampler;
    const SamplerSetting& setting = kSamplerSettings[samplerType - 1];
    glGenSamplers(1, &sampler);
    glSamplerParameteri(sampler, GL_TEXTURE_MIN_FILTER, static_cast<GLint>(setting.minFilter));
    glSamplerParameteri(sampler, GL_TEXTURE_MAG_FILTER, static_cast<GLint>(setting.magFilter));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_S, static_cast<GLint>(setting.wrap));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_T, static_cast<GLint>(setting.wrap));
    glSamplerParameteri(sampler, GL_TEXTURE_WRAP_R, static_cast<GLint>(setting.wrap));
    if (setting.anisotropic)
        glSamplerParameteri(sampler, GL_TEXTURE_MAX_ANISOTROPY_EXT, 4);
    return sampler;
}

// ---- Standard names ----

BufferObject* shaderBindingsLightProperties = nullptr;
BufferObject* shaderBindingsMaterialProperties = nullptr;

void shaderBindingsCreate(BufferBindings& bindings)
{
    // Clearing first drops entries left from an earlier use of the map; a null shared buffer adds
    // nothing.
    bindings.clear();
    addBuffer(bindings, "MaterialPropertiesDataBuffer", shaderBindingsMaterialProperties);
    addBuffer(bindings, "LightPropertiesBuffer", shaderBindingsLightProperties);
}

void shaderBindingsAddGeometry(BufferBindings& bindings, const Geometry* geometry)
{
    shaderBindingsAddGeometryPrefixed(bindings, geometry, "");
}

void shaderBindingsAddGeometryPrefixed(BufferBindings& bindings, const Geometry* geometry, const std::string& prefix)
{
    if (!geometry)
        return;
    // Attributes and buffers are paired by index, and the extra items of the longer list are
    // ignored. With prefix "Src", attribute "VTXCoords" is entered as "SrcVTXCoords".
    const size_t count = std::min(geometry->attributes.size(), geometry->buffers.size());
    for (size_t i = 0; i < count; ++i)
        addBuffer(bindings, prefix + geometry->attributes[i].name, geometry->buffers[i]);
}

void shaderBindingsAddModifiers(BufferBindings& bindings, const std::vector<BufferObject*>& modifiers)
{
    for (size_t i = 0; i < modifiers.size(); ++i)
        addBuffer(bindings, fmt::format("VM{0}", i), modifiers[i]);
}

void shaderBindingsAddParticles(BufferBindings& bindings, BufferObject* positions, BufferObject* states,
                                BufferObject* prefixSum)
{
    addBuffer(bindings, "ParticlePositionsData", positions);
    addBuffer(bindings, "ParticleStatesData", states);
    addBuffer(bindings, "ParticlePrefixSumData", prefixSum);
}

void shaderBindingsAddPartition(BufferBindings& bindings, const RaytraceSceneBuffers* scene)
{
    if (!scene)
        return;
    addBuffer(bindings, "VoxelOcclusionBuffer", scene->voxelOcclusion);
    addBuffer(bindings, "BBoxBuffer", scene->bboxBuffer);
    addBuffer(bindings, "InVertexBuffer", scene->geometryRaytrace);
    addBuffer(bindings, "BucketData", scene->partitioning);
    addBuffer(bindings, "FacesLinkedListBuffer", scene->indicesList);
    addBuffer(bindings, "FacesLinkedListTailsBuffer", scene->indicesListTails);
    addBuffer(bindings, "TransformedDataLocationBuffer", scene->transformedDataLocation);
}

void shaderBindingsAddVoxels(BufferBindings& bindings, const RaytraceSceneBuffers* scene)
{
    if (!scene)
        return;
    // Order matters here: the partition enters geometryRaytrace as "InVertexBuffer", and the next
    // addBuffer overwrites it with geometryVoxel. If geometryVoxel is null, it is skipped and the
    // raytrace copy stays.
    shaderBindingsAddPartition(bindings, scene);
    // The voxel grid reads the voxelization copy of the geometry.
    addBuffer(bindings, "InVertexBuffer", scene->geometryVoxel);
    addBuffer(bindings, "VoxelLightBuffer", scene->voxelColors);
}
