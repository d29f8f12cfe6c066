/*
 * Resolves asset names against a process-wide base path and reads files whole, line by line, or
 * through raw descriptors, logging a missing file differently from one that exists but cannot be
 * read. It also keeps a list of watches over the files and directories that shader programs were
 * built from. resRegister adds a watch, and resUpdateAll polls up to 128 watches per call, in turn
 * from resWatchNext. A change that then stays unchanged for two further polls of that watch fires
 * its callback, which passes the program to the handler installed by resSetShaderReloadHandler.
 * resUnregister sets resWatchListChanged so that the firing loop can skip watches an earlier
 * callback deleted.
 */
#include "app/data_files.h"

#include "app/log.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Longest base path or combined path kept; longer input is cut, not refused.
constexpr size_t kMaxPath = 1024;

// Built on first call, so a static initializer in another translation unit still finds "assets/"
// here.
std::string& basePathStorage()
{
    // Never destroyed: the exit savers build their paths from it.
    static auto& path = *new std::string("assets/");
    return path;
}

// Installed by the shader layer; while it is null, a settled watch logs its reload but nothing is
// rebuilt.
void (*shaderReloadHandler)(ShaderProgram*) = nullptr;

// The callback every watch made by resRegister carries; resRegister and resUnregister compare
// against it to find a program's own watches.
void shaderReloadCallback(ResourceWatch*, void* userData)
{
    if (shaderReloadHandler)
        shaderReloadHandler(static_cast<ShaderProgram*>(userData));
}

// Seeks to the end for the size, then reads from the start into a buffer 4 bytes longer and
// zero-fills everything past what was read. Any seek, allocation or read error returns an empty
// blob, and the caller logs it. Example: a 10-byte file gives a 14-byte buffer with size 10 and
// bytes 10 to 13 zero.
DataBlob readWholeFile(FILE* f)
{
    DataBlob blob;
    if (std::fseek(f, 0, SEEK_END) != 0)
        return blob;
    const long end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0)
        return blob;
    const size_t size = static_cast<size_t>(end);
    // nothrow: a huge size gives an empty blob instead of an exception.
    std::unique_ptr<char[]> bytes(new (std::nothrow) char[size + 4]);
    if (!bytes)
        return blob;
    const size_t got = std::fread(bytes.get(), 1, size, f);
    if (std::ferror(f))
        return blob;
    // A file that shrank while being read keeps what was there; the zeros still terminate it.
    std::fill(bytes.get() + got, bytes.get() + size + 4, '\0');
    blob.bytes = std::move(bytes);
    blob.size = got;
    return blob;
}

// Opens a file for reading. On failure, logs "Failed to find a file" when nothing is at the path, and otherwise why
// what is there cannot be read, naming the full path: that file exists and must not be taken for an absent one.
FILE* openForReading(const std::string& fullPath, std::string_view name, bool* missing)
{
    // Cleared first so a successful open never leaves a stale true behind.
    if (missing)
        *missing = false;
    FILE* f = std::fopen(fullPath.c_str(), "rb");
    // errno is saved at once; fstat, fclose and lstat below may overwrite it.
    int error = f ? 0 : errno;
    struct stat st {};
    // fopen can succeed on a directory, so one is refused here with EISDIR as the reason.
    if (f && ::fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::fclose(f);
        f = nullptr;
        error = EISDIR;
    }
    if (f)
        return f;

    // lstat looks at the path itself, not a link's target, which tells a dangling link (lstat
    // succeeds) from a name with nothing behind it.
    const bool linkThere = ::lstat(fullPath.c_str(), &st) == 0;
    // ENOTDIR counts as absent too: a path component that is a plain file means nothing can be at
    // the path.
    if (!linkThere && (errno == ENOENT || errno == ENOTDIR)) {
        if (missing)
            *missing = true;
        dataReportMissingFile(name);
        return nullptr;
    }
    // Example: a link to a deleted file makes fopen fail with ENOENT while lstat finds the link,
    // so the line names the broken link instead of the plain system message.
    const char* why = linkThere && S_ISLNK(st.st_mode) && error == ENOENT ? "broken link, its target does not exist"
                                                                          : std::strerror(error);
    LOG_ERROR("LoadFile: Failed to read a file: %s: %s", fullPath.c_str(), why);
    return nullptr;
}

