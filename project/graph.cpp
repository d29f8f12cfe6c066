/*
 * Loads and saves a project's graph.json and runs its components each frame. Load checks the whole
 * file before creating anything. It then builds components (or KeptComponent copies of types it
 * cannot build), maps stored ids to this run's ids, drops links of the wrong type, resolves every
 * component depth-first so sources are initialised before their consumers, and finally binds cvar
 * inputs. Save reverses the id mapping through savedIds, so an unchanged graph writes back the ids
 * it was read with. A PinIndex shortens pin lookups during a load and during ExecuteRoots, and
 * walkSources is the shared traversal used by resolution and by execution.
 */
#include "project/graph.h"

#include "app/data_files.h"
#include "app/log.h"
#include "app/timing.h"
#include "project/component_types.h"
#include "project/cvars.h"
#include "project/json_file.h"
#include "project/project.h"
#include "project/timestep.h"

#include <algorithm>
#include <set>
#include <unordered_set>

using nlohmann::json;

GraphManager graphManager;
// Every hook used in this file is checked for null before it is called, so a build without an
// editor or profiler runs with all four left null.
GraphHooks graphHooks = {nullptr, nullptr, nullptr, nullptr};

namespace {

// A component whose type has no class in this build (or whose factory declined). It stands in the list with
// pins mirroring the stored ones, so links to and from it survive id translation, and is written back as it
// was read.
class KeptComponent : public EngineComponent {
public:
    // The .at() calls throw on a missing "name" or "type". They are only reached after
    // checkComponent has passed the entry, so both keys exist as strings.
    explicit KeptComponent(const json& stored)
        : EngineComponent(kComponentTypeInvalid, stored.at("name").get<std::string>()), stored_(stored),
          typeName_(stored.at("type").get<std::string>())
    {
        // One new output pin is made per stored output, with an id of this run.
        // createStoredComponent then maps each stored output id to the pin at the same position.
        if (auto it = stored.find("outputs"); it != stored.end())
            for (size_t i = 0; i < it->size(); ++i) {
                auto* pin = new OutputPin();
                pin->id = nextObjectId++;
                declaredOutputs.push_back(pin);
            }
        if (auto it = stored.find("inputs"); it != stored.end())
            for (const json& input : *it) {
                // Links keep their stored output ids here. translateStoredIds later rewrites them
                // in place, and any id no loaded output had becomes 0.
                auto* pin = new InputPin(input.at("name").get<std::string>(), {}, true);
                if (auto links = input.find("outputs"); links != input.end())
                    for (const json& link : *links) {
                        int32_t id = 0;
                        jsonfile::readInt32(link, id);
                        pin->links.push_back(id);
                    }
                // An input without "output" still gets an entry of 0, so singleLinks_ stays
                // index-parallel to declaredInputs. Save relies on that when it rewrites "output"
                // by position.
                int32_t single = 0;
                if (auto one = input.find("output"); one != input.end())
                    jsonfile::readInt32(*one, single);
                singleLinks_.push_back(single);
                declaredInputs.push_back(pin);
            }
        RebuildPinLists();
    }

    // With no branch, resolution loads no variables for this component, and OnResourceModified
    // passes over it.
    CvarTreeNode* GetCvarTree() override { return nullptr; }
    void OnInputConnected(int32_t) override {}
    void OnInputDisconnected(int32_t) override {}
    // Reports the stored type name rather than the name of the invalid type index, so messages and
    // saves keep the original type.
    std::string GetTypeName() override { return typeName_; }

