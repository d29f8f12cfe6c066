/*
 * Draws the procedural primitive component with one material slot per surface, and holds the
 * surface draw helpers it shares with the mesh renderer. Construction registers the shape,
 * transform and flag cvars, the "target obj", "inst" and "vm" pins and the "obj" output;
 * CreateGpuObjects and Init build the geometry. Each frame, Execute appends one material-table row
 * per surface into materialIndex and textureMask, injects vertex modifiers once rebuildCountdown
 * expires, and queues a render item. Render reads those rows: the geometry pass registers
 * selection bounds and exports surfaces to the raytrace scene into exportRecords, which
 * GetGeometries hands out. The deferred and shadow passes draw the surfaces.
 */
#include "components/primitive_renderer.h"

#include "app/log.h"
#include "app/timing.h"
#include "components/instance_buffers.h"
#include "components/primitive_shapes.h"
#include "components/raytracer.h"
#include "components/transform_components.h"
#include "components/vertex_modifiers.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_indirect.h"
#include "jni/engine/grd_messages.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "project/graph.h"
#include "project/project.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/materials.h"
#include "render/selection_bounds.h"
#include "render/shader_inputs.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <set>
#include <cstdint>
#include <limits>
#include <optional>

using namespace gl;

// Maps a Material resource to its cvar block; while it is null, SourceBlock always returns the
// slot's own block.
const MaterialCvarBlock* (*materialResourceBlock)(Resource* material) = nullptr;

