// What one component's Deferred pass draws, read back: the component's Render runs as the render graph's Deferred
// entry (so under the render state and into the target that pass gives it) into a cleared 64 x 64 target, seen
// from z = -5 along +z, and the albedo target's alpha (1 where a surface was drawn) comes back. Needs a current GL
// context with clip depth 0 .. 1.
#pragma once

#include "deferred_scene_util.h"
#include "jni/engine/grd_framebuffer.h"
#include "jni/engine/grd_image.h"
#include "jni/engine/grd_texture.h"
#include "render/entities.h"
#include "render/render_graph.h"

#include <glbinding/gl/gl.h>

#include <functional>
#include <vector>

namespace passreadback {

constexpr int kSize = 64;

inline Framebuffer*& readbackTarget()
{
    static Framebuffer* target = nullptr;
    return target;
}

// `draw` runs the component's Render for Renderer::PASS_DEFERRED with the entry's camera and an identity model.
inline std::vector<float> deferredAlpha(const std::function<void(Camera*, const Matrix*)>& draw)
{
    using namespace gl;
    Camera camera;
    deferredscene::placeCamera(camera, {0, 0, -5}, {0, 0, 0}, 1.0f);
    Texture* color = txtCreate(TEXTURE_TYPE_2D, kSize, kSize, IMAGE_TYPE_RGBA32F);
    Texture* depth = txtCreate(TEXTURE_TYPE_2D, kSize, kSize, IMAGE_TYPE_DEPTH32F);
    Framebuffer* target = fbCreate("pass readback");
    fbAttach(target, FB_ATTACHMENT_COLOR0, color);
    fbAttach(target, FB_ATTACHMENT_DEPTH, depth);
    fbPush();
    setcurrent(target);
    const float clear[4] = {0, 0, 0, 0}, far = 1.0f;
    glClearBufferfv(GL_COLOR, 0, clear);
    glClearBufferfv(GL_DEPTH, 0, &far);
    fbPop();

    const RenderGraphHooks savedHooks = renderGraphHooks;
    readbackTarget() = target;
    renderGraphHooks.deferredTarget = [](int index) { return index == 0 ? readbackTarget() : nullptr; };
    RenderItem item([&draw](Camera* c, const Matrix* model, Renderer::Pass, Timestep) { draw(c, model); }, nullptr,
                    Matrix());
    RenderPassItem entry;
    entry.item = &item;
    entry.pass = Renderer::PASS_DEFERRED;
    entry.camera = &camera;
    entry.view = camera.view;
    entry.projection = camera.projection;
    std::vector<RenderPassItem> passes = {entry};
    Renderer::ExecutePassList(passes, Timestep{});
    renderGraphHooks = savedHooks;
    readbackTarget() = nullptr;

    std::vector<float> rgba(size_t(kSize) * kSize * 4);
    glGetTextureImage(color->glId, 0, GL_RGBA, GL_FLOAT, GLsizei(rgba.size() * 4), rgba.data());
    fbDestroy(target);
    txtDestroy(color);
    txtDestroy(depth);
    std::vector<float> alpha(size_t(kSize) * kSize);
    for (size_t i = 0; i < alpha.size(); ++i)
        alpha[i] = rgba[4 * i + 3];
    return alpha;
}

// Alpha at pixel (x, y) of deferredAlpha's target.
inline float alphaAt(const std::vector<float>& alpha, int x, int y) { return alpha[size_t(y) * kSize + x]; }

// The x of a point at depth 0 and height 0 as the columns of the target see it: kSize / 2 +- the offset's pixels
// (which side is the projection's business, so both are given).
inline int columnOf(float x, bool mirrored)
{
    const float halfWidth = 5.0f * 0.57735027f; // tan(30 degrees) at 5 units: the camera's 60-degree view
    const float pixels = x / halfWidth * (kSize / 2);
    return int(float(kSize / 2) + (mirrored ? -pixels : pixels));
}

} // namespace passreadback
