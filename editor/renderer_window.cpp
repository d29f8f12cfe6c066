/*
 * Shows the first image resource of the current project as a viewport picture, with view-mode
 * combos and gizmo-mode radio buttons above it, and sends the mouse either to transform gizmos or
 * to the engine's mouse hooks. Each frame, ui_renderer_window places the picture and walks every
 * entry of selectedBoundsMap to draw gizmos. Only when no gizmo is being dragged does it pass
 * clicks and cursor motion through uiEngineMouseButton and uiEngineCursorMove. A dragged gizmo's
 * matrix becomes a local transform, is decomposed, and is written into the component's position,
 * rotation or scale parameter. The shared selectedBoundsMap and viewportCamera are read once per
 * frame and cleared at its end, so they must be filled again before each call.
 */
#include "editor/renderer_window.h"

#include "editor/gizmo.h"
#include "editor/ui.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_texture.h"
#include "project/components.h"
#include "project/cvars.h"
#include "project/project.h"
#include "project/resources.h"
#include "render/deferred_composite.h"
#include "render/entities.h"
#include "render/selection_bounds.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdint>

// Hooks into the engine's input. While either is null, the matching forwarding call is skipped.
void (*uiEngineMouseButton)(int button, int event, int x, int y) = nullptr;
void (*uiEngineCursorMove)(int x, int y) = nullptr;

namespace {

// The combos below index this array and kMainLabels with renderingBBox and renderingMain, which
// are clamped into range before each Combo.
const char* const kBBoxLabels[] = {"None", "All", "Selected"};
const char* const kMainLabels[] = {"Composite", "Albedo",        "Normals",     "Roughness",
                                   "Lighting",  "VXLighting",    "Lighting + VXLighting",
                                   "VXOcclusion", "Material",    "RTMask",      "Raytrace",
                                   "Volumetric Fog", "Particles"};
// Radio index 0 to 2 picks the operation. Index 3 ("Hide") has no entry, and drawGizmos skips any
// mode outside 0 to 2.
const int kGizmoOperations[3] = {gizmo::Translate, gizmo::Rotate, gizmo::Scale};

// The engine's row-major matrix in the gizmo's column-major layout, and back: both are a transpose.
void columnMajor(const Matrix& m, float out[16])
{
    const Matrix t = m.Transposed();
    std::copy(std::begin(t.m), std::end(t.m), out);
}

Matrix fromColumnMajor(const float in[16])
{
    Matrix t;
    std::copy(in, in + 16, t.m);
    return t.Transposed();
}

// Linear search of the current component list by id. It returns null when there is no list, no
// match, or only null entries.
EngineComponent* findComponent(uint32_t id)
{
    if (!currentComponents)
        return nullptr;
    for (EngineComponent* component : *currentComponents)
        if (component && static_cast<uint32_t>(component->id) == id)
            return component;
    return nullptr;
}

// Writes the dragged transform into the parameter the operation edits and tells the branch's owner.
void writeBack(uint32_t id, int gizmoMode, const Matrix& local)
{
    // The id can outlive its component between frames; a missing component or missing transform
    // parameters end the write silently.
    EngineComponent* component = findComponent(id);
    if (!component)
        return;
    Cvar* position = nullptr;
    Cvar* rotation = nullptr;
    Cvar* scale = nullptr;
    if (!component->GetTransformCvars(&position, &rotation, &scale))
        return;
    float s[3], r[3], t[3];
    ui_renderer_decompose(local, s, r, t);
    // Mode 0 writes the translation, 1 the Euler angles in degrees, 2 the scale. Each copies
    // exactly three floats into the parameter's value.
    Cvar* target = gizmoMode == 0 ? position : gizmoMode == 1 ? rotation : scale;
    const float* value = gizmoMode == 0 ? t : gizmoMode == 1 ? r : s;
    if (!target)
        return;
    std::copy(value, value + 3, target->value);
    // The owner is found from the component's parameter tree and is notified only after the value
    // is already written.
    if (EngineComponent* owner = CvarTreeNode::FindOwner(component->GetCvarTree()))
        owner->OnCvarChanged(target);
}

// One gizmo per registered component; true when any of them is being dragged.
bool drawGizmos(const RendererWindowState& state, const ViewportImagePlacement& image)
{
    if (selectedBoundsMap.empty())
        return false;
    bool used = false;
    gizmo::BeginFrame();
    // Sorted ids: the gizmos draw and take clicks in the same order every frame.
    std::vector<uint32_t> ids;
    ids.reserve(selectedBoundsMap.size());
    for (const auto& entry : selectedBoundsMap)
        ids.push_back(entry.first);
    std::sort(ids.begin(), ids.end());
    for (uint32_t id : ids) {
        // Every id came from the map just above, so this lookup never inserts a new entry.
        const SelectedBounds& bounds = selectedBoundsMap[id];
        gizmo::SetID(static_cast<int>(id));
        gizmo::SetDrawlist(ImGui::GetWindowDrawList());
        gizmo::SetRect(image.x, image.y, image.width, image.height);
        // A bounds entry may bring its own camera; otherwise the shared viewport camera is used.
        // With neither, no gizmo is drawn for that id.
        const Camera* camera = bounds.camera ? bounds.camera : viewportCamera;
        // The id, draw list and rect are set before this check, so a skipped entry or the "Hide"
        // mode (3) still costs only those calls.
        if (!camera || state.gizmoMode < 0 || state.gizmoMode > 2)
            continue;
        float view[16], projection[16], model[16];
        columnMajor(camera->view, view);
        columnMajor(camera->projection, projection);
        columnMajor(bounds.world, model);
        // model is read and updated in place; after a drag it holds the manipulated world matrix
        // in column-major order.
        gizmo::Manipulate(view, projection, kGizmoOperations[state.gizmoMode], gizmo::Local, model);
        if (!gizmo::IsUsing())
            continue;
        used = true;
        // The new local transform: local x world^-1 takes the parent's part out of the manipulated world matrix.
        const Matrix manipulated = fromColumnMajor(model);
        const Matrix local = manipulated.Multiply(bounds.world.InverseAffine()).Multiply(bounds.local);
        writeBack(id, state.gizmoMode, local);
    }
    return used;
}

// pictureClicked: this frame's press went to the picture itself, not to the window's title bar, frame or resize
// grip, nor to another window over it; only such a press starts driving the camera.
void forwardMouse(RendererWindowState& state, const ViewportImagePlacement& image, bool pictureClicked)
{
    const ImGuiIO& io = ImGui::GetIO();
    const ImVec2 mouse = io.MousePos;
    const bool inside = mouse.x >= image.x && mouse.x < image.x + image.width && mouse.y >= image.y &&
                        mouse.y < image.y + image.height &&
                        ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);
    if (!inside && !state.forwardingMouse)
        return;
    // A press starts forwarding only if the picture's own button took it. When both buttons are
    // pressed in the same frame, left wins; left maps to 0 and right to 2 through 2 * b.
    if (pictureClicked && (ImGui::IsMouseClicked(ImGuiMouseButton_Left) || ImGui::IsMouseClicked(ImGuiMouseButton_Right))) {
        const int b = ImGui::IsMouseClicked(ImGuiMouseButton_Left) ? 0 : 1;
        state.forwardingMouse = true;
        if (uiEngineMouseButton)
            uiEngineMouseButton(2 * b, 4, int(io.MouseClickedPos[b].x), int(io.MouseClickedPos[b].y));
    }
    // Any release of either button ends forwarding. The release is reported with the position
    // where that button went down, taken from MouseClickedPos.
    if (ImGui::IsMouseReleased(ImGuiMouseButton_Left) || ImGui::IsMouseReleased(ImGuiMouseButton_Right)) {
        state.forwardingMouse = false;
        const int b = ImGui::IsMouseReleased(ImGuiMouseButton_Left) ? 0 : 1;
        if (uiEngineMouseButton)
            uiEngineMouseButton(2 * b, 3, int(io.MouseClickedPos[b].x), int(io.MouseClickedPos[b].y));
    }
    // Cursor motion is reported only while a press is being forwarded, in ImGui's screen
    // coordinates rather than relative to the picture, and it continues after the cursor leaves
    // the picture.
    if (state.forwardingMouse && uiEngineCursorMove)
        uiEngineCursorMove(int(mouse.x), int(mouse.y));
}

} // namespace

