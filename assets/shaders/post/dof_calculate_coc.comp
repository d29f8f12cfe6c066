#version 430
// Circle of confusion of every pixel from the scene depth, smoothed along x: the first step of the separable
// Gaussian (vKernelRadius texels to each side, weight exp(-i^2 * vBlurFalloff); the vertical step follows in
// blur_gaussian.comp). Each tap computes the COC of its depth texel itself instead of reading it from a COC image
// written by a pass of its own, rounded as that r16f image would have held it. A radius below half a texel only
// computes the COC.

layout(local_size_x = 16, local_size_y = 16) in;

#include <shaders/post/dof_common.glsl>

uniform sampler2D s_sourceDepth;
writeonly uniform image2D outCOC; // r16f
uniform float vBlurFalloff;       // 1 / (2 s^2)
uniform float vKernelRadius;      // texels

// A float as an r16f image stores it here: toward zero (what Mesa's llvmpipe does), half subnormals included.
float storedAsHalf(float v)
{
    if (abs(v) < 6.103515625e-5)
        return trunc(v * 16777216.0) / 16777216.0;
    return uintBitsToFloat(floatBitsToUint(v) & 0xFFFFE000u);
}

// COC at q; pixels beyond the border repeat the border's.
float cocAt(ivec2 q, ivec2 depthSize)
{
    float d = texelFetch(s_sourceDepth, min(dofClampPixel(q), depthSize - 1), 0).r;
    return storedAsHalf(dofCocOfDistance(dofViewDistance(d)));
}

void main()
{
    ivec2 p = ivec2(gl_GlobalInvocationID.xy);
    if (dofOutside(p)) // the last groups are partial
        return;
    ivec2 depthSize = textureSize(s_sourceDepth, 0);
    float sum = cocAt(p, depthSize);
    if (vKernelRadius < 0.5 || vBlurFalloff <= 0.0) {
        imageStore(outCOC, p, vec4(sum));
        return;
    }
    int radius = int(ceil(vKernelRadius));
    float weightSum = 1.0;
    for (int i = 1; i <= radius; ++i) {
        float w = exp(-float(i * i) * vBlurFalloff);
        sum += (cocAt(p + ivec2(i, 0), depthSize) + cocAt(p - ivec2(i, 0), depthSize)) * w;
        weightSum += 2.0 * w;
    }
    imageStore(outCOC, p, vec4(sum / weightSum));
}
