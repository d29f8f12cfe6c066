/*
 * Describes GPU image formats in a table indexed by their code, and allocates and frees CPU-side
 * images whose level buffers come from calloc and go back through free. It converts between a few
 * 8-bit pixel layouts and narrows floats to half floats. PNG files are decoded through libpng into
 * R8 or RGBA8 images: pngDecode catches libpng's errors with setjmp, and imgLoadTypePNG does the
 * cleanup afterwards. Radiance RGBE files are read scanline by scanline, in either run-length
 * form, into a calloc'ed float array. imgLoadTypeHDR then either adopts that array as an RGB32F
 * level or narrows it to RGB16F.
 */
#include "jni/engine/grd_image.h"

#include "app/data_files.h"
#include "app/log.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <unistd.h>

using namespace gl;

namespace {

// Indexed by code; row 0 is a placeholder so the index is the code.
const ImageTypeInfo imageTypeTable[IMAGE_TYPE_LAST + 1] = {
    {},
    {IMAGE_TYPE_RGBA8, "IMAGE_TYPE_RGBA8", 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 0, "rgba8"},
    {IMAGE_TYPE_DEPTH24, "IMAGE_TYPE_DEPTH24", 3, GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_UNSIGNED_INT, 0, "r32f"},
    {IMAGE_TYPE_DEPTH32F, "IMAGE_TYPE_DEPTH32F", 4, GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, 0, "r32f"},
    {IMAGE_TYPE_DEPTH32F_STENCIL8, "IMAGE_TYPE_DEPTH32F_STENCIL8", 5, GL_DEPTH32F_STENCIL8, GL_DEPTH_STENCIL,
     GL_FLOAT_32_UNSIGNED_INT_24_8_REV, 0, "<unsupported>"},
    {IMAGE_TYPE_RGB8, "IMAGE_TYPE_RGB8", 3, GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, 0, "rgb8"},
    {IMAGE_TYPE_RGB32F, "IMAGE_TYPE_RGB32F", 12, GL_RGB32F, GL_RGB, GL_FLOAT, 0, "rgb32f"},
    {IMAGE_TYPE_RGB16F, "IMAGE_TYPE_RGB16F", 6, GL_RGB16F, GL_RGB, GL_HALF_FLOAT, 0, "rgb16f"},
    {IMAGE_TYPE_RGBA32F, "IMAGE_TYPE_RGBA32F", 16, GL_RGBA32F, GL_RGBA, GL_FLOAT, 0, "rgba32f"},
    {IMAGE_TYPE_RGBA16F, "IMAGE_TYPE_RGBA16F", 8, GL_RGBA16F, GL_RGBA, GL_HALF_FLOAT, 0, "rgba16f"},
    {IMAGE_TYPE_R8, "IMAGE_TYPE_R8", 1, GL_R8, GL_RED, GL_UNSIGNED_BYTE, 0, "r8"},
    {IMAGE_TYPE_R16F, "IMAGE_TYPE_R16F", 2, GL_R16F, GL_RED, GL_HALF_FLOAT, 0, "r16f"},
    {IMAGE_TYPE_R32F, "IMAGE_TYPE_R32F", 4, GL_R32F, GL_RED, GL_FLOAT, 0, "r32f"},
    {IMAGE_TYPE_RG8, "IMAGE_TYPE_RG8", 2, GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 0, "rg8"},
    {14, nullptr, 0, GL_NONE, GL_NONE, GL_NONE, -1, nullptr},
    {IMAGE_TYPE_RG16F, "IMAGE_TYPE_RG16F", 4, GL_RG16F, GL_RG, GL_HALF_FLOAT, 0, "rg16f"},
    {IMAGE_TYPE_COMPRESSED_4BPP, "IMAGE_TYPE_COMPRESSED_4BPP", 0, GL_NONE, GL_NONE, GL_UNSIGNED_BYTE, 0, nullptr},
    {IMAGE_TYPE_RGBA8UI, "IMAGE_TYPE_RGBA8UI", 4, GL_RGBA8UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 1, "rgba8ui"},
    {IMAGE_TYPE_RGBA16UI, "IMAGE_TYPE_RGBA16UI", 8, GL_RGBA16UI, GL_RGBA_INTEGER, GL_UNSIGNED_INT, 1, "rgba16ui"},
    {IMAGE_TYPE_RG32UI, "IMAGE_TYPE_RG32UI", 8, GL_RG32UI, GL_RG_INTEGER, GL_UNSIGNED_INT, 1, "rg32ui"},
    {IMAGE_TYPE_R32UI, "IMAGE_TYPE_R32UI", 4, GL_R32UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 1, "r32ui"},
    {IMAGE_TYPE_R16UI, "IMAGE_TYPE_R16UI", 2, GL_R16UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 1, "r16ui"},
    {IMAGE_TYPE_R8UI, "IMAGE_TYPE_R8UI", 1, GL_R8UI, GL_RED_INTEGER, GL_UNSIGNED_INT, 1, "r8ui"},
    {IMAGE_TYPE_STENCIL8, "IMAGE_TYPE_STENCIL8", 1, GL_STENCIL_INDEX8, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, 1, "r8ui"},
};

// Every dimension of an image (width, height and depth) must lie in 1..IMAGE_MAX_DIMENSION, so
// zero and negative sizes fail here.
bool validDimension(int32_t size)
{
    return size >= 1 && size <= IMAGE_MAX_DIMENSION;
}

} // namespace