// Fits the image to the region's height, never beyond its own size, and centres it. Example: a
// 1920x1080 image, region 1280x600, cursor (8,30): reserve 1066.7x600, size 1066.7x600, x =
// 640+8-533.3 = 114.7, y = 30. With region height 1200 the size stays 1920x1080, while the reserve
// grows to 2133.3x1200.
ViewportImagePlacement ui_renderer_image_placement(float regionWidth, float regionHeight, float cursorX,
                                                   float cursorY, int imageWidth, int imageHeight)
{
    ViewportImagePlacement p;
    p.x = cursorX;
    p.y = cursorY;
    // A zero or negative image size or region height leaves only x and y set, to the cursor; the
    // other fields keep the type's defaults.
    if (imageWidth <= 0 || imageHeight <= 0 || regionHeight <= 0.0f)
        return p;
    const float w = float(imageWidth), h = float(imageHeight);
    p.reserveWidth = w * regionHeight / h;
    p.reserveHeight = regionHeight;
    // Never drawn larger than the image itself.
    p.width = std::min(w * regionHeight / h, w);
    p.height = std::min(h, regionHeight);
    p.x = regionWidth / 2.0f + cursorX - p.width / 2.0f;
    p.y = regionHeight / 2.0f + cursorY - p.height / 2.0f;
    return p;
}

