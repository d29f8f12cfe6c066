/*
 * Checks the per-parameter keyframe tracks that SequencerManager keeps: evaluation at a frame in
 * step, linear and cubic modes; insertion, replacement and deletion of keys; and Apply, which
 * writes evaluated values into the parameters of every loaded project. TrackedCvar builds a heap
 * parameter with a set of keys and the mode switches. ScopedExportVariables sets the global
 * exportVariables flag for one test and restores it afterwards. The KeyframeApply fixture keys
 * three parameters across a shown and a hidden project, so the Apply tests can check the written
 * values, which components hear of the change, and where the current-project globals point
 * afterwards. The last tests cover a change handler that rebuilds its own branch during Apply, and
 * the time taken to insert and replace 200000 keys.
 */
#include "project/keyframes.h"

#include "project/cvars.h"

#include "project_test_util.h"
#include "timeline_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using projtest::TestConsumer;
using projtest::TestProducer;
using timelinetest::ScopedProjects;

namespace {

// Chooses the two track switches TrackedCvar sets. Step clears both; Linear sets only the linear
// switch; Cubic sets only the interpolated switch.
enum class Mode { Step, Linear, Cubic };

// A parameter of its own with a track of (frame, v0) keys; the track goes with the parameter.
struct TrackedCvar {
    // Held on the heap so that the parameter, and its track with it, is destroyed when the
    // TrackedCvar goes. Each table case then starts without the previous case's keys.
    std::unique_ptr<Cvar> cvar = std::make_unique<Cvar>();

    // Each key stores four channels derived from v: {v, 10v, -v, 1}. This lets one test check that
    // every channel is interpolated on its own.
    TrackedCvar(std::initializer_list<std::pair<int, float>> keys, Mode mode)
    {
        cvar->name = "tracked";
        for (const auto& [frame, v] : keys) {
            const float value[4] = {v, v * 10.0f, -v, 1.0f};
            SequencerManager::SetKeyValue(cvar.get(), frame, value);
        }
        // Returns before the switches are set when there are no keys, because switches on a
        // parameter without keys are refused rather than applied.
        if (!keys.size())
            return;
        SequencerManager::SetTrackInterpolated(cvar.get(), mode == Mode::Cubic);
        SequencerManager::SetTrackLinear(cvar.get(), mode == Mode::Linear);
    }
    // Reads channel 0 (v0) of the evaluated four-channel value. That channel is the one the
    // table's expected numbers refer to.
    float at(uint32_t frame) const { return SequencerManager::EvaluateTrack(cvar.get(), frame)[0]; }
};

// Saves the global exportVariables flag, forces it on or off for one scope, and restores the saved
// value on destruction. Without it, a test that turns Apply off would leak that setting into later
// tests.
class ScopedExportVariables {
public:
    explicit ScopedExportVariables(bool on) : saved_(exportVariables) { exportVariables = on; }
    ~ScopedExportVariables() { exportVariables = saved_; }

private:
    bool saved_;
};

} // namespace

