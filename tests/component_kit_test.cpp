/*
 * Checks three things about the engine's components: every registered component type builds its
 * parameter tree without any GL call, deleting a component destroys its branch and each cvar the
 * branch lists exactly once, and parameter-to-record bindings write only inside their own field.
 * NoGLContext releases the current EGL context and installs glbinding callbacks that count every
 * GL call, and fail the test on each resolved one. componentLayouts holds the expected cvar and
 * child-branch names per type, in registration order, and the built trees are compared against it.
 * Tests that build components set cvarTreeCurrentBranch back to cvarTreeRoot at the end so later
 * tests start from the root.
 */
#include "components/audio_loopback.h"
#include "components/camera_component.h"
#include "components/destroy_modifier.h"
#include "components/component_kit.h"
#include "components/geometry_mirror.h"
#include "components/instance_randomizer.h"
#include "components/instancing_generators.h"
#include "components/light_component.h"
#include "components/material_node.h"
#include "components/output_buffer.h"
#include "components/particles.h"
#include "components/post_effects.h"
#include "components/mesh_renderer.h"
#include "components/primitive_renderer.h"
#include "components/raymarcher.h"
#include "components/raytracer.h"
#include "components/scene_player.h"
#include "components/shadowmap_capture.h"
#include "components/text_object.h"
#include "components/texture_components.h"
#include "components/transform_components.h"
#include "components/value_generators.h"
#include "components/vertex_modifiers.h"
#include "components/voxelizer.h"

#include "egl_context.h"
#include "project/component_types.h"
#include "project_test_util.h"
#include "render/deferred_records.h"

#include <EGL/egl.h>
#include <glbinding/AbstractFunction.h>
#include <glbinding/CallbackMask.h>
#include <glbinding/FunctionCall.h>
#include <glbinding/callbacks.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

// ---- Building without GL ----

// No context is current while it lives, and every GL call made through the engine's bindings is counted.
class NoGLContext {
public:
    // Makes a surfaceless context current first so glbinding can resolve its entry points, then
    // releases it while remembering what to restore.
    NoGLContext()
    {
        // Binds the GL entry points once, so that a stray call is counted instead of crashing the run.
        eglSurfacelessContextCurrent();
        // Display and context are read after the surfaceless call, so the destructor restores
        // exactly that context.
        display_ = eglGetCurrentDisplay();
        context_ = eglGetCurrentContext();
        // If no display became current there is nothing to release, and the destructor skips the
        // restore for the same reason.
        if (display_ != EGL_NO_DISPLAY)
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
        // The counter is static, so it is reset here; calls counted under an earlier instance must
        // not leak into this one.
        calls = 0;
        // Before fires ahead of every resolved call, and Unresolved fires for a function with no
        // entry point; both are needed to see every call.
        glbinding::setCallbackMask(glbinding::CallbackMask::Before | glbinding::CallbackMask::Unresolved);
        // The lambda captures nothing and reaches the counter through the static member, which is
        // why calls is static.
        glbinding::setBeforeCallback([](const glbinding::FunctionCall& call) {
            ++calls;
            ADD_FAILURE() << call.function->name() << " called";
        });
        // Unresolved calls only bump the counter; the test's EXPECT_EQ on calls is what reports
        // them.
        glbinding::setUnresolvedCallback([](const glbinding::AbstractFunction&) { ++calls; });
    }
    ~NoGLContext()
    {
        // Callbacks go off before the context comes back, so GL calls in later tests are neither
        // counted nor failed.
        glbinding::setCallbackMask(glbinding::CallbackMask::None);
        if (display_ != EGL_NO_DISPLAY)
            eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
    }
    // Copying is deleted because a second destructor would restore the context twice.
    NoGLContext(const NoGLContext&) = delete;
    NoGLContext& operator=(const NoGLContext&) = delete;

    // Shared by both callbacks and read by the test after each component; the test zeroes it
    // between types.
    static inline int calls = 0;

private:
    EGLDisplay display_ = EGL_NO_DISPLAY;
    EGLContext context_ = EGL_NO_CONTEXT;
};