const ImageTypeInfo* imgTypeInfo(ImageType type)
{
    // A code in range, including the placeholder row 14, returns its row, and imgBytesForImageType
    // treats that row's zero byte count as unknown.
    if (type < IMAGE_TYPE_FIRST || type > IMAGE_TYPE_LAST)
        return nullptr;
    return &imageTypeTable[type];
}

// ---- Image records ----

Image::~Image()
{
    // The image owns its level buffers and releases them with free, so any buffer placed in levels
    // must come from malloc or calloc, as it does in createImage and imgLoadTypeHDR.
    imgFreeLevels(this);
}

// Frees every level buffer and nulls its slot, so calling it twice, or destroying the image
// afterwards, frees nothing twice. A null image is ignored.
void imgFreeLevels(Image* image)
{
    if (!image)
        return;
    for (uint8_t*& level : image->levels) {
        std::free(level);
        level = nullptr;
    }
}

// Deleting runs the destructor, which frees the levels, and delete accepts null.
void imgDestroy(Image* image)
{
    delete image;
}

// Returns 0 for a bad size or an unknown type, so callers can read 0 as failure. A 2 x 3 x 1 RGBA8
// image gives 6 pixels of 4 bytes, 24 bytes. For the compressed type, 4 bits per pixel round down:
// 4 x 4 x 1 gives 16 pixels and 8 bytes, but 1 x 1 x 1 gives 0.
size_t imgDataSize(int32_t width, int32_t height, int32_t depth, ImageType type)
{
    if (!validDimension(width) || !validDimension(height) || !validDimension(depth))
        return 0;
    const size_t pixels = size_t(width) * size_t(height) * size_t(depth);
    if (type == IMAGE_TYPE_COMPRESSED_4BPP)
        return pixels / 2;
    const ImageTypeInfo* info = imgTypeInfo(type);
    return info ? pixels * size_t(info->bytesPerPixel) : 0;
}

namespace {

// Shared by imgCreate and imgCreateWithoutPixels. Checks the size, sets up a single-level record
// and, when pixels is true and the type is not a depth type, adds a zeroed level-0 buffer of
// imgDataSize bytes.
Image* createImage(int32_t width, int32_t height, ImageType type, int32_t depth, bool pixels)
{
    if (!validDimension(width) || !validDimension(height) || !validDimension(depth)) {
        LOG_ERROR("Invalid image size %d x %d x %d", width, height, depth);
        return nullptr;
    }
    const size_t bytes = imgDataSize(width, height, depth, type);
    // A zero byte count is an error except for the compressed type, whose smallest images
    // correctly size to 0.
    if (bytes == 0 && type != IMAGE_TYPE_COMPRESSED_4BPP) {
        LOG_ERROR("Unknown image type used:0x%x", type);
        return nullptr;
    }

    // Held in a unique_ptr so that the early return on a failed calloc deletes the record again.
    std::unique_ptr<Image> image(new (std::nothrow) Image);
    if (!image)
        return nullptr;
    image->width = width;
    image->height = height;
    image->depth = depth;
    image->levelCount = 1;
    image->type = type;

    // Depth formats never get a CPU buffer, even from imgCreate, so their levels[0] stays null.
    const bool depthType = type == IMAGE_TYPE_DEPTH24 || type == IMAGE_TYPE_DEPTH32F ||
                           type == IMAGE_TYPE_DEPTH32F_STENCIL8;
    if (pixels && !depthType) {
        // calloc(0) may legally return null; a 1 x 1 compressed image still gets a (1-byte) buffer.
        image->levels[0] = static_cast<uint8_t*>(std::calloc(bytes ? bytes : 1, 1));
        if (!image->levels[0])
            return nullptr;
    }
    // The caller owns the result and releases it with imgDestroy.
    return image.release();
}

} // namespace

Image* imgCreate(int32_t width, int32_t height, ImageType type, int32_t depth)
{
    return createImage(width, height, type, depth, true);
}

Image* imgCreateWithoutPixels(int32_t width, int32_t height, ImageType type, int32_t depth)
{
    return createImage(width, height, type, depth, false);
}

// Returns 1, after logging an error, for codes outside the table and for rows whose byte count is
// 0 (the compressed type and the placeholder row). Size arithmetic built on it therefore never
// multiplies by 0.
int32_t imgBytesForImageType(ImageType type)
{
    const ImageTypeInfo* info = imgTypeInfo(type);
    if (!info || info->bytesPerPixel == 0) {
        LOG_ERROR("Unknown image type used:0x%x", type);
        return 1;
    }
    return info->bytesPerPixel;
}

// ---- Pixel routines ----

