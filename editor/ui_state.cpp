/*
 * Reads and writes the current project's "ui_state.json": tree-group open states kept in a chained
 * hash table, the variable filter, two flags and two rendering values. Loading reads the file with
 * ui_read_state_file, parses it, checks the type of every known member with checkDocument, and
 * only then applies it with takeDocument. The parsed document and the uncut filter are then kept
 * in `loaded`. Saving starts from that kept document when the path is still the same, so members
 * the editor does not know are written back, and only the known ones are replaced. A file marked
 * unreadable or refused during loading is skipped at save time.
 */
#include "editor/ui_state.h"

#include "app/data_files.h"
#include "app/log.h"
#include "editor/event_log.h"
#include "project/json_file.h"
#include "project/project.h"
#include "render/deferred_composite.h"
#include "render/selection_bounds.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <unistd.h>

using nlohmann::json;

// Null until ui_group_status_set or ui_load_cvar_status allocates kUiGroupBuckets empty heads;
// ui_free_group_status releases it, and callers then reset the pointer themselves.
UiGroupStatus** uiGroupStatus = nullptr;
// Always NUL-terminated: takeDocument copies at most 255 bytes from fitFilter, plus the
// terminator.
char uiVariableFilter[kUiVariableFilterSize] = {};
bool uiUseRocket = true;
bool uiGlDebug = false;

