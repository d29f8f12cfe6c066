// Every component type the toolbox can make lives and dies inside a playing project: created from its button,
// selected, keyed, rendered, deleted, rendered again, with nothing left that still names it.
#include "app/frame_loop.h"
#include "app/timing.h"
#include "components/scene_player.h"
#include "editor/file_name_prompt.h"
#include "editor/graph_toolbox.h"
#include "editor/node_canvas.h"
#include "editor/node_editor.h"
#include "editor/shader_editor.h"
#include "editor/ui.h"
#include "project/component_types.h"
#include "project/graph.h"
#include "project/keyframes.h"
#include "project/project.h"
#include "project/resources.h"
#include "project/sequencer.h"
#include "render/graph_processing.h"
#include "render/selection_bounds.h"
#include "renderer_fixture.h"
#include "ui_harness.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <memory>
#include <unordered_set>

namespace {

// Each test runs on ShippedRoomTest's loaded room with a harness of its own that draws the node
// editor and the toolbox side by side.
class ToolboxLifecycle : public ShippedRoomTest {
protected:
    std::unique_ptr<UiHarness> harness;
    // Engine time in hundredths: each frame passes time/100 to GraphProcessing, then adds one, so
    // the first frame renders at 5.00, the next at 5.01.
    int time = 500;

    // Runs before the room loads, so the harness's context is current when ui_create_state builds
    // the editor state, and no node editor context kept from an earlier test is reused.
    void beforeLoad() override
    {
        harness = std::make_unique<UiHarness>(ImVec2(1280, 1500));
        ui_create_state();
        ui_node_editor_forget_contexts(*uiNodeEditorState);
    }
    void TearDown() override
    {
        // Contexts are forgotten while the harness still exists, because resetting it destroys its
        // context and makes the previous one current.
        ui_node_editor_forget_contexts(*uiNodeEditorState);
        harness.reset();
        uiSmallFont = nullptr;
        // Pressing every parameter pressed "Export to JSON" too: its prompt must not wait for the next test.
        uiFileNamePrompt = FileNamePromptState{};
        ShippedRoomTest::TearDown();
    }

    // The windows split the 1280-wide display: editor from 0 to 900, toolbox from 900 to 1280,
    // full 1500 height, so every toolbox button lies on screen.
    static void drawEditor()
    {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 800));
        ui_node_editor_window(*uiNodeEditorState);
        ImGui::SetNextWindowPos(ImVec2(900, 0));
        ImGui::SetNextWindowSize(ImVec2(380, 1500));
        ui_graph_node_toolbox();
    }

    // The engine's frame, then the editor's, then what the inspector does for the selection it shows.
    void frame()
    {
        GraphProcessing(float(time++) / 100.0f);
        engine_advance_frame_rings();
        harness->frame(drawEditor);
        // Selection is applied again on every frame, not once, to each component whose id the
        // editor has selected.
        for (EngineComponent* component : *currentComponents)
            for (int id : uiNodeEditorState->selectedIds)
                if (component->id == id) {
                    component->selected = true;
                    component->OnSelectionChanged(true);
                }
    }
};

TEST_F(ToolboxLifecycle, EveryCreatableTypeIsMadeKeyedRenderedAndDeletedLeavingNothingBehind)
{
    int made = 0;
    frame();
    // Rows without a factory are neither created nor counted.
    for (int row = 0; row < kComponentTypeInvalid; ++row) {
        const ComponentTypeInfo& info = componentTypeTable[row];
        if (!info.factory)
            continue;
        SCOPED_TRACE(info.displayName);
        const size_t before = currentComponents->size();
        // The button is found among the previous frame's items, which is why one frame is drawn
        // before the loop.
        ASSERT_TRUE(harness->click(info.displayName, drawEditor, "Graph Node Toolbox"));
        ASSERT_EQ(currentComponents->size(), before + 1);
        EngineComponent* component = currentComponents->back();
        EXPECT_EQ(component->name, std::string("New ") + info.displayName);
        EXPECT_EQ(component->state, ComponentState::Resolved);
        const int32_t id = component->id;
        ++made;

        nodecanvas::SelectNode(id);
        frame();
        ASSERT_EQ(uiNodeEditorState->selectedIds, std::vector<int>{id});

        // Key the first parameter, and give it a timeline row.
        std::vector<Cvar*> cvars;
        if (CvarTreeNode* branch = component->GetCvarTree())
            cvars = CvarTreeCollect(branch, -1);
        // Two keys 50 apart make a track; a component without parameters only gets a timeline row.
        if (!cvars.empty()) {
            SequencerManager::SetKey(cvars.front(), time);
            SequencerManager::SetKey(cvars.front(), time + 50);
            ASSERT_NE(SequencerManager::FindTrack(cvars.front()), nullptr);
        }
        sequencer->GetOrAddComponentItem(component);
        // Payload addresses are taken before deletion so the room's resources can be searched for
        // them afterwards.
        std::unordered_set<const Resource*> payloads;
        for (OutputPin* pin : component->outputs)
            if (pin->payload)
                payloads.insert(pin->payload);

        // Three frames render the component selected and keyed, then three more after Delete
        // render the project without it.
        for (int i = 0; i < 3; ++i)
            frame();
        ASSERT_TRUE(harness->click("Delete", drawEditor, "Graph Node Toolbox"));
        ASSERT_EQ(currentComponents->size(), before);
        for (int i = 0; i < 3; ++i)
            frame();

        EXPECT_EQ(gl::glGetError(), gl::GL_NO_ERROR);
        // After deletion the component's pointer and id are only compared, never dereferenced: no
        // track, bounds, timeline row, resource, player, shader editor or link may still refer to
        // it.
        for (Cvar* cvar : cvars)
            EXPECT_EQ(keyframeTracks.count(cvar), 0u);
        EXPECT_EQ(selectedBoundsMap.count(static_cast<uint32_t>(id)), 0u);
        EXPECT_EQ(sequencer->componentItems.count(component), 0u);
        for (SequenceItem* item : sequencer->items)
            EXPECT_NE(item->component, component);
        for (const auto& [name, resource] : room->resources->resources)
            EXPECT_EQ(payloads.count(resource), 0u) << name;
        EXPECT_NE(static_cast<void*>(currentScenePlayer), static_cast<void*>(component));
        EXPECT_NE(uiShaderEditorState->componentId, id);
        EXPECT_TRUE(uiNodeEditorState->selectedIds.empty());
        for (EngineComponent* other : *currentComponents)
            for (InputPin* pin : other->inputs)
                for (int32_t link : pin->links)
                    EXPECT_NE(GraphManager::FindComponentByPinId(link), component);
    }
    // Without this count, a table whose rows all lacked factories would pass with no checks run.
    EXPECT_GE(made, 10) << "the toolbox offers the implemented types";
}

} // namespace
