/*
 * Depth-of-field passes run as compute programs on textures kept at the output size. CalculateCOC
 * must run first each frame: it turns the depth into a blur radius per pixel in coc, and can
 * smooth it horizontally into cocTemp and then vertically back into coc. Render then blurs the
 * source into the destination in one round gather. RenderHexagonal instead writes two line blurs
 * into hexaVertical and hexaDiagonal and combines them in a second pass; both entries read coc.
 * Every entry first resizes the textures to the screen, then checks its inputs and programs, and
 * returns without drawing when any of them is unusable.
 */
#include "render/depth_of_field.h"

#include "app/log.h"
#include "app/timing.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_shader_source.h"
#include "jni/engine/grd_texture.h"
#include "render/entities.h"

#include <glbinding/gl/gl.h>

#include <algorithm>
#include <cmath>

using namespace gl;

namespace {

void reportGlErrors()
{
    // Drains the whole error queue, since glGetError returns one recorded flag per call until it
    // reports GL_NO_ERROR; each error gets its own log line.
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        log_print("[%s : %4d]\"after %s() glError (0x%x)\\n\"", "checkGlError", __LINE__, "compute",
                  static_cast<unsigned>(error));
        log_end_line();
    }
}

void setFloat(ShaderProgram* program, const char* name, float value)
{
    shaderSetUniform(program, name, UNIFORM_TYPE_FLOAT, &value, sizeof value);
}

void setVec2(ShaderProgram* program, const char* name, float x, float y)
{
    const float value[2] = {x, y};
    shaderSetUniform(program, name, UNIFORM_TYPE_VEC2, value, sizeof value);
}

// What every pass is given: the camera's planes, the image size and the three lens parameters.
void setCommon(DepthOfField& dof, ShaderProgram* program, const Camera* camera, int w, int h)
{
    // Without a camera, a near plane of 0.1 and a far plane of 1000 are used.
    const float n = camera ? camera->nearPlane : 0.1f;
    const float f = camera ? camera->farPlane : 1000.0f;
    // The last two entries are derived on each call: near 0.1 and far 1000 give 2·n·f = 200 and f
    // − n = 999.9.
    const float planes[4] = {n, f, 2.0f * n * f, f - n};
    shaderSetUniform(program, "vNearFarPlane", UNIFORM_TYPE_VEC4, planes, sizeof planes);
    setVec2(program, "vResolution", float(w), float(h));
    // A zero size yields 0 here instead of a division by zero.
    setVec2(program, "vResolutionInv", w ? 1.0f / float(w) : 0.0f, h ? 1.0f / float(h) : 0.0f);
    setFloat(program, "max_radius", dof.max_radius.value[0]);
    // The focus distance goes to the shaders in scene units rather than as a fraction: far_factor
    // 0.25 with far_plane 400 gives 100.
    setFloat(program, "far_factor", dof.far_factor.value[0] * dof.far_plane.value[0]);
    setFloat(program, "far_plane", dof.far_plane.value[0]);
}

// Binds through the program's own unit assignment, so the unit each sampler and image uniform holds is the one
// its texture is bound to.
// stripX / stripY: pixels an invocation takes along x / y.
void bindAndDispatch(ShaderProgram* program, const TextureBindings& bindings, int w, int h, int stripX = 1,
                     int stripY = 1)
{
    shaderBindTextures(program, bindings);
    // The barrier before the dispatch makes the previous pass's image and texture writes visible
    // to this one. The barrier after it does the same for whatever reads this pass's output, such
    // as the vertical smoothing step or the second hexagonal pass.
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
    // Group counts round up on each axis: 1920 × 1080 with a strip of 8 along x gives (1920 + 127)
    // / 128 = 15 groups across and (1080 + 15) / 16 = 68 down.
    glDispatchCompute(GLuint(dofGroupCount(w, stripX)), GLuint(dofGroupCount(h, stripY)), 1);
    glMemoryBarrier(GL_ALL_BARRIER_BITS);
}

// Texture units of the program's samplers back to nothing, so later passes do not sample these by accident.
void unbindSamplers(ShaderProgram* program)
{
    // Only sampler uniforms that are active (location not -1) and hold a stored value are reset;
    // image uniforms such as outCOC keep their bindings.
    for (const auto& entry : program->uniforms) {
        const ShaderUniform* uniform = entry.second;
        const bool sampler = uniform->type == UNIFORM_TYPE_SAMPLER2D || uniform->type == UNIFORM_TYPE_SAMPLERCUBE;
        if (sampler && uniform->location != -1 && uniform->value) {
            // The uniform's stored value is read as the integer texture unit it was assigned.
            const auto unit = GLuint(static_cast<const int*>(uniform->value)[0]);
            glBindTextureUnit(unit, 0);
            glBindSampler(unit, 0);
        }
    }
}

