/*
 * Builds textures from CPU images (one 2D image, six cube faces or one volume), puts them into
 * immutable GL storage, and chooses filtering and wrap from the image format and size. The usual
 * path is: a txtCreate variant or txtLoad makes the CPU images, txtSetupForGL creates the GL
 * object once (a nonzero glId guards every later call), txtUpdate or txtUpdateRegion uploads
 * pixels again, and txtDestroy releases the images, the GL object and any sRGB view. txtResize and
 * txtCreateSRGBView rebuild GL objects around an existing texture. A pool of scratch render
 * targets is handed out by size and type, freed all together by txtReleaseCachedTextures, and
 * destroyed by size or entirely.
 */
#include "jni/engine/grd_texture.h"

#include "app/log.h"

#include <algorithm>
#include <glbinding/gl/gl.h>
#include <iterator>

using namespace gl;

// Each entry owns its texture until one of the destroy functions removes it.
std::vector<CachedTexture> txtCachedTextures;

namespace {

// Edge length of the volumes made by txtCreate3D: 256 × 256 × 256 texels.
constexpr int32_t VOLUME_SIZE = 256;

// Clears errors left by earlier calls, so the checks after creation report only this texture's
// errors.
void discardGlErrors()
{
    while (glGetError() != GL_NO_ERROR) {
    }
}

void checkTextureErrors(const char* file, int line)
{
    // Drains every pending error, one log line each, naming the caller's file and line passed in
    // by the macro, so that no error is left for a later check.
    for (GLenum error = glGetError(); error != GL_NO_ERROR; error = glGetError()) {
        log_print("[%s : %4d]\"%s:%d: %s() glError (0x%x)\n\"", "__checkGlError", __LINE__, file, line,
                  "texture creation", static_cast<unsigned>(error));
        log_end_line();
    }
}
#define TXT_CHECK_GL_ERRORS() checkTextureErrors(__FILE__, __LINE__)

bool isIntegerType(ImageType type)
{
    // Relies on the enum order: every integer type lies between IMAGE_TYPE_RGBA8UI and
    // IMAGE_TYPE_STENCIL8.
    return type >= IMAGE_TYPE_RGBA8UI && type <= IMAGE_TYPE_STENCIL8;
}

bool isInvalidType(ImageType type)
{
    return type < IMAGE_TYPE_FIRST || type > IMAGE_TYPE_LAST || type == 14;
}

// floor(log2(max(width, height))) + 1, within the device layer's level limit.
int32_t fullChainLength(int32_t width, int32_t height)
{
    // For 300 × 200, 300 halves eight times before reaching 0, which gives 9 levels. A 1 × 1
    // image, or non-positive sizes, gives 1 level.
    uint32_t largest = static_cast<uint32_t>(std::max(std::max(width, height), 1));
    int32_t levels = 1;
    while (largest >>= 1)
        ++levels;
    return std::min(levels, IMAGE_MAX_LEVELS);
}

int32_t levelSize(int32_t size, int level)
{
    // For example, width 300 at level 3 gives 37. Sides never drop below 1, so 300 × 200 at level
    // 8 is 1 × 1.
    return std::max(size >> level, 1);
}

// The data type CPU pixels go up with. The integer colour types are stored one channel width per channel;
// reading them as 32-bit values would read past the pixel buffer.
GLenum uploadDataType(ImageType type)
{
    switch (type) {
    case IMAGE_TYPE_RGBA8UI:
    case IMAGE_TYPE_R8UI: return GL_UNSIGNED_BYTE;
    case IMAGE_TYPE_RGBA16UI:
    case IMAGE_TYPE_R16UI: return GL_UNSIGNED_SHORT;
    // Every other type goes up with the data type its type info records.
    default: return imgTypeInfo(type)->dataType;
    }
}

// Bytes GL reads per pixel for an upload format and type; 0 when unknown.
int32_t uploadPixelBytes(GLenum format, GLenum type)
{
    // The packed 32-bit float depth plus 8-bit stencil type takes 8 bytes per pixel whatever the
    // format.
    if (type == GL_FLOAT_32_UNSIGNED_INT_24_8_REV)
        return 8;
    int32_t channels = 0;
    switch (format) {
    case GL_RED:
    case GL_RED_INTEGER:
    case GL_DEPTH_COMPONENT:
    case GL_STENCIL_INDEX: channels = 1; break;
    case GL_RG:
    case GL_RG_INTEGER: channels = 2; break;
    case GL_RGB:
    case GL_RGB_INTEGER: channels = 3; break;
    case GL_RGBA:
    case GL_RGBA_INTEGER: channels = 4; break;
    default: return 0;
    }
    // GL_RGBA with GL_UNSIGNED_SHORT gives 4 × 2 = 8 bytes, and GL_RGB with GL_UNSIGNED_BYTE gives
    // 3.
    switch (type) {
    case GL_UNSIGNED_BYTE: return channels;
    case GL_UNSIGNED_SHORT:
    case GL_HALF_FLOAT: return channels * 2;
    case GL_UNSIGNED_INT:
    case GL_FLOAT: return channels * 4;
    default: return 0;
    }
}

// CPU pixels of the image can go up as recorded without GL reading past them.
bool pixelsUploadable(const Image* image)
{
    // Level 0 must exist, and the bytes GL would read per pixel must equal the bytes stored per
    // pixel. For example, a format and type pair that reads 16 bytes for a type stored at 8 is
    // refused, and the storage is left as allocated.
    const ImageTypeInfo* info = imgTypeInfo(image->type);
    return image->levels[0] && info &&
           uploadPixelBytes(image->glFormat, image->glDataType) == info->bytesPerPixel;
}

void setLabel(GLenum identifier, GLuint id, const std::string& label)
{
    // 256 stays if the query writes nothing. The cut keeps room for the terminator, so a limit of
    // 256 allows 255 characters, and the length -1 tells GL that the string ends at its
    // terminator.
    GLint maxLength = 256;
    glGetIntegerv(GL_MAX_LABEL_LENGTH, &maxLength);
    const std::string text = label.substr(0, static_cast<size_t>(std::max(maxLength - 1, 0)));
    glObjectLabel(identifier, id, -1, text.c_str());
}

GLenum wrapMode(TextureType textureType, ImageType imageType, int32_t width, int32_t height)
{
    // More than one set bit means a side is not a power of two. For example, 256 has one bit and
    // can repeat, but 100 has three and forces clamping. Cube maps and the two depth types always
    // clamp.
    const bool clamp = textureType == TEXTURE_TYPE_CUBE || countBits(static_cast<uint32_t>(width)) > 1 ||
                       countBits(static_cast<uint32_t>(height)) > 1 || imageType == IMAGE_TYPE_DEPTH24 ||
                       imageType == IMAGE_TYPE_DEPTH32F;
    return clamp ? GL_CLAMP_TO_EDGE : GL_REPEAT;
}

void setParameter(GLuint id, GLenum name, GLenum value)
{
    glTextureParameteri(id, name, static_cast<GLint>(value));
}

void setWrap(GLuint id, GLenum wrap)
{
    setParameter(id, GL_TEXTURE_WRAP_S, wrap);
    setParameter(id, GL_TEXTURE_WRAP_T, wrap);
    setParameter(id, GL_TEXTURE_WRAP_R, wrap);
}

// Level 0 and, for a mipmapped 2D image, the further levels that have CPU pixels.
void uploadImage(Texture* texture, int index, int32_t storageLevels, bool mipmapped)
{
    Image* image = texture->images[index];
    const GLuint id = texture->glId;
    const bool pixels = pixelsUploadable(image);
    const int32_t w = image->width;
    const int32_t h = image->height;
    switch (texture->type) {
    case TEXTURE_TYPE_2D:
        if (mipmapped) {
            // Immutable storage covers the full chain even when the CPU holds fewer levels. The
            // loop uploads from level 0 up to the first level without pixels, and the remaining
            // levels are left for mip generation.
            glTextureStorage2D(id, storageLevels, imgTypeInfo(image->type)->internalFormat, w, h);
            for (int k = 0; pixels && k < storageLevels && image->levels[k]; ++k)
                glTextureSubImage2D(id, k, 0, 0, levelSize(w, k), levelSize(h, k), image->glFormat,
                                    image->glDataType, image->levels[k]);
        } else {
            // Non-mipmapped 2D textures get exactly one level of storage.
            glTextureStorage2D(id, 1, imgTypeInfo(image->type)->internalFormat, w, h);
            if (pixels && image->type != IMAGE_TYPE_RGBA16UI)
                glTextureSubImage2D(id, 0, 0, 0, w, h, image->glFormat, image->glDataType, image->levels[0]);
        }
        break;
    case TEXTURE_TYPE_3D:
        glTextureStorage3D(id, 1, imgTypeInfo(image->type)->internalFormat, w, h, image->depth);
        if (pixels)
            glTextureSubImage3D(id, 0, 0, 0, 0, w, h, image->depth, image->glFormat, image->glDataType,
                                image->levels[0]);
        break;
    case TEXTURE_TYPE_CUBE:
        // Storage is created once, with face 0. Faces 1 to 5 only upload into layer `index` of
        // that storage, which is why txtSetupForGL must visit the faces in index order.
        if (index == 0) {
            // The whole chain even for single-level faces; mip generation may fill it later.
            glTextureStorage2D(id, storageLevels, imgTypeInfo(image->type)->internalFormat, w, h);
            // Seamless cube filtering is GL-wide state, so enabling it here affects every cube
            // map.
            if (mipmapped)
                glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
        }
        // Levels without CPU pixels stay as they are: mip generation or the cube filter writes them.
        for (int k = 0; pixels && k < (mipmapped ? storageLevels : 1) && image->levels[k]; ++k)
            glTextureSubImage3D(id, k, 0, 0, index, levelSize(w, k), levelSize(h, k), 1, image->glFormat,
                                image->glDataType, image->levels[k]);
        break;
    default: break;
    }
}

} // namespace