void imgConvert(const void* source, ImageType sourceType, void* destination, ImageType destinationType, int32_t count)
{
    // Converts count pixels and writes only into destination, which the caller sizes for count
    // pixels of destinationType. Equal types are copied whole, and eight type pairs have loops of
    // their own. Any other pair only logs an error and leaves destination untouched.
    const auto* src = static_cast<const uint8_t*>(source);
    auto* dst = static_cast<uint8_t*>(destination);
    if (count <= 0)
        return;

    if (sourceType == destinationType) {
        std::memcpy(dst, src, size_t(count) * size_t(imgBytesForImageType(sourceType)));
        return;
    }

    // Grey is the truncated integer mean of the first three channels: 10, 20 and 31 give 61 / 3 =
    // 20.
    auto mean = [](const uint8_t* p) { return uint8_t((unsigned(p[0]) + p[1] + p[2]) / 3); };

    // The alpha byte of each source pixel is skipped.
    if (sourceType == IMAGE_TYPE_RGBA8 && destinationType == IMAGE_TYPE_RGB8) {
        for (int32_t i = 0; i < count; ++i, src += 4, dst += 3) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        }
    } else if (sourceType == IMAGE_TYPE_RGBA8 && destinationType == IMAGE_TYPE_R8) {
        for (int32_t i = 0; i < count; ++i, src += 4)
            *dst++ = mean(src);
    } else if (sourceType == IMAGE_TYPE_RGBA8 && destinationType == IMAGE_TYPE_RG8) {
        // RG8 output puts the grey mean first and keeps the source alpha second.
        for (int32_t i = 0; i < count; ++i, src += 4, dst += 2) {
            dst[0] = mean(src);
            dst[1] = src[3];
        }
    } else if (sourceType == IMAGE_TYPE_RGB8 && destinationType == IMAGE_TYPE_RGBA8) {
        for (int32_t i = 0; i < count; ++i, src += 3, dst += 4) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
            // The missing alpha becomes fully opaque.
            dst[3] = 255;
        }
    } else if (sourceType == IMAGE_TYPE_RGB8 && destinationType == IMAGE_TYPE_R8) {
        for (int32_t i = 0; i < count; ++i, src += 3)
            *dst++ = mean(src);
    } else if (sourceType == IMAGE_TYPE_RGB8 && destinationType == IMAGE_TYPE_RG8) {
        for (int32_t i = 0; i < count; ++i, src += 3, dst += 2) {
            dst[0] = mean(src);
            // RGB8 has no alpha, so the second channel is filled with 255.
            dst[1] = 255;
        }
    } else if (sourceType == IMAGE_TYPE_R8 && destinationType == IMAGE_TYPE_RGBA8) {
        for (int32_t i = 0; i < count; ++i, dst += 4) {
            // Grey is spread to all three colour channels.
            dst[0] = dst[1] = dst[2] = src[i];
            dst[3] = 255;
        }
    } else if (sourceType == IMAGE_TYPE_R8 && destinationType == IMAGE_TYPE_RGB8) {
        for (int32_t i = 0; i < count; ++i, dst += 3)
            dst[0] = dst[1] = dst[2] = src[i];
    } else {
        LOG_ERROR("Unsupported image format:format:0x%x , dstFormat:%0x\n", sourceType, destinationType);
    }
}

// Narrows an IEEE single to an IEEE half by bit manipulation. The sign moves to bit 15, the
// exponent is rebased from bias 127 to bias 15 (hence 112), and the top ten mantissa bits are
// kept. For 1.0f, the bits 0x3F800000 give e = 127 and E = 15, so the result is 15 << 10 = 0x3C00.
uint16_t floatToHalf(float value)
{
    uint32_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    const uint16_t sign = uint16_t((bits >> 16) & 0x8000u);
    const int32_t e = int32_t((bits >> 23) & 0xFFu);
    const uint32_t m = bits & 0x7FFFFFu;

    // Infinity keeps its sign as 0x7C00, and every NaN becomes 0x7E00, losing its payload.
    if (e == 255)
        return sign | (m ? 0x7E00 : 0x7C00);

    const int32_t E = e - 112;
    // An E of 31 or more means e >= 143, a magnitude of at least 2^16, which is beyond the half
    // range, so the result is signed infinity.
    if (E >= 31)
        return sign | 0x7C00;

    if (E > 0) {
        uint32_t half = (uint32_t(E) << 10) | (m >> 13);
        // Bit 12 is the highest of the 13 mantissa bits the shift drops, so ties round up rather
        // than to even.
        if (bits & 0x1000u)
            ++half; // may carry into the exponent, at most up to infinity
        return uint16_t(sign | half);
    }

    // From here E <= 0 and the result is a subnormal or zero. 14 - E equals the shift 126 - e used
    // below. Past 24, even the implicit bit and the rounding bit would shift out, so any e below
    // 102 gives signed zero without an oversized shift.
    if (14 - E > 24)
        return sign;
    // Restores the implicit leading 1 so that it lands in the subnormal mantissa. For e = 112
    // (2^-15), M >> 14 is 0x200, which as a half subnormal is 512 x 2^-24 = 2^-15.
    const uint32_t M = m | 0x800000u;
    uint32_t half = (M >> (126 - e)) & 0x3FFu;
    // The bit just below the cut rounds the result up. At e = 102 the whole mantissa shifts out,
    // but this bit is the implicit 1, so 2^-25 becomes the smallest subnormal, 0x0001.
    if ((M >> (125 - e)) & 1u)
        ++half;
    return uint16_t(sign | half);
}