    const json& stored() const { return stored_; }
    std::vector<int32_t>& singleLinks() { return singleLinks_; }

private:
    // The whole entry as read. Save copies it and overwrites only the ids and the links, so every
    // other key goes back out unchanged.
    json stored_;
    std::string typeName_;
    std::vector<int32_t> singleLinks_; // the older single "output" of each stored input, translated like links
};

// Stored ids of loaded components and output pins, by their id in this run. Save writes these back, so an
// unchanged project saves to the same bytes it was loaded from.
std::unordered_map<int32_t, int32_t>& savedIds()
{
    // Never destroyed: the exit save runs after function-local statics are gone.
    static auto& ids = *new std::unordered_map<int32_t, int32_t>();
    return ids;
}

// Stored uuids of cvar inputs whose cvar was never found, so the input is saved as a cvar input again.
std::unordered_map<int32_t, uint64_t>& unboundCvarUuids()
{
    // Keyed by the input pin id of this run. BindCvarInputs adds an entry when the uuid is not
    // found and erases it on a successful bind. Save falls back to it when pin->cvar is null.
    static auto& uuids = *new std::unordered_map<int32_t, uint64_t>();
    return uuids;
}

// Keys of a component entry this reader does not know, by component id; written back with the component.
std::unordered_map<int32_t, json>& extraComponentKeys()
{
    // Filled by readComponentExtras. Save starts a component's entry from this object and then
    // writes the known keys over it, so a known key always takes its current value.
    static auto& keys = *new std::unordered_map<int32_t, json>();
    return keys;
}

// The keys that Save writes itself for a built component. Any other key of a stored entry is kept
// in extraComponentKeys and written back.
const std::set<std::string> kComponentKeys = {"type",   "id",        "uuid", "name", "parent_id", "visual",
                                              "inputs", "variables", "tags", "outputs"};

// ---- Validation: a graph is read only when every entry has the JSON types the writer produces ----

std::string checkComponent(const json& c)
{
    // Returns the first problem found as a short message; an empty string means the entry is
    // well-formed. The readers rely on this: after a pass they use get<> and operator[] without
    // testing types again. For example, {"type":"A","name":"b"} stops at the "id" check.
    if (!c.is_object())
        return "not an object";
    auto type = c.find("type");
    if (type == c.end() || !type->is_string())
        return "\"type\" is missing or not a string";
    auto name = c.find("name");
    if (name == c.end() || !name->is_string())
        return "\"name\" is missing or not a string";
    // Scratch targets. Only whether each read succeeds matters here; the values are read again by
    // the loaders.
    int32_t i32 = 0;
    uint64_t u64 = 0;
    auto id = c.find("id");
    // "id" is required. "uuid" and "parent_id" are optional and are checked only when present.
    if (id == c.end() || !jsonfile::readInt32(*id, i32))
        return "\"id\" is missing or not a 32-bit integer";
    if (auto it = c.find("uuid"); it != c.end() && !jsonfile::readUint64(*it, u64))
        return "\"uuid\" is not an unsigned integer";
    if (auto it = c.find("parent_id"); it != c.end() && !jsonfile::readInt32(*it, i32))
        return "\"parent_id\" is not a 32-bit integer";
    if (auto visual = c.find("visual"); visual != c.end()) {
        if (!visual->is_object())
            return "\"visual\" is not an object";
        if (auto pos = visual->find("position"); pos != visual->end()) {
            if (!pos->is_object() || !pos->contains("x") || !pos->contains("y") || !(*pos)["x"].is_number() ||
                !(*pos)["y"].is_number())
                return "\"visual\"/\"position\" needs numbers \"x\" and \"y\"";
        }
        if (auto col = visual->find("collapsed"); col != visual->end()) {
            // "collapsed" may lack "v"; the reader then leaves the component's collapsed flag as
            // it was.
            if (!col->is_object() || (col->contains("v") && !(*col)["v"].is_boolean()))
                return "\"visual\"/\"collapsed\" needs a boolean \"v\"";
        }
    }
    if (auto ins = c.find("inputs"); ins != c.end()) {
        if (!ins->is_array())
            return "\"inputs\" is not an array";
        for (const json& in : *ins) {
            if (!in.is_object())
                return "an input is not an object";
            auto pinName = in.find("name");
            if (pinName == in.end() || !pinName->is_string())
                return "an input's \"name\" is missing or not a string";
            if (auto links = in.find("outputs"); links != in.end()) {
                if (!links->is_array())
                    return "an input's \"outputs\" is not an array";
                for (const json& link : *links)
                    if (!jsonfile::readInt32(link, i32))
                        return "an input's \"outputs\" holds a value that is not a 32-bit integer";
            }
            if (auto one = in.find("output"); one != in.end() && !jsonfile::readInt32(*one, i32))
                return "an input's \"output\" is not a 32-bit integer";
            if (auto cu = in.find("cvar_uuid"); cu != in.end() && !jsonfile::readUint64(*cu, u64))
                return "an input's \"cvar_uuid\" is not an unsigned integer";
        }
    }
    if (auto outs = c.find("outputs"); outs != c.end()) {
        if (!outs->is_array())
            return "\"outputs\" is not an array";
        for (const json& out : *outs)
            if (!out.is_object() || !out.contains("id") || !jsonfile::readInt32(out["id"], i32))
                return "an output needs a 32-bit integer \"id\"";
    }
    // A null "variables" counts as absent, matching the null that CvarTreeToJsonValue gives for a
    // branch that does not save. The branch error is appended straight after the key name.
    if (auto vars = c.find("variables"); vars != c.end() && !vars->is_null()) {
        std::string error = CvarTreeCheckJson(*vars);
        if (!error.empty())
            return "\"variables\"" + error;
    }
    if (auto tags = c.find("tags"); tags != c.end()) {
        if (!tags->is_array())
            return "\"tags\" is not an array";
        for (const json& tag : *tags)
            if (!tag.is_object() || !tag.contains("tag") || !tag["tag"].is_string())
                return "a tag needs a string \"tag\"";
    }
    return {};
}

// Returns 0 for a key with no entry. Pin ids start at 1, so a translated link of 0 names no pin.
// For example, lookup(outputIds, 42) with no stored output 42 gives 0.
int32_t lookup(const std::map<int32_t, int32_t>& map, int32_t key)
{
    auto it = map.find(key);
    return it == map.end() ? 0 : it->second;
}

// Null output entries are skipped, and the first pin with the id wins.
OutputPin* outputOf(EngineComponent* component, int32_t id)
{
    for (OutputPin* pin : component->outputs)
        if (pin && pin->id == id)
            return pin;
    return nullptr;
}

// Inputs are searched before outputs, so either kind of pin id identifies its owner.
bool hasPin(EngineComponent* component, int32_t id)
{
    for (InputPin* pin : component->inputs)
        if (pin->id == id)
            return true;
    return outputOf(component, id) != nullptr;
}

// Pin id -> owner, while a load or one ExecuteRoots runs: every link is looked up there, and a walk over the whole
// list for each made long chains quadratic. Components are not deleted meanwhile; a pin added later is not indexed
// and is found by the walk. Pin ids start at 1, so an id of 0 or less (a link whose output was missing) names none.
class PinIndex {
public:
    // The index that was active before is kept in outer_ and restored on destruction, so nested
    // scopes are allowed and the innermost one answers lookups.
    PinIndex() : outer_(active)
    {
        if (currentComponents)
            for (EngineComponent* component : *currentComponents) {
                if (!component)
                    continue;
                // emplace keeps the first holder, as the walk over the list would find it.
                for (InputPin* pin : component->inputs)
                    owners_.emplace(pin->id, component);
                for (OutputPin* pin : component->outputs)
                    if (pin)
                        owners_.emplace(pin->id, component);
            }
        // Made active only after the map is complete, so lookups made while it is being built
        // still use the outer index or the walk.
        active = this;
    }
    // Scope-bound instances are destroyed in reverse order of creation, which keeps outer_
    // restoration consistent.
    ~PinIndex() { active = outer_; }
    PinIndex(const PinIndex&) = delete;
    PinIndex& operator=(const PinIndex&) = delete;