// The textures follow the output size (the start-up warm-up draws small, then full size again).
void followOutputSize(DepthOfField& dof)
{
    // A zero screen size or an unchanged one leaves the textures alone, so only a real change
    // resizes them; a small warm-up followed by full size resizes twice.
    if (screenWidth < 1 || screenHeight < 1 || (dof.width == screenWidth && dof.height == screenHeight))
        return;
    for (Texture* texture : {dof.coc, dof.cocTemp, dof.hexaVertical, dof.hexaDiagonal})
        fbResizeTarget(texture, screenWidth, screenHeight);
    // checkInputs compares the source against this recorded size.
    dof.width = screenWidth;
    dof.height = screenHeight;
}

// Size of the source, or false (after a log line) when the inputs do not fit the textures made at creation.
bool checkInputs(const DepthOfField& dof, const char* pass, Texture* depth, Texture* source, Texture* destination,
                 bool needsDestination, int& w, int& h)
{
    const Image* image = source ? source->images[0] : nullptr;
    // Every texture must carry a GL name. Only the two rendering entries require a destination.
    if (!image || !source->glId || !depth || !depth->glId || (needsDestination && (!destination || !destination->glId))) {
        LOG_ERROR("DepthOfField %s: missing or not uploaded source, depth or destination", pass);
        return false;
    }
    // The source's first image sets the dispatch size for every pass of the call.
    w = image->width;
    h = image->height;
    // Larger inputs would be cut off; smaller ones are fine since every pass works on the source's size.
    if (w > dof.width || h > dof.height) {
        LOG_ERROR("DepthOfField %s: source of %d x %d is larger than the %d x %d it was made for", pass, w, h,
                  dof.width, dof.height);
        return false;
    }
    return true;
}

bool usable(const ShaderProgram* program)
{
    // A program counts as usable only when it exists, is linked and reported no errors; otherwise
    // the calling entry skips all of its work.
    return program && program->linked && !program->errors;
}

} // namespace

DepthOfField* DepthOfField::Create(const std::string& name)
{
    auto* dof = new DepthOfField();
    dof->renderProgram = shaderLoadProgramCompute("shaders/post/dof_render.comp", shaderGlobalDefines);
    // Both hexagonal programs are built from one source file, and the define selects which pass
    // each one compiles. The blur program is built for one 16-bit float channel, which matches the
    // COC textures.
    dof->hexaPass1Program = shaderLoadProgramCompute("shaders/post/dof_render_hexa.comp", {{"DOF_HEXA_PASS1", "1"}});
    dof->hexaPass2Program = shaderLoadProgramCompute("shaders/post/dof_render_hexa.comp", {{"DOF_HEXA_PASS2", "1"}});
    dof->cocProgram = shaderLoadProgramCompute("shaders/post/dof_calculate_coc.comp", shaderGlobalDefines);
    dof->blurProgram = shaderLoadProgramCompute("shaders/post/blur_gaussian.comp",
                                                {{"PIXEL_FORMAT", "r16f"}});

    dof->name = name;
    // Parameters registered between this push and the pop below are placed under a branch named
    // after the object; dofDestroy later takes them back out of it.
    dof->branch = CvarTreePushBranch(name);

    // The size is at least 1 × 1, so the textures can be made before the screen size is known;
    // followOutputSize later brings them to the screen size.
    dof->width = std::max(screenWidth, 1);
    dof->height = std::max(screenHeight, 1);
    dof->coc = txtCreateTarget((name + " coc").c_str(), dof->width, dof->height, IMAGE_TYPE_R16F);
    dof->cocTemp = txtCreateTarget((name + " cocTemp").c_str(), dof->width, dof->height, IMAGE_TYPE_R16F);
    dof->hexaVertical = txtCreateTarget((name + " hexaVertical").c_str(), dof->width, dof->height, IMAGE_TYPE_RGBA16F);
    dof->hexaDiagonal = txtCreateTarget((name + " hexaDiagonal").c_str(), dof->width, dof->height, IMAGE_TYPE_RGBA16F);

    // All six parameters start at 0, so until they are set there is no smoothing and the largest
    // blur radius is zero.
    CvarTreeRegisterFloat(&dof->far_plane, "far_plane", 0.0f, 0.0f, 1000.0f);
    CvarTreeRegisterFloat(&dof->far_factor, "far_factor", 0.0f, 0.0f, 1.0f);
    CvarTreeRegisterFloat(&dof->max_radius, "max_radius", 0.0f, 0.0f, 20.0f);
    CvarTreeRegisterFloat(&dof->coc_blur, "coc_blur", 0.0f, 0.0f, 20.0f);
    CvarTreeRegisterBool(&dof->show_coc, "show_coc", 0.0f);
    CvarTreeRegisterBool(&dof->hexagonal, "hexagonal", 0.0f);
    CvarTreePopBranch();
    return dof;
}

