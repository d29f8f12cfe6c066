/*
 * Reads, checks and writes the project's JSON data files on top of nlohmann::json. parse refuses
 * text nested deeper than kMaxDepth before the library sees it, and reports failures with a line
 * number. dump indents only down to kIndentedLevels; save refuses a document that would not read
 * back the same, then hands the bytes to writeAtomic, which replaces the file through a temporary
 * and a rename. A process-wide set of normalised paths records files that exist but could not be
 * read, so savers leave them untouched: readFile and markFailedRead fill it, and clearUnreadable
 * and isUnreadable consult it. readInt32 and readUint64 read integers with range checks.
 */
#include "project/json_file.h"

#include "app/data_files.h"
#include "app/log.h"

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace jsonfile {

namespace {

// Holds the normalised paths of files that failed to read or parse; keys come from normalisedPath,
// so two spellings of one file meet in one entry.
std::set<std::string>& unreadableFiles()
{
    // Never destroyed: the exit savers consult it after function-local statics are gone.
    static auto& files = *new std::set<std::string>();
    return files;
}

// Absolute, lexically normalised form, e.g. "projects/a/../b/x.json" becomes the working directory
// followed by "/projects/b/x.json". Links are not resolved. When the working directory cannot be
// found, the path is returned as given.
std::string normalisedPath(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    if (ec)
        return path;
    return absolute.lexically_normal().string();
}

// The file a save lands in: symbolic links are followed to their target, so a linked project file stays a link.
// False for a chain that never ends in a name (a loop).
bool followLinks(const std::string& path, std::string& target)
{
    namespace fs = std::filesystem;
    fs::path at = path;
    // At most 40 links are followed; a longer chain counts as a loop.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        // is_symlink is false for a path that does not exist, so a file not yet created is its own
        // target.
        if (!fs::is_symlink(at, ec)) {
            target = at.string();
            return true;
        }
        const fs::path next = fs::read_symlink(at, ec);
        if (ec)
            return false;
        // A relative link target is resolved against the folder holding the link, not against the
        // working directory.
        at = next.is_absolute() ? next : at.parent_path() / next;
    }
    return false;
}

// Whether the file exists and holds exactly these bytes.
bool holdsBytes(const std::string& path, std::string_view bytes)
{
    FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    char buffer[1 << 16];
    size_t offset = 0;
    bool same = true;
    // Compares chunk by chunk and stops at the first chunk that is longer than the bytes still
    // expected or that differs.
    while (same) {
        const size_t got = std::fread(buffer, 1, sizeof buffer, file);
        if (got == 0)
            break;
        same = got <= bytes.size() - offset && std::memcmp(buffer, bytes.data() + offset, got) == 0;
        offset += got;
    }
    // A file that is only a prefix of bytes ends with offset short of bytes.size(), so it counts
    // as different.
    same = same && !std::ferror(file) && offset == bytes.size();
    std::fclose(file);
    return same;
}

int lineAt(std::string_view text, size_t offset)
{
    offset = std::min(offset, text.size());
    return 1 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

// Offset of the first bracket that opens a level deeper than kMaxDepth, or npos. Brackets inside strings do not
// count; text that is not JSON at all is left for the parser to report.
size_t tooDeepAt(std::string_view text)
{
    int depth = 0;
    bool inString = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > kMaxDepth)
                return i;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return std::string_view::npos;
}

std::string compact(const nlohmann::json& value)
{
    // Indent -1 gives the one-line form; error_handler_t::replace writes invalid UTF-8 in strings
    // as U+FFFD instead of throwing.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The library's pretty form down to kIndentedLevels, the compact form below.
void write(std::string& out, const nlohmann::json& value, int indent, int depth)
{
    // Scalars, empty containers and anything at depth kIndentedLevels or deeper go out compact, so
    // "[]" and "{}" never span lines.
    if (!value.is_structured() || value.empty() || depth >= kIndentedLevels) {
        out += compact(value);
        return;
    }
    const bool object = value.is_object();
    out += object ? "{\n" : "[\n";
    // Members sit indent*(depth+1) spaces in and the closing bracket indent*depth. With indent 2
    // at depth 0, and kIndentedLevels above 0, {"a":1} becomes "{\n  \"a\": 1\n}".
    const std::string pad(static_cast<size_t>(indent) * static_cast<size_t>(depth + 1), ' ');
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (it != value.begin())
            out += ",\n";
        out += pad;
        if (object) {
            // The key goes through the library's string writer, so quotes and control characters
            // are escaped.
            out += compact(nlohmann::json(it.key()));
            out += ": ";
        }
        write(out, *it, indent, depth + 1);
    }
    out += '\n';
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(depth), ' ');
    out += object ? '}' : ']';
}

