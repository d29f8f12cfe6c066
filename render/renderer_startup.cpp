#include "render/renderer_startup.h"

#include "jni/engine/grd_state.h"
#include "render/environment_map.h"
#include "render/materials.h"
#include "render/shader_inputs.h"

#include <glbinding/gl/gl.h>

using namespace gl;

void rendererInitGlobalInputs()
{
    aglAssertMainThread();
    glEnable(GL_TEXTURE_CUBE_MAP_SEAMLESS);
    // Set up before any project loads, so its environment maps come in as filtered cubes.
    envmapInstallResourceLoader();

    rendererCreateGlobalTextures();

    // Materials exist before any component is created.
    MaterialManager::registerBuiltinRoots();
}
