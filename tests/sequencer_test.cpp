/*
 * Tests that save and reload the timeline file and check its bytes, the rows, labels and heights
 * listed for each project and component, and the music start-up and seek. The `SequencerFiles`
 * tests first fill or hand-write a per-project `sequencer.json` under a scratch asset folder. They
 * load it with the owning project current, then check the global timeline, the rows and the
 * keyframe tracks. Each test leaves the process as it found it. `ScopedTimeline` swaps out the
 * global `sequencer` and `audioTrackName`, and `forgetTracks` drops tracks from the global
 * `keyframeTracks` map. The audio story runs in a child process because the music channel is
 * opened once per process.
 */
#include "project/sequencer.h"

#include "project/cvars.h"
#include "project/music_device.h"

#include "project_test_util.h"
#include "test_helpers.h"
#include "timeline_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

using nlohmann::json;
using timelinetest::ConsoleLog;
using projtest::TestConsumer;
using projtest::TestProducer;
using testutil::readFile;
using testutil::TempDir;
using testutil::writeFile;
using timelinetest::ScopedBasePath;
using timelinetest::ScopedProjects;

namespace {

// A fresh timeline for one test; the process's timeline and music name come back afterwards.
class ScopedTimeline {
public:
    // Nulling the global makes each test start with no timeline, whatever an earlier test or the
    // program left behind.
    ScopedTimeline() : saved_(sequencer), savedTrack_(audioTrackName) { sequencer = nullptr; }
    // Deletes only the timeline made during the test, then puts back the saved pointer and music
    // name.
    ~ScopedTimeline()
    {
        delete sequencer;
        sequencer = saved_;
        audioTrackName = savedTrack_;
    }
    // Forgets the timeline (as a new process would), keeping the files.
    void restart()
    {
        // Clearing the music name as well as the timeline means a later load must restore both for
        // the test to pass.
        delete sequencer;
        sequencer = nullptr;
        audioTrackName.clear();
    }

private:
    // The timeline that was global before this scope began.
    Sequence* saved_;
    std::string savedTrack_;
};

// Tracks live in the global `keyframeTracks` map keyed by variable address, so a test must erase
// its own. Otherwise keys would outlive the components that own them.
void forgetTracks(std::initializer_list<Cvar*> cvars)
{
    // Erasing an address that has no track does nothing, so callers may list variables that were
    // never keyed.
    for (Cvar* cvar : cvars)
        keyframeTracks.erase(cvar);
}

// Three projects under a scratch asset folder; "b" is current. Components with fixed uuids in "b".
class SequencerFiles : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the folder outlives the base path,
    // which outlives the timeline and the projects.
    TempDir dir{"sequencer"};
    ScopedBasePath base{dir.str()};
    ScopedTimeline timeline;
    ScopedProjects projects{{"a", "b", "c"}};
    // All three components are added to the project at index 1, "b", the one `SetUp` makes
    // current.
    TestProducer* producer = projects.add<TestProducer>(1, "producer");
    TestConsumer* consumer = projects.add<TestConsumer>(1, "consumer");
    TestProducer* quiet = projects.add<TestProducer>(1, "quiet");

    // Each project needs its folder before a save can write its `sequencer.json`.
    void SetUp() override
    {
        projSetCurrent(projects[1]);
        for (const char* name : {"a", "b", "c"})
            std::filesystem::create_directories(dir.str() + "projects/" + name);
        // Fixed uuids make the written file the same on every run. They also let hand-written
        // files refer to the producer as 4096 (0x1000), its `value` as 4097 and its `mask` as
        // 4098.
        producer->uuid = 0x1000;
        producer->value.uuid = 0x1001;
        producer->mask.uuid = 0x1002;
        consumer->uuid = 0x2000;
        consumer->amount.uuid = 0x2001;
        consumer->deep.uuid = 0x2002;
        quiet->uuid = 0x3000;
    }
    // Only the variables a test may key are listed; `quiet` has none.
    void TearDown() override { forgetTracks({&producer->value, &producer->mask, &consumer->amount, &consumer->deep}); }