// JSON pointer of the first number under doc that JSON cannot hold (NaN or infinite), or "" when there is none.
std::string lostNumberAt(const nlohmann::json& doc)
{
    // Walks depth first with an explicit stack, so a deep document causes no recursion here; each
    // entry carries the pointer built so far, e.g. "/rows/3/v0".
    std::vector<std::pair<const nlohmann::json*, std::string>> stack{{&doc, ""}};
    while (!stack.empty()) {
        auto [value, where] = std::move(stack.back());
        stack.pop_back();
        if (value->is_number_float() && !std::isfinite(value->get<double>()))
            return where.empty() ? "/" : where;
        if (value->is_object())
            for (auto it = value->begin(); it != value->end(); ++it)
                stack.emplace_back(&*it, where + "/" + it.key());
        else if (value->is_array())
            for (size_t i = 0; i < value->size(); ++i)
                stack.emplace_back(&(*value)[i], where + "/" + std::to_string(i));
    }
    return {};
}

} // namespace

bool parse(std::string_view text, const std::string& source, nlohmann::json& out)
{
    // Checked before the library parser, so overly deep text is refused with the line of the
    // bracket that went too deep.
    if (size_t deep = tooDeepAt(text); deep != std::string_view::npos) {
        LOG_ERROR("Failed to parse <%s>: line %d: nested deeper than %d levels", source.c_str(), lineAt(text, deep),
                  kMaxDepth);
        return false;
    }
    try {
        // out is assigned only after a complete parse, so on failure it keeps its old value.
        out = nlohmann::json::parse(text.begin(), text.end());
        return true;
    } catch (const nlohmann::json::parse_error& e) {
        // e.byte is the 1-based offset of the byte that stopped the parser.
        LOG_ERROR("Failed to parse <%s>: line %d: %s", source.c_str(), lineAt(text, e.byte > 0 ? e.byte - 1 : 0),
                  e.what());
    } catch (const std::exception& e) {
        // Other library errors carry no position, so only the message is logged.
        LOG_ERROR("Failed to parse <%s>: %s", source.c_str(), e.what());
    }
    return false;
}

void reportContentError(const std::string& source, const std::string& what)
{
    LOG_ERROR("Failed to read <%s>: %s", source.c_str(), what.c_str());
}

std::string dump(const nlohmann::json& value, int indent)
{
    // A negative indent gives the one-line form; zero or more goes through write, which indents
    // only the upper levels.
    if (indent < 0)
        return compact(value);
    std::string out;
    write(out, value, indent, 0);
    return out;
}

bool save(const std::string& path, const nlohmann::json& doc, int indent)
{
    // The text is made first, but nothing touches the disk until both checks below pass.
    const std::string text = dump(doc, indent);
    // The library writes NaN and infinities as null, which would read back as a different value,
    // so the save is refused and the file on disk is kept.
    if (const std::string where = lostNumberAt(doc); !where.empty()) {
        LOG_ERROR("Not saving <%s>: the number at %s cannot be written in JSON; the old file is kept", path.c_str(),
                  where.c_str());
        return false;
    }
    // With exceptions off, parse returns a discarded value on error; this catches any text the
    // writer produced that the reader would reject.
    if (nlohmann::json::parse(text, nullptr, false).is_discarded()) {
        LOG_ERROR("Not saving <%s>: the text to be written does not read back; the old file is kept", path.c_str());
        return false;
    }
    return writeAtomic(path, text);
}

void clampToFloat(nlohmann::json& value, const std::string& source)
{
    // Iterative walk over every scalar. Any number beyond FLT_MAX, integer or float, is replaced
    // by FLT_MAX with its sign, e.g. 1e39 becomes about 3.4028e38, so a later conversion to float
    // stays finite.
    std::vector<nlohmann::json*> stack{&value};
    while (!stack.empty()) {
        nlohmann::json* v = stack.back();
        stack.pop_back();
        if (v->is_structured()) {
            for (auto& child : *v)
                stack.push_back(&child);
        } else if (v->is_number() && std::fabs(v->get<double>()) > FLT_MAX) {
            const double limit = std::copysign(static_cast<double>(FLT_MAX), v->get<double>());
            LOG_WARNING("<%s>: %s is beyond the range of a float; read as %s", source.c_str(), compact(*v).c_str(),
                        compact(nlohmann::json(limit)).c_str());
            *v = limit;
        }
    }
}

