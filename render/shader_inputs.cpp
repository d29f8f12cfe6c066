/*
 * Creates the renderer's shared lookup textures and binds them, along with the time uniforms, to
 * any shader program that declares them. rendererCreateGlobalTextures fills only the file-scope
 * pointers that are still null, so a texture whose creation failed is tried again on the next
 * call. The noise images come from the shared xorshift generator, which is reseeded on every fill.
 * rendererBindGlobalInputs checks each sampler and uniform name against the program's uniform
 * table first, so a program that declares none of them gets no bindings. Blue noise is an array
 * texture built layer by layer and uploaded only when every layer loaded.
 */
#include "render/shader_inputs.h"

#include "app/log.h"
#include "app/timing.h"
#include "jni/engine/grd_shader.h"
#include "jni/engine/grd_shader_bindings.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "project/curve_texture.h"
#include "project/gradients.h"
#include "render/graph_processing.h"
#include "render/render_graph.h"
#include "render/shared_inputs_data.h"

#include <glbinding/gl/gl.h>

#include <cstring>

using namespace gl;

// Shared with other users; rendererFillNoise reseeds it and leaves it advanced past the noise.
Xorshift96 rendererXorshift;

Texture* noiseTextureR = nullptr;
Texture* noiseTextureRGBA = nullptr;
Texture* ltcTexture1 = nullptr;
Texture* ltcTexture2 = nullptr;
Texture* brdfLutTexture = nullptr;
TextureArray* blueNoiseArray = nullptr;

namespace {

// Uploaded and labelled, or null after the texture layer's own message.
Texture* finish(Texture* texture, const char* label)
{
    // Passing null through leaves the caller's pointer null, which makes the next
    // rendererCreateGlobalTextures try again.
    if (!texture)
        return nullptr;
    texture->name = label;
    txtSetupForGL(texture);
    txtSetLabel(texture, label);
    return texture;
}

// Declared means present and kept by the GL compiler: placeholders from failed lookups have location -1.
bool declares(const ShaderProgram* program, const char* name)
{
    const auto found = program->uniforms.find(name);
    // A null entry in the table counts as undeclared too.
    return found != program->uniforms.end() && found->second && found->second->location != -1;
}

void addSampler(TextureBindings& bindings, const char* name, const Texture* texture, SamplerType samplerType)
{
    // A texture that never reached GL (creation failed) is left unbound rather than bound as texture 0's garbage.
    if (texture && texture->glId != 0)
        shaderBindingsAddTexture(bindings, name, texture, samplerType);
}

} // namespace

void rendererFillNoise(Image* noiseR, Image* noiseRGBA)
{
    // On any mismatch, neither image is written and the generator is not reseeded.
    if (!noiseR || !noiseRGBA || !noiseR->levels[0] || !noiseRGBA->levels[0] ||
        noiseR->width != kNoiseTextureSize || noiseR->height != kNoiseTextureSize ||
        noiseRGBA->width != kNoiseTextureSize || noiseRGBA->height != kNoiseTextureSize) {
        LOG_ERROR("Noise images must be two %d x %d images with pixels", kNoiseTextureSize, kNoiseTextureSize);
        return;
    }
    uint8_t* red = noiseR->levels[0];
    uint8_t* rgba = noiseRGBA->levels[0];
    // Fixed seed: every fill produces the same noise.
    rendererXorshift.seed(0x00130FC3u, 0x348071FFu, 0x15AD65A8u);
    constexpr int texels = kNoiseTextureSize * kNoiseTextureSize;
    // Each texel draws four numbers in order: red, then RGBA's R, B and A, each cut to its low 8
    // bits; RGBA's green is left for the second pass.
    for (int n = 0; n < texels; ++n) {
        red[n] = static_cast<uint8_t>(rendererXorshift.next());
        rgba[4 * n + 0] = static_cast<uint8_t>(rendererXorshift.next());
        rgba[4 * n + 2] = static_cast<uint8_t>(rendererXorshift.next());
        rgba[4 * n + 3] = static_cast<uint8_t>(rendererXorshift.next());
    }
    // Green repeats red further along, so one fetch gives two correlated values.
    for (int row = 0; row < kNoiseTextureSize; ++row) {
        for (int column = 0; column < kNoiseTextureSize; ++column) {
            // Example: row 0, column 0 gives to = 17 * 256 + 37 = 4389, so the green at (17, 37)
            // copies the RGBA red at (0, 0); row 250 wraps to row 11.
            const int to = ((row + kNoiseGreenShiftRows) % kNoiseTextureSize) * kNoiseTextureSize +
                           (column + kNoiseGreenShiftColumns) % kNoiseTextureSize;
            rgba[4 * to + 1] = rgba[4 * (row * kNoiseTextureSize + column)];
        }
    }
}