    // An absolute path, used for reading and writing the file directly.
    std::string file(const std::string& project) const { return dir.str() + "projects/" + project + "/sequencer.json"; }
    // Loads with the file's own project current and then makes "b" current again, so every test
    // goes on from the same state.
    bool load(const std::string& project)
    {
        // Maps the three names to indexes 0, 1 and 2; any name other than "a" or "b" gives "c".
        projSetCurrent(projects[project == "a" ? 0 : project == "b" ? 1 : 2]);
        // The path is relative, so it resolves against the scratch folder set by `base`.
        const bool ok = SequencerManager::Load("projects/" + project + "/sequencer.json");
        projSetCurrent(projects[1]);
        return ok;
    }
    // Saves from project "b", which `load` always leaves current.
    bool save() { return SequencerManager::Save(file("b")); }

    // A timeline with everything the file holds set to something other than its default.
    void fillTimeline()
    {
        // Builds on a fresh timeline; the global is null here because `ScopedTimeline` cleared it.
        sequencer = new Sequence();
        sequencer->frameCount = 18000;
        sequencer->currentFrame = 1234;
        sequencer->loopStart = 500;
        sequencer->loopEnd = 1500;
        audioTrackName = "music/track.ogg";
        // The project rows lie back to back: 0–1000, 1000–2000 and 2000–3000.
        for (int i = 0; i < 3; ++i) {
            SequenceItem& row = sequencer->GetOrAddProjectItem(projects[i]);
            row.start = 1000 * i;
            row.end = 1000 * (i + 1);
        }
        // The producer's own row, 10–20, is distinct from the project rows.
        SequenceItem& row = sequencer->GetOrAddComponentItem(producer);
        row.start = 10;
        row.end = 20;
        const float a[4] = {0.25f, 1.5f, -2.0f, 0.1f};
        const float b[4] = {1.0f, 2.0f, 3.0f, 4.0f};
        // Two keys at frames 100 and 300. The second one's v1 of 2.0 differs from the first's 1.5,
        // which the reload checks.
        SequencerManager::SetKeyValue(&producer->value, 100, a);
        SequencerManager::SetKeyValue(&producer->value, 300, b);
        // These flags are the opposite of their defaults, so a reload that dropped them would
        // show.
        SequencerManager::SetTrackActive(&producer->value, false);
        SequencerManager::SetTrackLinear(&producer->value, true);
        SequencerManager::SetKeyValue(&consumer->deep, 7, b);
        SequencerManager::SetTrackInterpolated(&consumer->deep, false);
    }
};

} // namespace