// missing is written straight into the blob, so a failed open returns an empty blob that still
// says whether nothing was there.
DataBlob loadWholeFile(const std::string& fullPath, std::string_view name)
{
    DataBlob blob;
    FILE* f = openForReading(fullPath, name, &blob.missing);
    if (!f)
        return blob;
    blob = readWholeFile(f);
    std::fclose(f);
    if (!blob)
        LOG_ERROR("LoadFile: Failed to read a file: %s", fullPath.c_str());
    return blob;
}

} // namespace

// Never destroyed: programs that live for the whole run keep their watches until the process has ended.
std::vector<ResourceWatch*>& resWatchList = *new std::vector<ResourceWatch*>();
// Index of the next watch resUpdateAll examines; it wraps to 0 after the last one.
int resWatchNext = 0;
// Set when a watch is deleted, telling resUpdateAll to check that each settled watch is still
// listed before calling it.
bool resWatchListChanged = false;
bool hotReloadEnabled = true;

void dataReportMissingFile(std::string_view name)
{
    LOG_ERROR("LoadFile: Failed to find a file: %.*s", static_cast<int>(name.size()), name.data());
}

const std::string& dataBasePath()
{
    return basePathStorage();
}

void dataSetBasePath(std::string_view path)
{
    // Example: a 2,000-character path keeps its first 1,024 characters. No separator is added here
    // or in dataPath, so the path should end in '/'.
    basePathStorage() = std::string(path.substr(0, kMaxPath));
    LOG_INFO("New base path for assets:<%s>", basePathStorage().c_str());
}

std::string dataPath(std::string_view name)
{
    // Plain concatenation: base "assets/" and name "shaders/a.glsl" give "assets/shaders/a.glsl".
    std::string full = basePathStorage();
    full.append(name);
    if (full.size() > kMaxPath)
        full.resize(kMaxPath);
    return full;
}

DataBlob dataLoadFileAbsolute(const std::string& fullPath)
{
    // The full path also serves as the name the missing-file line shows.
    return loadWholeFile(fullPath, fullPath);
}

DataBlob dataLoadFile(std::string_view name)
{
    return loadWholeFile(dataPath(name), name);
}

uint32_t dataFileSize(std::string_view name)
{
    // Returns 0 both for an absent file and for an empty one.
    FILE* f = std::fopen(dataPath(name).c_str(), "rb");
    if (!f)
        return 0;
    std::fseek(f, 0, SEEK_END);
    const long end = std::ftell(f);
    std::fclose(f);
    return end < 0 ? 0 : static_cast<uint32_t>(end);
}

DataFile* dataFileOpen(std::string_view name, bool* missing)
{
    FILE* f = openForReading(dataPath(name), name, missing);
    // The DataFile is heap-allocated; dataFileClose closes the stream and frees it.
    return f ? new DataFile{f} : nullptr;
}

int dataFileRead(DataFile* file, void* destination, size_t n)
{
    if (!file || !file->file || !destination)
        return 0;
    // The count of bytes read, which is short at end of file or on an error.
    return static_cast<int>(std::fread(destination, 1, n, file->file));
}

char* dataFileReadLine(DataFile* file, char* buffer)
{
    if (!file || !file->file || !buffer)
        return nullptr;
    int count = 0;
    // At most 511 characters, leaving room for the zero in a 512-byte buffer; the rest of a longer
    // line comes on the next call.
    while (count < 511) {
        const int c = std::fgetc(file->file);
        if (c == EOF)
            break;
        buffer[count++] = static_cast<char>(c);
        if (c == '\n')
            break;
    }
    buffer[count] = '\0';
    // Nothing read means end of file; a blank line still returns "\n".
    return count == 0 ? nullptr : buffer;
}

