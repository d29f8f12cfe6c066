/*
 * Keeps compiled GL program binaries in files under a folder, one file per 64-bit key, each
 * stamped with a hash of the driver's vendor, renderer and version strings. programCacheSetFolder
 * turns the cache on and must run before any load or store. programCacheLoad checks an entry's
 * header, size and FNV-1a checksum before handing back its binary. programCacheStore writes a
 * temporary file and renames it into place, and programCacheCounters tallies the outcomes.
 */
#include "jni/engine/grd_program_cache.h"

#include "app/data_files.h"
#include "app/log.h"

#include <fmt/format.h>
#include <glbinding/gl/gl.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gl;

// Counts absent entries as misses and invalid ones as rejected, alongside hits and stores.
ProgramCacheCounters programCacheCounters;

namespace {

// Bumped whenever the entry layout changes, so old entries read as stale rather than as garbage.
constexpr char kMagic[8] = {'P', 'R', 'O', 'G', 'B', 'I', 'N', '1'};

// Written and read as raw bytes at the start of every entry, followed by exactly length bytes of
// binary. Changing its fields changes the file layout, which kMagic's version marks.
struct EntryHeader {
    char magic[8];
    uint64_t key;
    uint64_t driver;
    uint32_t format;
    uint32_t length;
    uint64_t checksum; // FNV-1a of the binary
};

// Larger than any program binary a driver hands out; a header claiming more is damaged.
constexpr uint32_t kMaxBinaryBytes = 64u << 20;

// An empty folder means the cache is off.
std::string cacheFolder;
uint64_t driverKey = 0;
// driverKey is valid only while this is true. programCacheSetFolder clears it, so the key is
// recomputed from whatever context is current at the next use.
bool driverKeyTaken = false;

// 64-bit FNV-1a. Passing a previous result as hash continues the same hash over more data.
uint64_t fnv1a(const void* data, size_t size, uint64_t hash = 14695981039346656037ull)
{
    const auto* bytes = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < size; ++i) {
        hash ^= bytes[i];
        hash *= 1099511628211ull;
    }
    return hash;
}

std::string envOrEmpty(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

} // namespace

// Needs a current GL context, since it queries the driver. An empty folder, a driver without
// binary formats and a folder that cannot be created all leave the cache off.
void programCacheSetFolder(const std::string& folder)
{
    cacheFolder = folder;
    driverKeyTaken = false;
    if (folder.empty())
        return;
    GLint formats = 0;
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    if (formats <= 0) {
        LOG_WARNING("The GL driver has no program binary formats; programs are not cached");
        cacheFolder.clear();
        return;
    }
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) {
        LOG_WARNING("Program cache folder <%s> cannot be made (%s); programs are not cached", folder.c_str(),
                    error.message().c_str());
        cacheFolder.clear();
        return;
    }
    LOG_INFO("Program cache in <%s> (%d binary formats)", folder.c_str(), formats);
}

const std::string& programCacheFolder()
{
    return cacheFolder;
}

bool programCacheEnabled()
{
    return !cacheFolder.empty();
}

// With only HOME set, returns $HOME/.cache/demoengine/programs. With none of the three set,
// returns an empty string, which turns the cache off when passed to programCacheSetFolder.
std::string programCacheDefaultFolder()
{
    if (std::string own = envOrEmpty("DEMOENGINE_PROGRAM_CACHE"); !own.empty())
        return own;
    if (std::string xdg = envOrEmpty("XDG_CACHE_HOME"); !xdg.empty())
        return xdg + "/demoengine/programs";
    if (std::string home = envOrEmpty("HOME"); !home.empty())
        return home + "/.cache/demoengine/programs";
    return {};
}

// Seeded with kMagic so that a layout change also changes the key. A string the driver does not
// return hashes as empty.
uint64_t programCacheDriverKey()
{
    if (!driverKeyTaken) {
        uint64_t hash = fnv1a(kMagic, sizeof kMagic);
        for (GLenum name : {GL_VENDOR, GL_RENDERER, GL_VERSION}) {
            const auto* text = reinterpret_cast<const char*>(glGetString(name));
            const std::string value = text ? text : "";
            hash = fnv1a(value.data(), value.size() + 1, hash); // with the zero, so "ab"+"c" != "a"+"bc"
        }
        driverKey = hash;
        driverKeyTaken = true;
    }
    return driverKey;
}