// Saves, reloads as a new process would, and saves again; the second file must match the first
// byte for byte.
TEST_F(SequencerFiles, RoundTripRestoresEverythingAndRewritesTheSameBytes)
{
    // Gives "a" a file of its own, since saving "b" also writes the shared sections into the other
    // projects' files.
    writeFile(file("a"), "{}");
    fillTimeline();
    ASSERT_TRUE(save());
    const std::string first = readFile(file("b"));
    ASSERT_FALSE(first.empty());
    // The file must not end in a newline; the byte comparison at the end relies on the same ending
    // each time.
    EXPECT_NE(first.back(), '\n');

    const json doc = json::parse(first);
    EXPECT_EQ(doc["global"]["frame_start"], 0);
    EXPECT_EQ(doc["global"]["audio_track_name"], "music/track.ogg");
    ASSERT_EQ(doc["projects"].size(), 3u);
    EXPECT_EQ(doc["projects"][2]["name"], "c");
    // One entry per component of "b", including the one without keys.
    ASSERT_EQ(doc["components"].size(), 3u);
    // A component without keys is written with its row only.
    EXPECT_FALSE(doc["components"][2].contains("cvars"));
    EXPECT_EQ(doc["components"][2]["frame_end"], 300);
    EXPECT_EQ(doc["components"][0]["cvars"][0]["keyframes"][0]["v0"], 0.25);

    // Dropping both the timeline and the tracks means everything checked below must come from the
    // file.
    timeline.restart();
    forgetTracks({&producer->value, &consumer->deep});
    ASSERT_TRUE(load("b"));
    EXPECT_EQ(sequencer->frameCount, 18000);
    EXPECT_EQ(sequencer->currentFrame, 1234);
    EXPECT_EQ(sequencer->loopStart, 500);
    EXPECT_EQ(sequencer->loopEnd, 1500);
    EXPECT_FALSE(sequencer->loop);
    EXPECT_EQ(audioTrackName, "music/track.ogg");
    EXPECT_EQ(sequencer->GetProjectItem(projects[2]).start, 2000);
    EXPECT_EQ(sequencer->GetProjectItem(projects[2]).end, 3000);
    EXPECT_EQ(sequencer->GetOrAddComponentItem(producer).start, 10);
    const KeyframeTrack* track = SequencerManager::FindTrack(&producer->value);
    ASSERT_NE(track, nullptr);
    ASSERT_EQ(track->keys.size(), 2u);
    EXPECT_EQ(track->keys[0].v1, 1.5f);
    EXPECT_EQ(track->keys[1].frame, 300u);
    EXPECT_FALSE(track->active);
    EXPECT_TRUE(track->linear);
    const KeyframeTrack* deep = SequencerManager::FindTrack(&consumer->deep);
    ASSERT_NE(deep, nullptr);
    EXPECT_FALSE(deep->interpolated);
    // `mask` was never keyed, so the reload must not create an empty track for it.
    EXPECT_FALSE(SequencerManager::HasTrack(&producer->mask));

    // The reloaded state is written again and must give exactly the first file's bytes.
    ASSERT_TRUE(save());
    EXPECT_EQ(readFile(file("b")), first);
}

// Checks that the "global" and "projects" sections are copied to every project's file on save. The
// "components" section stays per file.
TEST_F(SequencerFiles, SavingOneProjectKeepsTheSharedSectionsAlikeInAll)
{
    // Older copies of the shared sections in the other files, with components of their own.
    writeFile(file("a"), R"({"global": {"frame_end": 300, "frame_current": 0, "loop_start": 0, "loop_end": 0,
        "audio_track_name": "old.ogg"}, "projects": [{"name": "a", "frame_start": 0, "frame_end": 300}],
        "components": [{"uuid": 77, "frame_start": 0, "frame_end": 300}]})");
    // "c" holds only an outdated "global" section and no "projects" or "components".
    writeFile(file("c"), R"({"global": {"frame_end": 300, "audio_track_name": "old.ogg"}})");
    fillTimeline();
    ASSERT_TRUE(save());

    // After the save, both other files must carry the same shared sections as "b".
    const json saved = json::parse(readFile(file("b")));
    for (const char* other : {"a", "c"}) {
        const json doc = json::parse(readFile(file(other)));
        EXPECT_EQ(doc["global"], saved["global"]) << other;
        EXPECT_EQ(doc["projects"], saved["projects"]) << other;
    }
    // The save leaves "a"'s components untouched, including uuid 77, which belongs to no project
    // here.
    EXPECT_EQ(json::parse(readFile(file("a")))["components"][0]["uuid"], 77);

    // A start-up reads every file in project order; the last one no longer undoes the edit.
    timeline.restart();
    // Captures the console for the unknown-uuid line while all three files are loaded in order.
    ConsoleLog log;
    for (const char* name : {"a", "b", "c"})
        ASSERT_TRUE(load(name));
    EXPECT_EQ(sequencer->frameCount, 18000);
    EXPECT_EQ(audioTrackName, "music/track.ogg");
    // The row for "a" ends at 1000 as `fillTimeline` set it, not at the 300 from "a"'s old file.
    EXPECT_EQ(sequencer->GetProjectItem(projects[0]).end, 1000);
    // "a" keeps its own components section; uuid 77 matches nothing there.
    EXPECT_EQ(log.count("No component with UUID 77 found"), 1);
}

