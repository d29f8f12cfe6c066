/*
 * Turns an equirectangular environment image into a filtered cube texture. For each of the six
 * faces, envmapBuildSampleMap works out where every face pixel falls in the source, and
 * imgSampleBilinear fills a face image from those positions. The faces are handed out to a pool of
 * threads that share one atomic counter. The finished cube is uploaded with mips and its CPU copy
 * is freed. txtFilterCubemap then redraws each mip level on the GPU from the level before it with
 * a blur shader, using a program and framebuffer held in file-level state. txtLoadEnvmap chains
 * HDR loading and conversion, and envmapInstallResourceLoader hands that to the resource system.
 */
#include "render/environment_map.h"

#include "app/log.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_source.h"
#include "project/resources.h"
#include "render/composite.h"

#include <glbinding/gl/gl.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

using namespace gl;

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kFaces = 6;
// Upper bound on worker threads for one conversion, whatever count is asked for or detected.
constexpr int kMaxWorkers = 64;

// Yaw and pitch of each face in GL order +X -X +Y -Y +Z -Z.
constexpr double kFaceAngles[kFaces][2] = {
    {0.0, 0.0}, {kPi, 0.0}, {0.0, -kPi / 2.0}, {0.0, kPi / 2.0}, {-kPi / 2.0, 0.0}, {kPi / 2.0, 0.0},
};

struct CubeFilter {
    ShaderProgram* program = nullptr;
    Framebuffer* framebuffer = nullptr;
};
// Shared by every txtFilterCubemap call. txtFilterCubemapInit fills each member on first need, and
// nothing in this file releases them.
CubeFilter cubeFilter;

// 32-bit float sources become 16-bit float faces with the same channel count, and 8-bit sources
// keep their type. 0 marks a type the conversion refuses.
ImageType faceTypeFor(ImageType source)
{
    switch (source) {
    case IMAGE_TYPE_RGB32F: return IMAGE_TYPE_RGB16F;
    case IMAGE_TYPE_RGBA32F: return IMAGE_TYPE_RGBA16F;
    case IMAGE_TYPE_RGB8:
    case IMAGE_TYPE_RGBA8: return source;
    default: return 0;
    }
}

// Any type other than the three RGB ones counts as four channels.
int channelsOf(ImageType type)
{
    switch (type) {
    case IMAGE_TYPE_RGB32F:
    case IMAGE_TYPE_RGB16F:
    case IMAGE_TYPE_RGB8: return 3;
    default: return 4;
    }
}

// Float sources are read as floats and other types byte by byte, which gives raw values from 0 to
// 255 with no scaling to 0..1.
float sourceChannel(const Image* source, size_t pixel, int channel, int channels)
{
    const size_t index = pixel * size_t(channels) + size_t(channel);
    if (source->type == IMAGE_TYPE_RGB32F || source->type == IMAGE_TYPE_RGBA32F)
        return reinterpret_cast<const float*>(source->levels[0])[index];
    return float(source->levels[0][index]);
}

// 8-bit faces take the value rounded and clamped, which matches the raw byte scale sourceChannel
// reads: neighbours of 10 and 20 at fx 0.5 give 15. 16-bit float faces store a half-float
// conversion.
void writeChannel(Image* face, size_t pixel, int channel, int channels, float value)
{
    const size_t index = pixel * size_t(channels) + size_t(channel);
    if (face->type == IMAGE_TYPE_RGB16F || face->type == IMAGE_TYPE_RGBA16F)
        reinterpret_cast<uint16_t*>(face->levels[0])[index] = floatToHalf(value);
    else if (face->type == IMAGE_TYPE_RGB32F || face->type == IMAGE_TYPE_RGBA32F)
        reinterpret_cast<float*>(face->levels[0])[index] = value;
    else
        face->levels[0][index] = static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
}

