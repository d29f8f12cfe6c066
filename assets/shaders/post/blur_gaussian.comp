#version 430
// One step of a separable Gaussian blur of a one-channel image: along vBlurDirection (one texel in x or in y),
// vKernelRadius texels to each side, weight exp(-i^2 * vBlurFalloff). A radius below half a texel copies.
// PIXEL_FORMAT is the output's image format. Each invocation takes kStrip pixels one after another along the
// direction, side by side in two vec4: they share all but two texels per tap step, and texel reads are what the pass
// costs. A dispatch covers 16 x 16 invocations, kStrip times as many pixels along the direction.

#ifndef PIXEL_FORMAT
#define PIXEL_FORMAT r16f
#endif

layout(local_size_x = 16, local_size_y = 16) in;

uniform sampler2D s_source;
layout(PIXEL_FORMAT) writeonly uniform image2D outImage;
uniform vec2 vResolution;    // size of the area written
uniform vec2 vResolutionInv;
uniform vec2 vBlurDirection; // (1 / w, 0) or (0, 1 / h)
uniform float vBlurFalloff;  // 1 / (2 s^2)
uniform float vKernelRadius; // texels

const int kStrip = 8; // pixels along the direction per invocation (kDofStrip on the host)

float fetch(ivec2 q)
{
    return texelFetch(s_source, clamp(q, ivec2(0), ivec2(vResolution) - 1), 0).r;
}

bool outside(ivec2 p)
{
    return any(greaterThanEqual(p, ivec2(vResolution)));
}

void main()
{
    ivec2 step = ivec2(round(vBlurDirection * vResolution));
    ivec2 first = ivec2(gl_GlobalInvocationID.xy) * (ivec2(1) + (kStrip - 1) * abs(step));
    if (outside(first))
        return;
    vec4 lo, hi; // pixels 0-3 and 4-7 of the strip
    for (int j = 0; j < 4; ++j) {
        lo[j] = fetch(first + step * j);
        hi[j] = fetch(first + step * (j + 4));
    }
    if (vKernelRadius >= 0.5 && vBlurFalloff > 0.0) {
        // Pixel j sums (T[j + i] + T[j - i]) * w(i) over i; ahead holds T[i .. i + 7], behind T[-i .. 7 - i]
        // (counted from the first pixel), each step reads one texel into each.
        vec4 sumLo = lo, sumHi = hi, aheadLo = lo, aheadHi = hi, behindLo = lo, behindHi = hi;
        int radius = int(ceil(vKernelRadius));
        float weightSum = 1.0;
        for (int i = 1; i <= radius; ++i) {
            float w = exp(-float(i * i) * vBlurFalloff);
            aheadLo = vec4(aheadLo.yzw, aheadHi.x);
            aheadHi = vec4(aheadHi.yzw, fetch(first + step * (kStrip - 1 + i)));
            behindHi = vec4(behindLo.w, behindHi.xyz);
            behindLo = vec4(fetch(first - step * i), behindLo.xyz);
            sumLo += (aheadLo + behindLo) * w;
            sumHi += (aheadHi + behindHi) * w;
            weightSum += 2.0 * w;
        }
        lo = sumLo / weightSum;
        hi = sumHi / weightSum;
    }
    for (int j = 0; j < 4; ++j) {
        if (!outside(first + step * j)) // the last strips and groups are partial
            imageStore(outImage, first + step * j, vec4(lo[j]));
        if (!outside(first + step * (j + 4)))
            imageStore(outImage, first + step * (j + 4), vec4(hi[j]));
    }
}
