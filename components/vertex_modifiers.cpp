/*
 * Defines the vertex modifier components: graph nodes that each publish a VertexModifierResource
 * on their "vm" output. The resource carries a GLSL parameter block, a transform block whose
 * {Name} placeholder is filled in per use, a space (local or world) and a uniform buffer.
 * Consumers call JoinVertexModifiers on an input pin to merge the linked records into shader text
 * named VM0, VM1 and so on, plus a buffer list, and InjectVertexModifiers pushes that text into
 * material slots. The constructor publishes the templates at once, CreateGpuObjects makes the
 * buffer, and Init calls CompleteRecord to set the space and the buffer. Volume modifiers upload
 * their parameters in Render, from the model matrix the renderer passes; the displace and custom
 * modifiers upload in Execute.
 */
#include "components/vertex_modifiers.h"

#include "app/log.h"
#include "components/instance_buffers.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_messages.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_texture.h"
#include "project/components.h"
#include "project/curve_texture.h"
#include "project/graph.h"
#include "project/project.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"
#include "render/material_block.h"
#include "render/materials.h"
#include "render/selection_bounds.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cstring>

using namespace gl;

// Walks the pin's links in order and merges every link whose output carries a vertex modifier.
// Each merged link adds its parameter block. It adds its transform block to the local or world
// text by its space; any other space adds parameters only. Links that do not resolve are skipped.
// For example, links [A, unresolved, B] give blocks named VM0 and VM2 and buffers {A's, null,
// B's}.
VertexModifierBlocks JoinVertexModifiers(const InputPin* pin)
{
    VertexModifierBlocks blocks;
    // A null pin gives empty text and no buffers.
    if (!pin)
        return blocks;
    for (size_t i = 0; i < pin->links.size(); ++i) {
        OutputPin* output = GraphManager::FindOutputPin(pin->links[i]);
        auto* modifier =
            output ? resourceCast<VertexModifierResource>(output->payload, ResourceType::VertexModifier) : nullptr;
        if (!modifier)
            continue;
        // The name comes from the link index, not from a count of merged links, so "VMi" always
        // matches buffers[i] even when earlier links were skipped.
        const std::string name = fmt::format("VM{0}", i);
        blocks.params += ReplaceNamePlaceholder(modifier->paramsBlock, name);
        if (modifier->space == VERTEX_MODIFIER_LOCAL)
            blocks.local += ReplaceNamePlaceholder(modifier->transformBlock, name);
        else if (modifier->space == VERTEX_MODIFIER_WORLD)
            blocks.world += ReplaceNamePlaceholder(modifier->transformBlock, name);
        // Growing with nullptr leaves a null slot for each skipped link before this one; trailing
        // skipped links add no slots, so the list may be shorter than the link count.
        blocks.buffers.resize(i + 1, nullptr);
        blocks.buffers[i] = modifier->paramsBuffer;
    }
    return blocks;
}

// Every one of the first `surfaces` slots that has a material gets the same joined text; slots
// past the end of the vector are ignored. The caller's buffer list is replaced outright by the
// joined one, in link order.
void InjectVertexModifiers(const InputPin* vmPin, size_t surfaces,
                           const std::vector<std::unique_ptr<MaterialCvarBlock>>& slots,
                           std::vector<BufferObject*>& buffers)
{
    VertexModifierBlocks blocks = JoinVertexModifiers(vmPin);
    for (size_t i = 0; i < surfaces && i < slots.size(); ++i)
        if (Material* material = slots[i]->material)
            material->setVertexModifierBlocks(blocks.params, blocks.local, blocks.world);
    buffers = std::move(blocks.buffers);
}

// Fires once: it returns true only on the call that takes the count from 1 to 0. For example, 3
// gives false, false, true, and then false on every later call. A count of zero or less is left as
// it is and never fires.
bool VertexModifierCountdownExpired(int& countdown)
{
    if (countdown <= 0)
        return false;
    return --countdown == 0;
}

// ---- Modifiers placed as a volume ----

namespace {

// A bool cvar reads as on above 0.5, so stored values such as 1.0 or 0.7 count as on.
bool isOn(const Cvar& cvar) { return cvar.value[0] > 0.5f; }

// std140 rounds a block holding a struct up to 16 bytes; the buffer covers all of it.
uint32_t std140BlockBytes(uint32_t structBytes) { return (structBytes + 15) / 16 * 16; }

// Copies the struct's raw bytes, padding included, so the C++ struct layout is exactly what the
// std140 block in the shader reads.
template <typename Params>
std::vector<uint8_t> bytesOf(const Params& params)
{
    std::vector<uint8_t> bytes(sizeof params);
    std::memcpy(bytes.data(), &params, sizeof params);
    return bytes;
}

} // namespace