    // The indexed owner when it still holds the pin; nullptr sends the caller to the walk.
    static EngineComponent* indexedOwner(int32_t id)
    {
        if (!active)
            return nullptr;
        auto it = active->owners_.find(id);
        // hasPin checks again because a pin may have left its component since it was indexed; in
        // that case the caller falls back to the walk.
        return it != active->owners_.end() && hasPin(it->second, id) ? it->second : nullptr;
    }
    // This applies only while an index is active; without one, an id of 0 or less still goes
    // through the full walk and finds nothing.
    static bool namesNoPin(int32_t id) { return active && id <= 0; }

private:
    static inline const PinIndex* active = nullptr;
    std::unordered_map<int32_t, EngineComponent*> owners_;
    const PinIndex* outer_;
};

// Tries the indexed owner first, then walks the list. *owner is written only when a pin is found,
// so callers should initialise it.
OutputPin* findOutputPin(int32_t id, EngineComponent** owner = nullptr)
{
    if (!currentComponents || PinIndex::namesNoPin(id))
        return nullptr;
    if (EngineComponent* indexed = PinIndex::indexedOwner(id))
        if (OutputPin* pin = outputOf(indexed, id)) {
            if (owner)
                *owner = indexed;
            return pin;
        }
    for (EngineComponent* component : *currentComponents) {
        if (!component)
            continue;
        if (OutputPin* pin = outputOf(component, id)) {
            if (owner)
                *owner = component;
            return pin;
        }
    }
    return nullptr;
}

// Depth-first over the components feeding `root` through its links, sources before consumers, with an explicit
// stack: a chain of tens of thousands of linked components would overflow the call stack. enter(component) starts a
// visit (false: skip it); source(pin, link) names the component to visit for a link, or null; leave(component) runs
// once all its sources are done. Pins and links are copied as the visit reaches them, since visits may change them.
template <class Enter, class Source, class Leave>
void walkSources(EngineComponent* root, Enter enter, Source source, Leave leave)
{
    // Each frame on the explicit stack holds a copy of its component's inputs plus cursors into
    // them. pin selects the current input and link the current link of that input; linksTaken
    // records whether that input's links have been copied yet.
    struct Visit {
        explicit Visit(EngineComponent* c) : component(c), pins(c->inputs) {}
        EngineComponent* component;
        std::vector<InputPin*> pins;
        size_t pin = 0;
        std::vector<int32_t> links;
        size_t link = 0;
        bool linksTaken = false;
    };
    // The root is entered once before the loop. If enter declines it, nothing runs, not even
    // leave.
    if (!enter(root))
        return;
    std::vector<Visit> stack;
    stack.emplace_back(root);
    while (!stack.empty()) {
        // A reference into the stack. It stays valid only until the emplace_back below, which may
        // reallocate the vector.
        Visit& visit = stack.back();
        if (visit.pin == visit.pins.size()) {
            // The component is copied out before pop_back, because visit refers to the element
            // that is about to be removed.
            EngineComponent* done = visit.component;
            stack.pop_back();
            leave(done);
            continue;
        }
        InputPin* pin = visit.pins[visit.pin];
        if (!visit.linksTaken) {
            // Links are copied when their pin is first reached, so a leave() that edits pin->links
            // does not disturb this iteration.
            visit.links = pin->links;
            visit.link = 0;
            visit.linksTaken = true;
        }
        if (visit.link == visit.links.size()) {
            ++visit.pin;
            visit.linksTaken = false;
            continue;
        }
        // The cursor advances before source() runs. Example: A's only input links to an output of
        // B, and B has no inputs. A is pushed, B is entered and pushed, B has no pins so leave(B)
        // runs, then A finishes its links and pins and leave(A) runs. Sources always finish before
        // their consumers.
        EngineComponent* next = source(pin, visit.links[visit.link++]);
        if (next && enter(next))
            stack.emplace_back(next); // `visit` is not used past this point
    }
}

// Components cast payloads by pin: a link whose output type the input does not accept must not survive.
void dropMismatchedLinks(EngineComponent* component)
{
    // Links are kept when their output cannot be found (including the 0 left by translation) or
    // when it belongs to a kept component, whose types are unknown. Only a found output whose
    // resourceType the pin rejects is dropped.
    for (InputPin* pin : component->inputs) {
        auto& links = pin->links;
        links.erase(std::remove_if(links.begin(), links.end(),
                                   [&](int32_t link) {
                                       EngineComponent* owner = nullptr;
                                       OutputPin* out = findOutputPin(link, &owner);
                                       if (!out || GraphManager::IsKeptComponent(owner) || pin->Accepts(out->resourceType))
                                           return false;
                                       LOG_WARNING("Link from <%s> of <%s> (type %d) to <%s> of <%s> dropped: the "
                                                   "input does not accept that type",
                                                   out->name.c_str(), owner->name.c_str(), out->resourceType,
                                                   pin->name.c_str(), component->name.c_str());
                                       return true;
                                   }),
                    links.end());
    }
}

// Ids written by Save: stored ids where the component or pin has one (and it is still unique in this file),
// otherwise the id of this run, or a fresh number when that collides.
std::unordered_map<int32_t, int32_t> assignSaveIds(const std::vector<EngineComponent*>& components)
{
    // Collects the run ids of the components and their output pins in list order. Input pins get
    // no saved id because Save never writes input ids.
    std::vector<int32_t> ids;
    for (EngineComponent* component : components) {
        ids.push_back(component->id);
        for (OutputPin* pin : component->outputs)
            ids.push_back(pin->id);
    }
    std::unordered_map<int32_t, int32_t> result;
    std::unordered_set<int32_t> used;
    std::vector<int32_t> pending;
    int32_t highest = 0;
    for (int32_t id : ids) {
        auto it = savedIds().find(id);
        // A stored id is reused only if it is nonzero and no earlier entry has claimed it. A
        // second holder of the same stored id goes to pending, and highest tracks the largest id
        // claimed so far.
        if (it != savedIds().end() && it->second != 0 && used.insert(it->second).second) {
            result[id] = it->second;
            highest = std::max(highest, it->second);
        } else {
            pending.push_back(id);
        }
    }
    // Pending ids are handled after every stored id is claimed, so stored ids take precedence.
    // Example: stored ids 1 and 2 are in use and a new component has run id 2. It clashes, so it
    // gets highest + 1 = 3, and savedIds records 3 so the next save writes 3 again.
    for (int32_t id : pending) {
        int32_t chosen = id;
        if (chosen <= 0 || used.count(chosen)) {
            do {
                // At INT32_MAX the count wraps to 1, and the loop then steps past numbers already
                // in use.
                chosen = highest < INT32_MAX ? highest + 1 : 1;
                highest = chosen;
            } while (used.count(chosen));
        }
        used.insert(chosen);
        highest = std::max(highest, chosen);
        result[id] = chosen;
        savedIds()[id] = chosen;
    }
    return result;
}

// Ids are written as unsigned 32-bit values, so a negative run id such as -1 would appear in the
// file as 4294967295.
json idJson(int32_t id) { return static_cast<uint32_t>(id); }

} // namespace