// Adapts BuildComponent<C> to a plain function pointer with one signature, so each layout row can
// store its type's builder.
template <typename C>
std::unique_ptr<EngineComponent> build(const std::string& name)
{
    return BuildComponent<C>(name);
}

// One expected layout per component type; typeIndex is the row of componentTypeTable the built
// component must report.
struct ComponentLayout {
    int typeIndex;
    std::unique_ptr<EngineComponent> (*build)(const std::string& name);
    std::vector<std::string> parameters; // the branch's own cvars, in registration order
    std::vector<std::string> children;   // its child branches, in order
};

// Registration order is the order of "variables.json" and of the inspector, so it is spelled out here.
const std::vector<ComponentLayout>& componentLayouts()
{
    // Static, so withOutputs can use it without capturing anything.
    static const std::vector<std::string> outputs = {"OutputX", "OutputY", "OutputZ"};
    // Appends OutputX, OutputY and OutputZ after a generator's own names; valuewavefx's three
    // names become six.
    auto withOutputs = [](std::vector<std::string> names) {
        names.insert(names.end(), outputs.begin(), outputs.end());
        return names;
    };
    // The 23 parameters of a material block, between what a component registers before and after it.
    auto withBlock = [](std::vector<std::string> before, const std::vector<std::string>& after) {
        // The material block shared by materialnode and raymarchproceduralfx, in registration
        // order.
        const std::vector<std::string> block = {
            "Material Override", "texture mapping mode", "diffuse", "emmisive", "transparency", "roughness",
            "metalness", "normal factor", "emissive factor", "temporal accumulation factor",
            "triplanar mapping scale", "shadowmap bias", "flat", "doublesided", "reflective", "ssr", "visible",
            "material", "albedo texture", "emissive texture", "metalic roughness texture", "normal texture", "shader"};
        // Result is before, then the block, then after: materialnode gets "Export to JSON" plus 23
        // names, and the raymarcher gets 23 plus seven.
        before.insert(before.end(), block.begin(), block.end());
        before.insert(before.end(), after.begin(), after.end());
        return before;
    };
    // Built once on first call. Row order is not type order, and indices such as 2, 10 and 18 have
    // no row, so the first test requires those table rows to have no factory.
    static const std::vector<ComponentLayout> layouts = {
        {0,
         build<sceneplayerfx>,
         {"fov",
          "camera_idx",
          "near",
          "far",
          "time",
          "ambient",
          "fill",
          "fog color",
          "fog range",
          "fog height",
          "fog height density",
          "envmap",
          "envmap intensity",
          "shadowsplit",
          "Screen Space Reflections",
          "SSR Depth Thickness",
          "SSR Strength",
          "Screen Space Ambient Occlusion",
          "SSAO Intensity",
          "SSAO Bias",
          "SSAO Radius",
          "VX Occlusion Strength",
          "VX Illumination Strength"},
         {"controller", "Volumetric Fog", "TAA"}},
        {6,
         build<lightcomponent>,
         {"type", "shadowmap resolution", "culling", "position", "rotation", "dimensions", "color", "intensity",
          "roughness modifier", "range", "range near", "fov", "area", "shadowcasting", "volumetric", "excluded tags"},
         {}},
        {4,
         build<raytracerfx>,
         {"rotation", "scale", "grid size", "reflections", "transparencies", "trace range", "material_raytrace",
          "material_proxy", "envmap", "render_debug", "render_debug_bounce", "voxelization_method", "info",
          "half_rate", "enabled"},
         {}},
        {5,
         build<voxelizationfx>,
         {"Position", "Scale", "Automatic Bounding Box", "trace max range", "light smoothing position factor",
          "light smoothing normaln factor", "light smoothing color factor", "light falloff", "occlusion falloff",
          "light trace distance scale", "reprojection tolerance", "material_raytrace", "render_debug",
          "render_debug_bounce", "enabled"},
         {}},
        {7,
         build<shadowmapcapturefx>,
         {"type", "resolution", "culling", "position", "rotation", "dimensions", "near", "far", "fov", "excluded tags"},
         {}},
        {8, build<camerafx>, {"Type", "FOV", "Near", "Far", "Position", "Rotation"}, {"controller"}},
        {9, build<nullcomponent>, {"position", "rotation", "scale"}, {}},
        {11, build<particlecontainerfx>, {"max particles", "max lifetime"}, {}},
        {12,
         build<particleemitterprimitivefx>,
         {"radius", "rotation", "position", "emission rate", "size", "primitive", "lifetime", "lifetime randomness",
          "color", "seed", "perimeter only"},
         {}},
        {13, build<particleemittergeometryfx>, {"emission rate", "lifetime", "lifetime randomness", "color", "seed"}, {}},
        {14,
         build<particleemitterinstancesfx>,
         {"emission rate", "size", "lifetime", "lifetime randomness", "position randomness", "color", "seed"},
         {}},
        {15, build<particlerendererinstancedfx>, {"size"}, {"materials"}},
        {16, build<particlerendererblendedfx>, {"size"}, {"materials"}},
        {17, build<particlerendererribbonfx>, {"segments", "sampling time", "thickness"}, {"materials"}},
        {19, build<particlemodifiervelocityfx>, {"Position", "Radius", "Falloff", "Inverse Falloff", "Velocity"}, {}},
        {20,
         build<particlemodifiercurlfx>,
         {"Position", "Radius", "Falloff", "Inverse Falloff", "noise scale", "noise speed", "strength"},
         {}},
        {21, build<particlemodifierprimitiveconstraintfx>, {"size", "strength", "primitive"}, {}},
        {22, build<valuewavefx>, withOutputs({"frequency", "scale", "type"}), {}},
        {23, build<valuelinearfx>, withOutputs({"base", "frequency", "scale", "wrap ar"}), {}},
        {24, build<valuemanualfx>, withOutputs({"value 1", "value 3"}), {}},
        {25, build<valuenoisefx>, withOutputs({"Frequency", "Scale", "Phase", "Base", "Absolute Value"}), {}},
        {26,
         build<replicatorfx>,
         {"type", "instance position", "instance scale", "instance rotation", "replicas", "exterior only", "radius"},
         {}},
        {27, build<instancinggeometryfx>, {"replicas", "surface distance", "seed"}, {}},
        {28,
         build<instancinglightfx>,
         {"replicas", "surface distance", "seed", "near plane scale", "far plane scale", "modulate size by mask",
          "only on mask edge"},
         {}},
        {1,
         build<meshrendererfx>,
         {"scale", "rotation", "position", "raytrace", "voxelize", "reflect", "shadow cast", "shadow receive", "hidden",
          "animation time", "object"},
         {"materials"}},
        {29, build<textobjectfx>, {"size", "spacing", "depth", "text"}, {}},
        {30,
         build<primitivefx>,
         {"subdivisions 1", "subdivisions 2", "radius 1", "radius 2", "bevel size", "type", "scale", "rotation",
          "position", "raytrace", "voxelize", "reflect", "shadow cast", "shadow receive", "hidden"},
         {"materials"}},
        {31, build<materialnode>, withBlock({"Export to JSON"}, {}), {}},
        {32, build<postcustomfx>, {"Param1", "Param2", "Texture1", "Texture2", "program"}, {}},
        {33, build<posttonemapfx>, {"Type", "Lift", "Gamma", "Gain", "Contrast", "Exposure", "Blend", "Saturation"}, {}},
        {34, build<postaberrationfx>, {"Strength", "Spread"}, {}},
        {35, build<postglowfx>, {"Intensity", "Passes", "Color", "Threshold"}, {}},
        {36, build<outputbufferfx>, {}, {}},
        {37,
         build<raymarchproceduralfx>,
         withBlock({}, {"Scale", "Rotation", "Position", "Output Depth", "Hidden", "Program", "Program Vertex"}),
         {}},
        {3,
         build<destroy_modifier>,
         {"scale", "spread", "rotation", "distance", "rad", "time", "source pos", "area spread", "delay scale",
          "delay center", "delay spread", "power"},
         {}},
        {38,
         build<vertexmodifiernoisefx>,
         {"Position", "Rotation", "Radius", "Displacement Mode", "Falloff Curve", "Inverse Falloff",
          "Relative to Modifier", "Strength", "Noise Scale", "Noise Base", "Noise Phase 3D", "Noise Phase Time",
          "Absolute Noise Value"},
         {}},
        {39,
         build<vertexmodifiertwistfx>,
         {"Position", "Rotation", "Radius", "Blend Mode", "Falloff Curve", "Inverse Falloff", "Twist Axis", "Angle"},
         {}},
        {40,
         build<vertexmodifiercustomfx>,
         {"Strength", "Noise Scale", "Noise Phase 3D", "Noise Phase Time", "program"},
         {}},
        {41,
         build<vertexmodifieruvfx>,
         {"Position", "Stage", "Shift", "Scale", "Rotation", "Override Original", "Override Plane"},
         {}},
        {42, build<vertexmodifierdisplacefx>, {"Strength", "Normal Scale", "Texture"}, {}},
        {43,
         build<vertexmodifiertexturedisplacefx>,
         {"Position", "Rotation", "Scale", "Radius", "Displacement Mode", "Texture Clamp Mode", "Falloff Curve",
          "Inverse Falloff", "Strength", "Noise Base", "Absolute Value", "Radial Mapping", "Texture"},
         {}},
        {44,
         build<texgenkinectfx>,
         {"Crop Ratio", "Depth Focus", "Depth Range", "Depth Bias", "Depth Tracking", "Depth Tracking Center",
          "Depth Tracking Radius", "Depth Tracking Speed"},
         {}},
        {45, build<texgencustomfx>, {"Type", "Width", "Height", "Program"}, {}},
        {46, build<texgenloopbackfx>, {"Type", "Width", "Height"}, {}},
        {47, build<scenegroupfx>, {"scale", "rotation", "position"}, {}},
        {48,
         build<instancemodifierrandomizerfx>,
         {"Position", "Falloff Radius", "Falloff Curve", "Inverse Falloff", "Replace Rotation/Scale", "Randomness",
          "Position Modifier Base", "Position Modifier Range", "Rotation Modifier Base", "Rotation Modifier Range",
          "Scale Modifier Base", "Scale Modifier Range", "Color Gradient"},
         {}},
        {49, build<texprocesscustomfx>, {"Type", "Export", "Program"}, {}},
        {50,
         build<texprocessmergefx>,
         {"Type", "Export", "Operation", "Use Output As Source2", "Source1 Factor", "Source2 Factor"},
         {}},
        {51,
         build<geometrymirrorfx>,
         {"Mirroring Type", "Export", "Geometry Overprovisioning", "Position", "Rotation", "Object"},
         {}},
    };
    // Returns the same static vector on every call, so both tests iterate identical rows.
    return layouts;
}

