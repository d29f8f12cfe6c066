/*
 * Draws the current project's components as a node graph on the nodecanvas library and turns
 * canvas events into edits of the components' input links and positions. NodeEditorState holds one
 * canvas context per project; makeCurrent switches to it and, when the project changes, loads node
 * positions from the components' stored x and y. Each frame the window draws the nodes, then the
 * links, recording every drawn link in drawnLinks so that a destroyed link id can be mapped back
 * to its pins. After EndEditor it handles collapse requests, new links, destroyed links, the
 * selection and the end of a drag, in that order. Positions move between canvas and components
 * only through the load, store and place functions and the layout buttons.
 */
#include "editor/node_editor.h"

#include "app/log.h"
#include "editor/event_log.h"
#include "editor/ui.h"
#include "project/component_types.h"
#include "project/components.h"
#include "project/graph.h"
#include "project/project.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

namespace {

constexpr int kMaxSelection = 4095;
constexpr ImU32 kLinkedPinColor = 0xFF33CC33;
const ImVec4 kCvarPinText(1.0f, 1.0f, 0.7f, 1.0f);

// Link id -> {input pin, output pin} of every link drawn in the last frame.
std::unordered_map<nodecanvas::LinkId, std::pair<int32_t, int32_t>> drawnLinks;

// A selection counts only from one node up to kMaxSelection. An empty selection, or a larger one,
// makes the buttons and the drag handling do nothing.
bool selectionActs(int count) { return count >= 1 && count <= kMaxSelection; }

// The hue is the type's category divided by six, so category 3 gives hue 0.5. An index outside the
// type table falls back to the kComponentTypeInvalid row, and saturation 0.3 and value 0.65 are
// fixed. The channels are packed with red in the low byte and green in the next one.
ImU32 titleColor(int32_t typeIndex)
{
    const int row = typeIndex >= 0 && typeIndex < kComponentTypeCount ? typeIndex : kComponentTypeInvalid;
    float r = 0.0f, g = 0.0f, b = 0.0f;
    ImGui::ColorConvertHSVtoRGB(static_cast<float>(componentTypeTable[row].category) / 6.0f, 0.3f, 0.65f, r, g, b);
    const auto red = static_cast<ImU32>(r * 255.0f), green = static_cast<ImU32>(g * 255.0f),
               blue = static_cast<ImU32>(b * 255.0f);
    return red | green << 8 | blue << 16 | blue << 24;
}

// A linear scan of the current components. It returns null when there is no component list or no
// component has the id.
EngineComponent* findComponent(int32_t id)
{
    if (currentComponents)
        for (EngineComponent* component : *currentComponents)
            if (component->id == id)
                return component;
    return nullptr;
}

// A node that the canvas has not placed yet starts where its component was stored.
void ensureNode(EngineComponent* component)
{
    if (!nodecanvas::HasNode(component->id))
        nodecanvas::SetNodeGridPos(component->id, ImVec2(component->x, component->y));
}

// load_positions picks its context through uiNodeEditorState rather than through this state, so
// the last call makes this state's context current on every path.
void makeCurrent(NodeEditorState& state)
{
    if (currentProject != state.shownProject) {
        nodecanvas::SetCurrentContext(ui_node_editor_context(state, currentProject));
        ui_node_editor_load_positions();
        state.shownProject = currentProject;
    }
    nodecanvas::SetCurrentContext(ui_node_editor_context(state, currentProject));
}

void buttonRow()
{
    ImGui::PushID("NodeButtons");
    // Panning by the negated grid position brings the first component's node to the canvas origin.
    if (ImGui::Button("First") && currentComponents && !currentComponents->empty()) {
        const ImVec2 origin = nodecanvas::GetNodeGridPos(currentComponents->front()->id);
        nodecanvas::SetPanning(ImVec2(-origin.x, -origin.y));
    }
    ImGui::SameLine();
    ImGui::Button("Next");
    ImGui::SameLine();
    ImGui::Button("Prev");
    ImGui::SameLine();
    const int selectedCount = nodecanvas::NumSelectedNodes();
    // The selection is copied before any node is added, so sources selected by this click are not
    // walked in turn.
    if (ImGui::Button("Add Inputs To Selection") && selectionActs(selectedCount)) {
        // One level: what this click adds is not expanded further.
        const std::vector<int> selected = nodecanvas::SelectedNodes();
        for (int id : selected) {
            EngineComponent* component = findComponent(id);
            if (!component)
                continue;
            for (InputPin* pin : component->inputs)
                for (int32_t link : pin->links)
                    if (EngineComponent* source = GraphManager::FindComponentByPinId(link))
                        nodecanvas::SelectNode(source->id);
        }
    }
    if (selectionActs(selectedCount)) {
        ImGui::SameLine();
        // Each linked source is moved 150 units left of the selected node, stacked downward 75
        // apart from the node's own height. For a node at (300, 100) with three links, the sources
        // land at (150, 100), (150, 175) and (150, 250). The component's x and y are written too,
        // so stored positions agree with the canvas. A source that feeds several inputs is moved
        // once per link, and its last placement is the one that stays.
        if (ImGui::Button("Organize Child")) {
            const std::vector<int> selected = nodecanvas::SelectedNodes();
            for (int id : selected) {
                EngineComponent* component = findComponent(id);
                if (!component)
                    continue;
                const ImVec2 origin = nodecanvas::GetNodeGridPos(id);
                float y = origin.y;
                for (InputPin* pin : component->inputs)
                    for (int32_t link : pin->links) {
                        EngineComponent* source = GraphManager::FindComponentByPinId(link);
                        if (!source)
                            continue;
                        nodecanvas::SetNodeGridPos(source->id, ImVec2(origin.x - 150.0f, y));
                        source->x = origin.x - 150.0f;
                        source->y = y;
                        y += 75.0f;
                    }
            }
        }
    }
    ImGui::PopID();
}

void drawNode(EngineComponent* component)
{
    // Only components with a parameter tree get a coloured title bar. The matching pop at the end
    // has to test the same flag, or the colour stack would be left unbalanced.
    const bool colored = component->GetCvarTree() != nullptr;
    if (colored)
        nodecanvas::PushColor(nodecanvas::Color::TitleBar, titleColor(component->typeIndex));
    nodecanvas::BeginNode(component->id);
    nodecanvas::BeginNodeTitleBar();
    ImGui::TextUnformatted(component->name.c_str());
    ImGui::Text("%s[%d][%s]", component->collapsed ? "[C]" : "", component->id, component->GetTypeName().c_str());
    nodecanvas::EndNodeTitleBar();
    // Linked inputs are drawn in kLinkedPinColor, and the inputs of a collapsed node are drawn as
    // triangles. Inputs backed by a parameter take a separate text colour.
    for (InputPin* pin : component->inputs) {
        const bool linked = !pin->links.empty();
        if (linked)
            nodecanvas::PushColor(nodecanvas::Color::Pin, kLinkedPinColor);
        nodecanvas::BeginInputAttribute(pin->id, component->collapsed ? nodecanvas::PinShape::Triangle
                                                                      : nodecanvas::PinShape::Circle);
        if (pin->cvar)
            ImGui::TextColored(kCvarPinText, "[%d]%s", pin->id, pin->name.c_str());
        else
            ImGui::Text("[%d]%s", pin->id, pin->name.c_str());
        nodecanvas::EndInputAttribute();
        if (linked)
            nodecanvas::PopColor();
    }
    for (OutputPin* pin : component->outputs) {
        ImGui::Indent(80.0f); // cumulative: each output sits further right
        nodecanvas::BeginOutputAttribute(pin->id, nodecanvas::PinShape::CircleFilled);
        ImGui::Text("[%d]%s", pin->id, pin->name.c_str());
        nodecanvas::EndOutputAttribute();
    }
    nodecanvas::EndNode();
    if (colored)
        nodecanvas::PopColor();
}

// Components not drawn: those whose parent is collapsed.
bool hiddenByParent(EngineComponent* component, const std::unordered_map<int32_t, EngineComponent*>& byId)
{
    // A parent id of 0 means the component has no parent. Only the direct parent is checked, and a
    // parent id that is not in the map does not hide the component.
    if (component->parent_id == 0)
        return false;
    auto parent = byId.find(component->parent_id);
    return parent != byId.end() && parent->second->collapsed;
}

void toggleCollapse(int nodeId)
{
    if (EngineComponent* component = findComponent(nodeId)) {
        component->collapsed = !component->collapsed;
        LOG_INFO("Node %d : <%s> %s", component->id, component->name.c_str(),
                 component->collapsed ? "collapsed" : "expanded");
    }
}

// The consumers of the moved nodes re-sort their several-links inputs by the new heights of their sources.
void finishDrag(const std::vector<int>& selected)
{
    // Consumers are components with any input linked to an output pin of a moved node. Positions
    // are stored before sorting so that the sort sees the heights the drag produced. ResolveInputs
    // runs only when SortInputs returns true.
    if (!currentComponents)
        return;
    std::unordered_set<int32_t> movedOutputs;
    for (int id : selected)
        if (EngineComponent* component = findComponent(id))
            for (OutputPin* pin : component->outputs)
                movedOutputs.insert(pin->id);
    std::vector<EngineComponent*> consumers;
    for (EngineComponent* component : *currentComponents) {
        bool uses = false;
        for (InputPin* pin : component->inputs)
            for (int32_t link : pin->links)
                uses = uses || movedOutputs.count(link) != 0;
        if (uses)
            consumers.push_back(component);
    }
    if (consumers.empty())
        return;
    ui_node_editor_store_positions();
    for (EngineComponent* consumer : consumers)
        if (consumer->SortInputs())
            consumer->ResolveInputs();
}

void refuse(const char* format, const std::string& a, const std::string& b)
{
    // The first snprintf only measures the line. When it reports an error, the line stays empty.
    const int length = std::snprintf(nullptr, 0, format, a.c_str(), b.c_str());
    std::string line(length > 0 ? size_t(length) : 0, '\0');
    // std::string keeps room for a terminator past size(), so passing size() + 1 lets snprintf
    // write its null there without overflowing.
    if (length > 0)
        std::snprintf(line.data(), line.size() + 1, format, a.c_str(), b.c_str());
    LOG_WARNING("%s", line.c_str());
    ui_event_log_add_line(uiEventLog, "%s", line.c_str());
}

} // namespace

