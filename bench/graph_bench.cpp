// Load and resolution of a 1,000-component graph.json, and one frame's execution of it.
// Loading logs several lines per component; run with stdout sent elsewhere and --benchmark_out for the figures.
#include "app/data_files.h"
#include "project/component_types.h"
#include "project/components.h"
#include "project/cvars.h"
#include "project/graph.h"
#include "project/project.h"
#include "render/render_graph.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

// Component built by BenchWorld's factories: three cvars under a branch of its own, an input pin
// "in" for values, and an output "value" whose payload Execute rewrites each frame.
class BenchComponent : public EngineComponent {
public:
    BenchComponent(int32_t row, const std::string& name, bool root) : EngineComponent(row, name), root_(root)
    {
        branch_ = new CvarTreeNode(name, nullptr);
        branch_->owner = this;
        // The registrations below name no branch, so the component's branch is made current first
        // and popped after them.
        cvarTreeCurrentBranch = branch_;
        CvarTreeRegisterVec3(&amount, "amount", 0, 0, 0);
        CvarTreeRegisterFloat(&speed, "speed", 1, 0, 10);
        CvarTreeRegisterText(&label, "label", "bench");
        CvarTreePopBranch();
        auto* in = new InputPin("in", {ResourceType::Value}, true);
        declaredInputs.push_back(in);
        // Pins declared in declaredInputs are rebuilt into the pin lists before the output is
        // added.
        RebuildPinLists();
        // The output's payload points at the member, so whatever reads this output sees the values
        // Execute writes.
        AddOutput("value", ResourceType::Value)->payload = &payload;
    }
    ~BenchComponent() override { delete branch_; }
    CvarTreeNode* GetCvarTree() override { return branch_; }
    void OnInputConnected(int32_t) override {}
    void OnInputDisconnected(int32_t) override {}
    void Execute(RenderItemBuilder&, Timestep time) override
    {
        // Time 1.0 with speed 0.5 gives x = 0.5; y and z copy amount's second and third values.
        payload.values = {time.time * speed.value[0], amount.value[1], amount.value[2]};
    }
    // Only components built for row 0 report false; those of rows 22 and 23 report true.
    bool IsDependencyOnly() override { return !root_; }

    Cvar amount, speed, label;
    ValueResource payload{"bench"};

private:
    bool root_;
    CvarTreeNode* branch_;
};

constexpr int kComponents = 1000;

// Producers ("ValueWave") first, then layers of consumers each reading two components of the layer before and
// exposing "amount" to one of them; the last layer's consumers ("Sceneplayer") are frame roots.
std::string makeGraph()
{
    using nlohmann::json;
    json components = json::array();
    // With 1,000 components in layers of 200 there are five layers: 0-199 producers, then 200-399,
    // 400-599, 600-799, and 800-999 whose last 100 are roots.
    const int producers = 200;
    // Each component takes two consecutive ids, its own then its output's: c0 gets 1 and 2, c1
    // gets 3 and 4.
    int32_t nextId = 1;
    std::vector<int32_t> previous; // output ids of the layer before
    std::vector<int32_t> layer;
    for (int i = 0; i < kComponents; ++i) {
        const bool producer = i < producers;
        const bool root = i >= kComponents - 100;
        const int32_t id = nextId++;
        const int32_t out = nextId++;
        // The "amount" variable's uuid 5000000 + i is the cvar_uuid the same component's "amount"
        // input names, tying that input to its exposed cvar.
        json c = {{"type", producer ? "ValueWave" : (root ? "Sceneplayer" : "ValueLinear")},
                  {"id", id},
                  {"uuid", 1000000 + i},
                  {"name", "c" + std::to_string(i)},
                  {"parent_id", 0},
                  {"visual", {{"position", {{"x", 0.0}, {"y", double(i % 37)}}}, {"collapsed", {{"v", false}}}}},
                  {"outputs", json::array({{{"id", out}}})},
                  {"variables",
                   {{"branch_name", "c" + std::to_string(i)},
                    {"open", true},
                    {"color", "#00000000"},
                    {"variables",
                     json::array({{{"name", "amount"}, {"type", 5}, {"graph_exposed", true}, {"uuid", 5000000 + i},
                                   {"value", {{"x", 1.0}, {"y", 2.0}, {"z", 3.0}}}},
                                  {{"name", "speed"}, {"type", 0}, {"value", {{"v", 0.5}}}},
                                  {{"name", "label"}, {"type", 12}, {"value", {{"text", "bench"}}}}})}}}};
        // Producers get no inputs; every other layer has a full previous layer to read from.
        if (!producer && !previous.empty()) {
            // For i = 205: a = 205 % 200 = 5 and b = (1435 + 3) % 200 = 38, so "in" reads c5's and
            // c38's outputs and "amount" reads c38's.
            const size_t a = i % previous.size(), b = (i * 7 + 3) % previous.size();
            c["inputs"] = json::array({{{"name", "in"}, {"outputs", {previous[a], previous[b]}}},
                                       {{"name", "amount"}, {"cvar_uuid", 5000000 + i}, {"outputs", {previous[b]}}}});
        }
        components.push_back(std::move(c));
        // Layers of 200: each layer reads the one before it.
        layer.push_back(out);
        // previous changes only when a layer is complete, so components 200-399 read 0-199 and so
        // on; the last layer's outputs are never read.
        if (layer.size() == 200) {
            previous = layer;
            layer.clear();
        }
    }
    return json{{"components", components}}.dump(2);
}

