/*
 * Tests the on-disk cache of linked program binaries. The fixture points the cache at a fresh
 * temporary folder and zeroes its counters before each test. Each test then builds programs from
 * strings or files and checks the folder's entries, the captured log and the hit, miss, stored and
 * rejected counts. A first build of some sources and defines stores one entry, and a repeat build
 * links from that entry without compiling. Entries that are cut, swapped, altered, refused by the
 * driver, or replaced by a pipe or a folder are rejected and rebuilt. A last test checks how the
 * default folder is chosen from environment variables.
 */
#include "jni/engine/grd_program_cache.h"

#include "shader_test_util.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace gl;
using namespace shadertest;
namespace fs = std::filesystem;

namespace {

class ProgramCacheTest : public ShaderGLTest {
protected:
    // Each test gets its own folder, so entries left by other tests never count.
    testutil::TempDir cache{"programs"};

    void SetUp() override
    {
        ShaderGLTest::SetUp();
        // The base set-up runs first, then every build in the test uses this folder.
        programCacheSetFolder(cache.str());
        // Zeroed here so each test counts only its own lookups.
        programCacheCounters = {};
    }
    void TearDown() override
    {
        // Detaches the cache from the temporary folder before the base tear-down runs.
        programCacheSetFolder("");
        ShaderGLTest::TearDown();
    }

    // Lists every item in the folder, not only entries, so the size checks also catch leftover
    // temporary files.
    std::vector<fs::path> entries() const
    {
        std::vector<fs::path> files;
        for (const auto& item : fs::directory_iterator(cache.path()))
            files.push_back(item.path());
        return files;
    }

    // A fragment stage of its own (the in-process compile cache must not hide a compilation) with a uniform.
    std::string tinted() const
    {
        // The unique tag makes the text, and so the cache key, differ on every call.
        return uniqueTag() + "uniform vec4 tint;\nout vec4 color;\nvoid main() { color = tint; }\n";
    }

    // Draws with the program and a tint; the centre pixel.
    std::array<uint8_t, 4> drawTinted(ShaderProgram* program, float red)
    {
        ColorTarget target;
        // With red 1.0 the centre pixel reads {255, 0, 255, 255}, and with red 0.0 it reads {0, 0,
        // 255, 255}.
        const float tint[4] = {red, 0.0f, 1.0f, 1.0f};
        shaderSetUniform(program, "tint", UNIFORM_TYPE_VEC4, tint, sizeof tint);
        EXPECT_TRUE(shaderUseProgram(program));
        return target.draw();
    }
};

} // namespace

