/*
 * Tests the value generators (linear, manual, wave, noise) and the Perlin noise tables that the
 * noise generator samples. Most tests build one generator, write its parameter cvars directly, run
 * Execute at a chosen time and compare the three channels of its output value resource against
 * hand-worked tables. The graph tests link a generator to a test consumer. They check that only
 * the enabled channels reach a linked parameter, and that only a change on the generator's first
 * input is passed on downstream. The noise tests check that the tables are fixed by the seed, that
 * lattice points give zero, that the lattice wraps every 256 units, and the output range.
 */
#include "components/value_generators.h"

#include "components/perlin_noise.h"
#include "project_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

using projtest::dummyBuilder;

namespace {

// Every test drives a generator through this helper, so time in seconds is the only Timestep field
// that changes between cases.
Timestep at(float seconds) { return Timestep{seconds, 0.016f, false}; }

// One expected cvar of a generator's branch. Only the first default is compared unless the type is
// Vec3, and min and max are compared only for Float rows.
struct ParameterRow {
    const char* name;
    int32_t type;
    float defaults[3];
    float min, max;
    bool animatable;
};

// The row that componentTypeFind must return for typeName, and the class's own cvars in branch
// order; the loop below appends the three output switches to each row.
struct ClassRow {
    int32_t row;
    const char* typeName;
    std::vector<ParameterRow> parameters;
};

void setVec3(Cvar& cvar, float x, float y, float z)
{
    cvar.value[0] = x;
    cvar.value[1] = y;
    cvar.value[2] = z;
}

} // namespace

TEST(ValueGenerators, FactoriesBuildTheirClassesWithBranchParametersAndOutput)
{
    // Every generator ends its branch with these three Bool switches, each defaulting to 1, so
    // they are appended after each class's own parameters.
    const ParameterRow outputs[] = {{"OutputX", CvarType::Bool, {1}, 0, 0, false},
                                    {"OutputY", CvarType::Bool, {1}, 0, 0, false},
                                    {"OutputZ", CvarType::Bool, {1}, 0, 0, false}};
    std::vector<ClassRow> classes = {
        {23,
         "ValueLinear",
         {{"base", CvarType::Vec3, {0, 0, 0}, 0, 0, true},
          {"frequency", CvarType::Float, {1}, 0, 100, false},
          {"scale", CvarType::Float, {1}, 0, 10, true},
          {"wrap ar", CvarType::Float, {0}, 0, 100, false}}},
        {24,
         "ValueManual",
         {{"value 1", CvarType::Float, {0}, 0, 1000, true}, {"value 3", CvarType::Vec3, {0, 0, 0}, 0, 0, true}}},
        {22,
         "ValueWave",
         {{"frequency", CvarType::Float, {1}, 0, 100, false},
          {"scale", CvarType::Float, {1}, 0, 10, false},
          {"type", CvarType::Enum, {0}, 0, 1, false}}},
        {25,
         "ValueNoise",
         {{"Frequency", CvarType::Float, {1}, 0, 100, false},
          {"Scale", CvarType::Float, {1}, 0, 10, false},
          {"Phase", CvarType::Vec3, {0, 0, 0}, 0, 0, false},
          {"Base", CvarType::Float, {0}, -10, 10, false},
          {"Absolute Value", CvarType::Bool, {0}, 0, 0, false}}},
    };
    projtest::ScopedProject project;
    for (ClassRow& c : classes) {
        SCOPED_TRACE(c.typeName);
        // Appending here makes the expected order the class's own cvars first, then OutputX,
        // OutputY and OutputZ, which the size and index checks below rely on.
        c.parameters.insert(c.parameters.end(), std::begin(outputs), std::end(outputs));
        ASSERT_EQ(componentTypeFind(c.typeName), c.row);
        ASSERT_NE(componentTypeTable[c.row].factory, nullptr);
        std::unique_ptr<EngineComponent> component(componentTypeTable[c.row].factory("gen"));
        ASSERT_TRUE(component);
        // The factory opens the component's cvar branch while it registers its cvars, and must
        // leave cvarTreeCurrentBranch back at the root before it returns.
        EXPECT_EQ(cvarTreeCurrentBranch, &cvarTreeRoot); // the branch is closed again
        EXPECT_EQ(component->typeIndex, c.row);
        EXPECT_EQ(component->GetTypeName(), c.typeName);
        EXPECT_TRUE(component->IsDependencyOnly());
        EXPECT_TRUE(component->inputs.empty());

        CvarTreeNode* branch = component->GetCvarTree();
        ASSERT_TRUE(branch);
        EXPECT_EQ(branch->name, "gen");
        EXPECT_EQ(branch->parent, nullptr);
        EXPECT_EQ(branch->owner, component.get());
        ASSERT_EQ(branch->cvars.size(), c.parameters.size());
        for (size_t i = 0; i < c.parameters.size(); ++i) {
            const ParameterRow& p = c.parameters[i];
            const Cvar* cvar = branch->cvars[i];
            SCOPED_TRACE(p.name);
            EXPECT_EQ(cvar->name, p.name);
            EXPECT_EQ(cvar->type, p.type);
            EXPECT_EQ(cvar->animatable, p.animatable);
            // Only Vec3 parameters hold three values; Float, Bool and Enum rows compare value[0]
            // alone.
            const int components = p.type == CvarType::Vec3 ? 3 : 1;
            for (int k = 0; k < components; ++k)
                EXPECT_EQ(cvar->value[k], p.defaults[k]);
            // Vec3, Bool and Enum rows carry 0, 0 for min and max, so those rows are not compared.
            if (p.type == CvarType::Float) {
                EXPECT_EQ(cvar->min, p.min);
                EXPECT_EQ(cvar->max, p.max);
            }
        }
        ASSERT_EQ(component->outputs.size(), 1u);
        const OutputPin* out = component->outputs[0];
        EXPECT_EQ(out->name, "value");
        EXPECT_EQ(out->resourceType, ResourceType::Value);
        auto* value = resourceCast<ValueResource>(out->payload, ResourceType::Value);
        ASSERT_TRUE(value);
        // The output resource is named after the component, so the factory argument "gen" gives
        // "gen/internal/output".
        EXPECT_EQ(value->name, "gen/internal/output");
        EXPECT_EQ(value->values, (std::vector<float>{0, 0, 0}));
        // One bit per output switch (X = 1, Y = 2, Z = 4). All three switches default to on, so
        // the mask is 7.
        EXPECT_EQ(value->mask, 7u);
    }
    // Create is called directly rather than through the table. The wave's enum option list ends
    // with a null entry at index 3.
    const auto* wave = static_cast<valuewavefx*>(valuewavefx::Create("w"));
    EXPECT_STREQ(wave->type.enumOptions[0], "sine");
    EXPECT_STREQ(wave->type.enumOptions[2], "sawtooth");
    EXPECT_EQ(wave->type.enumOptions[3], nullptr);
    delete wave;
}