// Covers both directions: every row with a factory has a layout, and every layout names a row that
// has a factory.
TEST(ComponentKit, EveryTypeBuildsItsParametersWithoutAGLContext)
{
    // A set, because the check only asks whether each table row appears among the layouts.
    std::set<int> listed;
    for (const ComponentLayout& layout : componentLayouts())
        listed.insert(layout.typeIndex);
    // Checks factory presence against membership for each row, so an extra layout and a missing
    // one both fail.
    for (int row = 0; row < kComponentTypeCount; ++row)
        EXPECT_EQ(componentTypeTable[row].factory != nullptr, listed.count(row) == 1)
            << componentTypeTable[row].typeName << ": every type with a factory has a row here";

    // Constructed before any component is built, so construction and destruction are both watched.
    NoGLContext noContext;
    // Guards that the context really was released; with one current, GL calls would succeed
    // unseen.
    ASSERT_EQ(eglGetCurrentContext(), EGL_NO_CONTEXT);
    for (const ComponentLayout& layout : componentLayouts()) {
        const char* typeName = componentTypeTable[layout.typeIndex].typeName;
        SCOPED_TRACE(typeName);
        // Built under the type's own name so the branch name can be checked against it.
        std::unique_ptr<EngineComponent> component = layout.build(typeName);
        EXPECT_EQ(component->typeIndex, layout.typeIndex);
        // The component's tree root: named after the component, with no parent, and owned by the
        // component.
        CvarTreeNode* branch = component->GetCvarTree();
        ASSERT_NE(branch, nullptr);
        EXPECT_EQ(branch->name, typeName);
        EXPECT_EQ(branch->parent, nullptr);
        EXPECT_EQ(branch->owner, component.get());
        std::vector<std::string> parameters;
        // Branch cvars are read in list order, which must equal the registration order spelled out
        // in the layout.
        for (const Cvar* cvar : branch->cvars)
            parameters.push_back(cvar->name);
        EXPECT_EQ(parameters, layout.parameters);
        std::vector<std::string> children;
        for (const CvarTreeNode* child : branch->children)
            children.push_back(child->name);
        EXPECT_EQ(children, layout.children);
        // Reset inside the loop so destructor GL calls are counted against this type.
        component.reset();
        EXPECT_EQ(NoGLContext::calls, 0) << "building or deleting the parameters called GL";
        // Cleared after each type so one offender does not fail every later type.
        NoGLContext::calls = 0;
    }
    // Restores the registration target that building moved.
    cvarTreeCurrentBranch = &cvarTreeRoot;
}

