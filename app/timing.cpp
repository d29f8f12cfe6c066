/*
 * Keeps the engine's clocks and timings: a pausable play clock over a replaceable seconds source,
 * a stop flag, hashed CPU timer nodes that collect sample statistics, and per-scope rings of GPU
 * timestamp queries. During a frame, ScopedGpuTimer records opening and closing timestamps into
 * gpuTimerFrameRecords. timerCollectGpuResults reads the ring slot written kGpuTimerSlots - 1
 * frames earlier and turns each pair into a duration and an average. It works on the current
 * frame's records, so it belongs before timerGpuAdvanceFrame, which clears them and moves the
 * write slot.
 */
#include "app/timing.h"

#include "app/log.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <glbinding/gl/gl.h>
#include <memory>
#include <new>

using namespace gl;

// ---- Play clock ----

PlayClock playClock;

namespace {
// Its sig_atomic_t type lets a signal handler set it between the main code's reads.
volatile std::sig_atomic_t stopRequested = 0;
}

void timerRequestStop()
{
    stopRequested = 1;
}

bool timerStopRequested()
{
    return stopRequested != 0;
}

void timerClearStopRequest()
{
    stopRequested = 0;
}

namespace {

double steadyClockSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// timerSetClockSource(nullptr) restores this source.
TimerClockSource clockSource = steadyClockSeconds;

} // namespace

void timerSetClockSource(TimerClockSource source)
{
    clockSource = source ? source : steadyClockSeconds;
}

double timerReading()
{
    return clockSource();
}

// The first call pins the start and returns 0. While paused, the time stays at the last reading
// taken before the pause. scale multiplies the elapsed seconds.
float timerGetTime(float scale)
{
    double t;
    if (playClock.paused) {
        t = playClock.lastReading;
    } else {
        t = timerReading();
        playClock.lastReading = t;
    }
    if (!playClock.started) {
        playClock.start = t;
        playClock.started = true;
        return 0.0f;
    }
    // The difference is taken in double precision: readings are large numbers of seconds.
    return static_cast<float>(t - playClock.start) * scale;
}

// Elapsed time counts from 0 again from now; the pause state is left as it is.
void timerRestartClock()
{
    playClock.start = timerReading();
    playClock.started = true;
}

void timerPauseClock()
{
    if (playClock.paused)
        return;
    playClock.pauseStart = timerReading();
    playClock.paused = true;
}

// Shifts the start by the pause's length. With start 100, a pause at 105 and a resume at 112,
// start becomes 107, and a reading of 112 yields 5.
void timerResumeClock()
{
    if (!playClock.paused)
        return;
    playClock.paused = false;
    playClock.start += timerReading() - playClock.pauseStart;
}

// ---- CPU timer nodes ----

namespace {

// One link in a bucket's chain; each entry owns its node and the rest of the chain.
struct TimerNodeEntry {
    std::string name;
    std::unique_ptr<TimerNode> node;
    std::unique_ptr<TimerNodeEntry> next;
};

// kTimerNodeBuckets chain heads, empty until timerCreateNodeTable allocates them.
std::unique_ptr<std::unique_ptr<TimerNodeEntry>[]> timerNodeTable;

TimerNodeEntry* findEntry(const char* name)
{
    if (!timerNodeTable)
        return nullptr;
    for (TimerNodeEntry* entry = timerNodeTable[timerNodeBucket(name)].get(); entry; entry = entry->next.get()) {
        if (entry->name == name)
            return entry;
    }
    return nullptr;
}

} // namespace

// Multiplies by 33 and xors in each byte, then masks. The mask is a full index range only when
// kTimerNodeBuckets is a power of two. For "a", h is 5381 * 33 ^ 97 = 177604 before masking.
uint32_t timerNodeBucket(const char* name)
{
    uint32_t h = 5381;
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(name); *c; ++c)
        h = (h * 33) ^ *c;
    return h & (kTimerNodeBuckets - 1);
}

// Every lookup and creation in this file uses this one path.
const char* timerNodePath()
{
    return "frame";
}

void timerCreateNodeTable()
{
    if (!timerNodeTable)
        timerNodeTable = std::make_unique<std::unique_ptr<TimerNodeEntry>[]>(kTimerNodeBuckets);
}

TimerNode* timerFindNode()
{
    TimerNodeEntry* entry = findEntry(timerNodePath());
    return entry ? entry->node.get() : nullptr;
}

// Returns nullptr if the node already exists or allocation fails. An entry without a node is
// filled in place; a new entry goes to the head of its bucket.
TimerNode* timerCreateNode()
{
    timerCreateNodeTable();
    const char* path = timerNodePath();
    TimerNodeEntry* entry = findEntry(path);
    if (entry && entry->node) {
        LOG_ERROR("Timer node already created:%s (%s)", entry->name.c_str(), path);
        return nullptr;
    }
    auto node = std::unique_ptr<TimerNode>(new (std::nothrow) TimerNode());
    if (!node)
        return nullptr;
    node->name = path;
    node->start = timerReading();
    TimerNode* result = node.get();
    if (entry) {
        entry->node = std::move(node);
    } else {
        auto added = std::make_unique<TimerNodeEntry>();
        added->name = path;
        added->node = std::move(node);
        std::unique_ptr<TimerNodeEntry>& head = timerNodeTable[timerNodeBucket(path)];
        added->next = std::move(head);
        head = std::move(added);
    }
    LOG_INFO("Created %s", path);
    return result;
}