TEST(ValueGenerators, LinearTable)
{
    // Each case overwrites every input, so the order of the cases does not matter. Worked through:
    // frequency 2 and scale 0.5 at t = 10 give 10 × 2 × 0.5 = 10, added to base (1, 2, 3). With
    // wrap 3 at t = 7.5 the remainder is 1.5. Scaling by 2 after that gives 3, while scaling first
    // would give 15 mod 3 = 0.
    const struct {
        float frequency, scale, wrap, base[3], t;
        float expected[3];
    } cases[] = {
        {2, 0.5f, 0, {1, 2, 3}, 10, {11, 12, 13}}, // unwrapped: grows without bound
        {1, 1, 3, {0, 0, 0}, 7.5f, {1.5f, 1.5f, 1.5f}},
        {1, 2, 3, {1, 0, -1}, 7.5f, {4, 3, 2}},     // wrap before scale
        {1, 1, 3, {0, 0, 0}, -7.5f, {-1.5f, -1.5f, -1.5f}}, // remainder keeps the sign
        {0, 1, 0, {5, 6, 7}, 100, {5, 6, 7}},
        {1, 1, 0, {0, 0, 0}, 0, {0, 0, 0}},
    };
    // One component serves every case, so each case must set all four parameters itself.
    const auto linear = BuildComponent<valuelinearfx>("linear");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.t);
        linear->frequency.value[0] = c.frequency;
        linear->scale.value[0] = c.scale;
        linear->wrap.value[0] = c.wrap;
        setVec3(linear->base, c.base[0], c.base[1], c.base[2]);
        linear->Execute(dummyBuilder(), at(c.t));
        for (int k = 0; k < 3; ++k)
            EXPECT_FLOAT_EQ(linear->GetValue()->values[k], c.expected[k]) << k;
    }
}

