/*
 * Drives Dear ImGui frames with no display window and keeps, for each frame, a list of labelled
 * item rectangles that tests search by label. Link-time wrappers fill one shared record: GetID
 * maps each id to its string label, and ItemAdd turns ids with a known label, plus id-less text
 * items, into UiItem entries. UiHarness::frame clears the record, records only between NewFrame
 * and Render, then swaps the finished list into place for find and items. The input setters change
 * state the next frame reads, and click, drag and the other gestures spread one action over
 * several frames.
 */
#include "ui_harness.h"

#include "app/log.h"

#include <GLFW/glfw3.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <unordered_map>

// ---- The item record ----
// The test binary is linked with --wrap for ImGuiWindow::GetID(const char*, const char*) and ImGui::ItemAdd, so
// every labelled widget of Dear ImGui's library passes through here: GetID remembers which label made an id, and
// ItemAdd files the id's rectangle under that label. Text has no id: ImGui::TextUnformatted and ImGui::Text, as the
// editor calls them, are wrapped too and hand their text to the id-less item that follows. Nothing is recorded while
// no harness runs a frame.

namespace {

// Labels and building are cleared at the start of each frame; building is swapped into last when
// the frame ends, so last always holds one whole frame.
struct ItemRecord {
    std::unordered_map<ImGuiID, std::string> labels; // this frame's labels by id
    std::vector<UiItem> building;                    // this frame's items
    std::vector<UiItem> last;                        // the last finished frame's items
    std::optional<std::string> text;                 // the text being drawn, until its item is added
    bool recording = false;
};

// One record for the whole binary, shared by any harness that exists; a destroyed harness resets
// it.
ItemRecord itemRecord;

// Records the text's item, if the window draws it at all.
template <typename Draw>
void recordText(std::string text, Draw draw)
{
    // The text is reset after drawing even if no id-less item consumed it, so a clipped text
    // cannot label the next unrelated item.
    if (itemRecord.recording)
        itemRecord.text = std::move(text);
    draw();
    itemRecord.text.reset();
}

} // namespace

extern "C" {
// The real functions, resolved by the linker's --wrap under their mangled names, are the
// string-label GetID overload and ItemAdd; items whose ids come from other GetID overloads are
// never labelled.
ImGuiID __real__ZN11ImGuiWindow5GetIDEPKcS1_(ImGuiWindow* window, const char* str, const char* strEnd);
bool __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* navBb, ImGuiItemFlags flags);

ImGuiID __wrap__ZN11ImGuiWindow5GetIDEPKcS1_(ImGuiWindow* window, const char* str, const char* strEnd)
{
    const ImGuiID id = __real__ZN11ImGuiWindow5GetIDEPKcS1_(window, str, strEnd);
    // A null strEnd means a NUL-terminated label; a repeated id keeps the last label seen in the
    // frame.
    if (itemRecord.recording && str)
        itemRecord.labels[id] = strEnd ? std::string(str, strEnd) : std::string(str);
    return id;
}

bool __wrap__ZN5ImGui7ItemAddERK6ImRectjPS1_i(const ImRect& bb, ImGuiID id, const ImRect* navBb, ImGuiItemFlags flags)
{
    const bool added = __real__ZN5ImGui7ItemAddERK6ImRectjPS1_i(bb, id, navBb, flags);
    // The item is recorded whether or not the real ItemAdd reports it visible, so a clipped item
    // can still be found, with its off-screen rectangle.
    if (itemRecord.recording && id == 0 && itemRecord.text) {
        const ImGuiWindow* window = ImGui::GetCurrentContext()->CurrentWindow;
        itemRecord.building.push_back({*itemRecord.text, window ? window->Name : "", 0, bb});
        itemRecord.text.reset();
    } else if (itemRecord.recording && id != 0) {
        auto label = itemRecord.labels.find(id);
        if (label != itemRecord.labels.end()) {
            const ImGuiWindow* window = ImGui::GetCurrentContext()->CurrentWindow;
            itemRecord.building.push_back({label->second, window ? window->Name : "", id, bb});
        }
    }
    return added;
}

void __real__ZN5ImGui15TextUnformattedEPKcS1_(const char* text, const char* textEnd);

// A null text is recorded as an empty label.
void __wrap__ZN5ImGui15TextUnformattedEPKcS1_(const char* text, const char* textEnd)
{
    recordText(text ? (textEnd ? std::string(text, textEnd) : std::string(text)) : std::string(),
               [&] { __real__ZN5ImGui15TextUnformattedEPKcS1_(text, textEnd); });
}

