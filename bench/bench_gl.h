#pragma once
// What the GL benchmarks share: one surfaceless context with the engine's clip convention, and the bare compute and
// fragment passes each pass is reported against, alone and chained (each reading what the one before wrote).

#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "tests/egl_context.h"

#include <glbinding/gl/gl.h>

#include <chrono>

namespace benchgl {

// Made current once per process; false without a GL context.
inline bool makeContextCurrent()
{
    static const bool ok = [] {
        if (!eglSurfacelessContextCurrent())
            return false;
        gl::glClipControl(gl::GL_LOWER_LEFT, gl::GL_ZERO_TO_ONE);
        return true;
    }();
    return ok;
}

// The floor of compute work: one image store per pixel, 8 x 8 groups, bounds-checked.
inline const char* const kFloorCompute = R"(#version 430
layout(local_size_x = 8, local_size_y = 8) in;
layout(rgba16f, binding = 0) uniform writeonly image2D target;
void main()
{
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(target))))
        return;
    imageStore(target, pixel, vec4(fract(vec2(pixel) * 0.01), 0.5, 1.0));
}
)";

// One triangle over the whole screen.
inline const char* const kFullScreenVertex = R"(#version 430
void main()
{
    vec2 corner = vec2(float((gl_VertexID & 1) * 4 - 1), float((gl_VertexID & 2) * 2 - 1));
    gl_Position = vec4(corner, 0.0, 1.0);
}
)";

// Links of the chained floors: each pass reads the pixel the pass before it wrote, as a frame's passes read the
// targets of the ones before them, so no pass can start before the previous one has finished.
inline const char* const kChainCompute = R"(#version 430
layout(local_size_x = 8, local_size_y = 8) in;
layout(rgba16f, binding = 0) uniform readonly image2D previous;
layout(rgba16f, binding = 1) uniform writeonly image2D target;
void main()
{
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(target))))
        return;
    imageStore(target, pixel, imageLoad(previous, pixel) * 0.5 + 0.25);
}
)";
inline const char* const kChainFragment = R"(#version 430
layout(location = 0) out vec4 outColor;
uniform sampler2D previous;
void main()
{
    outColor = texelFetch(previous, ivec2(gl_FragCoord.xy), 0) * 0.5 + 0.25;
}
)";