// The branch goes before the cvars it lists: a value loaded for a name nothing registers (a cvar the tree owns) is
// freed with it, and the component's own cvars and its controller's are only forgotten.
namespace {

// Keeps every pointer the listener reports, duplicates included, so a cvar destroyed twice counts
// 2.
std::vector<const Cvar*> destroyedCvars;
void recordDestroyedCvar(Cvar* cvar) { destroyedCvars.push_back(cvar); }

} // namespace

// Plants tree-owned leftovers in each component's branch and a nested branch, then checks every
// cvar is destroyed exactly once.
TEST(ComponentKit, DeletingAComponentFreesTheBranchAndTheCvarsTheTreeOwns)
{
    // Registered once for the whole loop and removed at the end, so other tests see no listener.
    CvarAddDestroyedListener(&recordDestroyedCvar);
    for (const ComponentLayout& layout : componentLayouts()) {
        SCOPED_TRACE(componentTypeTable[layout.typeIndex].typeName);
        // The name does not matter here; only destruction is checked.
        std::unique_ptr<EngineComponent> component = layout.build("made");
        CvarTreeNode* branch = component->GetCvarTree();
        // Values loaded for names nothing registers, in the branch and in a child branch only the file knew.
        auto* loaded = new Cvar();
        loaded->ownedByTree = true;
        CvarTreeRegisterFloat(loaded, "from an older file", 0.5f, 0.0f, 1.0f, CvarScope::Node, branch);
        // Marked unclaimed after registration, as a loaded value no component registered.
        loaded->unclaimed = true;
        // A child branch only the loaded file knew, attached by hand so the branch's destruction
        // must reach it.
        auto* child = new CvarTreeNode("older child", branch);
        branch->children.push_back(child);
        auto* nested = new Cvar();
        nested->ownedByTree = true;
        CvarTreeRegisterFloat(nested, "nested", 0.5f, 0.0f, 1.0f, CvarScope::Node, child);
        nested->unclaimed = true;
        // Pointers and names are copied before destruction, since the cvars may be freed by then;
        // names are kept for the failure messages.
        std::vector<std::pair<const Cvar*, std::string>> listed;
        for (const Cvar* cvar : branch->cvars)
            listed.emplace_back(cvar, cvar->name);

        // Cleared per component so counts reflect only this destruction.
        destroyedCvars.clear();
        component.reset();
        // Only the branch's destruction destroys the cvars it owns: counted once, the branches went.
        EXPECT_EQ(std::count(destroyedCvars.begin(), destroyedCvars.end(), loaded), 1);
        EXPECT_EQ(std::count(destroyedCvars.begin(), destroyedCvars.end(), nested), 1) << "the child branch went too";
        // Includes the component's own cvars and the planted one; each must be reported once, not
        // zero or twice.
        for (const auto& [cvar, name] : listed)
            EXPECT_EQ(std::count(destroyedCvars.begin(), destroyedCvars.end(), cvar), 1)
                << name << ": every listed cvar is destroyed once";
    }
    // Removed with the same pointer it was added with.
    CvarRemoveDestroyedListener(&recordDestroyedCvar);
    cvarTreeCurrentBranch = &cvarTreeRoot;
}