void timernodeAddValue(TimerNode* node, float seconds)
{
    if (!node)
        return;
    const size_t capacity = node->values.size();
    // Wraps at kTimerNodeMaxValues: the sample taken when count equals that bound lands in slot 0,
    // over the oldest.
    const size_t slot = static_cast<size_t>(node->count) % kTimerNodeMaxValues;
    if (slot >= capacity) {
        // Grow in steps; once the bound is reached the table is a ring of the most recent values.
        try {
            node->values.resize(capacity + kTimerNodeGrowth);
        } catch (const std::bad_alloc&) {
            LOG_ERROR("Not enough memory for new entries table: %s", node->name.c_str());
            return;
        }
    }
    node->values[slot] = seconds;
    if (node->count == 0) {
        node->min = seconds;
        node->max = seconds;
    } else {
        node->min = std::min(node->min, seconds);
        node->max = std::max(node->max, seconds);
    }
    ++node->count;
    // The first kTimerNodeWarmupSamples samples count toward min and max but not the average. With
    // a warm-up of 2, the third sample gives an average of itself over one.
    if (node->count > kTimerNodeWarmupSamples) {
        node->sum += seconds;
        node->average = static_cast<float>(node->sum / (node->count - kTimerNodeWarmupSamples));
    }
    node->last = seconds;
}

// Every TimerNode pointer handed out earlier is freed with the table.
void timerResetNodes()
{
    timerNodeTable.reset();
}

// ---- GPU timestamps ----

std::unordered_map<std::string, GpuTimerRecord> gpuTimerRecords;
// This frame's records in issue order; the indices returned by timerGpuTimestamp and stored as
// parents point into it.
std::vector<GpuTimerRecord*> gpuTimerFrameRecords;
// Only its size is read, as the current depth; its entries are empty.
std::deque<std::string> gpuTimerNameStack;
// Advanced together with gpuTimerFrame from 0, so it always equals gpuTimerFrame % kGpuTimerSlots.
int gpuTimerSlot = 0;

namespace {

bool gpuScopesEnabled = true;
// One warning about a full frame table until the timers are reset.
bool gpuTimerOverflowWarned = false;

std::unique_ptr<GpuTimerResult[]> gpuTimerResults;
// Frames advanced since the last reset; the read-back slot was written at gpuTimerFrame - (kGpuTimerSlots - 1).
uint64_t gpuTimerFrame = 0;

GpuTimestampObserver gpuTimestampObserver = nullptr;

} // namespace

void timerSetGpuTimestampObserver(GpuTimestampObserver observer)
{
    gpuTimestampObserver = observer;
}

void timerSetGpuScopesEnabled(bool enabled)
{
    gpuScopesEnabled = enabled;
}

bool timerGpuScopesEnabled()
{
    return gpuScopesEnabled;
}

// Returns parent unchanged when scopes are off or the frame is full. A record is created on the
// first use of its name, with kGpuTimerSlots queries.
int timerGpuTimestamp(const std::string& name, int parent)
{
    if (!gpuScopesEnabled)
        return parent;
    if (gpuTimerFrameRecords.size() >= static_cast<size_t>(kGpuTimerMaxRecords)) {
        if (!gpuTimerOverflowWarned) {
            LOG_WARNING("More than %d GPU timestamps in one frame; the rest are not taken", kGpuTimerMaxRecords);
            gpuTimerOverflowWarned = true;
        }
        return parent;
    }
    auto [it, created] = gpuTimerRecords.try_emplace(name);
    GpuTimerRecord& record = it->second;
    if (created) {
        record.name = name;
        glGenQueries(kGpuTimerSlots, record.queries);
    }
    record.depth = static_cast<int32_t>(gpuTimerNameStack.size());
    record.parent = parent;
    if (gpuTimestampObserver)
        gpuTimestampObserver(record);
    glQueryCounter(record.queries[gpuTimerSlot], GL_TIMESTAMP);
    record.issued[gpuTimerSlot] = true;
    record.issuedFrame[gpuTimerSlot] = gpuTimerFrame;
    gpuTimerFrameRecords.push_back(&record);
    // An opening call, passed -1, gets its own index back; a closing call gets back the opening
    // index it was given.
    return parent == -1 ? static_cast<int>(gpuTimerFrameRecords.size()) - 1 : parent;
}

void timerPushScope()
{
    gpuTimerNameStack.emplace_back();
}

void timerPopScope()
{
    if (!gpuTimerNameStack.empty())
        gpuTimerNameStack.pop_back();
}