// Wall time of the GL work `pass` issues, from an idle GPU to an idle GPU. On a software rasteriser this is the
// pass's own cost; timer queries there are taken when commands are queued, not run.
template <typename Pass>
double finishedMs(Pass&& pass)
{
    gl::glFinish();
    const auto start = std::chrono::steady_clock::now();
    pass();
    gl::glFinish();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The two floors: the least a full-screen compute or fragment pass over an RGBA16F image can cost.
struct FloorPasses {
    ShaderProgram* compute = nullptr;
    ShaderProgram* fragment = nullptr;
    Texture* image = nullptr;
    Framebuffer* framebuffer = nullptr;
    gl::GLuint vertexArray = 0;
    int width = 0;
    int height = 0;

    FloorPasses(int w, int h) : width(w), height(h)
    {
        compute = shaderBuildProgramCompute(
            shaderBuildGenericFromString("FloorCompute", kFloorCompute, gl::GL_COMPUTE_SHADER, {}));
        fragment = shaderBuildProgramFromStrings("FloorFragment", kFullScreenVertex,
                                                 R"(#version 430
layout(location = 0) out vec4 outColor;
void main()
{
    outColor = vec4(0.25, 0.5, 0.75, 1.0);
}
)",
                                                 {});
        image = txtCreateNamed("FloorImage", TEXTURE_TYPE_2D, w, h, IMAGE_TYPE_RGBA16F);
        framebuffer = fbCreate("FloorFramebuffer");
        fbAttach(framebuffer, FB_ATTACHMENT_COLOR0, image);
        gl::glCreateVertexArrays(1, &vertexArray);

        chainCompute = shaderBuildProgramCompute(
            shaderBuildGenericFromString("FloorChainCompute", kChainCompute, gl::GL_COMPUTE_SHADER, {}));
        chainFragment = shaderBuildProgramFromStrings("FloorChainFragment", kFullScreenVertex, kChainFragment, {});
        for (int i = 0; i < 2; ++i) {
            chainImages[i] = txtCreateNamed(i ? "FloorChain1" : "FloorChain0", TEXTURE_TYPE_2D, w, h,
                                            IMAGE_TYPE_RGBA16F);
            chainFramebuffers[i] = fbCreate(i ? "FloorChainFramebuffer1" : "FloorChainFramebuffer0");
            if (chainImages[i])
                fbAttach(chainFramebuffers[i], FB_ATTACHMENT_COLOR0, chainImages[i]);
        }
    }
    ~FloorPasses()
    {
        for (int i = 0; i < 2; ++i) {
            fbDestroy(chainFramebuffers[i]);
            txtDestroy(chainImages[i]);
        }
        shaderDeleteProgram(chainCompute);
        shaderDeleteProgram(chainFragment);
        gl::glDeleteVertexArrays(1, &vertexArray);
        fbDestroy(framebuffer);
        txtDestroy(image);
        shaderDeleteProgram(compute);
        shaderDeleteProgram(fragment);
    }
    FloorPasses(const FloorPasses&) = delete;
    FloorPasses& operator=(const FloorPasses&) = delete;

    bool usable() const
    {
        return compute && !compute->errors && fragment && !fragment->errors && image && framebuffer &&
               chainCompute && !chainCompute->errors && chainFragment && !chainFragment->errors && chainImages[0] &&
               chainImages[1] && chainFramebuffers[0] && chainFramebuffers[1];
    }

    void runCompute()
    {
        shaderUseProgram(compute);
        gl::glBindImageTexture(0, image->glId, 0, gl::GL_FALSE, 0, gl::GL_WRITE_ONLY, gl::GL_RGBA16F);
        gl::glDispatchCompute(gl::GLuint((width + 7) / 8), gl::GLuint((height + 7) / 8), 1);
        gl::glMemoryBarrier(gl::GL_ALL_BARRIER_BITS);
    }
    void runFragment()
    {
        fbPush();
        fbBind(framebuffer);
        gl::glViewport(0, 0, width, height);
        RenderState state;
        state.cullMode = 2;
        state.depthTest = false;
        state.depthWrite = false;
        renderStatePush(state);
        shaderUseProgram(fragment);
        gl::glBindVertexArray(vertexArray);
        gl::glDrawArrays(gl::GL_TRIANGLES, 0, 3);
        gl::glBindVertexArray(0);
        renderStatePop();
        fbPop();
    }

    // The chained floors: milliseconds per pass of `links` dependent bare passes, from an idle GPU to an idle GPU.
    // A frame's passes each read what the one before wrote; this is what such a pass costs at least.
    double chainedComputeMs(int links = kChainLinks)
    {
        const double ms = finishedMs([&] {
            shaderUseProgram(chainCompute);
            for (int i = 0; i < links; ++i) {
                gl::glBindImageTexture(0, chainImages[i & 1]->glId, 0, gl::GL_FALSE, 0, gl::GL_READ_ONLY,
                                       gl::GL_RGBA16F);
                gl::glBindImageTexture(1, chainImages[(i + 1) & 1]->glId, 0, gl::GL_FALSE, 0, gl::GL_WRITE_ONLY,
                                       gl::GL_RGBA16F);
                gl::glDispatchCompute(gl::GLuint((width + 7) / 8), gl::GLuint((height + 7) / 8), 1);
                gl::glMemoryBarrier(gl::GL_SHADER_IMAGE_ACCESS_BARRIER_BIT | gl::GL_TEXTURE_FETCH_BARRIER_BIT);
            }
        });
        return ms / double(links);
    }
    double chainedFragmentMs(int links = kChainLinks)
    {
        const double ms = finishedMs([&] {
            fbPush();
            RenderState state;
            state.cullMode = 2;
            state.depthTest = false;
            state.depthWrite = false;
            renderStatePush(state);
            shaderUseProgram(chainFragment);
            const gl::GLint unit = 0;
            gl::glUniform1i(gl::glGetUniformLocation(chainFragment->glProgramId, "previous"), unit);
            gl::glBindVertexArray(vertexArray);
            for (int i = 0; i < links; ++i) {
                fbBind(chainFramebuffers[(i + 1) & 1]);
                gl::glViewport(0, 0, width, height);
                gl::glBindTextureUnit(gl::GLuint(unit), chainImages[i & 1]->glId);
                gl::glDrawArrays(gl::GL_TRIANGLES, 0, 3);
            }
            gl::glBindTextureUnit(gl::GLuint(unit), 0);
            gl::glBindVertexArray(0);
            renderStatePop();
            fbPop();
        });
        return ms / double(links);
    }

    static constexpr int kChainLinks = 8;
    ShaderProgram* chainCompute = nullptr;
    ShaderProgram* chainFragment = nullptr;
    Texture* chainImages[2] = {};
    Framebuffer* chainFramebuffers[2] = {};
};

} // namespace benchgl
