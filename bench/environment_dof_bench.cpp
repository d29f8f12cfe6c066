// The environment-cube conversion (1024 x 1024 faces, CPU sampling on the worker pool, mip generation and the 60
// filter passes) and one depth-of-field pass at 1920 x 1080 (COC with its smoothing, then the round gather or the
// two hexagonal passes), each timed next to a bare full-screen compute pass over the same size in the same
// iterations: the "ratio" counter is the time as a multiple of that floor. Runs on an EGL surfaceless context
// (Mesa), no display needed.
#include "app/data_files.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_texture.h"
#include "project/cvars.h"
#include "render/depth_of_field.h"
#include "render/entities.h"
#include "render/environment_map.h"
#include "render/renderer_startup.h"
#include "render/shader_inputs.h"
#include "tests/egl_context.h"

#include <benchmark/benchmark.h>
#include <glbinding/gl/gl.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <vector>

using namespace gl;

namespace {

// Frame size shared by the floor pass, the depth-of-field targets and the screen globals set in
// setUp, so the floor covers the same pixel count as the pass it is compared with.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

// Close to the cheapest full-screen compute pass: each invocation writes one pixel of a pattern
// into the rgba16f image at binding 0, and invocations past the image edge return early, since the
// dispatch covers whole 16 x 16 groups.
const char* const kFloorCompute = R"(#version 430
layout(local_size_x = 16, local_size_y = 16) in;
layout(rgba16f, binding = 0) uniform writeonly image2D target;
void main()
{
    ivec2 pixel = ivec2(gl_GlobalInvocationID.xy);
    if (any(greaterThanEqual(pixel, imageSize(target))))
        return;
    imageStore(target, pixel, vec4(fract(vec2(pixel) * 0.01), 0.5, 1.0));
}
)";

bool setUp()
{
    // The lambda runs once per process, so both benchmarks share one context and one setup; a
    // failure is remembered and every later call returns false without trying again.
    static const bool ready = [] {
        if (!eglSurfacelessContextCurrent())
            return false;
        // Clip-space depth runs from 0 to 1 instead of OpenGL's default of -1 to 1, set before
        // anything is built or drawn.
        glClipControl(GL_LOWER_LEFT, GL_ZERO_TO_ONE);
        screenWidth = kWidth;
        screenHeight = kHeight;
        dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
        // A ring of 1 << 22 = 4,194,304; a failed init skips the benchmarks like a missing
        // context.
        if (!constBufferRingInit(size_t(1) << 22))
            return false;
        rendererInitGlobalInputs();
        return true;
    }();
    return ready;
}

