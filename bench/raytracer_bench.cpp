// The raytracer's three steps on the shipped "room_rt" (floor, plinth and torus traced, 5,200 faces): the export
// of the traced surfaces, the partition grid (compute only, and compute plus rasterised insertion) and the two
// trace passes, each against a bare full-screen copy pass at the same size measured in the same run. Also the
// first allocation of the scene buffers. Runs on an EGL surfaceless context (Mesa), no display needed.
#include "app/data_files.h"
#include "bench/bench_gl.h"
#include "components/component_factories.h"
#include "components/primitive_renderer.h"
#include "components/raytracer.h"
#include "components/scene_player.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_texture.h"
#include "project/graph.h"
#include "project/project.h"
#include "project/resources.h"
#include "project/sequencer.h"
#include "render/composite.h"
#include "render/deferred_targets.h"
#include "render/graph_processing.h"
#include "render/renderer_startup.h"
#include "render/scene.h"
#include "render/shader_inputs.h"

#include <benchmark/benchmark.h>
#include <glbinding/gl/gl.h>

#include <chrono>
#include <fstream>
#include <vector>

using namespace gl;

namespace {

using benchgl::makeContextCurrent;

// Resident and virtual size of the process in MB (Linux), or 0.
std::pair<double, double> processMemoryMb()
{
    // The first two fields of /proc/self/statm are the total size and the resident size, both in
    // pages. If the file cannot be opened, or either field cannot be read, both results are 0.
    std::ifstream statm("/proc/self/statm");
    double pages = 0.0, resident = 0.0;
    if (!(statm >> pages >> resident))
        return {0.0, 0.0};
    // Uses 4096-byte pages: 4096 / 1,048,576 = 0.00390625 MB per page, so 25,600 resident pages
    // report 100 MB.
    const double pageMb = 4096.0 / (1024.0 * 1024.0);
    return {resident * pageMb, pages * pageMb};
}

using benchgl::finishedMs;

void BM_RaytracerAgainstFloor(benchmark::State& state)
{
    if (!makeContextCurrent()) {
        state.SkipWithError("no EGL surfaceless OpenGL 4.5 core context");
        return;
    }
    // The static initialiser installs the factories once per process, however many argument pairs
    // run; the bool only exists to carry that call.
    static const bool installed = (componentTypesInstallFactories(), true);
    (void)installed;
    const int width = int(state.range(0));
    const int height = int(state.range(1));
    // The screen size globals take this run's arguments before the renderer and target set-up
    // below.
    screenWidth = width;
    screenHeight = height;
    dataSetBasePath(ENGINE_SOURCE_DIR "assets/");
    constBufferRingInit(1 << 24);
    rendererInitGlobalInputs();
    // Each argument pair runs in the same process, so the previous run's targets are released
    // before new ones are made.
    deferredReleaseTargets();
    deferredRenderInit();
    deferredCreateTargets();
    exportVariables = true;
    // Made only if no earlier run made one, and kept across runs.
    if (!sequencer)
        sequencer = new Sequence();
    Project* project = projCreate("room_rt");
    projectList = {project};
    projSetCurrent(project);
    project->resources->load_json(project->path + "/resources.json");
    // Read before the load: a null pointer means no earlier run in this process allocated the
    // buffers. Only that run reports the load-and-allocation time.
    const bool firstAllocation = sharedRaytraceSceneBuffers == nullptr;
    // The timer spans the graph and sequencer load plus the first GraphProcessing frame.
    const auto loadStart = std::chrono::steady_clock::now();
    if (!GraphManager::Load(project->path + "/graph.json") ||
        !SequencerManager::Load(project->path + "/sequencer.json")) {
        state.SkipWithError("the shipped room_rt project did not load");
        return;
    }
    // Only the first component of row 4 is used. A failed dynamic_cast skips the run just like an
    // empty result.
    std::vector<EngineComponent*> found = GraphManager::FindComponentsByType(4);
    auto* raytracer = found.empty() ? nullptr : dynamic_cast<raytracerfx*>(found.front());
    if (!raytracer || !currentScenePlayer) {
        state.SkipWithError("room_rt has no raytracer or scene player");
        return;
    }
    // Only primitives with raytrace or reflect above 0.5 are exported again in each iteration.
    std::vector<primitivefx*> traced;
    for (EngineComponent* component : *currentComponents)
        if (auto* primitive = dynamic_cast<primitivefx*>(component);
            primitive && (primitive->raytrace.value[0] > 0.5f || primitive->reflect.value[0] > 0.5f))
            traced.push_back(primitive);
    // The first frame with the raytracer on allocates the scene buffers.
    GraphProcessing(130.0f);
    const double loadMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loadStart).count();
    // A second frame runs outside the load timer, and glFinish drains set-up work so none of it
    // falls into the first timed iteration.
    GraphProcessing(130.0f);
    glFinish();