// ---- PNG ----

namespace {

// Each way decoding can end maps to one status, which pngStatusMessage turns into a message.
enum class PngStatus { Ok, NoReadStruct, NoInfo, NoEndInfo, NoMemory, Unsupported, LibpngError };

// Everything the decoder touches after setjmp lives here, in memory the caller owns, so a longjmp loses nothing.
struct PngDecode {
    // Source of the compressed bytes for pngReadFromDataFile.
    DataFile* file = nullptr;
    // Created by pngDecode and destroyed by imgLoadTypePNG, whatever status is returned.
    png_structp png = nullptr;
    png_infop info = nullptr;
    png_infop endInfo = nullptr;
    // Set once the size is known. It stays non-null when a later libpng error jumps out, so the
    // caller can destroy it.
    Image* image = nullptr;
    // Filled by pngErrorHandler or by the layout check, and left empty when neither records any
    // text.
    char error[256] = {};
};

// The libpng error callback stores the text in the PngDecode registered as its error pointer, then
// jumps back to the setjmp in pngDecode. It never returns.
void pngErrorHandler(png_structp png, png_const_charp message)
{
    auto* decode = static_cast<PngDecode*>(png_get_error_ptr(png));
    std::snprintf(decode->error, sizeof decode->error, "%s", message ? message : "unknown libpng error");
    png_longjmp(png, 1);
}

// Warnings are only logged, and decoding goes on.
void pngWarningHandler(png_structp png, png_const_charp message)
{
    LOG_WARNING("libpng: %s", message ? message : "");
}

// In the libpng read callback, every short read, including one at end of file, becomes a libpng
// error and so a jump that returns LibpngError. Counts above INT32_MAX are refused because the
// read's result is compared as an int.
void pngReadFromDataFile(png_structp png, png_bytep out, size_t count)
{
    auto* decode = static_cast<PngDecode*>(png_get_io_ptr(png));
    if (count > size_t(INT32_MAX) || dataFileRead(decode->file, out, count) != int(count))
        png_error(png, "Read past end of file");
}

// libpng errors longjmp back to the setjmp below: no object with a destructor may live in this function, and
// nothing it needs afterwards may be kept in a local.
PngStatus pngDecode(PngDecode* decode)
{
    // Failures to create the libpng structures happen before setjmp is armed, so they return
    // plainly with their own status.
    decode->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, decode, pngErrorHandler, pngWarningHandler);
    if (!decode->png)
        return PngStatus::NoReadStruct;
    decode->info = png_create_info_struct(decode->png);
    if (!decode->info)
        return PngStatus::NoInfo;
    decode->endInfo = png_create_info_struct(decode->png);
    if (!decode->endInfo)
        return PngStatus::NoEndInfo;

    if (setjmp(png_jmpbuf(decode->png)))
        return PngStatus::LibpngError;

    png_structp png = decode->png;
    png_infop info = decode->info;
    // libpng itself refuses images wider or taller than the limit, and the check below also
    // rejects zero sizes.
    png_set_user_limits(png, IMAGE_MAX_DIMENSION, IMAGE_MAX_DIMENSION);
    png_set_read_fn(png, decode, pngReadFromDataFile);
    // imgLoadTypePNG has already read and checked the eight signature bytes.
    png_set_sig_bytes(png, 8);
    png_read_info(png, info);

