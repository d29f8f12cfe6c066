/*
 * Builds and traces a scene made from the surfaces that renderers export each frame. The four
 * compute programs are built once for all raytracers, and one set of scene buffers is shared by
 * all of them; it is allocated on the first frame a raytracer is enabled. The render-graph hook
 * makes a raytracer's buffers the frame's current scene and zeroes its counters. Renderers then
 * append their transformed faces through raytracerfxTransformGeometryBufferCustomShader, which
 * bumps those counters. The partition hook reads the counts the exports left, clears the grid,
 * fits the bounding boxes and fills the grid by compute or by a rasterised draw. In the Deferred
 * pass, Render runs the proxy step, the optional grid view and two stencil-limited full-screen
 * traces, glass first because reflections read its output.
 */
#include "components/raytracer.h"

#include "app/log.h"
#include "app/timing.h"
#include "components/primitive_renderer.h"
#include "components/scene_player.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_indirect.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_shader_source.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/composite.h"
#include "render/deferred_composite.h"
#include "render/deferred_lighting.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/materials.h"
#include "render/shader_inputs.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <string_view>

using namespace gl;

// Shared by every raytracer and built by InitPrograms; partitionFirst and partitionSecond come
// from one source file built with different defines.
RaytracerPrograms raytracerPrograms;
// Set only when all four programs loaded; once set, later InitPrograms calls only reload failed
// programs.
bool raytracerProgramsReady = false;
// Null until the first enabled frame calls AcquireSceneBuffers, and null for the rest of the
// process if that allocation fails.
RaytraceSceneBuffers* sharedRaytraceSceneBuffers = nullptr;
// Screen-sized targets made by the first raytracer's CreateGpuObjects and shared by all later
// ones; Reflections resizes them to the output each frame.
Texture* raytraceFresnelTexture = nullptr;
Texture* primitiveIdTagMaskTexture = nullptr;

namespace {

constexpr int kRaytracerRow = 4;
// Compare mask for the stencil test in Reflections, so all eight stencil bits must equal the
// reference.
constexpr unsigned int kAllStencilBits = 0xFFu;

// Bool cvars hold floats, so any value above 0.5 counts as on: 1.0 is on and 0.0 is off.
bool isSet(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

// The setters pass the value's address and byte size, which shaderSetUniform takes with the
// uniform type.
void setInt(ShaderProgram* program, const char* name, int value)
{
    shaderSetUniform(program, name, UNIFORM_TYPE_INT, &value, sizeof value);
}

void setFloat(ShaderProgram* program, const char* name, float value)
{
    shaderSetUniform(program, name, UNIFORM_TYPE_FLOAT, &value, sizeof value);
}

void setVec4(ShaderProgram* program, const char* name, const float (&value)[4])
{
    shaderSetUniform(program, name, UNIFORM_TYPE_VEC4, value, sizeof value);
}

// The exported-vertex layout as the eight "{prefix}_vtx_data_*" uniforms, each set only where the program has it.
void setVertexLayout(ShaderProgram* program, const char* prefix)
{
    const RaytraceVertexLayout& l = kRaytraceVertexLayout;
    const std::pair<const char*, int> entries[] = {
        {"coord_stride", l.coordStride},   {"normal_stride", l.normalStride}, {"uv0_stride", l.uv0Stride},
        {"material_stride", l.materialStride}, {"coord_offset", l.coordOffset}, {"normal_offset", l.normalOffset},
        {"uv0_offset", l.uv0Offset},       {"material_offset", l.materialOffset},
    };
    // Names a program does not declare are skipped, so one call serves programs that read only
    // some fields; prefix "out" with suffix "coord_stride" gives "out_vtx_data_coord_stride".
    for (const auto& [suffix, value] : entries) {
        const std::string name = fmt::format("{0}_vtx_data_{1}", prefix, suffix);
        if (program->uniforms.count(name))
            setInt(program, name.c_str(), value);
    }
}

void nearFarOf(const Camera& camera, float (&out)[4])
{
    // Packs (n, f, 2nf, f - n): near 0.1 and far 100 give (0.1, 100, 20, 99.9).
    const float n = camera.nearPlane;
    const float f = camera.farPlane;
    out[0] = n;
    out[1] = f;
    out[2] = 2.0f * n * f;
    out[3] = f - n;
}

// The storage-block binding points the program uses, released after a draw so no later pass writes through them.
void unbindStorageBlocks(ShaderProgram* program)
{
    // Only entries that carry binding info are cleared, each by binding buffer 0 at its binding
    // point.
    for (const auto& entry : program->storageBlocks)
        if (entry.second)
            glBindBufferBase(GL_SHADER_STORAGE_BUFFER, entry.second->binding, 0);
}

// Clears the tracked current program along with GL's, so both agree that no program is in use.
void releaseProgram()
{
    glUseProgram(0);
    shaderCurrentProgram = nullptr;
}

// Pushes on construction and pops when the scope ends, so early returns and continues still pop.
// Copying is deleted so that each push gets exactly one pop.
struct DebugGroup {
    explicit DebugGroup(const std::string& name) { glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 1, -1, name.c_str()); }
    ~DebugGroup() { glPopDebugGroup(); }
    DebugGroup(const DebugGroup&) = delete;
    DebugGroup& operator=(const DebugGroup&) = delete;
};

// A warning the first time a condition is met in the process; the frame loop would repeat it every frame.
bool firstTime(bool& seen)
{
    const bool first = !seen;
    seen = true;
    return first;
}
// A vertex array without attributes, for the draws whose vertex stages pull their data from storage buffers.
GLuint emptyVertexArray()
{
    // Made on first call (a GL context must be current), then reused by every draw; it is never
    // deleted.
    static GLuint vertexArray = 0;
    if (vertexArray == 0)
        glCreateVertexArrays(1, &vertexArray);
    return vertexArray;
}

// Process-wide, so each room warning is logged once even though every later frame overflows again.
bool warnedExportRoom = false;
bool warnedVertexRoom = false;

} // namespace