// The record's name is "<className>/<name>", and that name is also used for the parameter buffer
// in CreateGpuObjects.
VertexModifierComponent::VertexModifierComponent(int32_t typeIndex, const std::string& name, const char* className,
                                                 const char* paramsTemplate, const char* transformTemplate,
                                                 uint32_t blockBytes)
    : KitComponent(typeIndex, name), paramsTemplate_(paramsTemplate), transformTemplate_(transformTemplate),
      blockBytes_(blockBytes)
{
    // Until Init the record is the factory's: world space, no buffer.
    record = new VertexModifierResource(fmt::format("{0}/{1}", className, name));
    record->paramsBlock = paramsTemplate_;
    record->transformBlock = transformTemplate_;
    AddOutput("vm", ResourceType::VertexModifier)->payload = record;
}

// The buffer size is the struct size rounded up to 16 bytes; for example, a 100-byte struct gets
// (100 + 15) / 16 * 16 = 112 bytes. Failure is logged and reported to the caller.
bool VertexModifierComponent::CreateGpuObjects()
{
    paramsBuffer = boCreate(record->name.c_str(), std140BlockBytes(blockBytes_));
    if (!paramsBuffer) {
        LOG_ERROR("Vertex modifier %s: no parameter buffer", name.c_str());
        return false;
    }
    return true;
}

// Every output pin that still points at the record is cleared before the record is deleted, so no
// pin keeps a dangling payload.
VertexModifierComponent::~VertexModifierComponent()
{
    for (OutputPin* pin : outputs)
        if (pin->payload == record)
            pin->payload = nullptr;
    delete record;
    // Built without its GL objects (no buffer), the component needs no GL to go.
    if (paramsBuffer)
        boDelete(paramsBuffer);
}

// A new input connection is handled the same way as a changed input.
void VertexModifierComponent::OnInputConnected(int32_t pinId) { RelayToOnInputChanged(this, pinId); }

// Does nothing when there is no buffer, no host copy, no GL name, or when the block is larger than
// the buffer. Otherwise the block is written at offset 0 to both the host copy and the GL buffer,
// and any bytes past a shorter block keep their old contents.
void VertexModifierComponent::Upload(const std::vector<uint8_t>& block)
{
    if (paramsBuffer && paramsBuffer->hostCopy && paramsBuffer->glId != 0 && block.size() <= paramsBuffer->size) {
        std::memcpy(paramsBuffer->hostCopy, block.data(), block.size());
        glNamedBufferSubData(paramsBuffer->glId, 0, GLsizeiptr(block.size()), block.data());
        paramsBuffer->dirty = false;
    }
}

// Sets the space and the buffer, and resets both text blocks to the templates. Any caller that
// changes the transform text, as the custom modifier does, must do so after this call.
void VertexModifierComponent::CompleteRecord(int space)
{
    record->space = space;
    record->paramsBuffer = paramsBuffer;
    record->paramsBlock = paramsTemplate_;
    record->transformBlock = transformTemplate_;
}

// The Scale cvar is registered only when withScale is set; among these modifiers, only
// texture-displace asks for it.
VolumeVertexModifier::VolumeVertexModifier(int32_t typeIndex, const std::string& name, const char* className,
                                           const char* paramsTemplate, const char* transformTemplate,
                                           uint32_t blockBytes, bool withScale)
    : VertexModifierComponent(typeIndex, name, className, paramsTemplate, transformTemplate, blockBytes)
{
    CvarTreeRegisterVec3(&position, "Position", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterVec3(&rotation, "Rotation", 0.0f, 0.0f, 0.0f);
    if (withScale)
        CvarTreeRegisterVec2(&scale, "Scale", 1.0f, 1.0f);
    CvarTreeRegisterVec3(&radius, "Radius", 1.0f, 1.0f, 1.0f);
}

// Volume modifiers always run in local space.
void VolumeVertexModifier::Init() { CompleteRecord(VERTEX_MODIFIER_LOCAL); }

// Rotation from Euler degrees, with position written into m[3], m[7] and m[11] as the translation
// column. Radius is not part of this matrix; it only sizes the bounds and the parameters.
Matrix VolumeVertexModifier::GetLocalMatrix() const
{
    Matrix local = Matrix::FromEulerDegrees(rotation.value[0], rotation.value[1], rotation.value[2]);
    local.m[3] = position.value[0];
    local.m[7] = position.value[1];
    local.m[11] = position.value[2];
    return local;
}

// Packs the world and local matrices, the combined frame and the inverse of each for the shader.
// The inverses use InverseAffine, so these matrices are treated as affine.
VertexModifierFrames VolumeVertexModifier::FramesFor(const Matrix& world) const
{
    VertexModifierFrames f;
    f.world = world;
    f.worldInverse = world.InverseAffine();
    f.local = GetLocalMatrix();
    f.localInverse = f.local.InverseAffine();
    f.frame = f.localInverse.Multiply(world); // W x inverse of L
    f.frameInverse = f.frame.InverseAffine();
    return f;
}

void VolumeVertexModifier::Execute(RenderItemBuilder& builder, Timestep)
{
    // Once per frame, not per pass: the texture's rows are handed out anew each render and would run out.
    curveRow = curveTextureAddRow(falloff);
    builder.AddItem(RenderItem(
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time) {
            Render(camera, model, pass, time);
        },
        this, GetLocalMatrix()));
}