// Variadic: formatted here for the record, then drawn through TextV as ImGui::Text itself does.
void __wrap__ZN5ImGui4TextEPKcz(const char* format, ...)
{
    // A va_list can be read only once, so the label is formatted from a copy and TextV reads the
    // original.
    va_list args;
    va_start(args, format);
    va_list formatting;
    va_copy(formatting, args);
    std::string text = log_format(format, formatting);
    va_end(formatting);
    recordText(std::move(text), [&] { ImGui::TextV(format, args); });
    va_end(args);
}
}

// ---- The harness ----

UiHarness::UiHarness(ImVec2 displaySize, const char* iniPath)
{
    // The caller's context is kept so the destructor can make it current again.
    previous_ = ImGui::GetCurrentContext();
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = displaySize;
    io.DeltaTime = 1.0f / 60.0f;
    io.IniFilename = iniPath;
    io.LogFilename = nullptr;
    // The same key map as the window system's back end, so editor code reads the codes it reads in the engine.
    const std::pair<ImGuiKey, int> keyMap[] = {
        {ImGuiKey_Tab, GLFW_KEY_TAB},         {ImGuiKey_LeftArrow, GLFW_KEY_LEFT},   {ImGuiKey_RightArrow, GLFW_KEY_RIGHT},
        {ImGuiKey_UpArrow, GLFW_KEY_UP},      {ImGuiKey_DownArrow, GLFW_KEY_DOWN},   {ImGuiKey_PageUp, GLFW_KEY_PAGE_UP},
        {ImGuiKey_PageDown, GLFW_KEY_PAGE_DOWN}, {ImGuiKey_Home, GLFW_KEY_HOME},     {ImGuiKey_End, GLFW_KEY_END},
        {ImGuiKey_Insert, GLFW_KEY_INSERT},   {ImGuiKey_Delete, GLFW_KEY_DELETE},    {ImGuiKey_Backspace, GLFW_KEY_BACKSPACE},
        {ImGuiKey_Space, GLFW_KEY_SPACE},     {ImGuiKey_Enter, GLFW_KEY_ENTER},      {ImGuiKey_Escape, GLFW_KEY_ESCAPE},
        {ImGuiKey_KeyPadEnter, GLFW_KEY_KP_ENTER}, {ImGuiKey_A, GLFW_KEY_A},         {ImGuiKey_C, GLFW_KEY_C},
        {ImGuiKey_V, GLFW_KEY_V},             {ImGuiKey_X, GLFW_KEY_X},              {ImGuiKey_Y, GLFW_KEY_Y},
        {ImGuiKey_Z, GLFW_KEY_Z},
    };
    // KeyMap is indexed by ImGuiKey and holds GLFW codes, which are the indices setKey and
    // KeysDown use.
    for (const auto& [imguiKey, glfwKey] : keyMap)
        io.KeyMap[imguiKey] = glfwKey;
    // With the mouse at minus FLT_MAX, nothing is hovered until moveMouse is called.
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
}

UiHarness::~UiHarness()
{
    itemRecord = {};
    ImGui::DestroyContext(context_);
    ImGui::SetCurrentContext(previous_);
}