// ---- Format lookups ----

GLenum txtGetInternalFormat(ImageType type)
{
    // After logging, each lookup falls back to a usable default: GL_RGBA8 here, "<unsupported>"
    // for the name, GL_UNSIGNED_BYTE for the data type, and target 0, which txtSetupForGL checks
    // for.
    const ImageTypeInfo* info = imgTypeInfo(type);
    if (!info || info->internalFormat == GL_NONE) {
        LOG_ERROR("Invalid image type:0x%x (%d)", type, type);
        return GL_RGBA8;
    }
    return info->internalFormat;
}

const char* txtGetInternalFormatName(ImageType type)
{
    const ImageTypeInfo* info = imgTypeInfo(type);
    if (!info || !info->formatWord) {
        LOG_ERROR("Invalid image type:0x%x (%d)", type, type);
        return "<unsupported>";
    }
    return info->formatWord;
}

GLenum txtGetDataType(ImageType type)
{
    const ImageTypeInfo* info = imgTypeInfo(type);
    if (!info || info->dataType == GL_NONE) {
        LOG_ERROR("Invalid image type:0x%x (%d)", type, type);
        return GL_UNSIGNED_BYTE;
    }
    return info->dataType;
}

GLenum txtGetTarget(TextureType type)
{
    switch (type) {
    case TEXTURE_TYPE_2D: return GL_TEXTURE_2D;
    case TEXTURE_TYPE_CUBE: return GL_TEXTURE_CUBE_MAP;
    case TEXTURE_TYPE_3D: return GL_TEXTURE_3D;
    default: LOG_ERROR("Invalid texture type:0x%x", type); return static_cast<GLenum>(0);
    }
}