// Entries that refer to no known project, component or variable are logged, skipped while loading
// and still written out again on save.
TEST_F(SequencerFiles, EntriesMatchingNothingAreReportedAndKept)
{
    // uuid 4096 is the producer, so its row applies, but its variable 48879 matches neither
    // `value` (4097) nor `mask` (4098). Component 999 matches nothing.
    writeFile(file("b"), R"({"projects": [{"name": "nowhere", "frame_start": 5, "frame_end": 6}],
        "components": [
          {"uuid": 4096, "frame_start": 1, "frame_end": 2,
           "cvars": [{"uuid": 48879, "active": true, "interpolated": true, "linear": false,
                      "keyframes": [{"frame": 3, "v0": 1.0, "v1": 0.0, "v2": 0.0, "v3": 0.0}]}]},
          {"uuid": 999, "frame_start": 0, "frame_end": 300}]})");
    ConsoleLog log;
    ASSERT_TRUE(load("b"));
    const std::string console = log.text();

    // The line names the unmatched variable and the file it came from.
    EXPECT_EQ(log.count("Variable with UUID <beef> not found, in <" + file("b") + ">"), 1) << console;
    // For a missing variable, the log then lists the component's known variables with their
    // decimal uuids.
    EXPECT_NE(console.find("<value> : 4097\n"), std::string::npos);
    EXPECT_NE(console.find("<mask> : 4098\n"), std::string::npos);
    EXPECT_EQ(log.count("No component with UUID 999 found, in <" + file("b") + ">"), 1);
    // A file without "global" leaves the timeline as it was.
    EXPECT_EQ(sequencer->frameCount, 300);
    // The producer's row still takes 1–2 from the file although its variable entry was skipped.
    EXPECT_EQ(sequencer->GetOrAddComponentItem(producer).end, 2);
    // No track is made for the producer's `value`, because the key belongs to an unmatched uuid.
    EXPECT_FALSE(SequencerManager::HasTrack(&producer->value));

    // Their classes or parameters may come later: the entries survive a save.
    ASSERT_TRUE(save());
    // Component 999 and the unmatched variable under 4096 must both appear in the saved file.
    const json doc = json::parse(readFile(file("b")));
    bool keptComponent = false;
    for (const json& c : doc["components"]) {
        keptComponent = keptComponent || c["uuid"] == 999;
        if (c["uuid"] == 4096) {
            EXPECT_EQ(c["cvars"][0]["uuid"], 48879);
        }
    }
    EXPECT_TRUE(keptComponent);
}

// A destroyed project's kept entries and rows must not pass to a project made later at its address.
TEST_F(SequencerFiles, AForgottenProjectLeavesNothingBehind)
{
    // Both components are kept for "b"; 999 matches nothing, and 4096 gets a row.
    writeFile(file("b"), R"({"projects": [{"name": "b", "frame_start": 5, "frame_end": 6}],
        "components": [{"uuid": 999, "frame_start": 0, "frame_end": 300},
                       {"uuid": 4096, "frame_start": 1, "frame_end": 2}]})");
    ASSERT_TRUE(load("b"));
    // Rebuilding lists the rows so the check below can see "b" among `items`.
    sequencer->RebuildItems();
    ASSERT_TRUE(sequencer->projectItems.count(projects[1]));

    // Forgetting the project drops its project row, its components' rows, its entries in `items`
    // and the unmatched entries kept for it.
    SequencerManager::ForgetProject(projects[1]);
    EXPECT_FALSE(sequencer->projectItems.count(projects[1]));
    EXPECT_FALSE(sequencer->componentItems.count(producer));
    // No listed row may still point at the forgotten project or its component.
    for (const SequenceItem* item : sequencer->items)
        EXPECT_TRUE(item->project != projects[1] && item->component != producer);

    // The kept entry for 999 went with the project, so the save no longer writes it.
    ASSERT_TRUE(save());
    const json doc = json::parse(readFile(file("b")));
    for (const json& c : doc["components"])
        EXPECT_NE(c["uuid"], 999);
}