// The rows live across calls, so each row keeps its history from frame to frame. Its size matches
// the cap on frame records, so every index n below fits.
GpuTimerResult* timerCollectGpuResults(int* count)
{
    if (!gpuTimerResults)
        gpuTimerResults = std::make_unique<GpuTimerResult[]>(kGpuTimerMaxRecords);
    GpuTimerResult* rows = gpuTimerResults.get();
    const int n = static_cast<int>(gpuTimerFrameRecords.size());
    // With 3 slots, frame 5 writes slot 2 and reads slot 0, which was written at frame 3 = 5 - 2.
    const int readSlot = (gpuTimerSlot + 1) % kGpuTimerSlots;

    for (int i = 0; i < n; ++i) {
        GpuTimerRecord* record = gpuTimerFrameRecords[i];
        GLuint64 value = 0;
        // Reading a query that never received a timestamp is a GL error; such a record reads 0, and so does one
        // whose slot was last written in an earlier round of the ring (its time belongs to another frame).
        const bool current = gpuTimerFrame >= kGpuTimerSlots - 1 &&
                             record->issuedFrame[readSlot] == gpuTimerFrame - (kGpuTimerSlots - 1);
        if (record->issued[readSlot] && current)
            glGetQueryObjectui64v(record->queries[readSlot], GL_QUERY_RESULT, &value);
        record->timestamp = value;
        // Openings get no name: their row takes the closing record's name below.
        rows[i].name = record->parent == -1 ? nullptr : record->name.c_str();
        rows[i].depth = record->depth;
    }

    for (int j = 1; j < n; ++j) {
        const GpuTimerRecord* record = gpuTimerFrameRecords[j];
        // A parent that does not precede its closing record came from another frame: measure from the previous one.
        const bool closing = record->parent >= 0 && record->parent < j;
        // A closing record measures from its opening; any other record measures from the record
        // before it.
        const int base = closing ? record->parent : j - 1;
        const uint64_t from = gpuTimerFrameRecords[base]->timestamp;
        // Without both readings (or out of order) there is no duration: 0, as before the first read-back.
        const uint64_t d = from != 0 && record->timestamp >= from ? record->timestamp - from : 0;
        GpuTimerResult& row = rows[j];
        if (row.source != record) {
            // Another scope took this place in the frame (the graph changed): its history is not this one's.
            std::fill(std::begin(row.history), std::end(row.history), 0);
            row.historyIndex = 0;
            row.source = record;
        }
        row.duration = d;
        row.history[row.historyIndex] = d;
        row.historyIndex = (row.historyIndex + 1) % kGpuTimerHistory;
        uint64_t sum = 0;
        for (uint64_t h : row.history)
            sum += h;
        // Divides by the whole history, unfilled zeros included: with 8 entries, a first duration
        // of 800 averages 100.
        row.average = sum / kGpuTimerHistory;
        // The scope appears at its opening's position, and the closing row is hidden.
        if (closing) {
            GpuTimerResult& opening = rows[record->parent];
            opening.name = row.name;
            opening.duration = row.duration;
            opening.average = row.average;
            opening.depth = row.depth;
            row.name = nullptr;
        }
    }
    if (count)
        *count = n;
    return rows;
}

void timerGpuAdvanceFrame()
{
    gpuTimerSlot = (gpuTimerSlot + 1) % kGpuTimerSlots;
    gpuTimerFrameRecords.clear();
    ++gpuTimerFrame;
}

// After this, results read 0 until kGpuTimerSlots - 1 frames have advanced.
void timerResetGpu()
{
    for (auto& [name, record] : gpuTimerRecords)
        glDeleteQueries(kGpuTimerSlots, record.queries);
    gpuTimerRecords.clear();
    gpuTimerFrameRecords.clear();
    gpuTimerNameStack.clear();
    gpuTimerSlot = 0;
    gpuTimerFrame = 0;
    gpuTimerResults.reset();
    gpuTimerOverflowWarned = false;
}

// Names are checked against the records taken so far this frame. A third sequential X becomes X_2
// because X and X_1 are taken.
ScopedGpuTimer::ScopedGpuTimer(const std::string& name, bool pushLevel)
{
    // Nobody reads the timings: no copy of the name, no query, no record.
    if (!gpuScopesEnabled)
        return;
    active_ = true;
    name_ = name;
    pushedLevel_ = pushLevel;
    // Only names already taken this frame count: a second sequential scope X becomes X_1.
    auto taken = [](const std::string& candidate) {
        for (const GpuTimerRecord* record : gpuTimerFrameRecords) {
            if (record->name == candidate)
                return true;
        }
        return false;
    };
    if (taken(name_)) {
        for (int d = 1;; ++d) {
            std::string candidate = name + "_" + std::to_string(d);
            if (!taken(candidate)) {
                name_ = std::move(candidate);
                break;
            }
        }
    }
    // The opening timestamp is taken before the push, so it carries the outer level.
    openingIndex_ = timerGpuTimestamp(name_ + "_opening", -1);
    if (pushLevel)
        timerPushScope();
}

// The pop comes before the closing timestamp, so the closing record carries the same outer depth
// as the opening.
ScopedGpuTimer::~ScopedGpuTimer()
{
    if (!active_)
        return;
    if (pushedLevel_)
        timerPopScope();
    timerGpuTimestamp(name_, openingIndex_);
}
