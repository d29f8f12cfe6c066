// The editor settings file "ui_state.json" of the current project: read once at start-up, written once at exit,
// in playback too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// A remembered tree-group state; the table keeps what the file held and writes it back.
struct UiGroupStatus {
    std::string name;
    int open = 0;
    UiGroupStatus* next = nullptr;
};

constexpr int kUiGroupBuckets = 8192;
constexpr size_t kUiVariableFilterSize = 256;

// Bucket heads; null until the file is read.
extern UiGroupStatus** uiGroupStatus;
extern char uiVariableFilter[kUiVariableFilterSize];
extern bool uiUseRocket;
extern bool uiGlDebug;
// renderingBBox (render/selection_bounds.h) and renderingMain (render/deferred_composite.h) are kept here too.

// h = 5381, h = (h * 33) ^ c over the name's bytes taken as signed chars; the low 13 bits pick the bucket.
uint32_t ui_group_bucket(const std::string& name);
// An existing record takes the new value; a new one goes to the head of its bucket's chain.
void ui_group_status_set(const std::string& name, int open);
UiGroupStatus* ui_group_status_find(const std::string& name);
void ui_free_group_status(UiGroupStatus** table);

// Reads "{project folder}/ui_state.json" of the current project. A file that is there but cannot be read, is not
// JSON or holds a value of the wrong type leaves the settings as they are and is never overwritten.
void ui_load_cvar_status();
// Writes the settings into the folder of the project current now; unknown members of the file read at start-up
// are written back with them. Registered to run at exit by ui_init.
void ui_save_cvar_status();
// Back to the start-up values with no file read (tests).
void ui_reset_cvar_status();

// ---- The editor's state files: "ui_state.json", "imgui.ini" and the layout presets ----

// They are small texts the editor writes itself; anything larger is not one of them.
constexpr size_t kUiStateFileMaxBytes = size_t(1) << 20;

enum class UiStateFileRead { Missing, Read, Refused };

// Reads a state file when it is a regular file (links followed) of at most kUiStateFileMaxBytes. Anything else that
// is there (a device, a pipe, a folder, a huge file, one that cannot be opened) is refused with a line in the log
// and the Event log, and is never overwritten in this run: ui_state_file_refused() then holds. ui_state_file_refuse
// marks a file the same way (one read only in part).
UiStateFileRead ui_read_state_file(const std::string& path, std::string* text);
bool ui_state_file_refused(const std::string& path);
void ui_state_file_refuse(const std::string& path);
// A line in the log (as a warning) and in the Event log.
void ui_state_file_report(const char* format, ...) __attribute__((format(printf, 1, 2)));
// While one lives, reports are dropped: a held layout key repeats its work every frame, but what it met is said
// once, on the press.
class UiStateReportsQuiet {
public:
    explicit UiStateReportsQuiet(bool quiet);
    ~UiStateReportsQuiet();
    UiStateReportsQuiet(const UiStateReportsQuiet&) = delete;
    UiStateReportsQuiet& operator=(const UiStateReportsQuiet&) = delete;

private:
    bool quiet_;
};
// Forgets every refusal (tests).
void ui_state_files_reset();