// The model matrix from the renderer wins; without one, the local matrix stands in as the world
// matrix. The uploaded block and the registered bounds both use that world matrix.
void VolumeVertexModifier::Render(Camera*, const Matrix* model, Renderer::Pass, Timestep)
{
    const Matrix world = model ? *model : GetLocalMatrix();
    Upload(BlockFor(world));
    // Re-sets the local space, the buffer pointer and the templates on every render, after the
    // upload.
    CompleteRecord(VERTEX_MODIFIER_LOCAL);
    // The first three and last three entries of unitBox are each scaled per axis by Radius, so the
    // selection box follows the volume's extent.
    const float box[6] = {unitBox[0] * radius.value[0], unitBox[1] * radius.value[1], unitBox[2] * radius.value[2],
                          unitBox[3] * radius.value[0], unitBox[4] * radius.value[1], unitBox[5] * radius.value[2]};
    RegisterSelectedBounds(this, nullptr, GetLocalMatrix(), world, box, 1);
}

// ---- Noise modifier ----

const char* const vertexModifierDisplacementModes[] = {"Along Normal", "Radial", nullptr};

namespace {

// Type index passed to KitComponent for this component.
constexpr int kNoiseRow = 38;

// After {Name} becomes VMi, this declares a uniform block VMi holding one
// VertexModifierNoiseParams named VMi_params. That struct comes from the included GLSL, and its
// layout must match the C++ struct that bytesOf copies.
const char* const kNoiseParamsTemplate = "\n#include <shaders/vertex_modifiers/noise_modifier.glsl>\n"
                                         "layout (std140, row_major) uniform {Name}\n"
                                         "{\n"
                                         "    VertexModifierNoiseParams {Name}_params;\n"
                                         "};\n\n";
// The apply call sits in its own braces so that the local names of several modifiers joined into
// one shader do not clash.
const char* const kNoiseTransformTemplate = "\n    {\n"
                                            "        vertex_modifier_noise_apply({Name}_params, vtx_input);\n"
                                            "    }\n\n";

} // namespace