// Exported wrappers so that other files can reuse the helpers from the anonymous namespace.
void raytracerSetVertexLayout(ShaderProgram* program, const char* prefix) { setVertexLayout(program, prefix); }
unsigned int raytracerEmptyVertexArray() { return emptyVertexArray(); }
void raytracerUnbindStorageBlocks(ShaderProgram* program) { unbindStorageBlocks(program); }

// ---- Hooks ----

void raytracerInstallHooks()
{
    // Components that are not raytracers are ignored. For a raytracer, the hook makes its buffers
    // the frame's current scene and zeroes the three counters, so this frame's exports append from
    // index 0 instead of after last frame's faces.
    renderGraphHooks.useRaytracer = [](EngineComponent* component) {
        auto* raytracer = dynamic_cast<raytracerfx*>(component);
        if (!raytracer)
            return;
        // A disabled raytracer uses the buffers once they exist but never makes them.
        if (isSet(raytracer->enabled))
            raytracer->AcquireSceneBuffers();
        else if (!raytracer->sceneBuffers)
            raytracer->sceneBuffers = sharedRaytraceSceneBuffers;
        // Volumes released between uses are made again before the frame reads or writes them.
        if (!RaytraceSceneBuffers::MakeVolumes(raytracer->sceneBuffers))
            return;
        currentRaytraceScene = raytracer->sceneBuffers;
        currentRaytraceScene->raytraceFaceCount = 0;
        currentRaytraceScene->voxelizeFaceCount = 0;
        currentRaytraceScene->exportedObjectCount = 0;
    };
    // Forwards the scene player's partition step and status text to the raytracer; text is taken
    // only when it is non-null.
    scenePlayerVoxelHooks.partitionGeometry = [](EngineComponent* component, RaytraceSceneBuffers* scene,
                                                 Timestep time) {
        if (auto* raytracer = dynamic_cast<raytracerfx*>(component))
            raytracerfxPartitionGeometryBuffer(raytracer, scene, time);
    };
    scenePlayerVoxelHooks.setStatus = [](EngineComponent* component, const char* text) {
        if (auto* raytracer = dynamic_cast<raytracerfx*>(component); raytracer && text)
            raytracer->SetInfo(text);
    };
    // Hands the deferred renderer the voxel face count and both voxel textures; false when the
    // scene or output is null.
    deferredVoxelSceneSource = [](const RaytraceSceneBuffers* scene, DeferredVoxelScene* out) {
        if (!scene || !out)
            return false;
        out->voxelizeFaceCount = scene->voxelizeFaceCount;
        out->voxelColorTexture = scene->voxelColorTexture;
        out->voxelOccupancyTexture = scene->voxelOccupancyTexture;
        return true;
    };
}

bool raytracerHasConservativeRaster()
{
    // A function-local static, so the extension list is scanned once per process, on the first
    // call, and each later call returns the cached answer.
    static const bool has = [] {
        GLint count = 0;
        glGetIntegerv(GL_NUM_EXTENSIONS, &count);
        for (GLint i = 0; i < count; ++i) {
            const auto* name = reinterpret_cast<const char*>(glGetStringi(GL_EXTENSIONS, GLuint(i)));
            if (name && std::string_view(name) == "GL_NV_conservative_raster")
                return true;
        }
        return false;
    }();
    return has;
}

// ---- Creation ----

bool raytracerfx::InitPrograms()
{
    RaytracerPrograms& p = raytracerPrograms;
    // Returns true even if a reload fails again; the ready flag records only that all four
    // programs once loaded.
    if (raytracerProgramsReady) {
        // A program whose build failed (a file missing under the asset path of that time, a syntax error) is
        // built again for each new raytracer, besides the hot reload of its file.
        for (ShaderProgram* program : {p.boundingBox, p.transform, p.partitionFirst, p.partitionSecond})
            if (program->errors)
                shaderReloadProgram(program);
        return true;
    }
    // Each program is loaded only while its pointer is null, so after a partial failure a later
    // call loads just the missing ones.
    if (!p.boundingBox)
        p.boundingBox = shaderLoadProgramCompute("shaders/materials/geom_calculate_bbox.comp", shaderGlobalDefines);
    if (!p.transform)
        p.transform =
            shaderLoadProgramCompute("shaders/materials/raytrace_transform_geometry.comp", shaderGlobalDefines);
    if (!p.partitionFirst)
        p.partitionFirst =
            shaderLoadProgramCompute("shaders/materials/raytrace_partition_geometry.comp", {{"PASS_1", "1"}});
    if (!p.partitionSecond)
        p.partitionSecond =
            shaderLoadProgramCompute("shaders/materials/raytrace_partition_geometry.comp", {{"PASS_2", "1"}});
    // One missing program makes Create return null, so no raytracer exists without all four
    // programs.
    raytracerProgramsReady = p.boundingBox && p.transform && p.partitionFirst && p.partitionSecond;
    return raytracerProgramsReady;
}

EngineComponent* raytracerfx::Create(const std::string& name)
{
    if (!InitPrograms())
        return nullptr;
    return CreateComponent<raytracerfx>(name);
}