TEST_F(SequencerFiles, MalformedFilesChangeNothingAndAreNeverOverwritten)
{
    // Each case pairs a bad file with a fragment of the expected error. The cases cover a wrong
    // type in each section, a negative uuid, truncated JSON and a non-object root.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"global": {"audio_track_name": 5, "frame_end": 100}})", "global.audio_track_name must be a string"},
        {R"({"projects": [{"name": "a", "frame_start": "0", "frame_end": 1}]})", "projects[0].frame_start"},
        {R"({"components": [{"uuid": 4096, "frame_start": 0, "frame_end": 1,
             "cvars": [{"uuid": 4097, "active": 1}]}]})", "cvars[0].active must be a boolean"},
        {R"({"components": [{"uuid": -4, "frame_start": 0, "frame_end": 1}]})", "uuid must be an unsigned"},
        {R"({"global": {"frame_end": 100}, )", "Failed to parse"},
        {R"([1, 2])", "root must be an object"},
    };
    for (const auto& [text, message] : cases) {
        // Each case starts from no timeline, so the check that `frameCount` is still 300 shows
        // nothing from the bad file was applied.
        timeline.restart();
        writeFile(file("b"), text);
        ConsoleLog log;
        EXPECT_FALSE(load("b")) << text;
        EXPECT_TRUE(log.contains(message)) << text << "\n" << log.text();
        // 300 is the frame count of a new timeline, so the failed load created one but applied
        // nothing.
        EXPECT_EQ(sequencer->frameCount, 300) << text;
        EXPECT_FALSE(SequencerManager::HasTrack(&producer->value)) << text;

        // After a failed load, saving is refused and the file keeps exactly the text written
        // above.
        EXPECT_FALSE(save()) << text;
        EXPECT_EQ(readFile(file("b")), text);
    }
    // Mended by hand, the file loads and saves again.
    writeFile(file("b"), "{}");
    EXPECT_TRUE(load("b"));
    EXPECT_TRUE(save());
}

TEST_F(SequencerFiles, MissingFileAndFailedSave)
{
    // At least one of the failed load and the failed save logs "Failed to open".
    ConsoleLog log;
    // A missing file fails the load but still leaves a new timeline with its default frame count.
    EXPECT_FALSE(load("b"));
    ASSERT_NE(sequencer, nullptr);
    EXPECT_EQ(sequencer->frameCount, 300);
    // The folder does not exist, so the file cannot be opened for writing.
    EXPECT_FALSE(SequencerManager::Save(dir.str() + "no/such/folder/sequencer.json"));
    EXPECT_TRUE(log.contains("Failed to open"));
}