// ---- Parameter bindings ----

struct Probe {
    // With usual alignment a sits at 0, b at bytes 4 to 16, flag at 16 and other at 17, giving 20
    // bytes with padding.
    float a = 0.0f;
    float b[3] = {0.0f, 0.0f, 0.0f};
    bool flag = false;
    bool other = false;
};

// One binding per member; KIT_FIELD supplies each member's offset, element type and element count.
constexpr RecordField kProbeFields[] = {KIT_FIELD(Probe, a), KIT_FIELD(Probe, b), KIT_FIELD(Probe, flag),
                                        KIT_FIELD(Probe, other)};
// Evaluated at compile time, so a table that fails the fit check stops the build.
static_assert(recordFieldsFit(kProbeFields, 4, sizeof(Probe)));
// An array member becomes one field of three float channels, not three fields.
static_assert(kProbeFields[1].type == RecordFieldType::Float && kProbeFields[1].count == 3);
// A bool field occupies one byte.
static_assert(kProbeFields[2].type == RecordFieldType::Bool && kProbeFields[2].Size() == 1);

// Each row breaks one rule; every one must be refused for a 20-byte Probe.
TEST(ParameterBindings, TablesThatWriteOutsideOrOverFieldsAreRefused)
{
    // Two slots per row, so the overlap case can hold both fields; count says how many are used.
    const struct {
        const char* what;
        RecordField fields[2];
        size_t count;
    } cases[] = {
        {"three floats from the record's last float", {{12, RecordFieldType::Float, 3}}, 1},
        {"a field past the end", {{sizeof(Probe) + 4, RecordFieldType::Float, 1}}, 1},
        {"a bool after the last byte", {{sizeof(Probe), RecordFieldType::Bool, 1}}, 1},
        {"a misaligned float", {{2, RecordFieldType::Float, 1}}, 1},
        {"no channel", {{0, RecordFieldType::Float, 0}}, 1},
        {"five channels", {{0, RecordFieldType::Float, 5}}, 1},
        {"two parameters on one float", {{4, RecordFieldType::Float, 2}, {8, RecordFieldType::Float, 1}}, 2},
        {"a huge offset that wraps", {{~size_t(0) - 1, RecordFieldType::Float, 1}}, 1},
    };
    // Offset 12 with three floats ends at byte 24, past 20; the overlap row covers 4 to 12 then
    // starts at 8; the last row's offset plus 4 overflows size_t and must not wrap to a small end.
    for (const auto& c : cases)
        EXPECT_FALSE(recordFieldsFit(c.fields, c.count, sizeof(Probe))) << c.what;
}