// Worked linear case "uneven linear": frame 130 lies between keys 100 (0.5) and 250 (0.3). t =
// 30/150 = 0.2, giving 0.5 + 0.2 × (0.3 − 0.5) = 0.46. The step cases hold the key at or before
// the frame until the next key's own frame.
TEST(KeyframeTrack, EvaluationTable)
{
    struct Case {
        const char* what;
        std::initializer_list<std::pair<int, float>> keys;
        Mode mode;
        uint32_t frame;
        float expected;
    };
    const Case cases[] = {
        {"two keys, cubic mode, interpolate linearly", {{100, 1}, {200, 3}}, Mode::Cubic, 150, 2.0f},
        {"before the first key", {{100, 1}, {200, 3}}, Mode::Cubic, 50, 1.0f},
        {"after the last key", {{100, 1}, {200, 3}}, Mode::Cubic, 250, 3.0f},
        {"on a key", {{100, 1}, {200, 3}}, Mode::Cubic, 200, 3.0f},
        {"cubic middle segment", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Cubic, 150, 0.5f},
        {"cubic first segment", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Cubic, 50, 0.625f},
        {"cubic at a key", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Cubic, 100, 1.0f},
        // Uneven keys and values: swapped or shifted neighbours no longer cancel out.
        {"uneven cubic, first segment", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}}, Mode::Cubic,
         50, 0.325f},
        {"uneven cubic, second segment", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}}, Mode::Cubic,
         175, 0.375f},
        {"uneven cubic, a fifth into the second", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}},
         Mode::Cubic, 130, 0.492f},
        {"uneven cubic, third segment", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}}, Mode::Cubic,
         275, 0.4546875f},
        {"uneven cubic, last segment", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}}, Mode::Cubic,
         425, 0.625f},
        {"uneven linear", {{0, 0.1f}, {100, 0.5f}, {250, 0.3f}, {350, 0.9f}, {500, 0.2f}}, Mode::Linear, 130, 0.46f},
        {"linear wins over cubic", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Linear, 150, 0.5f},
        {"linear quarter", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Linear, 225, 0.25f},
        {"step holds the previous key", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Step, 100, 1.0f},
        {"step just before the next key", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Step, 199, 1.0f},
        {"step on the next key", {{0, 0}, {100, 1}, {200, 0}, {300, 1}}, Mode::Step, 200, 0.0f},
        {"step with two keys", {{100, 1}, {200, 3}}, Mode::Step, 150, 1.0f},
        {"single key everywhere", {{500, 7}}, Mode::Cubic, 0, 7.0f},
        {"single key far after", {{500, 7}}, Mode::Step, 100000, 7.0f},
        {"frames are unsigned: a huge frame is after every key", {{0, 0}, {100, 1}}, Mode::Linear, 0xFFFFFFF0u, 1.0f},
    };
    // A fresh TrackedCvar is made per case and destroyed at the end of the iteration. No keys
    // carry over between cases.
    for (const Case& c : cases) {
        TrackedCvar tracked(c.keys, c.mode);
        EXPECT_NEAR(tracked.at(c.frame), c.expected, 1e-6f) << c.what;
    }
}

TEST(KeyframeTrack, AllFourChannelsAreInterpolated)
{
    TrackedCvar tracked({{100, 1}, {200, 3}}, Mode::Linear);
    // At frame 150 the linear keys {1, 10, -1, 1} and {3, 30, -3, 1} meet halfway, giving {2, 20,
    // -2, 1}.
    const std::array<float, 4> v = SequencerManager::EvaluateTrack(tracked.cvar.get(), 150);
    EXPECT_FLOAT_EQ(v[0], 2.0f);
    EXPECT_FLOAT_EQ(v[1], 20.0f);
    EXPECT_FLOAT_EQ(v[2], -2.0f);
    EXPECT_FLOAT_EQ(v[3], 1.0f);
}

TEST(KeyframeTrack, WithoutKeysTheParameterKeepsItsOwnValue)
{
    Cvar cvar;
    cvar.value[0] = 4.0f;
    cvar.value[3] = -1.0f;
    EXPECT_FALSE(SequencerManager::HasTrack(&cvar));
    // With no track, evaluation returns the parameter's own four values unchanged. The channels
    // left unset read as 0.
    EXPECT_EQ(SequencerManager::EvaluateTrack(&cvar, 123), (std::array<float, 4>{4.0f, 0.0f, 0.0f, -1.0f}));

    // A track whose keys were all deleted stays, but counts as no track.
    SequencerManager::SetKey(&cvar, 10);
    // SetKey records the parameter's current values at frame 10. Deleting that frame succeeds
    // once; a second delete finds nothing and returns false.
    EXPECT_TRUE(SequencerManager::HasTrack(&cvar));
    EXPECT_TRUE(SequencerManager::DeleteKey(&cvar, 10));
    EXPECT_FALSE(SequencerManager::DeleteKey(&cvar, 10));
    EXPECT_FALSE(SequencerManager::HasTrack(&cvar));
    cvar.value[0] = 5.0f;
    // The emptied track no longer overrides the parameter, so the freshly written 5.0 comes
    // straight through.
    EXPECT_EQ(SequencerManager::EvaluateTrack(&cvar, 123)[0], 5.0f);

    // Switches of a parameter without keys are refused, not applied to a fresh track.
    SequencerManager::SetTrackActive(&cvar, false);
    // FindTrack still finds the emptied track. Its active flag stays true because the switch was
    // refused.
    EXPECT_TRUE(SequencerManager::FindTrack(&cvar)->active);
}