namespace {

// What the start-up read found, so the exit write keeps what the engine does not know and writes a shortened
// filter back whole while nobody changed it.
struct LoadedState {
    // ui_save_cvar_status compares this with the path it is about to write, to decide whether
    // `document` can serve as the base.
    std::string path; // with the base path; empty when nothing was read
    json document;
    // The filter exactly as the file held it, which may be longer than uiVariableFilter can hold.
    std::string variableFilter;
};
LoadedState loaded;

// Cleared only by ui_state_files_reset; entries are added by ui_state_file_refuse.
std::set<std::string>& refusedStateFiles()
{
    static auto* files = new std::set<std::string>; // never destroyed: the exit writers ask it
    return *files;
}

// Why a state file at path cannot be read; empty when text holds it.
std::string readRegularFile(const std::string& path, std::string* text, bool* missing)
{
    const RegularFile file = dataOpenRegularFile(path);
    *missing = file.missing;
    // A negative fd means the path was refused at open; `missing` tells the caller whether nothing
    // was there at all.
    if (file.fd < 0)
        return file.why;
    const int fd = file.fd;
    std::string why;
    // The size limit is checked before any byte is read, so an oversized file costs no allocation.
    if (file.size > kUiStateFileMaxBytes)
        why = std::to_string(file.size) + " bytes, more than the " + std::to_string(kUiStateFileMaxBytes) +
              " a state file may have";
    if (why.empty()) {
        // The buffer is sized from the size reported at open. If the file grows in the meantime,
        // only that many bytes are read.
        text->assign(static_cast<size_t>(file.size), '\0');
        size_t got = 0;
        while (got < text->size()) {
            const ssize_t n = ::read(fd, text->data() + got, text->size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                why = std::strerror(errno);
                break;
            }
            if (n == 0)
                break; // shrank meanwhile: what was there
            got += static_cast<size_t>(n);
        }
        // Trims to the bytes actually read, either when the file shrank or when a read failed
        // partway; on failure the caller discards the text anyway.
        text->resize(got);
    }
    ::close(fd);
    return why;
}

std::string statePath(const Project* project)
{
    return project->path + "/ui_state.json";
}

// "open" is an int in the file; booleans and numbers that fit are taken.
bool readOpen(const json& value, int& out)
{
    if (value.is_boolean()) {
        out = value.get<bool>() ? 1 : 0;
        return true;
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (!std::isfinite(number) || number < std::numeric_limits<int>::min() ||
            number > std::numeric_limits<int>::max())
            return false;
        out = static_cast<int>(number);
        return true;
    }
    int32_t integer = 0;
    if (!value.is_number() || !jsonfile::readInt32(value, integer))
        return false;
    out = integer;
    return true;
}

// Empty when every known member has its type; else what is wrong. Checked before anything is taken, so a bad
// file changes no setting.
std::string checkDocument(const json& doc)
{
    if (!doc.is_object())
        return "the document is not an object";
    // Returns a pointer to the member or null, so an absent member passes the check and only a
    // present member with the wrong type fails it.
    auto member = [](const json& object, const char* name) -> const json* {
        auto it = object.find(name);
        return it == object.end() ? nullptr : &*it;
    };
    if (const json* ui = member(doc, "ui")) {
        if (!ui->is_object())
            return "\"ui\" is not an object";
        if (const json* groups = member(*ui, "groups")) {
            if (!groups->is_array())
                return "\"ui\".\"groups\" is not an array";
            // The first bad group rejects the whole document; for example
            // {"name":"A","open":"yes"} fails because readOpen does not accept strings.
            for (const json& group : *groups) {
                int open = 0;
                if (!group.is_object() || !group.contains("name") || !group["name"].is_string() ||
                    !group.contains("open") || !readOpen(group["open"], open))
                    return "a group of \"ui\".\"groups\" lacks a string \"name\" or a numeric \"open\"";
            }
        }
        if (const json* filter = member(*ui, "variable_filter"); filter && !filter->is_string())
            return "\"ui\".\"variable_filter\" is not a string";
        if (const json* rocket = member(*ui, "use_rocket"); rocket && !rocket->is_boolean())
            return "\"ui\".\"use_rocket\" is not a boolean";
    }
    if (const json* opengl = member(doc, "opengl")) {
        if (!opengl->is_object())
            return "\"opengl\" is not an object";
        if (const json* debug = member(*opengl, "debug"); debug && !debug->is_boolean())
            return "\"opengl\".\"debug\" is not a boolean";
    }
    if (const json* rendering = member(doc, "rendering")) {
        if (!rendering->is_object())
            return "\"rendering\" is not an object";
        // Only the types are checked here; takeDocument reads bbox and main again into the real
        // variables.
        int32_t unused = 0;
        for (const char* name : {"bbox", "main"})
            if (const json* value = member(*rendering, name); value && !jsonfile::readInt32(*value, unused))
                return std::string("\"rendering\".\"") + name + "\" is not an integer";
    }
    return {};
}

// The longest prefix that fits the 256-byte field, cut at a character boundary.
std::string fitFilter(const std::string& text)
{
    // Example: a 300-byte text whose byte 255 is a UTF-8 continuation byte (10xxxxxx). The cut
    // moves back to that character's lead byte and excludes it, so the character is dropped whole.
    // A text of 255 bytes or fewer is returned unchanged.
    if (text.size() < kUiVariableFilterSize)
        return text;
    size_t length = kUiVariableFilterSize - 1;
    while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
        --length;
    return text.substr(0, length);
}

void takeDocument(const json& doc, const std::string& source)
{
    // Relies on checkDocument having passed, so get<std::string> and readOpen cannot fail here.
    const json ui = doc.value("ui", json::object());
    for (const json& group : ui.value("groups", json::array())) {
        int open = 0;
        readOpen(group["open"], open);
        ui_group_status_set(group["name"].get<std::string>(), open);
    }
    if (ui.contains("variable_filter")) {
        const std::string filter = ui["variable_filter"].get<std::string>();
        const std::string fitted = fitFilter(filter);
        if (fitted.size() != filter.size())
            LOG_WARNING("%s: \"ui\".\"variable_filter\" is %zu bytes; the editor keeps the first %zu", source.c_str(),
                        filter.size(), fitted.size());
        std::memcpy(uiVariableFilter, fitted.c_str(), fitted.size() + 1);
        // The uncut text is kept so the save can write it back while the kept part is unchanged.
        loaded.variableFilter = filter;
    }
    // An absent use_rocket or debug member resets the flag to true or false respectively. An
    // absent bbox or main member leaves the current rendering value as it is.
    uiUseRocket = ui.value("use_rocket", true);
    uiGlDebug = doc.value("opengl", json::object()).value("debug", false);
    if (doc.contains("rendering")) {
        const json& rendering = doc["rendering"];
        if (rendering.contains("bbox"))
            jsonfile::readInt32(rendering["bbox"], renderingBBox);
        if (rendering.contains("main"))
            jsonfile::readInt32(rendering["main"], renderingMain);
    }
}

} // namespace

