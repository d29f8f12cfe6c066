/*
 * Runs one modal file-name prompt across frames. A request fills the shared uiFileNamePrompt and
 * marks it pending. Each frame's draw opens the popup once, then shows the folder, the editable
 * name and the buttons until a confirm or a cancel. The typed name is trimmed before it goes to
 * the stored callback, which is called at most once per request.
 */
#include "editor/file_name_prompt.h"

#include "components/material_node.h"

#include <imgui.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <cstring>

FileNamePromptState uiFileNamePrompt;

// Setting open to false means a request that replaces a shown prompt is opened afresh by the next
// draw, under its own title and with its own callback.
void ui_file_name_prompt_request(const std::string& title, const std::string& folder, const std::string& proposed,
                                 std::function<void(const std::string& path)> chosen)
{
    FileNamePromptState& state = uiFileNamePrompt;
    state.pending = true;
    state.open = false;
    state.title = title;
    state.folder = folder;
    state.name = proposed;
    state.chosen = std::move(chosen);
}

std::string ui_file_name_prompt_path(const char* typed)
{
    // Null becomes empty, and only spaces and tabs at either end are removed: "  a.json\t" gives
    // "a.json", while "my file" keeps its inner space.
    std::string path = typed ? typed : "";
    const auto first = path.find_first_not_of(" \t");
    if (first == std::string::npos)
        return {};
    const auto last = path.find_last_not_of(" \t");
    return path.substr(first, last - first + 1);
}

void ui_file_name_prompt_draw(FileNamePromptState& state)
{
    if (!state.pending && !state.open)
        return;
    // The part after ## keeps the popup's id distinct while only the title is shown.
    const std::string popupId = state.title + "##file name prompt";
    if (state.pending) {
        ImGui::OpenPopup(popupId.c_str());
        state.pending = false;
        state.open = true;
    }
    if (!ImGui::BeginPopupModal(popupId.c_str(), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        state.open = false; // closed from outside
        return;
    }
    ImGui::Text("In %s", state.folder.c_str());
    // Focus moves to the name field only on the frame the modal appears.
    if (ImGui::IsWindowAppearing())
        ImGui::SetKeyboardFocusHere();
    const bool entered =
        ImGui::InputText("File name", &state.name, ImGuiInputTextFlags_EnterReturnsTrue);
    const std::string path = ui_file_name_prompt_path(state.name.c_str());
    bool finish = false;
    // A name made only of blanks gives an empty path, so Save and Enter do nothing and the prompt
    // stays open.
    if ((ImGui::Button("Save") || entered) && !path.empty()) {
        if (state.chosen)
            state.chosen(path);
        finish = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("Cancel") || ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape)))
        finish = true;
    if (finish) {
        state.open = false;
        // Dropping the callback releases what it captured and keeps a later frame from calling it
        // again.
        state.chosen = nullptr;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

void ui_file_name_prompt_connect() { materialExportPrompt = ui_file_name_prompt_request; }