// Reads a row-major matrix. Scale is the length of each of the first three columns, so m[0] = 2
// with no rotation gives scale[0] = 2. Translation is the last column, m[3], m[7] and m[11].
void ui_renderer_decompose(const Matrix& t, float scale[3], float rotation[3], float translation[3])
{
    for (int c = 0; c < 3; ++c)
        scale[c] = std::sqrt(t.m[c] * t.m[c] + t.m[4 + c] * t.m[4 + c] + t.m[8 + c] * t.m[8 + c]);
    const Vector3 angles = t.ToEulerDegrees();
    rotation[0] = angles.x;
    rotation[1] = angles.y;
    rotation[2] = angles.z;
    translation[0] = t.m[3];
    translation[1] = t.m[7];
    translation[2] = t.m[11];
}

void ui_renderer_window(RendererWindowState* state, const char* title)
{
    ImGui::SetNextWindowSize(ImVec2(1280, 720), ImGuiCond_FirstUseEver);
    // The picture is taller than what is left below the controls; a scroll bar would only move it.
    ImGui::Begin(title, nullptr, ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
    ImGui::BeginGroup();
    std::vector<Resource*> images;
    if (currentProject && currentProject->resources)
        images = currentProject->resources->get_by_type(ResourceType::Image);
    // Without state or an image resource, nothing is drawn or forwarded, and the shared bounds map
    // and camera are left uncleared.
    if (state && !images.empty()) {
        const ImGuiIO& io = ImGui::GetIO();
        ImGui::Text("Qualifier:%d Ctrl:%d", int(io.KeyAlt), int(io.KeyCtrl));
        ImGui::SameLine();
        ImGui::SetNextItemWidth(100);
        renderingBBox = std::clamp(renderingBBox, 0, 2);
        ImGui::Combo("BBox", &renderingBBox, kBBoxLabels, IM_ARRAYSIZE(kBBoxLabels));
        ImGui::SameLine();
        ImGui::SetNextItemWidth(100);
        renderingMain = std::clamp(renderingMain, 0, int(IM_ARRAYSIZE(kMainLabels)) - 1);
        ImGui::Combo("Main", &renderingMain, kMainLabels, IM_ARRAYSIZE(kMainLabels));
        const char* modes[] = {"Translation", "Rotation", "Scale", "Hide"};
        for (int mode = 0; mode < 4; ++mode) {
            ImGui::SameLine();
            ImGui::RadioButton(modes[mode], &state->gizmoMode, mode);
        }

        const ImVec2 region = ImGui::GetWindowContentRegionMax();
        const ImVec2 cursor = ImGui::GetCursorScreenPos();
        // Only the first Image-type resource is shown, and it is cast to ImageResource as it
        // stands.
        const Texture* texture = static_cast<ImageResource*>(images.front())->texture;
        const Image* first = texture && texture->imageCount > 0 ? texture->images[0] : nullptr;
        const ViewportImagePlacement image = ui_renderer_image_placement(
            region.x, region.y, cursor.x, cursor.y, first ? first->width : 0, first ? first->height : 0);
        bool pictureClicked = false;
        if (first) {
            // The dummy reserves the full-height layout space so the group spans the picture; the
            // picture itself goes straight into the draw list and is not a layout item.
            if (image.reserveWidth >= 1.0f && image.reserveHeight >= 1.0f)
                ImGui::Dummy(ImVec2(image.reserveWidth, image.reserveHeight));
            // An item exactly over the picture: a click on it neither moves the window nor reaches the camera
            // when the window's frame, grip or title bar (or a window over it) took the press first.
            if (image.width >= 1.0f && image.height >= 1.0f) {
                // The cursor is saved and restored so the overlaid button does not move any later
                // layout.
                const ImVec2 after = ImGui::GetCursorScreenPos();
                ImGui::SetCursorScreenPos(ImVec2(image.x, image.y));
                ImGui::InvisibleButton("##picture", ImVec2(image.width, image.height),
                                       ImGuiButtonFlags_MouseButtonLeft | ImGuiButtonFlags_MouseButtonRight);
                pictureClicked = ImGui::IsItemActivated();
                ImGui::SetCursorScreenPos(after);
            }
            ImDrawList* list = ImGui::GetWindowDrawList();
            // Blending is switched off just for the picture. The UVs run from (0,1) to (1,0),
            // which flips it vertically.
            list->AddCallback(ui_draw_callback_blend_off, nullptr);
            list->AddImage((ImTextureID)(intptr_t)texture->glId, ImVec2(image.x, image.y),
                           ImVec2(image.x + image.width, image.y + image.height), ImVec2(0, 1), ImVec2(1, 0));
            list->AddCallback(ui_draw_callback_blend_on, nullptr);
        }

        // A drag on a gizmo holds the mouse back from the engine for that frame.
        const bool gizmoUsed = drawGizmos(*state, image);
        if (!gizmoUsed)
            forwardMouse(*state, image, pictureClicked);
        // Consumed once per frame: the next frame shows gizmos only for bounds registered again
        // before it.
        selectedBoundsMap.clear();
        viewportCamera = nullptr;
    }
    ImGui::EndGroup();
    ImGui::End();
}