TEST(ValueGenerators, WaveTable)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Triangle and sawtooth work on p = t × frequency. The triangle rises from 0 to 1 over p in
    // 0..1 and falls back to 0 over 1..2, then repeats. The sawtooth is the fractional part of p.
    // Example: frequency 0.5 at t = 3 gives p = 1.5, on the falling edge 0.5, and times scale 4
    // that is 2.
    const struct {
        float type, frequency, scale, t;
        float expected;
    } cases[] = {
        {0, 1, 2, 1.5707964f, 2},      // sine, radians
        {0, 2, 1, 0.25f, std::sin(0.5f)},
        {1, 1, 1, 1.5f, 0.5f},         // triangle falling
        {1, 1, 1, 0.25f, 0.25f},       // rising
        {1, 1, 1, 2.75f, 0.75f},       // c = 0.75
        {1, 0.5f, 4, 3.0f, 2},         // p = 1.5
        {2, 1, 1, 3.2f, 0.2f},         // sawtooth
        {2, 2, 3, 1.25f, 1.5f},        // p = 2.5
        {1.9f, 1, 1, 1.5f, 0.5f},      // the integer part chooses
        {3, 1, 1, 0.6f, 1.5f},         // unknown shape: the previous value stays
        {nan, 1, 1, 0.7f, 1.5f},
        {-7, 1, 1, 0.7f, 1.5f},
    };
    const auto wave = BuildComponent<valuewavefx>("wave");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.type << " at " << c.t);
        // Prefilling channel 0 with 1.5 and the others with -1 shows what an unknown shape (3,
        // NaN, -7) leaves behind: every channel must end at 1.5.
        wave->GetValue()->values = {1.5f, -1, -1};
        wave->type.value[0] = c.type;
        wave->frequency.value[0] = c.frequency;
        wave->scale.value[0] = c.scale;
        wave->Execute(dummyBuilder(), at(c.t));
        for (int k = 0; k < 3; ++k)
            EXPECT_NEAR(wave->GetValue()->values[k], c.expected, 1e-5f) << k;
    }
}

// Each shape through one whole period, at uneven phases in both halves, in the first and in the third period: a
// slip in one half of a shape (a falling edge that rises, a sine that never goes negative) shows. Frequency and
// scale are not 1, so a slip in either shows too. Expected values worked out by hand from the shapes.
TEST(ValueGenerators, WaveShapesThroughAWholePeriod)
{
    // Phases below and above 0.5 land in both halves of every shape.
    const float phases[] = {0.13f, 0.22f, 0.37f, 0.61f, 0.74f, 0.89f};
    const struct {
        const char* shape;
        float type, frequency, scale, period; // period in seconds
        float expected[6];                    // at the phases above
    } shapes[] = {
        // 1.5 sin(2 pi phase)
        {"sine", 0, 2, 1.5f, 3.14159265f, {1.093453f, 1.473431f, 1.093453f, -0.956136f, -1.497040f, -0.956136f}},
        // p = 2 phase: rising to 1 at p = 1, falling back to 0 at p = 2; times 3
        {"triangle", 1, 0.5f, 3, 4, {0.78f, 1.32f, 2.22f, 2.34f, 1.56f, 0.66f}},
        // p = phase: rising from 0 to 1; times 2.5
        {"sawtooth", 2, 4, 2.5f, 0.25f, {0.325f, 0.55f, 0.925f, 1.525f, 1.85f, 2.225f}},
    };
    const auto wave = BuildComponent<valuewavefx>("wave");
    for (const auto& s : shapes) {
        wave->type.value[0] = s.type;
        wave->frequency.value[0] = s.frequency;
        wave->scale.value[0] = s.scale;
        for (int period : {0, 2})
            for (size_t i = 0; i < std::size(phases); ++i) {
                // Times fall in periods 0 and 2 of each shape. Example: the triangle at phase 0.61
                // has p = 1.22 on the falling edge, giving 2 - 1.22 = 0.78, and times scale 3 that
                // is 2.34.
                const float t = (float(period) + phases[i]) * s.period;
                SCOPED_TRACE(testing::Message() << s.shape << " period " << period << " phase " << phases[i]);
                wave->Execute(dummyBuilder(), at(t));
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(wave->GetValue()->values[k], s.expected[i], 2e-5f) << k;
            }
    }
}

TEST(ValueGenerators, ManualAddsItsScalarToEveryChannelWhateverTheTime)
{
    // The manual output is value3 plus value1 in each channel, independent of time: (1, -2, 30) +
    // 2.5 gives (3.5, 0.5, 32.5) at both t = 0 and t = 9.
    const auto manual = BuildComponent<valuemanualfx>("manual");
    manual->value1.value[0] = 2.5f;
    setVec3(manual->value3, 1, -2, 30);
    for (float t : {0.0f, 9.0f}) {
        manual->Execute(dummyBuilder(), at(t));
        EXPECT_EQ(manual->GetValue()->values, (std::vector<float>{3.5f, 0.5f, 32.5f}));
    }
}