// For input pin 5 and output pin 7, the id is 5 | 7 << 16 = 0x70005. A negative id becomes a large
// unsigned value and so takes the 64-bit form.
nodecanvas::LinkId ui_node_editor_link_id(int32_t inputPinId, int32_t outputPinId)
{
    const auto in = static_cast<uint32_t>(inputPinId), out = static_cast<uint32_t>(outputPinId);
    if (in <= 0xFFFF && out <= 0xFFFF)
        return static_cast<nodecanvas::LinkId>(in | out << 16);
    // Past 16 bits the packed form would name other pins; with the output above bit 32 these ids lie above every
    // packed one.
    return static_cast<nodecanvas::LinkId>(static_cast<uint64_t>(out) << 32 | in);
}

// Only links drawn in the last frame can be resolved. For any other id the function returns false
// and leaves both outputs untouched.
bool ui_node_editor_link_pins(nodecanvas::LinkId linkId, int32_t* inputPinId, int32_t* outputPinId)
{
    auto it = drawnLinks.find(linkId);
    if (it == drawnLinks.end())
        return false;
    *inputPinId = it->second.first;
    *outputPinId = it->second.second;
    return true;
}

nodecanvas::Context* ui_node_editor_context(NodeEditorState& state, Project* project)
{
    // operator[] inserts an empty entry for a project that has not been seen, so each project
    // pointer, null included, gets its context on first use.
    nodecanvas::Context*& context = state.contexts[project];
    if (!context)
        context = nodecanvas::CreateContext();
    return context;
}