// Surrounds the record with guard bytes and checks that only the target field's bytes change, or
// none when the binding is refused.
TEST(ParameterBindings, AWriteTouchesOnlyItsFieldAndNeverPassesTheRecord)
{
    // The 32 trailing bytes make any write past the record visible.
    struct Guarded {
        Probe probe;
        unsigned char guard[32];
    };
    // Channels hold 1.5, 2.5, 3.5 and 4.5, so written bytes differ from the 0xAB fill.
    Cvar parameter;
    parameter.name = "probe";
    std::copy_n(std::begin({1.5f, 2.5f, 3.5f, 4.5f}), 4, parameter.value);

    // from and to form a half-open byte range that may change; refused rows use 0 and 0, so no
    // byte may change.
    const struct {
        RecordField field;
        bool written;
        size_t from, to; // the bytes that may change
    } cases[] = {
        {KIT_FIELD(Probe, a), true, offsetof(Probe, a), offsetof(Probe, a) + 4},
        {KIT_FIELD(Probe, b), true, offsetof(Probe, b), offsetof(Probe, b) + 12},
        {KIT_FIELD(Probe, flag), true, offsetof(Probe, flag), offsetof(Probe, flag) + 1},
        {{offsetof(Probe, b) + 4, RecordFieldType::Float, 4}, false, 0, 0},
        {{sizeof(Probe), RecordFieldType::Float, 1}, false, 0, 0},
    };
    // Offset 8 with four floats ends at byte 24, past the record, so that row is refused like the
    // one at sizeof(Probe).
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "offset " << c.field.offset << ", " << int(c.field.count));
        Guarded record;
        // Every byte, padding included, gets a known value so the byte-by-byte comparison is
        // defined.
        std::memset(static_cast<void*>(&record), 0xAB, sizeof record);
        Guarded before = record;
        // Captures the log so each refusal can be matched with its message.
        projtest::LogCapture log;
        EXPECT_EQ(writeRecordField(parameter, c.field, &record.probe, sizeof(Probe)), c.written);
        // The message appears exactly when the write is refused.
        EXPECT_EQ(log.contains("Parameter <probe> does not fit its record field"), !c.written);
        const auto* now = reinterpret_cast<const unsigned char*>(&record);
        const auto* was = reinterpret_cast<const unsigned char*>(&before);
        // Compares the probe and the guard, so writes past the record are caught too.
        for (size_t i = 0; i < sizeof record; ++i) {
            if (i < c.from || i >= c.to) {
                EXPECT_EQ(now[i], was[i]) << "byte " << i;
            }
        }
    }
}