Texture* rendererCreateLtcTexture(const float* table)
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, LTC_TABLE_DIMENSION, LTC_TABLE_DIMENSION, IMAGE_TYPE_RGBA32F);
    // Without a table the texture is returned unfilled; with one, the table must hold
    // LTC_TABLE_FLOATS floats.
    if (!texture || !table)
        return texture;
    std::memcpy(texture->images[0]->levels[0], table, sizeof(float) * LTC_TABLE_FLOATS);
    return texture;
}

Texture* rendererCreateBrdfTexture()
{
    Texture* texture = txtCreate(TEXTURE_TYPE_2D, BRDF_TABLE_DIMENSION, BRDF_TABLE_DIMENSION, IMAGE_TYPE_RG16F);
    if (texture)
        sharedInputsReadBrdfTable(texture->images[0]->levels[0]);
    return texture;
}

TextureArray* rendererCreateBlueNoiseArray()
{
    auto* array = new TextureArray;
    // Slots start null, so a layer that fails to load leaves its slot null.
    array->textures.assign(BLUE_NOISE_LAYERS, nullptr);
    array->glId = 0;
    array->type = TEXTURE_TYPE_2D;
    const Image* reference = nullptr;
    bool complete = true;
    for (int i = 0; i < BLUE_NOISE_LAYERS; ++i) {
        // Layer 0's image is handed to every later load; it stays null if layer 0 failed.
        Image* image = sharedInputsLoadBlueNoiseLayer(i, reference);
        if (!image) {
            LOG_ERROR("Blue-noise layer %d could not be made", i);
            complete = false;
            continue;
        }
        auto* layer = new Texture;
        layer->images[0] = image;
        layer->imageCount = 1;
        layer->type = TEXTURE_TYPE_2D;
        array->textures[i] = layer;
        if (i == 0)
            reference = image;
    }
    // Every layer is written or the array stays without GL storage: no layer may reach shaders undefined.
    if (complete)
        txtSetupForGLArray(array);
    else
        LOG_ERROR("Blue-noise array incomplete; it is not uploaded");
    // glId stays 0 when the upload was skipped, so only an uploaded array is labelled.
    if (array->glId != 0)
        glObjectLabel(GL_TEXTURE, array->glId, -1, "BlueNoise");
    return array;
}

void rendererDestroyTextureArray(TextureArray* array)
{
    if (!array)
        return;
    // Layers are freed first, then the GL storage, then the array itself.
    for (Texture* layer : array->textures)
        txtDestroy(layer);
    if (array->glId != 0)
        glDeleteTextures(1, &array->glId);
    delete array;
}