bool GraphManager::IsKeptComponent(const EngineComponent* component)
{
    return dynamic_cast<const KeptComponent*>(component) != nullptr;
}

// ---- Queries ----

EngineComponent* GraphManager::FindComponentByPinId(int32_t id)
{
    // Matches input pins as well as output pins. Without a current project it returns null.
    if (!currentComponents || PinIndex::namesNoPin(id))
        return nullptr;
    if (EngineComponent* indexed = PinIndex::indexedOwner(id))
        return indexed;
    for (EngineComponent* component : *currentComponents)
        if (component && hasPin(component, id))
            return component;
    return nullptr;
}

// Only output pins count; an input pin with the same id does not.
bool GraphManager::IsOutputIdUsed(int32_t id) { return findOutputPin(id) != nullptr; }

OutputPin* GraphManager::FindOutputPin(int32_t id) { return findOutputPin(id); }

std::vector<EngineComponent*> GraphManager::FindComponentsByType(int32_t typeIndex)
{
    std::vector<EngineComponent*> out;
    if (currentComponents)
        for (EngineComponent* component : *currentComponents)
            if (component->typeIndex == typeIndex)
                out.push_back(component);
    return out;
}

// Tells every input linked to outputId, and through the consumers' own callbacks, everything
// further down the links.
void GraphManager::NotifyOutputChanged(int32_t outputId)
{
    if (!currentComponents)
        return;
    // A change travels down the links; a cycle of links would bring it back here for ever.
    static std::vector<int32_t> inProgress;
    if (std::find(inProgress.begin(), inProgress.end(), outputId) != inProgress.end()) {
        // Each output's cycle is reported once per process, however often it recurs.
        static std::unordered_set<int32_t> reported;
        if (reported.insert(outputId).second)
            LOG_WARNING("Change of output %d came back to itself through a cycle of links; not passed on again",
                        outputId);
        return;
    }
    // Consumers pass the change on from their own callbacks, so it travels on the call stack: bounded, as a long
    // chain of links would overflow it.
    constexpr size_t kMaxNotifyDepth = 1000;
    if (inProgress.size() >= kMaxNotifyDepth) {
        // The depth warning is logged at most once per process, whichever output hits the limit.
        static bool reported = false;
        if (!reported)
            LOG_WARNING("Change of output %d is %zu links away from where it started; not passed on further",
                        outputId, inProgress.size());
        reported = true;
        return;
    }
    // Targets are gathered before any callback runs, so callbacks that change links do not disturb
    // the scan. A component with two inputs linked to the output gets two calls, and a pin that
    // lists the output twice gets one.
    std::vector<std::pair<EngineComponent*, int32_t>> targets;
    for (EngineComponent* component : *currentComponents)
        for (InputPin* pin : component->inputs)
            if (std::find(pin->links.begin(), pin->links.end(), outputId) != pin->links.end())
                targets.emplace_back(component, pin->id);
    inProgress.push_back(outputId);
    for (auto& [component, pinId] : targets)
        component->OnInputChanged(pinId);
    inProgress.pop_back();
}

void GraphManager::OnResourceModified(Resource*)
{
    if (!currentComponents)
        return;
    // The argument is not used: every component with a branch is told about every Resource cvar
    // whenever any resource changes. The size is read again each step, so components added by
    // callbacks are visited too.
    for (size_t i = 0; i < currentComponents->size(); ++i) {
        EngineComponent* component = (*currentComponents)[i];
        CvarTreeNode* branch = component->GetCvarTree();
        if (!branch)
            continue;
        for (Cvar* cvar : CvarTreeCollect(branch, CvarType::Resource))
            component->OnCvarChanged(cvar);
    }
}

void GraphManager::RegisterResourceListener()
{
    // The listener is the global graphManager. Without a current resource set this does nothing.
    if (currentResources)
        currentResources->listeners.push_back(&graphManager);
}

// ---- Resolution ----

void resolve_for_component(EngineComponent* root, const GraphStoredVariables& variables)
{
    // Resolving marks components on the walk's current path. A later state is never lowered,
    // because only states below Resolving are raised.
    auto enter = [](EngineComponent* component) {
        // A component already resolving is on the walk's path: the link that led here closes a cycle.
        if (component->state == ComponentState::Resolving)
            return false;
        if (component->state < ComponentState::Resolving)
            component->state = ComponentState::Resolving;
        LOG_INFO("Resolving dependencies for %d : <%s>", component->id, component->name.c_str());
        return true;
    };
    auto source = [](InputPin* pin, int32_t link) -> EngineComponent* {
        EngineComponent* owner = GraphManager::FindComponentByPinId(link);
        LOG_INFO("  Input <%s> required. ID:%d", pin->name.c_str(), link);
        if (!owner) {
            LOG_WARNING("    Missing dependency component");
            return nullptr;
        }
        // Only components still in the Created state are walked into. Those already resolving,
        // resolved or further are not entered again, so each component resolves once across all
        // roots of a load.
        return owner->state == ComponentState::Created ? owner : nullptr;
    };
    // Runs once all of a component's sources are resolved. ResolveInputs comes first and the state
    // is checked again afterwards, since that call may move it. Stored variables are merged into
    // the branch at Node scope before Init, so Init sees the loaded values.
    auto leave = [&variables](EngineComponent* component) {
        LOG_INFO("Resolving dependencies for %d : <%s> done. Loading configuration", component->id,
                 component->name.c_str());
        if (component->state > 3)
            return;
        component->ResolveInputs();
        if (component->state > 3)
            return;
        auto stored = variables.find(component);
        CvarTreeNode* branch = component->GetCvarTree();
        if (stored != variables.end() && branch)
            CvarTreeLoadFromJsonValue(stored->second, CvarScope::Node, branch,
                                      "variables of " + component->name + " (project " +
                                          (currentProject ? currentProject->name : std::string()) + ")");
        component->Init();
        component->state = ComponentState::Resolved;
    };
    walkSources(root, enter, source, leave);
}