namespace {

constexpr int kPrimitiveRow = 30;
// Value-initialised record that every export slot is reset to; GetGeometries skips records left in
// this state.
constexpr GeometryExportRecord kNotExported{};

// Boolean cvars hold 0 or 1 in their first component; e.g. "shadow cast" registered with 1.0 reads
// as set.
bool isSet(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

// Surfaces that are drawn at all: present, enabled and with triangles.
bool drawable(const GeometrySurface* surface)
{
    return surface && !surface->disabled && surface->triangleCount > 0;
}

// The five boolean cvars copied into each surface's material record by WriteSurfaceFlags;
// surfacesExport reads the raytrace, reflect and voxelize bits to decide whether a surface is
// exported.
constexpr ParameterBinding<primitivefx, MaterialProperties> kSurfaceFlags[] = {
    {&primitivefx::raytrace, KIT_FIELD(MaterialProperties, flagBit2)},
    {&primitivefx::voxelize, KIT_FIELD(MaterialProperties, flagBit16)},
    {&primitivefx::reflect, KIT_FIELD(MaterialProperties, flagBit4)},
    {&primitivefx::shadowCast, KIT_FIELD(MaterialProperties, flagBit256)},
    {&primitivefx::shadowReceive, KIT_FIELD(MaterialProperties, flagBit512)},
};
static_assert(bindingsFit(kSurfaceFlags));

} // namespace

// ---- Transform block ----

Matrix rigidInverse(const Matrix& m)
{
    // Inverse for a matrix whose upper 3x3 is orthonormal: the 3x3 is transposed and the
    // translation in column 3 becomes -(R^T t); e.g. identity rotation with translation (1,2,3)
    // gives (-1,-2,-3). A 3x3 carrying scale does not come back inverted.
    Matrix r;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            r.m[row * 4 + col] = m.m[col * 4 + row];
    for (int row = 0; row < 3; ++row)
        r.m[row * 4 + 3] = -(r.m[row * 4] * m.m[3] + r.m[row * 4 + 1] * m.m[7] + r.m[row * 4 + 2] * m.m[11]);
    // The bottom row is reset to 0 0 0 1 whatever the input held there.
    r.m[12] = r.m[13] = r.m[14] = 0.0f;
    r.m[15] = 1.0f;
    return r;
}

TransformParams transformParamsFor(const Camera& camera, const Matrix& model)
{
    TransformParams t;
    t.model = model;
    t.view = camera.view;
    // The general affine inverse is used for the model, which may carry scale; its transpose is
    // the normal matrix.
    t.modelInv = model.InverseAffine();
    t.modelInvTranspose = t.modelInv.Transposed();
    t.modelView = model.Multiply(camera.view);
    t.modelViewInvTranspose = rigidInverse(t.modelView).Transposed();
    t.projection = camera.projection;
    t.cameraPosition[0] = camera.position.x;
    t.cameraPosition[1] = camera.position.y;
    t.cameraPosition[2] = camera.position.z;
    return t;
}

// ---- Surface draws shared with the mesh renderer ----

uint64_t surfaceIndexCount(const GeometrySurface* surface)
{
    if (!drawable(surface))
        return 0;
    const uint64_t indexCount = uint64_t(surface->triangleCount) * 3;
    if (!surface->indexBuffer || surface->indexBuffer->glId == 0 ||
        surface->indexBuffer->size < indexCount * sizeof(uint32_t) ||
        indexCount > uint64_t(std::numeric_limits<GLsizei>::max()))
        return 0;
    return indexCount;
}

bool surfaceDrawBind(ShaderProgram* program, const SurfaceDraw& draw, Timestep time, BufferBindings& bindings)
{
    // The program must be in use before the global inputs are bound; on false the bindings are
    // never created and both callers skip the surface.
    if (!program || !draw.geometry || !draw.transform || !shaderUseProgram(program))
        return false;
    rendererBindGlobalInputs(program, time);
    shaderBindingsCreate(bindings);
    shaderBindingsAddGeometry(bindings, draw.geometry);
    shaderBindingsAddInstances(bindings, draw.instances);
    if (draw.modifiers)
        shaderBindingsAddModifiers(bindings, *draw.modifiers);
    // draw.transform points at a TransformParams local to the caller, which stays alive until the
    // surface is drawn or exported.
    shaderBindingsAddData(bindings, "TransformParamsBuffer", draw.transform, sizeof *draw.transform);
    const int row = draw.materialRow;
    shaderSetUniform(program, "materialIndex", UNIFORM_TYPE_INT, &row, sizeof row);
    return true;
}

// Caps instances so instances x triangles stays within kDrawTriangleBudget, with at least 1
// instance; e.g. 3000 indices are 1000 triangles, allowing budget/1000 instances. Fewer than 3
// indices still count as 1 triangle.
uint64_t surfaceBoundedInstances(const std::string& component, uint64_t instances, uint64_t indexCount)
{
    const uint64_t triangles = std::max<uint64_t>(indexCount / 3, 1);
    const uint64_t most = std::max<uint64_t>(kDrawTriangleBudget / triangles, 1);
    if (instances <= most)
        return instances;
    static auto* warned = new std::set<std::string>; // never destroyed: a draw may come late at exit
    const std::string project = currentProject ? currentProject->name : std::string();
    // Keyed by project and component, so the same component name warns once in each project.
    if (warned->insert(project + "/" + component).second)
        LOG_WARNING("Component <%s> of project <%s>: %llu instances of %llu triangles would make one frame take "
                    "longer than a few seconds on this machine; each draw takes the first %llu",
                    component.c_str(), project.c_str(), static_cast<unsigned long long>(instances),
                    static_cast<unsigned long long>(triangles), static_cast<unsigned long long>(most));
    return most;
}

// Draws one surface: an indirect command at offset index x command size is used when the
// geometry's buffer holds it, and the command's own counts then replace instanceCount. Otherwise
// an instanced draw of the whole index buffer runs. The VAO stays bound; DrawSurfaces unbinds it
// after its loop.
void surfaceDrawElements(ShaderProgram* program, const SurfaceDraw& draw, BufferBindings& bindings, size_t index,
                         uint64_t instanceCount)
{
    Geometry* geometry = draw.geometry;
    // An index past the surfaces yields a null surface, which surfaceIndexCount turns into 0, so
    // nothing is drawn.
    const GeometrySurface* surface = index < geometry->surfaces.size() ? geometry->surfaces[index] : nullptr;
    const uint64_t indexCount = surfaceIndexCount(surface);
    if (indexCount == 0 || instanceCount == 0)
        return;
    glBindVertexArray(geometry->vao);
    shaderSetBuiltinBuffersMask(geometry, program);
    shaderBindBuffers(program, bindings);
    deferredBindMaterialTextures(program);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, surface->indexBuffer->glId);
    const BufferObject* commands = geometry->indirectBuffer;
    // The buffer must reach the end of this surface's command; e.g. index 2 needs three commands'
    // bytes.
    if (commands && commands->glId != 0 && commands->size >= (index + 1) * GEOMETRY_INDIRECT_COMMAND_SIZE) {
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, commands->glId);
        glDrawElementsIndirect(GL_TRIANGLES, GL_UNSIGNED_INT,
                               reinterpret_cast<const void*>(uintptr_t(GEOMETRY_INDIRECT_COMMAND_SIZE * index)));
        glBindBuffer(GL_DRAW_INDIRECT_BUFFER, 0);
    } else {
        glDrawElementsInstanced(GL_TRIANGLES, GLsizei(indexCount), GL_UNSIGNED_INT, nullptr,
                                GLsizei(std::min<uint64_t>(instanceCount, std::numeric_limits<GLsizei>::max())));
    }
}