TEST(SequenceRows, RebuildListsTheShownProjectsAnimatedComponents)
{
    // Five components are added to project "two", and only `c3` gets keys.
    ScopedTimeline timeline;
    sequencer = new Sequence();
    ScopedProjects projects{{"one", "two", "three"}};
    std::vector<TestProducer*> components;
    for (int i = 0; i < 5; ++i)
        components.push_back(projects.add<TestProducer>(1, "c" + std::to_string(i)));
    // Component rows are listed under a project only when it is current and the component has
    // keyed variables.
    projSetCurrent(projects[1]);
    SequencerManager::SetKey(&components[3]->value, 0);
    SequencerManager::SetKey(&components[3]->mask, 0);

    // Expected order: "one", "two", then `c3` under its project, then "three". Labels are "[NN]
    // name" with the row index padded to two digits.
    sequencer->RebuildItems();
    ASSERT_EQ(sequencer->GetItemCount(), 4);
    EXPECT_STREQ(sequencer->GetItemLabel(0), "[00] one");
    EXPECT_STREQ(sequencer->GetItemLabel(1), "[01] two");
    EXPECT_STREQ(sequencer->GetItemLabel(2), "[02] c3");
    EXPECT_STREQ(sequencer->GetItemLabel(3), "[03] three");
    EXPECT_EQ(sequencer->items[2]->project, projects[1]);

    // A project row measures 15. The `c3` row, with two keyed variables, measures 30, and a
    // double-click folds it to 0.
    EXPECT_EQ(sequencer->GetCustomHeight(1), 15u);
    EXPECT_EQ(sequencer->GetCustomHeight(2), 30u);
    sequencer->DoubleClick(2);
    EXPECT_EQ(sequencer->GetCustomHeight(2), 0u);

    // A component row takes its project's range.
    sequencer->GetProjectItem(projects[1]).start = 40;
    int* start = nullptr;
    int* end = nullptr;
    int type = -1;
    // The component row's range is read from its project's row, so moving the project start to 40
    // shows through.
    sequencer->Get(2, &start, &end, &type, nullptr);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(*start, 40);
    EXPECT_EQ(type, TestProducer::kRow);
    // Rows out of range in either direction must be handled without touching memory.
    sequencer->Get(99, &start, nullptr, nullptr, nullptr); // out of range: nothing, no crash
    EXPECT_STREQ(sequencer->GetItemLabel(-1), "[-1] ");

    for (TestProducer* c : components)
        forgetTracks({&c->value, &c->mask});
}

TEST(SequenceRows, LabelsAreBoundedAndUnknownProjectsGetADefaultRow)
{
    ScopedTimeline timeline;
    sequencer = new Sequence();
    // Twelve filler projects push "room" to index 12, past a single digit, and the 600-character
    // name to index 13.
    std::vector<std::string> names(12, "p");
    names.push_back("room");
    names.push_back(std::string(600, 'x'));
    ScopedProjects projects{names};
    sequencer->RebuildItems();
    EXPECT_STREQ(sequencer->GetItemLabel(12), "[12] room");
    // A label is cut to 511 characters whatever the length of the name.
    EXPECT_EQ(std::strlen(sequencer->GetItemLabel(13)), 511u);

    // A project the timeline has never seen gets a default row of 0–300 that points back at it.
    Project stranger;
    const SequenceItem& row = sequencer->GetProjectItem(&stranger);
    EXPECT_EQ(row.start, 0);
    EXPECT_EQ(row.end, 300);
    EXPECT_EQ(row.project, &stranger);
}

namespace {

// Writes a 16-bit stereo WAV at 44100 Hz, `seconds` long and rounded down to whole seconds.
bool writeTone(const std::string& path, double seconds)
{
    SF_INFO info{};
    info.samplerate = 44100;
    info.channels = 2;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file)
        return false;
    // One second of interleaved samples; `i / 2` gives the left and right channels of a frame the
    // same value.
    std::vector<short> block(44100 * 2);
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<short>(1000.0 * std::sin(static_cast<double>(i / 2) * 0.0627));
    // 130 writes give a 130 s file, long enough for the seek to 123.45 s below.
    for (int s = 0; s < static_cast<int>(seconds); ++s)
        sf_writef_short(file, block.data(), 44100);
    return sf_close(file) == 0;
}