raytracerfx::raytracerfx(const std::string& name) : KitComponent(kRaytracerRow, name)
{
    CvarTreeRegisterVec3(&rotation, "rotation", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterFloat(&scale, "scale", 1.0f, 0.0f, 100.0f);
    CvarTreeRegisterFloat(&gridSize, "grid size", 0.25f, 0.0f, 10.0f);
    CvarTreeRegisterBool(&reflections, "reflections", 1.0f);
    CvarTreeRegisterBool(&transparencies, "transparencies", 1.0f);
    CvarTreeRegisterFloat(&traceRange, "trace range", 1000.0f, 50.0f, 5000.0f);
    CvarTreeRegisterMaterial(&materialRaytrace, "material_raytrace", MaterialManager::findRootMaterial("raytrace_simple"));
    CvarTreeRegisterMaterial(&materialProxy, "material_proxy", MaterialManager::findRootMaterial("raytrace_proxy"));
    envmapName = "env_texture::default";
    CvarTreeRegisterResource(&envmap, "envmap", envmapName, ResourceType::Envmap);
    CvarTreeRegisterFloat(&renderDebug, "render_debug", 0.0f, 0.0f, 2.0f);
    CvarTreeRegisterBool(&renderDebugBounce, "render_debug_bounce", 0.0f);
    CvarTreeRegisterFloat(&voxelizationMethod, "voxelization_method", 2.0f, 0.0f, 2.0f);
    // The scene player's status line; shown, never edited or saved.
    CvarTreeRegisterText(&info, "info", "");
    CvarTreeRegisterBool(&halfRate, "half_rate", 1.0f);
    CvarTreeRegisterBool(&enabled, "enabled", 1.0f);
    // Closes the parameter branch after the last registration; info is then made read-only.
    CloseBranch();
    info.readOnly = true;
}

raytracerfx::~raytracerfx()
{
    // Current materials are deleted before the retired ones. The clones made in Init point to the
    // materials they were copied from, and those sit in retired_, which is emptied newest first.
    for (Material* material :
         {proxyMaterial, reflectionMaterial, glassReflectionMaterial, gridVisualizeMaterial, partitionMaterial})
        delete material;
    for (auto it = retired_.rbegin(); it != retired_.rend(); ++it)
        delete *it;
    for (Framebuffer* framebuffer : {partitionFramebuffer, raytraceFramebuffer, fresnelFramebuffer})
        fbDestroy(framebuffer);
}

bool raytracerfx::CreateGpuObjects()
{
    // Two separate instances from one root, so Init can give the glass copy a define the plain
    // reflection copy lacks.
    reflectionMaterial = materialCreateFromRoot("raytrace_simple");
    glassReflectionMaterial = materialCreateFromRoot("raytrace_simple");
    proxyMaterial = materialCreateFromRoot("raytrace_proxy");
    gridVisualizeMaterial = materialCreateFromRoot("raytrace_partitioning_visualize");
    partitionMaterial = materialCreateFromRoot("raytrace_partitioning");

    partitionFramebuffer = fbCreate("raytracer_partitioning");
    // The partition target is sized to the grid resolution, and partitionDrawExports draws into it
    // with a viewport of that size.
    if (partitionFramebuffer) {
        partitionFramebuffer->width = RAYTRACE_GRID_RESOLUTION;
        partitionFramebuffer->height = RAYTRACE_GRID_RESOLUTION;
    }
    raytraceFramebuffer = fbCreate("raytracer_raytrace");
    fresnelFramebuffer = fbCreate("raytracer_fresnel");

    // Only the first raytracer creates it, at the screen size of that moment; every raytracer
    // attaches it to its own fresnel framebuffer.
    if (!raytraceFresnelTexture)
        raytraceFresnelTexture = txtCreateTarget("raytrace_fresnel", screenWidth, screenHeight, IMAGE_TYPE_RGBA16F);
    if (fresnelFramebuffer && raytraceFresnelTexture)
        fbAttach(fresnelFramebuffer, FB_ATTACHMENT_COLOR0, raytraceFresnelTexture);
    // Named after the raytracer that happened to create it first, but used by all of them.
    if (!primitiveIdTagMaskTexture)
        primitiveIdTagMaskTexture = txtCreateTarget(fmt::format("{0}:PrimitiveIDTagMask", name).c_str(), screenWidth,
                                                    screenHeight, IMAGE_TYPE_RG32UI);

    // The scene buffers wait for the first frame this raytracer is enabled in: of their 1.4 GB the buffers take memory
    // only as the passes write them, but the four volumes (0.25 GB) are filled by the driver as they are made.
    sceneBuffers = sharedRaytraceSceneBuffers;
    raytracerInstallHooks();
    return true;
}

bool raytracerfx::AcquireSceneBuffers()
{
    // Static, so one failure stops every raytracer from retrying, not just this one.
    static bool failed = false; // a failed allocation is not retried every frame
    if (!sharedRaytraceSceneBuffers && !failed) {
        const auto start = std::chrono::steady_clock::now();
        sharedRaytraceSceneBuffers = RaytraceSceneBuffers::Create();
        failed = !sharedRaytraceSceneBuffers;
        if (failed) {
            LOG_ERROR("Raytracer %s: scene buffers could not be allocated; nothing is traced", name.c_str());
            return false;
        }
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        // The byte total is divided by 1024 twice to log megabytes.
        LOG_INFO("Raytracer: scene buffers allocated (%.0f MB) in %.0f ms",
                 double(RaytraceSceneBuffers::TotalBytes()) / (1024.0 * 1024.0), ms);
    }
    // Also reached when the buffers already exist, so each raytracer points at the same set.
    sceneBuffers = sharedRaytraceSceneBuffers;
    return sceneBuffers != nullptr;
}

// A private copy of the material whose deferred program gets the defines and is rebuilt at its next use; null
// when the material is missing or cannot be copied.
Material* privateCopy(const Material* source, std::initializer_list<std::pair<const char*, const char*>> defines)
{
    // A clone without a deferred program is discarded because the defines must go into that
    // program.
    Material* copy = source ? source->clone() : nullptr;
    if (!copy || !copy->deferredProgram) {
        delete copy;
        return nullptr;
    }
    for (const auto& [key, value] : defines)
        copy->deferredProgram->defines.insert_or_assign(key, value);
    // A countdown of 1 rebuilds the program at its next use, so the new defines take effect.
    copy->rebuildCountdown = 1;
    return copy;
}

void raytracerfx::Init()
{
    // A clone keeps a pointer to the material it was made from, so replaced materials live as long as the
    // component.
    const auto replace = [this](Material*& slot, Material* copy) {
        if (!copy)
            return;
        if (slot)
            retired_.push_back(slot);
        slot = copy;
    };
    replace(proxyMaterial, privateCopy(proxyMaterial, {{"PROXY_PASS_STENCIL_PRIMID", "1"}}));
    replace(reflectionMaterial, privateCopy(reflectionMaterial, {{"PROXY_PASS_STENCIL_PRIMID", "1"}}));
    // Copies reflectionMaterial after the previous line replaced it, so the glass material is a
    // copy of that copy and carries both defines.
    replace(glassReflectionMaterial,
            privateCopy(reflectionMaterial, {{"PROXY_PASS_STENCIL_PRIMID", "1"}, {"GLASS_REFLECTION_PASS", "1"}}));
}

void raytracerfx::SetInfo(const std::string& text)
{
    // The status line is cut to 2048 characters; shorter text is kept whole.
    info.text = text.substr(0, 2048);
}

void raytracerfx::Execute(RenderItemBuilder& builder, Timestep)
{
    // One render item per frame with an identity matrix; Render ignores the model it is handed.
    builder.AddItem(RenderItem(
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time) {
            Render(camera, model, pass, time);
        },
        this, Matrix()));
}

