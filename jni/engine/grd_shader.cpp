/*
 * Turns GLSL sources into linked GL programs, keeps their uniforms as CPU-side values, and
 * rebuilds them when watched files change. Loaders first expand each stage into a StageText.
 * linkStageTexts hashes those texts with the defines and the driver key, tries a stored program
 * binary, and on a miss compiles through compile_shader (which shares shader objects through an
 * in-memory cache keyed by source, defines and type), then links and stores the binary. After any
 * successful link, finishLinkedProgram reads locations and initial values, builds the name map,
 * binds blocks and assigns texture and image units. shaderCurrentProgram records the bound program
 * so setters upload at once, and reloads swap new stages into the existing ShaderProgram so
 * pointers held elsewhere stay valid.
 */
#include "jni/engine/grd_shader.h"

#include "app/data_files.h"
#include "app/log.h"
#include "jni/engine/grd_geometry.h"
#include "jni/engine/grd_messages.h"
#include "jni/engine/grd_program_cache.h"
#include "jni/engine/grd_state.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

using namespace gl;

// Path given to stages built from strings; isTextStage compares against it, and registerWatches
// skips such stages because they have no file of their own.
const char* const SHADER_TEXT_PATH = "<text>";
// Incremented by newProgram, so each program gets the next serial, starting at 0.
int shaderProgramSerial = 0;
// The program last bound by shaderUseProgram, or null; shaderSetUniform uploads at once only into
// this program, a reload rebinds it, and shaderDeleteProgram clears it.
ShaderProgram* shaderCurrentProgram = nullptr;