    const png_uint_32 width = png_get_image_width(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const int bitDepth = png_get_bit_depth(png, info);
    const int colorType = png_get_color_type(png, info);
    if (width == 0 || height == 0 || width > png_uint_32(IMAGE_MAX_DIMENSION) ||
        height > png_uint_32(IMAGE_MAX_DIMENSION))
        png_error(png, "Image size out of range");

    // Bring every kind of file to 8 bits per channel: plain grey stays one channel, the rest becomes RGBA.
    const bool transparency = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    // Only grey without a transparency chunk stays single-channel, as R8. Grey with tRNS gains
    // alpha and so takes the RGBA route.
    const bool grey = colorType == PNG_COLOR_TYPE_GRAY && !transparency;
    if (colorType == PNG_COLOR_TYPE_PALETTE)
        png_set_palette_to_rgb(png);
    if (colorType == PNG_COLOR_TYPE_GRAY && bitDepth < 8)
        png_set_expand_gray_1_2_4_to_8(png);
    if (transparency)
        png_set_tRNS_to_alpha(png);
    if (bitDepth == 16)
        png_set_strip_16(png);
    // For example, a 16-bit grey-alpha file is stripped to 8 bits and widened to RGB, keeping its
    // alpha. A palette file with tRNS expands to RGB plus alpha, and a plain RGB file gets an
    // opaque alpha after each pixel.
    if (!grey) {
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA)
            png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER); // no-op where alpha is already there
    }
    // Returns the number of passes: 7 for an interlaced file, 1 otherwise. Every row must be read
    // once per pass.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);

    const ImageType type = grey ? IMAGE_TYPE_R8 : IMAGE_TYPE_RGBA8;
    const size_t rowBytes = size_t(width) * size_t(imgBytesForImageType(type));
    // Guards the transform chain. If libpng's updated rows are not exactly width x 1 or width x 4
    // bytes of 8-bit samples, they cannot be read straight into the image buffer, so decoding
    // stops before any allocation.
    if (png_get_rowbytes(png, info) != rowBytes || png_get_bit_depth(png, info) != 8) {
        std::snprintf(decode->error, sizeof decode->error, "decoded rows of %zu bytes, expected %zu",
                      size_t(png_get_rowbytes(png, info)), rowBytes);
        return PngStatus::Unsupported;
    }

    // Stored in decode rather than in a local, so a libpng error during the row reads still leaves
    // the caller a pointer to free.
    decode->image = imgCreate(int32_t(width), int32_t(height), type);
    if (!decode->image)
        return PngStatus::NoMemory;

    // Rows go straight into the image (source and destination types are equal); interlaced files need every pass.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y)
            png_read_row(png, decode->image->levels[0] + size_t(y) * rowBytes, nullptr);
    return PngStatus::Ok;
}

// Ok has no message. The details behind Unsupported and libpng's own text reach the log from
// decode.error instead.
const char* pngStatusMessage(PngStatus status)
{
    switch (status) {
    case PngStatus::NoReadStruct:
        return "Unable to create png struct";
    case PngStatus::NoInfo:
        return "Unable to create png info";
    case PngStatus::NoEndInfo:
        return "Unable to create png end info";
    case PngStatus::NoMemory:
        return "Unable to allocate image_data while loading";
    case PngStatus::Unsupported:
        return "Unsupported png pixel layout";
    case PngStatus::LibpngError:
        return "Error during setjmp";
    case PngStatus::Ok:
        break;
    }
    return "";
}

} // namespace

// Checks the signature, decodes, and destroys the libpng structures before looking at the status.
// One message is appended to messages on every path. On failure any partly filled image is
// destroyed and nullptr returned; on success the caller owns the image.
Image* imgLoadTypePNG(DataFile* file, std::vector<std::string>& messages)
{
    uint8_t signature[8] = {};
    if (dataFileRead(file, signature, sizeof signature) != int(sizeof signature) ||
        png_sig_cmp(signature, 0, sizeof signature) != 0) {
        messages.emplace_back("Not a png file");
        return nullptr;
    }

    PngDecode decode;
    decode.file = file;
    const PngStatus status = pngDecode(&decode);
    // Runs for every status, including the early creation failures.
    png_destroy_read_struct(&decode.png, &decode.info, &decode.endInfo);

    if (status != PngStatus::Ok) {
        if (decode.error[0])
            LOG_ERROR("png decoding failed: %s", decode.error);
        // decode.image is null when decoding stopped before allocation, and imgDestroy accepts
        // that.
        imgDestroy(decode.image);
        messages.emplace_back(pngStatusMessage(status));
        return nullptr;
    }
    messages.push_back("loaded texture " + std::to_string(decode.image->width) + " x " +
                       std::to_string(decode.image->height));
    return decode.image;
}

// Opens a data file by name and decodes it as PNG, the only format tried here. The file is closed
// before returning, and on failure the last loader message goes into the error log.
Image* imgLoad(std::string_view name)
{
    // A string_view need not end in a zero, so names are printed with %.*s and this length.
    const int nameLength = int(name.size());
    DataFile* file = dataFileOpen(name);
    if (!file) {
        LOG_ERROR("Failed to open file <%.*s>", nameLength, name.data());
        return nullptr;
    }
    std::vector<std::string> messages;
    Image* image = imgLoadTypePNG(file, messages);
    dataFileClose(file);
    if (!image)
        LOG_ERROR("Failed to load <%.*s>: %s", nameLength, name.data(),
                  messages.empty() ? "" : messages.back().c_str());
    return image;
}

// ---- Radiance RGBE ----

namespace {

// fclose also closes the descriptor the stream was opened on.
struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// Matches calloc'ed buffers, which must go back through free.
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};

// EndOfFile stops reading and leaves the remaining rows black, while Corrupt fails the whole load.
enum class ScanlineResult { Ok, EndOfFile, Corrupt };

// Classifies an old-form read. A failure with the stream at end of file or in error is a short
// file, and any other failure is a rejected repeat code.
ScanlineResult oldFormResult(bool ok, FILE* file)
{
    if (ok)
        return ScanlineResult::Ok;
    return std::feof(file) || std::ferror(file) ? ScanlineResult::EndOfFile : ScanlineResult::Corrupt;
}