void GraphManager::BindCvarInputs(EngineComponent* component, const GraphStoredCvarUuids& uuids)
{
    // Runs after resolution, so the branch already holds the loaded cvars. A cvar found by uuid
    // gives the pin its name and is marked graph-exposed. A uuid not found is remembered so that
    // Save writes it back unchanged.
    CvarTreeNode* branch = component->GetCvarTree();
    for (InputPin* pin : component->inputs) {
        auto it = uuids.find(pin->id);
        if (it == uuids.end())
            continue;
        Cvar* cvar = branch ? CvarTreeFindByUuid(it->second, branch) : nullptr;
        if (!cvar) {
            unboundCvarUuids()[pin->id] = it->second;
            continue;
        }
        cvar->graph_exposed = true;
        pin->cvar = cvar;
        pin->name = cvar->name;
        unboundCvarUuids().erase(pin->id);
    }
}

// ---- graph.json ----

namespace {

// What reading a graph.json collects before the components are linked and resolved.
struct GraphLoadState {
    // Both maps run from stored ids to ids of this run, and lookup turns an id with no entry into
    // 0.
    std::map<int32_t, int32_t> componentIds; // stored id -> this run's
    std::map<int32_t, int32_t> outputIds;    // stored id -> this run's
    GraphStoredVariables variables;
    GraphStoredCvarUuids cvarUuids;
    std::vector<EngineComponent*> loaded;
    // Links of the created components in file order, still holding stored ids.
    std::vector<std::pair<InputPin*, std::vector<int32_t>>> storedLinks;
};

// The "components" array of a parsed file, checked whole: null with `error` set when anything is malformed, null
// without an error when the file has none.
const json* checkedComponents(const json& root, std::string& error)
{
    // There are three outcomes. A null root, or an object with no "components" key or a null one,
    // gives null with no error (an empty graph). A wrong shape sets the error. Otherwise the array
    // is returned, but only if every entry passes. Errors give the entry's index, e.g.
    // "/components/3: \"tags\" is not an array".
    const json* components = nullptr;
    if (root.is_object()) {
        auto it = root.find("components");
        if (it != root.end() && !it->is_null()) {
            if (it->is_array())
                components = &*it;
            else
                error = "\"components\" is not an array";
        }
    } else if (!root.is_null()) {
        error = "the root is not an object";
    }
    for (size_t i = 0; error.empty() && components && i < components->size(); ++i) {
        std::string e = checkComponent((*components)[i]);
        if (!e.empty())
            error = "/components/" + std::to_string(i) + ": " + e;
    }
    return error.empty() ? components : nullptr;
}

// The stored ids, parent, uuid and the node's place in the editor.
void readComponentIdentity(const json& c, EngineComponent* component, const std::string& fullPath,
                           GraphLoadState& load)
{
    // The id is recorded in both directions: componentIds maps stored ids to run ids for parent
    // translation, and savedIds maps run ids to stored ids for Save. If two entries share a stored
    // id, the later one takes the componentIds slot.
    int32_t storedId = 0;
    jsonfile::readInt32(c["id"], storedId);
    load.componentIds[storedId] = component->id;
    savedIds()[component->id] = storedId;
    // This is still the stored parent id; translateStoredIds maps it to this run's id afterwards.
    if (auto it = c.find("parent_id"); it != c.end())
        jsonfile::readInt32(*it, component->parent_id);
    if (auto it = c.find("uuid"); it != c.end())
        jsonfile::readUint64(*it, component->uuid);
    if (auto visual = c.find("visual"); visual != c.end()) {
        if (auto pos = visual->find("position"); pos != visual->end()) {
            // The position is copied and passed through jsonfile::clampToFloat before get<float>,
            // leaving the parsed entry untouched.
            json position = *pos;
            jsonfile::clampToFloat(position, fullPath);
            component->x = position["x"].get<float>();
            component->y = position["y"].get<float>();
        }
        // Read back as well, so a reload does not unfold every collapsed node.
        if (auto col = visual->find("collapsed"); col != visual->end() && col->contains("v"))
            component->collapsed = (*col)["v"].get<bool>();
    }
}

// Keys this build does not know (written back as they were), tags and the stored variables.
void readComponentExtras(const json& c, EngineComponent* component, const std::string& fullPath,
                         GraphLoadState& load)
{
    // Collects every key outside kComponentKeys, so keys from other writers survive a load and
    // save.
    json extra = json::object();
    for (auto it = c.begin(); it != c.end(); ++it)
        if (!kComponentKeys.count(it.key()))
            extra[it.key()] = it.value();
    if (!extra.empty())
        extraComponentKeys()[component->id] = std::move(extra);

    if (auto tags = c.find("tags"); tags != c.end())
        for (const json& tag : *tags) {
            std::string text = tag["tag"].get<std::string>();
            // A tag is added only when the component does not already have it.
            if (!component->HasTag(text))
                component->tags.push_back(text);
        }
    if (auto vars = c.find("variables"); vars != c.end() && !vars->is_null()) {
        // The variables are held per component until resolve_for_component merges them. The clamp
        // works on this stored copy.
        load.variables[component] = *vars;
        jsonfile::clampToFloat(load.variables[component], fullPath);
    }
}

// The inputs: a cvar input is made for each stored cvar uuid, and each input's stored links are kept for later.
void readComponentInputs(const json& c, EngineComponent* component, GraphLoadState& load)
{
    if (auto ins = c.find("inputs"); ins != c.end())
        for (const json& in : *ins) {
            const std::string pinName = in["name"].get<std::string>();
            uint64_t cvarUuid = 0;
            if (auto cu = in.find("cvar_uuid"); cu != in.end())
                jsonfile::readUint64(*cu, cvarUuid);
            if (cvarUuid != 0) {
                // A cvar input is made only for a nonzero uuid, with no cvar yet; BindCvarInputs
                // attaches the cvar after resolution.
                InputPin* pin = component->AddCvarInput(nullptr);
                pin->name = pinName;
                load.cvarUuids[pin->id] = cvarUuid;
            }
            std::vector<int32_t> links;
            int32_t link = 0;
            // The older single "output" and the "outputs" array are merged, and zeros are skipped.
            // Example: "output":5 with "outputs":[5,7] gives [5,5,7]; translateStoredIds adds each
            // translated id only once.
            if (auto one = in.find("output"); one != in.end() && jsonfile::readInt32(*one, link) && link != 0)
                links.push_back(link);
            if (auto many = in.find("outputs"); many != in.end())
                for (const json& l : *many)
                    if (jsonfile::readInt32(l, link) && link != 0)
                        links.push_back(link);
            if (links.empty())
                continue;
            InputPin* pin = component->FindInput(pinName);
            // An input the component does not have loses its links, with only a warning.
            if (!pin) {
                LOG_WARNING("No pin %s found in component %s", pinName.c_str(), component->name.c_str());
                continue;
            }
            load.storedLinks.emplace_back(pin, std::move(links));
        }
}

// One stored component created into the current list; one this build cannot create is kept as stored.
void createStoredComponent(const json& c, const std::string& fullPath, GraphLoadState& load)
{
    const std::string type = c["type"].get<std::string>();
    const std::string name = c["name"].get<std::string>();
    // The stored entry is kept as it is when the type has no row, the row has no factory, or the
    // factory returns null.
    const int row = componentTypeFind(type);
    EngineComponent* component = nullptr;
    if (row >= 0 && componentTypeTable[row].factory)
        component = componentTypeTable[row].factory(name);
    KeptComponent* kept = nullptr;
    if (!component) {
        LOG_WARNING("Component <%s> of type <%s> cannot be created in this build; kept as stored", name.c_str(),
                    type.c_str());
        component = kept = new KeptComponent(c);
    } else {
        component->CreateChildPin();
        component->CreateEntityPin();
    }
    // The component goes into the current list before its ids are read, so it belongs to the
    // project even when parts of its entry are skipped.
    currentComponents->push_back(component);
    load.loaded.push_back(component);

    readComponentIdentity(c, component, fullPath, load);
    LOG_INFO("Created component %d : <%s>", component->id, component->name.c_str());

    // Outputs are paired by position, up to the shorter list. Example: three stored outputs and
    // two pins leave the third stored id unmapped, so links to it translate to 0.
    if (auto outs = c.find("outputs"); outs != c.end())
        for (size_t k = 0; k < outs->size() && k < component->outputs.size(); ++k) {
            int32_t stored = 0;
            jsonfile::readInt32((*outs)[k]["id"], stored);
            load.outputIds[stored] = component->outputs[k]->id;
            savedIds()[component->outputs[k]->id] = stored;
        }
    if (kept)
        return; // pins, links, tags and variables stay in the stored entry

    readComponentExtras(c, component, fullPath, load);
    readComponentInputs(c, component, load);
}

// Translate stored ids to this run's ids.
void translateStoredIds(GraphLoadState& load, const std::string& fullPath)
{
    for (auto& [pin, links] : load.storedLinks)
        for (int32_t link : links) {
            // An unknown stored id becomes 0 and is still added once, so the input keeps a link
            // that names no output. Save writes that link as 0.
            int32_t id = lookup(load.outputIds, link);
            if (id == 0)
                LOG_WARNING("Input <%s> links to output %d, which no component has, in <%s>", pin->name.c_str(), link,
                            fullPath.c_str());
            // Duplicates are removed across the merged stored links and any links the pin already
            // held.
            if (std::find(pin->links.begin(), pin->links.end(), id) == pin->links.end())
                pin->links.push_back(id);
        }
    for (EngineComponent* component : load.loaded) {
        // A kept component's links and single links are rewritten in place; any id not in
        // outputIds becomes 0.
        if (auto* kept = dynamic_cast<KeptComponent*>(component)) {
            for (InputPin* pin : kept->inputs)
                for (int32_t& link : pin->links)
                    link = lookup(load.outputIds, link);
            for (int32_t& link : kept->singleLinks())
                link = lookup(load.outputIds, link);
        }
        // 0 means no parent. A stored parent that no loaded component had also becomes 0.
        if (component->parent_id != 0)
            component->parent_id = lookup(load.componentIds, component->parent_id);
    }
}

// Ids are unique by construction; this only reports a broken counter.
void reportPinIdClashes(const std::vector<EngineComponent*>& loaded)
{
    std::unordered_map<int32_t, EngineComponent*> pinOwners;
    std::unordered_set<int32_t> outputsInUse;
    // emplace keeps the first owner of each id. The check then flags a loaded input whose id is
    // also an output id held by another component.
    for (EngineComponent* component : *currentComponents) {
        for (InputPin* pin : component->inputs)
            pinOwners.emplace(pin->id, component);
        for (OutputPin* pin : component->outputs) {
            pinOwners.emplace(pin->id, component);
            outputsInUse.insert(pin->id);
        }
    }
    for (EngineComponent* component : loaded)
        for (InputPin* pin : component->inputs) {
            auto owner = pinOwners.find(pin->id);
            if (owner != pinOwners.end() && owner->second != component && outputsInUse.count(pin->id))
                LOG_ERROR("would assign ID = %d", nextObjectId);
        }
}

} // namespace

