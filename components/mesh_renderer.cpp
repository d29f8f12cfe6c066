/*
 * Draws an object's geometry surface by surface, with one material slot for each surface. Execute
 * resolves the object when needed and injects vertex modifiers once the rebuild countdown allows
 * it. It then queues a render item that calls Render and fills, per surface, the material row,
 * texture mask and double-sided flag that DrawSurfaces and ExportSurfaces read later. Render skins
 * the object, registers its bounds and exports it to the raytracer in the geometry pass, and draws
 * it in the deferred pass and, when it casts shadows, in the shadow pass. graph_load_scene builds
 * a collapsed group node with one renderer for each glTF scene node.
 */
#include "components/mesh_renderer.h"

#include "app/log.h"
#include "app/timing.h"
#include "components/instance_buffers.h"
#include "components/raytracer.h"
#include "components/transform_components.h"
#include "components/vertex_modifiers.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_messages.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_state.h"
#include "project/graph.h"
#include "project/project.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/materials.h"
#include "render/mesh_import.h"
#include "render/selection_bounds.h"
#include "render/shader_inputs.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <optional>

using namespace gl;

namespace {

constexpr int kMeshRow = 1;
// ExportSurfaces fills every record with this value when nothing can be exported.
constexpr GeometryExportRecord kNotExported{};

// Bool cvars are stored as floats, and any value above 0.5 counts as set.
bool isSet(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

// Each binding copies one of the node's toggles into a flag field of the surface's material
// record. These are written after the slot's own values, so the node's toggles win.
constexpr ParameterBinding<meshrendererfx, MaterialProperties> kSurfaceFlags[] = {
    {&meshrendererfx::raytrace, KIT_FIELD(MaterialProperties, flagBit2)},
    {&meshrendererfx::voxelize, KIT_FIELD(MaterialProperties, flagBit16)},
    {&meshrendererfx::reflect, KIT_FIELD(MaterialProperties, flagBit4)},
    {&meshrendererfx::shadowCast, KIT_FIELD(MaterialProperties, flagBit256)},
    {&meshrendererfx::shadowReceive, KIT_FIELD(MaterialProperties, flagBit512)},
};
static_assert(bindingsFit(kSurfaceFlags));

size_t surfaceCountOf(const Object* object)
{
    // Capped at kMeshMaxSurfaces. A missing object or geometry gives 0, so the surface loops do
    // nothing.
    return object && object->geometry ? std::min<size_t>(object->geometry->surfaces.size(), kMeshMaxSurfaces) : 0;
}

} // namespace

meshrendererfx::meshrendererfx(const std::string& name) : MaterialSlotComponent(kMeshRow, name, kMeshMaxSurfaces)
{
    std::fill(std::begin(exportRecords), std::end(exportRecords), kNotExported);
    CvarTreeRegisterVec3(&scale, "scale", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterVec3(&rotation, "rotation", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterVec3(&position, "position", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterBool(&raytrace, "raytrace", 0.0f);
    CvarTreeRegisterBool(&voxelize, "voxelize", 0.0f);
    CvarTreeRegisterBool(&reflect, "reflect", 0.0f);
    CvarTreeRegisterBool(&shadowCast, "shadow cast", 1.0f);
    CvarTreeRegisterBool(&shadowReceive, "shadow receive", 1.0f);
    CvarTreeRegisterBool(&hidden, "hidden", 0.0f);
    CvarTreeRegisterFloat(&animationTime, "animation time", 0.0f, 0.0f, 1000.0f);
    CvarTreeRegisterResource(&objectName, "object", "", ResourceType::Object);
    // Only these cvars are keyed; raytrace, reflect, animation time and the object name are not.
    for (Cvar* keyed : {&scale, &rotation, &position, &voxelize, &shadowCast, &shadowReceive, &hidden})
        keyed->animatable = true;

    CreateMaterialsBranch();
    CloseBranch();

    objPin = new InputPin("obj", {ResourceType::Object}, false);
    targetObjPin = new InputPin("target obj", {ResourceType::EffectEntity}, false);
    instPin = new InputPin("inst", {ResourceType::Instances}, false);
    vmPin = new InputPin("vm", {ResourceType::VertexModifier}, true);
    declaredInputs.insert(declaredInputs.end(), {objPin, targetObjPin, instPin, vmPin});
    RebuildPinLists();

    // The current branch is restored after the slots are built, whatever BuildMaterialSlots leaves
    // as current.
    CvarTreeNode* const current = cvarTreeCurrentBranch;
    BuildMaterialSlots();
    cvarTreeCurrentBranch = current;
}

meshrendererfx::~meshrendererfx() = default;

// Always succeeds, pointing the caller at this node's own cvars.
bool meshrendererfx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
}

void meshrendererfx::OnInputConnected(int32_t pinId) { RelayToOnInputChanged(this, pinId); }
void meshrendererfx::OnInputDisconnected(int32_t pinId) { RelayToOnInputChanged(this, pinId); }

// ---- Object and slots ----

Object* meshrendererfx::ResolveObject()
{
    // With a link, the linked payload decides and the name is ignored. With no link, only the name
    // is checked.
    if (objPin && !objPin->links.empty()) {
        const OutputPin* output = GraphManager::FindOutputPin(objPin->links.front());
        const Resource* payload = output ? output->payload : nullptr;
        if (payload && !resourceCast<FileResource>(payload, ResourceType::Object))
            ReportWrongPayload(objPin, payload, "an object; nothing is drawn");
    } else {
        ReportNameOfAnotherType();
    }
    return linkedOrNamedObject(objPin, objectName.text);
}

void meshrendererfx::ReportNameOfAnotherType()
{
    // A name without resource is silent (it may be loaded later); one of another type gets the store's warning,
    // once per name: the lookup repeats at every frame without an object.
    const std::string& named = objectName.text;
    if (named.empty() || !currentResources)
        return;
    const auto found = currentResources->resources.find(named);
    if (found != currentResources->resources.end() && found->second &&
        found->second->type != ResourceType::Object && ReportOnce("object " + named))
        currentResources->get_by_name_type(named, ResourceType::Object);
}

void meshrendererfx::ReportWrongPayload(const InputPin* pin, const Resource* payload, const char* consequence) const
{
    // Once per link: the object is looked up again at every frame without one, the instances at every draw.
    const int32_t link = pin->links.front();
    // Each pin remembers the last link it warned about, so relinking to a different output warns
    // again.
    int32_t& reported = pin == objPin ? reportedObjLink_ : reportedInstLink_;
    if (reported == link)
        return;
    reported = link;
    LOG_WARNING("Mesh renderer %s of project %s: the output linked to \"%s\" carries resource type %d, not %s",
                name.c_str(), currentProject ? currentProject->name.c_str() : "-", pin->name.c_str(), payload->type,
                consequence);
}

void meshrendererfx::BuildMaterialSlots() { RegisterMaterialSlots(kMeshInitialSlots); }

void meshrendererfx::SyncSlotsFromSurfaces()
{
    SyncSlotNames();
    // With no object, the slots are filled from a null geometry.
    CopySurfaceValues(object ? object->geometry : nullptr, true);
}

void meshrendererfx::SyncSlotNames()
{
    // Without a mesh the slots stay as they are: a mesh that failed to load must not lose the slots' saved values.
    if (!object || !object->geometry)
        return;
    // Surfaces past the maximum get no slot and are never drawn; the warning appears once per
    // node.
    if (object->geometry->surfaces.size() > size_t(kMeshMaxSurfaces) && ReportOnce("surfaces"))
        LOG_WARNING("Mesh renderer %s: %zu surfaces; only the first %d are drawn", name.c_str(),
                    object->geometry->surfaces.size(), kMeshMaxSurfaces);
    // The slots made at creation stay saved: stored projects hold them, and an unchanged project is written back
    // as it was read.
    SyncSlotBranches(object->geometry, kMeshInitialSlots);
}

Matrix meshrendererfx::GetLocalMatrix() const
{
    return composeTransform(position.value, rotation.value, scale.value[0], scale.value[1], scale.value[2]);
}

// ---- Graph operations ----

void meshrendererfx::ResolveInputs()
{
    // The object is cleared before the slots are rebuilt, then resolved again, and the slots take
    // their names and values from its surfaces.
    object = nullptr;
    BuildMaterialSlots();
    object = ResolveObject();
    SyncSlotsFromSurfaces();
}

void meshrendererfx::Init()
{
    object = ResolveObject();
    SyncSlotNames();
    for (auto& slot : slots)
        slot->ApplyShaderOverride();
    // Restarts the countdown that InjectVertexModifiers checks.
    rebuildCountdown = 1;
}

void meshrendererfx::OnCvarChanged(Cvar* cvar)
{
    if (!cvar)
        return;
    // A name edit only matters while nothing is linked to "obj".
    if (cvar == &objectName && objPin->links.empty()) {
        object = ResolveObject();
        SyncSlotsFromSurfaces();
    }
    for (auto& slot : slots) {
        if (cvar != &slot->shader)
            continue;
        // Every shader edit restarts the delay, but the new override source reaches the material
        // at once.
        rebuildCountdown = kPrimitiveRebuildDelay;
        if (slot->material)
            slot->material->setOverrideSource(slot->shader.text);
    }
}

void meshrendererfx::OnInputChanged(int32_t pinId)
{
    // A new object changes what this node offers, so nodes downstream of the first output are
    // told.
    if (objPin && pinId == objPin->id) {
        ResolveInputs();
        if (!outputs.empty())
            GraphManager::NotifyOutputChanged(outputs[0]->id);
    } else if (vmPin && pinId == vmPin->id) {
        rebuildCountdown = kPrimitiveRebuildDelay;
    }
}

void meshrendererfx::InjectVertexModifiers()
{
    // Resolves again when there is no object yet, for example a resource that was loaded after
    // Init.
    if (!object) {
        object = ResolveObject();
        SyncSlotNames();
    }
    if (!object || !object->geometry || !VertexModifierCountdownExpired(rebuildCountdown))
        return;
    // Override sources are handed over again just before injection.
    for (auto& slot : slots)
        if (slot->material)
            slot->material->setOverrideSource(slot->shader.text);
    ::InjectVertexModifiers(vmPin, surfaceCountOf(object), slots, vertexModifierBuffers);
}

void meshrendererfx::Execute(RenderItemBuilder& builder, Timestep)
{
    const Matrix local = GetLocalMatrix();
    InjectVertexModifiers();
    builder.AddItem(RenderItem(
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time) {
            Render(camera, model, pass, time);
        },
        this, local));
    Geometry* geometry = object ? object->geometry : nullptr;
    if (!geometry)
        return;
    geomUpdate(geometry);
    deferredRenderInit();
    const size_t surfaces = surfaceCountOf(object);
    // Bounded by the slots as well, in case there are fewer slots than surfaces.
    for (size_t i = 0; i < surfaces && i < slots.size(); ++i) {
        const GeometrySurface* surface = geometry->surfaces[i];
        if (!surface || surface->disabled)
            continue;
        MaterialProperties record;
        slots[i]->ToProperties(record);
        writeParameters(*this, kSurfaceFlags, record);
        const int row = materialTableAppend(record);
        // A failed append (negative row) falls back to row 0 with an empty texture mask.
        materialIndex[i] = row >= 0 ? row : 0;
        textureMask[i] = row >= 0 ? materialTextureMask(record) : 0u;
        doubleSided[i] = record.doublesided;
    }
}

std::vector<GeometryExportRecord*> meshrendererfx::GetGeometries()
{
    std::vector<GeometryExportRecord*> exported;
    // Only records whose raytrace or voxelize base is set are returned.
    for (GeometryExportRecord& record : exportRecords)
        if (record.raytraceFacesBase != -1 || record.voxelizeFacesBase != -1)
            exported.push_back(&record);
    return exported;
}

// ---- Drawing ----

InstanceBuffers* meshrendererfx::LinkedInstances()
{
    if (!instPin || instPin->links.empty())
        return nullptr;
    OutputPin* pin = GraphManager::FindOutputPin(instPin->links.front());
    auto* instances = pin ? resourceCast<InstancesResource>(pin->payload, ResourceType::Instances) : nullptr;
    // A link whose payload is not instances is warned about once and drawn without instances. A
    // null payload gets no warning.
    if (!instances && pin && pin->payload)
        ReportWrongPayload(instPin, pin->payload, "instances; it is drawn without them");
    return instances ? instances->set : nullptr;
}

void meshrendererfx::Render(Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time)
{
    const bool labelled = timerGpuScopesEnabled();
    // The optional keeps the GPU timer alive until Render returns, and only when scopes are
    // enabled.
    std::optional<ScopedGpuTimer> timer;
    if (labelled)
        timer.emplace(fmt::format("MeshRenderer:{0}:{1}", name, Renderer::GetPassName(pass)), true);
    if (!object || !object->geometry)
        return;
    // A null model matrix becomes the default Matrix.
    const Matrix world = model ? *model : Matrix();
    if (pass == Renderer::PASS_GEOMETRY) {
        object->ApplySkinning(animationTime.value[0]);
        RegisterSelectedBounds(this, camera, GetLocalMatrix(), world, object->bounds, SelectedBoundsKind::Box);
        // After the skinning, so the raytracer sees this frame's pose.
        if (currentRaytraceScene && camera)
            ExportSurfaces(camera, world, time);
    } else if (pass == Renderer::PASS_DEFERRED || (pass == Renderer::PASS_SHADOWMAP && isSet(shadowCast))) {
        if (camera)
            DrawSurfaces(camera, world, pass, time);
    }
}

void meshrendererfx::ExportSurfaces(Camera* camera, const Matrix& model, Timestep time)
{
    Geometry* geometry = object ? object->geometry : nullptr;
    if (geometry)
        geomUpdate(geometry);
    InstanceBuffers* instances = LinkedInstances();
    // Missing geometry, or an instance set that is incomplete or counts more than its capacity,
    // resets every export record, so GetGeometries then returns none.
    if (!geometry || geometry->vao == 0 ||
        (instances && (!instances->transforms || !instances->colours || instances->count > instances->capacity))) {
        std::fill(std::begin(exportRecords), std::end(exportRecords), kNotExported);
        return;
    }
    const TransformParams transform = transformParamsFor(*camera, model);
    const SurfaceDraw draw{geometry, instances, &vertexModifierBuffers, &transform, 0};
    surfacesExport(object, slots, materialIndex, exportRecords, kMeshMaxSurfaces, draw, time);
}

void meshrendererfx::DrawSurfaces(Camera* camera, const Matrix& model, Renderer::Pass pass, Timestep time)
{
    Geometry* geometry = object->geometry;
    geomUpdate(geometry);
    if (geometry->vao == 0)
        return;
    InstanceBuffers* instances = LinkedInstances();
    // Without linked instances there is one instance. An incomplete set or an empty count draws
    // nothing.
    uint64_t instanceCount = 1;
    if (instances) {
        if (!instances->transforms || !instances->colours || instances->count > instances->capacity)
            return;
        instanceCount = instances->count;
        if (instanceCount == 0)
            return;
    }
    const bool labelled = timerGpuScopesEnabled();
    if (labelled) {
        const std::string label = fmt::format("MeshRenderer:{0}:{1}", name, Renderer::GetPassName(pass));
        glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 1, -1, label.c_str());
    }
    const TransformParams transform = transformParamsFor(*camera, model);
    const size_t surfaces = surfaceCountOf(object);
    for (size_t i = 0; i < surfaces; ++i) {
        // Surfaces without a slot, a material or any indices are skipped.
        if (i >= slots.size() || !slots[i]->material || surfaceIndexCount(geometry->surfaces[i]) == 0)
            continue;
        Material* material = slots[i]->material;
        material->getProgram(pass, textureMask[i]);
        ShaderProgram* program = material->getProgram(pass, textureMask[i]);
        const SurfaceDraw draw{geometry, instances, &vertexModifierBuffers, &transform, materialIndex[i]};
        BufferBindings bindings;
        if (!surfaceDrawBind(program, draw, time, bindings))
            continue;
        const bool twoSided = doubleSided[i];
        if (twoSided) {
            // A state of its own, not the pass's with culling off: opaque, depth-tested and written, LEQUAL.
            RenderState state;
            state.cullMode = 2;
            renderStatePush(state);
        }
        surfaceDrawElements(program, draw, bindings, i,
                            surfaceBoundedInstances(name, instanceCount, surfaceIndexCount(geometry->surfaces[i])));
        if (twoSided)
            renderStatePop();
    }
    // The vertex array is unbound once, after every surface has been drawn.
    glBindVertexArray(0);
    if (labelled)
        glPopDebugGroup();
}

// ---- Scene import ----

bool graph_load_scene(const std::string& path)
{
    ScopedTimer timer("LoadScene:" + path);
    std::string sceneName;
    std::vector<GltfSceneNodeInfo> nodes;
    if (!gltfLoadSceneNodes(path, &sceneName, &nodes))
        return false;
    // The scene's nodes are loaded before this check, so a missing project still fails after the
    // file was read.
    if (!currentComponents) {
        LOG_ERROR("Scene <%s>: no project to add it to", path.c_str());
        return false;
    }
    EngineComponent* group = scenegroupfx::Create(sceneName);
    if (!group)
        return false;
    if (!group->childPin)
        group->CreateChildPin();
    if (!group->entityPin)
        group->CreateEntityPin();
    if (graphHooks.placeNewNode)
        graphHooks.placeNewNode(group);
    group->collapsed = true;
    currentComponents->push_back(group);
    int k = 0;
    for (const GltfSceneNodeInfo& node : nodes) {
        auto* renderer = static_cast<meshrendererfx*>(meshrendererfx::Create(node.meshName));
        if (!renderer)
            continue;
        // A renderer gets an object name only when the store already holds that resource;
        // otherwise it keeps the name it was created with.
        if (currentResources && currentResources->resources.count(node.meshResource)) {
            renderer->objectName.text = node.meshResource;
            renderer->ResolveInputs();
        }
        if (node.hasTranslation)
            std::copy(node.translation, node.translation + 3, renderer->position.value);
        if (node.hasRotation)
            std::copy(node.rotation, node.rotation + 3, renderer->rotation.value);
        if (node.hasScale)
            std::copy(node.scale, node.scale + 3, renderer->scale.value);
        if (!renderer->childPin)
            renderer->CreateChildPin();
        if (!renderer->entityPin)
            renderer->CreateEntityPin();
        currentComponents->push_back(renderer);
        ++k;
        // Linking the group's child pin to each renderer's entity pin makes the group the
        // renderers' parent in the graph.
        if (group->childPin && renderer->entityPin)
            group->childPin->links.push_back(renderer->entityPin->id);
        // Renderers stack in a column 150 left of the group, 75 apart. k counts only renderers
        // that were created, so the third one sits at y + 225.
        renderer->x = group->x - 150.0f;
        renderer->y = group->y + 75.0f * float(k);
        renderer->parent_id = group->id;
    }
    if (graphHooks.loadNodePositions)
        graphHooks.loadNodePositions();
    return true;
}