void startOpensTheTrackOnceAndSeeksByFrame()
{
    // SDL's dummy audio driver lets the music play with no sound device.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    TempDir dir("sequencer_audio");
    ScopedBasePath base(dir.str());
    ScopedTimeline timeline;
    std::filesystem::create_directories(dir.str() + "music");
    ASSERT_TRUE(writeTone(dir.str() + "music/tone.wav", 130.0));
    // A channel of 0 means no music has been opened yet in this process.
    ASSERT_EQ(musicChannel, 0u) << "another test opened the music";

    // No name: nothing plays, nothing dies, positions read 0.
    SequencerManager::StartAudio();
    // With no track name, start-up leaves audio unavailable, positions read 0 and seeks fail.
    EXPECT_FALSE(audioAvailable);
    EXPECT_EQ(SequencerManager::GetMusicPosition(), 0.0);
    EXPECT_FALSE(SequencerManager::SeekToFrame(100));

    // Setting paused beforehand shows that starting the music also clears the pause flag.
    audioTrackName = "music/tone.wav";
    audioPaused = true;
    SequencerManager::StartAudio();
    ASSERT_TRUE(audioAvailable);
    // Kept to show that a second start reuses this channel.
    const uint32_t channel = musicChannel;
    EXPECT_FALSE(audioPaused);

    // The position follows the clock.
    const auto t0 = std::chrono::steady_clock::now();
    // Polls for up to five seconds until playback passes 0.2 s, so a slow machine does not fail
    // the test.
    while (SequencerManager::GetMusicPosition() < 0.2 &&
           std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GE(SequencerManager::GetMusicPosition(), 0.2);

    // Paused, a seek to frame 12345 lands on 123.45 s within one sample and stays there.
    SequencerManager::SetAudioPaused(true);
    // No timeline exists yet, so this seek uses a rate of 100 frames a second: 12345 frames →
    // 123.45 s.
    ASSERT_TRUE(SequencerManager::SeekToFrame(12345));
    EXPECT_NEAR(SequencerManager::GetMusicPosition(), 123.45, 1.0 / 44100.0);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NEAR(SequencerManager::GetMusicPosition(), 123.45, 1.0 / 44100.0);

    // "Start" again: the library initialises again without harm, the same stream plays on from there.
    audioTrackName = "music/other.wav";
    // The new name is not opened: the same channel plays on from 123.45 s, and the 100 ms wait
    // keeps it below 125 s.
    SequencerManager::StartAudio();
    EXPECT_EQ(musicChannel, channel);
    EXPECT_FALSE(audioPaused);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GE(SequencerManager::GetMusicPosition(), 123.45);
    EXPECT_LT(SequencerManager::GetMusicPosition(), 125.0);
    SequencerManager::SetAudioPaused(true);

    // At 48 frames a second a frame is 918.75 samples: the seek lands on the nearest sample, not the one before.
    sequencer = new Sequence();
    sequencer->framesPerSecond = 48;
    ASSERT_TRUE(SequencerManager::SeekToFrame(1));
    // Frame 1 is 918.75 samples, which rounds up to 919 rather than down to 918.
    EXPECT_DOUBLE_EQ(SequencerManager::GetMusicPosition(), 919.0 / 44100.0);
    // Frame 3 is 2756.25 samples, which rounds down to 2756.
    ASSERT_TRUE(SequencerManager::SeekToFrame(3)); // 2756.25 samples
    EXPECT_DOUBLE_EQ(SequencerManager::GetMusicPosition(), 2756.0 / 44100.0);
}

} // namespace