bool GraphManager::Load(const std::string& path)
{
    LOG_INFO("------------ Loading Graph for %s --------------------------", path.c_str());
    // The file is read before the project check, and a missing file returns false without marking
    // the path unreadable.
    DataBlob blob = jsonfile::readFile(path);
    if (!blob)
        return false;
    if (!currentComponents) {
        LOG_ERROR("No current project to load <%s> into", path.c_str());
        return false;
    }
    const std::string fullPath = dataPath(path);
    json root;
    if (!jsonfile::parse(std::string_view(blob.text(), blob.size), fullPath, root)) {
        // A parse failure marks the path unreadable, so Save refuses to overwrite it until a later
        // load succeeds.
        jsonfile::markUnreadable(fullPath);
        return false;
    }

    // Everything is checked before anything is created, so a malformed file changes nothing.
    std::string error;
    const json* components = checkedComponents(root, error);
    if (!error.empty()) {
        jsonfile::reportContentError(fullPath, error);
        jsonfile::markUnreadable(fullPath);
        return false;
    }
    // Cleared only after the whole component list has passed its checks.
    jsonfile::clearUnreadable(fullPath);

    GraphLoadState load;
    // With no component list nothing is created, but the hook and listener steps below still run.
    for (size_t i = 0; components && i < components->size(); ++i)
        createStoredComponent((*components)[i], fullPath, load);
    translateStoredIds(load, fullPath);
    // Links are sorted only now that they name real pins.
    const PinIndex pinIndex; // every link is looked up from here on
    for (EngineComponent* component : load.loaded)
        if (!IsKeptComponent(component)) {
            dropMismatchedLinks(component);
            // Sorting happens after mismatched links are dropped, so only surviving links take
            // part.
            component->SortInputs();
        }
    reportPinIdClashes(load.loaded);

    // Each loaded component acts as a root. The walk resolves its sources first, including earlier
    // components still in the Created state, and components already resolved are not walked again.
    for (EngineComponent* component : load.loaded)
        resolve_for_component(component, load.variables);
    // Binding waits until every component is resolved, since the cvars it looks up are filled in
    // by the stored variables.
    for (EngineComponent* component : load.loaded)
        BindCvarInputs(component, load.cvarUuids);

    LOG_ERROR("would assign ID = %d", nextObjectId);
    if (graphHooks.loadNodePositions)
        graphHooks.loadNodePositions();
    RegisterResourceListener();
    LOG_INFO("------------ Loading Graph for %s Done----------------------", path.c_str());
    return true;
}