bool txtIsFormatInteger(ImageType type)
{
    if (isInvalidType(type)) {
        LOG_ERROR("Invalid image type:0x%x (%d)", type, type);
        return false;
    }
    return isIntegerType(type);
}

int countBits(uint32_t value)
{
    // Each pass clears the lowest set bit. For example, 12 (1100b) becomes 8 and then 0, giving a
    // count of 2.
    int count = 0;
    for (; value; value &= value - 1)
        ++count;
    return count;
}

// ---- Creation and destruction ----

Texture* txtCreate(TextureType textureType, int32_t width, int32_t height, ImageType imageType)
{
    int32_t count = 0;
    // 2D and 3D textures hold one image, and a cube holds six faces in images[0..5].
    switch (textureType) {
    case TEXTURE_TYPE_2D:
    case TEXTURE_TYPE_3D: count = 1; break; // a volume is one image, not six
    case TEXTURE_TYPE_CUBE: count = 6; break;
    default: LOG_ERROR("Invalid texture type:0x%x", textureType); return nullptr;
    }
    auto* texture = new Texture;
    texture->type = textureType;
    texture->imageCount = count;
    for (int32_t i = 0; i < count; ++i) {
        texture->images[i] = imgCreate(width, height, imageType);
        // If a face fails, the faces made so far are destroyed along with the texture, and the
        // caller gets null.
        if (!texture->images[i]) {
            LOG_ERROR("Not enough memory for texture: %d %d x %d %d", textureType, width, height, imageType);
            txtDestroy(texture);
            return nullptr;
        }
    }
    return texture;
}