std::string programCacheFile(uint64_t key)
{
    // Key 0x2a gives <folder>/000000000000002a.bin.
    return fmt::format("{0}/{1:016x}.bin", cacheFolder, key);
}

// A missing file is a miss. Every other problem is a rejection that logs its reason, clears entry
// and counts as rejected. The checks run in order: regular file, full header, magic, key, driver,
// then a file size of exactly header plus length. Only then is the binary read and its checksum
// compared.
bool programCacheLoad(uint64_t key, ProgramCacheEntry& entry)
{
    if (!programCacheEnabled())
        return false;
    const std::string path = programCacheFile(key);
    // Checked before any read: a pipe in an entry's place would wait for a writer.
    const RegularFile file = dataOpenRegularFile(path);
    if (!file.opened) {
        ++programCacheCounters.misses;
        return false;
    }
    const int fd = file.fd;
    const bool regular = fd >= 0;
    const uint64_t size = file.size;
    EntryHeader header{};
    const char* reason = nullptr;
    if (!regular)
        reason = "not a regular file";
    else if (size < sizeof header || !dataReadAll(fd, &header, sizeof header))
        reason = "shorter than its header";
    else if (std::memcmp(header.magic, kMagic, sizeof kMagic) != 0)
        reason = "not a program entry of this version";
    else if (header.key != key)
        reason = "made for other sources";
    else if (header.driver != programCacheDriverKey())
        reason = "made by another driver";
    else if (header.length == 0 || header.length > kMaxBinaryBytes ||
             size != sizeof header + header.length)
        reason = "cut short or too long";
    if (!reason) {
        entry.format = header.format;
        entry.binary.resize(header.length);
        if (!dataReadAll(fd, entry.binary.data(), header.length))
            reason = "cut short or too long";
        else if (fnv1a(entry.binary.data(), entry.binary.size()) != header.checksum)
            reason = "damaged";
    }
    ::close(fd);
    if (reason) {
        LOG_WARNING("Program cache entry <%s> is %s; building from source", path.c_str(), reason);
        entry = {};
        ++programCacheCounters.rejected;
        return false;
    }
    ++programCacheCounters.hits;
    return true;
}

// Refuses when the cache is off and for empty or oversized binaries, the same bounds
// programCacheLoad accepts.
bool programCacheStore(uint64_t key, const ProgramCacheEntry& entry)
{
    if (!programCacheEnabled() || entry.binary.empty() || entry.binary.size() > kMaxBinaryBytes)
        return false;
    EntryHeader header{};
    std::memcpy(header.magic, kMagic, sizeof kMagic);
    header.key = key;
    header.driver = programCacheDriverKey();
    header.format = entry.format;
    header.length = static_cast<uint32_t>(entry.binary.size());
    header.checksum = fnv1a(entry.binary.data(), entry.binary.size());

    // A reader never sees half an entry: the whole file is written aside and renamed into place.
    const std::string path = programCacheFile(key);
    // The process id keeps concurrent processes from sharing a temporary name.
    const std::string temporary = fmt::format("{0}.{1}.tmp", path, static_cast<long>(getpid()));
    bool written = false;
    // A leftover of that name, or a link planted there, is removed rather than written through.
    ::unlink(temporary.c_str());
    // O_EXCL fails if the name reappeared after the unlink, so the file is never opened through a
    // link.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
        written = dataWriteAll(fd, &header, sizeof header) &&
                  dataWriteAll(fd, entry.binary.data(), entry.binary.size());
        written = ::close(fd) == 0 && written;
    }
    std::error_code error;
    if (written)
        std::filesystem::rename(temporary, path, error);
    // A failed write or rename removes the temporary file and leaves any older entry at path as it
    // was.
    if (!written || error) {
        std::filesystem::remove(temporary, error);
        LOG_WARNING("Program cache entry <%s> could not be written", path.c_str());
        return false;
    }
    ++programCacheCounters.stored;
    return true;
}