// One scanline of width pixels into scanline (width x 4 bytes: r, g, b, e).
ScanlineResult readRadianceScanline(uint8_t* scanline, int32_t width, FILE* file)
{
    // Scanlines narrower than 8 or wider than 0x7FFF pixels are read in the old form only.
    if (width < 8 || width > 0x7FFF)
        return oldFormResult(imgReadRadianceOldRLE(scanline, width, file), file);

    const int first = std::getc(file);
    if (first == EOF)
        return ScanlineResult::EndOfFile;
    // A new-form scanline starts with the bytes 2 and 2, then a width whose top bit is clear. Any
    // other first byte is pushed back for the old-form reader.
    if (first != 2) {
        std::ungetc(first, file);
        return oldFormResult(imgReadRadianceOldRLE(scanline, width, file), file);
    }
    uint8_t head[3];
    if (std::fread(head, 1, 3, file) != 3)
        return ScanlineResult::EndOfFile;
    if (head[0] != 2 || (head[1] & 0x80)) {
        // Old form after all: these four bytes are its first pixel.
        scanline[0] = 2;
        scanline[1] = head[0];
        scanline[2] = head[1];
        scanline[3] = head[2];
        // The first pixel is already in place, so havePrevious lets a repeat code right after it
        // copy that pixel, which sits 4 bytes before scanline + 4.
        return oldFormResult(imgReadRadianceOldRLE(scanline + 4, width - 1, file, true), file);
    }

    // New form: each channel on its own, as runs and literals. The width in head[1..2] is not trusted.
    uint8_t literal[128];
    // The file stores the channels one after another, but scanline interleaves them at x * 4 +
    // channel, so four passes fill r, g, b and e.
    for (int channel = 0; channel < 4; ++channel) {
        int32_t x = 0;
        while (x < width) {
            const int code = std::getc(file);
            if (code == EOF)
                return ScanlineResult::EndOfFile;
            // Codes 129..255 are runs of code - 128 copies of the next byte. Codes 0..128 are
            // literals of that many bytes, so the 128-byte literal buffer always suffices.
            if (code > 128) {
                const int32_t run = code & 0x7F;
                const int value = std::getc(file);
                if (value == EOF)
                    return ScanlineResult::EndOfFile;
                // Runs and literals are both checked against the pixels left in this channel. A
                // run of 100 at x = 950 of width 1000 is therefore rejected as corrupt instead of
                // writing past the buffer.
                if (run > width - x) {
                    LOG_ERROR("Radiance run of %d pixels at %d overruns the scanline of %d", run, x, width);
                    return ScanlineResult::Corrupt;
                }
                for (int32_t i = 0; i < run; ++i, ++x)
                    scanline[size_t(x) * 4 + channel] = uint8_t(value);
            } else {
                if (code > width - x) {
                    LOG_ERROR("Radiance literal of %d pixels at %d overruns the scanline of %d", code, x, width);
                    return ScanlineResult::Corrupt;
                }
                if (std::fread(literal, 1, size_t(code), file) != size_t(code))
                    return ScanlineResult::EndOfFile;
                for (int i = 0; i < code; ++i, ++x)
                    scanline[size_t(x) * 4 + channel] = literal[i];
            }
        }
    }
    return ScanlineResult::Ok;
}

// 2^(e - 128) for every exponent byte, computed in double and narrowed as the format prescribes.
struct RadianceScale {
    // Indexed by the exponent byte: e = 128 gives 1, e = 136 gives 256, and e = 0 gives 2^-128,
    // which a float holds only as a subnormal.
    float value[256];
    RadianceScale()
    {
        for (int e = 0; e < 256; ++e)
            value[e] = float(std::ldexp(1.0, e - 128));
    }
};

void convertRadianceScanline(const uint8_t* scanline, int32_t width, float* out)
{
    // Built on the first call and shared by every later call.
    static const RadianceScale scale;
    for (int32_t x = 0; x < width; ++x, scanline += 4, out += 3) {
        const float s = scale.value[scanline[3]];
        // Each 8-bit mantissa is divided by 256 (0.00390625) and then scaled, so r = 128 with e =
        // 129 gives 0.5 x 2 = 1.0.
        out[0] = float(scanline[0]) * 0.00390625f * s;
        out[1] = float(scanline[1]) * 0.00390625f * s;
        out[2] = float(scanline[2]) * 0.00390625f * s;
    }
}

// Images up to this many bytes of floats are read from any file, cut short or not.
constexpr uint64_t kRadianceAlwaysRead = 64u << 20;

// The fewest bytes a scanline of `width` pixels can take: its first pixel and one repeat code per byte of the
// remaining count.
uint64_t radianceDensestScanline(int32_t width)
{
    // Counts 4 bytes for the first pixel plus one 4-byte repeat code per nonzero byte of width -
    // 1. Width 1 gives 4, width 300 gives 12 (299 needs two bytes), and width 4096 also gives 12.
    uint64_t bytes = 4;
    for (uint32_t left = uint32_t(width - 1); left != 0; left >>= 8)
        bytes += 4;
    return bytes;
}

} // namespace