    // Read only after the frames above, which allocate the scene buffers.
    RaytraceSceneBuffers* scene = raytracer->sceneBuffers;
    Camera* camera = currentScenePlayer->scene->activeCamera;
    Texture* source = deferredRenderer.txtRaytrace[0];
    Framebuffer* floorTarget = fbCreate("RaytracerBenchFloor");
    Texture* floorTexture = txtCreateTarget("RaytracerBenchFloor", width, height, IMAGE_TYPE_RGBA16F);
    fbAttach(floorTarget, FB_ATTACHMENT_COLOR0, floorTexture);

    // Milliseconds of the export, the compute partition, the rasterised partition, the trace and the floor.
    double totals[5] = {};
    int64_t frames = 0;
    const Matrix identity;
    for (auto _ : state) {
        double times[5];
        times[0] = finishedMs([&] {
            // The counts are reset so each iteration's export starts from zero instead of adding
            // to the previous one.
            scene->raytraceFaceCount = scene->voxelizeFaceCount = scene->exportedObjectCount = 0;
            currentRaytraceScene = scene;
            // fbPush and fbPop restore the framebuffer that was current before the geometry pass.
            fbPush();
            setcurrent(deferredFindFramebuffer("deferred_deep"));
            for (primitivefx* primitive : traced)
                primitive->Render(camera, &identity, Renderer::PASS_GEOMETRY, Timestep{});
            fbPop();
        });
        // Method 0 fills times[1] (compute) and method 1 fills times[2] (raster). The loop leaves
        // the parameter at 1, so the trace uses the rasterised partition.
        for (int method : {0, 1}) {
            raytracer->voxelizationMethod.value[0] = float(method);
            times[1 + method] =
                finishedMs([&] { raytracerfxPartitionGeometryBuffer(raytracer, scene, Timestep{}); });
        }
        times[3] = finishedMs([&] { raytracer->Render(camera, &identity, Renderer::PASS_DEFERRED, Timestep{}); });
        times[4] = finishedMs([&] { compositeBuiltin(floorTarget, 0, source, nullptr); });
        for (int p = 0; p < 5; ++p)
            totals[p] += times[p];
        ++frames;
    }
    // Teardown also runs when no iteration ran, before the early return.
    fbDestroy(floorTarget);
    txtDestroy(floorTexture);
    projDestroy(project);
    projectList.clear();
    deferredReleaseTargets();
    // With zero frames no counter is written, which avoids dividing by zero.
    if (!frames)
        return;
    const char* const names[] = {"Export ms", "Partition compute ms", "Partition raster ms", "Trace ms",
                                 "Floor ms"};
    for (int p = 0; p < 5; ++p)
        state.counters[names[p]] = totals[p] / double(frames);
    // Both totals share the same frame count, so a ratio of totals equals the ratio of averages:
    // totals of 40 and 10 give 4.
    if (totals[4] > 0.0) {
        state.counters["Export / floor"] = totals[0] / totals[4];
        state.counters["Partition compute / floor"] = totals[1] / totals[4];
        state.counters["Partition raster / floor"] = totals[2] / totals[4];
        state.counters["Trace / floor"] = totals[3] / totals[4];
    }
    // Only the process's first frame allocates the scene buffers.
    if (firstAllocation)
        state.counters["Load and first frame with allocation ms"] = loadMs;
    // For example, 50,331,648 bytes report 48 MB.
    state.counters["Scene buffers MB"] = double(RaytraceSceneBuffers::TotalBytes()) / (1024.0 * 1024.0);
    // Read after the teardown above, so the figures describe the process after the project and
    // targets are released.
    const auto [resident, mapped] = processMemoryMb();
    state.counters["Process resident MB"] = resident;
    state.counters["Process virtual MB"] = mapped;
}
// Two sizes run, each for at least 2 seconds of iterations, and the time is reported in
// milliseconds.
BENCHMARK(BM_RaytracerAgainstFloor)->Args({512, 288})->Args({1920, 1080})->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