TEST(ValueGenerators, MaskFollowsTheOutputSwitches)
{
    const struct {
        float x, y, z;
        uint32_t mask;
    } cases[] = {{1, 1, 1, 7}, {0, 1, 0, 2}, {1, 0, 1, 5}, {0, 0, 0, 0}, {0.5f, 0.51f, 0.49f, 2}, {0, 0, 1, 4}};
    const auto manual = BuildComponent<valuemanualfx>("manual");
    const auto noise = BuildComponent<valuenoisefx>("noise");
    // Both generators are driven through the ValueGenerator base, so the switches-to-mask rule is
    // checked for two different classes.
    const struct {
        ValueGenerator* generator;
        Cvar* switches[3];
    } generators[] = {{manual.get(), {&manual->outputX, &manual->outputY, &manual->outputZ}},
                      {noise.get(), {&noise->outputX, &noise->outputY, &noise->outputZ}}};
    for (const auto& c : cases) {
        for (const auto& g : generators) {
            g.switches[0]->value[0] = c.x;
            g.switches[1]->value[0] = c.y;
            g.switches[2]->value[0] = c.z;
            g.generator->Execute(dummyBuilder(), at(1));
            EXPECT_EQ(g.generator->GetValue()->mask, c.mask) << g.generator->name << " " << c.x << c.y << c.z;
        }
    }
}

TEST(ValueGenerators, LinkedParameterTakesOnlyTheEnabledChannels)
{
    projtest::ScopedProject project;
    auto* consumer = projtest::addComponent<projtest::TestConsumer>("consumer");
    auto* manual = projtest::addComponent<valuemanualfx>("manual");
    auto* unlinked = projtest::addComponent<valuelinearfx>("unlinked");
    consumer->amount.graph_exposed = true;
    // Exposing the cvar and toggling it gives the consumer an input named "amount", which is then
    // linked to the manual generator's output.
    consumer->ToggleCvarInput(&consumer->amount);
    ASSERT_TRUE(consumer->ConnectInput("amount", manual->outputs[0]->id));
    setVec3(consumer->amount, -1, -2, -3);
    setVec3(manual->value3, 10, 20, 30);
    // With X and Z switched off, only channel Y (20 + value1 0) overwrites the consumer's amount.
    // Channels X and Z keep the -1 and -3 written before.
    manual->outputX.value[0] = 0;
    manual->outputZ.value[0] = 0;

    // Each ExecuteRoots call gets a new run number, so the second call below counts as a new
    // frame.
    static int run = 7000;
    GraphManager::ExecuteRoots(dummyBuilder(), at(4), ++run);
    EXPECT_EQ(consumer->amount.value[0], -1.0f);
    EXPECT_EQ(consumer->amount.value[1], 20.0f);
    EXPECT_EQ(consumer->amount.value[2], -3.0f);
    // Nothing pulls the unlinked generator: it keeps its values.
    EXPECT_EQ(unlinked->GetValue()->values, (std::vector<float>{0, 0, 0}));

    // Parameter changes of the next frame arrive in the next frame.
    manual->value1.value[0] = 1;
    // Raising value1 to 1 turns channel Y into 20 + 1 = 21 on the next run.
    GraphManager::ExecuteRoots(dummyBuilder(), at(5), ++run);
    EXPECT_EQ(consumer->amount.value[1], 21.0f);
}

TEST(ValueGenerators, OnlyAChangeOfTheFirstInputIsPassedOn)
{
    projtest::ScopedProject project;
    auto* wave = projtest::addComponent<valuewavefx>("wave");
    auto* consumer = projtest::addComponent<projtest::TestConsumer>("consumer");
    ASSERT_TRUE(consumer->ConnectInput("in", wave->outputs[0]->id));
    // Two exposed parameters: the first and the second input of the generator.
    wave->frequency.graph_exposed = true;
    // Each toggle adds one input, in order, so inputs[0] belongs to frequency and inputs[1] to
    // scale.
    wave->ToggleCvarInput(&wave->frequency);
    wave->scale.graph_exposed = true;
    wave->ToggleCvarInput(&wave->scale);
    ASSERT_EQ(wave->inputs.size(), 2u);

    // Events on the second input must not reach the consumer. A connection or change on the first
    // input records the consumer's input id, and a disconnection of the first input records
    // nothing.
    wave->OnInputConnected(wave->inputs[1]->id);
    EXPECT_TRUE(consumer->inputChanges.empty());
    wave->OnInputConnected(wave->inputs[0]->id);
    EXPECT_EQ(consumer->inputChanges, (std::vector<int32_t>{consumer->input->id}));
    wave->OnInputChanged(wave->inputs[0]->id);
    EXPECT_EQ(consumer->inputChanges.size(), 2u);
    wave->OnInputDisconnected(wave->inputs[0]->id);
    EXPECT_EQ(consumer->inputChanges.size(), 2u);
}