void dataFileClose(DataFile* file)
{
    if (!file)
        return;
    if (file->file)
        std::fclose(file->file);
    delete file;
}

RegularFile dataOpenRegularFile(const std::string& path)
{
    RegularFile file;
    // O_NONBLOCK keeps open from waiting on a FIFO that has no writer; it is cleared below once
    // the file is known to be regular.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Only ENOENT sets missing; any other failure leaves opened and missing false, with why
        // set.
        file.missing = errno == ENOENT;
        file.why = std::strerror(errno);
        return file;
    }
    file.opened = true;
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        file.why = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        file.why = "not a regular file";
    // Both an fstat failure and a non-regular file close the descriptor and return with opened
    // still true.
    if (!file.why.empty()) {
        ::close(fd);
        return file;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    file.fd = fd;
    file.size = static_cast<uint64_t>(st.st_size);
    return file;
}

namespace {

// Moves all `size` bytes through read or write, over interrupted and short calls.
template <typename Byte, typename Transfer>
bool transferAll(int fd, Byte* bytes, size_t size, Transfer transfer)
{
    // A return of 0 counts as failure because bytes remain, for example end of file on a read;
    // EINTR retries the same call.
    while (size > 0) {
        const ssize_t n = transfer(fd, bytes, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool dataReadAll(int fd, void* data, size_t size)
{
    return transferAll(fd, static_cast<char*>(data), size, ::read);
}

bool dataWriteAll(int fd, const void* data, size_t size)
{
    return transferAll(fd, static_cast<const char*>(data), size, ::write);
}

int dataFileStat(std::string_view name, DataFileStatus* status)
{
    struct stat st {};
    // stat follows links, so a dangling link reports 0 like an absent file.
    if (::stat(dataPath(name).c_str(), &st) != 0)
        return 0;
    if (status) {
        status->modificationTime = static_cast<int64_t>(st.st_mtime);
        status->size = static_cast<uint32_t>(st.st_size);
        status->isDirectory = S_ISDIR(st.st_mode);
    }
    return 1;
}

void resSetShaderReloadHandler(void (*handler)(ShaderProgram*))
{
    shaderReloadHandler = handler;
}

bool resRegister(const std::string& path, ShaderProgram* program)
{
    // A second registration of the same path and program is refused with false, so each pair has
    // one watch.
    for (const ResourceWatch* w : resWatchList)
        if (w->path == path && w->callback == shaderReloadCallback && w->userData == program)
            return false;

    DataFileStatus status;
    // The file must exist now; its current time and size are the baseline that later changes are
    // measured against.
    if (path.empty() || !dataFileStat(path, &status)) {
        LOG_ERROR("Failed to register resource:<%s>", path.c_str());
        return false;
    }

    auto* watch = new ResourceWatch;
    watch->path = path;
    watch->modificationTime = status.modificationTime;
    watch->size = status.size;
    watch->isDirectory = status.isDirectory;
    watch->callback = shaderReloadCallback;
    watch->userData = program;
    if (watch->isDirectory) {
        // A directory is compared by hashdirectory, since its own modification time does not
        // change when a file inside is edited in place.
        watch->directoryHash = hashdirectory(dataPath(path));
        LOG_INFO("Initial hash for directory <%s> : 0x%x", path.c_str(), watch->directoryHash);
    }
    resWatchList.push_back(watch);
    return true;
}

void resUnregister(const std::string& path, ShaderProgram* program)
{
    auto it = std::find_if(resWatchList.begin(), resWatchList.end(), [&](const ResourceWatch* w) {
        return w->path == path && w->callback == shaderReloadCallback && w->userData == program;
    });
    if (it == resWatchList.end())
        return;
    // Deleted at once; the flag lets a running resUpdateAll skip the watch if it had already
    // settled.
    delete *it;
    resWatchList.erase(it);
    resWatchListChanged = true;
}

void resClearAll()
{
    for (ResourceWatch* w : resWatchList)
        delete w;
    resWatchList.clear();
    // Rewinds the cursor so the next poll starts at the first watch.
    resWatchNext = 0;
    resWatchListChanged = false;
}

// Walks only the directory's immediate entries, skipping subdirectories and any entry whose size
// or write time cannot be read, and adds size plus write time of each into a wrapping 32-bit sum.
// Example: files of 100 and 200 bytes add 300 plus the low 32 bits of both timestamps. Entry order
// does not matter, since addition commutes.
uint32_t hashdirectory(const std::string& fullPath)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::directory_iterator it(fullPath, ec);
    if (ec) {
        LOG_ERROR("Failed to inspect directory:%s", fullPath.c_str());
        return 0;
    }
    uint32_t hash = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        // An iteration error ends the walk with the sum so far.
        if (ec)
            break;
        std::error_code entryError;
        if (it->is_directory(entryError))
            continue;
        const auto size = it->file_size(entryError);
        if (entryError)
            continue;
        const auto written = it->last_write_time(entryError);
        if (entryError)
            continue;
        // Write time in 100-nanosecond units; only equality of two hashes is ever compared.
        const auto ticks =
            std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10000000>>>(written.time_since_epoch())
                .count();
        hash += static_cast<uint32_t>(size) + static_cast<uint32_t>(ticks);
    }
    return hash;
}

// Spreads a long list over several calls, examining at most 128 watches each time. A pass that
// reaches the end rewinds the cursor, so the next call starts again at 0.
void resUpdateAll()
{
    const int count = static_cast<int>(resWatchList.size());
    // Only when the list has shrunk below the cursor: this call then just rewinds it.
    if (resWatchNext >= count) {
        resWatchNext = 0;
        return;
    }

    std::vector<ResourceWatch*> settled;
    int examined = 0;
    while (examined < 128 && resWatchNext < count) {
        ResourceWatch* watch = resWatchList[resWatchNext++];
        ++examined;
        DataFileStatus status;
        if (!dataFileStat(watch->path, &status))
            continue;
        // Files hash as 0, and so does an unreadable directory, so only size and time decide for
        // them.
        const uint32_t hash = status.isDirectory ? hashdirectory(dataPath(watch->path)) : 0;
        if (hash != watch->directoryHash || status.size != watch->size ||
            status.modificationTime != watch->modificationTime) {
            watch->directoryHash = hash;
            watch->size = status.size;
            watch->modificationTime = status.modificationTime;
            // A change restarts the wait: the callback fires only after two later polls of this
            // watch see no further change, so a file written in several steps is reloaded once it
            // stops changing.
            watch->countdown = 2;
        } else if (watch->countdown > 0) {
            // Reaching 0 is what fires; an unchanged watch then stays at 0 and fires no more until
            // its next change.
            if (--watch->countdown == 0 && settled.size() < 256)
                settled.push_back(watch);
        }
    }
    if (resWatchNext >= count)
        resWatchNext = 0;

    // Callbacks run after the scan, so a callback that unregisters watches cannot shift the
    // indices the scan uses.
    for (ResourceWatch* watch : settled) {
        // A callback may unregister later watches of this same list.
        if (resWatchListChanged &&
            std::find(resWatchList.begin(), resWatchList.end(), watch) == resWatchList.end()) {
            LOG_INFO("Resource already removed from the list. No callback called");
            continue;
        }
        LOG_INFO("Reloading resource %p for path:<%s>", static_cast<void*>(watch), watch->path.c_str());
        watch->callback(watch, watch->userData);
    }
    // Cleared after the callbacks, so a removal during them matters only within this call.
    resWatchListChanged = false;
}