// ---- Export ----

GeometryExportRecord raytracerfxTransformGeometryBufferCustomShader(ShaderProgram* program, BufferBindings& bindings,
                                                                    Object* object, GeometrySurface* surface,
                                                                    RaytraceSceneBuffers* scene, int materialIndex,
                                                                    const MaterialProperties* material,
                                                                    uint32_t instanceCount)
{
    // Returned as it stands from the first early exit; the later exits also carry the export index
    // and face count set just below.
    GeometryExportRecord result{0, -1, -1, 0};
    if (!program || !object || !object->geometry || !surface || !scene || !material) {
        LOG_ERROR("Raytracer: export without a program, geometry, surface, scene buffers or material record");
        return result;
    }
    Geometry* geometry = object->geometry;
    // Goes into the traced buffer when either flagBit2 or flagBit4 is set, and into the voxel
    // buffer when flagBit16 is set; both may be set.
    const bool traced = material->flagBit2 || material->flagBit4;
    const bool voxelized = material->flagBit16;
    result.exportIndex = int32_t(scene->exportedObjectCount);
    result.facesPerInstance = int32_t(surface->triangleCount);

    // The buffers' room is checked here: past it the geometry stage would drop the faces, and the partition
    // would read a record that was never written.
    if (scene->exportedObjectCount >= RAYTRACE_EXPORT_CAPACITY) {
        if (firstTime(warnedExportRoom))
            LOG_WARNING("Raytracer: more than %u exports in a frame; the rest are not traced",
                        RAYTRACE_EXPORT_CAPACITY);
        return result;
    }
    // Counted in 64 bits, so instances times triangles cannot wrap. Example: base 1000 with 10
    // instances of 200 triangles needs (1000 + 2000) x 3 = 9000 vertices. The check only covers
    // the buffers this surface goes into.
    const uint64_t faces = uint64_t(instanceCount) * surface->triangleCount;
    const auto fits = [&](uint32_t base) { return (uint64_t(base) + faces) * 3 <= RAYTRACE_VERTEX_CAPACITY; };
    if ((traced && !fits(scene->raytraceFaceCount)) || (voxelized && !fits(scene->voxelizeFaceCount))) {
        if (firstTime(warnedVertexRoom))
            LOG_WARNING("Raytracer: the frame's exports pass %u vertices; surface of %llu faces not exported",
                        RAYTRACE_VERTEX_CAPACITY, static_cast<unsigned long long>(faces));
        return result;
    }

    // The first export of a frame zeroes the location buffer, so records left from the previous
    // frame are not read past this frame's count.
    if (scene->exportedObjectCount == 0) {
        const GLint zero[4] = {0, 0, 0, 0};
        glClearNamedBufferData(scene->transformedDataLocation->glId, GL_RGBA32I, GL_RGBA_INTEGER, GL_INT, zero);
    }
    shaderUseProgram(program);
    setVertexLayout(program, "out");
    // The bases are the counts before this export, so each export's faces follow the previous
    // one's in the shared buffers.
    result.raytraceFacesBase = int32_t(scene->raytraceFaceCount);
    result.voxelizeFacesBase = int32_t(scene->voxelizeFaceCount);
    setInt(program, "out_raytrace_faces_base", int(scene->raytraceFaceCount));
    setInt(program, "out_voxelize_faces_base", int(scene->voxelizeFaceCount));
    setInt(program, "material_index", materialIndex);
    // Flat materials get 0, so their normals are not transformed.
    setInt(program, "transform_normals", material->flat ? 0 : 1);
    setInt(program, "export_raytrace", traced ? 1 : 0);
    setInt(program, "export_voxelize", voxelized ? 1 : 0);
    setInt(program, "faces_per_instance", int(surface->triangleCount));
    geomUpdate(geometry);

    shaderBindingsAddBuffer(bindings, "OutVertexBufferRaytrace", scene->geometryRaytrace);
    shaderBindingsAddBuffer(bindings, "OutVertexBufferVoxelize", scene->geometryVoxel);
    shaderBindingsAddBuffer(bindings, "TransformedDataLocationBuffer", scene->transformedDataLocation);
    // Export index, voxel flag, flagBit2 flag and a zero pad; only the voxel flag and the flagBit2
    // flag travel through the block.
    const int32_t params[4] = {result.exportIndex, voxelized ? 1 : 0, material->flagBit2 ? 1 : 0, 0};
    shaderBindingsAddData(bindings, "TransformGeometryParamsBuffer", params, sizeof params);

    glBindVertexArray(geometry->vao);
    shaderSetBuiltinBuffersMask(geometry, program);
    shaderBindBuffers(program, bindings);
    // The parameters live on this stack; the caller's bindings must not keep pointing at them.
    bindings.erase("TransformGeometryParamsBuffer");
    deferredBindMaterialTextures(program);
    // Without an index buffer, 0 is bound and nothing is drawn, but the counters below still
    // advance.
    const GLuint indices = surface->indexBuffer ? surface->indexBuffer->glId : 0;
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, indices);
    if (indices != 0 && surface->triangleCount > 0) {
        // With an indirect buffer the surface's position in the geometry selects its command, at
        // position x GEOMETRY_INDIRECT_COMMAND_SIZE bytes. The instance count then comes from that
        // command, not from instanceCount.
        if (!geometry->indirectBuffer) {
            glDrawElementsInstanced(GL_TRIANGLES, GLsizei(surface->triangleCount * 3), GL_UNSIGNED_INT, nullptr,
                                    GLsizei(instanceCount));
        } else {
            size_t index = 0;
            while (index < geometry->surfaces.size() && geometry->surfaces[index] != surface)
                ++index;
            if (index == geometry->surfaces.size()) {
                LOG_WARNING("No matching surface found!");
            } else {
                glBindBuffer(GL_DRAW_INDIRECT_BUFFER, geometry->indirectBuffer->glId);
                glDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                                       reinterpret_cast<const void*>(uintptr_t(GEOMETRY_INDIRECT_COMMAND_SIZE * index)));
                glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
            }
        }
    }
    glBindVertexArray(0);
    unbindStorageBlocks(program);
    releaseProgram();
    // Later passes read the exported vertices from storage buffers, so the shader's writes must be
    // visible before then.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

    // Fits in 32 bits, because the room check held faces x 3 at or below RAYTRACE_VERTEX_CAPACITY.
    const uint32_t added = uint32_t(faces);
    // A counter advances only for a buffer this surface was written to; for the other buffer the
    // record's base becomes -1.
    if (traced)
        scene->raytraceFaceCount += added;
    else
        result.raytraceFacesBase = -1;
    if (voxelized)
        scene->voxelizeFaceCount += added;
    else
        result.voxelizeFacesBase = -1;
    scene->exportedObjectCount += 1;
    return result;
}