// The music channel is opened at most once per process and its position would outlive the test: the whole
// start-up story is one test, in a process of its own.
TEST(SequencerAudioDeathTest, StartOpensTheTrackOnceAndSeeksByFrame)
{
    // The body runs in a child process and exits with 1 if any expectation failed, so only a clean
    // run gives exit code 0.
    EXPECT_EXIT(
        {
            startOpensTheTrackOnceAndSeeksByFrame();
            std::exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
}

TEST(SequencerAudioDeathTest, DieExitsWithCode10)
{
    // `die` must end the process with exit code 10.
    EXPECT_EXIT(die(), testing::ExitedWithCode(10), "");
}

TEST(SequencerShipped, EveryProjectNamesTheTrackAndSavesBackUnchanged)
{
    // The source tree's assets hold each project's `sequencer.json`; only copies of them are
    // written.
    const std::string assets = std::string(ENGINE_SOURCE_DIR) + "assets/";
    const std::vector<std::string> names = {"instancing", "abstract_1", "room", "walk_particles", "room_rt"};
    // A copy: saving touches every project's file.
    TempDir dir("sequencer_shipped");
    // `writeFile` is given nested paths that do not exist yet in the scratch folder.
    for (const std::string& name : names)
        writeFile(dir.path() / "projects" / name / "sequencer.json",
                  readFile(assets + "projects/" + name + "/sequencer.json"));
    ScopedBasePath base(dir.str());
    ScopedTimeline timeline;
    ScopedProjects projects{names};
    // Each file is loaded with its own project current, and each names the same music track.
    for (size_t i = 0; i < names.size(); ++i) {
        projSetCurrent(projects[i]);
        ASSERT_TRUE(SequencerManager::Load("projects/" + names[i] + "/sequencer.json")) << names[i];
        EXPECT_EQ(audioTrackName, "music/demo_track.ogg");
    }
    EXPECT_TRUE(std::filesystem::exists(assets + audioTrackName)); // made at build time
    // The rows cover the whole timeline, back to back.
    std::vector<std::pair<int, int>> rows;
    for (size_t i = 0; i < names.size(); ++i)
        rows.push_back({sequencer->GetProjectItem(projects[i]).start, sequencer->GetProjectItem(projects[i]).end});
    // Sorting by start lets the loop check that each row starts where the previous one ended,
    // beginning at 0.
    std::sort(rows.begin(), rows.end());
    int end = 0;
    for (const auto& [start, rowEnd] : rows) {
        EXPECT_EQ(start, end);
        end = rowEnd;
    }
    // The last row must end at the timeline's frame count, so the rows cover it with no gap.
    EXPECT_EQ(end, sequencer->frameCount);

    // Saves from "room", which also rewrites the shared sections in every other project's file.
    projSetCurrent(projects[2]);
    // Every one of the five files must come out byte for byte the same as its shipped original.
    ASSERT_TRUE(SequencerManager::Save(dir.str() + "projects/room/sequencer.json"));
    for (const std::string& name : names)
        EXPECT_EQ(readFile(dir.path() / "projects" / name / "sequencer.json"),
                  readFile(assets + "projects/" + name + "/sequencer.json"))
            << name;
}

// A key value beyond float range is clamped with a line naming the file; what is saved loads and saves again to the
// same bytes.
TEST_F(SequencerFiles, KeyValuesBeyondFloatRangeAreClampedWithALine)
{
    // 1e39 is just past the largest float, and ±1e308 test both signs far beyond it.
    for (const std::string value : {"1e308", "-1e308", "1e39"}) {
        SCOPED_TRACE(value);
        writeFile(file("b"), R"({"components": [{"uuid": 4096, "frame_start": 1, "frame_end": 2,
            "cvars": [{"uuid": 4097, "keyframes": [{"frame": 3, "v0": )" + value +
                                 R"(, "v1": 0.0, "v2": 0.0, "v3": 0.0}]}]}]})");
        ConsoleLog log;
        ASSERT_TRUE(load("b"));
        // The line shows the number as the JSON library prints it after parsing, which is not
        // always the spelling in the file.
        EXPECT_EQ(log.count("projects/b/sequencer.json>: " + json::parse(value).dump() +
                            " is beyond the range of a float"),
                  1);
        ASSERT_TRUE(save());
        const std::string saved = readFile(file("b"));
        // The clamped value is saved as the largest finite float, with the sign kept.
        EXPECT_EQ(std::fabs(json::parse(saved)["components"][0]["cvars"][0]["keyframes"][0]["v0"].get<double>()),
                  static_cast<double>(std::numeric_limits<float>::max()));
        // Forgetting the timeline and the track makes the second load read the clamped value from
        // the file; saving it again must give the same bytes.
        timeline.restart();
        forgetTracks({&producer->value});
        ASSERT_TRUE(load("b"));
        ASSERT_TRUE(save());
        EXPECT_EQ(readFile(file("b")), saved);
        forgetTracks({&producer->value});
    }
}
