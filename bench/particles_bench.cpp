// One particle container full of live particles (a primitive emitter and a velocity modifier joined into its
// lifecycle program) at 30,000 and 1,000,000 slots: the lifecycle dispatch and the instanced (tetrahedra into the
// G-buffer) and blended (additive quads) draws per frame, each against a bare full-screen pass of its kind at
// 1920 x 1080 timed in the same run. Runs on an EGL surfaceless context (Mesa), no display needed.
#include "app/data_files.h"
#include "bench/bench_gl.h"
#include "components/component_factories.h"
#include "components/particles.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_texture.h"
#include "project/component_types.h"
#include "project/project.h"
#include "render/composite.h"
#include "render/deferred_records.h"
#include "render/deferred_targets.h"
#include "render/entities.h"
#include "render/renderer_startup.h"
#include "render/scene.h"
#include "render/shader_inputs.h"

#include <benchmark/benchmark.h>
#include <glbinding/gl/gl.h>

#include <chrono>
#include <vector>

using namespace gl;

namespace {

using benchgl::makeContextCurrent;
using benchgl::kFloorCompute;

// Sets the screen size and the floor target size, so the deferred targets and both floors cover
// the same pixels.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;

using benchgl::finishedMs;

// Builds a component from the given table row and appends it to list, which owns it until the end
// of the benchmark; the cast assumes that row's factory builds a T.
template <typename T>
T* make(std::vector<EngineComponent*>& list, int row, const std::string& name)
{
    EngineComponent* component = componentTypeTable[row].factory(name);
    list.push_back(component);
    return static_cast<T*>(component);
}

void BM_ParticlesAgainstFloor(benchmark::State& state)
{
    if (!makeContextCurrent()) {
        state.SkipWithError("no EGL surfaceless OpenGL 4.5 core context");
        return;
    }
    // The comma expression installs the factories once per process, whatever the number of
    // benchmark arguments.
    static const bool installed = (componentTypesInstallFactories(), true);
    (void)installed;
    // Set before the deferred targets are created, so they are sized 1920 x 1080; the release
    // first frees targets left by an earlier argument.
    screenWidth = kWidth;
    screenHeight = kHeight;
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    constBufferRingInit(1 << 24);
    rendererInitGlobalInputs();
    deferredReleaseTargets();
    deferredRenderInit();
    deferredCreateTargets();
    deferredAttachFrameTargets();

    std::vector<EngineComponent*> components;
    std::vector<EngineComponent*>* savedComponents = currentComponents;
    currentComponents = &components;
    auto* container = make<particlecontainerfx>(components, 11, "Particles");
    auto* emitter = make<particleemitterprimitivefx>(components, 12, "Emitter");
    auto* velocity = make<particlemodifiervelocityfx>(components, 19, "Velocity");
    auto* instanced = make<ParticleRenderer>(components, 15, "Tetrahedra");
    auto* blended = make<ParticleRenderer>(components, 16, "Quads");
    // range(0) gives the slot count, 30,000 or 1,000,000.
    container->maxParticles.value[0] = float(state.range(0));
    container->maxLifetime.value[0] = 1000.0f;
    emitter->lifetime.value[0] = 1000.0f;
    emitter->emissionRate.value[0] = 10000.0f;
    for (int axis = 0; axis < 3; ++axis)
        emitter->radius.value[axis] = 10.0f;
    velocity->velocity.value[1] = 0.001f;
    // The emitter and the velocity modifier each feed their first declared output into the
    // container's modifier pin, in that order.
    for (EngineComponent* producer : {static_cast<EngineComponent*>(emitter), static_cast<EngineComponent*>(velocity)})
        container->modifierPin->links.push_back(producer->declaredOutputs[0]->id);
    // Both renderers read the same container.
    for (ParticleRenderer* renderer : {instanced, blended})
        renderer->particlesPin->links = {container->particlesPin->id};
    // Init runs only after all links are set.
    for (EngineComponent* component : components)
        component->Init();

    Camera camera;
    camera.fov = 60.0f;
    camera.aspect = float(kWidth) / kHeight;
    camera.nearPlane = 0.1f;
    camera.farPlane = 100.0f;
    camera.position = {0.0f, 0.0f, -30.0f};
    entSetupTransformation(&camera);
    // The view is the inverse of the world transform that entSetupTransformation built from the
    // position.
    camera.view = camera.world.InverseAffine();

    // One frame: the producers write their blocks, the container records the step, the lifecycle runs, both
    // renderers draw. The first frame's step fills every slot.
    const Matrix identity;
    // Holds the last frame's times: lifecycle, instanced draw and blended draw, with the compute
    // floor at index 3 written in the loop.
    double times[4] = {};
    auto frame = [&](float delta) {
        RenderItemBuilder builder;
        Timestep step;
        step.delta = delta;
        resetMaterialTable();
        // The producers execute before the container and the container before the renderers, which
        // read what it records.
        emitter->Execute(builder, step);
        velocity->Execute(builder, step);
        container->Execute(builder, step);
        instanced->Execute(builder, step);
        blended->Execute(builder, step);
        times[0] = finishedMs([&] { container->UpdateForRendering(); });
        // Each draw targets its own deferred framebuffer between a push and a pop, so the
        // framebuffer that was current before is restored.
        fbPush();
        setcurrent(deferredFindFramebuffer("deferred_deep"));
        times[1] = finishedMs([&] { instanced->Render(&camera, &identity, Renderer::PASS_DEFERRED, step); });
        fbPop();
        fbPush();
        setcurrent(deferredFindFramebuffer("deferred_particles"));
        times[2] = finishedMs([&] { blended->Render(&camera, &identity, Renderer::PASS_DEFERRED, step); });
        fbPop();
    };
    // Both warm-up frames are untimed; the long first delta fills the slots and the second runs at
    // the normal frame step.
    frame(1000.0f);
    frame(1.0f / 60.0f);

    ShaderProgram* floorCompute = shaderBuildProgramCompute(
        shaderBuildGenericFromString("particles floor compute", kFloorCompute, GL_COMPUTE_SHADER, {}));
    Framebuffer* floorTarget = fbCreate("ParticlesBenchFloor");
    Texture* floorTexture = txtCreateTarget("ParticlesBenchFloor", kWidth, kHeight, IMAGE_TYPE_RGBA16F);
    fbAttach(floorTarget, FB_ATTACHMENT_COLOR0, floorTexture);
    // The fragment floor composites the blended particles texture into the floor target.
    Texture* source = deferredRenderer.txtBlendedParticles;

    // Lifecycle, instanced draw, blended draw, compute floor, fragment floor.
    double totals[5] = {};
    int64_t frames = 0;
    for (auto _ : state) {
        frame(1.0f / 60.0f);
        times[3] = finishedMs([&] {
            shaderUseProgram(floorCompute);
            glBindImageTexture(0, floorTexture->glId, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_RGBA16F);
            // The group counts round up: 1920 gives (1920 + 7) / 8 = 240 and 1080 gives 135, so a
            // size that is not a multiple of 8 still gets its last partial group.
            glDispatchCompute((kWidth + 7) / 8, (kHeight + 7) / 8, 1);
            // Makes the image writes visible to later image access.
            glMemoryBarrier(GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
        });
        double fragmentFloor = finishedMs([&] { compositeBuiltin(floorTarget, 0, source, nullptr); });
        for (int p = 0; p < 4; ++p)
            totals[p] += times[p];
        totals[4] += fragmentFloor;
        ++frames;
    }
    // Live particles at the end, read back once (outside the timing).
    std::vector<float> states(size_t(container->capacity) * 4);
    glGetNamedBufferSubData(container->states->glId, 0, GLsizeiptr(states.size() * sizeof(float)), states.data());
    int64_t live = 0;
    for (size_t i = 0; i < states.size(); i += 4)
        live += states[i + 1] > 0.0f && states[i] >= 0.0f && states[i] < states[i + 1];

    shaderUseProgram(nullptr);
    shaderDeleteProgram(floorCompute);
    fbDestroy(floorTarget);
    txtDestroy(floorTexture);
    // The components are deleted before currentComponents goes back to the saved list.
    for (EngineComponent* component : components)
        delete component;
    currentComponents = savedComponents;
    deferredReleaseTargets();
    // With no timed frames no counters are set, which keeps the divisions below from dividing by
    // zero.
    if (!frames)
        return;
    const char* const names[] = {"Lifecycle ms", "Instanced draw ms", "Blended draw ms", "Compute floor ms",
                                 "Fragment floor ms"};
    for (int p = 0; p < 5; ++p)
        state.counters[names[p]] = totals[p] / double(frames);
    // Ratios of totals equal ratios of per-frame means, since every total covers the same frames.
    state.counters["Lifecycle / compute floor"] = totals[0] / totals[3];
    state.counters["Instanced / fragment floor"] = totals[1] / totals[4];
    state.counters["Blended / fragment floor"] = totals[2] / totals[4];
    state.counters["Live particles"] = double(live);
}
BENCHMARK(BM_ParticlesAgainstFloor)->Arg(30000)->Arg(1000000)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