// ---- Partition ----

namespace {

void partitionClearGrid(RaytraceSceneBuffers* scene)
{
    ScopedGpuTimer scope("Raytracer:Partition:Clear", false);
    const GLuint zero = 0;
    // Clears levels 0 and 2, the two levels that the partition draw binds as images.
    for (int level : {0, 2})
        glClearTexImage(scene->partitionGridTexture->glId, level, GL_RED_INTEGER, GL_UNSIGNED_INT, &zero);
}

// The grid boxes of the traced and of the voxelized copy, each fitted to its exports or set by hand.
void partitionBoundingBoxes(RaytraceSceneBuffers* scene, const BufferBindings& traceSet,
                            const BufferBindings& voxelSet)
{
    ScopedGpuTimer scope("Raytracer:Partition:BoundingBox", false);
    ShaderProgram* program = raytracerPrograms.boundingBox;
    if (program && shaderUseProgram(program)) {
        setVertexLayout(program, "in");
        struct BoxParams {
            float min[4];
            float max[4];
            int32_t exports, tracing, voxel, reserved;
        };
        static_assert(sizeof(BoxParams) == 48);
        // The exports count is passed only when the box is fitted automatically, and 0 for
        // hand-set bounds. The tracing and voxel flags are always opposites.
        const auto boxParams = [&](const float* lo, const float* hi, bool automatic, bool tracing) {
            BoxParams p{{lo[0], lo[1], lo[2], 0.0f}, {hi[0], hi[1], hi[2], 0.0f},
                        automatic ? int32_t(scene->exportedObjectCount) : 0, tracing ? 1 : 0, tracing ? 0 : 1,
                        0};
            return p;
        };
        const BoxParams tracing =
            boxParams(scene->raytraceGridMin, scene->raytraceGridMax, scene->raytraceGridAutoBounds, true);
        const BoxParams voxel =
            boxParams(scene->voxelGridMin, scene->voxelGridMax, scene->voxelGridAutoBounds, false);
        // A copy, so the caller's const sets stay free of this call's parameter data.
        BufferBindings set = traceSet;
        shaderBindingsAddData(set, "CalculateBoundingBoxParamsBuffer", &tracing, sizeof tracing);
        shaderBindBuffers(program, set);
        // One workgroup per box, with a barrier after each dispatch so its writes are visible
        // before the next step.
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        set = voxelSet;
        shaderBindingsAddData(set, "CalculateBoundingBoxParamsBuffer", &voxel, sizeof voxel);
        shaderBindBuffers(program, set);
        glDispatchCompute(1, 1, 1);
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
        releaseProgram();
    }
}

// The compute passes: both with voxelization_method 0; otherwise the first, and the draw below fills the grid.
void partitionByCompute(raytracerfx* raytracer, RaytraceSceneBuffers* scene, const BufferBindings& traceSet,
                        int passes)
{
    for (int i = 0; i < passes; ++i) {
        ScopedGpuTimer scope("Raytracer:Partition:Initialize", false);
        // The second pass also binds grid level 0 as a layered image at unit 0.
        ShaderProgram* program = i == 0 ? raytracerPrograms.partitionFirst : raytracerPrograms.partitionSecond;
        if (!program || !shaderUseProgram(program))
            continue;
        setVertexLayout(program, "in");
        setInt(program, "numFaces", int(scene->raytraceFaceCount));
        setFloat(program, "gridSize", raytracer->gridSize.value[0]);
        shaderBindBuffers(program, traceSet);
        if (i == 1)
            glBindImageTexture(0, scene->partitionGridTexture->glId, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R32UI);
        // Always 32 x 32 x 32 workgroups, whatever the face count; the shader receives numFaces.
        glDispatchCompute(32, 32, 32);
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                        GL_TEXTURE_FETCH_BARRIER_BIT);
        releaseProgram();
    }
}