bool GraphManager::Save(const std::string& path)
{
    // A file that failed to load is never overwritten, so a broken file keeps its text for repair.
    if (jsonfile::isUnreadable(path)) {
        LOG_ERROR("Not saving <%s>: it failed to load and is kept as it is", path.c_str());
        return false;
    }
    // Without a project the list is empty, and the file gets "components": null.
    static const std::vector<EngineComponent*> none;
    const std::vector<EngineComponent*>& list = currentComponents ? *currentComponents : none;

    // Computed once per save. Fresh ids chosen here are also stored in savedIds, so the next save
    // repeats them.
    const std::unordered_map<int32_t, int32_t> ids = assignSaveIds(list);
    auto saveId = [&](int32_t id) -> json {
        auto it = ids.find(id);
        return idJson(it == ids.end() ? 0 : it->second);
    };
    // A link is written only when its output still exists; anything else would name some other pin on reload.
    std::unordered_map<int32_t, int32_t> liveOutputs;
    std::unordered_map<int32_t, int32_t> liveComponents;
    for (EngineComponent* component : list) {
        liveComponents[component->id] = ids.at(component->id);
        for (OutputPin* pin : component->outputs)
            liveOutputs[pin->id] = ids.at(pin->id);
    }
    auto linkId = [&](int32_t id) -> json {
        auto it = liveOutputs.find(id);
        return idJson(it == liveOutputs.end() ? 0 : it->second);
    };
    auto parentId = [&](int32_t id) -> json {
        auto it = liveComponents.find(id);
        return idJson(it == liveComponents.end() ? 0 : it->second);
    };

    json components = json::array();
    for (EngineComponent* component : list) {
        // A kept component is written as it was read, with only its own id, its parent, its output
        // ids and its links remapped.
        if (auto* kept = dynamic_cast<KeptComponent*>(component)) {
            json c = kept->stored();
            c["id"] = saveId(component->id);
            // parent_id is added only when the stored entry had one or the component now has a
            // parent, so untouched entries keep their shape.
            if (c.contains("parent_id") || component->parent_id != 0)
                c["parent_id"] = parentId(component->parent_id);
            if (auto outs = c.find("outputs"); outs != c.end())
                for (size_t k = 0; k < outs->size() && k < component->outputs.size(); ++k)
                    (*outs)[k]["id"] = saveId(component->outputs[k]->id);
            if (auto ins = c.find("inputs"); ins != c.end())
                for (size_t k = 0; k < ins->size() && k < component->declaredInputs.size(); ++k) {
                    json& in = (*ins)[k];
                    const InputPin* pin = component->declaredInputs[k];
                    // "outputs" is written when the entry had it or the pin now has links.
                    // Otherwise the key stays absent, as it was read.
                    if (in.contains("outputs") || !pin->links.empty()) {
                        json links = json::array();
                        for (int32_t link : pin->links)
                            links.push_back(linkId(link));
                        in["outputs"] = std::move(links);
                    }
                    // The older single link is written back only where the entry had one, using
                    // the index-parallel singleLinks.
                    if (in.contains("output"))
                        in["output"] = linkId(kept->singleLinks()[k]);
                }
            components.push_back(std::move(c));
            continue;
        }

        // The saved extra keys come first, and every known key written below replaces any key of
        // the same name.
        json c;
        if (auto extra = extraComponentKeys().find(component->id); extra != extraComponentKeys().end())
            c = extra->second;
        c["type"] = component->GetTypeName();
        c["id"] = saveId(component->id);
        c["uuid"] = component->uuid;
        c["name"] = component->name;
        // A parent of 0 is written directly; any other parent goes through the live-component map.
        c["parent_id"] = component->parent_id != 0 ? parentId(component->parent_id) : idJson(0);
        c["visual"] = {{"position", {{"x", static_cast<double>(component->x)}, {"y", static_cast<double>(component->y)}}},
                       {"collapsed", {{"v", component->collapsed}}}};
        if (!component->inputs.empty()) {
            json inputs = json::array();
            for (const InputPin* pin : component->inputs) {
                json in;
                in["name"] = pin->name;
                if (!pin->links.empty()) {
                    json links = json::array();
                    for (int32_t link : pin->links)
                        links.push_back(linkId(link));
                    in["outputs"] = std::move(links);
                }
                // Whether an input is a cvar input depends on membership in cvarInputs. Its uuid
                // comes from the bound cvar, else from the unbound map, else 0. The loader makes a
                // cvar input only for a nonzero uuid, so a 0 reloads as a plain input.
                const bool isCvarInput = std::find(component->cvarInputs.begin(), component->cvarInputs.end(), pin) !=
                                         component->cvarInputs.end();
                if (isCvarInput) {
                    uint64_t uuid = 0;
                    if (pin->cvar)
                        uuid = pin->cvar->uuid;
                    else if (auto it = unboundCvarUuids().find(pin->id); it != unboundCvarUuids().end())
                        uuid = it->second;
                    in["cvar_uuid"] = uuid;
                }
                inputs.push_back(std::move(in));
            }
            c["inputs"] = std::move(inputs);
        }
        if (!component->outputs.empty()) {
            json outputs = json::array();
            for (const OutputPin* pin : component->outputs)
                outputs.push_back({{"id", saveId(pin->id)}});
            c["outputs"] = std::move(outputs);
        }
        if (CvarTreeNode* branch = component->GetCvarTree()) {
            // A null value means the branch does not save, and "variables" is then left out.
            json vars = CvarTreeToJsonValue(branch);
            if (!vars.is_null())
                c["variables"] = std::move(vars);
        }
        if (!component->tags.empty()) {
            json tags = json::array();
            for (const std::string& tag : component->GetTags())
                tags.push_back({{"tag", tag}});
            c["tags"] = std::move(tags);
        }
        components.push_back(std::move(c));
    }
    json root;
    // An empty list is written as null, which checkedComponents reads back as a graph with no
    // components.
    root["components"] = components.empty() ? json(nullptr) : std::move(components);
    return jsonfile::save(path, root, 2);
}