// Registers the cvars in tree order, then closes the branch.
vertexmodifiernoisefx::vertexmodifiernoisefx(const std::string& name)
    : VolumeVertexModifier(kNoiseRow, name, "vertexmodifiernoisefx", kNoiseParamsTemplate, kNoiseTransformTemplate,
                           sizeof(VertexModifierNoiseParams))
{
    CvarTreeRegisterEnum(&displacementMode, "Displacement Mode", vertexModifierDisplacementModes, 0);
    CvarTreeRegisterCurve(&falloffCurve, "Falloff Curve", &falloff);
    CvarTreeRegisterBool(&inverseFalloff, "Inverse Falloff", 0.0f);
    CvarTreeRegisterBool(&relativeToModifier, "Relative to Modifier", 1.0f);
    CvarTreeRegisterVec3(&strength, "Strength", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterVec3(&noiseScale, "Noise Scale", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterFloat(&noiseBase, "Noise Base", 0.5f, 0.0f, 2.0f);
    CvarTreeRegisterVec3(&noisePhase3D, "Noise Phase 3D", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterFloat(&noisePhaseTime, "Noise Phase Time", 0.0f, -100.0f, 100.0f);
    CvarTreeRegisterBool(&absoluteNoise, "Absolute Noise Value", 0.0f);
    // Only these cvars take keyframes; the falloff, mode, base, phase and bool cvars do not.
    for (Cvar* keyed : {&position, &rotation, &radius, &strength, &noiseScale, &noisePhaseTime})
        keyed->animatable = true;
    CloseBranch();
}

// Exposes position and rotation for the transform handles, with no scale handle; the result is
// true.
bool vertexmodifiernoisefx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = &rotation;
    *s = nullptr;
    return true;
}

// Fills the block from the cvars each render. curveRow is the falloff curve row handed out in the
// most recent Execute.
VertexModifierNoiseParams vertexmodifiernoisefx::ParamsFor(const Matrix& world) const
{
    VertexModifierNoiseParams p;
    p.frames = FramesFor(world);
    std::copy(noisePhase3D.value, noisePhase3D.value + 3, p.phase);
    // The fourth phase component carries the time phase next to the 3D phase.
    p.phase[3] = noisePhaseTime.value[0];
    std::copy(noiseScale.value, noiseScale.value + 3, p.noiseScale);
    p.curveRow = curveRow;
    std::copy(strength.value, strength.value + 3, p.strength);
    p.inverseFalloff = isOn(inverseFalloff) ? 1 : 0;
    std::copy(position.value, position.value + 3, p.position);
    // Converted by truncation rather than isOn, so a stored 0.7 gives 0 here, while isOn would
    // give 1.
    p.relativeToModifier = int32_t(relativeToModifier.value[0]);
    std::copy(radius.value, radius.value + 3, p.radius);
    p.displacementMode = int32_t(displacementMode.value[0]);
    p.noiseBase = noiseBase.value[0];
    p.absoluteNoise = isOn(absoluteNoise) ? 1 : 0;
    return p;
}

std::vector<uint8_t> vertexmodifiernoisefx::BlockFor(const Matrix& world) const { return bytesOf(ParamsFor(world)); }

// ---- Twist modifier ----

const char* const vertexModifierTwistBlendModes[] = {"Blend Angle", "Blend Transformed Position", nullptr};

namespace {

// Type index passed to KitComponent for this component.
constexpr int kTwistRow = 39;

// Same shape as the noise template, with the struct from twist_modifier.glsl.
const char* const kTwistParamsTemplate = "\n#include <shaders/vertex_modifiers/twist_modifier.glsl>\n"
                                         "layout (std140, row_major) uniform {Name}\n"
                                         "{\n"
                                         "    VertexModifierTwistParams {Name}_params;\n"
                                         "};\n\n";
const char* const kTwistTransformTemplate = "\n    {\n"
                                            "        vertex_modifier_twist_apply({Name}_params, vtx_input);\n"
                                            "    }\n\n";

} // namespace

// Angle is limited to -10..10 and read as degrees in ParamsFor.
vertexmodifiertwistfx::vertexmodifiertwistfx(const std::string& name)
    : VolumeVertexModifier(kTwistRow, name, "vertexmodifiertwistfx", kTwistParamsTemplate, kTwistTransformTemplate,
                           sizeof(VertexModifierTwistParams))
{
    CvarTreeRegisterEnum(&blendMode, "Blend Mode", vertexModifierTwistBlendModes, 0);
    CvarTreeRegisterCurve(&falloffCurve, "Falloff Curve", &falloff);
    CvarTreeRegisterBool(&inverseFalloff, "Inverse Falloff", 0.0f);
    CvarTreeRegisterVec3(&twistAxis, "Twist Axis", 0.0f, 0.0f, 1.0f);
    CvarTreeRegisterFloat(&angle, "Angle", 0.0f, -10.0f, 10.0f);
    CloseBranch();
}

// Position and radius back the transform handles; radius stands in as the scale handle, and there
// is no rotation handle.
bool vertexmodifiertwistfx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = nullptr;
    *s = &radius;
    return true;
}

VertexModifierTwistParams vertexmodifiertwistfx::ParamsFor(const Matrix& world) const
{
    VertexModifierTwistParams p;
    p.frames = FramesFor(world);
    std::copy(twistAxis.value, twistAxis.value + 3, p.axis);
    // Degrees to radians; for example, 10 gives 10 / 180 * pi, which is about 0.1745.
    p.angle = float(double(angle.value[0] / 180.0f) * 3.141592653589793);
    std::copy(position.value, position.value + 3, p.position);
    // The two-entry blend enum collapses to 0 or 1; any value of 1 or more selects "Blend
    // Transformed Position".
    p.blendMode = blendMode.value[0] >= 1.0f ? 1 : 0;
    std::copy(radius.value, radius.value + 3, p.radius);
    p.curveRow = curveRow;
    p.inverseFalloff = isOn(inverseFalloff) ? 1 : 0;
    return p;
}

std::vector<uint8_t> vertexmodifiertwistfx::BlockFor(const Matrix& world) const { return bytesOf(ParamsFor(world)); }

// ---- Displace modifier ----

namespace {

// Type index passed to KitComponent for this component.
constexpr int kDisplaceRow = 42;

// With std140, the two pad floats fill bytes 8 to 15, so strength, a vec3 aligned to 16, starts at
// byte 16. VertexModifierDisplaceParams must use the same offsets, because its bytes are copied
// raw.
const char* const kDisplaceParamsTemplate = "\nstruct {Name}Params\n"
                                            "{\n"
                                            "    int materialIndex;\n"
                                            "    float normal_scale;\n"
                                            "    float _pad1;\n"
                                            "    float _pad2;\n"
                                            "    vec3 strength;\n"
                                            "};\n"
                                            "layout (std140, row_major) uniform {Name}\n"
                                            "{\n"
                                            "    {Name}Params {Name}_params;\n"
                                            "};\n\n";
// The red channel a texel to the right and one up gives the slope the normal is rebuilt from; level 0, as the
// vertex stage has no derivatives. Programs without the
// material records (some shadow variants) leave the vertex alone.
const char* const kDisplaceTransformTemplate =
    "\n#ifdef MATERIAL_PROPERTIES_BINDING\n"
    "    {\n"
    "        vec2 uv = vtx_input.uv0;\n"
    "        vec3 n = vtx_input.norm;\n"
    "        vec3 p = vtx_input.pos;\n"
    "        MaterialPropertiesGPU material = materialLoad({Name}_params.materialIndex);\n"
    "        if (material.albedo_sampler != -1) {\n"
    "            float b_x = materialSampleLod(material.albedo_sampler, uv + vec2(1.0 / 256.0, 0.0), 0.0).r;\n"
    "            float b_y = materialSampleLod(material.albedo_sampler, uv + vec2(0.0, 1.0 / 256.0), 0.0).r;\n"
    "            float b = materialSampleLod(material.albedo_sampler, uv, 0.0).r;\n"
    "            p += n * b * {Name}_params.strength;\n"
    "            n = normalize(cross(vec3(1.0, 0.0, {Name}_params.normal_scale * (b_x - b)),\n"
    "                                vec3(0.0, 1.0, {Name}_params.normal_scale * (b_y - b))));\n"
    "        }\n"
    "        vtx_input.pos = p;\n"
    "        vtx_input.norm = n;\n"
    "    }\n"
    "#endif\n\n";

// The material-table row this frame whose albedo is the texture named `name`; 0 when there is none or the
// table is full.
int32_t textureMaterialRow(const std::string& name)
{
    // An empty name or no current resource set gives row 0, which callers read as no texture.
    if (name.empty() || !currentResources)
        return 0;
    auto* record = resourceCast<FileResource>(currentResources->get_by_name_type(name, ResourceType::Texture),
                                              ResourceType::Texture);
    Texture* texture = record ? record->GetTexture() : nullptr;
    if (!texture)
        return 0;
    deferredRenderInit();
    MaterialProperties material;
    material.albedoTexture = texture;
    // A negative append result is clamped to 0, so a full table and a missing texture look the
    // same to callers.
    return std::max(materialTableAppend(material), 0);
}

} // namespace

// Strength defaults to zero, so a new displace modifier moves no vertices until it is set.
vertexmodifierdisplacefx::vertexmodifierdisplacefx(const std::string& name)
    : VertexModifierComponent(kDisplaceRow, name, "vertexmodifierdisplacefx", kDisplaceParamsTemplate,
                              kDisplaceTransformTemplate, sizeof(VertexModifierDisplaceParams))
{
    CvarTreeRegisterVec3(&strength, "Strength", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterFloat(&normalScale, "Normal Scale", 1.0f, 0.0f, 10.0f);
    CvarTreeRegisterResource(&texture, "Texture", "", ResourceType::Texture);
    CloseBranch();
}

// Displace runs in world space.
void vertexmodifierdisplacefx::Init() { CompleteRecord(VERTEX_MODIFIER_WORLD); }

// Uploads from Execute with no render item, so the block is written once per frame whatever the
// passes.
void vertexmodifierdisplacefx::Execute(RenderItemBuilder&, Timestep)
{
    // The table is refilled every frame, so the row is looked up anew each time.
    params = VertexModifierDisplaceParams{};
    // Only a row above 0 fills the fields; otherwise the block uploads with index, normal scale
    // and strength all zero.
    if (const int32_t row = textureMaterialRow(texture.text); row > 0) {
        params.materialIndex = row;
        params.normalScale = normalScale.value[0];
        std::copy(strength.value, strength.value + 3, params.strength);
    }
    Upload(bytesOf(params));
}

// ---- UV modifier ----

const char* const vertexModifierUVStages[] = {"Local Space", "World Space", nullptr};
// The plane index is compared in the shader: 0 samples pos.xy, 1 pos.yz, and anything else pos.xz.
const char* const vertexModifierUVPlanes[] = {"X-Y", "Y-Z", "X-Z", nullptr};

namespace {

// Type index passed to KitComponent for this component.
constexpr int kUVRow = 41;

// The override bool is written on the C++ side through p.override[0], as a 32-bit int.
const char* const kUVParamsTemplate = "\nstruct {Name}Params\n"
                                      "{\n"
                                      "    mat4 transform;\n"
                                      "    bool override;\n"
                                      "    int  override_plane;\n"
                                      "};\n"
                                      "layout (std140, row_major) uniform {Name}\n"
                                      "{\n"
                                      "    {Name}Params {Name}_params;\n"
                                      "};\n\n";
// With override on, UVs are rebuilt from the chosen position plane. Then the matrix is applied to
// (u, v, 0, 1), so its m[3] and m[7] entries act as the UV shift.
const char* const kUVTransformTemplate = "\n    {\n"
                                         "        vec2 uv = vtx_input.uv0;\n"
                                         "        if ({Name}_params.override) {\n"
                                         "            if ({Name}_params.override_plane == 0)\n"
                                         "                uv = vtx_input.pos.xy;\n"
                                         "            else if ({Name}_params.override_plane == 1)\n"
                                         "                uv = vtx_input.pos.yz;\n"
                                         "            else\n"
                                         "                uv = vtx_input.pos.xz;\n"
                                         "        }\n"
                                         "        uv = ({Name}_params.transform * vec4(uv, 0.0, 1.0)).xy;\n"
                                         "        vtx_input.uv0 = uv;\n"
                                         "    }\n\n";

} // namespace

// Stage defaults to index 1, "World Space".
vertexmodifieruvfx::vertexmodifieruvfx(const std::string& name)
    : VertexModifierComponent(kUVRow, name, "vertexmodifieruvfx", kUVParamsTemplate, kUVTransformTemplate,
                              sizeof(VertexModifierUVParams))
{
    CvarTreeRegisterVec3(&position, "Position", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterEnum(&stage, "Stage", vertexModifierUVStages, 1);
    CvarTreeRegisterVec2(&shift, "Shift", 0.0f, 0.0f);
    CvarTreeRegisterVec2(&scale, "Scale", 1.0f, 1.0f);
    CvarTreeRegisterVec3(&rotation, "Rotation", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterBool(&overrideOriginal, "Override Original", 0.0f);
    CvarTreeRegisterEnum(&overridePlane, "Override Plane", vertexModifierUVPlanes, 0);
    CloseBranch();
}

// Position, rotation and scale all back the transform handles.
bool vertexmodifieruvfx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = &rotation;
    *s = &scale;
    return true;
}

// The Stage enum index is stored as the record's space unchanged.
void vertexmodifieruvfx::Init() { CompleteRecord(int(stage.value[0])); }

// Any cvar change re-stores the space, but only a Stage change notifies consumers. Space decides
// whether JoinVertexModifiers puts the transform into the local or the world text, so consumers
// must join again.
void vertexmodifieruvfx::OnCvarChanged(Cvar* cvar)
{
    record->space = int(stage.value[0]);
    if (cvar == &stage)
        for (OutputPin* pin : outputs)
            if (pin->payload == record)
                GraphManager::NotifyOutputChanged(pin->id);
}

// Unlike the volume modifiers, the local matrix here includes Scale, multiplied on the right of
// rotation plus position.
Matrix vertexmodifieruvfx::GetLocalMatrix() const
{
    Matrix local = Matrix::FromEulerDegrees(rotation.value[0], rotation.value[1], rotation.value[2]);
    local.m[3] = position.value[0];
    local.m[7] = position.value[1];
    local.m[11] = position.value[2];
    return local.Multiply(Matrix::Scale(scale.value[0], scale.value[1], scale.value[2]));
}

// Shift goes in the translation column with z zeroed, and the scale keeps z at 1, so only u and v
// are moved and scaled.
VertexModifierUVParams vertexmodifieruvfx::Params() const
{
    // Turned and shifted first, then scaled.
    Matrix turned = Matrix::FromEulerDegrees(rotation.value[0], rotation.value[1], rotation.value[2]);
    turned.m[3] = shift.value[0];
    turned.m[7] = shift.value[1];
    turned.m[11] = 0.0f;
    VertexModifierUVParams p;
    turned.MultiplyTo(Matrix::Scale(scale.value[0], scale.value[1], 1.0f), p.transform);
    p.override[0] = isOn(overrideOriginal) ? 1 : 0;
    p.overridePlane = int32_t(overridePlane.value[0]);
    return p;
}

// Hands the renderer an item with the local matrix; the upload happens later, in Render.
void vertexmodifieruvfx::Execute(RenderItemBuilder& builder, Timestep)
{
    builder.AddItem(RenderItem(
        [this](Camera* camera, const Matrix* model, Renderer::Pass pass, Timestep time) {
            Render(camera, model, pass, time);
        },
        this, GetLocalMatrix()));
}

// Uploads the UV block and registers selection bounds around unitBox, using the model matrix when
// one is given.
void vertexmodifieruvfx::Render(Camera*, const Matrix* model, Renderer::Pass, Timestep)
{
    Upload(bytesOf(Params()));
    const Matrix local = GetLocalMatrix();
    RegisterSelectedBounds(this, nullptr, local, model ? *model : local, unitBox, 0);
}

// ---- Texture-displace modifier ----

const char* const vertexModifierTextureClampModes[] = {"Clamp UV", "Wrap UV", nullptr};

namespace {

// Type index passed to KitComponent for this component.
constexpr int kTextureDisplaceRow = 43;

// Same shape as the noise template, with the struct from texture_displace_modifier.glsl.
const char* const kTextureDisplaceParamsTemplate =
    "\n#include <shaders/vertex_modifiers/texture_displace_modifier.glsl>\n"
    "layout (std140, row_major) uniform {Name}\n"
    "{\n"
    "    VertexModifierTextureDisplaceParams {Name}_params;\n"
    "};\n\n";
const char* const kTextureDisplaceTransformTemplate =
    "\n    {\n"
    "        vertex_modifier_texture_displace_apply({Name}_params, vtx_input);\n"
    "    }\n\n";

} // namespace

// The true argument registers Scale; its two components feed p.scale.
vertexmodifiertexturedisplacefx::vertexmodifiertexturedisplacefx(const std::string& name)
    : VolumeVertexModifier(kTextureDisplaceRow, name, "vertexmodifiertexturedisplacefx",
                           kTextureDisplaceParamsTemplate, kTextureDisplaceTransformTemplate,
                           sizeof(VertexModifierTextureDisplaceParams), true)
{
    CvarTreeRegisterEnum(&displacementMode, "Displacement Mode", vertexModifierDisplacementModes, 0);
    // Shown and saved; the shader samples as the material sampler does.
    CvarTreeRegisterEnum(&textureClampMode, "Texture Clamp Mode", vertexModifierTextureClampModes, 0);
    CvarTreeRegisterCurve(&falloffCurve, "Falloff Curve", &falloff);
    CvarTreeRegisterBool(&inverseFalloff, "Inverse Falloff", 0.0f);
    CvarTreeRegisterVec3(&strength, "Strength", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterFloat(&noiseBase, "Noise Base", 0.5f, 0.0f, 2.0f);
    CvarTreeRegisterBool(&absoluteValue, "Absolute Value", 0.0f);
    CvarTreeRegisterBool(&radialMapping, "Radial Mapping", 0.0f);
    CvarTreeRegisterResource(&texture, "Texture", "", ResourceType::Texture);
    // Only these cvars take keyframes.
    for (Cvar* keyed : {&position, &rotation, &scale, &radius, &strength})
        keyed->animatable = true;
    CloseBranch();
}

// Position and rotation back the handles, with no scale handle.
bool vertexmodifiertexturedisplacefx::GetTransformCvars(Cvar** p, Cvar** r, Cvar** s)
{
    *p = &position;
    *r = &rotation;
    *s = nullptr;
    return true;
}

// The material row is looked up before the base Execute takes the curve row and queues the render
// item, so the later Render uploads this frame's row.
void vertexmodifiertexturedisplacefx::Execute(RenderItemBuilder& builder, Timestep time)
{
    materialIndex = textureMaterialRow(texture.text);
    VolumeVertexModifier::Execute(builder, time);
}

// Fills the block from the cvars, plus the materialIndex and curveRow taken in Execute; an index
// of 0 means no texture was found.
VertexModifierTextureDisplaceParams vertexmodifiertexturedisplacefx::ParamsFor(const Matrix& world) const
{
    VertexModifierTextureDisplaceParams p;
    p.frames = FramesFor(world);
    std::copy(strength.value, strength.value + 3, p.strength);
    p.noiseBase = noiseBase.value[0];
    p.scale[0] = scale.value[0];
    p.scale[1] = scale.value[1];
    p.inverseFalloff = isOn(inverseFalloff) ? 1 : 0;
    std::copy(position.value, position.value + 3, p.position);
    p.displacementMode = int32_t(displacementMode.value[0]);
    std::copy(radius.value, radius.value + 3, p.radius);
    p.absoluteValue = isOn(absoluteValue) ? 1 : 0;
    p.curveRow = curveRow;
    p.materialIndex = materialIndex;
    p.radialMapping = isOn(radialMapping) ? 1 : 0;
    return p;
}

std::vector<uint8_t> vertexmodifiertexturedisplacefx::BlockFor(const Matrix& world) const
{
    return bytesOf(ParamsFor(world));
}

// ---- Custom modifier ----

namespace {

// Type index passed to KitComponent for this component.
constexpr int kCustomRow = 40;

// No transform template is given: the transform text comes from the "program" cvar, and the
// parameter struct declared here is all it can read.
const char* const kCustomParamsTemplate = "\nstruct {Name}Params\n"
                                          "{\n"
                                          "    vec4 noise_phase;\n"
                                          "    vec3 noise_scale;\n"
                                          "    vec3 scale;\n"
                                          "};\n"
                                          "layout (std140, row_major) uniform {Name}\n"
                                          "{\n"
                                          "    {Name}Params {Name}_params;\n"
                                          "};\n\n";

} // namespace

// The empty transform template leaves the record with no transform until Init publishes the
// program.
vertexmodifiercustomfx::vertexmodifiercustomfx(const std::string& name)
    : VertexModifierComponent(kCustomRow, name, "vertexmodifiercustomfx", kCustomParamsTemplate, "",
                              sizeof(VertexModifierCustomParams))
{
    CvarTreeRegisterVec3(&strength, "Strength", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterVec3(&noiseScale, "Noise Scale", 1.0f, 1.0f, 1.0f);
    CvarTreeRegisterVec3(&noisePhase3D, "Noise Phase 3D", 0.0f, 0.0f, 0.0f);
    CvarTreeRegisterFloat(&noisePhaseTime, "Noise Phase Time", 0.0f, -100.0f, 100.0f);
    // The program text starts as four empty lines.
    CvarTreeRegisterText(&program, "program", "\n\n\n\n");
    CloseBranch();
}

// CompleteRecord resets the transform to the empty template, so the program text must be applied
// after it. Consumers are notified only when asked, and only through pins that carry this record.
void vertexmodifiercustomfx::Publish(bool notify)
{
    CompleteRecord(VERTEX_MODIFIER_WORLD);
    record->transformBlock = program.text;
    if (notify)
        for (OutputPin* pin : outputs)
            if (pin->payload == record)
                GraphManager::NotifyOutputChanged(pin->id);
}

// Publishes the program at Init without notifying consumers.
void vertexmodifiercustomfx::Init() { Publish(false); }

// A program edit only restarts the countdown instead of republishing. A burst of edits therefore
// leads to one publish, once the countdown runs out in Execute with no new edit.
void vertexmodifiercustomfx::OnCvarChanged(Cvar* cvar)
{
    if (cvar == &program)
        rebuildCountdown = kCustomModifierPublishDelay;
}

// Uploads the noise and strength parameters every frame. The countdown is ticked once per Execute,
// and the program is republished, with notification, on the frame it reaches zero.
void vertexmodifiercustomfx::Execute(RenderItemBuilder&, Timestep)
{
    VertexModifierCustomParams p;
    std::copy(noisePhase3D.value, noisePhase3D.value + 3, p.noisePhase);
    p.noisePhase[3] = noisePhaseTime.value[0];
    std::copy(noiseScale.value, noiseScale.value + 3, p.noiseScale);
    std::copy(strength.value, strength.value + 3, p.strength);
    Upload(bytesOf(p));
    if (VertexModifierCountdownExpired(rebuildCountdown))
        Publish(true);
}