// The threshold is strict: 0.5 stays false, 0.51 sets the flag, and negatives stay false.
TEST(ParameterBindings, FlagsAreSetAboveOneHalf)
{
    const struct {
        float value;
        bool flag;
    } cases[] = {{0.0f, false}, {0.5f, false}, {0.51f, true}, {1.0f, true}, {-3.0f, false}};
    for (const auto& c : cases) {
        Cvar parameter;
        parameter.value[0] = c.value;
        Probe probe;
        // Starts at the opposite value, so the flag must actually be written to pass.
        probe.flag = !c.flag;
        ASSERT_TRUE(writeRecordField(parameter, KIT_FIELD(Probe, flag), &probe, sizeof probe));
        EXPECT_EQ(probe.flag, c.flag) << c.value;
    }
}

// Distinct values in every channel of every parameter, so a table row that names the wrong field shows.
void fillDistinct(std::initializer_list<Cvar*> parameters)
{
    // Numbering runs across parameters: the first cvar's channels get 1, 2, 3 and so on, and the
    // next continues from there.
    float next = 1.0f;
    for (Cvar* cvar : parameters)
        for (float& channel : cvar->value)
            channel = next++;
}

// With distinct values in every channel, a composite field or voxel setting read from the wrong
// parameter shows as a mismatch.
TEST(ParameterBindings, ScenePlayerCompositeAndFogRecordsTakeTheirOwnParameters)
{
    const auto player = BuildComponent<sceneplayerfx>("player");
    sceneplayerfx& p = *player;
    fillDistinct({&p.ambient, &p.fill, &p.fogColor, &p.fogRange, &p.fogHeight, &p.fogHeightDensity,
                  &p.vxOcclusionStrength, &p.vxIlluminationStrength, &p.ssrStrength, &p.fogStrength, &p.fogIntensity,
                  &p.taaBlendFactor, &p.taaClampGamma, &p.fogScattering, &p.fogTraceStep, &p.fogSamplingMip});

    // Built from the player's current cvar values after fillDistinct.
    const DeferredCompositeParams c = p.CompositeParams();
    // Colors are checked over four channels and scalars over one; some names differ, such as
    // fogStrength feeding volumetricFogStrength and taaBlendFactor feeding newFrameBlendFactor.
    const struct {
        const float* field;
        const Cvar& parameter;
        int channels;
    } composite[] = {
        {c.ambient, p.ambient, 4},
        {c.fill, p.fill, 4},
        {c.fogColor, p.fogColor, 4},
        {&c.fogRange, p.fogRange, 1},
        {&c.fogHeight, p.fogHeight, 1},
        {&c.fogHeightDensity, p.fogHeightDensity, 1},
        {&c.vxOcclusionStrength, p.vxOcclusionStrength, 1},
        {&c.vxIlluminationStrength, p.vxIlluminationStrength, 1},
        {&c.ssrStrength, p.ssrStrength, 1},
        {&c.volumetricFogStrength, p.fogStrength, 1},
        {&c.volumetricFogIntensity, p.fogIntensity, 1},
        {&c.newFrameBlendFactor, p.taaBlendFactor, 1},
        {&c.neighborhoodClampGamma, p.taaClampGamma, 1},
    };
    // Compares each field's channels with the matching parameter channels.
    for (const auto& row : composite)
        for (int i = 0; i < row.channels; ++i)
            EXPECT_EQ(row.field[i], row.parameter.value[i]) << row.parameter.name << " channel " << i;

    // The voxelizer's latched words stay; only the fog's three are the player's.
    for (int i = 0; i < 12; ++i)
        reinterpret_cast<float*>(&p.voxelSettings)[i] = -1.0f - float(i);
    // Set after the fill loop, so the voxelized word reads as the integer 1, not a fill value.
    p.voxelSettings.voxelized = 1;
    // Word i was set to -1 - i, so the expected -1 and -8 identify words 0 and 7 as passed through
    // from voxelSettings.
    const VoxelLightingSettings s = p.HandedVoxelSettings();
    // These three come from the fog cvars, whose distinct values tell them apart from the -1 to
    // -12 fill.
    EXPECT_EQ(s.scattering, p.fogScattering.value[0]);
    EXPECT_EQ(s.traceStep, p.fogTraceStep.value[0]);
    EXPECT_EQ(s.samplingMip, p.fogSamplingMip.value[0]);
    EXPECT_EQ(s.lightSmoothingPositionFactor, -1.0f);
    EXPECT_EQ(s.traceMaxRange, -8.0f);
    EXPECT_EQ(s.voxelized, 1u);
    // Restores the registration target that building moved.
    cvarTreeCurrentBranch = &cvarTreeRoot;
}