uint32_t ui_group_bucket(const std::string& name)
{
    // Example: "a" (97) gives 5381*33 = 177573 = 0x2B5A5, XOR 0x61 = 0x2B5C4. Its low 13 bits are
    // 0x15C4, bucket 5572. Bytes of 0x80 and above are sign-extended before the XOR, so they flip
    // the high bits as well.
    uint32_t h = 5381;
    for (char c : name)
        h = (h * 33) ^ static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(c)));
    return h & (kUiGroupBuckets - 1);
}

UiGroupStatus* ui_group_status_find(const std::string& name)
{
    // Lookup before the table exists finds nothing, rather than allocating the table.
    if (!uiGroupStatus)
        return nullptr;
    for (UiGroupStatus* record = uiGroupStatus[ui_group_bucket(name)]; record; record = record->next)
        if (record->name == name)
            return record;
    return nullptr;
}

void ui_group_status_set(const std::string& name, int open)
{
    if (!uiGroupStatus)
        uiGroupStatus = new UiGroupStatus*[kUiGroupBuckets]();
    // A name that already exists is updated in place, so each name has at most one record.
    if (UiGroupStatus* record = ui_group_status_find(name)) {
        record->open = open;
        return;
    }
    UiGroupStatus*& head = uiGroupStatus[ui_group_bucket(name)];
    // The new record links to the old head, so the newest record in each chain comes first.
    head = new UiGroupStatus{name, open, head};
}

void ui_free_group_status(UiGroupStatus** table)
{
    // A null table is a no-op; otherwise every record of every chain is deleted, then the array
    // itself.
    if (!table)
        return;
    for (int bucket = 0; bucket < kUiGroupBuckets; ++bucket) {
        while (UiGroupStatus* record = table[bucket]) {
            table[bucket] = record->next;
            delete record;
        }
    }
    delete[] table;
}

void ui_reset_cvar_status()
{
    ui_free_group_status(uiGroupStatus);
    uiGroupStatus = nullptr;
    uiVariableFilter[0] = '\0';
    uiUseRocket = true;
    uiGlDebug = false;
    renderingBBox = RenderingBBox::Selected;
    renderingMain = 0;
    loaded = LoadedState();
}

void ui_load_cvar_status()
{
    // The old table is dropped and replaced with an empty one even when no file is read, so
    // earlier group states do not survive a reload.
    ui_free_group_status(uiGroupStatus);
    uiGroupStatus = new UiGroupStatus*[kUiGroupBuckets]();
    // Resetting `loaded` means that after a failed load, the save starts from an empty object
    // instead of stale content.
    loaded = LoadedState();
    if (!currentProject) {
        LOG_WARNING("No current project: the editor settings keep their defaults");
        return;
    }
    const std::string relative = statePath(currentProject);
    const std::string source = dataPath(relative);
    LOG_INFO("Loading ui_state.json file from %s", source.c_str());

    std::string text;
    switch (ui_read_state_file(source, &text)) {
    case UiStateFileRead::Missing:
        dataReportMissingFile(relative);
        // A missing file has its unreadable mark cleared, so the exit save can create it.
        jsonfile::clearUnreadable(source);
        return;
    case UiStateFileRead::Refused:
        // ui_read_state_file has already refused and reported the path; marking it unreadable as
        // well makes jsonfile treat it the same way.
        jsonfile::markUnreadable(source);
        return;
    case UiStateFileRead::Read:
        break;
    }
    json doc;
    if (!jsonfile::parse(text, source, doc)) {
        ui_state_file_report("%s could not be read; the editor settings keep their defaults and the file is kept",
                             source.c_str());
        jsonfile::markUnreadable(source);
        return;
    }
    if (const std::string problem = checkDocument(doc); !problem.empty()) {
        jsonfile::reportContentError(source, problem + "; the editor settings keep their defaults");
        jsonfile::markUnreadable(source);
        return;
    }
    // takeDocument fills loaded.variableFilter; path and document are set only after a successful
    // check.
    takeDocument(doc, source);
    loaded.path = source;
    loaded.document = std::move(doc);
}