// One face: its image, its own sample map, then the sampling. Runs on a worker; no GL, no shared writes.
void convertFace(Texture* cube, const Image* source, int face, int32_t size, ImageType faceType)
{
    ScopedTimer timer("ConvertEqurectToCubemap:" + std::to_string(size) + "x" + std::to_string(size) +
                      " Face:" + std::to_string(face) + "\n");
    // A failed allocation leaves images[face] null; the caller's check after the pool finishes
    // reports it.
    Image* image = imgCreate(size, size, faceType);
    if (!image)
        return;
    // Each task writes only its own face slot, so no two workers write the same slot.
    cube->images[face] = image;
    // The nothrow form turns a failed allocation of size × size samples into a null pointer and a
    // log line, rather than an exception on the worker.
    std::unique_ptr<EnvmapSample[]> map(new (std::nothrow) EnvmapSample[size_t(size) * size_t(size)]);
    if (!map) {
        LOG_ERROR("No memory for the sample map of face %d", face);
        return;
    }
    envmapBuildSampleMap(face, size, source->width, source->height, map.get());
    ScopedTimer mapping("Mapping");
    imgSampleBilinear(image, size, size, source, map.get());
}

std::thread startWorker(std::function<void()> work) { return std::thread(std::move(work)); }

// Runs the six face tasks on `workers` threads of a pool made for this call, the calling thread taking tasks too,
// and returns once every face is done.
template <typename Task>
void runFaceTasks(int workers, const Task& task)
{
    // Each fetch-and-increment hands out one face. Each index from 0 to 5 is taken by exactly one
    // thread, and a thread stops at the first index of 6 or more.
    std::atomic<int> next{0};
    auto drain = [&](int thread) {
        for (int face = next++; face < kFaces; face = next++) {
            LOG_INFO("Thread:%d , range:%d : %d", thread, face, face + 1);
            task(face);
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(size_t(workers));
    for (int i = 0; i < workers; ++i) {
        try {
            // Threads are started through the replaceable envmapStartWorker pointer. The log
            // numbers workers from 1, with the caller as 0.
            pool.push_back(envmapStartWorker([&drain, i] { drain(i + 1); }));
        } catch (const std::exception& e) {
            LOG_WARNING("Environment map: worker %d of %d could not be started (%s); the faces are made on %zu "
                        "workers and the calling thread",
                        i + 1, workers, e.what(), pool.size());
            break;
        }
    }
    // The caller drains the counter too, so all six faces are done even if no worker could start.
    drain(0);
    // Joining is required before returning, because the workers hold references to next and drain,
    // which live in this frame.
    for (std::thread& thread : pool)
        thread.join();
}

Texture* loadEnvmapResource(const std::string& path) { return txtLoadEnvmap(path.c_str()); }

} // namespace

// Defaults to a plain std::thread start. runFaceTasks goes through this pointer, so replacing it
// changes how workers are started.
std::thread (*envmapStartWorker)(std::function<void()> work) = startWorker;

bool envmapBuildSampleMap(int face, int32_t size, int32_t sourceWidth, int32_t sourceHeight, EnvmapSample* map)
{
    // Invalid arguments return false and leave the map untouched.
    if (face < 0 || face >= kFaces || size < 1 || sourceWidth < 1 || sourceHeight < 1 || !map)
        return false;
    // s and c are the sine and cosine of 45 degrees, so a / c and b / c span about −1 to 1 across
    // the face; seen from the centre, a face covers 90 degrees.
    const double s = std::sin(kPi / 4.0);
    const double c = std::cos(kPi / 4.0);
    const double yaw = kFaceAngles[face][0];
    const double pitch = kFaceAngles[face][1];
    for (int32_t y = 0; y < size; ++y) {
        for (int32_t x = 0; x < size; ++x) {
            const double a = (double(x) / size - 0.5) * 2.0 * s;
            double b = (double(y) / size - 0.5) * 2.0 * s;
            double lon = 0.0, lat = 0.0;
            // Side faces (pitch 0): longitude comes from the horizontal offset and latitude from
            // the vertical offset. Latitude is scaled by cos(lon) taken before the face's yaw is
            // added. The centre of face 0 gives lon 0 and lat 0; the centre of face 1 gives lon π.
            if (pitch == 0.0) {
                lon = std::atan2(a, c);
                lat = std::atan2(std::cos(lon) * b, c);
                lon += yaw;
            } else {
                // Top and bottom faces: the distance from the face centre gives the angle from the
                // pole, and the direction around the centre gives longitude. The bottom face
                // mirrors b first.
                const double r = std::sqrt(a * a + b * b);
                if (pitch > 0.0) {
                    lat = kPi / 2.0 - std::atan2(r, c);
                } else {
                    lat = std::atan2(r, c) - kPi / 2.0;
                    b = -b;
                }
                lon = std::atan2(b, a);
            }
            // u spans −1..1 over a full turn of longitude, and v spans −1..1 from pole to pole.
            double u = lon / kPi;
            double v = lat / (kPi / 2.0);
            // A latitude past a pole comes back on the far side: v moves by 2 and u by 1, which is
            // half a turn of longitude. u is then wrapped into −1..1.
            while (v < -1.0) {
                v += 2.0;
                u += 1.0;
            }
            while (v > 1.0) {
                v -= 2.0;
                u += 1.0;
            }
            while (u < -1.0)
                u += 2.0;
            while (u > 1.0)
                u -= 2.0;
            EnvmapSample& sample = map[size_t(y) * size_t(size) + size_t(x)];
            // −1..1 maps onto the first to last texel. In a 2048 × 1024 source, face 0's centre (u
            // 0, v 0) lands at (1023.5, 511.5), and face 1's centre (u 1) at x 2047.
            sample.x = float((sourceWidth - 1) * (u * 0.5 + 0.5));
            sample.y = float((sourceHeight - 1) * (v * 0.5 + 0.5));
        }
    }
    return true;
}

bool imgSampleBilinear(Image* face, int32_t width, int32_t height, const Image* source, const EnvmapSample* map)
{
    if (!face || !source || !map || !face->levels[0] || !source->levels[0]) {
        LOG_ERROR("Bilinear sampling needs a face, a source with pixels and a sample map");
        return false;
    }
    // The channel count comes from the source type. The face must have the type faceTypeFor gives,
    // or for float sources the source's own type, and its size must equal width × height, so both
    // images share one channel layout.
    const int channels = channelsOf(source->type);
    const bool floatSource = source->type == IMAGE_TYPE_RGB32F || source->type == IMAGE_TYPE_RGBA32F;
    const bool faceFits = face->type == faceTypeFor(source->type) || (floatSource && face->type == source->type);
    if (faceTypeFor(source->type) == 0 || !faceFits || face->width != width || face->height != height) {
        LOG_ERROR("Cannot sample a type %d source into a %d x %d face of type %d", source->type, width, height,
                  face->type);
        return false;
    }
    const int32_t w = source->width;
    const int32_t h = source->height;
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const size_t pixel = size_t(y) * size_t(width) + size_t(x);
            // Clamped, so a map made for another size cannot read outside the source (a NaN reads texel 0).
            const float sx = std::isnan(map[pixel].x) ? 0.0f : std::clamp(map[pixel].x, 0.0f, float(w - 1));
            const float sy = std::isnan(map[pixel].y) ? 0.0f : std::clamp(map[pixel].y, 0.0f, float(h - 1));
            // Truncation gives the upper-left texel, and the remainders give the weights: sx 10.25
            // and sy 3.75 give x0 10, fx 0.25, y0 3 and fy 0.75.
            const int32_t x0 = int32_t(sx);
            const int32_t y0 = int32_t(sy);
            const float fx = sx - float(x0);
            const float fy = sy - float(y0);
            // At the last column or row the second neighbour is the same texel, so edge samples
            // stay inside the source.
            const int32_t x1 = std::min(x0 + 1, w - 1);
            const int32_t y1 = std::min(y0 + 1, h - 1);
            const size_t p00 = size_t(y0) * size_t(w) + size_t(x0), p10 = size_t(y0) * size_t(w) + size_t(x1);
            const size_t p01 = size_t(y1) * size_t(w) + size_t(x0), p11 = size_t(y1) * size_t(w) + size_t(x1);
            for (int ch = 0; ch < channels; ++ch) {
                const float top = (1.0f - fx) * sourceChannel(source, p00, ch, channels) +
                                  fx * sourceChannel(source, p10, ch, channels);
                const float bottom = (1.0f - fx) * sourceChannel(source, p01, ch, channels) +
                                     fx * sourceChannel(source, p11, ch, channels);
                // Each row is blended horizontally first, then the two rows are blended vertically
                // with fy.
                writeChannel(face, pixel, ch, channels, top * (1.0f - fy) + bottom * fy);
            }
        }
    }
    return true;
}