TEST(KeyframeTrack, SetKeyKeepsFramesOrderedAndReplacesInPlace)
{
    Cvar cvar;
    // Keys are added out of frame order, each capturing value[0] equal to its frame. They must
    // come back sorted as 100, 200, 300.
    for (int frame : {300, 100, 200}) {
        cvar.value[0] = static_cast<float>(frame);
        SequencerManager::SetKey(&cvar, frame);
    }
    const KeyframeTrack* track = SequencerManager::FindTrack(&cvar);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->keys.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(track->keys[i].frame, 100u * (i + 1));
        EXPECT_EQ(track->keys[i].v0, 100.0f * static_cast<float>(i + 1));
    }
    // The defaults of a new track: shown bright, applied, cubic.
    EXPECT_TRUE(track->highlighted);
    EXPECT_TRUE(track->active);
    EXPECT_TRUE(track->interpolated);
    EXPECT_FALSE(track->linear);

    cvar.value[0] = -1.0f;
    cvar.value[1] = 2.0f;
    cvar.value[2] = 3.0f;
    cvar.value[3] = 4.0f;
    // A second SetKey at an existing frame overwrites that key's values in place instead of adding
    // a fourth key.
    SequencerManager::SetKey(&cvar, 200);
    ASSERT_EQ(track->keys.size(), 3u);
    EXPECT_EQ(track->keys[1].frame, 200u);
    EXPECT_EQ(track->keys[1].v0, -1.0f);
    EXPECT_EQ(track->keys[1].v3, 4.0f);
}

TEST(KeyframeTrack, GoesWithItsParameter)
{
    auto cvar = std::make_unique<Cvar>();
    const auto address = reinterpret_cast<uintptr_t>(cvar.get()); // a number: the pointer dies with the parameter
    SequencerManager::SetKey(cvar.get(), 5);
    ASSERT_TRUE(SequencerManager::HasTrack(cvar.get()));
    cvar.reset();
    // A parameter made later at the same address must not inherit the old keys.
    for (const auto& entry : keyframeTracks)
        EXPECT_NE(reinterpret_cast<uintptr_t>(entry.first), address);
}

// Two projects; the first is shown. A keyed parameter in each, plus a keyed one in a sub-branch.
class KeyframeApply : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so the projects exist before the components
    // are added to them. Project 0 is the shown one.
    ScopedProjects projects{{"shown", "hidden"}};
    TestProducer* shown = projects.add<TestProducer>(0, "shownProducer");
    TestConsumer* nested = projects.add<TestConsumer>(0, "nestedConsumer");
    TestProducer* hidden = projects.add<TestProducer>(1, "hiddenProducer");

    // Each of the three parameters gets a zero key at frame 0 and {10, 20, 30, 40} at frame 100,
    // in linear mode. Frame 50 therefore evaluates to {5, 10, 15, 20} and frame 100 to {10, 20,
    // 30, 40}.
    void SetUp() override
    {
        for (Cvar* cvar : {&shown->value, &nested->deep, &hidden->value}) {
            const float a[4] = {0, 0, 0, 0};
            const float b[4] = {10, 20, 30, 40};
            SequencerManager::SetKeyValue(cvar, 0, a);
            SequencerManager::SetKeyValue(cvar, 100, b);
            SequencerManager::SetTrackLinear(cvar, true);
        }
    }
};