void ui_save_cvar_status()
{
    if (!currentProject)
        return;
    const std::string path = dataPath(statePath(currentProject));
    if (jsonfile::isUnreadable(path) || ui_state_file_refused(path)) {
        ui_state_file_report("Not saving <%s>: it failed to load and is kept as it is", path.c_str());
        return;
    }
    // The current project may have changed since loading. A different path starts from an empty
    // object, so the members of another project's file are not copied into it.
    const bool sameFile = path == loaded.path;
    json doc = sameFile ? loaded.document : json::object();
    json& ui = doc["ui"];
    // On a fresh object, doc["ui"] creates a null member, which is turned into an object here.
    if (!ui.is_object())
        ui = json::object();

    // Groups are written in bucket order and, within each bucket, newest first.
    json groups = json::array();
    if (uiGroupStatus)
        for (int bucket = 0; bucket < kUiGroupBuckets; ++bucket)
            for (const UiGroupStatus* record = uiGroupStatus[bucket]; record; record = record->next)
                groups.push_back({{"name", record->name}, {"open", record->open}});
    // With no groups to write, an existing empty array is kept and any other "groups" member is
    // removed.
    if (!groups.empty())
        ui["groups"] = std::move(groups);
    else if (!(ui.contains("groups") && ui["groups"].is_array() && ui["groups"].empty()))
        ui.erase("groups");

    // A filter shortened on load goes back whole while the kept part is unchanged.
    const bool filterKept = sameFile && fitFilter(loaded.variableFilter) == uiVariableFilter;
    ui["variable_filter"] = filterKept ? loaded.variableFilter : std::string(uiVariableFilter);
    ui["use_rocket"] = uiUseRocket;
    doc["rendering"]["bbox"] = renderingBBox;
    doc["rendering"]["main"] = renderingMain;
    doc["opengl"]["debug"] = uiGlDebug;
    if (!jsonfile::save(path, doc, 4))
        ui_state_file_report("The editor settings could not be written to <%s>", path.c_str());
}

UiStateFileRead ui_read_state_file(const std::string& path, std::string* text)
{
    // The text is cleared on entry and again on failure, so callers never see partial content.
    text->clear();
    bool missing = false;
    const std::string why = readRegularFile(path, text, &missing);
    if (why.empty())
        return UiStateFileRead::Read;
    text->clear();
    if (missing)
        return UiStateFileRead::Missing;
    // Refused rather than missing: the path is recorded for this run, so ui_save_cvar_status will
    // not overwrite it.
    ui_state_file_refuse(path);
    ui_state_file_report("<%s> refused: %s; it is not read and not overwritten", path.c_str(), why.c_str());
    return UiStateFileRead::Refused;
}

bool ui_state_file_refused(const std::string& path)
{
    return refusedStateFiles().count(path) != 0;
}

void ui_state_file_refuse(const std::string& path)
{
    refusedStateFiles().insert(path);
}

namespace {
// A counter, so nested quiet guards stack: reports resume only after the last quiet guard is
// destroyed. A guard built with false changes nothing.
int quietReports = 0;
} // namespace

UiStateReportsQuiet::UiStateReportsQuiet(bool quiet) : quiet_(quiet)
{
    quietReports += quiet_ ? 1 : 0;
}

UiStateReportsQuiet::~UiStateReportsQuiet()
{
    quietReports -= quiet_ ? 1 : 0;
}

void ui_state_file_report(const char* format, ...)
{
    if (quietReports > 0)
        return;
    va_list args;
    va_start(args, format);
    char line[2048];
    // Messages longer than 2047 bytes are truncated. The finished line is passed on as a "%s"
    // argument, so any '%' it contains is not reformatted.
    std::vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    LOG_WARNING("%s", line);
    ui_event_log_add_line(uiEventLog, "%s", line);
}

void ui_state_files_reset()
{
    refusedStateFiles().clear();
}