void surfacesExport(Object* object, const std::vector<std::unique_ptr<MaterialCvarBlock>>& slots,
                    const int* materialIndex, GeometryExportRecord* records, size_t recordCount,
                    const SurfaceDraw& draw, Timestep time)
{
    // Every record is cleared first, so a surface skipped this frame never keeps an earlier
    // frame's export.
    std::fill(records, records + recordCount, kNotExported);
    Geometry* geometry = draw.geometry;
    if (!object || !geometry || !currentRaytraceScene)
        return;
    const uint64_t instances = draw.instances ? draw.instances->count : 1u;
    // Zero instances, or more than the raytracer's 32-bit count can carry, export nothing.
    if (instances == 0 || instances > std::numeric_limits<uint32_t>::max())
        return;
    const size_t surfaces = std::min(geometry->surfaces.size(), recordCount);
    // Bounded by the surfaces, the records and the slots, whichever is fewest.
    for (size_t i = 0; i < surfaces && i < slots.size(); ++i) {
        GeometrySurface* surface = geometry->surfaces[i];
        // Row written by Execute for this frame; a row outside the material table skips the
        // surface.
        const int row = materialIndex[i];
        if (surfaceIndexCount(surface) == 0 || !slots[i]->material || row < 0 || row >= kMaterialTableSize)
            continue;
        const MaterialProperties& record = materialTable[row];
        // Only surfaces whose record asks for raytrace, reflect or voxelize are handed to the
        // raytracer.
        if (!record.flagBit2 && !record.flagBit4 && !record.flagBit16)
            continue;
        ShaderProgram* program = slots[i]->material->getProgram(Renderer::PASS_GEOMETRY);
        // Each surface binds with its own material row; the caller's draw stays unchanged.
        SurfaceDraw surfaceDraw = draw;
        surfaceDraw.materialRow = row;
        BufferBindings bindings;
        if (!surfaceDrawBind(program, surfaceDraw, time, bindings))
            continue;
        records[i] = raytracerfxTransformGeometryBufferCustomShader(program, bindings, object, surface,
                                                                    currentRaytraceScene, row, &record,
                                                                    uint32_t(instances));
    }
}

// ---- Construction ----