Texture* txtCreate3D(ImageType imageType)
{
    auto* texture = new Texture;
    texture->type = TEXTURE_TYPE_3D;
    texture->imageCount = 1;
    // The depth argument makes a single 256³ image with CPU pixels; nothing is uploaded yet.
    texture->images[0] = imgCreate(VOLUME_SIZE, VOLUME_SIZE, imageType, VOLUME_SIZE);
    if (!texture->images[0]) {
        LOG_ERROR("Not enough memory for texture: %d %d x %d x %d %d", TEXTURE_TYPE_3D, VOLUME_SIZE, VOLUME_SIZE,
                  VOLUME_SIZE, imageType);
        txtDestroy(texture);
        return nullptr;
    }
    return texture;
}

Texture* txtCreateNamed(const char* name, TextureType textureType, int32_t width, int32_t height,
                        ImageType imageType)
{
    Texture* texture = txtCreate(textureType, width, height, imageType);
    if (!texture)
        return nullptr;
    texture->name = name ? name : "";
    // The upload happens here, so the GL object exists before it gets its label.
    txtSetupForGL(texture);
    txtSetLabel(texture, texture->name.c_str());
    return texture;
}

Texture* txtCreateTarget(const char* name, int32_t width, int32_t height, ImageType imageType)
{
    // The image has no CPU pixels, so pixelsUploadable is false and txtSetupForGL only allocates
    // storage.
    Image* image = imgCreateWithoutPixels(width, height, imageType);
    if (!image) {
        LOG_ERROR("Not enough memory for texture: %d %d x %d %d", TEXTURE_TYPE_2D, width, height, imageType);
        return nullptr;
    }
    auto* texture = new Texture;
    texture->type = TEXTURE_TYPE_2D;
    texture->imageCount = 1;
    texture->images[0] = image;
    texture->name = name ? name : "";
    txtSetupForGL(texture);
    if (texture->glId == 0) {
        txtDestroy(texture);
        return nullptr;
    }
    // Storage alone is undefined; targets start out zero as if zeros had been uploaded.
    glClearTexImage(texture->glId, 0, image->glFormat, image->glDataType, nullptr);
    TXT_CHECK_GL_ERRORS();
    setLabel(GL_TEXTURE, texture->glId, texture->name);
    return texture;
}

void txtSetLabel(Texture* texture, const char* label)
{
    if (!texture)
        return;
    // Labelling a texture that is not yet on the GPU uploads it first, because a GL label needs an
    // object.
    if (texture->glId == 0)
        txtSetupForGL(texture);
    if (texture->glId != 0)
        setLabel(GL_TEXTURE, texture->glId, label ? label : "");
}

Texture* txtLoad(const char* name)
{
    Image* image = imgLoad(name ? name : "");
    if (!image)
        return nullptr;
    // Loaded textures stay CPU-only and unnamed until txtSetupForGL runs.
    auto* texture = new Texture;
    texture->type = TEXTURE_TYPE_2D;
    texture->imageCount = 1;
    texture->images[0] = image;
    return texture;
}

void txtDestroy(Texture* texture)
{
    if (!texture)
        return;
    // Every image slot is destroyed and reset to null, not only the first imageCount slots.
    for (Image*& image : texture->images) {
        imgDestroy(image);
        image = nullptr;
    }
    // srgbViewId equals glId when the texture's own format served as the view; deleting it
    // separately would delete glId twice.
    if (texture->srgbViewId != 0 && texture->srgbViewId != texture->glId)
        glDeleteTextures(1, &texture->srgbViewId);
    if (texture->glId != 0)
        glDeleteTextures(1, &texture->glId);
    delete texture;
}