void ui_node_editor_forget_contexts(NodeEditorState& state)
{
    for (auto& [project, context] : state.contexts)
        nodecanvas::DestroyContext(context);
    // Resetting shownProject makes the next makeCurrent reload positions into a fresh context.
    // drawnLinks is cleared because its ids belonged to the destroyed canvases.
    state.contexts.clear();
    state.shownProject = nullptr;
    state.selectedIds.clear();
    drawnLinks.clear();
}

void ui_node_editor_load_positions()
{
    if (!uiNodeEditorState || !currentComponents)
        return;
    nodecanvas::SetCurrentContext(ui_node_editor_context(*uiNodeEditorState, currentProject));
    for (EngineComponent* component : *currentComponents)
        nodecanvas::SetNodeGridPos(component->id, ImVec2(component->x, component->y));
}

void ui_node_editor_store_positions()
{
    if (!uiNodeEditorState || !currentComponents)
        return;
    nodecanvas::SetCurrentContext(ui_node_editor_context(*uiNodeEditorState, currentProject));
    for (EngineComponent* component : *currentComponents) {
        // A node the canvas never placed keeps the component's own position.
        if (!nodecanvas::HasNode(component->id))
            continue;
        const ImVec2 origin = nodecanvas::GetNodeGridPos(component->id);
        component->x = origin.x;
        component->y = origin.y;
    }
}