void rendererCreateGlobalTextures()
{
    if (!ltcTexture1)
        ltcTexture1 = finish(rendererCreateLtcTexture(ltcTable1), "LTC1");
    if (!ltcTexture2)
        ltcTexture2 = finish(rendererCreateLtcTexture(ltcTable2), "LTC2");
    if (!brdfLutTexture)
        brdfLutTexture = finish(rendererCreateBrdfTexture(), "BRDF");
    // Both noise textures are remade together; if either creation fails, both are destroyed and
    // the pointers stay null for the next call.
    if (!noiseTextureR || !noiseTextureRGBA) {
        Texture* red = txtCreate(TEXTURE_TYPE_2D, kNoiseTextureSize, kNoiseTextureSize, IMAGE_TYPE_R8);
        Texture* rgba = txtCreate(TEXTURE_TYPE_2D, kNoiseTextureSize, kNoiseTextureSize, IMAGE_TYPE_RGBA8);
        if (red && rgba) {
            // Filled before finish, so the upload carries the noise.
            rendererFillNoise(red->images[0], rgba->images[0]);
            noiseTextureR = finish(red, "NoiseR");
            noiseTextureRGBA = finish(rgba, "NoiseRGBA");
        } else {
            txtDestroy(red);
            txtDestroy(rgba);
        }
    }
    // An incomplete array is still stored, so it is not retried; its glId stays 0 and it is never
    // bound.
    if (!blueNoiseArray)
        blueNoiseArray = rendererCreateBlueNoiseArray();
}

void rendererBindGlobalInputs(ShaderProgram* program, const Timestep& timestep)
{
    if (!program)
        return;

    // All samplers are collected here and then bound in one shaderBindTextures call.
    TextureBindings bindings;
    if (declares(program, "s_NoiseR"))
        addSampler(bindings, "s_NoiseR", noiseTextureR, SAMPLER_LINEAR_REPEAT);
    if (declares(program, "s_NoiseRGBA"))
        addSampler(bindings, "s_NoiseRGBA", noiseTextureRGBA, SAMPLER_LINEAR_REPEAT);
    if (declares(program, "s_LTC1"))
        addSampler(bindings, "s_LTC1", ltcTexture1, SAMPLER_LINEAR_CLAMP);
    if (declares(program, "s_LTC2"))
        addSampler(bindings, "s_LTC2", ltcTexture2, SAMPLER_LINEAR_CLAMP);
    if (declares(program, "s_BRDF"))
        addSampler(bindings, "s_BRDF", brdfLutTexture, SAMPLER_LINEAR_CLAMP);
    // The array is not a single Texture, so it is bound by its GL id, with the image type taken
    // from layer 0 (0 if that layer is missing).
    if (declares(program, "s_BlueNoise") && blueNoiseArray && blueNoiseArray->glId != 0) {
        const Texture* first = blueNoiseArray->textures.empty() ? nullptr : blueNoiseArray->textures[0];
        TextureBinding binding;
        binding.imageType = first && first->images[0] ? first->images[0]->type : 0;
        binding.glTextureId = blueNoiseArray->glId;
        binding.samplerType = SAMPLER_NEAREST_REPEAT;
        bindings["s_BlueNoise"] = binding;
    }
    if (declares(program, "s_Gradients")) {
        // The gradient texture is created on first demand from an empty gradient list.
        if (!colorGradientTexture)
            gradientTextureUpdate({});
        addSampler(bindings, "s_Gradients", colorGradientTexture, SAMPLER_LINEAR_CLAMP);
    }
    if (declares(program, "s_Curves"))
        addSampler(bindings, "s_Curves", rendererGetCurveTexture(), SAMPLER_LINEAR_CLAMP);
    shaderBindTextures(program, bindings);

    // g_global_time comes from the timer, while g_time and g_time_step come from the caller's
    // timestep.
    if (declares(program, "g_global_time")) {
        const float now = timerGetTime(1.0f);
        shaderSetUniform(program, "g_global_time", UNIFORM_TYPE_FLOAT, &now, sizeof now);
    }
    if (declares(program, "g_time"))
        shaderSetUniform(program, "g_time", UNIFORM_TYPE_FLOAT, &timestep.time, sizeof timestep.time);
    // The frame counter is passed as an int uniform.
    if (declares(program, "g_monotonic"))
        shaderSetUniform(program, "g_monotonic", UNIFORM_TYPE_INT, &frameCounter, sizeof frameCounter);
    if (declares(program, "g_time_step"))
        shaderSetUniform(program, "g_time_step", UNIFORM_TYPE_FLOAT, &timestep.delta, sizeof timestep.delta);
}