bool txtResize(Texture* texture, int32_t width, int32_t height)
{
    if (!texture || !texture->images[0]) {
        LOG_ERROR("Resize of a texture without images");
        return false;
    }
    Image* old = texture->images[0];
    // Only single-image, single-level 2D textures can be remade. Cube maps, volumes, mipmapped
    // textures and sizes below 1 are refused with false, and the texture is left unchanged.
    if (texture->type != TEXTURE_TYPE_2D || texture->imageCount != 1 || old->levelCount > 1 || width < 1 ||
        height < 1) {
        LOG_ERROR("Texture <%s>: cannot be made again at %d x %d (only single-level 2D textures)",
                  texture->name.c_str(), width, height);
        return false;
    }
    // The same size counts as success without touching GL, and the contents are kept.
    if (old->width == width && old->height == height)
        return true;
    // An uploaded texture gets an image without CPU pixels, because its contents are cleared
    // anyway. A texture not yet uploaded gets CPU pixels, so its later upload has something to
    // send.
    Image* image = texture->glId != 0 ? imgCreateWithoutPixels(width, height, old->type)
                                      : imgCreate(width, height, old->type);
    if (!image) {
        LOG_ERROR("Not enough memory for texture <%s> at %d x %d", texture->name.c_str(), width, height);
        return false;
    }
    if (texture->glId == 0) {
        // Not uploaded yet: the upload makes it at the new size.
        imgDestroy(old);
        texture->images[0] = image;
        return true;
    }

    // Parameters set after creation survive; the GL label too.
    const GLuint oldId = texture->glId;
    // The parameters are read from the old object so that a caller's filter, wrap and compare
    // settings survive; txtSetupForGL would otherwise reset them to the defaults for the format.
    const GLenum names[] = {GL_TEXTURE_MIN_FILTER, GL_TEXTURE_MAG_FILTER, GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T,
                            GL_TEXTURE_WRAP_R, GL_TEXTURE_COMPARE_MODE, GL_TEXTURE_COMPARE_FUNC};
    GLint values[std::size(names)] = {};
    for (size_t i = 0; i < std::size(names); ++i)
        glGetTextureParameteriv(oldId, names[i], &values[i]);
    char label[256] = {};
    GLsizei length = 0;
    // The label holds at most 255 characters plus the terminator, and length stays 0 when the
    // texture has none.
    glGetObjectLabel(GL_TEXTURE, oldId, sizeof(label), &length, label);
    const bool hadView = texture->srgbViewId != 0;

    // The same double-delete guard as in txtDestroy.
    if (texture->srgbViewId != 0 && texture->srgbViewId != oldId)
        glDeleteTextures(1, &texture->srgbViewId);
    texture->srgbViewId = 0;
    glDeleteTextures(1, &texture->glId);
    texture->glId = 0;
    imgDestroy(old);
    texture->images[0] = image;

    // New storage is made at the new size, and the old texel contents are not carried over: the
    // texture is cleared to zero like a fresh target.
    txtSetupForGL(texture);
    // On failure, glId stays 0 with the new image already in place; a later txtSetupForGL call
    // tries the upload again.
    if (texture->glId == 0)
        return false;
    glClearTexImage(texture->glId, 0, image->glFormat, image->glDataType, nullptr);
    for (size_t i = 0; i < std::size(names); ++i)
        glTextureParameteri(texture->glId, names[i], values[i]);
    if (length > 0)
        glObjectLabel(GL_TEXTURE, texture->glId, length, label);
    // The sRGB view is recreated over the new storage; the old view was deleted above, or was glId
    // itself.
    if (hadView)
        txtCreateSRGBView(texture);
    TXT_CHECK_GL_ERRORS();
    return true;
}

// ---- Upload ----