void DepthOfField::CalculateCOC(Camera* camera, Texture* depth, Texture* source)
{
    // Resizing comes before checkInputs, so the source is compared against the current screen
    // size.
    followOutputSize(*this);
    ScopedGpuTimer timer("DepthOfField:COC Calculation", false);
    int w = 0, h = 0;
    if (!checkInputs(*this, "CalculateCOC", depth, source, nullptr, false, w, h) || !usable(cocProgram) ||
        !usable(blurProgram))
        return;
    // Keyed values may leave the parameter's range; the smoothing loops run ceil(radius) turns a pixel, so an
    // unbounded radius would hold the frame for ever.
    float radius = coc_blur.value[0];
    // The negated test is also true for NaN, which fails every comparison. Negative radii pass
    // through here and end with a zero fall-off below.
    if (!(radius <= kDofMaxCocBlur)) {
        // NaN becomes 0, which turns smoothing off; anything above the cap becomes 64.
        const float bounded = std::isnan(radius) ? 0.0f : kDofMaxCocBlur;
        // Warns only when the value differs from the last one reported, with two NaNs treated as
        // equal. A coc_blur held at 100 is logged once and smoothed with 64 on every later frame.
        if (!(radius == reportedCocBlur) && !(std::isnan(radius) && std::isnan(reportedCocBlur)))
            LOG_WARNING("DepthOfField %s: coc_blur %g is beyond %g pixels; smoothing with %g", name.c_str(), radius,
                        kDofMaxCocBlur, bounded);
        reportedCocBlur = radius;
        radius = bounded;
    }
    // Half the radius serves as the Gaussian's sigma: radius 4 gives s = 2 and a fall-off of 1 /
    // (2 · 4) = 0.125.
    const float s = radius * 0.5f;
    // A radius of 0 has no fall-off to speak of (1 / 0): the shaders copy instead.
    const float falloff = s > 0.0f ? 1.0f / (2.0f * s * s) : 0.0f;
    // Radii under half a pixel also skip smoothing: radius 0.4 gives a fall-off of 12.5 but no
    // blur step.
    const bool smoothing = radius >= 0.5f && falloff > 0.0f;

    // The COC with the horizontal smoothing step in one pass, then the vertical step; unsmoothed, the first pass
    // writes the map itself.
    shaderUseProgram(cocProgram);
    setCommon(*this, cocProgram, camera, w, h);
    setFloat(cocProgram, "vBlurFalloff", falloff);
    setFloat(cocProgram, "vKernelRadius", radius);
    TextureBindings cocInputs;
    shaderBindingsAddTexture(cocInputs, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
    // Without smoothing, the COC goes straight to coc; otherwise it goes to cocTemp, and the
    // vertical step writes coc from there.
    shaderBindingsAddTexture(cocInputs, "outCOC", smoothing ? cocTemp : coc);
    // Strips of kDofStrip pixels run along x here, matching the horizontal step done in this pass.
    bindAndDispatch(cocProgram, cocInputs, w, h, kDofStrip, 1);
    unbindSamplers(cocProgram);
    if (!smoothing) {
        reportGlErrors();
        return;
    }

    shaderUseProgram(blurProgram);
    setVec2(blurProgram, "vResolution", float(w), float(h));
    setVec2(blurProgram, "vResolutionInv", 1.0f / float(w), 1.0f / float(h));
    setFloat(blurProgram, "vBlurFalloff", falloff);
    setFloat(blurProgram, "vKernelRadius", radius);
    // The kernel steps one texel down at a time, which is the vertical half of the separable blur;
    // the dispatch runs its strips along y to match.
    setVec2(blurProgram, "vBlurDirection", 0.0f, h ? 1.0f / float(h) : 0.0f);
    TextureBindings bindings;
    // Reads cocTemp with nearest filtering and writes the finished map to coc, where Render and
    // RenderHexagonal find it.
    shaderBindingsAddTexture(bindings, "s_source", cocTemp, SAMPLER_NEAREST_CLAMP);
    shaderBindingsAddTexture(bindings, "outImage", coc);
    bindAndDispatch(blurProgram, bindings, w, h, 1, kDofStrip);
    unbindSamplers(blurProgram);
    reportGlErrors();
}

void DepthOfField::Render(Camera* camera, Texture* depth, Texture* source, Texture* destination)
{
    followOutputSize(*this);
    ScopedGpuTimer timer("DepthOfField:Rendering", false);
    int w = 0, h = 0;
    if (!checkInputs(*this, "Render", depth, source, destination, true, w, h) || !usable(renderProgram))
        return;
    shaderUseProgram(renderProgram);
    setCommon(*this, renderProgram, camera, w, h);
    // The parameter is a float; 0.5 and above counts as on and reaches the shader as the int 1.
    const int showCoc = show_coc.value[0] >= 0.5f ? 1 : 0;
    shaderSetUniform(renderProgram, "show_coc", UNIFORM_TYPE_INT, &showCoc, sizeof showCoc);
    TextureBindings bindings;
    // coc holds what the last CalculateCOC wrote. It is bound here without a sampler state, unlike
    // the sampled inputs.
    shaderBindingsAddTexture(bindings, "inCOC", coc);
    shaderBindingsAddTexture(bindings, "outColor", destination);
    shaderBindingsAddTexture(bindings, "s_sourceColor", source, SAMPLER_LINEAR_CLAMP);
    shaderBindingsAddTexture(bindings, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
    bindAndDispatch(renderProgram, bindings, w, h);
    unbindSamplers(renderProgram);
    reportGlErrors();
}

void DepthOfField::RenderHexagonal(Camera* camera, Texture* depth, Texture* source, Texture* destination)
{
    followOutputSize(*this);
    ScopedGpuTimer timer("DepthOfField:RenderHexagonal", false);
    int w = 0, h = 0;
    if (!checkInputs(*this, "RenderHexagonal", depth, source, destination, true, w, h) ||
        !usable(hexaPass1Program) || !usable(hexaPass2Program))
        return;

    shaderUseProgram(hexaPass1Program);
    setCommon(*this, hexaPass1Program, camera, w, h);
    TextureBindings pass1;
    // Pass 1 fills both intermediate textures, and the barrier after its dispatch lets pass 2
    // sample them.
    shaderBindingsAddTexture(pass1, "outVertical", hexaVertical);
    shaderBindingsAddTexture(pass1, "outDiagonal", hexaDiagonal);
    shaderBindingsAddTexture(pass1, "s_sourceColor", source, SAMPLER_LINEAR_CLAMP);
    shaderBindingsAddTexture(pass1, "s_sourceCOC", coc, SAMPLER_NEAREST_CLAMP);
    shaderBindingsAddTexture(pass1, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
    bindAndDispatch(hexaPass1Program, pass1, w, h);
    unbindSamplers(hexaPass1Program);

    shaderUseProgram(hexaPass2Program);
    setCommon(*this, hexaPass2Program, camera, w, h);
    const int showCoc = show_coc.value[0] >= 0.5f ? 1 : 0;
    shaderSetUniform(hexaPass2Program, "show_coc", UNIFORM_TYPE_INT, &showCoc, sizeof showCoc);
    TextureBindings pass2;
    shaderBindingsAddTexture(pass2, "outColor", destination);
    shaderBindingsAddTexture(pass2, "s_sourceColor", source, SAMPLER_LINEAR_CLAMP);
    shaderBindingsAddTexture(pass2, "s_sourceCOC", coc, SAMPLER_NEAREST_CLAMP);
    // Pass 2 combines the two line blurs with the source, coc and depth into the destination.
    shaderBindingsAddTexture(pass2, "s_sourceBlurVertical", hexaVertical, SAMPLER_LINEAR_CLAMP);
    shaderBindingsAddTexture(pass2, "s_sourceBlurVerticalDiagonal", hexaDiagonal, SAMPLER_LINEAR_CLAMP);
    shaderBindingsAddTexture(pass2, "s_sourceDepth", depth, SAMPLER_NEAREST_CLAMP);
    bindAndDispatch(hexaPass2Program, pass2, w, h);
    unbindSamplers(hexaPass2Program);
    reportGlErrors();
}

void dofDestroy(DepthOfField* dof)
{
    if (!dof)
        return;
    // Only this object's six parameters are removed from the branch, matched by address, so other
    // entries of the same branch stay. This must happen before the delete below, or the branch
    // would keep pointers into freed memory.
    if (dof->branch) {
        auto& cvars = dof->branch->cvars;
        const Cvar* own[] = {&dof->max_radius, &dof->far_factor, &dof->far_plane,
                             &dof->show_coc,   &dof->coc_blur,   &dof->hexagonal};
        cvars.erase(std::remove_if(cvars.begin(), cvars.end(),
                                   [&](Cvar* cvar) { return std::find(std::begin(own), std::end(own), cvar) != std::end(own); }),
                    cvars.end());
    }
    // The programs and textures made in Create are released before the object itself.
    for (ShaderProgram* program :
         {dof->renderProgram, dof->hexaPass1Program, dof->hexaPass2Program, dof->blurProgram, dof->cocProgram})
        shaderDeleteProgram(program);
    for (Texture* texture : {dof->coc, dof->cocTemp, dof->hexaVertical, dof->hexaDiagonal})
        txtDestroy(texture);
    delete dof;
}