TEST_F(ProgramCacheTest, WarmStartLinksFromTheEntryAndCompilesNothing)
{
    GLint formats = 0;
    // Without any binary format nothing can be stored, so the test stops here.
    glGetIntegerv(GL_NUM_PROGRAM_BINARY_FORMATS, &formats);
    ASSERT_GT(formats, 0) << "the driver offers no program binaries";
    ASSERT_TRUE(programCacheEnabled());

    const std::string fragment = tinted();
    write("cached.comp", "layout(local_size_x = 4) in;\nlayout(std430) buffer Out { uint values[]; };\n"
                         "void main() { values[gl_GlobalInvocationID.x] = 7u; }\n" + uniqueTag());
    {
        LogCapture cold;
        ShaderProgram* program = fromStrings(fragment, {{"COLD", "1"}});
        ShaderProgram* compute = keep(shaderLoadProgramCompute("cached.comp", {}));
        ASSERT_EQ(program->errors, 0u);
        ASSERT_EQ(compute->errors, 0u);
        // The fragment and the compute stage give at least two compiles.
        EXPECT_GE(cold.count("Compiling shader"), 2); // the shared vertex text may be compiled already
        EXPECT_EQ(drawTinted(program, 1.0f), (std::array<uint8_t, 4>{255, 0, 255, 255}));
    }
    // One miss and one stored entry for each of the two programs.
    EXPECT_EQ(programCacheCounters.misses, 2);
    EXPECT_EQ(programCacheCounters.stored, 2);
    EXPECT_EQ(entries().size(), 2u);

    // The next start: the same texts and defines find their entries.
    LogCapture warm;
    ShaderProgram* program = fromStrings(fragment, {{"COLD", "1"}});
    ShaderProgram* compute = keep(shaderLoadProgramCompute("cached.comp", {}));
    // On the warm start there is no compile and no complaint about an entry.
    EXPECT_EQ(warm.count("Compiling shader"), 0) << warm.text();
    EXPECT_EQ(warm.count("Program cache entry"), 0) << warm.text();
    EXPECT_EQ(programCacheCounters.hits, 2);
    EXPECT_EQ(program->errors, 0u);
    // A zero shader id shows the program was linked from the binary, yet its source text is still
    // kept.
    EXPECT_EQ(program->fragment->glShaderId, 0u) << "no shader object was made";
    EXPECT_EQ(program->fragment->source.find("uniform vec4 tint;") != std::string::npos, true);
    ASSERT_NE(compute->compute, nullptr);
    EXPECT_EQ(compute->storageBlocks.count("Out"), 1u) << "reflection works on a program from the cache";
    // Uniform lookup and upload work on it as on a compiled one.
    EXPECT_EQ(drawTinted(program, 0.0f), (std::array<uint8_t, 4>{0, 0, 255, 255}));

    // Other defines are other programs.
    ShaderProgram* other = fromStrings(fragment, {{"COLD", "2"}});
    EXPECT_EQ(other->errors, 0u);
    // The defines are part of the key, so this adds a third miss and a third entry.
    EXPECT_EQ(programCacheCounters.misses, 3);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
}