// Culling and depth off for the grid's draw; conservative where the method asks for it and the driver has it.
RenderState partitionRasterState(raytracerfx* raytracer, float method)
{
    RenderState state = renderStateTop();
    state.cullMode = 2;
    state.depthTest = false;
    state.depthWrite = false;
    state.conservativeRaster = false;
    // Method 2 asks for conservative raster. Without the extension it warns once per raytracer,
    // through its warnedConservative flag, and draws normally.
    if (method >= 2.0f) {
        if (raytracerHasConservativeRaster()) {
            state.conservativeRaster = true;
        } else if (firstTime(raytracer->warnedConservative)) {
            LOG_WARNING("Raytracer: the driver has no conservative rasterisation; the grid is built "
                        "without it (voxelization_method 1)");
        }
    }
    return state;
}

// The exported faces drawn into the 256 x 256 partitioning target, whose fragments mark the grid cells.
void partitionDrawExports(raytracerfx* raytracer, RaytraceSceneBuffers* scene, const BufferBindings& traceSet,
                          float method, const Timestep& time)
{
    ScopedGpuTimer scope("Raytracer:Partition:Render", false);
    // Built before the program check, so the indirect parameters exist even when the material has
    // no program.
    geomBuildDrawArraysIndirect(scene->drawIndirectParams, scene->transformedDataLocation,
                                int(4 * scene->exportedObjectCount - 3));
    Material* material = raytracer->partitionMaterial;
    ShaderProgram* program = material ? material->getProgram(Renderer::PASS_DEFERRED) : nullptr;
    if (!program)
        return;
    rendererBindGlobalInputs(program, time);
    shaderUseProgram(program);
    // Fixed planes from 0 to 256 stand in for a camera in this draw.
    const float planes[4] = {0.0f, 256.0f, 0.0f, 256.0f};
    setVec4(program, "vNearFarPlane", planes);
    setInt(program, "numFaces", int(scene->raytraceFaceCount));
    setFloat(program, "gridSize", raytracer->gridSize.value[0]);
    setVertexLayout(program, "in");

    glViewport(0, 0, RAYTRACE_GRID_RESOLUTION, RAYTRACE_GRID_RESOLUTION);
    glClearColor(1.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    renderStatePush(partitionRasterState(raytracer, method));
    // Switched to a -1..1 depth range for this draw; it is set back to 0..1 afterwards.
    glClipControl(GL_LOWER_LEFT, GL_NEGATIVE_ONE_TO_ONE);
    deferredBindLightSamplers(program);
    setInt(program, "g_lights_num", int(frameLights.size()));

    BufferBindings fresh;
    shaderBindingsCreate(fresh);
    shaderBindBuffers(program, fresh);
    shaderBindBuffers(program, traceSet);
    glBindImageTexture(0, scene->partitionGridTexture->glId, 0, GL_TRUE, 0, GL_READ_WRITE, GL_R32UI);
    // Grid level 0 goes to image unit 0 and level 2 to unit 1, the same levels partitionClearGrid
    // zeroed.
    glBindImageTexture(1, scene->partitionGridTexture->glId, 2, GL_TRUE, 0, GL_READ_WRITE, GL_R32UI);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, scene->drawIndirectParams->glId);
    // Vertices come from the exported buffers; core GL still wants a vertex array bound.
    glBindVertexArray(emptyVertexArray());
    glDrawArraysIndirect(GL_TRIANGLES, nullptr);
    glBindVertexArray(0);
    glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT |
                    GL_TEXTURE_FETCH_BARRIER_BIT);

    glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
    glBindBufferBase(GL_UNIFORM_BUFFER, 1, 0);
    renderStatePop();
    unbindStorageBlocks(program);
    releaseProgram();
}

} // namespace

void raytracerfxPartitionGeometryBuffer(raytracerfx* raytracer, RaytraceSceneBuffers* scene, const Timestep& time)
{
    // Bindings are made from the raytracer's own buffers, while the counts are read and written on
    // the scene passed in.
    if (!raytracer || !scene || !raytracer->sceneBuffers)
        return;
    ScopedGpuTimer partitionScope("Raytracer:Partition", true);
    // Records how many exports and faces this partition covered.
    scene->partitionedObjectCount = scene->exportedObjectCount;
    scene->partitionedFaceCount = scene->raytraceFaceCount;
    BufferBindings traceSet;
    shaderBindingsCreate(traceSet);
    shaderBindingsAddPartition(traceSet, raytracer->sceneBuffers);
    BufferBindings voxelSet;
    shaderBindingsCreate(voxelSet);
    shaderBindingsAddVoxels(voxelSet, raytracer->sceneBuffers);

    partitionClearGrid(scene);
    partitionBoundingBoxes(scene, traceSet, voxelSet);

    const float method = raytracer->voxelizationMethod.value[0];
    // Methods below 1 use both compute passes and no draw. Methods 1 and 2 use one pass plus the
    // rasterised draw; the default 2 gives one pass and a conservative draw.
    const int passes = method < 1.0f ? 2 : 1;
    partitionByCompute(raytracer, scene, traceSet, passes);

    if (passes == 1) {
        // fbPush/fbPop restore the previous framebuffer; the debug group closes when the block
        // ends, after fbPop.
        fbPush();
        setcurrent(raytracer->partitionFramebuffer);
        DebugGroup group("raytracerfxPartitionGeometryBuffer");
        // With no exports the draw is skipped, and so is the indirect build.
        if (scene->exportedObjectCount > 0)
            partitionDrawExports(raytracer, scene, traceSet, method, time);
        fbPop();
    }
}

// ---- Raytrace pass ----