// Sets up and restores the globals a load needs: graph.json in a temporary directory set as the
// data base path, factories of rows 22, 23 and 0, and the component list and resource store.
struct BenchWorld {
    std::filesystem::path dir;
    std::vector<EngineComponent*> components;
    ResourceManagerStorage store;
    std::vector<ComponentFactory> saved;

    BenchWorld()
    {
        // The process id keeps runs at the same time from sharing a directory.
        dir = std::filesystem::temp_directory_path() / ("graph_bench_" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "graph.json") << makeGraph();
        dataSetBasePath(dir.string() + "/");
        // Saved in the order the destructor's loop restores them.
        for (int row : {22, 23, 0})
            saved.push_back(componentTypeTable[row].factory);
        componentTypeTable[22].factory = [](const std::string& n) -> EngineComponent* {
            return new BenchComponent(22, n, false);
        };
        componentTypeTable[23].factory = [](const std::string& n) -> EngineComponent* {
            return new BenchComponent(23, n, false);
        };
        componentTypeTable[0].factory = [](const std::string& n) -> EngineComponent* {
            return new BenchComponent(0, n, true);
        };
        currentComponents = &components;
        currentResources = &store;
    }
    ~BenchWorld()
    {
        // Components go first, while the globals still point at this world, then the factories and
        // globals are restored and the directory removed.
        clear();
        int i = 0;
        for (int row : {22, 23, 0})
            componentTypeTable[row].factory = saved[i++];
        currentComponents = nullptr;
        currentResources = nullptr;
        std::filesystem::remove_all(dir);
    }
    void clear()
    {
        // Deletes every loaded component and empties store.listeners with them, so each Load
        // starts from an empty world.
        for (EngineComponent* c : components)
            delete c;
        components.clear();
        store.listeners.clear();
    }
};

RenderItemBuilder& builder()
{
    alignas(std::max_align_t) static unsigned char storage[4096];
    return *reinterpret_cast<RenderItemBuilder*>(storage);
}

void BM_GraphLoadAndResolve(benchmark::State& state)
{
    BenchWorld world;
    // "graph.json" is the file BenchWorld wrote under the base path it set.
    for (auto _ : state) {
        if (!GraphManager::Load("graph.json"))
            state.SkipWithError("load failed");
        // The count check and clearing stay outside the timing; only Load is measured.
        state.PauseTiming();
        if (world.components.size() != kComponents)
            state.SkipWithError("wrong component count");
        world.clear();
        state.ResumeTiming();
    }
    // Items are iterations times 1,000, so the rate reads as components per second.
    state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_GraphLoadAndResolve)->Unit(benchmark::kMillisecond);

void BM_GraphExecuteFrame(benchmark::State& state)
{
    BenchWorld world;
    if (!GraphManager::Load("graph.json"))
        state.SkipWithError("load failed");
    int run = 0;
    // Time is advanced before each execution, so the first frame sees 1/60 and the tenth 10/60.
    Timestep time{0.0f, 1.0f / 60.0f, false};
    for (auto _ : state) {
        time.time += time.delta;
        // ++run gives each frame its own number: 1, 2, 3 and so on.
        GraphManager::ExecuteRoots(builder(), time, ++run);
    }
    state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_GraphExecuteFrame)->Unit(benchmark::kMicrosecond);

void BM_GraphSave(benchmark::State& state)
{
    BenchWorld world;
    if (!GraphManager::Load("graph.json"))
        state.SkipWithError("load failed");
    const std::string out = (world.dir / "saved.json").string();
    // Every iteration overwrites the same file, removed with the directory when the world goes.
    for (auto _ : state)
        GraphManager::Save(out);
    state.SetItemsProcessed(state.iterations() * kComponents);
}
BENCHMARK(BM_GraphSave)->Unit(benchmark::kMillisecond);

} // namespace