// Reads count old-form pixels. Any 4 bytes other than 1, 1, 1, n are a pixel, and 1, 1, 1, n
// repeats the previous pixel. Returns false on a short read, on a repeat with nothing before it,
// and on a repeat that would pass count.
bool imgReadRadianceOldRLE(uint8_t* scanline, int32_t count, FILE* file, bool havePrevious)
{
    int shift = 0;
    int32_t x = 0;
    while (x < count) {
        uint8_t pixel[4];
        if (std::fread(pixel, 1, 4, file) != 4)
            return false;
        if (pixel[0] != 1 || pixel[1] != 1 || pixel[2] != 1) {
            std::memcpy(scanline + size_t(x) * 4, pixel, 4);
            ++x;
            // A literal pixel ends a chain of repeat codes, so the next code starts again at shift
            // 0.
            shift = 0;
            continue;
        }
        // A repeat code: consecutive codes make up a longer count, 8 bits at a time.
        if (x == 0 && !havePrevious) {
            LOG_ERROR("Radiance repeat code with no pixel before it");
            return false;
        }
        const int32_t left = count - x;
        // Example: consecutive codes with counts 3 and 2 repeat 3 pixels and then 2 << 8 = 512
        // more. A zero count repeats nothing but still raises shift. From a shift of 32 on, any
        // nonzero count is treated as too large rather than shifted out of range.
        const uint64_t run = pixel[3] == 0 ? 0 : shift >= 32 ? UINT64_MAX : uint64_t(pixel[3]) << shift;
        if (run > uint64_t(left)) {
            LOG_ERROR("Radiance repeat of %llu pixels overruns the %d left in the scanline",
                      static_cast<unsigned long long>(run), left);
            return false;
        }
        // With havePrevious and x = 0, this points at the four bytes just before scanline, which
        // the caller filled.
        const uint8_t* previous = scanline + (ptrdiff_t(x) - 1) * 4;
        for (uint64_t i = 0; i < run; ++i, ++x)
            std::memcpy(scanline + size_t(x) * 4, previous, 4);
        // Capped at 32 so the shift in the run computation stays defined however many codes follow
        // one another.
        shift = shift >= 32 ? shift : shift + 8;
    }
    return true;
}

// Reads a whole Radiance file into a calloc'ed array of width x height x 3 floats, rows top to
// bottom, accepting only the -Y h +X w orientation. The outputs are written only on success; the
// caller then owns *pixels and must release it with free. A file that ends early still succeeds,
// with black rows.
bool imgReadRadianceHDR(const char* path, int32_t* width, int32_t* height, float** pixels)
{
    // Checked before any read: a pipe in the file's place would wait for a writer (at start-up, for ever) and a
    // directory reads as nothing.
    const RegularFile regular = dataOpenRegularFile(path);
    if (!regular.opened) {
        LOG_ERROR("Cannot open Radiance file <%s>", path);
        return false;
    }
    if (regular.fd < 0) {
        LOG_ERROR("Radiance file <%s> is not a regular file", path);
        return false;
    }
    const int fd = regular.fd;
    // On success the FILE owns fd and FilePtr closes both; if fdopen fails, the descriptor is
    // still open, hence the explicit close.
    FilePtr file(::fdopen(fd, "rb"));
    if (!file) {
        ::close(fd);
        LOG_ERROR("Cannot open Radiance file <%s>", path);
        return false;
    }
    FILE* f = file.get();

    char magic[10];
    // The magic must fill the first 10 bytes exactly, with no text before it.
    if (std::fread(magic, 1, sizeof magic, f) != sizeof magic || std::memcmp(magic, "#?RADIANCE", 10) != 0) {
        LOG_ERROR("<%s> is not a Radiance file", path);
        return false;
    }

    // Header lines end with an empty line; the byte after the magic counts as the end of the first line.
    int previous = std::getc(f);
    for (;;) {
        const int c = std::getc(f);
        if (c == EOF) {
            LOG_ERROR("Radiance header of <%s> has no end", path);
            return false;
        }
        if (c == '\n' && previous == '\n')
            break;
        previous = c;
    }

    char line[128];
    if (!std::fgets(line, sizeof line, f)) {
        LOG_ERROR("Radiance file <%s> has no resolution line", path);
        return false;
    }
    // A line with no newline that is not at end of file was longer than fgets could hold. It is
    // refused rather than parsed in pieces.
    if (!std::strchr(line, '\n') && !std::feof(f)) {
        LOG_ERROR("Radiance resolution line of <%s> is too long", path);
        return false;
    }
    long h = 0, w = 0;
    // At most 9 digits per number keeps the conversion within long. Other orientations, such as
    // +Y, do not match and are refused.
    if (std::sscanf(line, "-Y %9ld +X %9ld", &h, &w) != 2) {
        LOG_ERROR("Radiance resolution line of <%s> is not understood: %s", path, line);
        return false;
    }
    if (w < 1 || h < 1 || w > IMAGE_MAX_DIMENSION || h > IMAGE_MAX_DIMENSION) {
        LOG_ERROR("Radiance file <%s> has an invalid size %ld x %ld", path, w, h);
        return false;
    }

    // A file too short to hold its rows even in the densest form (one pixel and repeat codes) does not get the
    // pixels it claims: a few bytes of header would otherwise ask for gigabytes. Small images are read however short
    // the file is (the rows it lacks are black).
    const long dataStart = std::ftell(f);
    // A failed ftell, or a size that does not reach past the header, counts as no data, so large
    // images are then refused below.
    const uint64_t available =
        dataStart >= 0 && regular.size > uint64_t(dataStart) ? regular.size - uint64_t(dataStart) : 0;
    const uint64_t claimed = uint64_t(w) * uint64_t(h) * 3 * sizeof(float);
    // Example: 4096 x 4096 claims 4096 x 4096 x 12 bytes, 192 MiB, over the 64 MiB limit, so at
    // least 4096 x 12 = 49152 bytes must follow the header. A 512 x 512 image (3 MiB) is read from
    // any file.
    if (claimed > kRadianceAlwaysRead && available < uint64_t(h) * radianceDensestScanline(int32_t(w))) {
        LOG_ERROR("Radiance file <%s> claims %ld x %ld pixels but holds only %llu bytes of them", path, w, h,
                  static_cast<unsigned long long>(available));
        return false;
    }

    const size_t rowFloats = size_t(w) * 3;
    // Zeroed, so the rows of a file that ends early are black rather than garbage.
    std::unique_ptr<float, FreeDeleter> out(static_cast<float*>(std::calloc(rowFloats * size_t(h), sizeof(float))));
    // Holds one scanline of raw RGBE bytes and is reused for every row.
    std::unique_ptr<uint8_t[]> scanline(new (std::nothrow) uint8_t[size_t(w) * 4]);
    if (!out || !scanline) {
        LOG_ERROR("Not enough memory for Radiance file <%s> of %ld x %ld", path, w, h);
        return false;
    }

    for (long y = 0; y < h; ++y) {
        // Each row is decoded into scanline and then converted into its own slice of out, at y x
        // width x 3 floats.
        const ScanlineResult result = readRadianceScanline(scanline.get(), int32_t(w), f);
        if (result == ScanlineResult::Corrupt) {
            LOG_ERROR("Radiance file <%s> is corrupt at scanline %ld", path, y);
            return false;
        }
        // The rows after the break keep calloc's zeros.
        if (result == ScanlineResult::EndOfFile) {
            LOG_WARNING("Radiance file <%s> ends at scanline %ld of %ld; the rest is black", path, y, h);
            break;
        }
        convertRadianceScanline(scanline.get(), int32_t(w), out.get() + size_t(y) * rowFloats);
    }

    *width = int32_t(w);
    *height = int32_t(h);
    *pixels = out.release();
    return true;
}