TEST(ValueGenerators, NoiseValueFromPhaseBaseScaleAndAbsolute)
{
    const PerlinNoise& noise = valuenoisefx::Noise();
    // Noise() returns one shared instance; both calls give the same address.
    EXPECT_EQ(&noise, &valuenoisefx::Noise());
    // A point where the noise is clearly negative.
    float negative[3] = {0.3f, 0.6f, 0.1f};
    // Steps along x by 0.37 until the noise drops below -0.1, giving up at 50. The assertion stops
    // the test if no such point was found.
    for (float x = 0.1f; noise.Noise(negative) > -0.1f && x < 50.0f; x += 0.37f)
        negative[0] = x;
    ASSERT_LT(noise.Noise(negative), -0.1f);

    const auto generator = BuildComponent<valuenoisefx>("noise");
    const struct {
        float frequency, phase[3], base, scale, absolute;
        float expected;
    } cases[] = {
        {1, {0, 0, 0}, 0.25f, 2, 0, 0.5f},  // (0 + Base) x Scale
        {3, {0, 0, 0}, -1, 1, 1, 1},        // then the absolute value
        {1, {2, -5, 7}, 0, 1, 0, 0},        // lattice points are 0
        {2, {0.5f, 1.5f, -2.5f}, 0, 1, 0, 0}, // ... also after the frequency
        {1, {negative[0], negative[1], negative[2]}, 0, 1, 1, -noise.Noise(negative)},
        {1, {negative[0], negative[1], negative[2]}, 0, 1, 0, noise.Noise(negative)},
        {0.5f, {2 * negative[0], 2 * negative[1], 2 * negative[2]}, 0.5f, 2, 0, (noise.Noise(negative) + 0.5f) * 2},
    };
    for (const auto& c : cases) {
        generator->frequency.value[0] = c.frequency;
        setVec3(generator->phase, c.phase[0], c.phase[1], c.phase[2]);
        generator->base.value[0] = c.base;
        generator->scale.value[0] = c.scale;
        generator->absoluteValue.value[0] = c.absolute;
        for (float t : {0.0f, 3.0f}) { // no time term
            generator->Execute(dummyBuilder(), at(t));
            const std::vector<float>& v = generator->GetValue()->values;
            EXPECT_FLOAT_EQ(v[0], c.expected);
            EXPECT_EQ(v[1], v[0]);
            EXPECT_EQ(v[2], v[0]);
        }
    }
}