void UiHarness::frame(const Draw& draw, bool drawStartsFrame)
{
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // What the renderer's back end does on its first frame: the atlas is built once its fonts are known.
    if (!io.Fonts->IsBuilt() || !io.Fonts->TexID) {
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        io.Fonts->SetTexID(reinterpret_cast<ImTextureID>(intptr_t{1}));
    }
    io.DeltaTime = frameSeconds_;
    // All 512 key flags are copied each frame, and the four modifiers follow from either the left
    // or the right key being held.
    std::memcpy(io.KeysDown, keys_, sizeof(keys_));
    io.KeyShift = keys_[GLFW_KEY_LEFT_SHIFT] || keys_[GLFW_KEY_RIGHT_SHIFT];
    io.KeyCtrl = keys_[GLFW_KEY_LEFT_CONTROL] || keys_[GLFW_KEY_RIGHT_CONTROL];
    io.KeyAlt = keys_[GLFW_KEY_LEFT_ALT] || keys_[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = keys_[GLFW_KEY_LEFT_SUPER] || keys_[GLFW_KEY_RIGHT_SUPER];

    itemRecord.labels.clear();
    itemRecord.building.clear();
    // Recording stays on only between the frame's start and Render, so ids made outside a harness
    // frame are not logged.
    itemRecord.recording = true;
    if (!drawStartsFrame)
        ImGui::NewFrame();
    draw();
    ImGui::Render();
    itemRecord.recording = false;
    // After the swap, building holds the previous frame's items until the next frame clears them.
    itemRecord.last.swap(itemRecord.building);
}

void UiHarness::frames(int count, const Draw& draw, bool drawStartsFrame)
{
    for (int i = 0; i < count; ++i)
        frame(draw, drawStartsFrame);
}

void UiHarness::moveMouse(ImVec2 position)
{
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().MousePos = position;
}

void UiHarness::setMouseButton(int button, bool down)
{
    ImGui::SetCurrentContext(context_);
    // Buttons outside MouseDown's range are ignored, as are key codes outside 0 to 511 in setKey.
    if (button >= 0 && button < IM_ARRAYSIZE(ImGui::GetIO().MouseDown))
        ImGui::GetIO().MouseDown[button] = down;
}

void UiHarness::setKey(int key, bool down)
{
    if (key >= 0 && key < static_cast<int>(sizeof(keys_)))
        keys_[key] = down;
}

void UiHarness::typeText(const char* utf8)
{
    ImGui::SetCurrentContext(context_);
    ImGui::GetIO().AddInputCharactersUTF8(utf8);
}

const std::vector<UiItem>& UiHarness::items() const
{
    return itemRecord.last;
}

std::optional<UiItem> UiHarness::find(const std::string& label, const std::string& window) const
{
    for (const UiItem& item : itemRecord.last) {
        // An empty window matches every item; otherwise the window's name must start with the
        // given text.
        if (!window.empty() && item.window.compare(0, window.size(), window) != 0)
            continue;
        const size_t hidden = item.label.find("##");
        // For "Delete##3", hidden is 6, so "Delete" matches (6 characters) but "Del" does not; a
        // label without "##" must match exactly.
        if (item.label == label || (hidden != std::string::npos && item.label.compare(0, hidden, label) == 0 &&
                                    hidden == label.size()))
            return item;
    }
    return std::nullopt;
}

bool UiHarness::click(const std::string& label, const Draw& draw, const std::string& window, bool drawStartsFrame)
{
    // Searches the previous frame's items, so the target must have been drawn at least once
    // before.
    const std::optional<UiItem> item = find(label, window);
    if (!item)
        return false;
    clickAt(item->rect.GetCenter(), draw, drawStartsFrame);
    return true;
}

// Hover, press and release each get a frame, since a button fires on release while the mouse is
// over it.
void UiHarness::clickAt(ImVec2 position, const Draw& draw, bool drawStartsFrame)
{
    moveMouse(position);
    frame(draw, drawStartsFrame);
    setMouseButton(0, true);
    frame(draw, drawStartsFrame);
    setMouseButton(0, false);
    frame(draw, drawStartsFrame);
}

void UiHarness::doubleClickAt(ImVec2 position, const Draw& draw, bool drawStartsFrame)
{
    moveMouse(position);
    frame(draw, drawStartsFrame);
    // Four frames of frameSeconds_ each; at the default 1/60 s, the two presses are 2/60 s apart.
    for (int click = 0; click < 2; ++click) {
        setMouseButton(0, true);
        frame(draw, drawStartsFrame);
        setMouseButton(0, false);
        frame(draw, drawStartsFrame);
    }
}

void UiHarness::drag(ImVec2 from, ImVec2 to, const Draw& draw, int steps, bool drawStartsFrame)
{
    moveMouse(from);
    frame(draw, drawStartsFrame);
    setMouseButton(0, true);
    frame(draw, drawStartsFrame);
    for (int i = 1; i <= steps; ++i) {
        // With the default 4 steps, t is 0.25, 0.5, 0.75 and 1, so the last move lands exactly on
        // to; with 0 steps the mouse jumps straight from press to release.
        const float t = static_cast<float>(i) / static_cast<float>(steps);
        moveMouse(ImVec2(from.x + (to.x - from.x) * t, from.y + (to.y - from.y) * t));
        frame(draw, drawStartsFrame);
    }
    setMouseButton(0, false);
    frame(draw, drawStartsFrame);
}

void UiHarness::pressKey(int key, const Draw& draw, bool drawStartsFrame)
{
    // The key is held for one frame and released on the next; modifiers already held through
    // setKey stay held.
    setKey(key, true);
    frame(draw, drawStartsFrame);
    setKey(key, false);
    frame(draw, drawStartsFrame);
}

ImGuiWindow* UiHarness::window(const char* name) const
{
    // The lookup happens in the harness's context, which becomes current.
    ImGui::SetCurrentContext(context_);
    return ImGui::FindWindowByName(name);
}
