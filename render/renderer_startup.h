// The renderer's start-up, above the pieces it sets up: the shared shader inputs, the environment maps' resource
// loader and the built-in materials.
#pragma once

// Seamless cube filtering, the environment-map loader, the shared textures, then the built-in root materials.
// Later calls create only what is missing.
void rendererInitGlobalInputs();