// Whatever is wrong with an entry, it is never trusted: one log line, a build from source, and a fresh entry that
// the next build uses.
TEST_F(ProgramCacheTest, DamagedStaleAndRefusedEntriesAreRebuiltWithOneLogLine)
{
    // Each case names its damage, the phrase the log must contain, and the change made to the
    // fresh entry.
    struct Case {
        const char* name;
        const char* logged;
        std::function<void(const fs::path& entry, const fs::path& otherEntry)> damage;
    };
    auto resize = [](const fs::path& file, size_t bytes) { fs::resize_file(file, bytes); };
    const Case cases[] = {
        {"truncated", "cut short", [&](const fs::path& e, const fs::path&) { resize(e, fs::file_size(e) - 9); }},
        {"header only", "cut short", [&](const fs::path& e, const fs::path&) { resize(e, 40); }},
        {"empty", "shorter than its header", [&](const fs::path& e, const fs::path&) { resize(e, 0); }},
        {"other program's entry", "made for other sources",
         [](const fs::path& e, const fs::path& other) { fs::copy_file(other, e, fs::copy_options::overwrite_existing); }},
        {"flipped byte", "damaged",
         [](const fs::path& e, const fs::path&) {
             // XOR on the last byte keeps the size but changes the content.
             std::fstream file(e, std::ios::in | std::ios::out | std::ios::binary);
             file.seekg(-1, std::ios::end);
             const char last = static_cast<char>(file.get());
             file.seekp(-1, std::ios::end);
             file.put(static_cast<char>(last ^ 0x5a));
         }},
        {"not an entry", "not a program entry",
         [](const fs::path& e, const fs::path&) { testutil::writeFile(e, std::string(200, 'x')); }},
        {"huge", "cut short or too long", [&](const fs::path& e, const fs::path&) { resize(e, size_t(3) << 30); }},
        {"pipe", "not a regular file",
         [](const fs::path& e, const fs::path&) {
             fs::remove(e);
             // A FIFO in the entry's place blocks a reader that opens it until a writer appears.
             ASSERT_EQ(::mkfifo(e.c_str(), 0644), 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string fragment = tinted();
        // Another program's entry exists before the test build, so any file in the earlier listing
        // can serve as a foreign entry.
        keep(shaderBuildProgramFromStrings("other", kFullscreenVertex, tinted(), {}));
        const std::vector<fs::path> before = entries();
        keep(shaderBuildProgramFromStrings("test", kFullscreenVertex, fragment, {}));
        fs::path entry;
        // The new entry is the one file that was not there before the build.
        for (const fs::path& file : entries())
            if (std::find(before.begin(), before.end(), file) == before.end())
                entry = file;
        ASSERT_FALSE(entry.empty());
        c.damage(entry, before.back());

        // Zeroed again so only the rebuild's lookup is counted.
        programCacheCounters = {};
        // A lookup stuck waiting for a pipe's writer is let go after a while, so a fault fails instead of hanging.
        std::atomic<bool> done{false};
        // Waits up to 100 × 50 ms = 5 s. If the entry is still a FIFO, opening it for writing
        // releases a reader stuck in open.
        std::thread release([&] {
            for (int i = 0; i < 100 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (!done && fs::symlink_status(entry).type() == fs::file_type::fifo)
                ::close(::open(entry.c_str(), O_WRONLY | O_NONBLOCK));
        });
        const auto start = std::chrono::steady_clock::now();
        LogCapture log;
        ShaderProgram* rebuilt = fromStrings(fragment);
        // Set before the join, so the thread leaves within one 50 ms sleep.
        done = true;
        release.join();
        // The 2 s limit is under the 5 s release, so a lookup that blocked on the pipe fails here
        // instead of passing late.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        EXPECT_EQ(log.count("Program cache entry"), 1) << log.text();
        EXPECT_TRUE(log.contains(c.logged)) << log.text();
        EXPECT_EQ(programCacheCounters.rejected, 1);
        EXPECT_EQ(programCacheCounters.stored, 1) << "the entry is written anew";
        EXPECT_EQ(rebuilt->errors, 0u);
        EXPECT_EQ(drawTinted(rebuilt, 1.0f), (std::array<uint8_t, 4>{255, 0, 255, 255}));
        // symlink_status reports the file itself, so a pipe left in place is seen as a pipe.
        EXPECT_EQ(fs::symlink_status(entry).type(), fs::file_type::regular) << "replaced by a fresh entry";

        LogCapture again;
        // The rewritten entry must serve this build as a hit with no complaint.
        fromStrings(fragment);
        EXPECT_EQ(programCacheCounters.hits, 1);
        EXPECT_EQ(again.count("Program cache entry"), 0) << again.text();
    }
}

// A folder where the entry belongs is not read and cannot be replaced: the program is built from source each time,
// with a line, and the folder stays.
TEST_F(ProgramCacheTest, AFolderInAnEntrysPlaceIsLeftAlone)
{
    const std::string fragment = tinted();
    fromStrings(fragment);
    ASSERT_EQ(entries().size(), 1u);
    const fs::path entry = entries().front();
    fs::remove(entry);
    // A non-empty folder cannot be removed or renamed over like a file, so neither reading nor
    // replacing succeeds.
    fs::create_directories(entry / "inside");

    programCacheCounters = {};
    LogCapture log;
    ShaderProgram* rebuilt = fromStrings(fragment);
    EXPECT_TRUE(log.contains("is not a regular file; building from source")) << log.text();
    EXPECT_TRUE(log.contains("could not be written")) << log.text();
    EXPECT_EQ(programCacheCounters.rejected, 1);
    EXPECT_EQ(programCacheCounters.stored, 0);
    EXPECT_EQ(rebuilt->errors, 0u);
    EXPECT_EQ(drawTinted(rebuilt, 1.0f), (std::array<uint8_t, 4>{255, 0, 255, 255}));
    EXPECT_TRUE(fs::is_directory(entry / "inside"));
    // Only the folder remains, so the failed write cleaned up after itself.
    EXPECT_EQ(entries().size(), 1u) << "no temporary file is left behind";
}

TEST_F(ProgramCacheTest, AnEntryTheDriverRefusesIsRebuilt)
{
    const std::string fragment = tinted();
    fromStrings(fragment);
    ASSERT_EQ(entries().size(), 1u);
    // Well formed and matching, but no binary the driver knows: only glProgramBinary can tell.
    const fs::path entry = entries().front();
    // The entry's file name stem is its key in hex, so the junk is stored under the very key the
    // lookup uses.
    const uint64_t key = std::stoull(entry.stem().string(), nullptr, 16);
    ProgramCacheEntry junk;
    // A well-formed entry whose format and bytes the driver does not know.
    junk.format = 0x1234;
    junk.binary.assign(64, 0xab);
    ASSERT_TRUE(programCacheStore(key, junk));

    programCacheCounters = {};
    LogCapture log;
    ShaderProgram* rebuilt = fromStrings(fragment);
    EXPECT_EQ(log.count("Program cache entry"), 1) << log.text();
    EXPECT_TRUE(log.contains("refused by the driver")) << log.text();
    EXPECT_EQ(programCacheCounters.rejected, 1);
    EXPECT_EQ(programCacheCounters.hits, 0);
    EXPECT_EQ(rebuilt->errors, 0u);
    EXPECT_EQ(drawTinted(rebuilt, 1.0f), (std::array<uint8_t, 4>{255, 0, 255, 255}));
    // Drains any GL errors the refused binary left, so later checks do not see them.
    while (glGetError() != GL_NO_ERROR) {
    }
}

TEST_F(ProgramCacheTest, FailedBuildsAndMissingFilesLeaveNoEntry)
{
    LogCapture log;
    ShaderProgram* broken = fromStrings(uniqueTag() + "void main() { this does not compile }\n");
    // Files that do not exist, so no sources are read and nothing can be keyed or stored.
    ShaderProgram* missing = keep(shaderLoadProgram("no/such.vsh", "no/such.fsh", {}));
    EXPECT_NE(broken->errors, 0u);
    EXPECT_NE(missing->errors, 0u);
    // Neither a compile error nor a load error writes an entry.
    EXPECT_TRUE(entries().empty());
    EXPECT_EQ(programCacheCounters.stored, 0);
    for (const auto& item : fs::directory_iterator(cache.path()))
        EXPECT_EQ(item.path().extension(), ".bin") << "no temporary file is left behind";
}

TEST(ProgramCacheFolder, DefaultFolderFollowsTheEnvironment)
{
    struct Case {
        const char* own;
        const char* xdg;
        const char* home;
        const char* expected;
    };
    // The own variable wins. Otherwise XDG_CACHE_HOME gets "/demoengine/programs" appended, and an
    // empty one counts as unset. Otherwise HOME gets "/.cache/demoengine/programs" appended. With
    // none of them set, the result is an empty string.
    const Case cases[] = {
        {"/tmp/own", "/x", "/h", "/tmp/own"},
        {nullptr, "/x", "/h", "/x/demoengine/programs"},
        {nullptr, nullptr, "/h", "/h/.cache/demoengine/programs"},
        {nullptr, "", "/h", "/h/.cache/demoengine/programs"},
        {nullptr, nullptr, nullptr, ""},
    };
    const char* names[] = {"DEMOENGINE_PROGRAM_CACHE", "XDG_CACHE_HOME", "HOME"};
    // The three variables are saved first, so the cases can overwrite or unset them.
    std::string saved[3];
    bool had[3];
    for (int i = 0; i < 3; ++i) {
        const char* value = std::getenv(names[i]);
        had[i] = value != nullptr;
        saved[i] = value ? value : "";
    }
    for (const Case& c : cases) {
        const char* values[] = {c.own, c.xdg, c.home};
        for (int i = 0; i < 3; ++i) {
            if (values[i])
                setenv(names[i], values[i], 1);
            else
                unsetenv(names[i]);
        }
        EXPECT_EQ(programCacheDefaultFolder(), c.expected);
    }
    for (int i = 0; i < 3; ++i) {
        // Each variable is restored, or unset again if it was absent.
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
        else
            unsetenv(names[i]);
    }
}