TEST(PerlinNoiseTables, TablesAreFixedByTheSeed)
{
    // Two separately built instances must hold byte-identical gradient and permutation tables.
    auto first = std::make_unique<PerlinNoise>();
    auto second = std::make_unique<PerlinNoise>();
    EXPECT_EQ(std::memcmp(first->gradients, second->gradients, sizeof first->gradients), 0);
    EXPECT_EQ(std::memcmp(first->permutation, second->permutation, sizeof first->permutation), 0);

    // The gradients are the library's uniform draws in -1 .. 1 (z, y, x), kept inside the unit ball and
    // normalised; the permutation's generator copy is not advanced by them.
    std::mt19937 generator(2016);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    // The gradients are drawn by rejection: each draw takes z, then y, then x, and is retried
    // while it lies outside the unit ball. The gradient is stored as (x, y, z) / length, so the
    // draw order and the stored order differ.
    for (int i = 0; i < 256; ++i) {
        float x, y, z, length2;
        do {
            z = static_cast<float>(uniform(generator));
            y = static_cast<float>(uniform(generator));
            x = static_cast<float>(uniform(generator));
            length2 = y * y + x * x + z * z;
        } while (length2 > 1.0f);
        const float length = std::sqrt(length2);
        ASSERT_EQ(first->gradients[i][0], x / length) << i;
        ASSERT_EQ(first->gradients[i][1], y / length) << i;
        ASSERT_EQ(first->gradients[i][2], z / length) << i;
    }
    std::set<int> seen;
    int fixedPoints = 0;
    // The table holds 512 entries: the first 256 form a permutation of 0..255 (every value seen
    // once), and the second half repeats the first.
    for (int i = 0; i < 256; ++i) {
        ASSERT_GE(first->permutation[i], 0);
        ASSERT_LT(first->permutation[i], 256);
        seen.insert(first->permutation[i]);
        fixedPoints += first->permutation[i] == i;
        EXPECT_EQ(first->permutation[256 + i], first->permutation[i]);
    }
    EXPECT_EQ(seen.size(), 256u);
    // Fewer than 16 entries may map an index to itself.
    EXPECT_LT(fixedPoints, 16);

    // Golden values: the same on every run and machine.
    const int start[8] = {116, 68, 58, 187, 22, 93, 39, 16};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(first->permutation[i], start[i]) << i;
    const struct {
        float p[3];
        float value;
    } golden[] = {{{0.5f, 0.5f, 0.5f}, 0.339753181f},
                  {{1.3f, -2.7f, 10.1f}, -0.266692996f},
                  {{-0.25f, 0.5f, 0.5f}, 0.147240087f}};
    for (const auto& g : golden)
        EXPECT_NEAR(first->Noise(g.p), g.value, 1e-6f);
}

TEST(PerlinNoiseTables, LatticeZerosWrappingAndRange)
{
    // Integer coordinates, including 255, 256 and large negative ones, all give exactly 0.
    const PerlinNoise noise;
    for (float x : {-3.0f, 0.0f, 1.0f, 255.0f, 256.0f, -1000.0f})
        for (float y : {-1.0f, 0.0f, 7.0f})
            for (float z : {0.0f, 2.0f, -300.0f}) {
                const float p[3] = {x, y, z};
                EXPECT_EQ(noise.Noise(p), 0.0f);
            }

    // The lattice wraps every 256 units; a negative coordinate lands in cell 255 with the positive remainder.
    const float samples[][3] = {{0.3f, 0.7f, 0.2f}, {12.4f, -3.6f, 100.25f}, {-0.25f, 0.5f, 0.5f}};
    for (const auto& s : samples) {
        for (int axis = 0; axis < 3; ++axis) {
            float moved[3] = {s[0], s[1], s[2]};
            moved[axis] += 256.0f;
            EXPECT_NEAR(noise.Noise(moved), noise.Noise(s), 1e-4f) << axis;
        }
    }
    // -0.25 floors to cell -1, which wraps to 255 with fraction 0.75, so it samples the same point
    // as 255.75 and must match exactly.
    const float negative[3] = {-0.25f, 0.5f, 0.5f};
    const float cell255[3] = {255.75f, 0.5f, 0.5f};
    EXPECT_EQ(noise.Noise(negative), noise.Noise(cell255));

    // Roughly -1 .. 1, and it really varies.
    std::mt19937 generator(7);
    std::uniform_real_distribution<float> coordinate(-300.0f, 300.0f);
    float low = 0.0f, high = 0.0f;
    for (int i = 0; i < 20000; ++i) {
        const float p[3] = {coordinate(generator), coordinate(generator), coordinate(generator)};
        const float v = noise.Noise(p);
        ASSERT_TRUE(v >= -1.0f && v <= 1.0f) << v;
        low = std::min(low, v);
        high = std::max(high, v);
    }
    EXPECT_LT(low, -0.4f);
    EXPECT_GT(high, 0.4f);
    // Continuous: a tiny step changes the value a little.
    const float a[3] = {3.3f, 4.4f, 5.5f}, b[3] = {3.3001f, 4.4f, 5.5f};
    EXPECT_NEAR(noise.Noise(a), noise.Noise(b), 1e-3f);

    // Coordinates no int holds, and ones that are not numbers, stay defined.
    const float inf = std::numeric_limits<float>::infinity();
    // Coordinates too large for an int, infinities and NaN must all give finite results, and the
    // NaN point gives exactly 0.
    const float odd[][3] = {{1e20f, 0.5f, 0.5f}, {-3e9f, 0.5f, 0.5f}, {std::nanf(""), 0, 0}, {0, inf, 0}, {0, 0, -inf}};
    for (const auto& p : odd)
        EXPECT_TRUE(std::isfinite(noise.Noise(p)));
    EXPECT_EQ(noise.Noise(odd[2]), 0.0f);
}
