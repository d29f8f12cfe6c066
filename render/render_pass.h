// The pass kinds and the draw of an item in one pass: what the entities need of the render graph, without the
// graph itself.
#pragma once

#include "app/math_types.h"
#include "project/timestep.h"

#include <functional>

class Camera;

namespace Renderer {

// Pass kinds; the numbers are handed to callbacks and stored nowhere else.
enum Pass : int {
    PASS_DEFERRED = 0,
    PASS_SHADOWMAP = 1,
    PASS_ALPHA = 2,
    PASS_GEOMETRY = 3,
    PASS_GEOMETRY_PARTITION = 4,
    PASS_RAYTRACE = 5,
    PASS_VOXELIZATION = 6,
    PASS_VOXEL_LIGHTING = 7,
    PASS_VOLUMETRIC_FOG = 8,
    PASS_LIGHTING = 9,
    PASS_COMPOSITE = 10,
    PASS_VOXELIZATION_DEBUG = 11,
    PASS_RENDER_BEGIN = 12,
    PASS_RENDER_END = 13,
    PASS_SCENE_HIERARCHY = 14,
    PASS_RENDER_WIREFRAME = 15,
    PASS_FUNCTION = 16,
};
constexpr int kPassCount = 17;

} // namespace Renderer

// Draws the item in one pass: the pass camera (a Light in shadow passes), the item's model matrix after the
// scene hierarchy.
using RenderItemCallback = std::function<void(Camera*, const Matrix*, Renderer::Pass, Timestep)>;