// Owns one compute program and one target of the bench size; run() returns the seconds of one
// fenced dispatch over the whole target.
struct Floor {
    ShaderProgram* program = nullptr;
    Texture* target = nullptr;
    Floor()
    {
        program = shaderBuildProgramCompute(shaderBuildGenericFromString("floor compute", kFloorCompute,
                                                                         GL_COMPUTE_SHADER, {}));
        target = txtCreateTarget("floor target", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
        if (ok())
            run(); // the driver compiles the program on its first dispatch
    }
    ~Floor()
    {
        shaderUseProgram(nullptr);
        shaderDeleteProgram(program);
        txtDestroy(target);
    }
    // All three must hold: a program was built, it has no errors, and the target exists; otherwise
    // the constructor makes no warm-up dispatch.
    bool ok() const { return program && !program->errors && target; }
    double run() const
    {
        // The first glFinish keeps earlier queued work out of the interval; the second waits for
        // the dispatch to end, so the time spans its GPU execution and not only its submission.
        glFinish();
        const auto start = std::chrono::steady_clock::now();
        shaderUseProgram(program);
        // Level 0, not layered, write-only as rgba16f at unit 0, matching the shader's binding and
        // format.
        glBindImageTexture(0, target->glId, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
        glDispatchCompute(GLuint(dofGroupCount(kWidth)), GLuint(dofGroupCount(kHeight)), 1);
        glFinish();
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
};

// CPU time of every thread in the process, driver threads included, in seconds: tv_sec 2 and
// tv_nsec 500,000,000 give 2.5.
double processCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The same fencing as Floor::run, around any callable.
template <typename Work>
double timed(const Work& work)
{
    glFinish();
    const auto start = std::chrono::steady_clock::now();
    work();
    glFinish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void report(benchmark::State& state, double work, double floor)
{
    // Mean floor per iteration: three iterations summing 0.006 s give 2 ms.
    state.counters["floor_ms"] = benchmark::Counter(floor * 1e3 / double(state.iterations()));
    // Both sums cover the same iterations: 0.3 s of work over 0.006 s of floor gives 50; a zero
    // floor reports 0 instead of dividing.
    state.counters["ratio"] = benchmark::Counter(floor > 0.0 ? work / floor : 0.0);
}

void BM_EnvmapConversion(benchmark::State& state)
{
    if (!setUp()) {
        state.SkipWithError("no EGL surfaceless OpenGL 4.5 core context");
        return;
    }
    Floor floor;
    Image* sky = imgLoadTypeHDR("textures/envmaps/sky.hdr");
    // Either one missing skips the run.
    if (!floor.ok() || !sky) {
        state.SkipWithError("floor program or the generated sky missing");
        imgDestroy(sky);
        return;
    }
    // A texture on the stack with the loaded image as its only image, the conversion's source.
    Texture source;
    source.imageCount = 1;
    source.images[0] = sky;
    double work = 0.0, floorTime = 0.0;
    for (auto _ : state) {
        // The floor runs in the same iteration as the conversion, so both see the same machine
        // load.
        floorTime += floor.run();
        Texture* cube = nullptr;
        const double seconds = timed([&] { cube = txtConvertEquirectangularToCubemap(&source); });
        work += seconds;
        // With manual time only the conversion's fenced interval counts, not the floor pass or the
        // cube's destruction.
        state.SetIterationTime(seconds);
        txtDestroy(cube);
    }
    // The image's pointer is dropped from the texture before the image is freed.
    source.images[0] = nullptr;
    imgDestroy(sky);
    report(state, work, floorTime);
}
// Three iterations only, each a full conversion; the reported time is the sum of the
// SetIterationTime values.
BENCHMARK(BM_EnvmapConversion)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_DepthOfFieldPass(benchmark::State& state)
{
    if (!setUp()) {
        state.SkipWithError("no EGL surfaceless OpenGL 4.5 core context");
        return;
    }
    Floor floor;
    DepthOfField* dof = DepthOfField::Create("dof_bench");
    Texture* source = txtCreateTarget("dof source", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
    Texture* destination = txtCreateTarget("dof destination", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
    Texture* depth = txtCreate(TEXTURE_TYPE_2D, kWidth, kHeight, IMAGE_TYPE_DEPTH32F);
    txtSetupForGL(depth);
    // Depth falling away from left to right, so most of the frame is blurred by up to the largest radius.
    std::vector<float> ramp(size_t(kWidth) * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            ramp[size_t(y) * kWidth + x] = 0.9f + 0.1f * float(x) / kWidth;
    glTextureSubImage2D(depth->glId, 0, 0, 0, kWidth, kHeight, GL_DEPTH_COMPONENT, GL_FLOAT, ramp.data());
    const float grey[4] = {0.5f, 0.4f, 0.3f, 1.0f};
    // Level 0 of the source filled with one constant colour, so every iteration blurs the same
    // input.
    glClearTexImage(source->glId, 0, GL_RGBA, GL_FLOAT, grey);
    Camera camera;
    camera.nearPlane = 0.1f;
    camera.farPlane = 1000.0f;
    dof->max_radius.value[0] = 20.0f;
    dof->far_plane.value[0] = 100.0f;
    dof->far_factor.value[0] = 0.05f;
    dof->coc_blur.value[0] = 4.0f;
    // range(0) picks the path: 0 the round gather through Render, 1 RenderHexagonal; CalculateCOC
    // runs first in both.
    const bool hexagonal = state.range(0) != 0;
    auto pass = [&] {
        dof->CalculateCOC(&camera, depth, source);
        if (hexagonal)
            dof->RenderHexagonal(&camera, depth, source, destination);
        else
            dof->Render(&camera, depth, source, destination);
    };
    // Untimed; its result is discarded.
    timed(pass); // first dispatches compile the programs
    double work = 0.0, floorTime = 0.0, cpu = 0.0;
    for (auto _ : state) {
        floorTime += floor.run();
        // Process CPU time around the fenced pass only, not the floor.
        const double cpuStart = processCpuSeconds();
        const double seconds = timed(pass);
        cpu += processCpuSeconds() - cpuStart;
        work += seconds;
        state.SetIterationTime(seconds);
    }
    report(state, work, floorTime);
    // The driver's threads' CPU time too: on a busy machine steadier than the wall time.
    state.counters["cpu_ms"] = benchmark::Counter(cpu * 1e3 / double(state.iterations()));
    txtDestroy(source);
    txtDestroy(destination);
    txtDestroy(depth);
    dofDestroy(dof);
}
// Two runs, round then hexagonal, five iterations each.
BENCHMARK(BM_DepthOfFieldPass)->Arg(0)->Arg(1)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

} // namespace