TEST_F(KeyframeApply, WritesEveryProjectButNotifiesOnlyTheShownOne)
{
    ScopedExportVariables on(true);
    ResourceManagerStorage* store = currentResources;
    // Apply evaluates each active track at frame 50 and writes the result into its parameter, in
    // the hidden project as well as the shown one.
    SequencerManager::Apply(50);

    EXPECT_EQ(shown->value.value[0], 5.0f);
    EXPECT_EQ(shown->value.value[3], 20.0f);
    EXPECT_EQ(nested->deep.value[0], 5.0f);
    EXPECT_EQ(hidden->value.value[1], 10.0f);
    // The untracked parameter is left alone.
    EXPECT_EQ(shown->mask.value[0], 7.0f);

    // Only components of the shown project are told which parameters changed. The hidden
    // producer's parameter is written, but its list stays empty.
    EXPECT_EQ(shown->changedCvars, std::vector<Cvar*>{&shown->value});
    // The sub-branch has no owner of its own; its component is found above it.
    EXPECT_EQ(nested->changedCvars, std::vector<Cvar*>{&nested->deep});
    EXPECT_TRUE(hidden->changedCvars.empty());

    // Whatever Apply does to the current-project globals while visiting the hidden project, they
    // must point back at the shown project and its resources afterwards.
    EXPECT_EQ(currentProject, projects[0]);
    EXPECT_EQ(currentResources, store);
    EXPECT_EQ(currentComponents, projects[0]->components);
}

// With exportVariables off, Apply leaves every parameter at its prior value, including one the
// test has just overwritten, and notifies nobody.
TEST_F(KeyframeApply, ChangesNothingWhileExportVariablesIsOff)
{
    ScopedExportVariables off(false);
    shown->value.value[0] = -3.0f;
    SequencerManager::Apply(50);
    EXPECT_EQ(shown->value.value[0], -3.0f);
    EXPECT_EQ(hidden->value.value[0], 1.0f);
    EXPECT_TRUE(shown->changedCvars.empty());
    EXPECT_EQ(currentProject, projects[0]);
}

TEST_F(KeyframeApply, InactiveTracksAreSkippedUntilReactivated)
{
    ScopedExportVariables on(true);
    // Deactivating keeps the track but makes Apply skip it. The shown parameter keeps its
    // pre-Apply value while the hidden project's still reaches 10 at frame 100.
    SequencerManager::SetTrackActive(&shown->value, false);
    SequencerManager::Apply(100);
    EXPECT_EQ(shown->value.value[0], 1.0f);
    EXPECT_TRUE(shown->changedCvars.empty());
    EXPECT_EQ(hidden->value.value[0], 10.0f);

    SequencerManager::SetTrackActive(&shown->value, true);
    SequencerManager::Apply(100);
    EXPECT_EQ(shown->value.value[0], 10.0f);
}

// A component that rebuilds its parameters when its "mode" changes, as selectors of shapes and materials do: the
// change handler takes out and destroys a keyed parameter and adds many new ones to the branch.
namespace {
// The component registers "mode" and a heap parameter "old". Changing "mode" removes and destroys
// "old" and registers 64 new parameters on the same branch.
class RebuildingComponent : public projtest::TestComponentBase {
public:
    explicit RebuildingComponent(const std::string& name) : TestComponentBase(0, name)
    {
        beginRegistration();
        CvarTreeRegisterFloat(&mode, "mode", 0.0f, 0.0f, 10.0f);
        CvarTreeRegisterFloat(old.get(), "old", 0.0f, 0.0f, 10.0f);
        endRegistration();
    }
    // Empties the branch's list, whose entries point at this component's members and at parameters
    // it owns, before those members are destroyed.
    ~RebuildingComponent() override { branch_->cvars.clear(); }
    void OnCvarChanged(Cvar* cvar) override
    {
        TestComponentBase::OnCvarChanged(cvar);
        // Passes the change to the base first so changedCvars records it. The rebuild runs only
        // for "mode" and only once, while "old" still exists.
        if (cvar != &mode || !old)
            return;
        auto& list = branch_->cvars;
        // Removes "old" from the branch's list before destroying it, so the list never holds a
        // pointer to a freed parameter.
        list.erase(std::remove(list.begin(), list.end(), old.get()), list.end());
        old.reset();
        // Adds 64 entries to the list a walk over the branch could be iterating at the moment of
        // the change.
        for (int i = 0; i < 64; ++i) {
            added.push_back(std::make_unique<Cvar>());
            CvarTreeRegisterFloat(added.back().get(), "added " + std::to_string(i), 0.0f, 0.0f, 1.0f, CvarScope::Node,
                                  branch_);
        }
    }
    Cvar mode;
    std::unique_ptr<Cvar> old = std::make_unique<Cvar>();
    std::vector<std::unique_ptr<Cvar>> added;
};
} // namespace

