/*
 * Runs the engine's per-frame cycle: each pass makes the window's context current, runs the queued
 * GL work and the frame callback, then draws either the editor UI or the first image resource of
 * the current project. After that it swaps buffers, polls events and advances the GPU timer and
 * constant-buffer rings. engine_frame_time picks the frame's time from the play clock or the
 * sequencer. engine_on_frame renders the layers and times that work in the "frame" timer node. The
 * blit path keeps one read framebuffer for the whole run.
 */
#include "app/frame_loop.h"

#include "app/data_files.h"
#include "app/engine_display.h"
#include "app/log.h"
#include "app/timing.h"
#include "editor/ui.h"
#include "jni/engine/grd_buffer.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_state.h"
#include "jni/engine/grd_texture.h"
#include "project/project.h"
#include "project/resources.h"
#include "project/sequencer.h"
#include "render/layer_compositor.h"

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_opengl3.h>
#include <glbinding/gl/gl.h>
#include <imgui.h>

#include <chrono>

using namespace gl;

namespace {

// Taken during static initialisation, as close to the process start as the program gets.
const std::chrono::steady_clock::time_point processStart = std::chrono::steady_clock::now();
// Set on the first swap, so the start-up time since processStart is logged once per process.
bool firstPictureLogged = false;

// Held in timerReading() seconds; starting at 0, the first enabled frame checks at once whenever
// the clock reads above 0.01.
double lastHotReloadCheck = 0.0;
GLuint blitSourceFramebuffer = 0; // "targetBlitSrc", made on first use and kept for the run

// ImGui draws into the window's whole framebuffer. NoRendererClear keeps the backend from clearing
// the main viewport first.
void renderEditor(GLFWwindow* window)
{
    ui_render();
#ifdef IMGUI_HAS_VIEWPORT
    ImGui::GetMainViewport()->Flags |= ImGuiViewportFlags_NoRendererClear;
#endif
    ImGui::Render();
    glfwMakeContextCurrent(window);
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(window, &width, &height);
    glViewport(0, 0, width, height);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
#ifdef IMGUI_HAS_VIEWPORT
    if (ImGui::GetIO().ConfigFlags & ImGuiConfigFlags_ViewportsEnable) {
        ImGui::UpdatePlatformWindows();
        ImGui::RenderPlatformWindowsDefault();
        // Drawing the extra platform windows makes their contexts current, so the main window's is
        // restored before anything else draws or swaps.
        glfwMakeContextCurrent(window);
    }
#endif
}

} // namespace

// Returns at once without a window. Otherwise it repeats iterations until one returns false, then
// logs how many returned true.
void engine_main_loop()
{
    if (!engineDisplay.window) {
        LOG_ERROR("No window to run the frame loop in");
        return;
    }
    glfwMakeContextCurrent(engineDisplay.window);
    int frames = 0;
    while (engine_loop_iteration())
        ++frames;
    LOG_INFO("Frame loop ended after %d frames", frames);
}

// Returns false once the window is to close. The queue and onFrame have already run this pass, so
// the rings are still advanced before returning.
bool engine_loop_iteration()
{
    GLFWwindow* window = engineDisplay.window;
    glfwMakeContextCurrent(window);
    aglProcessQueue();
    if (engineDisplay.onFrame)
        engineDisplay.onFrame();

    // Routes the engine's own close request into GLFW's flag, so both kinds of close leave through
    // the same branch below.
    if (engine_close_requested())
        glfwSetWindowShouldClose(window, GLFW_TRUE);
    if (glfwWindowShouldClose(window)) {
        engineDisplay.quit = true;
        engine_advance_frame_rings();
        return false;
    }

    {
        // pushLevel is false, so scopes timed inside keep the same depth as this one.
        ScopedGpuTimer timer("UI Rendering", false);
        if (engineEditorMode())
            renderEditor(window);
        else
            engine_output_current_image();
    }

    glfwMakeContextCurrent(window);
    // Discards any pending GL error flag, so checks made after the swap see only errors raised
    // later.
    glGetError();
    glfwSwapBuffers(window);
    glGetError();
    if (!firstPictureLogged) {
        firstPictureLogged = true;
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - processStart;
        LOG_INFO("First picture after %.2f s", elapsed.count());
    }
    // Polled after the swap; the next iteration's onFrame sees these events.
    engine_poll_events();
    engine_advance_frame_rings();
    return true;
}

// Seconds since the play clock started, unless the sequencer exports its time. Then it is the
// music position, or currentFrame / 100: frame 250 gives 2.5 s.
float engine_frame_time()
{
    float t = timerGetTime(1.0f);
    if (sequencer && sequencer->exportTimeToGlobal) {
        if (syncToAudio)
            t = static_cast<float>(SequencerManager::GetMusicPosition());
        else
            t = static_cast<float>(sequencer->currentFrame) / 100.0f;
    }
    return t;
}

// The "frame" node is created on the first frame. If creation fails the frame still renders, only
// untimed.
void engine_on_frame()
{
    const float t = engine_frame_time();

    timerCreateNodeTable();
    TimerNode* node = timerFindNode();
    if (!node)
        node = timerCreateNode();
    if (node)
        node->start = timerReading();

    fx_layers_render(t);

    if (hotReloadEnabled) {
        const double now = timerReading();
        // Reloads at most once per 10 ms. The time is read again after resUpdateAll, so the next
        // interval starts after the reload has finished.
        if (now - lastHotReloadCheck > 0.01) {
            resUpdateAll();
            lastHotReloadCheck = timerReading();
        }
    }

    if (node)
        timernodeAddValue(node, static_cast<float>(timerReading() - node->start));
}

// The texture is attached anew on each call, so any texture can be shown. The target is cleared to
// opaque black first, so what the image does not cover stays black.
void engine_blit_output(GLuint texture, int width, int height, GLuint drawFramebuffer)
{
    if (!blitSourceFramebuffer) {
        glCreateFramebuffers(1, &blitSourceFramebuffer);
        glObjectLabel(GL_FRAMEBUFFER, blitSourceFramebuffer, -1, "targetBlitSrc");
    }
    glNamedFramebufferTexture(blitSourceFramebuffer, GL_COLOR_ATTACHMENT0, texture, 0);
    glNamedFramebufferReadBuffer(blitSourceFramebuffer, GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, blitSourceFramebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, drawFramebuffer);
    glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
    // Unscaled into the lower-left corner; what lies beyond the target is cut off.
    glBlitFramebuffer(0, 0, width, height, 0, 0, width, height, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    // Restores the default framebuffer for both reading and drawing.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
}

// Does nothing when any link is missing: no resources, no image resource, a first entry that is
// not an ImageResource, or a texture without a GL id or first image. The size comes from
// images[0].
void engine_output_current_image()
{
    if (!currentResources)
        return;
    const std::vector<Resource*> images = currentResources->get_by_type(ResourceType::Image);
    if (images.empty())
        return;
    const auto* image = dynamic_cast<const ImageResource*>(images.front());
    const Texture* texture = image ? image->texture : nullptr;
    if (!texture || !texture->glId || texture->imageCount == 0 || !texture->images[0])
        return;
    engine_blit_output(texture->glId, texture->images[0]->width, texture->images[0]->height, 0);
}

// Both exits of engine_loop_iteration call this, so each pass advances the GPU timer slot and the
// constant-buffer ring exactly once.
void engine_advance_frame_rings()
{
    timerGpuAdvanceFrame();
    constBufferRingAdvance();
}