Texture* txtConvertEquirectangularToCubemap(const Texture* source, int workers, int32_t faceSize)
{
    const Image* image = source ? source->images[0] : nullptr;
    if (!image || !image->levels[0]) {
        LOG_ERROR("Environment conversion needs a source texture with CPU pixels");
        return nullptr;
    }
    const ImageType faceType = faceTypeFor(image->type);
    if (faceType == 0) {
        LOG_ERROR("Environment conversion does not take images of type %d", image->type);
        return nullptr;
    }
    if (faceSize < 1 || faceSize > IMAGE_MAX_DIMENSION) {
        LOG_ERROR("Invalid cube face size %d", faceSize);
        return nullptr;
    }
    // Zero or a negative count asks for one less than the hardware's thread count, with a minimum
    // of 1. Eight hardware threads give 7 workers, with the caller as the eighth; a reported count
    // of 0 gives 1.
    if (workers <= 0)
        workers = std::max(1, int(std::thread::hardware_concurrency()) - 1);
    workers = std::min(workers, kMaxWorkers);

    ScopedTimer timer("ConvertEqurectToCubemap:" + std::to_string(faceSize) + "x" + std::to_string(faceSize));
    auto* cube = new Texture;
    cube->type = TEXTURE_TYPE_CUBE;
    cube->imageCount = kFaces;
    // A source without a name gives a cube named "Envmap".
    cube->name = source->name.empty() ? "Envmap" : source->name;
    // Returns only when all six face tasks have finished or failed.
    runFaceTasks(workers, [&](int face) { convertFace(cube, image, face, faceSize, faceType); });
    for (int face = 0; face < kFaces; ++face) {
        // One missing face discards the whole cube, including the faces that were made.
        if (!cube->images[face] || !cube->images[face]->levels[0]) {
            LOG_ERROR("Cube face %d could not be made", face);
            txtDestroy(cube);
            return nullptr;
        }
    }

    // Mip generation must succeed and leave a GL name; otherwise the cube is freed and null is
    // returned.
    if (!txtGenerateMipMaps(cube) || cube->glId == 0) {
        txtDestroy(cube);
        return nullptr;
    }
    // The GPU holds the faces from here on; the filter only reads and writes there.
    txtFreeImageData(cube);
    // The filter's pass count is not checked. If filtering draws nothing, the cube is returned
    // with its unfiltered mips.
    txtFilterCubemap(cube, kEnvmapBlurScale);
    LOG_INFO("Converter env texture %d", cube->glId);
    return cube;
}