RTSetupBuffer raytracerSetupFor(const Camera& camera, float traceRange)
{
    RTSetupBuffer setup;
    setup.projection = camera.projection;
    // From the view the pass draws with: a camera moved by its controller gets a new view each frame, while its
    // world matrix and position may still be those of its entity.
    setup.world = camera.view.InverseAffine();
    // The translation of the inverse view, read from the row-major storage, gives the camera
    // position.
    setup.position[0] = setup.world.m[3];
    setup.position[1] = setup.world.m[7];
    setup.position[2] = setup.world.m[11];
    // The FOV is in degrees, so the factor pi/360 gives the half angle in radians; 90 degrees
    // gives a span of 2. The horizontal span uses a fixed factor, not the camera's aspect.
    const float span = 2.0f * std::tan(camera.fov * 3.14159265358979f / 360.0f);
    setup.fov[0] = span * 1.7777778f;
    setup.fov[1] = span;
    nearFarOf(camera, setup.nearFar);
    setup.traceRange = traceRange;
    return setup;
}

Texture* raytracerfx::EnvironmentTexture()
{
    // Re-read from the cvar on each call, so a changed name takes effect on the next frame.
    envmapName = envmap.text;
    Resource* resource =
        currentResources ? currentResources->get_by_name_type(envmapName, ResourceType::Envmap) : nullptr;
    const auto* file = resourceCast<FileResource>(resource, ResourceType::Envmap);
    Texture* texture = file ? file->GetTexture() : nullptr;
    // Only a loaded cube texture is accepted; anything else falls back.
    if (texture && texture->glId != 0 && texture->type == TEXTURE_TYPE_CUBE)
        return texture;
    // No environment map (or not loaded yet): the renderer's fallback cube, never texture 0.
    return deferredEnvMapFallback();
}

void raytracerfx::Render(Camera* camera, const Matrix*, Renderer::Pass pass, Timestep time)
{
    if (!isSet(enabled) || !camera)
        return;
    if (pass != Renderer::PASS_DEFERRED && pass != Renderer::PASS_SHADOWMAP)
        return;
    const float debug = renderDebug.value[0];
    bool stop = false;
    // Debug below 1 runs proxy then reflections; from 1 up to 2, Deferred shows the grid only; at
    // 2, proxy then the grid, blended. The Shadowmap pass always runs proxy and shows the grid
    // when debug is 1 or more. A missing program stops the remaining steps.
    if (debug < 1.0f || debug >= 2.0f || pass == Renderer::PASS_SHADOWMAP)
        ProxyStep(camera, pass, time, stop);
    if (stop)
        return;
    if (debug >= 1.0f)
        GridVisualisation(camera, pass, time, stop);
    if (stop)
        return;
    if (debug < 1.0f && pass == Renderer::PASS_DEFERRED)
        Reflections(camera, time);
}

void raytracerfx::ProxyStep(Camera*, Renderer::Pass pass, Timestep time, bool& stop)
{
    ShaderProgram* program = proxyMaterial ? proxyMaterial->getProgram(pass) : nullptr;
    if (!program) {
        stop = true;
        return;
    }
    const std::string passName = Renderer::GetPassName(pass);
    DebugGroup group(fmt::format("Raytracer:{0}", passName));
    ScopedGpuTimer scope(fmt::format("Raytracer:Render:Proxy:{0}", passName), false);
    // The proxy draws nothing of its own: the traced passes below do the work. Its program is kept bound and
    // fed so that a proxy shader can be dropped in without touching this code.
    rendererBindGlobalInputs(program, time);
    shaderUseProgram(program);
    releaseProgram();
}

void raytracerfx::GridVisualisation(Camera* camera, Renderer::Pass pass, Timestep time, bool& stop)
{
    ShaderProgram* program = gridVisualizeMaterial ? gridVisualizeMaterial->getProgram(pass) : nullptr;
    if (!program) {
        stop = true;
        return;
    }
    // The global inputs are bound and the program is used even when there is nothing to show.
    rendererBindGlobalInputs(program, time);
    shaderUseProgram(program);
    if (!sceneBuffers || sceneBuffers->exportedObjectCount == 0)
        return;
    float planes[4];
    nearFarOf(*camera, planes);
    setVec4(program, "vNearFarPlane", planes);
    setVertexLayout(program, "in");
    // render_debug_bounce switches the view to the bounce colours.
    Texture* colours = isSet(renderDebugBounce) ? sceneBuffers->voxelBounceColorTexture : sceneBuffers->voxelColorTexture;
    TextureBindings textures;
    shaderBindingsAddTexture(textures, "s_voxel_colors", colours, SAMPLER_NEAREST_CLAMP);
    shaderBindingsAddTexture(textures, "s_voxel_colors_filtered", colours, SAMPLER_TRILINEAR_CLAMP);
    shaderBindingsAddTexture(textures, "s_grid_marker", sceneBuffers->partitionGridTexture,
                             SAMPLER_NEAREST_MIPMAP_BORDER);
    // An identity model, so the grid is shown in world space.
    const TransformParams transform = transformParamsFor(*camera, Matrix());
    BufferBindings buffers;
    shaderBindingsCreate(buffers);
    shaderBindingsAddPartition(buffers, sceneBuffers);
    shaderBindingsAddData(buffers, "TransformParamsBuffer", &transform, sizeof transform);
    shaderBindBuffers(program, buffers);
    shaderBindTextures(program, textures);
    // The cvar is capped at 2, so only values near the top of the range add the grid over the
    // image instead of replacing it.
    const bool blended = renderDebug.value[0] > 1.95f;
    if (blended) {
        glEnable(GL_BLEND);
        glBlendFunc(GL_ONE, GL_ONE);
    }
    glBindVertexArray(emptyVertexArray());
    // One 14-vertex strip instance for each cell, RAYTRACE_GRID_RESOLUTION cubed instances in all;
    // vertices come from the shader, not from attributes.
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 14, RAYTRACE_GRID_RESOLUTION * RAYTRACE_GRID_RESOLUTION *
                                                        RAYTRACE_GRID_RESOLUTION);
    glBindVertexArray(0);
    if (blended)
        glDisable(GL_BLEND);
    unbindStorageBlocks(program);
    releaseProgram();
}