void txtSetupForGL(Texture* texture)
{
    // This makes setup one-shot: once glId is set, the call returns at once, and later uploads go
    // through txtUpdate.
    if (!texture || texture->glId != 0)
        return;
    const Image* first = texture->images[0];
    if (!first || texture->imageCount < 1 || texture->imageCount > TEXTURE_MAX_IMAGES) {
        LOG_ERROR("Texture <%s> has no images", texture->name.c_str());
        return;
    }
    const ImageType type = first->type;
    const ImageTypeInfo* info = imgTypeInfo(type);
    if (!info || info->uploadFormat == GL_NONE) {
        LOG_ERROR("Invalid image type:0x%x", type);
        return;
    }
    const GLenum target = txtGetTarget(texture->type);
    if (target == static_cast<GLenum>(0))
        return;
    discardGlErrors();

    glCreateTextures(target, 1, &texture->glId);
    // levelCount is clamped to 1..IMAGE_MAX_LEVELS, and mipmapping needs both more than one CPU
    // level and a chain longer than 1. So a 1 × 1 image with levelCount 4 stays single-level.
    const int32_t levelCount = std::clamp(first->levelCount, 1, IMAGE_MAX_LEVELS);
    const int32_t chain = fullChainLength(first->width, first->height);
    const bool mipmapped = levelCount > 1 && chain > 1;
    const bool integer = isIntegerType(type);
    for (int i = 0; i < texture->imageCount; ++i) {
        // An image that does not match image 0 is skipped with a log line; its face is left as
        // allocated while the others still upload.
        Image* image = texture->images[i];
        // Format and size come from the first image; a face that differs would be read with the wrong size.
        if (!image || image->type != type || image->width != first->width || image->height != first->height) {
            LOG_ERROR("Texture <%s>: image %d does not match image 0", texture->name.c_str(), i);
            continue;
        }
        // The upload format and type are written back into the image, so txtUpdate,
        // txtUpdateRegion and glClearTexImage later use the same pair.
        image->glFormat = info->uploadFormat;
        image->glDataType = uploadDataType(type);
        uploadImage(texture, i, chain, mipmapped);
        TXT_CHECK_GL_ERRORS();

        // Integer formats cannot be filtered linearly, so they always use nearest filtering. Other
        // formats get trilinear filtering only when the CPU had more than one level.
        setParameter(texture->glId, GL_TEXTURE_MIN_FILTER,
                     integer ? GL_NEAREST_MIPMAP_NEAREST : (levelCount > 1 ? GL_LINEAR_MIPMAP_LINEAR : GL_LINEAR));
        setParameter(texture->glId, GL_TEXTURE_MAG_FILTER, integer ? GL_NEAREST : GL_LINEAR);
        setWrap(texture->glId, wrapMode(texture->type, type, image->width, image->height));
    }
}

void txtSetupForGLArray(TextureArray* array)
{
    if (!array || array->glId != 0)
        return;
    if (array->textures.empty() || !array->textures[0] || !array->textures[0]->images[0]) {
        LOG_ERROR("Texture array without a first layer");
        return;
    }
    // The array's format and size come from the first layer's first image.
    const Texture* firstLayer = array->textures[0];
    const Image* first = firstLayer->images[0];
    const ImageType type = first->type;
    const ImageTypeInfo* info = imgTypeInfo(type);
    // Besides types with no upload format, the depth-stencil and stencil-only types are refused
    // for arrays.
    if (!info || info->uploadFormat == GL_NONE || type == IMAGE_TYPE_DEPTH32F_STENCIL8 ||
        type == IMAGE_TYPE_STENCIL8) {
        LOG_ERROR("Invalid image type:0x%x", type);
        return;
    }
    discardGlErrors();
    glCreateTextures(GL_TEXTURE_2D_ARRAY, 1, &array->glId);
    // The storage has one level and one layer for every entry, including missing ones, so layer i
    // always matches textures[i].
    glTextureStorage3D(array->glId, 1, info->internalFormat, first->width, first->height,
                       static_cast<GLsizei>(array->textures.size()));
    const bool integer = isIntegerType(type);
    for (size_t i = 0; i < array->textures.size(); ++i) {
        Texture* layer = array->textures[i];
        Image* image = layer ? layer->images[0] : nullptr;
        if (!image || image->type != type) {
            LOG_ERROR("Texture array layer %zu is missing or not of type 0x%x", i, type);
            continue;
        }
        image->glFormat = info->uploadFormat;
        image->glDataType = uploadDataType(type);
        // Pixels go up only when the array's type is TEXTURE_TYPE_2D and the layer passes
        // pixelsUploadable; otherwise that layer is left as allocated.
        if (array->type == TEXTURE_TYPE_2D && pixelsUploadable(image))
            glTextureSubImage3D(array->glId, 0, 0, 0, static_cast<GLint>(i), image->width, image->height, 1,
                                image->glFormat, image->glDataType, image->levels[0]);
        TXT_CHECK_GL_ERRORS();
        setParameter(array->glId, GL_TEXTURE_MIN_FILTER, integer ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR);
        setParameter(array->glId, GL_TEXTURE_MAG_FILTER, integer ? GL_NEAREST : GL_LINEAR);
        setWrap(array->glId, wrapMode(firstLayer->type, type, image->width, image->height));
    }
}