primitivefx::primitivefx(const std::string& name) : MaterialSlotComponent(kPrimitiveRow, name, kPrimitiveMaxSurfaces)
{
    // Starts with nothing exported, so GetGeometries returns an empty list before the first
    // geometry pass.
    std::fill(std::begin(exportRecords), std::end(exportRecords), kNotExported);

    CvarTreeRegisterInt(&subdivisions1, "subdivisions 1", 10);
    CvarTreeRegisterInt(&subdivisions2, "subdivisions 2", 10);
    CvarTreeRegisterFloat(&radius1, "radius 1", 10.0f, 0.01f, 100.0f);
    CvarTreeRegisterFloat(&radius2, "radius 2", 10.0f, 0.01f, 100.0f);
    CvarTreeRegisterFloat(&bevelSize, "bevel size", 0.01f, 0.0f, 1.0f);
    CvarTreeRegisterEnum(&type, "type", primitiveTypeOptions, PRIMITIVE_TORUS);
    CvarTreeRegisterVec3(&scale, "scale", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterVec3(&rotation, "rotation", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterVec3(&position, "position", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterBool(&raytrace, "raytrace", 0.0f);
    CvarTreeRegisterBool(&voxelize, "voxelize", 0.0f);
    CvarTreeRegisterBool(&reflect, "reflect", 0.0f);
    CvarTreeRegisterBool(&shadowCast, "shadow cast", 1.0f);
    CvarTreeRegisterBool(&shadowReceive, "shadow receive", 1.0f);
    CvarTreeRegisterBool(&hidden, "hidden", 0.0f);
    // Only these cvars can be keyed; the shape cvars, "raytrace" and "reflect" cannot.
    for (Cvar* keyed : {&scale, &rotation, &position, &voxelize, &shadowCast, &shadowReceive, &hidden})
        keyed->animatable = true;

    CreateMaterialsBranch();
    CloseBranch();

    // Owned by the component and deleted in the destructor along with its geometry.
    object = new Object();
    object->flags = 7;
    object->owner = this;

    targetObjPin = new InputPin("target obj", {ResourceType::EffectEntity}, false);
    instPin = new InputPin("inst", {ResourceType::Instances}, false);
    vmPin = new InputPin("vm", {ResourceType::VertexModifier}, true);
    declaredInputs.insert(declaredInputs.end(), {targetObjPin, instPin, vmPin});
    // Rebuilt after the three inputs are declared so the pin lists include them.
    RebuildPinLists();
    // The output resource wraps the object; the destructor detaches it from the pin before
    // deleting it.
    output = new FileResource(ResourceType::Object, name + "/internal/output_obj", object);
    AddOutput("obj", ResourceType::Object)->payload = output;

    // Slot registration walks the "materials" branch; whatever was current before stays current afterwards, so
    // later scope-1 registrations of other code do not land in this component's slots.
    CvarTreeNode* const current = cvarTreeCurrentBranch;
    BuildMaterialSlots();
    SyncSlotsFromSurfaces();
    cvarTreeCurrentBranch = current;
}

// Builds the shape from the current cvars and copies the surface values into the slots; returns
// true even when no geometry comes back.
bool primitivefx::CreateGpuObjects()
{
    InstallGeometry(CreateGeometry());
    SyncSlotsFromSurfaces();
    return true;
}

primitivefx::~primitivefx()
{
    // The pin's payload is cleared first so the pin never points at the deleted resource.
    if (!outputs.empty() && outputs[0]->payload == output)
        outputs[0]->payload = nullptr;
    delete output;
    // A component built without its GL objects has no geometry, and needs no GL to go.
    if (object && object->geometry)
        geomDelete(object->geometry);
    delete object;
}

bool primitivefx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
}

void primitivefx::OnInputConnected(int32_t pinId) { RelayToOnInputChanged(this, pinId); }

void primitivefx::OnInputDisconnected(int32_t pinId) { RelayToOnInputChanged(this, pinId); }

// ---- Material slots ----

void primitivefx::BuildMaterialSlots()
{
    // Registers kPrimitiveSlotCount slots, then removes the nodes under the materials branch that
    // no slot claimed.
    RegisterMaterialSlots(kPrimitiveSlotCount);
    CvarTreeRemoveUnclaimed(materialsBranch);
}

void primitivefx::SyncSlotsFromSurfaces()
{
    CopySurfaceValues(object ? object->geometry : nullptr, false);
    SyncSlotNames();
}

void primitivefx::SyncSlotNames() { SyncSlotBranches(object ? object->geometry : nullptr); }

// Resolves the block a slot draws with: its own, unless its override names a Material resource
// that materialResourceBlock maps to a block. Any miss falls back to the slot's own block; an
// index past the slots gives null.
const MaterialCvarBlock* primitivefx::SourceBlock(size_t i, bool report) const
{
    if (i >= slots.size())
        return nullptr;
    const MaterialCvarBlock* slot = slots[i].get();
    const std::string& name = slot->materialOverride.text;
    if (name.empty() || !currentResources || !materialResourceBlock)
        return slot;
    Resource* record = nullptr;
    if (report) {
        record = currentResources->get_by_name_type(name, ResourceType::Material);
    } else {
        // Every frame: a wrong name was already reported when it was set.
        const auto found = currentResources->resources.find(name);
        record = found == currentResources->resources.end() ? nullptr : found->second;
    }
    // A resource of that name but of another type also leaves the slot's own block.
    if (!record || record->type != ResourceType::Material)
        return slot;
    const MaterialCvarBlock* block = materialResourceBlock(record);
    return block ? block : slot;
}

// ---- Geometry ----

Geometry* primitivefx::CreateGeometry() const
{
    return CreatePrimitiveGeometry(type.value[0], radius1.value[0], radius2.value[0], subdivisions1.value[0],
                                   subdivisions2.value[0], bevelSize.value[0]);
}

// The old geometry is deleted before the new one, possibly null, is installed; bounds are zeroed
// so a null geometry leaves an empty box.
void primitivefx::InstallGeometry(Geometry* geometry)
{
    geomDelete(object->geometry);
    object->geometry = geometry;
    std::fill(std::begin(object->bounds), std::end(object->bounds), 0.0f);
    if (geometry)
        geomCalculateBoundingBox(geometry, object->bounds);
    // Clearing the once-only keys lets the "surfaces", "instances" and "indices" messages fire
    // again for the new shape.
    reported_.clear();
}

// Install plus slot renaming only; CreateGpuObjects also copies the surface values into the slots.
void primitivefx::ReplaceGeometry(Geometry* geometry)
{
    InstallGeometry(geometry);
    SyncSlotNames();
}

void primitivefx::RebuildGeometry() { ReplaceGeometry(CreateGeometry()); }

// True the first time a key is seen since the geometry was last installed.
bool primitivefx::ReportOnce(const std::string& key) { return reported_.insert(key).second; }

Matrix primitivefx::GetLocalMatrix() const
{
    // Scale is passed per axis, so "scale" may be non-uniform.
    return composeTransform(position.value, rotation.value, scale.value[0], scale.value[1], scale.value[2]);
}

void primitivefx::WriteSurfaceFlags(MaterialProperties& record) const { writeParameters(*this, kSurfaceFlags, record); }

// ---- Graph operations ----

void primitivefx::Init()
{
    RebuildGeometry();
    for (auto& slot : slots)
        slot->ApplyShaderOverride();
    for (size_t i = 0; i < slots.size(); ++i)
        ReportUnknownOverride(i);
    // Arms vertex-modifier injection with a countdown of 1 instead of kPrimitiveRebuildDelay.
    rebuildCountdown = 1;
}

// An override naming no material of the project (a typo, a material node since renamed or deleted) leaves the
// slot drawing with its own block; said once per name, naming this component and its project. Every material
// node's announcement runs this again for every slot.
void primitivefx::ReportUnknownOverride(size_t i)
{
    const std::string& overrideName = slots[i]->materialOverride.text;
    if (overrideName.empty() || !currentResources)
        return;
    const auto found = currentResources->resources.find(overrideName);
    if (found != currentResources->resources.end() && found->second && found->second->type == ResourceType::Material)
        return;
    // reportedOverrides_ is not cleared by InstallGeometry, unlike reported_, so a new shape does
    // not repeat the warning.
    if (!reportedOverrides_.insert(overrideName).second)
        return;
    LOG_WARNING("Component <%s> of project <%s>: material slot %zu names the override <%s>, which is no material of "
                "the project; the slot draws with its own",
                name.c_str(), currentProject ? currentProject->name.c_str() : "", i, overrideName.c_str());
}

void primitivefx::OnCvarChanged(Cvar* cvar)
{
    if (!cvar)
        return;
    // A shape cvar rebuilds the geometry and notifies the "obj" output so the consumers pick up
    // the new shape.
    if (cvar == &type || cvar == &radius1 || cvar == &radius2 || cvar == &subdivisions1 || cvar == &subdivisions2 ||
        cvar == &bevelSize) {
        RebuildGeometry();
        if (!outputs.empty())
            GraphManager::NotifyOutputChanged(outputs[0]->id);
    }
    // Every slot is checked, since one changed cvar belongs to at most one slot's shader or
    // override.
    for (size_t i = 0; i < slots.size(); ++i) {
        MaterialCvarBlock& slot = *slots[i];
        if (cvar != &slot.shader && cvar != &slot.materialOverride)
            continue;
        // A shader or override change rebuilds the programs only after the delay, so a run of
        // edits rebuilds once.
        rebuildCountdown = kPrimitiveRebuildDelay;
        if (cvar == &slot.materialOverride)
            ReportUnknownOverride(i);
        // Report is false: ReportUnknownOverride has just reported any bad name.
        const MaterialCvarBlock* source = SourceBlock(i, false);
        if (slot.material && source)
            slot.material->setOverrideSource(source->shader.text);
    }
}

void primitivefx::OnInputChanged(int32_t pinId)
{
    // Only "vm" arms a rebuild; the "inst" link is read again at each draw by LinkedInstances.
    if (!vmPin || pinId != vmPin->id)
        return;
    grdMessage("Rebuild program initiated\n");
    rebuildCountdown = kPrimitiveRebuildDelay;
}

void primitivefx::InjectVertexModifiers()
{
    // Runs only when VertexModifierCountdownExpired accepts rebuildCountdown; the override sources
    // are pushed again before injecting so the rebuilt programs start from the current shader
    // text.
    if (!object || !object->geometry || !VertexModifierCountdownExpired(rebuildCountdown))
        return;
    grdMessage("Rebuild shader. Inject vertex modifiers\n");
    for (size_t i = 0; i < slots.size(); ++i) {
        const MaterialCvarBlock* source = SourceBlock(i, false);
        if (slots[i]->material && source)
            slots[i]->material->setOverrideSource(source->shader.text);
    }
    const size_t surfaces = std::min<size_t>(object->geometry->surfaces.size(), kPrimitiveMaxSurfaces);
    ::InjectVertexModifiers(vmPin, surfaces, slots, vertexModifierBuffers);
}

void primitivefx::Execute(RenderItemBuilder& builder, Timestep)
{
    if (!GetParent())
        return;
    Geometry* geometry = object ? object->geometry : nullptr;
    if (!geometry)
        return;
    geomUpdate(geometry); // sends only the buffers marked dirty

    const size_t surfaces = std::min<size_t>(geometry->surfaces.size(), kPrimitiveMaxSurfaces);
    if (geometry->surfaces.size() > surfaces && ReportOnce("surfaces"))
        LOG_WARNING("Primitive %s has %zu surfaces; only the first %d are drawn", name.c_str(),
                    geometry->surfaces.size(), kPrimitiveMaxSurfaces);
    deferredRenderInit();
    for (size_t i = 0; i < surfaces; ++i) {
        const GeometrySurface* surface = geometry->surfaces[i];
        if (!surface || surface->disabled)
            continue;
        // WriteSurfaceFlags runs after ToProperties, so the component's flag cvars win over any
        // flag the resolved block sets.
        MaterialProperties record;
        if (const MaterialCvarBlock* source = SourceBlock(i, false))
            source->ToProperties(record);
        WriteSurfaceFlags(record);
        // A full table (already reported by the append) leaves the surface with the default row 0: the shape
        // stays visible, only its material settings are lost for this frame.
        const int row = materialTableAppend(record);
        // Disabled or null surfaces keep the previous frame's row and mask; drawable excludes them
        // from drawing.
        materialIndex[i] = row >= 0 ? row : 0;
        textureMask[i] = row >= 0 ? materialTextureMask(record) : 0u;
    }

    // The local matrix goes into the render item; Render receives the resulting world matrix as
    // `model`.
    const Matrix local = GetLocalMatrix();
    InjectVertexModifiers();
    builder.AddItem(RenderItem(
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time) {
            Render(camera, model, pass, time);
        },
        this, local));
}

// Pointers into exportRecords for the surfaces this frame exported for raytracing or voxelisation.
std::vector<GeometryExportRecord*> primitivefx::GetGeometries()
{
    std::vector<GeometryExportRecord*> exported;
    for (GeometryExportRecord& record : exportRecords)
        if (record.raytraceFacesBase != -1 || record.voxelizeFacesBase != -1)
            exported.push_back(&record);
    return exported;
}

// ---- Drawing ----

InstanceBuffers* primitivefx::LinkedInstances()
{
    if (!instPin || instPin->links.empty())
        return nullptr;
    // Only the first link is used.
    const int32_t link = instPin->links.front();
    OutputPin* pin = GraphManager::FindOutputPin(link);
    if (!pin || !pin->payload)
        return nullptr;
    auto* instances = resourceCast<InstancesResource>(pin->payload, ResourceType::Instances);
    if (!instances) {
        if (reportedInstLink_ != link)
            LOG_WARNING("Primitive %s: the output linked to \"inst\" carries resource type %d, not instances; it is "
                        "drawn without them",
                        name.c_str(), pin->payload->type);
        // The warning is remembered per link id; a good link resets it to 0, so a later wrong link
        // warns again.
        reportedInstLink_ = link;
        return nullptr;
    }
    reportedInstLink_ = 0;
    return instances->set;
}

// The geometry pass registers the selection box and, with a raytrace scene, exports the surfaces;
// the deferred pass, and the shadow pass only when "shadow cast" is set, draw them. Other passes
// draw nothing.
void primitivefx::Render(Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time)
{
    if (!object || !object->geometry)
        return;
    // Labels and debug groups only in the editor, where the timings are read; playback draws without them.
    const bool labelled = timerGpuScopesEnabled();
    std::string label;
    if (labelled) {
        label = fmt::format("PrimitiveFX:{0}:{1}", name, Renderer::GetPassName(pass));
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 1, -1, label.c_str());
    }
    {
        // Scoped inside the braces so the timer ends before the debug group is popped.
        std::optional<ScopedGpuTimer> timer;
        if (labelled)
            timer.emplace(label, true);
        const Matrix world = model ? *model : Matrix();
        if (pass == Renderer::PASS_GEOMETRY) {
            RegisterSelectedBounds(this, camera, GetLocalMatrix(), world, object->bounds, SelectedBoundsKind::Box);
            if (currentRaytraceScene && camera)
                ExportSurfaces(camera, world, time);
        } else if (pass == Renderer::PASS_DEFERRED || (pass == Renderer::PASS_SHADOWMAP && isSet(shadowCast))) {
            if (camera)
                DrawSurfaces(camera, world, pass, time);
        }
    }
    if (labelled)
        glPopDebugGroup();
}