// Loads a Radiance file by data name as RGB32F or RGB16F and refuses any other requested type. The
// caller owns the result and frees it with imgDestroy.
Image* imgLoadTypeHDR(std::string_view name, ImageType requestedType)
{
    const int nameLength = int(name.size());
    if (requestedType != IMAGE_TYPE_RGB32F && requestedType != IMAGE_TYPE_RGB16F) {
        LOG_ERROR("Radiance images load as RGB32F or RGB16F, not type 0x%x: <%.*s>", requestedType, nameLength,
                  name.data());
        return nullptr;
    }
    const std::string path = dataPath(name);
    int32_t width = 0, height = 0;
    float* raw = nullptr;
    if (!imgReadRadianceHDR(path.c_str(), &width, &height, &raw)) {
        LOG_ERROR("Unable to read <%.*s> ", nameLength, name.data());
        return nullptr;
    }
    // Owns the decoder's array until it is adopted, or, for RGB16F, frees it on return.
    std::unique_ptr<float, FreeDeleter> pixels(raw);

    if (requestedType == IMAGE_TYPE_RGB32F) {
        // The decoder's array already is the level-0 layout: hand it over instead of copying.
        Image* image = new (std::nothrow) Image;
        if (!image) {
            LOG_ERROR("Unable to allocate image_data while loading <%.*s> ", nameLength, name.data());
            return nullptr;
        }
        image->width = width;
        image->height = height;
        image->type = IMAGE_TYPE_RGB32F;
        // The array came from calloc, so the destructor's free releases it correctly.
        image->levels[0] = reinterpret_cast<uint8_t*>(pixels.release());
        return image;
    }

    // RGB16F needs half the bytes, so the floats are narrowed one by one into a fresh zeroed
    // buffer.
    Image* image = imgCreate(width, height, IMAGE_TYPE_RGB16F);
    if (!image) {
        LOG_ERROR("Unable to allocate image_data while loading <%.*s> ", nameLength, name.data());
        return nullptr;
    }
    auto* half = reinterpret_cast<uint16_t*>(image->levels[0]);
    // Three halves per pixel, matching the decoder's three floats per pixel.
    const size_t count = size_t(width) * size_t(height) * 3;
    for (size_t i = 0; i < count; ++i)
        half[i] = floatToHalf(pixels.get()[i]);
    return image;
}
