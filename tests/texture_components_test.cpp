/*
 * Exercises the texture components on a live GL context: custom generators that draw a program
 * into a texture, custom and merge processors that read an upstream pin, and a kinect source that
 * only publishes records. Components are made through their factories, kept in the scoped project
 * and deleted in TearDown. Tests wire an input pin to an output pin's id, then call Init or
 * OnInputConnected so the component picks up its source. frame runs process_frame in the listed
 * order, and results are read back from texture level 0. Several tests end by checking that every
 * GL debug group pushed was popped.
 */
#include "components/texture_components.h"

#include "components/primitive_renderer.h"
#include "jni/engine/grd_texture.h"
#include "render/renderer_startup.h"
#include "render/shader_inputs.h"

#include "project_test_util.h"
#include "shader_test_util.h"

#include <glbinding/gl/gl.h>
#include <gtest/gtest.h>

#include <array>
#include <vector>

using namespace gl;

namespace {

const std::string kAssets = std::string(ENGINE_SOURCE_DIR) + "assets/";

using Rgba8 = std::array<uint8_t, 4>;

// Reads level 0 as RGBA floats whatever the stored format, four floats per texel;
// glGetTextureImage takes the buffer size in bytes.
std::vector<float> readFloats(const Texture* texture)
{
    const int w = texture->images[0]->width;
    const int h = texture->images[0]->height;
    std::vector<float> out(static_cast<size_t>(4 * w * h));
    glGetTextureImage(texture->glId, 0, GL_RGBA, GL_FLOAT, static_cast<GLsizei>(out.size() * sizeof(float)),
                      out.data());
    return out;
}

// The same read as unsigned bytes, so an RGBA8 texel comes back as its stored 0..255 values.
std::vector<uint8_t> readBytes(const Texture* texture)
{
    const int w = texture->images[0]->width;
    const int h = texture->images[0]->height;
    std::vector<uint8_t> out(static_cast<size_t>(4 * w * h));
    glGetTextureImage(texture->glId, 0, GL_RGBA, GL_UNSIGNED_BYTE, static_cast<GLsizei>(out.size()), out.data());
    return out;
}

// Fills with a constant colour; the tag keeps the text out of other tests' compile cache entries.
std::string constantProgram(float r, float g, float b, float a)
{
    // std::to_string writes six decimals, for example 0.25 becomes 0.250000; the tag comes after
    // the closing brace of main.
    return "#version 430\nlayout(location = 0) out vec4 outColor;\nvoid main() { outColor = vec4(" +
           std::to_string(r) + ", " + std::to_string(g) + ", " + std::to_string(b) + ", " + std::to_string(a) +
           "); }\n" + shadertest::uniqueTag();
}

class TextureComponents : public shadertest::ShaderGLTest {
protected:
    projtest::ScopedProject project;

    // The base path lets components find their shader files under the shipped assets, and the
    // global renderer inputs are set up after the GL test context exists.
    void SetUp() override
    {
        ShaderGLTest::SetUp();
        dataSetBasePath(kAssets);
        rendererInitGlobalInputs();
    }
    void TearDown() override
    {
        // Components are deleted here, while the GL context is still up, before the base fixture
        // tears down.
        for (EngineComponent* component : project.components)
            delete component;
        project.components.clear();
        ShaderGLTest::TearDown();
    }