void primitivefx::ExportSurfaces(Camera* camera, const Matrix& model, Timestep time)
{
    Geometry* geometry = object->geometry;
    geomUpdate(geometry);
    InstanceBuffers* instances = LinkedInstances();
    // A missing VAO or a broken instance set clears every record rather than leaving stale
    // exports.
    if (geometry->vao == 0 ||
        (instances && (!instances->transforms || !instances->colours || instances->count > instances->capacity))) {
        // DrawSurfaces reports broken instance sets; nothing of an earlier frame stays exported.
        std::fill(std::begin(exportRecords), std::end(exportRecords), kNotExported);
        return;
    }
    const TransformParams transform = transformParamsFor(*camera, model);
    SurfaceDraw draw{geometry, instances, &vertexModifierBuffers, &transform, 0};
    surfacesExport(object, slots, materialIndex, exportRecords, kPrimitiveMaxSurfaces, draw, time);
}

void primitivefx::DrawSurfaces(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep time)
{
    Geometry* geometry = object->geometry;
    geomUpdate(geometry);
    if (geometry->vao == 0)
        return;

    InstanceBuffers* instances = LinkedInstances();
    // Without an "inst" link each surface is drawn once.
    uint64_t instanceCount = 1;
    if (instances) {
        instanceCount = instances->count;
        if (!instances->transforms || !instances->colours || instances->count > instances->capacity ||
            instanceCount > uint64_t(std::numeric_limits<GLsizei>::max())) {
            // Reported once per installed geometry; the whole shape is then skipped for that pass.
            if (ReportOnce("instances"))
                LOG_ERROR("Primitive %s: instance set of %u instances has no buffers for them (capacity %u); not "
                          "drawn",
                          name.c_str(), instances->count, instances->capacity);
            return;
        }
        // A valid but empty instance set draws nothing.
        if (instanceCount == 0)
            return;
    }

    const TransformParams transform = transformParamsFor(*camera, model);
    const size_t surfaces = std::min<size_t>(geometry->surfaces.size(), kPrimitiveMaxSurfaces);
    for (size_t i = 0; i < surfaces; ++i) {
        const GeometrySurface* surface = geometry->surfaces[i];
        if (!drawable(surface) || i >= slots.size() || !slots[i]->material)
            continue;
        const uint64_t indexCount = surfaceIndexCount(surface);
        if (indexCount == 0) {
            if (ReportOnce(fmt::format("indices {0}", i)))
                LOG_ERROR("Primitive %s: surface %zu has no index buffer for its %u triangles; not drawn",
                          name.c_str(), i, surface->triangleCount);
            continue;
        }
        // Each request counts toward the material's rebuild countdown; the second answer is the one drawn with.
        Material* material = slots[i]->material;
        material->getProgram(pass, textureMask[i]);
        ShaderProgram* program = material->getProgram(pass, textureMask[i]);
        const SurfaceDraw draw{geometry, instances, &vertexModifierBuffers, &transform, materialIndex[i]};
        BufferBindings bindings;
        if (!surfaceDrawBind(program, draw, time, bindings))
            continue;
        // The instance count is capped per surface by its own triangle count.
        surfaceDrawElements(program, draw, bindings, i, surfaceBoundedInstances(name, instanceCount, indexCount));
    }
    // surfaceDrawElements leaves the VAO bound, so it is unbound once after the last surface.
    glBindVertexArray(0);
}