// Checks the custom effect's parameter block and, for the primitive, that each surface cvar sets
// its own material flag bit.
TEST(ParameterBindings, CustomEffectParamsAndPrimitiveFlagsTakeTheirOwnParameters)
{
    const auto custom = BuildComponent<postcustomfx>("custom");
    // Distinct values so swapped slots would show.
    custom->param1.value[0] = 0.25f;
    custom->param2.value[0] = 7.0f;
    const PostprocessParams params = custom->Params();
    EXPECT_EQ(params.param1, 0.25f);
    EXPECT_EQ(params.param2, 7.0f);
    // Reserved words stay zero whatever the parameters hold.
    EXPECT_EQ(params.reserved[0], 0.0f);
    EXPECT_EQ(params.reserved[1], 0.0f);

    const auto primitive = BuildComponent<primitivefx>("primitive");
    // Member pointers pair each primitive cvar with the flag it must drive.
    const struct {
        Cvar primitivefx::*parameter;
        bool MaterialProperties::*flag;
    } flags[] = {
        {&primitivefx::raytrace, &MaterialProperties::flagBit2},
        {&primitivefx::voxelize, &MaterialProperties::flagBit16},
        {&primitivefx::reflect, &MaterialProperties::flagBit4},
        {&primitivefx::shadowCast, &MaterialProperties::flagBit256},
        {&primitivefx::shadowReceive, &MaterialProperties::flagBit512},
    };
    // One-hot: in each pass only the current row's cvar is 1 and the other four are 0.
    for (const auto& set : flags) {
        for (const auto& row : flags)
            ((*primitive).*row.parameter).value[0] = &row == &set ? 1.0f : 0.0f;
        // Default-constructed before WriteSurfaceFlags fills it.
        MaterialProperties record;
        primitive->WriteSurfaceFlags(record);
        SCOPED_TRACE(((*primitive).*set.parameter).name);
        // Only the flag paired with the set cvar may be true.
        for (const auto& row : flags)
            EXPECT_EQ(record.*row.flag, &row == &set) << ((*primitive).*row.parameter).name;
        // visible stays set, and the other four flags stay clear, in all five passes.
        EXPECT_TRUE(record.visible);
        EXPECT_FALSE(record.reflective || record.ssr || record.doublesided || record.flat);
    }
    // Restores the registration target that building moved.
    cvarTreeCurrentBranch = &cvarTreeRoot;
}

} // namespace
