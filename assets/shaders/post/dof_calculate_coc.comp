#version 430
// Circle of confusion of every pixel from the scene depth, smoothed along x: the first step of the separable
// Gaussian (vKernelRadius texels to each side, weight exp(-i^2 * vBlurFalloff); the vertical step follows in
// blur_gaussian.comp). Each tap computes the COC of its depth texel itself instead of reading it from a COC image
// written by a pass of its own, rounded as that r16f image would have held it. A radius below half a texel only
// computes the COC. Each invocation takes kStrip pixels side by side, which share all but two texels per tap
// step: texel reads are what this pass costs.

layout(local_size_x = 16, local_size_y = 16) in;

#include <shaders/post/dof_common.glsl>

uniform sampler2D s_sourceDepth;
writeonly uniform image2D outCOC; // r16f
uniform float vBlurFalloff;       // 1 / (2 s^2)
uniform float vKernelRadius;      // texels

const int kStrip = 8; // pixels along x per invocation (kDofStrip on the host)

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

void store(ivec2 first, vec4 lo, vec4 hi)
{
    for (int j = 0; j < 4; ++j) {
        if (!dofOutside(first + ivec2(j, 0))) // the last strips and groups are partial
            imageStore(outCOC, first + ivec2(j, 0), vec4(lo[j]));
        if (!dofOutside(first + ivec2(j + 4, 0)))
            imageStore(outCOC, first + ivec2(j + 4, 0), vec4(hi[j]));
    }
}

void main()
{
    ivec2 first = ivec2(gl_GlobalInvocationID.xy) * ivec2(kStrip, 1);
    if (dofOutside(first))
        return;
    ivec2 depthSize = textureSize(s_sourceDepth, 0);
    vec4 lo, hi; // pixels 0-3 and 4-7 of the strip
    for (int j = 0; j < 4; ++j) {
        lo[j] = cocAt(first + ivec2(j, 0), depthSize);
        hi[j] = cocAt(first + ivec2(j + 4, 0), depthSize);
    }
    if (vKernelRadius < 0.5 || vBlurFalloff <= 0.0) {
        store(first, lo, hi);
        return;
    }
    // Pixel j sums (COC[j + i] + COC[j - i]) * w(i) over i; ahead holds COC[i .. i + 7], behind COC[-i .. 7 - i]
    // (counted from the first pixel), each step reads one texel into each.
    int radius = int(ceil(vKernelRadius));
    vec4 sumLo = lo, sumHi = hi, aheadLo = lo, aheadHi = hi, behindLo = lo, behindHi = hi;
    float weightSum = 1.0;
    for (int i = 1; i <= radius; ++i) {
        float w = exp(-float(i * i) * vBlurFalloff);
        aheadLo = vec4(aheadLo.yzw, aheadHi.x);
        aheadHi = vec4(aheadHi.yzw, cocAt(first + ivec2(kStrip - 1 + i, 0), depthSize));
        behindHi = vec4(behindLo.w, behindHi.xyz);
        behindLo = vec4(cocAt(first - ivec2(i, 0), depthSize), behindLo.xyz);
        sumLo += (aheadLo + behindLo) * w;
        sumHi += (aheadHi + behindHi) * w;
        weightSum += 2.0 * w;
    }
    store(first, sumLo / weightSum, sumHi / weightSum);
}