// The timeline lists a branch's keyed parameters before applying any: a handler that rebuilds the branch neither
// invalidates the walk nor gets a destroyed parameter written, and the components after it are still applied.
TEST(KeyframeApplyRebuild, HandlerThatRebuildsItsParametersIsSafe)
{
    ScopedProjects projects{{"shown"}};
    auto* rebuilding = projects.add<RebuildingComponent>(0, "rebuilding");
    TestProducer* after = projects.add<TestProducer>(0, "after");
    const float a[4] = {0, 0, 0, 0};
    const float b[4] = {10, 20, 30, 40};
    for (Cvar* cvar : {&rebuilding->mode, rebuilding->old.get(), &after->value}) {
        SequencerManager::SetKeyValue(cvar, 0, a);
        SequencerManager::SetKeyValue(cvar, 100, b);
        SequencerManager::SetTrackLinear(cvar, true);
    }
    ScopedExportVariables on(true);
    // At frame 50, "mode" changes first and triggers the rebuild. "old" is destroyed before its
    // own keyed value would be written.
    SequencerManager::Apply(50);

    EXPECT_EQ(rebuilding->mode.value[0], 5.0f);
    EXPECT_EQ(rebuilding->old, nullptr);
    EXPECT_EQ(rebuilding->added.size(), 64u);
    // Only "mode" is reported. The destroyed "old" was neither written nor notified, yet the
    // component after it still receives 15, half of 30, in channel 2.
    EXPECT_EQ(rebuilding->changedCvars, std::vector<Cvar*>{&rebuilding->mode});
    EXPECT_EQ(after->value.value[2], 15.0f);
    EXPECT_EQ(after->changedCvars, std::vector<Cvar*>{&after->value});
}

// A long track as a load builds it: keys in frame order, then every key replaced and looked up again.
TEST(KeyframeTrack, TwoHundredThousandKeysInsertQuickly)
{
    constexpr int kKeys = 200000;
    Cvar cvar;
    const auto start = std::chrono::steady_clock::now();
    // The first pass appends keys in increasing frame order (0, 3, 6, …) with v0 = i. The second
    // pass replaces every key with v0 = i + 1 without adding any.
    for (int pass = 0; pass < 2; ++pass)
        for (int i = 0; i < kKeys; ++i) {
            const float value[4] = {static_cast<float>(i + pass), 0.0f, 0.0f, 0.0f};
            SequencerManager::SetKeyValue(&cvar, 3 * i, value);
        }
    // Every 97th key is looked up at its own frame: i = 0, 97, …, 199917, which is 2062 lookups,
    // i.e. (200000 + 96) / 97.
    int exact = 0;
    for (int i = 0; i < kKeys; i += 97)
        exact += SequencerManager::EvaluateTrack(&cvar, static_cast<uint32_t>(3 * i))[0] == static_cast<float>(i + 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(seconds, 2.0); // a linear search per key took over ten seconds

    const KeyframeTrack* track = SequencerManager::FindTrack(&cvar);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->keys.size(), static_cast<size_t>(kKeys));
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_EQ(track->keys[i].frame, static_cast<uint32_t>(3 * i));
        ASSERT_EQ(track->keys[i].v0, static_cast<float>(i + 1));
    }
    EXPECT_EQ(exact, (kKeys + 96) / 97); // a key's own frame evaluates to that key
    // Frame 3000 holds key 1000 and is deleted. Frame 3001 holds no key, so the second delete
    // returns false.
    EXPECT_TRUE(SequencerManager::DeleteKey(&cvar, 3 * 1000));
    EXPECT_FALSE(SequencerManager::DeleteKey(&cvar, 3 * 1000 + 1));
    EXPECT_EQ(track->keys.size(), static_cast<size_t>(kKeys - 1));
    // After the deletion, index 1000 holds the former key 1001, at frame 3003.
    EXPECT_EQ(track->keys[1000].frame, 3u * 1001u);
}