void txtUpdate(Texture* texture)
{
    // Volumes and textures not yet uploaded are ignored without a log line, and only level 0 is
    // uploaded again.
    if (!texture || texture->glId == 0 || texture->type == TEXTURE_TYPE_3D)
        return;
    for (int i = 0; i < texture->imageCount; ++i) {
        Image* image = texture->images[i];
        if (!image)
            continue;
        if (image->levelCount > 1)
            LOG_WARNING("Update of mipmapped images is not supported");
        if (!pixelsUploadable(image)) {
            LOG_ERROR("Texture <%s> image %d has no CPU pixels to update from", texture->name.c_str(), i);
            continue;
        }
        // Cube face i is layer i of the cube storage.
        if (texture->type == TEXTURE_TYPE_CUBE)
            glTextureSubImage3D(texture->glId, 0, 0, 0, i, image->width, image->height, 1, image->glFormat,
                                image->glDataType, image->levels[0]);
        else
            glTextureSubImage2D(texture->glId, 0, 0, 0, image->width, image->height, image->glFormat,
                                image->glDataType, image->levels[0]);
    }
}

void txtUpdateRegion(Texture* texture, int32_t firstRow, int32_t width, int32_t height)
{
    if (!texture || texture->glId == 0 || texture->type == TEXTURE_TYPE_3D)
        return;
    for (int i = 0; i < texture->imageCount; ++i) {
        Image* image = texture->images[i];
        if (!image)
            continue;
        // The region always starts at column 0, covering columns 0..width-1 of rows
        // firstRow..firstRow+height-1. The sum is widened to 64 bits so a large firstRow plus
        // height cannot wrap around and pass. For a 512 × 256 image, firstRow 100 with height 50
        // ends at row 150 and passes, while firstRow 200 with height 100 reaches 300 and fails. A
        // bad region returns at once, so later faces are not updated.
        if (firstRow < 0 || width < 0 || height < 0 || width > image->width ||
            int64_t(firstRow) + height > image->height) {
            LOG_ERROR("Texture <%s>: region of rows %d + %d, width %d is outside %d x %d", texture->name.c_str(),
                      firstRow, height, width, image->width, image->height);
            return;
        }
        if (image->levelCount > 1)
            LOG_WARNING("Update of mipmapped images is not supported");
        if (!pixelsUploadable(image)) {
            LOG_ERROR("Texture <%s> image %d has no CPU pixels to update from", texture->name.c_str(), i);
            continue;
        }
        // The start of row firstRow is firstRow × width × bytes per pixel. For example, row 100 of
        // a 512-wide image with 4 bytes per pixel starts 204800 bytes in.
        const uint8_t* rows =
            image->levels[0] + size_t(firstRow) * size_t(image->width) * size_t(imgBytesForImageType(image->type));
        // The CPU rows are full image rows even when the region is narrower.
        GLint rowLength = 0;
        // The old row length is saved here and restored after the upload, so other uploads keep
        // reading tightly packed rows.
        glGetIntegerv(GL_UNPACK_ROW_LENGTH, &rowLength);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, image->width);
        if (texture->type == TEXTURE_TYPE_CUBE)
            glTextureSubImage3D(texture->glId, 0, 0, firstRow, i, width, height, 1, image->glFormat,
                                image->glDataType, rows);
        else
            glTextureSubImage2D(texture->glId, 0, 0, firstRow, width, height, image->glFormat, image->glDataType,
                                rows);
        glPixelStorei(GL_UNPACK_ROW_LENGTH, rowLength);
    }
}

void txtFreeImageData(Texture* texture)
{
    // Only uploaded textures give up their CPU levels; a texture that was never uploaded keeps
    // them for txtSetupForGL.
    if (!texture || texture->glId == 0)
        return;
    for (Image* image : texture->images)
        imgFreeLevels(image);
}

bool txtGenerateMipMaps(Texture* texture)
{
    if (!texture || !texture->images[0]) {
        LOG_ERROR("Mip chain for a texture without images");
        return false;
    }
    // An already uploaded texture only gets a warning. Generation still runs, but it fills only
    // the levels its storage already has.
    if (texture->glId != 0) {
        LOG_WARNING("Texture was already pushed to VMEM");
    } else {
        Image* first = texture->images[0];
        // Setting levelCount to the full chain before the upload makes txtSetupForGL allocate
        // every level and choose trilinear filtering. Levels without CPU pixels are left for the
        // generation below.
        first->levelCount = fullChainLength(first->width, first->height);
        txtSetupForGL(texture);
        if (texture->glId == 0)
            return false;
    }
    glGenerateTextureMipmap(texture->glId);
    TXT_CHECK_GL_ERRORS();
    return true;
}