// ---- Per-frame execution ----

void GraphManager::ExecuteComponent(RenderItemBuilder& builder, EngineComponent* component, Timestep time, int run)
{
    if (!component)
        return;
    // A component already run in this run is skipped. executing marks components on the walk's
    // current path, so reaching one of them again means the links form a cycle. The warning
    // appears once per component id.
    auto enter = [run](EngineComponent* c) {
        if (c->lastRun == run)
            return false;
        if (c->executing) {
            static std::unordered_set<int32_t> reported;
            if (reported.insert(c->id).second)
                LOG_WARNING("Link cycle through component %d : <%s>; its consumers in the cycle run without waiting "
                            "for it",
                            c->id, c->name.c_str());
            return false;
        }
        c->executing = true;
        return true;
    };
    // Sources already run in this run are not walked into again, so a shared source executes once
    // per run.
    auto source = [run](InputPin*, int32_t link) -> EngineComponent* {
        EngineComponent* owner = FindComponentByPinId(link);
        return owner && owner->lastRun != run ? owner : nullptr;
    };
    auto leave = [&builder, time, run](EngineComponent* c) {
        // Before a component executes, each bound cvar input with links copies its first link's
        // Value payload into the cvar, channel by channel as the mask allows. Example: three
        // values with mask 0b101 write channels 0 and 2 and mark them driven with 5.
        for (InputPin* pin : c->inputs) {
            if (!pin->cvar || pin->links.empty())
                continue;
            OutputPin* out = findOutputPin(pin->links[0]);
            // Only Value payloads have the layout read here.
            const auto* value = out ? resourceCast<ValueResource>(out->payload, ResourceType::Value) : nullptr;
            if (!value)
                continue;
            const size_t count = value->values.size();
            // Payloads with no values, or with more than three, leave the cvar untouched.
            if (count < 1 || count > 3)
                continue;
            uint32_t written = 0;
            for (size_t i = 0; i < count; ++i)
                if (value->mask & (1u << i)) {
                    pin->cvar->value[i] = value->values[i];
                    written |= 1u << i;
                }
            CvarMarkDriven(pin->cvar, written);
        }

        // Both hooks are required so that every begin is paired with an end.
        const bool scoped = graphHooks.executeScopeBegin && graphHooks.executeScopeEnd;
        if (scoped)
            graphHooks.executeScopeBegin("Component " + std::to_string(c->id) + ":" + c->name);
        c->Execute(builder, time);
        // lastRun is set only after Execute, and executing is cleared at the same time, so later
        // walks in this run skip the component.
        c->lastRun = run;
        c->executing = false;
        if (scoped)
            graphHooks.executeScopeEnd();
    };
    walkSources(component, enter, source, leave);
}

void GraphManager::ExecuteRoots(RenderItemBuilder& builder, Timestep time, int run)
{
    if (!currentComponents)
        return;
    // One index serves the whole frame, since components are not deleted while it runs.
    const PinIndex index;
    for (size_t i = 0; i < currentComponents->size(); ++i) {
        // A frame that is stopping draws no more: the process is asked to end.
        if (timerStopRequested())
            break;
        // Components are walked in list order, and each one pulls its sources in first. A
        // dependency-only component runs only when a consumer walks into it.
        EngineComponent* component = (*currentComponents)[i];
        if (!component->IsDependencyOnly())
            ExecuteComponent(builder, component, time, run);
    }
}