namespace {

// A "#version" line must fit this buffer with its terminating zero.
constexpr size_t kMaxVersionLine = 255;
// Room for any single value, a mat4 included.
constexpr size_t kPlaceholderBytes = 64;

// Types whose CPU value is a unit index held as an int: readInitialValues skips them, and
// typeServes lets an int request write them.
constexpr UniformType kOpaqueTypes[] = {UNIFORM_TYPE_SAMPLER2D, UNIFORM_TYPE_SAMPLERCUBE, UNIFORM_TYPE_IMAGE2D,
                                        UNIFORM_TYPE_IMAGE3D,   UNIFORM_TYPE_SAMPLER3D,   UNIFORM_TYPE_SAMPLER2DARRAY};

// Linear search of the six entries above.
bool isOpaque(UniformType type)
{
    return std::find(std::begin(kOpaqueTypes), std::end(kOpaqueTypes), type) != std::end(kOpaqueTypes);
}

// compile_shader checks this before creating any object, so an unknown enum yields null and no
// stage.
bool isStageType(GLenum type)
{
    return type == GL_VERTEX_SHADER || type == GL_FRAGMENT_SHADER || type == GL_GEOMETRY_SHADER ||
           type == GL_TESS_CONTROL_SHADER || type == GL_TESS_EVALUATION_SHADER || type == GL_COMPUTE_SHADER;
}

// A null stage counts as a file stage; the comparison is by string content, not by pointer.
bool isTextStage(const ShaderStage* stage)
{
    return stage && stage->path == SHADER_TEXT_PATH;
}

// For log messages only: a null stage or empty path prints as "<empty>", so the printf-style calls
// never get a null string.
const char* pathOrEmpty(const ShaderStage* stage)
{
    return stage && !stage->path.empty() ? stage->path.c_str() : "<empty>";
}

// ---- Compile cache ----

struct ShaderCache {
    // Keyed by source, defines and type; each copy shares its glShaderId with every stage later
    // built from that key, and its compileFailed is 0, so deleting a copy never deletes the GL
    // shader.
    std::unordered_map<ShaderCacheKey, ShaderStage*, ShaderCacheKeyHash> entries;
    // Runs at static destruction; only the stage copies are freed, their shared shader objects are
    // left to the GL context.
    ~ShaderCache()
    {
        for (auto& entry : entries)
            delete entry.second;
    }
};

// Built on the first call, so it exists before any use, whatever the order of static
// initialisation.
ShaderCache& shaderCache()
{
    // Function-local static: one cache for the whole process, shared by every program.
    static ShaderCache cache;
    return cache;
}

// ---- Stage slots ----

enum class Slot { Vertex, Fragment, Geometry, TessControl, TessEvaluation, Compute };

// Maps a slot to the program's stage pointer; the two tessellation slots go through the optional
// tessellation pair and give null when there is none.
ShaderStage* stageAt(const ShaderProgram* program, Slot slot)
{
    switch (slot) {
    case Slot::Vertex: return program->vertex;
    case Slot::Fragment: return program->fragment;
    case Slot::Geometry: return program->geometry;
    case Slot::TessControl: return program->tessellation ? program->tessellation->control : nullptr;
    case Slot::TessEvaluation: return program->tessellation ? program->tessellation->evaluation : nullptr;
    case Slot::Compute: return program->compute;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

// Uniform location and hot-reload registration order.
constexpr Slot kBuildOrder[] = {Slot::Vertex, Slot::Fragment, Slot::Geometry, Slot::TessControl,
                                Slot::TessEvaluation, Slot::Compute};
// Later stages replace earlier ones of the same uniform name, so the vertex stage's descriptor wins.
constexpr Slot kCollectOrder[] = {Slot::Fragment, Slot::Vertex, Slot::Geometry, Slot::Compute, Slot::TessControl,
                                  Slot::TessEvaluation};

// Calls f on every non-null stage in the given order; the order decides which stage's descriptor
// wins a shared uniform name.
template <typename F>
void forEachStage(const ShaderProgram* program, const Slot (&order)[6], F&& f)
{
    for (Slot slot : order)
        if (ShaderStage* stage = stageAt(program, slot))
            f(stage);
}

// Serials come from the global counter; every program made here, from cache or from source, takes
// one.
ShaderProgram* newProgram()
{
    auto* program = new ShaderProgram;
    program->serial = shaderProgramSerial++;
    return program;
}

// GL_INFO_LOG_LENGTH counts the terminating zero; the buffer gets one byte more and is then cut at
// the first zero, so the returned text has no trailing zero bytes.
std::string programInfoLog(GLuint id)
{
    GLint length = 0;
    // A length of 0 means an empty log, which gives an empty string instead of a buffer of zeros.
    glGetProgramiv(id, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0)
        return {};
    std::string text(static_cast<size_t>(length) + 1, '\0');
    glGetProgramInfoLog(id, length + 1, nullptr, text.data());
    text.resize(std::strlen(text.c_str()));
    return text;
}


// GLSL initialisers are applied by the linker: the program, not the parser, knows a uniform's first value.
void readInitialValues(ShaderProgram* program)
{
    // Values go straight into each descriptor's value buffer, so the CPU copy starts equal to the
    // GLSL initialiser and the first upload in shaderUseProgram does not reset it.
    const GLuint id = program->glProgramId;
    forEachStage(program, kBuildOrder, [&](ShaderStage* stage) {
        for (ShaderUniform* uniform : stage->uniforms) {
            const int elementSize = shaderUniformElementSize(uniform->type);
            // Skipped: uniforms the linker dropped (location -1), those without a CPU buffer,
            // types of unknown size and unit holders, whose value is a unit chosen by
            // shaderAssignTextureUnits.
            if (uniform->location == -1 || !uniform->value || elementSize == 0 || isOpaque(uniform->type))
                continue;
            // Element count comes from the buffer size: a vec3 array of 36 bytes with elements of
            // 12 gives 3 elements, each read on its own.
            const int count = uniform->isArray ? uniform->byteSize / elementSize : 1;
            for (int i = 0; i < count; ++i) {
                GLint location = uniform->location;
                // Array elements are queried by name, as "lights[0]", "lights[1]", "lights[2]"; an
                // element the linker removed returns -1 and is skipped.
                if (uniform->isArray)
                    location = glGetUniformLocation(id, fmt::format("{0}[{1}]", uniform->name, i).c_str());
                if (location < 0)
                    continue;
                // Byte offset of element i, e.g. element 2 of a vec3 array starts 24 bytes in.
                void* element = static_cast<uint8_t*>(uniform->value) + static_cast<size_t>(i) * elementSize;
                // The getn variants write at most elementSize bytes; int and uint need their own
                // getters, and vectors and matrices are all float.
                if (uniform->type == UNIFORM_TYPE_INT)
                    glGetnUniformiv(id, location, elementSize, static_cast<GLint*>(element));
                else if (uniform->type == UNIFORM_TYPE_UINT)
                    glGetnUniformuiv(id, location, elementSize, static_cast<GLuint*>(element));
                else
                    glGetnUniformfv(id, location, elementSize, static_cast<GLfloat*>(element));
            }
        }
    });
}

// The order matters: locations first, because readInitialValues skips location -1, then
// shaderCollectUniforms, which builds the name map, binds blocks and assigns units. Called after a
// source link or a binary load.
void finishLinkedProgram(ShaderProgram* program)
{
    // Set first: collectBlocks and shaderAssignTextureUnits do nothing for a program that is not
    // linked.
    program->linked = true;
    forEachStage(program, kBuildOrder, [&](ShaderStage* stage) {
        for (ShaderUniform* uniform : stage->uniforms)
            uniform->location = glGetUniformLocation(program->glProgramId, uniform->name.c_str());
    });
    readInitialValues(program);
    shaderCollectUniforms(program);
}

// True when GL reports a successful link; the info log is left for the caller.
bool linkProgram(GLuint program)
{
    GLint status = 0;
    glLinkProgram(program);
    glGetProgramiv(program, GL_LINK_STATUS, &status);
    return status != 0;
}

// Links a program whose stages all compiled (a failed stage has been reported already; linking would only add a
// second report). A link failure goes to the log and the event log with the message `describe` makes.
template <typename Describe>
void linkOrReport(ShaderProgram* program, Describe&& describe)
{
    // errors is non-zero when a stage was missing or failed to compile; that was already reported,
    // so no link is tried and linked stays false.
    if (program->errors)
        return;
    // On success the program is fully set up here; nothing else is needed before it can be bound.
    if (linkProgram(program->glProgramId)) {
        finishLinkedProgram(program);
        return;
    }
    // describe receives the driver's link log and builds the message with the stage paths.
    const std::string message = describe(programInfoLog(program->glProgramId));
    LOG_INFO("%s", message.c_str());
    grdMessage(message);
    // errors makes shaderReloadProgram keep the old program running and stops the binary being
    // stored.
    program->errors |= 1;
}

// A failed stage is never attached, but its flag is ORed into errors, so linkOrReport later skips
// the link.
void attachStage(ShaderProgram* program, const ShaderStage* stage)
{
    program->errors |= stage->compileFailed;
    if (!stage->compileFailed)
        glAttachShader(program->glProgramId, stage->glShaderId);
}

// The label is taken from compute, else fragment, else vertex; a text stage is labelled by its
// name, because its path is only the marker.
void labelProgram(const ShaderProgram* program)
{
    const ShaderStage* first = program->compute ? program->compute : program->fragment ? program->fragment
                                                                                       : program->vertex;
    if (!first)
        return;
    const std::string& label = isTextStage(first) ? first->name : first->path;
    if (!label.empty())
        glObjectLabel(GL_PROGRAM, program->glProgramId, -1, label.c_str());
}

// ---- Hot reload ----

void reloadHandler(ShaderProgram* program)
{
    // Adapts the resource system's callback to shaderReloadProgram; its result is dropped.
    shaderReloadProgram(program);
}

// Stage files (not texts) first, then every included file, stage by stage.
void registerWatches(ShaderProgram* program)
{
    // Set again on every registration; it is the same handler each time.
    resSetShaderReloadHandler(reloadHandler);
    // One watch per stage file; text stages have no file and are skipped.
    forEachStage(program, kBuildOrder, [&](ShaderStage* stage) {
        if (!isTextStage(stage) && !stage->path.empty())
            resRegister(stage->path, program);
    });
    // Included files are registered for text stages too, so editing an include of a string shader
    // reloads it.
    forEachStage(program, kBuildOrder, [&](ShaderStage* stage) {
        for (const std::string& file : stage->includedFiles)
            resRegister(file, program);
    });
}

// Undoes both kinds of registration for one stage: its includes first, then its own path.
void unregisterStage(const ShaderStage* stage, ShaderProgram* program)
{
    for (const std::string& file : stage->includedFiles)
        resUnregister(file, program);
    resUnregister(stage->path, program);
}

// Removes every watch whose userData is this program, including files registered by earlier
// reloads that no stage lists any more.
void unregisterAll(ShaderProgram* program)
{
    // Paths are collected first, so resWatchList is not iterated while resUnregister is removing
    // entries.
    std::vector<std::string> paths;
    for (const ResourceWatch* watch : resWatchList)
        if (watch->userData == program)
            paths.push_back(watch->path);
    for (const std::string& path : paths)
        resUnregister(path, program);
}

// Only shader programs are ever attached to watches, so the program pointer identifies them.
void repointWatches(const ShaderProgram* from, ShaderProgram* to)
{
    // Used when a rebuilt program's watches must serve the long-lived program object that keeps
    // the outside pointers.
    for (ResourceWatch* watch : resWatchList)
        if (watch->userData == from)
            watch->userData = to;
}

// Rebuilds go through the program cache as well: material copies and define changes are most of the programs.
// Declared here, defined with the cache below.
struct StageText;
// Declared ahead because rebuildProgram uses it and it needs StageText, which is defined further
// down.
ShaderProgram* relinkFromStages(const ShaderProgram* program, const ShaderDefines& defines);

// The same stages rebuilt with `defines`, registered for hot reload; null for a program with neither a compute
// stage nor a vertex and fragment pair.
ShaderProgram* rebuildProgram(const ShaderProgram* program, const ShaderDefines& defines)
{
    // Goes through the binary cache, so a clone or reload with unchanged text and defines costs no
    // compile.
    ShaderProgram* rebuilt = relinkFromStages(program, defines);
    if (!rebuilt)
        return nullptr;
    // The rebuilt program registers its own watches; callers that keep another object repoint
    // them.
    registerWatches(rebuilt);
    // Stored so that a later reload or clone of this program uses the same defines again.
    rebuilt->defines = defines;
    return rebuilt;
}

// Bytes a descriptor's value buffer holds; placeholders carry more than their byteSize of 0.
size_t valueCapacity(const ShaderUniform* uniform)
{
    // No buffer means nothing can be copied or uploaded.
    if (!uniform->value)
        return 0;
    // A placeholder reports byteSize 0 and location -1 while holding kPlaceholderBytes, e.g. 64
    // bytes, so setters can still write one value into it.
    if (uniform->byteSize == 0 && uniform->location == -1)
        return kPlaceholderBytes;
    return static_cast<size_t>(uniform->byteSize);
}

// Values set at run time survive a reload when the uniform keeps its type; array size changes keep the overlap.
void carryOverValues(const ShaderProgram* from, ShaderProgram* to)
{
    // For each uniform of the new program, the old value of the same name and type is copied in;
    // new names keep their initialisers.
    for (auto& [name, uniform] : to->uniforms) {
        auto old = from->uniforms.find(name);
        if (old == from->uniforms.end() || old->second->type != uniform->type || !uniform->value)
            continue;
        // Copies the smaller of the two buffers: an old float[4] of 16 bytes into a new float[2]
        // of 8 copies 8 bytes, the first two elements.
        const size_t bytes = std::min(valueCapacity(old->second), valueCapacity(uniform));
        if (bytes)
            std::memcpy(uniform->value, old->second->value, bytes);
    }
}

void moveStages(ShaderProgram* from, ShaderProgram* to)
{
    // Every stage pointer is taken and cleared in from, so the stages are owned by to alone and
    // from's destructor deletes none of them.
    to->vertex = std::exchange(from->vertex, nullptr);
    to->fragment = std::exchange(from->fragment, nullptr);
    to->compute = std::exchange(from->compute, nullptr);
    to->geometry = std::exchange(from->geometry, nullptr);
    to->tessellation = std::exchange(from->tessellation, nullptr);
}

// ---- Texture units ----

// The uniform type a sampler or image GL type binds as; UNKNOWN for every non-opaque type. Image types that
// address layers (3D, cube, arrays) bind as UNIFORM_TYPE_IMAGE3D, which is bound layered.
UniformType opaqueUniformType(GLenum type)
{
    // Integer and unsigned variants map with their float counterparts, because only the unit index
    // matters here; 1D, rectangle, buffer and multisample samplers all bind as SAMPLER2D.
    switch (type) {
    case GL_SAMPLER_1D: case GL_SAMPLER_2D: case GL_SAMPLER_1D_SHADOW: case GL_SAMPLER_2D_SHADOW:
    case GL_SAMPLER_2D_RECT: case GL_SAMPLER_2D_RECT_SHADOW: case GL_SAMPLER_BUFFER: case GL_SAMPLER_2D_MULTISAMPLE:
    case GL_INT_SAMPLER_1D: case GL_INT_SAMPLER_2D: case GL_INT_SAMPLER_2D_RECT: case GL_INT_SAMPLER_BUFFER:
    case GL_INT_SAMPLER_2D_MULTISAMPLE: case GL_UNSIGNED_INT_SAMPLER_1D: case GL_UNSIGNED_INT_SAMPLER_2D:
    case GL_UNSIGNED_INT_SAMPLER_2D_RECT: case GL_UNSIGNED_INT_SAMPLER_BUFFER:
    case GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE:
        return UNIFORM_TYPE_SAMPLER2D;
    case GL_SAMPLER_CUBE: case GL_SAMPLER_CUBE_SHADOW: case GL_INT_SAMPLER_CUBE: case GL_UNSIGNED_INT_SAMPLER_CUBE:
    case GL_SAMPLER_CUBE_MAP_ARRAY: case GL_SAMPLER_CUBE_MAP_ARRAY_SHADOW: case GL_INT_SAMPLER_CUBE_MAP_ARRAY:
    case GL_UNSIGNED_INT_SAMPLER_CUBE_MAP_ARRAY:
        return UNIFORM_TYPE_SAMPLERCUBE;
    case GL_SAMPLER_3D: case GL_INT_SAMPLER_3D: case GL_UNSIGNED_INT_SAMPLER_3D:
        return UNIFORM_TYPE_SAMPLER3D;
    case GL_SAMPLER_1D_ARRAY: case GL_SAMPLER_2D_ARRAY: case GL_SAMPLER_1D_ARRAY_SHADOW:
    case GL_SAMPLER_2D_ARRAY_SHADOW: case GL_SAMPLER_2D_MULTISAMPLE_ARRAY: case GL_INT_SAMPLER_1D_ARRAY:
    case GL_INT_SAMPLER_2D_ARRAY: case GL_INT_SAMPLER_2D_MULTISAMPLE_ARRAY: case GL_UNSIGNED_INT_SAMPLER_1D_ARRAY:
    case GL_UNSIGNED_INT_SAMPLER_2D_ARRAY: case GL_UNSIGNED_INT_SAMPLER_2D_MULTISAMPLE_ARRAY:
        return UNIFORM_TYPE_SAMPLER2DARRAY;
    case GL_IMAGE_1D: case GL_IMAGE_2D: case GL_IMAGE_2D_RECT: case GL_IMAGE_BUFFER: case GL_IMAGE_2D_MULTISAMPLE:
    case GL_INT_IMAGE_1D: case GL_INT_IMAGE_2D: case GL_INT_IMAGE_2D_RECT: case GL_INT_IMAGE_BUFFER:
    case GL_INT_IMAGE_2D_MULTISAMPLE: case GL_UNSIGNED_INT_IMAGE_1D: case GL_UNSIGNED_INT_IMAGE_2D:
    case GL_UNSIGNED_INT_IMAGE_2D_RECT: case GL_UNSIGNED_INT_IMAGE_BUFFER: case GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE:
        return UNIFORM_TYPE_IMAGE2D;
    case GL_IMAGE_3D: case GL_IMAGE_CUBE: case GL_IMAGE_1D_ARRAY: case GL_IMAGE_2D_ARRAY: case GL_IMAGE_CUBE_MAP_ARRAY:
    case GL_IMAGE_2D_MULTISAMPLE_ARRAY: case GL_INT_IMAGE_3D: case GL_INT_IMAGE_CUBE: case GL_INT_IMAGE_1D_ARRAY:
    case GL_INT_IMAGE_2D_ARRAY: case GL_INT_IMAGE_CUBE_MAP_ARRAY: case GL_INT_IMAGE_2D_MULTISAMPLE_ARRAY:
    case GL_UNSIGNED_INT_IMAGE_3D: case GL_UNSIGNED_INT_IMAGE_CUBE: case GL_UNSIGNED_INT_IMAGE_1D_ARRAY:
    case GL_UNSIGNED_INT_IMAGE_2D_ARRAY: case GL_UNSIGNED_INT_IMAGE_CUBE_MAP_ARRAY:
    case GL_UNSIGNED_INT_IMAGE_2D_MULTISAMPLE_ARRAY:
        return UNIFORM_TYPE_IMAGE3D;
    default:
        return UNIFORM_TYPE_UNKNOWN;
    }
}

// One int unit per element: 3 elements give byteSize 12; isArray stays set once set, even if a
// later reflection reports one element.
void shapeUnitHolder(ShaderUniform* uniform, UniformType type, int elements)
{
    uniform->type = type;
    uniform->arraySize = elements;
    uniform->isArray = uniform->isArray || elements > 1;
    uniform->byteSize = 4 * elements;
    uniform->allocateValue(static_cast<size_t>(uniform->byteSize));
}

// The descriptor that carries the units of an opaque uniform: the stage's own when it can hold them, reshaped
// when the parser could not type it (isampler2D, samplerCubeShadow, image2DArray, ...), or one the program makes
// for a declaration the scanner did not collect. Without a unit such a uniform would sit on unit 0 next to a
// sampler of another type, and draws would fail.
ShaderUniform* unitHolder(ShaderProgram* program, const std::string& name, UniformType type, int elements)
{
    // A descriptor the stages declared is reused; it is reshaped only when it is not opaque, has
    // no buffer or cannot hold one unit.
    auto found = program->uniforms.find(name);
    if (found != program->uniforms.end()) {
        ShaderUniform* uniform = found->second;
        if (!isOpaque(uniform->type) || !uniform->value || uniform->byteSize < 4)
            shapeUnitHolder(uniform, type, elements);
        return uniform;
    }
    // reflected keeps one descriptor per name across collections, so re-collecting after a reload
    // reuses it instead of adding a new one to owned.
    ShaderUniform*& uniform = program->reflected[name];
    if (!uniform) {
        program->owned.push_back(std::make_unique<ShaderUniform>());
        uniform = program->owned.back().get();
        uniform->name = name;
    }
    // Reshaped only when the type, element count or buffer changed, so units written by an earlier
    // call are not lost without need.
    if (uniform->type != type || uniform->arraySize != elements || !uniform->value)
        shapeUnitHolder(uniform, type, elements);
    // The location is read again on every collection, since a reload may move it.
    uniform->location = glGetUniformLocation(program->glProgramId, name.c_str());
    // Entered into the name map so shaderUseProgram uploads its units with the other uniforms.
    program->uniforms[name] = uniform;
    return uniform;
}

// The six stage-reference properties; referenceProps and shaderAssignTextureUnits put them after
// their leading properties, and anyReferenced scans from that offset.
constexpr GLenum kReferencedBy[] = {GL_REFERENCED_BY_VERTEX_SHADER,   GL_REFERENCED_BY_TESS_CONTROL_SHADER,
                                    GL_REFERENCED_BY_TESS_EVALUATION_SHADER, GL_REFERENCED_BY_GEOMETRY_SHADER,
                                    GL_REFERENCED_BY_FRAGMENT_SHADER, GL_REFERENCED_BY_COMPUTE_SHADER};

// Name of active resource i of an interface; empty when it has none.
std::string resourceName(GLuint program, GLenum interface, GLuint index)
{
    // Names of 255 characters or more are cut by GL to fit; length excludes the terminator.
    char name[256] = {};
    GLsizei length = 0;
    glGetProgramResourceName(program, interface, index, sizeof(name), &length, name);
    // A negative length from a failed query is taken as 0, giving an empty name, which callers
    // skip.
    return std::string(name, static_cast<size_t>(std::max(length, 0)));
}

// Reads `props` of resource i; values[0..n) receive them.
template <size_t N>
void resourceProps(GLuint program, GLenum interface, GLuint index, const std::array<GLenum, N>& props,
                   std::array<GLint, N>& values)
{
    // Zeroed first, so a property GL does not write reads as 0, i.e. unbound or not referenced.
    values.fill(0);
    glGetProgramResourceiv(program, interface, index, static_cast<GLsizei>(N), props.data(),
                           static_cast<GLsizei>(N), nullptr, values.data());
}

// True when any value from index from onward is non-zero, i.e. at least one stage references the
// resource.
template <size_t N>
bool anyReferenced(const std::array<GLint, N>& values, size_t from)
{
    for (size_t i = from; i < N; ++i)
        if (values[i])
            return true;
    return false;
}

// Layout: props[0] is the caller's property, props[1..6] the six stage references, so values[1..6]
// tell which stages use the resource.
std::array<GLenum, 7> referenceProps(GLenum first)
{
    std::array<GLenum, 7> props{};
    props[0] = first;
    std::copy(std::begin(kReferencedBy), std::end(kReferencedBy), props.begin() + 1);
    return props;
}

// Some drivers (Mesa 22's llvmpipe among them) report a storage block whose unsized array is indexed dynamically
// as referenced by no stage, which would leave every vertex-pulling block unbound. A tiny probe program finds out
// once; where the report cannot be trusted, every active storage block counts as referenced.
bool probeStorageReferences()
{
    // The only storage block, indexed with the invocation id, is the case the warning describes;
    // it must be reported as used by the compute stage.
    const char* source = "#version 430\nlayout(local_size_x = 1) in;\n"
                         "layout(std430) buffer Probe { uint probeValues[]; };\n"
                         "void main() { probeValues[gl_GlobalInvocationID.x] = 1u; }\n";
    const GLuint shader = glCreateShader(GL_COMPUTE_SHADER);
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    const GLuint program = glCreateProgram();
    glAttachShader(program, shader);
    GLint referenced = 0;
    if (linkProgram(program)) {
        const GLenum prop = GL_REFERENCED_BY_COMPUTE_SHADER;
        // Block index 0 is the only block the probe declares.
        glGetProgramResourceiv(program, GL_SHADER_STORAGE_BLOCK, 0, 1, &prop, 1, nullptr, &referenced);
    }
    glDeleteProgram(program);
    glDeleteShader(shader);
    // A probe that fails to link also leaves referenced at 0 and so makes every active block count
    // as referenced.
    if (!referenced)
        LOG_WARNING("The GL driver does not tell which stages use a storage block; every active block is bound");
    return referenced != 0;
}

bool storageReferencesReliable()
{
    // Computed once, on the first collection; a GL context must be current at that call.
    static const bool reliable = probeStorageReferences();
    return reliable;
}

// Storage blocks: unbound referenced ones go above the highest binding. Uniform blocks: every unbound one goes
// 14 above it. Blocks a reloaded source dropped keep their entry but are no longer in the program.
void collectBlocks(ShaderProgram* program, bool storage)
{
    // Both block kinds share one routine; only the map, the interface and the binding rule differ.
    auto& blocks = storage ? program->storageBlocks : program->uniformBlocks;
    const GLenum interface = storage ? GL_SHADER_STORAGE_BLOCK : GL_UNIFORM_BLOCK;
    // Cleared first; blocks still in the program are marked again below, so a block a reload
    // dropped stays in the map but gets no binding.
    for (auto& entry : blocks)
        entry.second->inProgram = false;

    if (program->linked) {
        const GLuint id = program->glProgramId;
        GLint count = 0;
        glGetProgramInterfaceiv(id, interface, GL_ACTIVE_RESOURCES, &count);
        const auto props = referenceProps(GL_BUFFER_BINDING);
        // A negative count from the query runs no iterations.
        for (GLuint i = 0; i < static_cast<GLuint>(std::max(count, 0)); ++i) {
            const std::string name = resourceName(id, interface, i);
            if (name.empty())
                continue;
            std::array<GLint, 7> values{};
            resourceProps(id, interface, i, props, values);
            ShaderBlock*& block = blocks[name];
            if (!block)
                block = new ShaderBlock;
            block->name = name;
            // The binding GL reports, taken as 0 if negative; 0 is read below as unbound.
            block->binding = static_cast<unsigned int>(std::max(values[0], 0));
            block->blockIndex = i;
            // Only storage blocks are ever marked referenced; uniform blocks stay false, which is
            // why the rebinding loop checks referenced for storage only.
            block->referenced = storage && (anyReferenced(values, 1) || !storageReferencesReliable());
            block->inProgram = true;
        }
    }

    // The highest binding counts every entry, including blocks no longer in the program.
    unsigned int highest = 0;
    for (const auto& entry : blocks)
        highest = std::max(highest, entry.second->binding);
    // Example: storage bindings 0 and 3 give next 4; uniform bindings 0 and 2 give next 16.
    unsigned int next = storage ? highest + 1 : highest + 14;
    for (auto& entry : blocks) {
        ShaderBlock* block = entry.second;
        // Skipped: dropped blocks, blocks already bound and, for storage, unreferenced blocks,
        // which keep binding 0.
        if (!block->inProgram || block->binding != 0 || (storage && !block->referenced))
            continue;
        if (storage)
            glShaderStorageBlockBinding(program->glProgramId, block->blockIndex, next);
        else
            glUniformBlockBinding(program->glProgramId, block->blockIndex, next);
        // Recorded and advanced, so each unbound block gets a distinct binding above the highest
        // one.
        block->binding = next++;
    }
}

// ---- Upload ----

// Sampler and image uniforms hold their unit as an int, so an int request may write it.
bool typeServes(UniformType have, UniformType want)
{
    // An int request for a sampler or image returns the unit holder, so callers can set a unit
    // with an int value.
    return have == want || (want == UNIFORM_TYPE_INT && isOpaque(have));
}

// Keyed "name#type", so one name asked for as vec4 and as float gets two placeholders; location -1
// keeps uploadUniform from sending them, and the program owns them through owned.
ShaderUniform* makePlaceholder(ShaderProgram* program, const std::string& name, UniformType type)
{
    const std::string key = fmt::format("{0}#{1}", name, static_cast<int>(type));
    ShaderUniform*& placeholder = program->placeholders[key];
    if (!placeholder) {
        program->owned.push_back(std::make_unique<ShaderUniform>());
        placeholder = program->owned.back().get();
        placeholder->name = name;
        placeholder->location = -1;
        placeholder->type = type;
        placeholder->arraySize = 1;
        placeholder->isArray = false;
        placeholder->byteSize = 0;
        placeholder->allocateValue(kPlaceholderBytes);
    }
    return placeholder;
}

// Uploads to the bound program; errors pending before the call must have been drained by the caller.
void uploadUniform(ShaderProgram* program, ShaderUniform* uniform, int first, unsigned int count)
{
    // Placeholders and uniforms the linker dropped are never sent.
    if (uniform->location == -1)
        return;
    const int elementSize = shaderUniformElementSize(uniform->type);
    // Types with element size 0 have no CPU copy to send; the reported set keeps the error to one
    // per name.
    if (elementSize == 0) {
        // bool and the other types without a CPU copy; reported once, not on every bind.
        if (program->reported.insert("type:" + uniform->name).second)
            LOG_ERROR("Unknown uniform type:%d for uniform name:<%s>", static_cast<int>(uniform->type),
                      uniform->name.c_str());
        return;
    }
    // Elements the buffer holds: a vec3 array of 36 bytes holds 3.
    const int held = static_cast<int>(valueCapacity(uniform) / static_cast<size_t>(elementSize));
    // A first element outside the buffer sends nothing; a zero count is silently ignored, any
    // other count is warned about.
    if (first < 0 || first >= held || count == 0) {
        if (count != 0)
            LOG_WARNING("Uniform <%s>: elements %d.. are outside its %d", uniform->name.c_str(), first, held);
        return;
    }
    // Clamped to the held elements: first 1 and count 5 on 3 held sends 2 elements starting at
    // location + 1, array element locations being consecutive.
    const GLsizei n = static_cast<GLsizei>(std::min<int64_t>(count, held - first));
    const GLint location = uniform->location + first;
    const uint8_t* bytes = static_cast<const uint8_t*>(uniform->value) + static_cast<size_t>(first) * elementSize;
    const auto* f = reinterpret_cast<const GLfloat*>(bytes);
    // float vectors, uint and the two matrix sizes have their own calls; matrices are sent
    // untransposed.
    switch (uniform->type) {
    case UNIFORM_TYPE_FLOAT: glUniform1fv(location, n, f); break;
    case UNIFORM_TYPE_UINT: glUniform1uiv(location, n, reinterpret_cast<const GLuint*>(bytes)); break;
    case UNIFORM_TYPE_VEC2: glUniform2fv(location, n, f); break;
    case UNIFORM_TYPE_VEC3: glUniform3fv(location, n, f); break;
    case UNIFORM_TYPE_VEC4: glUniform4fv(location, n, f); break;
    case UNIFORM_TYPE_MAT3: glUniformMatrix3fv(location, n, GL_FALSE, f); break;
    case UNIFORM_TYPE_MAT4: glUniformMatrix4fv(location, n, GL_FALSE, f); break;
    // int, samplers and images: units are plain ints.
    default: glUniform1iv(location, n, reinterpret_cast<const GLint*>(bytes)); break; // int, samplers, images
    }

    // The caller drained earlier errors, so an error here comes from this upload.
    const GLenum error = glGetError();
    if (error == GL_NO_ERROR)
        return;
    // Only the first failed upload of a program that built cleanly is reported with its stage
    // paths; checkGlError drains the rest of the queue.
    if (program->errors == 0 && program->uniformErrorReported == 0) {
        char message[512];
        std::snprintf(message, sizeof(message), "UpdateUniformValue:%s (program:%s, %s)", uniform->name.c_str(),
                      pathOrEmpty(program->vertex), pathOrEmpty(program->fragment));
        LOG_INFO("GLError:%s() : (0x%x)", message, static_cast<unsigned int>(error));
        checkGlError("%s", message);
        program->uniformErrorReported = 1;
    } else {
        // Later failures are drained without a message, so they are not blamed on the next GL
        // call.
        while (glGetError() != GL_NO_ERROR) {
        }
    }
}

// Errors left by unrelated GL work are logged as such, not blamed on the program's uniforms.
void drainStaleErrors()
{
    // Drains the GL error queue, logging each pending error under this message.
    checkGlError("before uniform upload");
}

// ---- Program binary cache ----

// A stage's expanded text before it is compiled: programs are looked up in the binary cache by these texts, and only
// a miss compiles them.
struct StageText {
    GLenum type{};
    std::string name; // text stages only
    std::string path; // data path or "<text>"
    // Expanded text; empty when the file was missing or expansion failed, which makes the program
    // uncacheable and the compile fail.
    std::string text;
    // Included files the expansion read; they become the stage's watched includes.
    std::vector<std::string> files;
    // Set for text stages, so compileStageText keeps the caller's text for a later re-expansion.
    bool fromString = false;
    std::string originalSource; // text stages: the caller's text
};

// File stages are expanded from disk with the defines; the result goes to linkStageTexts.
StageText fileStageText(const std::string& path, GLenum type, const ShaderDefines& defines)
{
    StageText t;
    t.type = type;
    t.path = path;
    char* loaded = shaderLoadPreprocessInclude(path, defines, t.files);
    // The loader's buffer is freed after copying; a null result leaves the text empty.
    t.text = loaded ? loaded : "";
    std::free(loaded);
    return t;
}

// Expands a caller's text with the includes and defines; on failure the text stays empty and every
// preprocessor message goes to the log and the event log.
StageText stringStageText(const std::string& name, const std::string& source, GLenum type,
                          const ShaderDefines& defines)
{
    StageText t;
    t.type = type;
    t.name = name;
    t.path = SHADER_TEXT_PATH;
    t.fromString = true;
    t.originalSource = source;
    ShaderPreprocessResult result = shaderPreprocessInclude(source.c_str(), SHADER_TEXT_PATH, defines, t.files);
    // Only a successful expansion fills text; an empty text makes compile_shader mark the stage
    // failed.
    if (result.ok) {
        t.text = std::move(result.text);
        return t;
    }
    const std::string message = fmt::format("Failed to preprocess: <{0}>", name);
    LOG_ERROR("%s", message.c_str());
    grdMessageLine(message);
    for (const std::string& line : result.messages) {
        LOG_ERROR("  %s", line.c_str());
        grdMessageLine("  " + line);
    }
    return t;
}

// t.text is passed by reference, so compile_shader's edit of the #version line is made in this
// StageText.
ShaderStage* compileStageText(StageText& t, const ShaderDefines& defines)
{
    ShaderStage* stage = compile_shader(t.name, t.path, t.text, t.type, t.files, defines);
    // Text stages keep the unexpanded caller text, so a reload can expand it again with other
    // defines.
    if (stage && t.fromString)
        stage->originalSource = t.originalSource;
    return stage;
}

// The driver, the defines in name order (the map has none), then each stage's type and text.
uint64_t programKey(const std::vector<StageText>& texts, const ShaderDefines& defines)
{
    // The driver key is hashed first, so entries written under another driver miss.
    const uint64_t driver = programCacheDriverKey();
    uint64_t hash = shaderHashFnv1a(&driver, sizeof driver);
    // Copied and sorted by name, so the same defines give the same key whatever order the map
    // iterates in.
    std::vector<std::pair<std::string, std::string>> sorted(defines.begin(), defines.end());
    std::sort(sorted.begin(), sorted.end());
    for (const auto& [name, value] : sorted) {
        // Names and values are hashed with their terminating zero, so "ab"+"c" and "a"+"bc" hash
        // apart.
        hash = shaderHashFnv1a(name.c_str(), name.size() + 1, hash);
        hash = shaderHashFnv1a(value.c_str(), value.size() + 1, hash);
    }
    // Stage type and text in the vector's order; the same texts in another order give another key.
    for (const StageText& t : texts) {
        const uint32_t type = static_cast<uint32_t>(t.type);
        hash = shaderHashFnv1a(&type, sizeof type, hash);
        hash = shaderHashFnv1a(t.text.c_str(), t.text.size() + 1, hash);
    }
    return hash;
}

// A stage known from its text alone: its program came from the cache, so it has no shader object.
ShaderStage* uncompiledStage(const StageText& t)
{
    // No shader object is created; the descriptors come from parsing the text, and their locations
    // are filled in by finishLinkedProgram.
    auto* stage = new ShaderStage;
    stage->name = t.name;
    stage->path = t.path;
    stage->source = t.text;
    stage->includedFiles = t.files;
    stage->type = t.type;
    if (t.fromString)
        stage->originalSource = t.originalSource;
    stage->uniforms = shaderParseUniformDeclarations(t.text.c_str());
    return stage;
}

// Puts a stage into the slot its type names; tessellation stages share one lazily made pair.
void placeStage(ShaderProgram* program, ShaderStage* stage)
{
    switch (stage->type) {
    case GL_VERTEX_SHADER: program->vertex = stage; break;
    case GL_FRAGMENT_SHADER: program->fragment = stage; break;
    case GL_GEOMETRY_SHADER: program->geometry = stage; break;
    case GL_COMPUTE_SHADER: program->compute = stage; break;
    case GL_TESS_CONTROL_SHADER:
    case GL_TESS_EVALUATION_SHADER:
        if (!program->tessellation)
            program->tessellation = new ShaderTessStages;
        (stage->type == GL_TESS_CONTROL_SHADER ? program->tessellation->control
                                               : program->tessellation->evaluation) = stage;
        break;
    // A stage of any other type is freed here, not kept.
    default: delete stage; break;
    }
}

// The program linked from its cache entry, or null (the caller builds from source) when there is no usable entry.
ShaderProgram* programFromCache(const std::vector<StageText>& texts, uint64_t key)
{
    // No entry for the key means null and a build from source.
    ProgramCacheEntry entry;
    if (!programCacheLoad(key, entry))
        return nullptr;
    const GLuint id = glCreateProgram();
    // The binary reports its link status like a link; a driver that changed since the store
    // refuses it.
    glProgramBinary(id, static_cast<GLenum>(entry.format), entry.binary.data(),
                    static_cast<GLsizei>(entry.binary.size()));
    GLint status = 0;
    glGetProgramiv(id, GL_LINK_STATUS, &status);
    if (!status) {
        LOG_WARNING("Program cache entry <%s> was refused by the driver; building from source",
                    programCacheFile(key).c_str());
        glDeleteProgram(id);
        // An unknown format is a GL error as well; it belongs to this lookup, not to whatever runs next.
        while (glGetError() != GL_NO_ERROR) {
        }
        // The lookup is moved from the hit count to the rejected count.
        --programCacheCounters.hits;
        ++programCacheCounters.rejected;
        return nullptr;
    }
    ShaderProgram* program = newProgram();
    program->glProgramId = id;
    // Each text becomes an uncompiled stage in its slot, so reload and clone can read its text
    // again.
    for (const StageText& t : texts)
        placeStage(program, uncompiledStage(t));
    labelProgram(program);
    // Same setup as a program linked from source: locations, initial values, uniforms, blocks and
    // units.
    finishLinkedProgram(program);
    return program;
}

// Needs the retrievable hint set when the program was created; shaderBuildProgram and
// shaderBuildProgramCompute set it when caching is enabled.
void storeProgram(const ShaderProgram* program, uint64_t key)
{
    GLint length = 0;
    glGetProgramiv(program->glProgramId, GL_PROGRAM_BINARY_LENGTH, &length);
    // A length of 0 means the driver offers no binary, and nothing is stored.
    if (length <= 0)
        return;
    ProgramCacheEntry entry;
    entry.binary.resize(static_cast<size_t>(length));
    GLsizei written = 0;
    GLenum format{};
    glGetProgramBinary(program->glProgramId, length, &written, &format, entry.binary.data());
    if (written <= 0)
        return;
    // Trimmed to the bytes actually written before storing.
    entry.binary.resize(static_cast<size_t>(written));
    entry.format = static_cast<uint32_t>(format);
    programCacheStore(key, entry);
}

// First text of the type, or null; callers use null to mean the stage is absent.
StageText* findText(std::vector<StageText>& texts, GLenum type)
{
    for (StageText& t : texts)
        if (t.type == type)
            return &t;
    return nullptr;
}

// Looks the program up in the binary cache; a miss compiles the stages (in the order vertex, fragment, tessellation
// control and evaluation, geometry), links them and stores the result.
ShaderProgram* linkStageTexts(std::vector<StageText>& texts, const ShaderDefines& defines)
{
    // One empty text makes the whole program uncacheable, so a failed build is neither looked up
    // nor stored.
    bool cacheable = programCacheEnabled();
    for (const StageText& t : texts)
        cacheable = cacheable && !t.text.empty(); // a missing file or failed expansion is reported by the build
    // The key is 0 when it is not used.
    const uint64_t key = cacheable ? programKey(texts, defines) : 0;
    if (cacheable)
        if (ShaderProgram* cached = programFromCache(texts, key))
            return cached;

    ShaderProgram* program = nullptr;
    // A compute text takes precedence; any other texts in the vector are ignored.
    if (StageText* compute = findText(texts, GL_COMPUTE_SHADER)) {
        program = shaderBuildProgramCompute(compileStageText(*compute, defines));
    } else {
        StageText* vertex = findText(texts, GL_VERTEX_SHADER);
        StageText* fragment = findText(texts, GL_FRAGMENT_SHADER);
        StageText* control = findText(texts, GL_TESS_CONTROL_SHADER);
        StageText* evaluation = findText(texts, GL_TESS_EVALUATION_SHADER);
        StageText* geometry = findText(texts, GL_GEOMETRY_SHADER);
        ShaderStage* vs = vertex ? compileStageText(*vertex, defines) : nullptr;
        ShaderStage* fs = fragment ? compileStageText(*fragment, defines) : nullptr;
        ShaderTessStages* tessellation = nullptr;
        // Tessellation is built only when both texts exist; one alone is dropped.
        if (control && evaluation) {
            tessellation = new ShaderTessStages;
            tessellation->control = compileStageText(*control, defines);
            tessellation->evaluation = compileStageText(*evaluation, defines);
        }
        ShaderStage* gs = geometry ? compileStageText(*geometry, defines) : nullptr;
        program = shaderBuildProgram(vs, fs, tessellation, gs);
    }
    // Only a program that linked without errors is stored, so a broken build is never served from
    // the cache.
    if (cacheable && program && program->linked && !program->errors)
        storeProgram(program, key);
    return program;
}

// A stage's text read again: file stages from their files, text stages from the caller's text (or, for a text
// its owner expanded itself, that text).
StageText stageTextAgain(const ShaderStage* stage, GLenum type, const ShaderDefines& defines)
{
    // File stages are read from disk again, so edits and new defines take effect.
    if (!isTextStage(stage))
        return fileStageText(stage->path, type, defines);
    // A text stage with the caller's text, or with no text at all, is expanded again from the
    // caller's text.
    if (!stage->originalSource.empty() || stage->source.empty())
        return stringStageText(stage->name, stage->originalSource, type, defines);
    // A text stage known only by its expanded text is reused as is, with its recorded includes; no
    // include pass is run again.
    StageText t;
    t.type = type;
    t.name = stage->name;
    t.path = SHADER_TEXT_PATH;
    t.text = stage->source;
    t.files = stage->includedFiles;
    return t;
}

ShaderProgram* relinkFromStages(const ShaderProgram* program, const ShaderDefines& defines)
{
    // Same vector order as the loaders: vertex, fragment, tessellation control and evaluation,
    // then geometry, so an unchanged program hashes to the same key.
    std::vector<StageText> texts;
    if (program->compute) {
        texts.push_back(stageTextAgain(program->compute, GL_COMPUTE_SHADER, defines));
    } else if (program->vertex && program->fragment) {
        texts.push_back(stageTextAgain(program->vertex, GL_VERTEX_SHADER, defines));
        texts.push_back(stageTextAgain(program->fragment, GL_FRAGMENT_SHADER, defines));
        if (program->tessellation && program->tessellation->control && program->tessellation->evaluation) {
            texts.push_back(stageTextAgain(program->tessellation->control, GL_TESS_CONTROL_SHADER, defines));
            texts.push_back(stageTextAgain(program->tessellation->evaluation, GL_TESS_EVALUATION_SHADER, defines));
        }
        if (program->geometry)
            texts.push_back(stageTextAgain(program->geometry, GL_GEOMETRY_SHADER, defines));
    } else {
        // Neither a compute stage nor a vertex and fragment pair: nothing to rebuild.
        return nullptr;
    }
    return linkStageTexts(texts, defines);
}

} // namespace

// ---- Stages ----

ShaderStage::~ShaderStage()
{
    // The stage owns its descriptors; cloned copies given to other stages are separate objects.
    for (ShaderUniform* uniform : uniforms)
        delete uniform;
    // A failed compilation never enters the cache, so nothing else shares its object.
    if (compileFailed && glShaderId != 0 && glShaderId != SHADER_NO_OBJECT)
        glDeleteShader(glShaderId);
}

// Compares all three fields; the hash below leaves defines out, so keys differing only in defines
// share a bucket but never match.
bool ShaderCacheKey::operator==(const ShaderCacheKey& other) const
{
    return type == other.type && source == other.source && defines == other.defines;
}

// FNV-1a: each byte is xored in, then the hash is multiplied by the 64-bit FNV prime; passing a
// previous result as hash chains several buffers into one value.
uint64_t shaderHashFnv1a(const void* data, size_t size, uint64_t hash)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

// Source first, then the type chained onto it.
size_t ShaderCacheKeyHash::operator()(const ShaderCacheKey& key) const
{
    const uint32_t type = static_cast<uint32_t>(key.type);
    return static_cast<size_t>(shaderHashFnv1a(&type, sizeof(type), shaderHashFnv1a(key.source.data(), key.source.size())));
}

// Deep copies: each copy gets its own buffer filled from the source's value, and active starts
// false until units are assigned again.
std::vector<ShaderUniform*> shaderCloneUniforms(const std::vector<ShaderUniform*>& uniforms)
{
    std::vector<ShaderUniform*> copies;
    copies.reserve(uniforms.size());
    for (const ShaderUniform* uniform : uniforms) {
        auto* copy = new ShaderUniform;
        copy->name = uniform->name;
        copy->location = uniform->location;
        copy->isArray = uniform->isArray;
        copy->arraySize = uniform->arraySize;
        copy->type = uniform->type;
        copy->byteSize = uniform->byteSize;
        copy->active = false;
        // A descriptor of byteSize 0 gets no buffer.
        if (uniform->byteSize > 0) {
            copy->allocateValue(static_cast<size_t>(uniform->byteSize));
            if (uniform->value)
                std::memcpy(copy->value, uniform->value, static_cast<size_t>(uniform->byteSize));
        }
        copies.push_back(copy);
    }
    return copies;
}

// The first store for a key wins; later stores with the same key change nothing.
void shaderCacheStore(const ShaderCacheKey& key, const ShaderStage& stage)
{
    auto& entries = shaderCache().entries;
    if (entries.count(key))
        return;
    auto* copy = new ShaderStage;
    // The copy shares the shader object; compileFailed 0 keeps its destructor from deleting that
    // object.
    copy->glShaderId = stage.glShaderId;
    copy->includedFiles = stage.includedFiles;
    copy->name = stage.name;
    copy->path = stage.path;
    copy->compileFailed = 0;
    copy->type = key.type;
    // Cloned, so later stages built from this entry get descriptors of their own.
    copy->uniforms = shaderCloneUniforms(stage.uniforms);
    entries.emplace(key, copy);
}

size_t shaderCacheSize()
{
    return shaderCache().entries.size();
}

// Returns 0 on a successful compile and 1 on failure, after logging the driver's message.
unsigned int shaderstatus(const std::string& name, const std::string& path, GLuint shader,
                          const std::vector<std::string>& includedFiles)
{
    GLint status = 0;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status)
        return 0;
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    length = std::max(length, 0);
    std::string info(static_cast<size_t>(length) + 1, '\0');
    glGetShaderInfoLog(shader, length + 1, nullptr, info.data());
    info.resize(std::strlen(info.c_str()));
    // The driver's text ends in a line break; the file follows it on the same line.
    const size_t end = info.find_last_not_of(" \r\n");
    LOG_ERROR("Could not compile shader:%.*s, in <%s>", end == std::string::npos ? 0 : static_cast<int>(end + 1),
              info.c_str(), path.c_str());
    // A failure with an empty driver log sends nothing to the event log.
    if (info.empty())
        return 1;

    // Source-string numbers of the "#line" directives: a message "2(17)" points at line 17 of file 2.
    std::string table = fmt::format("0:{0}\n", name);
    for (size_t i = 0; i < includedFiles.size(); ++i)
        table += fmt::format("{0}:{1}\n", i, includedFiles[i]);
    grdMessage(table);
    grdMessage(info);
    return 1;
}

ShaderStage* compile_shader(const std::string& name, const std::string& path, std::string& source, GLenum type,
                            const std::vector<std::string>& includedFiles, const ShaderDefines& defines)
{
    // An unknown type yields null: no stage and no GL object.
    if (!isStageType(type)) {
        LOG_ERROR("Incorrect shader type:0x%x", static_cast<unsigned int>(type));
        return nullptr;
    }
    auto* stage = new ShaderStage;
    stage->name = name;
    stage->path = path;
    stage->source = source;
    stage->includedFiles = includedFiles;
    stage->type = type;

    // Looked up before the empty check; an empty source never reaches the cache.
    const ShaderCacheKey key{source, defines, type};
    auto& entries = shaderCache().entries;
    const auto cached = entries.find(key);

    // Empty text (missing file or failed expansion) makes a failed stage with no object; it is not
    // cached.
    if (source.empty()) {
        stage->compileFailed = 1;
        stage->glShaderId = SHADER_NO_OBJECT;
        return stage;
    }
    // A hit shares the cached object and copies its descriptors, so an unchanged source compiles
    // only once per process.
    if (cached != entries.end()) {
        stage->glShaderId = cached->second->glShaderId;
        stage->compileFailed = cached->second->compileFailed;
        stage->uniforms = shaderCloneUniforms(cached->second->uniforms);
        return stage;
    }

    // The driver wants "#version" first: the source's own line moves in front of the defines and stays behind as
    // a comment, so line numbers do not change.
    std::string versionLine = "#version 430\n";
    // Example: "#version 450 core\nvoid main..." sends "#version 450 core\n" first and keeps
    // "//version 450 core" in place, so line counts stay the same. A source without one gets
    // "#version 430".
    const size_t at = source.find("#version");
    if (at != std::string::npos) {
        const size_t end = source.find('\n', at);
        const size_t length = (end == std::string::npos ? source.size() : end + 1) - at;
        // The length includes the line break, so the limit applies to the line as sent.
        if (length > kMaxVersionLine) {
            LOG_ERROR("Shader <%s> from <%s>: its #version line is longer than %zu characters", name.c_str(),
                      path.c_str(), kMaxVersionLine);
            grdMessageLine(fmt::format("Shader <{0}> from <{1}>: #version line too long", name, path));
            stage->compileFailed = 1;
            stage->glShaderId = SHADER_NO_OBJECT;
            return stage;
        }
        versionLine = source.substr(at, length);
        // A #version on the last line without a line break gets one, so the define block starts on
        // its own line.
        if (versionLine.back() != '\n')
            versionLine += '\n';
        // Overwrites the first two characters of "#version" with "//", turning the line into a
        // comment of the same length.
        source[at] = '/';
        source[at + 1] = '/';
    }

    const GLuint shader = glCreateShader(type);
    const std::string defineBlock = shaderMakeDefineBlock(defines);
    // Up to three strings: version line, define block when there are defines, source.
    const char* strings[3];
    GLsizei count = 0;
    strings[count++] = versionLine.c_str();
    if (!defineBlock.empty())
        strings[count++] = defineBlock.c_str();
    strings[count++] = source.c_str();
    glShaderSource(shader, count, strings, nullptr);
    const std::string& label = name.empty() ? path : name;
    if (!label.empty())
        glObjectLabel(GL_SHADER, shader, -1, label.c_str());

    LOG_INFO("Compiling shader <%s> from <%s>", name.c_str(), path.c_str());
    glCompileShader(shader);
    // The compile result is stored before the descriptors are parsed; a failed stage still gets
    // its object and its uniforms.
    stage->compileFailed = shaderstatus(name, path, shader, stage->includedFiles);
    stage->glShaderId = shader;
    // Parsed from the edited source, so the commented #version line is not read as code.
    stage->uniforms = shaderParseUniformDeclarations(source.c_str());
    // Only successful compiles are shared; a failed object stays with its own stage, whose
    // destructor deletes it.
    if (!stage->compileFailed)
        shaderCacheStore(key, *stage);
    return stage;
}

// Builds one stage from a caller's text; no program, no binary cache.
ShaderStage* shaderBuildGenericFromString(const std::string& name, const std::string& source, GLenum type,
                                          const ShaderDefines& defines)
{
    StageText t = stringStageText(name, source, type, defines);
    return compileStageText(t, defines);
}

// Builds one stage from a file; no program, no binary cache.
ShaderStage* shaderBuildGenericFromFile(const std::string& path, GLenum type, const ShaderDefines& defines)
{
    StageText t = fileStageText(path, type, defines);
    return compileStageText(t, defines);
}

// ---- Programs ----

ShaderProgram::~ShaderProgram()
{
    // The program owns its stages and block entries; owned descriptors go with their unique_ptrs.
    // The GL program itself is deleted by shaderDeleteProgram or a reload.
    delete vertex;
    delete fragment;
    delete compute;
    delete geometry;
    if (tessellation) {
        delete tessellation->control;
        delete tessellation->evaluation;
        delete tessellation;
    }
    for (auto& entry : storageBlocks)
        delete entry.second;
    for (auto& entry : uniformBlocks)
        delete entry.second;
}

// Takes ownership of the given stages; the returned program is never null but may carry errors and
// stay unlinked.
ShaderProgram* shaderBuildProgram(ShaderStage* vertex, ShaderStage* fragment, ShaderTessStages* tessellation,
                                  ShaderStage* geometry)
{
    ShaderProgram* program = newProgram();
    program->vertex = vertex;
    program->fragment = fragment;
    program->tessellation = tessellation;
    program->geometry = geometry;
    program->glProgramId = glCreateProgram();
    // Lets storeProgram read the binary after the link.
    if (programCacheEnabled())
        glProgramParameteri(program->glProgramId, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);

    // No vertex stage marks the program failed, so linkOrReport never runs the message lambda that
    // reads vertex->path.
    if (!vertex)
        program->errors |= 1;
    // A tessellation pair with either stage missing also blocks the link.
    if (tessellation && (!tessellation->control || !tessellation->evaluation))
        program->errors |= 1;
    // Attached in the order vertex, fragment, tessellation control and evaluation, geometry.
    for (Slot slot : {Slot::Vertex, Slot::Fragment, Slot::TessControl, Slot::TessEvaluation, Slot::Geometry})
        if (const ShaderStage* stage = stageAt(program, slot))
            attachStage(program, stage);
    // Labelled before the link, so a failing program can still be identified.
    labelProgram(program);

    // The message names each stage's path, with "none" for missing fragment or geometry stages.
    linkOrReport(program, [&](const std::string& infoLog) {
        return fmt::format("Could not link program vs:{0} fs:{1} gs:{2} : {3}", vertex->path,
                           fragment ? fragment->path : "none", geometry ? geometry->path : "none", infoLog);
    });
    return program;
}

ShaderProgram* shaderBuildProgramCompute(ShaderStage* compute)
{
    // Null compute stage: no program at all, unlike the vertex path, which returns one with
    // errors.
    if (!compute)
        return nullptr;
    ShaderProgram* program = newProgram();
    program->compute = compute;
    // Logs the shader object id, which is shared when the compile came from the stage cache.
    LOG_INFO("Assembling from:%d", static_cast<int>(compute->glShaderId));
    program->glProgramId = glCreateProgram();
    if (programCacheEnabled())
        glProgramParameteri(program->glProgramId, GL_PROGRAM_BINARY_RETRIEVABLE_HINT, GL_TRUE);
    attachStage(program, compute);
    labelProgram(program);
    linkOrReport(program, [&](const std::string& infoLog) {
        return fmt::format("Could not link program cs:{0} : {1}", compute->path, infoLog);
    });
    return program;
}

// The vertex file is always read; fragment and geometry are optional, and tessellation is built
// only when both paths are given.
ShaderProgram* shaderLoadProgramStages(const std::string& vsPath, const std::string& fsPath,
                                       const std::string& tcsPath, const std::string& tesPath,
                                       const std::string& gsPath, const ShaderDefines& defines)
{
    std::vector<StageText> texts;
    texts.push_back(fileStageText(vsPath, GL_VERTEX_SHADER, defines));
    if (!fsPath.empty())
        texts.push_back(fileStageText(fsPath, GL_FRAGMENT_SHADER, defines));
    if (!tcsPath.empty() && !tesPath.empty()) {
        texts.push_back(fileStageText(tcsPath, GL_TESS_CONTROL_SHADER, defines));
        texts.push_back(fileStageText(tesPath, GL_TESS_EVALUATION_SHADER, defines));
    }
    if (!gsPath.empty())
        texts.push_back(fileStageText(gsPath, GL_GEOMETRY_SHADER, defines));
    ShaderProgram* program = linkStageTexts(texts, defines);
    // Watches are registered whether or not the build succeeded, so fixing the file reloads it.
    registerWatches(program);
    // Stored so reload and clone rebuild with the same defines.
    program->defines = defines;
    return program;
}

// Vertex and fragment only; the empty paths skip the other stages.
ShaderProgram* shaderLoadProgram(const std::string& vsPath, const std::string& fsPath, const ShaderDefines& defines)
{
    return shaderLoadProgramStages(vsPath, fsPath, "", "", "", defines);
}

// A single compute text, built and watched like the other loaders.
ShaderProgram* shaderLoadProgramCompute(const std::string& path, const ShaderDefines& defines)
{
    std::vector<StageText> texts;
    texts.push_back(fileStageText(path, GL_COMPUTE_SHADER, defines));
    ShaderProgram* program = linkStageTexts(texts, defines);
    registerWatches(program);
    program->defines = defines;
    return program;
}

// Both stages take the same name, which labels them and is shown in preprocessor errors.
ShaderProgram* shaderBuildProgramFromStrings(const std::string& name, const std::string& vsSource,
                                             const std::string& fsSource, const ShaderDefines& defines)
{
    std::vector<StageText> texts;
    texts.push_back(stringStageText(name, vsSource, GL_VERTEX_SHADER, defines));
    texts.push_back(stringStageText(name, fsSource, GL_FRAGMENT_SHADER, defines));
    ShaderProgram* program = linkStageTexts(texts, defines);
    registerWatches(program); // the texts have no file; their includes do
    program->defines = defines;
    return program;
}

// The clone is a separate program rebuilt from the same texts and defines; values set at run time
// on the source program are not copied, so it starts from the GLSL initialisers.
ShaderProgram* shaderCloneProgram(const ShaderProgram* program)
{
    if (!program) {
        LOG_ERROR("No shader program to clone");
        return nullptr;
    }
    // Through the binary cache, so an unchanged clone loads without compiling.
    ShaderProgram* clone = rebuildProgram(program, program->defines);
    if (!clone)
        LOG_ERROR("Shader program %d has no stages to clone", static_cast<int>(program->glProgramId));
    return clone;
}

// Returns true when the program now runs the new code, false when it keeps the old one or is null.
bool shaderReloadProgram(ShaderProgram* program)
{
    if (!program)
        return false;
    ShaderProgram* rebuilt = rebuildProgram(program, program->defines);
    // No stages to rebuild: the result says only whether the existing program is healthy.
    if (!rebuilt)
        return program->errors == 0;

    // The rebuild failed to compile or link: the old GL program stays bound and in use.
    if (rebuilt->errors) {
        LOG_INFO("Replacing resource for shader id %d with %d. Keeping old shader running",
                 static_cast<int>(program->glProgramId), static_cast<int>(rebuilt->glProgramId));
        // The old stages keep running but follow the new file set, so fixing any of its files reloads again.
        for (Slot slot : kCollectOrder) {
            ShaderStage* old = stageAt(program, slot);
            if (!old)
                continue;
            // Done before the include lists are swapped, since it unregisters the old lists.
            unregisterStage(old, program);
            if (ShaderStage* fresh = stageAt(rebuilt, slot)) {
                // Moved and cleared, so deleting the rebuilt stages leaves the lists with the old
                // ones.
                old->includedFiles = std::move(fresh->includedFiles);
                fresh->includedFiles.clear();
            }
        }
        // The failure state is copied, so later upload errors are not reported against a program
        // already known broken.
        program->errors = rebuilt->errors;
        program->uniformErrorReported = rebuilt->uniformErrorReported;
        // The rebuilt program registered its own watches; they now name the object that stays.
        repointWatches(rebuilt, program);
        // Deleted here because the ShaderProgram destructor does not delete the GL program.
        glDeleteProgram(rebuilt->glProgramId);
        delete rebuilt;
        return false;
    }

    LOG_INFO("Replacing shader id %d with %d", static_cast<int>(program->glProgramId),
             static_cast<int>(rebuilt->glProgramId));
    // Old registrations go before the swap; the rebuilt program's registrations are repointed
    // below.
    forEachStage(program, kBuildOrder, [&](ShaderStage* stage) { unregisterStage(stage, program); });
    // Run before the stages move, while both programs still have their name maps.
    carryOverValues(program, rebuilt);

    // The old stages go into the shell, which is released with them.
    ShaderProgram old;
    // The shell takes the old stages and frees them at the end of this function; it holds no GL
    // program, so none is deleted twice.
    moveStages(program, &old);
    moveStages(rebuilt, program);
    // The object keeps its identity for outside pointers while its GL id becomes the rebuilt one.
    const GLuint oldId = std::exchange(program->glProgramId, rebuilt->glProgramId);
    program->errors = rebuilt->errors;
    program->uniformErrorReported = rebuilt->uniformErrorReported;
    program->linked = rebuilt->linked;
    repointWatches(rebuilt, program);
    // The rebuilt program's name map would point at the same stages, but blocks and units must be
    // collected for this object.
    shaderCollectUniforms(program);
    if (oldId)
        glDeleteProgram(oldId);
    // Its stages now belong to program; only its own block entries and owned descriptors go.
    delete rebuilt;

    const ShaderStage* shown = program->compute ? program->compute : program->fragment;
    const std::string message = fmt::format("Shader reloaded successfully: {0}\n", shown ? shown->path : "");
    grdMessage(message);
    // GL still has the replaced program bound; setters that upload at once must reach the new one.
    if (shaderCurrentProgram == program)
        shaderUseProgram(program);
    return true;
}

// Signature for the resource system; the watch itself is not needed because the program carries
// its watches.
bool shaderReloadCallback(ResourceWatch*, ShaderProgram* program)
{
    return shaderReloadProgram(program);
}

// Unbinds first if it is the current program, so shaderCurrentProgram never points at freed
// memory.
void shaderDeleteProgram(ShaderProgram* program)
{
    if (!program)
        return;
    if (shaderCurrentProgram == program)
        shaderUseProgram(nullptr);
    // Removes every watch naming the program, including those left by failed reloads.
    unregisterAll(program);
    if (program->glProgramId)
        glDeleteProgram(program->glProgramId);
    delete program;
}

// Rebuilt from scratch on every call: unit holders and placeholders drop out of the map here; unit
// holders return through shaderAssignTextureUnits.
void shaderCollectUniforms(ShaderProgram* program)
{
    if (!program)
        return;
    program->uniforms.clear();
    // In kCollectOrder the vertex stage is entered after fragment, so a uniform in both maps to
    // the vertex stage's descriptor.
    forEachStage(program, kCollectOrder, [&](ShaderStage* stage) {
        for (ShaderUniform* uniform : stage->uniforms)
            program->uniforms[uniform->name] = uniform;
    });
    shaderCollectStorageBlocks(program);
    shaderCollectUniformBlocks(program);
    shaderAssignTextureUnits(program);
}

void shaderCollectStorageBlocks(ShaderProgram* program)
{
    if (program)
        collectBlocks(program, true);
}

void shaderCollectUniformBlocks(ShaderProgram* program)
{
    if (program)
        collectBlocks(program, false);
}

// Sampler and image units are numbered separately, both from 0, in GL's order of active uniforms.
void shaderAssignTextureUnits(ShaderProgram* program)
{
    if (!program)
        return;
    // Reset before the linked check, so an unlinked program reports no units.
    program->samplerUnits = 0;
    program->imageUnits = 0;
    if (!program->linked)
        return;
    const GLuint id = program->glProgramId;
    GLint count = 0;
    glGetProgramInterfaceiv(id, GL_UNIFORM, GL_ACTIVE_RESOURCES, &count);
    // values[0] is the GL type, values[1] the array size, values[2..7] the stage references.
    std::array<GLenum, 8> props{};
    props[0] = GL_TYPE;
    props[1] = GL_ARRAY_SIZE;
    std::copy(std::begin(kReferencedBy), std::end(kReferencedBy), props.begin() + 2);

    for (GLuint i = 0; i < static_cast<GLuint>(std::max(count, 0)); ++i) {
        std::string name = resourceName(id, GL_UNIFORM, i);
        if (name.empty())
            continue;
        std::array<GLint, 8> values{};
        resourceProps(id, GL_UNIFORM, i, props, values);
        const UniformType type = opaqueUniformType(static_cast<GLenum>(values[0]));
        if (type == UNIFORM_TYPE_UNKNOWN)
            continue;
        // Arrays are reported as "name[0]"; any other suffix (members of arrays of structs) is not ours to map.
        const size_t bracket = name.find('[');
        if (bracket != std::string::npos) {
            if (name.compare(bracket, std::string::npos, "[0]") != 0)
                continue;
            name.resize(bracket);
        }
        // Example: sampler2D albedo, sampler2D shadows[2] and image3D volume give albedo unit 0,
        // shadows units 1 and 2, and volume image unit 0.
        const int elements = std::max(values[1], 1);
        const bool image = type == UNIFORM_TYPE_IMAGE2D || type == UNIFORM_TYPE_IMAGE3D;
        int& counter = image ? program->imageUnits : program->samplerUnits;

        ShaderUniform* uniform = unitHolder(program, name, type, elements);
        // Every element gets its own unit, so no element is left on unit 0 beside a sampler of another type.
        auto* units = static_cast<int*>(uniform->value);
        // Bounded by the holder's buffer, so a holder that could not be reshaped larger is not
        // overrun.
        const int held = std::min(elements, uniform->byteSize / 4);
        for (int e = 0; e < held; ++e)
            units[e] = counter + e;
        // Set from values[2..7]: true when some stage uses the uniform.
        uniform->active = anyReferenced(values, 2);
        // Advanced by the full element count, so the next uniform's units do not overlap these.
        counter += elements;
    }
}

// ---- Use and upload ----

GLenum checkGlError(const char* format, ...)
{
    // Called on every upload: the message is only formatted when there is an error to report.
    const GLenum first = glGetError();
    // The common case returns at once, with nothing formatted.
    if (first == GL_NO_ERROR)
        return first;
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // Loops until the queue is empty, one log line per error; the returned value is the first
    // error.
    for (GLenum error = first; error != GL_NO_ERROR; error = glGetError())
        LOG_INFO("GLError:%s() : (0x%x)", message, static_cast<unsigned int>(error));
    return first;
}

// Binding uploads every value in the name map, so values set while another program was bound take
// effect here.
bool shaderUseProgram(ShaderProgram* program)
{
    if (!program) {
        glUseProgram(0);
        shaderCurrentProgram = nullptr;
        return true;
    }
    // An unlinked program is reported once, and 0 is bound, so no draw uses a stale program.
    if (!program->linked) {
        if (!program->useErrorReported)
            LOG_ERROR("Shader program %d <%s> did not build; nothing is bound", static_cast<int>(program->glProgramId),
                      pathOrEmpty(program->compute ? program->compute : program->fragment));
        program->useErrorReported = true;
        glUseProgram(0);
        shaderCurrentProgram = nullptr;
        return false;
    }
    // Set before the drain and the uploads.
    shaderCurrentProgram = program;
    drainStaleErrors();
    glUseProgram(program->glProgramId);
    // Every entry is sent with its full element count; placeholders and dropped uniforms have
    // location -1 and are skipped inside.
    for (auto& entry : program->uniforms)
        uploadUniform(program, entry.second, 0, static_cast<unsigned int>(std::max(entry.second->arraySize, 1)));
    return true;
}

// Sends part of an array; the target program must be the one bound in GL.
void shaderUpdateGLUniformValueArray(ShaderProgram* program, ShaderUniform* uniform, int first, unsigned int count)
{
    if (!program || !uniform || uniform->location == -1)
        return;
    drainStaleErrors();
    uploadUniform(program, uniform, first, count);
}

// Always returns a descriptor with a usable buffer, so callers can write without checking for
// null.
ShaderUniform* shaderFindUniformByName(ShaderProgram* program, const char* name, UniformType type)
{
    if (!program || !name) {
        LOG_ERROR("Uniform <%s> asked of no shader program", name ? name : "(null)");
        // Shared scratch space: callers may write one value into it, and nothing ever reads it.
        static ShaderUniform scratch;
        // Allocated once; the type is overwritten on every call.
        if (!scratch.value)
            scratch.allocateValue(kPlaceholderBytes);
        scratch.location = -1;
        scratch.type = type;
        return &scratch;
    }
    auto found = program->uniforms.find(name);
    if (found != program->uniforms.end()) {
        ShaderUniform* uniform = found->second;
        // At least one byte, so a type of element size 0 still needs a buffer.
        const size_t needed = static_cast<size_t>(std::max(shaderUniformElementSize(type), 1));
        // Right type with room for one element: the real descriptor, e.g. a sampler2D asked for as
        // an int.
        if (typeServes(uniform->type, type) && valueCapacity(uniform) >= needed)
            return uniform;
        const std::string key = fmt::format("{0}#{1}", name, static_cast<int>(type));
        // The warning is given once per name and type, because the placeholder exists from the
        // first call on.
        if (!program->placeholders.count(key))
            LOG_WARNING("Uniform <%s> of shader program <%d> is of type %d, not %d; its value is left alone", name,
                        static_cast<int>(program->glProgramId), static_cast<int>(uniform->type),
                        static_cast<int>(type));
        return makePlaceholder(program, name, type);
    }
    // An unknown name warns with all four stage paths.
    LOG_WARNING("No uniform <%s> in shader program <%d> <%s:%s:%s:%s>", name, static_cast<int>(program->glProgramId),
                pathOrEmpty(program->vertex), pathOrEmpty(program->fragment), pathOrEmpty(program->geometry),
                pathOrEmpty(program->compute));
    ShaderUniform* placeholder = makePlaceholder(program, name, type);
    // Entered under the name, so the next request with the same type finds it directly and no
    // longer warns; a request with another type reaches the mismatch branch.
    program->uniforms[name] = placeholder;
    return placeholder;
}

void shaderSetUniform(ShaderProgram* program, const char* name, UniformType type, const void* value, size_t bytes)
{
    ShaderUniform* uniform = shaderFindUniformByName(program, name, type);
    // Copies no more than the buffer holds: 64 bytes into a mat4 copies 64, 64 bytes into a
    // placeholder copies 64.
    const size_t copied = std::min(bytes, valueCapacity(uniform));
    if (!value || copied == 0)
        return;
    std::memcpy(uniform->value, value, copied);
    const size_t elementSize = static_cast<size_t>(std::max(shaderUniformElementSize(uniform->type), 1));
    // Only the bound program uploads at once; others send the value when shaderUseProgram binds
    // them.
    if (program && program == shaderCurrentProgram)
        shaderUpdateGLUniformValueArray(program, uniform, 0,
                                        static_cast<unsigned int>((copied + elementSize - 1) / elementSize));
}

void shaderSetOrthographic(ShaderProgram* program, float x, float y, float z, float width, float height, float depth)
{
    // Identity except for a -1 entry at index 11 of the array.
    const float modelview[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, -1, 0, 0, 0, 1};
    shaderSetUniform(program, "mModelview", UNIFORM_TYPE_MAT4, modelview, sizeof(modelview));

    // (x + width) - x is width up to rounding, so rw is 1/width.
    const float rw = 1.0f / ((x + width) - x);
    const float rh = 1.0f / ((y + height) - y);
    const float rd = 1.0f / ((z + depth) - z);
    // For x = 0 and width = 800 the x entries are 2/800 and -(800 + 0)/800 = -1; for z = 0 and
    // depth = 1 the depth entries are 1 and 0.
    const float projection[16] = {2.0f * rw, 0, 0, -((x + width) + x) * rw, 0, 2.0f * rh, 0, -((y + height) + y) * rh,
                                  0,         0, rd, -z * rd,               0, 0,         0, 1};
    shaderSetUniform(program, "mProjection", UNIFORM_TYPE_MAT4, projection, sizeof(projection));
}

void shaderSetBuiltinBuffersMask(const Geometry* geometry, ShaderProgram* program)
{
    // Bit n is set when builtin attribute n has a buffer: attributes 0 and 2 present give 5; a
    // null geometry gives 0.
    int mask = 0;
    if (geometry)
        for (int code = 0; code < VERTEX_ATTRIBUTE_BUILTIN_COUNT; ++code)
            if (geometry->builtinIndex[code] != -1)
                mask |= 1 << code;
    // Sent as an int uniform; a program without it gets a placeholder and a warning.
    shaderSetUniform(program, "vtx_builtin_buffers", UNIFORM_TYPE_INT, &mask, sizeof(mask));
}