void txtCreateSRGBView(Texture* texture)
{
    // Only 2D textures get a view. A second call returns here because srgbViewId is already set.
    if (!texture || texture->srgbViewId != 0 || texture->type != TEXTURE_TYPE_2D)
        return;
    txtSetupForGL(texture);
    if (texture->glId == 0)
        return;
    const Image* first = texture->images[0];
    const GLenum ownFormat = txtGetInternalFormat(first->type);
    // Only RGBA8 and RGB8 have sRGB counterparts here; an RGBA8 texture gets a GL_SRGB8_ALPHA8
    // view, and any other format uses the texture itself.
    const GLenum viewFormat = first->type == IMAGE_TYPE_RGBA8  ? GL_SRGB8_ALPHA8
                              : first->type == IMAGE_TYPE_RGB8 ? GL_SRGB8
                                                               : ownFormat;
    if (viewFormat == ownFormat) {
        texture->srgbViewId = texture->glId;
        return;
    }
    char label[1025] = {};
    GLsizei length = 0;
    glGetObjectLabel(GL_TEXTURE, texture->glId, sizeof(label), &length, label);
    GLuint view = 0;
    // glGenTextures is used rather than glCreateTextures because glTextureView needs a name that
    // has never been bound. The source also needs immutable storage, which uploadImage provides.
    glGenTextures(1, &view);
    // The view covers levels 0..levelCount-1 (clamped to the level limit) and layer 0 only.
    glTextureView(view, GL_TEXTURE_2D, texture->glId, viewFormat, 0,
                  static_cast<GLuint>(std::clamp(first->levelCount, 1, IMAGE_MAX_LEVELS)), 0, 1);
    // The view's label is "[SRGB]" followed by the texture's label, cut to the GL limit by
    // setLabel.
    setLabel(GL_TEXTURE, view, std::string("[SRGB]") + std::string(label, static_cast<size_t>(length)));
    texture->srgbViewId = view;
}

// ---- Scratch pool ----

Texture* txtGetCachedTexture(int32_t width, int32_t height, ImageType imageType)
{
    for (CachedTexture& entry : txtCachedTextures) {
        const Image* image = entry.texture->images[0];
        // The first free entry with the same size and type is reused and marked in use; it still
        // holds whatever was last drawn into it.
        if (!entry.inUse && image->width == width && image->height == height && image->type == imageType) {
            entry.inUse = true;
            return entry.texture;
        }
    }
    // Scratch targets are only drawn into and sampled; they carry no CPU pixels.
    const std::string name = "CachedTexture " + std::to_string(txtCachedTextures.size());
    Texture* texture = txtCreateTarget(name.c_str(), width, height, imageType);
    if (!texture)
        return nullptr;
    txtCachedTextures.push_back({texture, true});
    return texture;
}

void txtReleaseCachedTextures()
{
    // Every entry becomes free again, and the textures stay allocated for reuse.
    for (CachedTexture& entry : txtCachedTextures)
        entry.inUse = false;
}

// When set, it is called for each texture that txtDestroyCachedTexturesOfSize removes, before the
// texture is destroyed.
void (*txtForgetTextureHook)(const Texture* texture) = nullptr;

std::vector<const Texture*> txtDestroyCachedTexturesOfSize(int32_t width, int32_t height)
{
    std::vector<const Texture*> destroyed;
    // The pool is compacted in place: `kept` trails the loop, receives each entry that stays, and
    // the tail is erased at the end, keeping the order. The size match ignores the image type, and
    // entries in use always stay.
    auto kept = txtCachedTextures.begin();
    for (CachedTexture& entry : txtCachedTextures) {
        const Image* image = entry.texture->images[0];
        if (!entry.inUse && image->width == width && image->height == height) {
            if (txtForgetTextureHook)
                txtForgetTextureHook(entry.texture);
            // The returned pointers name textures already destroyed; they can be compared but must
            // not be dereferenced.
            destroyed.push_back(entry.texture);
            txtDestroy(entry.texture);
        } else {
            *kept++ = entry;
        }
    }
    txtCachedTextures.erase(kept, txtCachedTextures.end());
    return destroyed;
}

void txtDestroyCachedTextures()
{
    // This destroys every entry, including those in use, and does not call txtForgetTextureHook.
    for (CachedTexture& entry : txtCachedTextures)
        txtDestroy(entry.texture);
    txtCachedTextures.clear();
}