Texture* txtLoadEnvmap(const char* name)
{
    // A null name loads from an empty path.
    Image* image = imgLoadTypeHDR(name ? name : "");
    if (!image)
        return nullptr;
    Texture source;
    source.type = TEXTURE_TYPE_2D;
    source.imageCount = 1;
    source.images[0] = image; // the record's destructor does not free images: done below
    source.name = name;
    // Converted with the declaration's default worker count and face size.
    Texture* cube = txtConvertEquirectangularToCubemap(&source);
    imgDestroy(image);
    // Cleared after the image is freed, so the record holds no pointer to it when it goes out of
    // scope.
    source.images[0] = nullptr;
    return cube;
}

bool txtFilterCubemapInit()
{
    // Only the missing member is created, so a later call retries a program or framebuffer that
    // came back null. A program loaded with errors is kept, and the check below fails on every
    // call.
    if (!cubeFilter.program)
        cubeFilter.program =
            shaderLoadProgram("shaders/basic.vsh", "shaders/composite_blurcube.fsh", shaderGlobalDefines);
    if (!cubeFilter.framebuffer)
        cubeFilter.framebuffer = fbCreate("skybox_blur");
    return cubeFilter.program && !cubeFilter.program->errors && cubeFilter.framebuffer;
}

int txtFilterCubemap(Texture* cube, float blurScale)
{
    if (!cube || cube->type != TEXTURE_TYPE_CUBE || cube->glId == 0 || !cube->images[0]) {
        LOG_ERROR("txtFilterCubemap needs an uploaded cube texture");
        return 0;
    }
    // The level count is capped at IMAGE_MAX_LEVELS. At least two levels are needed, since each
    // pass draws one level from the one before it.
    const int levels = std::min(cube->images[0]->levelCount, IMAGE_MAX_LEVELS);
    if (levels <= 1) {
        LOG_WARNING("Cubemap didn't have mips assigned to it");
        return 0;
    }
    if (!txtFilterCubemapInit()) {
        LOG_ERROR("Cube filter program unusable; <%s> keeps its unfiltered mips", cube->name.c_str());
        return 0;
    }
    ShaderProgram* program = cubeFilter.program;
    // Groups the filter's GL calls under one label for debugging tools.
    glPushDebugGroup(GL_DEBUG_SOURCE_APPLICATION, 0, -1, "txtFilterCubemap");
    // The cube's own base and max levels are saved so they can be restored after every level is
    // drawn.
    GLint baseLevel = 0, maxLevel = 1000;
    glGetTextureParameteriv(cube->glId, GL_TEXTURE_BASE_LEVEL, &baseLevel);
    glGetTextureParameteriv(cube->glId, GL_TEXTURE_MAX_LEVEL, &maxLevel);
    int passes = 0;
    for (int f = 0; f < kFaces; ++f) {
        for (int k = 0; k + 1 < levels; ++k) {
            // Only level k is visible to the sampler while level k + 1 is drawn: reading the level being written
            // would be a feedback loop.
            glTextureParameteri(cube->glId, GL_TEXTURE_BASE_LEVEL, k);
            glTextureParameteri(cube->glId, GL_TEXTURE_MAX_LEVEL, k);
            fbAttachCubeFace(cubeFilter.framebuffer, FB_ATTACHMENT_COLOR0, f, k + 1, cube);
            const int face = f;
            const float cone = 0.0001f;
            const float mip = float(k);
            // The blur amount grows with the level being drawn: blurScale 0.5 gives 1.5 when level
            // 3 is drawn from level 2.
            const float params[4] = {float(f), float(k + 1) * blurScale, 1.0f, 0.0f};
            shaderSetUniform(program, "cubeFace", UNIFORM_TYPE_INT, &face, sizeof face);
            shaderSetUniform(program, "cone_angle", UNIFORM_TYPE_FLOAT, &cone, sizeof cone);
            shaderSetUniform(program, "miplevel", UNIFORM_TYPE_FLOAT, &mip, sizeof mip);
            shaderSetUniform(program, "params", UNIFORM_TYPE_VEC4, params, sizeof params);
            // Counts only the draws composite reports as done; a cube with 10 levels gives at most
            // 6 × 9 = 54 passes.
            if (composite(cubeFilter.framebuffer, program, nullptr, cube, nullptr))
                ++passes;
        }
    }
    // Restoring the saved range makes every level visible to samplers again. Detaching the face
    // leaves the shared framebuffer with no reference to this cube.
    glTextureParameteri(cube->glId, GL_TEXTURE_BASE_LEVEL, baseLevel);
    glTextureParameteri(cube->glId, GL_TEXTURE_MAX_LEVEL, maxLevel);
    fbAttach(cubeFilter.framebuffer, FB_ATTACHMENT_COLOR0, nullptr);
    glPopDebugGroup();
    LOG_INFO("Filtered cube <%s>: %d passes", cube->name.c_str(), passes);
    return passes;
}

void envmapInstallResourceLoader()
{
    // Envmap resources are then loaded through loadEnvmapResource, which calls txtLoadEnvmap and
    // so runs the full conversion and filtering.
    resourceLoaders.loadEnvmap = &loadEnvmapResource;
}