void raytracerfx::Reflections(Camera* camera, Timestep time)
{
    deferredCreateTargets();
    // The screen-sized targets follow the output size, as the renderer's do (the start-up warm-up draws small).
    for (Texture* texture : {raytraceFresnelTexture, primitiveIdTagMaskTexture})
        fbFollowOutputSize(texture);
    CopyRTMaterialPropertyToStencil();
    DeferredRenderer& r = deferredRenderer;
    // The low bit of historyIndex picks this frame's half of each double-buffered deferred target.
    const int h = r.historyIndex & 1;
    Texture* environment = EnvironmentTexture();
    // Order matters: the glass step writes raytraceFresnelTexture, which the second step reads as
    // sFresnelReflection.
    const struct {
        Material* material;
        const char* label;
        Texture* target;
    } steps[2] = {{glassReflectionMaterial, "RT", raytraceFresnelTexture},
                  {reflectionMaterial, "RTReflections", r.txtRaytrace[h]}};

    const RTSetupBuffer setup = raytracerSetupFor(*camera, traceRange.value[0]);
    // The model is left at its default; view and modelView both hold the camera view.
    TransformParams transform;
    transform.view = camera->view;
    transform.modelView = camera->view;
    transform.projection = camera->projection;
    std::memcpy(transform.cameraPosition, setup.position, sizeof setup.position);

    for (int k = 0; k < 2; ++k) {
        ShaderProgram* program = steps[k].material ? steps[k].material->getProgram(Renderer::PASS_DEFERRED) : nullptr;
        if (!program)
            continue;
        DebugGroup group(fmt::format("Raytracer:Deferred {0}", steps[k].label));
        ScopedGpuTimer scope(fmt::format("Raytracer:Render:Deferred {0}", steps[k].label), false);
        rendererBindGlobalInputs(program, time);
        shaderUseProgram(program);
        // The program is bound and fed even when the step has nothing to trace; only the draw is
        // skipped.
        if (!sceneBuffers || sceneBuffers->exportedObjectCount == 0 || !steps[k].target || !raytraceFramebuffer)
            continue;

        fbPush();
        // Colours 1 to 3 are detached so only the step's target is written, with the deferred
        // depth of this history for depth and stencil.
        for (int slot : {FB_ATTACHMENT_COLOR1, FB_ATTACHMENT_COLOR2, FB_ATTACHMENT_COLOR3})
            fbAttach(raytraceFramebuffer, slot, nullptr);
        fbAttach(raytraceFramebuffer, FB_ATTACHMENT_COLOR0, steps[k].target);
        fbAttach(raytraceFramebuffer, FB_ATTACHMENT_DEPTH, r.txtDeferredDepth[h]);
        fbAttach(raytraceFramebuffer, FB_ATTACHMENT_STENCIL, r.txtDeferredDepth[h]);
        setcurrent(raytraceFramebuffer);

        float planes[4];
        nearFarOf(*camera, planes);
        setVec4(program, "vNearFarPlane", planes);
        setInt(program, "numFaces", int(sceneBuffers->raytraceFaceCount));
        setFloat(program, "gridSize", gridSize.value[0]);
        setVertexLayout(program, "in");
        deferredBindLightSamplers(program);
        setInt(program, "g_lights_num", int(frameLights.size()));

        BufferBindings buffers;
        shaderBindingsCreate(buffers);
        shaderBindingsAddPartition(buffers, sceneBuffers);
        shaderBindingsAddData(buffers, "RTSetupBuffer", &setup, sizeof setup);
        shaderBindingsAddData(buffers, "TransformParamsBuffer", &transform, sizeof transform);
        shaderBindBuffers(program, buffers);
        deferredBindMaterialTextures(program);

        TextureBindings textures;
        shaderBindingsAddTexture(textures, "s_reflection", environment);
        shaderBindingsAddTexture(textures, "s_grid_marker", sceneBuffers->partitionGridTexture,
                                 SAMPLER_NEAREST_MIPMAP_BORDER);
        shaderBindingsAddTexture(textures, "imPrimitiveId", primitiveIdTagMaskTexture);
        shaderBindingsAddTexture(textures, "imNormalMaterial", r.txtDeferredNormalAttribute);
        shaderBindingsAddTexture(textures, "imMetalnessRoughnessMaterialTags",
                                 r.txtDeferredMetalnessRoughnessMaterialTags);
        shaderBindingsAddTexture(textures, "imAlbedo", r.txtDeferredColor[h]);
        shaderBindingsAddTexture(textures, "sTextureDepth", r.txtDeferredDepth[h], SAMPLER_NEAREST_CLAMP);
        if (k == 1)
            shaderBindingsAddTexture(textures, "sFresnelReflection", raytraceFresnelTexture,
                                     SAMPLER_NEAREST_MIPMAP_BORDER);

        // Depth writes are off and the stencil is only tested, so the trace touches only pixels
        // whose stencil equals 1, and it leaves depth and stencil as the deferred pass wrote them.
        RenderState state = renderStateTop();
        state.depthWrite = false;
        state.stencilTest = true;
        state.stencilWrite = false;
        renderStatePush(state);
        glStencilFunc(GL_EQUAL, 1, kAllStencilBits);
        shaderBindTextures(program, textures);
        // A full-screen draw into the raytrace framebuffer with the program's bound inputs.
        composite(raytraceFramebuffer, program, &time, nullptr);
        // The lighting and the composite read the raytrace target only once something wrote it this frame.
        if (k == 1)
            deferredMarkCompositeInputs(COMPOSITE_INPUT_RAYTRACE, true);
        renderStatePop();
        unbindStorageBlocks(program);
        fbPop();
    }
    // Released once after both steps, because skipped steps leave their program in use.
    releaseProgram();
}