    template <typename T>
    T* make(const std::string& name)
    {
        auto* component = static_cast<T*>(T::Create(name));
        project.components.push_back(component);
        return component;
    }
    // Size and type are written before Init so the first texture already has them; an empty
    // program keeps the component's default.
    texgencustomfx* generator(const std::string& name, int w, int h, const std::string& program = {},
                              int type = 0)
    {
        auto* gen = make<texgencustomfx>(name);
        gen->width.value[0] = static_cast<float>(w);
        gen->height.value[0] = static_cast<float>(h);
        gen->type.value[0] = static_cast<float>(type);
        if (!program.empty())
            gen->program.text = program;
        gen->Init();
        return gen;
    }
    // Replaces the input's links with the one output id without telling the component, so callers
    // follow up with Init or OnInputConnected.
    static void link(InputPin* input, OutputPin* output) { input->links = {output->id}; }
    // Anything that is neither a generator nor a processor is skipped. The list order is the run
    // order, so sources must be listed before the processors that read them.
    static void frame(std::initializer_list<EngineComponent*> jobs)
    {
        for (EngineComponent* component : jobs) {
            if (auto* gen = dynamic_cast<texgencustomfx*>(component))
                gen->process_frame(Timestep{});
            else if (auto* processor = dynamic_cast<texprocessfx*>(component))
                processor->process_frame(Timestep{});
        }
    }
    // Depth of the GL debug group stack; 1 means only the default group is open, so every group a
    // job pushed has been popped.
    static GLint debugDepth()
    {
        GLint depth = 0;
        glGetIntegerv(GL_DEBUG_GROUP_STACK_DEPTH, &depth);
        return depth;
    }
};

TEST_F(TextureComponents, DefaultGeneratorFillsEveryTexelUpToTheEdges)
{
    // 100 x 60 is no multiple of anything the GPU groups work by.
    texgencustomfx* gen = generator("gen", 100, 60);
    // The default program fills (255, 0, 128, 255); corners and centre are probed so a missed edge
    // row or column shows up.
    frame({gen});
    ASSERT_NE(gen->texture, nullptr);
    const std::vector<uint8_t> pixels = readBytes(gen->texture);
    for (const auto& [x, y] : {std::pair{0, 0}, {99, 0}, {0, 59}, {99, 59}, {50, 30}}) {
        const uint8_t* p = pixels.data() + 4 * (y * 100 + x);
        EXPECT_EQ((Rgba8{p[0], p[1], p[2], p[3]}), (Rgba8{255, 0, 128, 255})) << x << "," << y;
    }
    // The exported record and the pin carry the same texture.
    auto* record = resourceCast<FileResource>(project.store.get_by_name_type("texgencustomfx/gen/Color",
                                                                             ResourceType::Texture),
                                              ResourceType::Texture);
    ASSERT_NE(record, nullptr);
    // The record is found under the composed name texgencustomfx/<name>/Color, and the pin's
    // payload must be that same record.
    EXPECT_EQ(record->GetTexture(), gen->texture);
    EXPECT_EQ(gen->output->payload, record);
    EXPECT_FALSE(gen->IsDependencyOnly());
}

TEST_F(TextureComponents, GeneratorSizeAndFormatFollowTheParameters)
{
    struct Case {
        float width, height, type;
        int expectedWidth, expectedHeight;
        ImageType expectedFormat;
    };
    // Width 0 and negative sizes are raised to 1. Type 1 selects RGBA16F and so does 1.5, while 7
    // falls back to RGBA8.
    const Case cases[] = {
        {64, 32, 0, 64, 32, IMAGE_TYPE_RGBA8},
        {0, 16, 1, 1, 16, IMAGE_TYPE_RGBA16F},
        {-5, -1, 7, 1, 1, IMAGE_TYPE_RGBA8},
        {8, 8, 1.5f, 8, 8, IMAGE_TYPE_RGBA16F},
    };
    texgencustomfx* gen = generator("gen", 4, 4);
    for (const Case& c : cases) {
        gen->width.value[0] = c.width;
        gen->height.value[0] = c.height;
        gen->type.value[0] = c.type;
        // Only the type's OnCvarChanged is called, yet the width and height written just before
        // must take effect too.
        gen->OnCvarChanged(&gen->type);
        ASSERT_NE(gen->texture, nullptr);
        EXPECT_EQ(gen->texture->images[0]->width, c.expectedWidth);
        EXPECT_EQ(gen->texture->images[0]->height, c.expectedHeight);
        EXPECT_EQ(gen->texture->images[0]->type, c.expectedFormat);
        // The raised values are written back.
        EXPECT_EQ(gen->width.value[0], static_cast<float>(c.expectedWidth));
        EXPECT_EQ(gen->height.value[0], static_cast<float>(c.expectedHeight));
        // The exported record must follow each remade texture instead of keeping the one it
        // replaced.
        EXPECT_EQ(gen->exported.record()->GetTexture(), gen->texture);
    }
    // The remade texture is drawn into, not the one it replaced.
    frame({gen});
    const std::vector<float> pixels = readFloats(gen->texture);
    // Float read of the last texture, which is RGBA16F; the default program's blue is expected at
    // 0.5.
    EXPECT_NEAR(pixels[2], 0.5f, 1e-3f);
}

TEST_F(TextureComponents, RenamedGeneratorIsFoundUnderItsNewName)
{
    texgencustomfx* gen = generator("before", 4, 4);
    gen->name = "after";
    // OnRenamed moves the record: the old name no longer resolves, and the new one gives the same
    // record.
    gen->OnRenamed();
    EXPECT_EQ(project.store.get_by_name("texgencustomfx/before/Color"), nullptr);
    EXPECT_EQ(project.store.get_by_name("texgencustomfx/after/Color"), gen->exported.record());
}

TEST_F(TextureComponents, BrokenProgramKeepsTheLastWorkingOneAndIsNotRetriedEveryFrame)
{
    texgencustomfx* gen = generator("gen", 8, 8, constantProgram(0, 1, 0, 1));
    frame({gen});
    EXPECT_EQ(readBytes(gen->texture)[1], 255);

    // Typing: nothing is rebuilt until 50 frames after the last edit.
    gen->program.text = "#version 430\nthis does not compile\n" + shadertest::uniqueTag();
    gen->OnCvarChanged(&gen->program);
    // builds counts compile attempts. It must stay put for 49 frames after the edit and rise on
    // the 50th.
    const int buildsBefore = gen->userProgram.builds;
    for (int i = 0; i < 49; ++i)
        frame({gen});
    EXPECT_EQ(gen->userProgram.builds, buildsBefore);
    // Only events logged from here on are searched, so earlier messages cannot satisfy the check.
    const size_t eventsBefore = events.text.size();
    frame({gen});
    EXPECT_EQ(gen->userProgram.builds, buildsBefore + 1);
    const std::string reported = events.text.substr(eventsBefore);
    EXPECT_NE(reported.find("gen: the edited program does not build; the last working one stays"), std::string::npos);

    // Still green, and no further attempt while the text stays as it is.
    for (int i = 0; i < 20; ++i)
        frame({gen});
    // A failed text is not rebuilt while it stays unchanged, and the green from the last working
    // program is still what gets drawn.
    EXPECT_EQ(gen->userProgram.builds, buildsBefore + 1);
    EXPECT_EQ(readBytes(gen->texture)[1], 255);

    // A fixed text takes over after its own delay.
    gen->program.text = constantProgram(0, 0, 1, 1);
    gen->OnCvarChanged(&gen->program);
    for (int i = 0; i < 50; ++i)
        frame({gen});
    const std::vector<uint8_t> pixels = readBytes(gen->texture);
    EXPECT_EQ(pixels[1], 0);
    EXPECT_EQ(pixels[2], 255);
}

TEST_F(TextureComponents, FirstProgramThatFailsWaitsForAnEdit)
{
    // A first program that fails is built once, leaves no program and is not rebuilt in later
    // frames; the job must still pop every group it pushed.
    texgencustomfx* gen = generator("gen", 8, 8, "#version 430\nbroken(\n" + shadertest::uniqueTag());
    for (int i = 0; i < 5; ++i)
        frame({gen});
    EXPECT_EQ(gen->userProgram.builds, 1);
    EXPECT_EQ(gen->userProgram.program, nullptr);
    EXPECT_NE(events.text.find("gen: the program does not build; waiting for an edit"), std::string::npos);
    EXPECT_EQ(debugDepth(), 1); // only the default group
}

TEST_F(TextureComponents, ProcessorsChainThroughExportAndCoverOddSizes)
{
    // red 0.25, green 1: the custom processor's default spreads red over every channel.
    texgencustomfx* gen = generator("gen", 100, 60, constantProgram(0.25f, 1, 0, 1), 1);
    // The generator's type 1 gives a half-float source with red 0.25 and green 1, and the
    // processor must copy that format.
    auto* first = make<texprocesscustomfx>("first");
    link(first->input, gen->output);
    first->OnInputConnected(first->input->id);
    ASSERT_NE(first->texture, nullptr);
    EXPECT_EQ(first->texture->images[0]->width, 100);
    EXPECT_EQ(first->texture->images[0]->type, IMAGE_TYPE_RGBA16F); // inherited
    // While unexported the processor is dependency-only and publishes no record, so a second
    // processor linked to it finds no texture.
    EXPECT_TRUE(first->IsDependencyOnly());

    // Without export the next processor gets nothing.
    auto* second = make<texprocesscustomfx>("second");
    link(second->input, first->output);
    second->OnInputConnected(second->input->id);
    EXPECT_EQ(second->texture, nullptr);
    EXPECT_EQ(project.store.get_by_name("texprocesscustomfx/first/Color"), nullptr);

    first->exportFlag.value[0] = 1.0f;
    first->OnCvarChanged(&first->exportFlag);
    EXPECT_FALSE(first->IsDependencyOnly());
    EXPECT_NE(project.store.get_by_name("texprocesscustomfx/first/Color"), nullptr);
    // After export is turned on, the second processor must be told again that its input connected
    // before it gets a texture.
    second->OnInputConnected(second->input->id);
    ASSERT_NE(second->texture, nullptr);

    frame({gen, first, second});
    const std::vector<float> pixels = readFloats(second->texture);
    // The last column and row are written too (the groups round up).
    for (const auto& [x, y] : {std::pair{0, 0}, {99, 59}, {96, 0}, {0, 56}, {99, 30}}) {
        // The probes include the last column and row and texels at x 96 and y 56 near the right
        // and bottom edges of 100 x 60, where a dispatch that stops short would leave zeros.
        const float* p = pixels.data() + 4 * (y * 100 + x);
        EXPECT_NEAR(p[0], 0.25f, 1e-3f) << x << "," << y;
        EXPECT_NEAR(p[1], 0.25f, 1e-3f) << x << "," << y;
    }

    // Export off again: the record goes and the pin empties.
    first->exportFlag.value[0] = 0.0f;
    // Turning export off removes the record and clears the pin's payload.
    first->OnCvarChanged(&first->exportFlag);
    EXPECT_EQ(project.store.get_by_name("texprocesscustomfx/first/Color"), nullptr);
    EXPECT_EQ(first->output->payload, nullptr);
    EXPECT_EQ(debugDepth(), 1); // only the default group
}

TEST_F(TextureComponents, ProcessorTypeOverridesRemakeTheOutputAndItsProgram)
{
    // The source is red 0.5 in a half-float texture.
    texgencustomfx* gen = generator("gen", 16, 8, constantProgram(0.5f, 0, 0, 1), 1);
    auto* processor = make<texprocesscustomfx>("proc");
    link(processor->input, gen->output);
    processor->Init();
    struct Case {
        float type;
        ImageType format;
        float expectedRed; // what an 8-bit or half target holds of 0.5
    };
    // Type 0 keeps the source's RGBA16F; 1 picks RGBA8, 3 R8 and 4 R16F. An 8-bit target stores
    // 0.5 as 128 (127.5 rounded), read back as 128/255 ≈ 0.502, while half float holds 0.5
    // exactly. The last case returns to 0 to check that the inherited format comes back.
    const Case cases[] = {
        {0, IMAGE_TYPE_RGBA16F, 0.5f},
        {3, IMAGE_TYPE_R8, 128.0f / 255.0f},
        {1, IMAGE_TYPE_RGBA8, 128.0f / 255.0f},
        {4, IMAGE_TYPE_R16F, 0.5f},
        {0, IMAGE_TYPE_RGBA16F, 0.5f},
    };
    for (const Case& c : cases) {
        processor->type.value[0] = c.type;
        processor->OnCvarChanged(&processor->type);
        ASSERT_NE(processor->texture, nullptr);
        EXPECT_EQ(processor->texture->images[0]->type, c.format) << c.type;
        frame({gen, processor});
        // Each type change must leave a built program, so the frame actually writes into the new
        // texture.
        ASSERT_NE(processor->userProgram.program, nullptr) << c.type;
        EXPECT_NEAR(readFloats(processor->texture)[0], c.expectedRed, 1e-3f) << c.type;
    }

    // Unlinked: output and record released, the debug groups stay balanced.
    processor->input->links.clear();
    // Once the link is gone, the output texture and its record are released, and a frame without a
    // source must leave the debug groups balanced.
    processor->OnInputDisconnected(processor->input->id);
    EXPECT_EQ(processor->texture, nullptr);
    EXPECT_EQ(processor->output->payload, nullptr);
    frame({processor});
    EXPECT_EQ(debugDepth(), 1); // only the default group
}

TEST_F(TextureComponents, MergeCombinesTwoSourcesByOperation)
{
    // Sources a = (0.25, 0.5, 0.125) and b = (0.5, 0.5, 0.5), both half float, so the expected
    // results below are exact in that format.
    texgencustomfx* a = generator("a", 20, 12, constantProgram(0.25f, 0.5f, 0.125f, 1), 1);
    texgencustomfx* b = generator("b", 20, 12, constantProgram(0.5f, 0.5f, 0.5f, 1), 1);
    auto* merge = make<texprocessmergefx>("merge");
    link(merge->input1, a->output);
    link(merge->input2, b->output);
    merge->Init();
    ASSERT_NE(merge->texture, nullptr);
    // The sources are drawn once, and each merge frame below rereads the same textures.
    frame({a, b});

    struct Case {
        float operation, factor1, factor2;
        float expected[3];
    };
    // Add weights each source: with factors 0.5 and 1, red is 0.5·0.25 + 1·0.5 = 0.625. Multiply
    // gives red 0.25·0.5 = 0.125. Replace with factor 1 on source 1 yields source 1 alone; with 0
    // and 0.5 it yields 0.5·b = 0.25 in every channel.
    const Case cases[] = {
        {1, 1, 1, {0.75f, 1.0f, 0.625f}},          // Add
        {1, 0.5f, 1, {0.625f, 0.75f, 0.5625f}},    // Add with a weight
        {2, 1, 1, {0.125f, 0.25f, 0.0625f}},       // Multiply
        {0, 1, 1, {0.25f, 0.5f, 0.125f}},          // Replace: all of source 1
        {0, 0, 0.5f, {0.25f, 0.25f, 0.25f}},       // Replace: all of source 2, weighted
    };
    for (const Case& c : cases) {
        merge->operation.value[0] = c.operation;
        merge->source1Factor.value[0] = c.factor1;
        merge->source2Factor.value[0] = c.factor2;
        frame({merge});
        const std::vector<float> pixels = readFloats(merge->texture);
        // The first and last texel catch a dispatch that misses the start or the end of the
        // texture.
        for (size_t at : {size_t(0), pixels.size() - 4}) // first and last texel
            for (int ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(pixels[at + size_t(ch)], c.expected[ch], 1e-3f)
                    << "operation " << c.operation << " channel " << ch;
    }
}

TEST_F(TextureComponents, MergeWithItsOutputAsSecondSourceAccumulates)
{
    texgencustomfx* a = generator("a", 8, 8, constantProgram(0.125f, 0, 0, 1), 1);
    auto* merge = make<texprocessmergefx>("merge");
    link(merge->input1, a->output);
    merge->Init();
    merge->operation.value[0] = 1;
    // With the output as second source and Add, each frame adds 0.125 to what the last one left,
    // starting from an empty output: 0.125, 0.25, then 0.375 after three frames.
    merge->useOutputAsSource2.value[0] = 1;
    frame({a});
    for (int i = 0; i < 3; ++i)
        frame({merge});
    EXPECT_NEAR(readFloats(merge->texture)[0], 0.375f, 1e-3f);

    // Without that flag and without a second link the job stops.
    merge->useOutputAsSource2.value[0] = 0;
    // With neither the flag nor a second link there is no second source, so the frame dispatches
    // nothing and 0.375 stays.
    frame({merge});
    EXPECT_NEAR(readFloats(merge->texture)[0], 0.375f, 1e-3f);
    EXPECT_EQ(debugDepth(), 1); // only the default group
}

TEST_F(TextureComponents, BrokenMergeFileIsKeptForHotReloadAndNothingIsDispatched)
{
    texgencustomfx* a = generator("a", 8, 8, constantProgram(0.25f, 0, 0, 1), 1);
    frame({a});
    // The merge program from a scratch asset folder whose copy of the file does not compile.
    const std::string good = testutil::readFile(kAssets + "shaders/texture_processing/texproc_merge.comp");
    // A broken copy goes under the same relative path, and dir then becomes the base path so the
    // merge loads that copy.
    write("shaders/texture_processing/texproc_merge.comp", "#version 430\nnot glsl\n" + shadertest::uniqueTag());
    dataSetBasePath(dir.str());
    auto* merge = make<texprocessmergefx>("merge");
    link(merge->input1, a->output);
    merge->useOutputAsSource2.value[0] = 1;
    merge->operation.value[0] = 1;
    merge->Init();
    for (int i = 0; i < 3; ++i)
        frame({merge});
    // The failed program still exists, with nonzero errors, so a reload can repair it in place. It
    // is built once rather than every frame, and red 0 shows that nothing was dispatched.
    ASSERT_NE(merge->userProgram.program, nullptr);
    EXPECT_NE(merge->userProgram.program->errors, 0u);
    EXPECT_EQ(merge->userProgram.builds, 1);
    EXPECT_NE(events.text.find("merge: the program does not build; it reloads when its file is fixed"),
              std::string::npos);
    EXPECT_NEAR(readFloats(merge->texture)[0], 0.0f, 1e-6f);

    // Fixed on disk: the reload repairs the same program and the next frame merges.
    write("shaders/texture_processing/texproc_merge.comp", good + shadertest::uniqueTag());
    // shaderReloadProgram rebuilds the same program from the fixed file. One Add frame of 0.25
    // onto the still-empty output gives 0.25.
    ASSERT_TRUE(shaderReloadProgram(merge->userProgram.program));
    frame({merge});
    EXPECT_NEAR(readFloats(merge->texture)[0], 0.25f, 1e-3f);
}

TEST_F(TextureComponents, KinectPublishesTwoRecordsAndEmptyPins)
{
    // Creation alone must publish a Color record as RGBA8 and a Depth record as R32F, while both
    // output pins stay empty and Execute adds no function items.
    auto* kinect = make<texgenkinectfx>("cam");
    auto* color = resourceCast<FileResource>(project.store.get_by_name("texgenkinectfx/cam/Color"),
                                             ResourceType::Texture);
    auto* depth = resourceCast<FileResource>(project.store.get_by_name("texgenkinectfx/cam/Depth"),
                                             ResourceType::Texture);
    ASSERT_NE(color, nullptr);
    ASSERT_NE(depth, nullptr);
    EXPECT_EQ(color->GetTexture()->images[0]->type, IMAGE_TYPE_RGBA8);
    EXPECT_EQ(depth->GetTexture()->images[0]->type, IMAGE_TYPE_R32F);
    EXPECT_EQ(kinect->colorOutput->payload, nullptr);
    EXPECT_EQ(kinect->depthOutput->payload, nullptr);
    RenderItemBuilder builder;
    kinect->Execute(builder, Timestep{});
    EXPECT_TRUE(builder.functionItems.empty());

    // Deleting the component takes its records out of the store.
    project.components.pop_back();
    // Taken out of the project list first, so TearDown does not delete it a second time.
    delete kinect;
    EXPECT_EQ(project.store.get_by_name("texgenkinectfx/cam/Color"), nullptr);
    EXPECT_EQ(project.store.get_by_name("texgenkinectfx/cam/Depth"), nullptr);
}

TEST(TextureComponentsTransform, GeneratorBlockMapsTheUnitQuadOntoTheTarget)
{
    // The model matrix and camera position must be identity and origin; only the projection moves
    // the quad.
    const TransformParams params = texgenTransformParams();
    // Row-major: corner (x, y) of the quad lands at (2x, -2y) in clip space.
    const float* p = params.projection.m;
    // With row-major m applied to (x, y, 0, 1), clip x comes from row 0, y from row 1 and w from
    // row 3, with the z terms left out. Corner (0.5, −0.5) lands at (1, 1), so the quad fills the
    // target with y flipped.
    for (const auto& [x, y] : {std::pair{-0.5f, -0.5f}, {0.5f, 0.5f}, {0.5f, -0.5f}}) {
        EXPECT_FLOAT_EQ(p[0] * x + p[1] * y + p[3], 2 * x);
        EXPECT_FLOAT_EQ(p[4] * x + p[5] * y + p[7], -2 * y);
        EXPECT_FLOAT_EQ(p[12] * x + p[13] * y + p[15], 1.0f);
    }
    EXPECT_EQ(params.model.m[0], 1.0f);
    EXPECT_EQ(params.cameraPosition[0], 0.0f);
}

} // namespace