void ui_node_editor_place_new_node(EngineComponent* component)
{
    if (!component)
        return;
    if (uiNodeEditorState)
        nodecanvas::SetCurrentContext(ui_node_editor_context(*uiNodeEditorState, currentProject));
    const ImVec2 panning = nodecanvas::GetPanning();
    // The offset is taken against the panning, so a new node appears at the same place in the view
    // wherever the canvas has been panned. Without uiNodeEditorState, whatever context is current
    // receives the node.
    const ImVec2 origin(400.0f - panning.x, 200.0f - panning.y);
    nodecanvas::SetNodeGridPos(component->id, origin);
    component->x = origin.x;
    component->y = origin.y;
}

// The pins may arrive in either order. If neither pin is an output, or the other pin is not an
// input of its owner, the link is refused with a logged line and nothing changes.
bool ui_node_editor_connect(int32_t pinA, int32_t pinB)
{
    EngineComponent* ownerA = GraphManager::FindComponentByPinId(pinA);
    EngineComponent* ownerB = GraphManager::FindComponentByPinId(pinB);
    if (!ownerA || !ownerB)
        return false;
    if (ownerA == ownerB) {
        refuse("Link refused: <%s> cannot feed itself%s", ownerA->name, "");
        return false;
    }
    // The pin that is an output is the start of the link.
    int32_t outputId = pinA, inputId = pinB;
    if (!GraphManager::FindOutputPin(pinA))
        std::swap(outputId, inputId);
    OutputPin* output = GraphManager::FindOutputPin(outputId);
    EngineComponent* consumer = GraphManager::FindComponentByPinId(inputId);
    InputPin* input = nullptr;
    if (consumer)
        for (InputPin* pin : consumer->inputs)
            if (pin->id == inputId)
                input = pin;
    if (!output || !input) {
        refuse("Link refused: <%s> and <%s> are not an output and an input", ownerA->name, ownerB->name);
        return false;
    }
    EngineComponent* producer = GraphManager::FindComponentByPinId(outputId);
    // A consumer reads the payload as the type its input names; anything else would be misread.
    if (!input->acceptedTypes.empty() && !input->Accepts(output->resourceType)) {
        refuse("Link refused: output <%s> does not give what input <%s> accepts",
               producer->name + "/" + output->name, consumer->name + "/" + input->name);
        return false;
    }
    // A several-links input gains the output only once and is then re-sorted. OnInputConnected is
    // still called when the link was already there.
    if (input->severalLinks) {
        if (std::find(input->links.begin(), input->links.end(), outputId) == input->links.end()) {
            input->links.push_back(outputId);
            consumer->SortInputs();
        }
    } else {
        // A single-link input is replaced outright. If it held pin 9 and pin 12 is linked, the
        // consumer is told of the disconnect before the connect. Linking 9 again sends no
        // disconnect.
        const bool replaces = !input->links.empty() && input->links != std::vector<int32_t>{outputId};
        input->links = {outputId};
        // The consumer let go of what it held from the old link before it takes the new one.
        if (replaces)
            consumer->OnInputDisconnected(inputId);
    }
    LOG_INFO("Linked <%s>/<%s> to <%s>/<%s>", producer->name.c_str(), output->name.c_str(), consumer->name.c_str(),
             input->name.c_str());
    consumer->OnInputConnected(inputId);
    return true;
}

// Every occurrence of the output is removed from the first pin with the matching id. The consumer
// is notified even when nothing was removed, and an unknown input pin does nothing.
void ui_node_editor_disconnect(int32_t inputPinId, int32_t outputPinId)
{
    EngineComponent* consumer = GraphManager::FindComponentByPinId(inputPinId);
    if (!consumer)
        return;
    for (InputPin* pin : consumer->inputs) {
        if (pin->id != inputPinId)
            continue;
        pin->links.erase(std::remove(pin->links.begin(), pin->links.end(), outputPinId), pin->links.end());
        consumer->OnInputDisconnected(inputPinId);
        return;
    }
}