bool writeAtomic(const std::string& path, std::string_view bytes)
{
    std::string target;
    // The save lands in the last file of the chain, so the rename below replaces that file and the
    // link itself survives.
    if (!followLinks(path, target)) {
        LOG_ERROR("Failed to replace <%s>: its symbolic links do not end in a file", path.c_str());
        return false;
    }
    struct stat old {};
    // When nothing exists at target, replacing is false and the new file keeps the mode the open
    // below gives it.
    const bool replacing = ::stat(target.c_str(), &old) == 0;
    // Only a file is replaced: renaming over a device the links end in (as root) would replace the device, and
    // reading a pipe to compare would wait for a writer.
    if (replacing && !S_ISREG(old.st_mode)) {
        LOG_ERROR("Failed to replace <%s>: <%s> is not a regular file", path.c_str(), target.c_str());
        return false;
    }
    if (holdsBytes(target, bytes))
        return true; // an unchanged file keeps its time stamp

    // The temporary sits beside the target, so the rename stays within one directory.
    const std::string temp = target + ".tmp";
    ::unlink(temp.c_str()); // a stale one from an interrupted save, or a link planted there, is not written through
    // O_EXCL makes the open fail, rather than reuse a file, if anything reappeared at temp after
    // the unlink; mode 0666 is narrowed by the umask.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        LOG_ERROR("Failed to open <%s> for writing", temp.c_str());
        return false;
    }
    bool ok = dataWriteAll(fd, bytes.data(), bytes.size());
    // Copies the old file's permission bits, including setuid, setgid and sticky (07777); a
    // failure here is only a warning.
    if (ok && replacing && ::fchmod(fd, old.st_mode & 07777) != 0)
        LOG_WARNING("<%s> is saved without its old permissions: %s", target.c_str(), std::strerror(errno));
    // close is checked as well, since a delayed write error can show up there; the descriptor is
    // closed whether or not the write succeeded.
    ok = (::close(fd) == 0) && ok;
    if (!ok) {
        LOG_ERROR("Failed to write <%s>", temp.c_str());
        ::unlink(temp.c_str());
        return false;
    }
    // rename swaps the target in one step, so readers see either the old file or the whole new
    // one.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        LOG_ERROR("Failed to replace <%s>: %s", target.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

void markUnreadable(const std::string& path) { unreadableFiles().insert(normalisedPath(path)); }

// A file that is simply missing is not marked, and any old mark is dropped, so a later save may
// create it; any other read failure marks it.
void markFailedRead(const std::string& path, bool missing)
{
    if (missing)
        clearUnreadable(path);
    else
        markUnreadable(path);
}

DataBlob readFile(const std::string& path)
{
    DataBlob blob = dataLoadFile(path);
    // The mark is keyed by dataPath(path), the full data file path, so a later isUnreadable check
    // matches when given that same full path.
    if (!blob)
        markFailedRead(dataPath(path), blob.missing);
    return blob;
}

void clearUnreadable(const std::string& path) { unreadableFiles().erase(normalisedPath(path)); }

bool isUnreadable(const std::string& path) { return unreadableFiles().count(normalisedPath(path)) != 0; }

bool readInt32(const nlohmann::json& value, int32_t& out)
{
    // An unsigned value up to 0xFFFFFFFF is taken bit for bit, so 4294967295 reads as -1; larger
    // ones fail.
    if (value.is_number_unsigned()) {
        uint64_t v = value.get<uint64_t>();
        if (v > 0xFFFFFFFFull)
            return false;
        out = static_cast<int32_t>(static_cast<uint32_t>(v));
        return true;
    }
    // Signed values must lie within int32 range; floats and other types fail, even 3.0.
    if (value.is_number_integer()) {
        int64_t v = value.get<int64_t>();
        if (v < INT32_MIN || v > INT32_MAX)
            return false;
        out = static_cast<int32_t>(v);
        return true;
    }
    return false;
}

bool readUint64(const nlohmann::json& value, uint64_t& out)
{
    if (value.is_number_unsigned()) {
        out = value.get<uint64_t>();
        return true;
    }
    // Negative integers and floats fail.
    if (value.is_number_integer() && value.get<int64_t>() >= 0) {
        out = static_cast<uint64_t>(value.get<int64_t>());
        return true;
    }
    return false;
}

} // namespace jsonfile