void ui_node_editor_window(NodeEditorState& state)
{
    ImGuiIO& io = ImGui::GetIO();
    if (!state.initialized) {
        // The canvas keeps the address of io.KeyCtrl, so Ctrl held while dragging detaches a link.
        // This is set once per state.
        nodecanvas::SetLinkDetachModifier(&io.KeyCtrl);
        state.initialized = true;
    }
    makeCurrent(state);

    ImGui::Begin("Simple node editor");
    // Keying widget ids by project name keeps the ids of one project's buttons and canvas apart
    // from another's.
    ImGui::PushID(currentProject ? currentProject->name.c_str() : "");

    // Ctrl+R, every frame while held: panning back to the corner, the nodes down the diagonal.
    if (io.KeyCtrl && ImGui::IsKeyDown(GLFW_KEY_R) && currentComponents) {
        nodecanvas::SetPanning(ImVec2(0.0f, 0.0f));
        float step = 10.0f;
        for (EngineComponent* component : *currentComponents) {
            // Nodes are placed at (10, 10), (20, 20) and so on. Only the canvas moves here, and
            // the components' x and y change when positions are next stored.
            nodecanvas::SetNodeGridPos(component->id, ImVec2(step, step));
            step += 10.0f;
        }
    }
    // Read before the canvas runs, and used after it to collapse the hovered node along with a
    // double-click.
    const bool collapseRequest = io.KeyCtrl && ImGui::IsKeyPressed(GLFW_KEY_F, true);

    buttonRow();

    ImGui::BeginChild("NodeGraph", ImVec2(0, 0), false);
    if (uiSmallFont)
        ImGui::PushFont(uiSmallFont);
    nodecanvas::BeginEditor();

    // Both maps are rebuilt every frame. outputOwners lets a link to an output pin that no
    // component owns be skipped instead of drawn.
    std::unordered_map<int32_t, EngineComponent*> byId;
    std::unordered_map<int32_t, EngineComponent*> outputOwners;
    if (currentComponents)
        for (EngineComponent* component : *currentComponents) {
            byId.emplace(component->id, component);
            for (OutputPin* pin : component->outputs)
                outputOwners.emplace(pin->id, component);
        }

    if (currentComponents)
        for (EngineComponent* component : *currentComponents) {
            if (hiddenByParent(component, byId))
                continue;
            ensureNode(component);
            drawNode(component);
        }

    drawnLinks.clear();
    if (currentComponents)
        for (EngineComponent* component : *currentComponents) {
            // Collapsed consumers and hidden components draw no incoming links. Pin id 0 on either
            // end is skipped.
            if (component->collapsed || hiddenByParent(component, byId))
                continue;
            for (InputPin* pin : component->inputs)
                for (int32_t link : pin->links) {
                    if (link == 0 || pin->id == 0 || !outputOwners.count(link))
                        continue;
                    const nodecanvas::LinkId id = ui_node_editor_link_id(pin->id, link);
                    drawnLinks[id] = {pin->id, link};
                    nodecanvas::Link(id, link, pin->id);
                }
        }

    // The end of a drag is taken as a left-button release while a node interaction is active. It
    // is sampled before EndEditor.
    const bool dragEnds = nodecanvas::IsNodeInteractionActive() && ImGui::IsMouseReleased(ImGuiMouseButton_Left);
    nodecanvas::EndEditor();

    int hovered = 0;
    if (nodecanvas::IsNodeHovered(&hovered) && (ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left) || collapseRequest))
        toggleCollapse(hovered);

    int start = 0, end = 0;
    if (nodecanvas::IsLinkCreated(&start, &end))
        ui_node_editor_connect(start, end);

    nodecanvas::LinkId destroyed = 0;
    int32_t inputId = 0, outputId = 0;
    if (nodecanvas::IsLinkDestroyed(&destroyed) && ui_node_editor_link_pins(destroyed, &inputId, &outputId))
        ui_node_editor_disconnect(inputId, outputId);

    if (uiSmallFont)
        ImGui::PopFont();
    ImGui::EndChild();

    // Every component is cleared and notified each frame. selectedIds is then refilled only when
    // the selection count is in range, so an oversized selection leaves it empty and the drag
    // handling gets no nodes.
    if (currentComponents)
        for (EngineComponent* component : *currentComponents) {
            component->selected = false;
            component->OnSelectionChanged(false);
        }
    state.selectedIds.clear();
    if (selectionActs(nodecanvas::NumSelectedNodes()))
        state.selectedIds = nodecanvas::SelectedNodes();

    if (dragEnds)
        finishDrag(state.selectedIds);

    ImGui::PopID();
    ImGui::End();
}
