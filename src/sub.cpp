// The tone unit, in four sections read top to bottom:
//   1. the formula, as written, with libm's pow and sin;
//   2. the per-instruction-set operations: everything that names an
//      intrinsic, a builtin or a target;
//   3. the vector kernel: the formula for 2, 4 or 8 frames at once, written
//      once over GCC's vector types, with its own power and sine;
//   4. the paths: one entry point per instruction set, the processor's
//      features, and the choice of one path for the run.

#include "sub.h"
#include "sub_test.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------------------
// 1. The formula
// ---------------------------------------------------------------------------

// b^x for the tone's base b, the double nearest e.
static double libm_pow(double x)
{
    return pow(2.718281828459045, x);
}

// One sample of the tone: the sum of the 440 Hz series (fast decay) and the
// 443.75 Hz series (slow decay), balanced by velocity, one tenth of the sum.
// The constants and the order of every operation fix the result to the last
// bit; the build forbids contraction and reassociation for this reason.
double sayhello(double T, double V)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    const double e4 = libm_pow(4.0 * T);

    double s = libm_pow(T * -11.000000000000002 * 0.5) * q * sin(T * 27881.63480060941) / 144.0;
    s = s + A * sin(T * 27646.01535159018) / libm_pow(22.0 * T) / 10.0;
    s = s + B * sin(T * 25093.47132054847) / (libm_pow(5.0 * T) * 513.0);
    s = s + A * sin(T * 24881.413816431163) / libm_pow(20.0 * T) / 9.0;
    s = s + (q + q) * libm_pow(T * -9.0 * 0.5) * sin(T * 22305.30784048753) / 225.0;
    s = s + A * sin(T * 22116.81228127215) / libm_pow(18.0 * T) * 0.125;
    s = s + B * sin(T * 19517.14436042659) / (e4 * 387.0);
    s = s + A * sin(T * 19352.210746113127) / libm_pow(16.0 * T) / 7.0;
    s = s + q * libm_pow(T * -7.0 * 0.5) * sin(T * 16728.98088036565) / 80.99999999999999;
    s = s + A * sin(T * 16587.609210954106) / libm_pow(14.0 * T) / 6.0;
    s = s + B * sin(T * 13940.817400304706) / (libm_pow(3.0 * T) * 261.0);
    s = s + A * sin(T * 13823.00767579509) / libm_pow(12.0 * T) / 5.0;
    s = s + (q + q) * libm_pow(T * -5.0 * 0.5) * sin(T * 11152.653920243763) / 99.0;
    s = s + A * sin(T * 11058.406140636072) / libm_pow(10.0 * T) * 0.25;
    s = s + B * sin(T * 8364.490440182824) / (libm_pow(2.0 * T) * 135.0);
    s = s + A * sin(T * 8293.804605477053) / libm_pow(8.0 * T) / 3.0;
    s = s + q * libm_pow(T * -3.0 * 0.5) * sin(T * 5576.326960121882) / 18.0;
    s = s + A * sin(T * 5529.203070318036) / libm_pow(6.0 * T) * 0.5;
    s = s + B * sin(T * 2788.163480060941) / (libm_pow(T) * 9.0);
    s = s + sin(T * 2764.601535159018) * A / e4;
    return s / 10.0;
}

// The literal formula over a run of frames.
static void literal_frames(const double *T, int n, double V, double *out)
{
    for (int j = 0; j < n; j++)
        out[j] = sayhello(T[j], V);
}

// The mix of a run of tone values into a buffer, a sample at a time.
static void literal_mix(float *buf, const double *s, int n, double level, double voices)
{
    for (int j = 0; j < n; j++)
        buf[j] = mix_sample(buf[j], level, s[j], voices);
}

#if defined(__x86_64__) || defined(__aarch64__)

// The vector kernel's functions run only inlined into the per-instruction-set
// entry points, where the vector types have their native ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

// ---------------------------------------------------------------------------
// 2. Per-instruction-set operations
// ---------------------------------------------------------------------------
// Each instruction set supplies a multiply-add (also one with a constant
// addend), a lane minimum and maximum, whether the sine takes the short
// chain, the attribute its entry points are built with, and whether this
// processor runs it. Nothing below this section names an intrinsic or a
// target.

typedef double vec2 __attribute__((vector_size(16)));

// Whether the polynomials (the sine's and the power's) take the shorter
// chain of dependent operations: where multiply_add on vec is not fused (each
// step of a polynomial is then two dependent operations), or where the cores
// wait on dependent steps (in-order, or out-of-order with a window too small
// for the chains).
template <typename vec> constexpr bool short_chains = false;

// Whether multiply_add on vec rounds once: the sine's reduction then needs
// fewer parts of pi, as a fused product is exact inside the operation.
template <typename vec> constexpr bool fused_multiply_add = true;

// Whether the tone's terms are added in two chains, each half of the terms in
// the formula's order and the two sums added last, in place of one chain of
// all 20: where the cores issue in order and wait on every dependent
// multiply-add, or where a step is so short that the chain's latency shows
// at the end of every 64-frame run (AVX-512's eight steps).
template <typename vec> constexpr bool split_sum = false;

// Whether the weights are divided out a vector of terms at a time, in place
// of one term at a time: not where the entry points allocate registers over
// the whole function as one region, as the vectors before the loop change
// the allocation within it (on NEON 2% more cycles in the A53 model).
template <typename vec> constexpr bool vector_weights = true;

// Whether the sine loop takes a batch stage by stage across its chains (a
// step of every chain, then a fence, then the next step), in place of chain
// by chain: where the cores issue and retire in order, so that each stage's
// operations meet them grouped by kind.
template <typename vec> constexpr bool staged_sines = false;

// Whether the sines of harmonics 2 to 10 come from their series' fundamental,
// in place of a reduction and a polynomial each: sin nx and cos nx by the
// recurrence y(n+1) = 2 cos x y(n) - y(n-1), then each moved to the
// harmonic's own rounded argument. Under half the sines' multiplications, for
// a few ulps on each harmonic's sine (the tone still within 1e-15 of the
// formula): only where multiply-adds are fused, as the move needs one
// difference rounded once; on AVX-512 alone, so that every other path keeps
// its bits. The in-order cores of NEON would wait on the recurrence's chains.
template <typename vec> constexpr bool harmonic_sines = false;

#if defined(__x86_64__)

#include <immintrin.h>

typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

#define TARGET_SSE2
#define TARGET_AVX2 __attribute__((target("avx2,fma")))
#define TARGET_AVX512 __attribute__((target("avx512f")))

// a * b + c: SSE2 has no fused form and rounds twice, which no step that must
// be exact relies on (the reductions split their constants so that the
// products are exact). Not always_inline: a function template can inline
// these only once it sits inside a function built for the same target.
inline vec2 multiply_add(vec2 a, vec2 b, vec2 c)
{
    return a * b + c;
}

template <> constexpr bool short_chains<vec2> = true;
template <> constexpr bool fused_multiply_add<vec2> = false;
template <> constexpr bool split_sum<vec8> = true;
template <> constexpr bool harmonic_sines<vec8> = true;

// Nothing on x86-64: its out-of-order cores find their own order.
inline void schedule_fence() {}

// a * b + c, rounded once.
TARGET_AVX2 inline vec4 multiply_add(vec4 a, vec4 b, vec4 c)
{
    return _mm256_fmadd_pd(a, b, c);
}

// a * b + c, rounded once.
TARGET_AVX512 inline vec8 multiply_add(vec8 a, vec8 b, vec8 c)
{
    return _mm512_fmadd_pd(a, b, c);
}

// The smaller and the larger of a and b in every lane, for clamping to a
// constant a: a NaN in b comes out. The compiler's builtins, as the
// intrinsics' portable equivalents would not compile to one instruction.
inline vec2 lanes_min(vec2 a, vec2 b)
{
    return __builtin_ia32_minpd(a, b);
}

// The larger of a and b in every lane (as lanes_min).
inline vec2 lanes_max(vec2 a, vec2 b)
{
    return __builtin_ia32_maxpd(a, b);
}

// The smaller of a and b in every lane (as for vec2).
TARGET_AVX2 inline vec4 lanes_min(vec4 a, vec4 b)
{
    return __builtin_ia32_minpd256(a, b);
}

// The larger of a and b in every lane (as for vec2).
TARGET_AVX2 inline vec4 lanes_max(vec4 a, vec4 b)
{
    return __builtin_ia32_maxpd256(a, b);
}

// The smaller of a and b in every lane: the masked form with every lane
// selected, as the plain intrinsic's undefined pass-through operand draws a
// false warning from GCC 12.
TARGET_AVX512 inline vec8 lanes_min(vec8 a, vec8 b)
{
    return _mm512_mask_min_pd(a, 0xff, a, b);
}

// The larger of a and b in every lane (as lanes_min).
TARGET_AVX512 inline vec8 lanes_max(vec8 a, vec8 b)
{
    return _mm512_mask_max_pd(a, 0xff, a, b);
}

// a * b + c for the constant c, given as the pair {c, c}.
template <typename vec>
__attribute__((always_inline)) inline vec multiply_add_constant(const vec &a, const vec &b,
                                                                const vec2 &c)
{
    return multiply_add(a, b, vec() + c[0]);
}

// True when this processor has AVX2 and FMA.
static bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

// True when this processor has AVX-512F.
static bool has_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

#else

#include <arm_neon.h>

// The NEON entry points allocate registers over the whole function as one
// region, which leaves the loop fewer register copies, and rename registers
// after allocation: the loop's temporaries then stop sharing a few registers,
// which frees the post-allocation scheduler to move independent operations
// apart, the only wait in-order cores cannot hide themselves.
#define TARGET_NEON __attribute__((optimize("rename-registers", "ira-region=one")))

template <> constexpr bool short_chains<vec2> = true;
template <> constexpr bool split_sum<vec2> = true;
template <> constexpr bool staged_sines<vec2> = true;
template <> constexpr bool vector_weights<vec2> = false;

// A point no operation is scheduled across: an empty volatile asm is a barrier
// to both of the compiler's schedulers. The kernel places these between the
// stages of its chains (staged_sines), so that an in-order core meets each
// stage's few kinds of operation together: it writes results back in order,
// so a short operation behind a multiply-add waits for it.
__attribute__((always_inline)) inline void schedule_fence()
{
    asm volatile("");
}

// a * b + c, rounded once.
inline vec2 multiply_add(vec2 a, vec2 b, vec2 c)
{
    return (vec2)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
}

// a * b + c for the constant c, given as the pair {c, c}. The multiply-add
// overwrites its addend, so c is loaded straight into the result's register
// (a load, which leaves the two FP pipes to the arithmetic), not copied there
// from a register that holds it. b among the load's inputs keeps the
// compiler from merging two polynomials' loads of c into one register that
// it would copy again, and from hoisting it out of the loop.
inline vec2 multiply_add_constant(vec2 a, vec2 b, const vec2 &c)
{
    vec2 addend;
    asm("ldr %q0, %1" : "=w"(addend) : "m"(c), "w"(b));
    return multiply_add(a, b, addend);
}

// The smaller and the larger of a and b in every lane, for clamping to a
// constant a: a NaN in either comes out.
inline vec2 lanes_min(vec2 a, vec2 b)
{
    return (vec2)vminq_f64((float64x2_t)a, (float64x2_t)b);
}

// The larger of a and b in every lane (as lanes_min).
inline vec2 lanes_max(vec2 a, vec2 b)
{
    return (vec2)vmaxq_f64((float64x2_t)a, (float64x2_t)b);
}

#endif

// ---------------------------------------------------------------------------
// 3. The vector kernel
// ---------------------------------------------------------------------------
// The formula for W frames at once, with two departures from its order of
// operations, each a change of an ulp or two per term: a division by a
// constant multiplies by its reciprocal, and a growing exponential b^x is
// taken as the power b^-x, by which the term is multiplied. Of the 19 powers
// two are computed per frame, b^-T and b^-T/2; every other is a product of
// these and of their squares. The own power and sine below carry no table
// and no branch, so every age costs the same.

// c[0] + x (c[1] + x (... + x c[n - 1])) in every lane by Horner's scheme,
// for constants c given as pairs {c, c}.
template <int n, typename vec>
__attribute__((always_inline)) inline vec horner(const vec &x, const vec2 *c)
{
    vec p = vec() + c[n - 1][0];
#pragma GCC unroll 16
    for (int i = n - 2; i >= 0; i--)
        p = multiply_add_constant(p, x, c[i]);
    return p;
}

// The tone's base b is the double nearest e, so ln b = 1 + ln_base_lo with
// ln_base_lo = ln(b) - 1 = -5.3182377066058914e-17: x ln b = x + x * ln_base_lo
// in two doubles, the second far below an ulp of the first.
static constexpr double ln_base_lo = -5.318237706605891e-17;
// ln 2 in two parts, the first with its low 12 bits clear so that k * ln2_hi
// is exact for every |k| < 2^12 (and x - k ln2_hi too, unfused); ln2_lo
// carries the next 53 bits.
static constexpr double ln2_hi = 0x1.62e42fefa3000p-1;
static constexpr double ln2_lo = 0x1.3de6af278ece6p-42;
static constexpr double inv_ln2 = 0x1.71547652b82fep0;
// Adding 1.5 * 2^52 rounds a double of magnitude below 2^50 to an integer and
// leaves that integer in the low bits of the sum.
static constexpr double round_shift = 0x1.8p52;
alignas(16) static constexpr vec2 round_shift_pair = {round_shift, round_shift};
// e^r = 1 + r + r^2 / 2 + r^3 h(r) on |r| <= 0.34675 (just over ln 2 / 2), and
// exp_c3..exp_c12 (close to 1 / n!) the Chebyshev fit of h of degree 9: its
// error stays below 3e-19, a few thousandths of an ulp.
// 1/2 + r h(r), h's coefficients exp_c3..exp_c12 in pairs for horner.
alignas(16) static constexpr vec2 exp_poly[11] = {
    {0.5, 0.5},
    {0x1.5555555555557p-3, 0x1.5555555555557p-3},
    {0x1.5555555555556p-5, 0x1.5555555555556p-5},
    {0x1.11111111100cep-7, 0x1.11111111100cep-7},
    {0x1.6c16c16c162ccp-10, 0x1.6c16c16c162ccp-10},
    {0x1.a01a01abef6b4p-13, 0x1.a01a01abef6b4p-13},
    {0x1.a01a01a6dcc7ep-16, 0x1.a01a01a6dcc7ep-16},
    {0x1.71de021a0ba98p-19, 0x1.71de021a0ba98p-19},
    {0x1.27e4db56f84b0p-22, 0x1.27e4db56f84b0p-22},
    {0x1.af4e1a7461be7p-26, 0x1.af4e1a7461be7p-26},
    {0x1.1f731f4303551p-29, 0x1.1f731f4303551p-29},
};
// Below b^-690 a power is taken as 0: the largest term it enters is then
// below 1e-299 (9 / b^690), nothing beside the sum's last bit, and no
// operation yields a subnormal number, which costs x86 cores a microcode
// assist. From T = 708 on the result is +0 or -0 as the formula's.
static constexpr double pow_zero_limit = -690.0;

// 1/2 + r h(r) of the power, given r2 = r * r: by Horner's scheme, the
// fewest operations; or by Estrin's, two more products for a chain of 5
// dependent steps in place of 10.
template <typename vec>
__attribute__((always_inline)) inline vec exp_polynomial(const vec &r, const vec &r2)
{
    if constexpr (!short_chains<vec>) {
        return horner<11>(r, exp_poly);
    } else {
        const vec r4 = r2 * r2, r8 = r4 * r4;
        const vec low = multiply_add(r2, horner<2>(r, exp_poly + 2), horner<2>(r, exp_poly));
        const vec mid = multiply_add(r2, horner<2>(r, exp_poly + 6), horner<2>(r, exp_poly + 4));
        const vec high = multiply_add(r2, vec() + exp_poly[10][0], horner<2>(r, exp_poly + 8));
        return multiply_add(r8, high, multiply_add(r4, mid, low));
    }
}

// b^x = 2^k e^r in every lane, |x| <= 700: x ln b = k ln 2 + r with
// |r| <= ln 2 / 2 rounded once, e^r = (1 + r) + r^2 (1/2 + r h(r)) with 1 + r
// split exactly, and k added straight into e^r's exponent bits, which stay
// those of a normal number over that range.
template <typename vec> __attribute__((always_inline)) inline vec power_in_range(const vec &x)
{
    typedef unsigned long long uvec __attribute__((vector_size(sizeof(vec))));
    const vec one = vec() + 1.0, shift = vec() + round_shift;
    const vec t = multiply_add(x, vec() + inv_ln2, shift);
    const vec k = t - shift;
    const vec r_exact = multiply_add(k, vec() - ln2_hi, x);
    const vec c = multiply_add(k, vec() - ln2_lo, x * ln_base_lo);
    const vec r = r_exact + c;

    const vec r2 = r * r;
    const vec q = exp_polynomial(r, r2);
    const vec s = one + r;
    const vec s_lo = (one - s) + r;
    const vec m = s + multiply_add(r2, q, s_lo);
    return (vec)((uvec)m + ((uvec)t << 52));
}

// b^x in every lane for x <= 690, and 0 below pow_zero_limit, by a mask: below
// the limit the steps give meaningless bits (infinite or NaN for huge |x|,
// never a subnormal operand), which the mask clears.
template <typename vec> __attribute__((always_inline)) inline vec vector_power(const vec &x)
{
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    return (vec)((ivec)power_in_range(x) & ~(ivec)(x < pow_zero_limit));
}

// The lanes where b^-nT is at least b^-690, as a mask of all bits set.
template <typename vec> __attribute__((always_inline)) inline auto power_live(const vec &T, double n)
{
    return T <= -pow_zero_limit / n;
}

// a * b for powers a and b of b^-T, or 0 in the lanes outside the mask live,
// which is power_live for an exponent n at least the product's: a masked
// factor keeps the product itself from ever being subnormal.
template <typename vec, typename mask>
__attribute__((always_inline)) inline vec power_product(const mask &live, const vec &a,
                                                        const vec &b)
{
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    return (vec)((ivec)a & (ivec)live) * b;
}

// pi in four parts for x - k pi: pi_1, pi_2 and pi_3 with at most 23
// significant bits, so that k * pi_i is exact for every |k| < 2^30 even
// unfused, and x - k * pi_1 exact as well (the two lie within a factor of two,
// or k is 0); pi_4 the next 53 bits, about 125 bits in all.
static constexpr double pi_1 = 0x1.921fb4p+1;
static constexpr double pi_2 = 0x1.4442d0p-23;
static constexpr double pi_3 = 0x1.846988p-47;
static constexpr double pi_4 = 0x1.8cc51701b839ap-71;
static constexpr double inv_pi = 0x1.45f306dc9c883p-2;
// pi in three parts for a fused x - k pi: pi_hi the double nearest pi, then
// the next 53 bits twice, about 160 bits in all.
static constexpr double pi_hi = 0x1.921fb54442d18p+1;
static constexpr double pi_mid = 0x1.1a62633145c07p-53;
static constexpr double pi_lo = -0x1.f1976b7ed8fbcp-109;
// Beyond 2^50 the argument carries no fraction of a turn; clamping keeps k
// within the rounding shift's range and the result finite.
static constexpr double sin_clamp = 0x1p50;
// sin r = r + r^3 p(r^2) on |r| <= pi / 2 (and a little beyond, for a k
// rounded the other way): the Chebyshev fit of p of degree 7, error 1.3e-18.
// Its coefficients sin_c3..sin_c17 in pairs for horner.
alignas(16) static constexpr vec2 sin_poly[8] = {
    {-0x1.5555555555555p-3, -0x1.5555555555555p-3},
    {0x1.1111111111107p-7, 0x1.1111111111107p-7},
    {-0x1.a01a01a018aaap-13, -0x1.a01a01a018aaap-13},
    {0x1.71de3a54564dfp-19, 0x1.71de3a54564dfp-19},
    {-0x1.ae6455a1c0795p-26, -0x1.ae6455a1c0795p-26},
    {0x1.612401540ed0fp-33, 0x1.612401540ed0fp-33},
    {-0x1.ae51366b753a9p-41, -0x1.ae51366b753a9p-41},
    {0x1.89a43bea5b135p-49, 0x1.89a43bea5b135p-49},
};

// cos r = 1 + s g(s) with s = r^2 on |r| <= pi / 2: g's coefficients, the
// Taylor series' -1/2!, 1/4!, ..., -1/22! (every factorial exact in a
// double), whose first term left out stays below 1e-19. The cosine serves
// only the harmonics' recurrence, whose chains follow it, so g is taken in
// two halves, 6 dependent steps in place of 11.
alignas(16) static constexpr vec2 cos_poly[11] = {
    {-1.0 / 2, -1.0 / 2},
    {1.0 / 24, 1.0 / 24},
    {-1.0 / 720, -1.0 / 720},
    {1.0 / 40320, 1.0 / 40320},
    {-1.0 / 3628800, -1.0 / 3628800},
    {1.0 / 479001600, 1.0 / 479001600},
    {-1.0 / 87178291200.0, -1.0 / 87178291200.0},
    {1.0 / 20922789888000.0, 1.0 / 20922789888000.0},
    {-1.0 / 6402373705728000.0, -1.0 / 6402373705728000.0},
    {1.0 / 2432902008176640000.0, 1.0 / 2432902008176640000.0},
    {-1.0 / 1124000727777607680000.0, -1.0 / 1124000727777607680000.0},
};

// One sine between the steps it is taken in: a, its argument, then x - k pi
// as it is reduced, then (-1)^k r, then sin r; k, and the rounded quotient t
// (then its sign bit alone); s = r^2, s2 = s^2, s4 = s^4, rs = r^3, and the
// polynomial's parts h.
template <typename vec> struct sine_chain {
    vec a, k, t, s, s2, s4, rs, h[4];
};

// The steps of the reduction x = k pi + r, |r| <= pi / 2, for |x| <= 2^50
// and |k| < 2^49: t = x / pi + round_shift; k and t's sign bit; x - k pi
// one part of pi a step; the sign (-1)^k into r, as (-1)^k sin r =
// sin((-1)^k r) to the bit (the polynomial is odd). Exact to well under an
// ulp of r for |x| < 3e9. Fused, the first part's step is exact (x - k pi_hi
// is a multiple of x's ulp or 2^-52 whichever is smaller, and below 2), and
// the other two round once each; unfused, the first three steps are exact
// and the fourth rounds once.
template <typename vec> constexpr int pi_parts = fused_multiply_add<vec> ? 3 : 4;
template <typename vec> constexpr int reduce_steps = pi_parts<vec> + 3;
static constexpr double pi_fused[3] = {pi_hi, pi_mid, pi_lo};
static constexpr double pi_unfused[4] = {pi_1, pi_2, pi_3, pi_4};

// Step `step` of the reduction of the sine c.
template <int step, typename vec>
__attribute__((always_inline)) inline void reduce_step(sine_chain<vec> &c)
{
    typedef unsigned long long uvec __attribute__((vector_size(sizeof(vec))));
    if constexpr (step == 0) {
        c.t = multiply_add_constant(vec() + inv_pi, c.a, round_shift_pair);
    } else if constexpr (step == 1) {
        c.k = c.t - round_shift;
        c.t = (vec)((uvec)c.t << 63);
    } else if constexpr (step < reduce_steps<vec> - 1) {
        if constexpr (fused_multiply_add<vec>)
            c.a = multiply_add(c.k, vec() - pi_fused[step - 2], c.a);
        else
            c.a = multiply_add(c.k, vec() - pi_unfused[step - 2], c.a);
    } else {
        c.a = (vec)((uvec)c.a ^ (uvec)c.t);
    }
}

// The steps of sin r for the reduced r: s = r^2; r^3, and p(s) by Horner's
// scheme (the fewest operations) or by Estrin's (two more products for a
// chain of 4 dependent steps in place of 7); r + r^3 p(s).
template <typename vec> constexpr int finish_steps = short_chains<vec> ? 5 : 10;

// Step `step` of sin r for the sine c, whose a is the reduced r.
template <int step, typename vec>
__attribute__((always_inline)) inline void finish_step(sine_chain<vec> &c)
{
    if constexpr (step == 0) {
        c.s = c.a * c.a;
    } else if constexpr (step + 1 == finish_steps<vec>) {
        c.a = multiply_add(c.rs, c.h[0], c.a);
    } else if constexpr (step == 1) {
        c.rs = c.a * c.s;
        if constexpr (short_chains<vec>) {
            c.s2 = c.s * c.s;
            c.h[0] = horner<2>(c.s, sin_poly);
            c.h[1] = horner<2>(c.s, sin_poly + 2);
            c.h[2] = horner<2>(c.s, sin_poly + 4);
            c.h[3] = horner<2>(c.s, sin_poly + 6);
        } else {
            c.h[0] = vec() + sin_poly[7][0];
        }
    } else if constexpr (!short_chains<vec>) {
        c.h[0] = multiply_add_constant(c.h[0], c.s, sin_poly[8 - step]);
    } else if constexpr (step == 2) {
        c.s4 = c.s2 * c.s2;
        c.h[0] = multiply_add(c.s2, c.h[1], c.h[0]);
        c.h[2] = multiply_add(c.s2, c.h[3], c.h[2]);
    } else {
        c.h[0] = multiply_add(c.h[2], c.s4, c.h[0]);
    }
}

// The reduction's steps from `step` on, each across the n sines c. Where
// fenced, a fence closes each of the two steps before the parts of pi; the
// multiply-adds by the parts of pi and the sign's step after them are one
// stage, in which the scheduler loads each part ahead of the multiply-adds
// of the part before it rather than behind them.
template <int step, int n, bool fenced, typename vec>
__attribute__((always_inline)) inline void reduce_steps_from(sine_chain<vec> *c)
{
#pragma GCC unroll 20
    for (int i = 0; i < n; i++)
        reduce_step<step>(c[i]);
    if constexpr (fenced && step + 1 < reduce_steps<vec> - pi_parts<vec>)
        schedule_fence();
    if constexpr (step + 1 < reduce_steps<vec>)
        reduce_steps_from<step + 1, n, fenced>(c);
}

// The finish's steps from `step` on, each across the n sines c, with a fence
// after each where fenced.
template <int step, int n, bool fenced, typename vec>
__attribute__((always_inline)) inline void finish_steps_from(sine_chain<vec> *c)
{
#pragma GCC unroll 20
    for (int i = 0; i < n; i++)
        finish_step<step>(c[i]);
    if constexpr (fenced)
        schedule_fence();
    if constexpr (step + 1 < finish_steps<vec>)
        finish_steps_from<step + 1, n, fenced>(c);
}

// sin x in every lane for |x| <= 2^50 without a branch.
template <typename vec> __attribute__((always_inline)) inline vec sine_in_range(const vec &x)
{
    sine_chain<vec> c{};
    c.a = x;
    reduce_steps_from<0, 1, false>(&c);
    finish_steps_from<0, 1, false>(&c);
    return c.a;
}

// sin x and cos x in every lane for |x| <= 2^50, from one reduction: with
// x = k pi + r, cos x = (-1)^k cos r, and cos is even, so r may carry the
// sign the reduction gave it.
template <typename vec>
__attribute__((always_inline)) inline void sine_cosine_in_range(const vec &x, vec &sine,
                                                                vec &cosine)
{
    typedef unsigned long long uvec __attribute__((vector_size(sizeof(vec))));
    sine_chain<vec> c{};
    c.a = x;
    reduce_steps_from<0, 1, false>(&c);
    const vec s = c.a * c.a;
    const vec s2 = s * s, s4 = s2 * s2;
    const vec g = multiply_add(s4 * s2, horner<5>(s, cos_poly + 6), horner<6>(s, cos_poly));
    const vec cos_r = multiply_add(s, g, vec() + 1.0);
    cosine = (vec)((uvec)cos_r ^ (uvec)c.t);
    finish_steps_from<0, 1, false>(&c);
    sine = c.a;
}

// sin x in every lane for any x, clamped to +-2^50 first (a NaN stays NaN).
template <typename vec> __attribute__((always_inline)) inline vec vector_sine(const vec &x)
{
    return sine_in_range(lanes_max(vec() - sin_clamp, lanes_min(vec() + sin_clamp, x)));
}

// Beyond this age every power of the tone is 0, and T times the largest
// angular frequency is still below 2^50: clamping T to it once keeps every
// sine's argument in range, as clamping each argument would.
static constexpr double age_clamp = 4e10;

// The tone's sines are computed in a loop, this many independent ones at a
// time, each trip finishing the batch reduced before it and reducing the
// next: enough independent chains to fill the pipes, few enough that the
// sine's constants and the chains (a stage of all of them, where
// staged_sines holds) fit in the registers.
static constexpr int sines_at_once = 4;

// The angular frequency of each term's sine, in the formula's order of terms.
static constexpr double sine_omegas[20] = {
    27881.63480060941,
    27646.01535159018,
    25093.47132054847,
    24881.413816431163,
    22305.30784048753,
    22116.81228127215,
    19517.14436042659,
    19352.210746113127,
    16728.98088036565,
    16587.609210954106,
    13940.817400304706,
    13823.00767579509,
    11152.653920243763,
    11058.406140636072,
    8364.490440182824,
    8293.804605477053,
    5576.326960121882,
    5529.203070318036,
    2788.163480060941,
    2764.601535159018,
};

// Each term's weight at one velocity: its factor of the velocity over its
// divisor, and the tenth of the sum, in the formula's order of terms.
struct tone_weights {
    double weight[20];
};

// Each term's divisor, then 1 for the spare lanes of the last vector: terms
// 6, 14 and 18 divide by 8, 4 and 2, which rounds as their products by 0.125,
// 0.25 and 0.5 (both exact), and term 20, A alone, by 1.
static constexpr double term_divisors[24] = {
    144.0, 10.0, 513.0, 9.0, 225.0, 8.0, 387.0, 7.0, 80.99999999999999, 6.0, 261.0, 5.0,
    99.0,  4.0,  135.0, 3.0, 18.0,  2.0, 9.0,   1.0, 1.0,               1.0, 1.0,   1.0,
};

// The weights at velocity V, taken once per run of frames: each factor over
// its divisor, then over 10, a vector of terms at a time where
// vector_weights holds, the same two correctly rounded divisions per term as
// one at a time.
template <typename vec> __attribute__((always_inline)) inline tone_weights weigh_terms(double V)
{
    constexpr int W = sizeof(vec) / sizeof(double), lanes = (20 + W - 1) / W * W;
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    if constexpr (!vector_weights<vec>) {
        return {{
            q / 144.0 / 10.0,         A / 10.0 / 10.0,   B / 513.0 / 10.0, A / 9.0 / 10.0,
            (q + q) / 225.0 / 10.0,   A / 8.0 / 10.0,    B / 387.0 / 10.0, A / 7.0 / 10.0,
            q / 80.99999999999999 / 10.0, A / 6.0 / 10.0, B / 261.0 / 10.0, A / 5.0 / 10.0,
            (q + q) / 99.0 / 10.0,    A / 4.0 / 10.0,    B / 135.0 / 10.0, A / 3.0 / 10.0,
            q / 18.0 / 10.0,          A / 2.0 / 10.0,    B / 9.0 / 10.0,   A / 10.0,
        }};
    }
    double f[lanes] = {q, A, B, A, q + q, A, B, A, q, A, B, A, q + q, A, B, A, q, A, B, A};
    for (int i = 0; i < lanes; i += W) {
        vec x, d;
        memcpy(&x, f + i, sizeof x);
        memcpy(&d, term_divisors + i, sizeof d);
        x = x / d / 10.0;
        memcpy(f + i, &x, sizeof x);
    }
    tone_weights w;
    memcpy(w.weight, f, sizeof w.weight);
    return w;
}

// One trip of the sine loop: where finishing, the sines of the batch cur
// finished from their reduced r; where reducing, the batch next reduced from
// its arguments T times omegas. Stage by stage where staged_sines holds, the
// finish first (the first batch's reduction, alone in its trip, is left
// unfenced, to be scheduled with the own powers); else chain by chain, each
// chain's reduction beside the finish of one of cur.
template <bool finishing, bool reducing, typename vec>
__attribute__((always_inline)) inline void sine_trip(const vec &T, const double *omegas,
                                                     sine_chain<vec> *cur, sine_chain<vec> *next)
{
    if constexpr (staged_sines<vec>) {
        if constexpr (finishing)
            finish_steps_from<0, sines_at_once, true>(cur);
        if constexpr (reducing) {
#pragma GCC unroll 20
            for (int i = 0; i < sines_at_once; i++)
                next[i].a = T * omegas[i];
            reduce_steps_from<0, sines_at_once, finishing>(next);
        }
    } else {
#pragma GCC unroll 20
        for (int i = 0; i < sines_at_once; i++) {
            if constexpr (reducing) {
                next[i].a = T * omegas[i];
                reduce_steps_from<0, 1, false>(next + i);
            }
            if constexpr (finishing)
                finish_steps_from<0, 1, false>(cur + i);
        }
    }
}

// The 20 sines of the tone at the clamped ages T, in the formula's order of
// terms, from the two fundamentals: for each series, x = T omega_1 rounded
// as the formula rounds it, its sine and cosine; sin nx and cos nx by the
// recurrence; and the harmonic's own argument a = T omega_n (rounded, and
// omega_n a few doubles off n omega_1) taken as nx + d, d = a - n x rounded
// once, and sin a = sin nx + d cos nx. Up to T = 197, past which every
// harmonic's power is 0, |d| stays below 2e-9, so cos d and sin d are 1 and d
// to the bit; beyond, every value stays finite, as the product with the 0
// must.
template <typename vec>
__attribute__((always_inline)) inline void harmonic_sine_terms(const vec &T, vec *sine)
{
    vec x[2], s_prev[2], s_cur[2], c_prev[2], c_cur[2], twice_c[2];
#pragma GCC unroll 2
    for (int series = 0; series < 2; series++) {
        const int fundamental = 18 + series;
        x[series] = T * sine_omegas[fundamental];
        sine_cosine_in_range(x[series], s_cur[series], c_cur[series]);
        sine[fundamental] = s_cur[series];
        s_prev[series] = vec();
        c_prev[series] = vec() + 1.0;
        twice_c[series] = c_cur[series] + c_cur[series];
    }
#pragma GCC unroll 10
    for (int n = 2; n <= 10; n++) {
#pragma GCC unroll 2
        for (int series = 0; series < 2; series++) {
            const vec s_next = multiply_add(twice_c[series], s_cur[series], -s_prev[series]);
            const vec c_next = multiply_add(twice_c[series], c_cur[series], -c_prev[series]);
            s_prev[series] = s_cur[series];
            c_prev[series] = c_cur[series];
            s_cur[series] = s_next;
            c_cur[series] = c_next;
            const int term = 2 * (10 - n) + series;
            const vec d = multiply_add(vec() - n, x[series], T * sine_omegas[term]);
            sine[term] = multiply_add(d, c_next, s_next);
        }
    }
}

// The tone for the frames T with the weights w: each term its weight times
// its power times its sine, added in the formula's order (in two halves where
// split_sum holds). Each power is named
// by its exponent over -T: d1 = b^-T, d0_5 = b^-T/2, d22 = b^-22T; a growing
// exponential's term multiplies by its d.
template <typename vec>
__attribute__((always_inline)) inline vec tone_kernel(const vec &T, const tone_weights &w)
{
    // The two own powers first: the first batch's reduction, scheduled with
    // them, fills their chains' waits.
    const vec d1 = vector_power(-T);
    const vec d0_5 = vector_power(T * -0.5);

    // The 20 sines, from T clamped once.
    const vec T_sine = lanes_max(vec() - age_clamp, lanes_min(vec() + age_clamp, T));
    vec sine[20];
    if constexpr (harmonic_sines<vec>) {
        harmonic_sine_terms(T_sine, sine);
    } else {
        // Each by its own reduction and polynomial, sines_at_once at a time:
        // each trip finishes the batch reduced before it and reduces the
        // next; the first batch is reduced before the loop, the last
        // finished after it.
        sine_chain<vec> first_batch[sines_at_once];
        sine_trip<false, true>(T_sine, sine_omegas, first_batch, first_batch);
#pragma GCC unroll 20
        for (int i = 0; i < sines_at_once; i++)
            sine[i] = first_batch[i].a;
        for (int k = 0; k < 20 - sines_at_once; k += sines_at_once) {
            sine_chain<vec> cur[sines_at_once], next[sines_at_once];
#pragma GCC unroll 20
            for (int i = 0; i < sines_at_once; i++)
                cur[i].a = sine[k + i];
            sine_trip<true, true>(T_sine, sine_omegas + k + sines_at_once, cur, next);
#pragma GCC unroll 20
            for (int i = 0; i < sines_at_once; i++) {
                sine[k + sines_at_once + i] = next[i].a;
                sine[k + i] = cur[i].a;
            }
        }
        sine_chain<vec> last_batch[sines_at_once];
#pragma GCC unroll 20
        for (int i = 0; i < sines_at_once; i++)
            last_batch[i].a = sine[20 - sines_at_once + i];
        sine_trip<true, false>(T_sine, sine_omegas, last_batch, last_batch);
#pragma GCC unroll 20
        for (int i = 0; i < sines_at_once; i++)
            sine[20 - sines_at_once + i] = last_batch[i].a;
    }

    // Their squares and the products of those, then a fence before the sums.
    // Three masks serve the products: each product is masked for the
    // largest exponent of its group (3.5, 8 or 22), so is 0 from where the
    // largest of the group falls below b^-690. A product so cleared is below
    // b^-295, far below any term's last bit and any output sample.
    const auto live_3_5 = power_live(T, 3.5), live_8 = power_live(T, 8),
               live_22 = power_live(T, 22);
    const vec d2 = power_product(live_3_5, d1, d1);
    const vec d4 = power_product(live_8, d2, d2);
    const vec d8 = power_product(live_8, d4, d4);
    const vec d16 = power_product(live_22, d8, d8);
    const vec d1_5 = power_product(live_3_5, d1, d0_5);
    const vec d2_5 = power_product(live_3_5, d2, d0_5);
    const vec d3 = power_product(live_3_5, d2, d1);
    const vec d3_5 = d3 * d0_5;
    const vec d4_5 = power_product(live_8, d4, d0_5);
    const vec d5 = power_product(live_8, d4, d1);
    const vec d5_5 = d5 * d0_5;
    const vec d6 = power_product(live_8, d4, d2);
    const vec d10 = power_product(live_22, d8, d2);
    const vec d12 = power_product(live_22, d8, d4);
    const vec d14 = d12 * d2;
    const vec d18 = power_product(live_22, d16, d2);
    const vec d20 = power_product(live_22, d16, d4);
    const vec d22 = d20 * d2;

    schedule_fence();

    const vec powers[20] = {d5_5, d22, d5, d20, d4_5, d18, d4, d16, d3_5, d14,
                            d3,   d12, d2_5, d10, d2, d8, d1_5, d6, d1, d4};
    constexpr int chains = split_sum<vec> ? 2 : 1, run = 20 / chains;
    vec sum[chains];
#pragma GCC unroll 2
    for (int c = 0; c < chains; c++) {
        const int first = c * run;
        sum[c] = sine[first] * powers[first] * w.weight[first];
    }
#pragma GCC unroll 20
    for (int i = 1; i < run; i++) {
#pragma GCC unroll 2
        for (int c = 0; c < chains; c++) {
            const int term = c * run + i;
            // w - 0 is w in every lane to the bit, and the compiler drops the
            // subtraction; 0 + w it would keep (it is +0 for w = -0).
            sum[c] = multiply_add(sine[term] * powers[term], w.weight[term] - vec(), sum[c]);
        }
    }
    return chains == 2 ? sum[0] + sum[1] : sum[0];
}

// Apply f to x[0..n) a vector at a time; a short last step repeats the last
// value in its spare lanes. One call of f, so that its body is built once.
template <typename vec, typename F>
__attribute__((always_inline)) inline void over_lanes(const double *x, int n, double *out,
                                                      const F &f)
{
    constexpr int W = sizeof(vec) / sizeof(double);
    for (int j = 0; j < n; j += W) {
        double spare[W] = {};
        vec v;
        const bool whole = j + W <= n;
        if (whole) {
            memcpy(&v, x + j, sizeof v);
        } else {
            for (int k = 0; k < W; k++)
                spare[k] = x[j + k < n ? j + k : n - 1];
            memcpy(&v, spare, sizeof v);
        }
        v = f(v);
        if (whole) {
            memcpy(out + j, &v, sizeof v);
        } else {
            // A store per lane, not a loop the compiler would turn into a
            // call of memcpy, which the real-time thread does not make.
            memcpy(spare, &v, sizeof v);
            for (int k = 0; k < W; k++)
                if (j + k < n)
                    out[j + k] = spare[k];
        }
    }
}

// The phases of count <= W frames from t into lanes, t advanced by step frame
// by frame (left at the next frame's phase), the last repeated in the spare
// lanes.
template <int W>
__attribute__((always_inline)) inline void next_phases(double *lanes, double &t, double step,
                                                       int count)
{
    if (count == W) {
#pragma GCC unroll 8
        for (int k = 0; k < W; k++) {
            lanes[k] = t;
            t = t + step;
        }
        return;
    }
    for (int k = 0; k < W; k++) {
        lanes[k] = k < count ? t : lanes[count - 1];
        if (k < count)
            t = t + step;
    }
}

// As over_lanes over the phases of n frames from t, advanced frame by frame
// by step; returns the phase after them. Each vector's phases are made just
// before the vector ahead of them is computed, so that their additions, each
// waiting on the one before, run beside the tone: made all before the first
// vector, they held it back by a whole block's chain.
template <typename vec, typename F>
__attribute__((always_inline)) inline double over_phases(double t, double step, int n,
                                                         double *out, const F &f)
{
    constexpr int W = sizeof(vec) / sizeof(double);
    double lanes[W];
    if (n > 0)
        next_phases<W>(lanes, t, step, n < W ? n : W);
    for (int j = 0; j < n; j += W) {
        vec v;
        memcpy(&v, lanes, sizeof v);
        const int count = n - j < W ? n - j : W;
        if (j + W < n)
            next_phases<W>(lanes, t, step, n - j - W < W ? n - j - W : W);
        v = f(v);
        if (count == W) {
            memcpy(out + j, &v, sizeof v);
        } else {
            double spare[W];
            memcpy(spare, &v, sizeof v);
            for (int k = 0; k < W; k++)
                if (k < count)
                    out[j + k] = spare[k];
        }
    }
    return t;
}

// The mix of W tone values into W buffer samples at once: each lane's widening,
// product, division, sum and rounding to float as correctly rounded as the
// scalar ones, in the same order, so the same bits; a short last run is
// mixed a sample at a time.
template <typename vec>
__attribute__((always_inline)) inline void mix_lanes(float *buf, const double *s, int n,
                                                     double level, double voices)
{
    constexpr int W = sizeof(vec) / sizeof(double);
    typedef float floats __attribute__((vector_size(W * sizeof(float))));
    int j = 0;
    for (; j + W <= n; j += W) {
        floats b;
        vec x;
        memcpy(&b, buf + j, sizeof b);
        memcpy(&x, s + j, sizeof x);
        const floats sum = __builtin_convertvector(
            __builtin_convertvector(b, vec) + x * level / voices, floats);
        memcpy(buf + j, &sum, sizeof sum);
    }
    for (; j < n; j++)
        buf[j] = mix_sample(buf[j], level, s[j], voices);
}

// The kernel, the power and the sine as function objects for over_lanes.
// Functors rather than lambdas: a lambda's body would not be built for the
// enclosing function's instruction set.
struct tone_op {
    tone_weights w;
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &T) const
    {
        return tone_kernel(T, w);
    }
};

struct power_op {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        return vector_power(x);
    }
};

struct sine_op {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        return vector_sine(x);
    }
};

#endif

// ---------------------------------------------------------------------------
// 4. The paths
// ---------------------------------------------------------------------------

// What each path runs on: its name, whether this processor has it, and its
// entry points (null where this build lacks it).
struct tone_path_entry {
    const char *name;
    bool (*runs)();
    void (*tone)(const double *T, int n, double V, double *out);
    void (*pow)(const double *x, int n, double *out);
    void (*sin)(const double *x, int n, double *out);
    void (*mix)(float *buf, const double *s, int n, double level, double voices);
    double (*steps)(double t, double step, int n, double V, double *out);
};

// True on every processor: for the literal formula and for the vector path
// every processor of its architecture has.
static bool runs_everywhere()
{
    return true;
}

// The tone, power and sine entry points of one instruction set, built with
// its target attribute TARGET_<isa> over vectors of type vec.
#define TONE_ENTRY_POINTS(isa, vec)                                                             \
    TARGET_##isa static void tone_frames_##isa(const double *T, int n, double V, double *out)  \
    {                                                                                           \
        over_lanes<vec>(T, n, out, tone_op{weigh_terms<vec>(V)});                               \
    }                                                                                           \
    TARGET_##isa static void pow_frames_##isa(const double *x, int n, double *out)             \
    {                                                                                           \
        over_lanes<vec>(x, n, out, power_op());                                                 \
    }                                                                                           \
    TARGET_##isa static void sin_frames_##isa(const double *x, int n, double *out)             \
    {                                                                                           \
        over_lanes<vec>(x, n, out, sine_op());                                                  \
    }                                                                                           \
    TARGET_##isa static void mix_frames_##isa(float *buf, const double *s, int n, double level, \
                                              double voices)                                    \
    {                                                                                           \
        mix_lanes<vec>(buf, s, n, level, voices);                                               \
    }

// The tone over phases advanced inside the loop, for out-of-order cores, which
// run the phases' dependent additions beside the tone. Not for NEON: the
// in-order cores of the boards wait on them (doc/performance.md), so there a
// block of phases is made first, as for the literal formula.
#define TONE_STEPS_ENTRY_POINT(isa, vec)                                                        \
    TARGET_##isa static double tone_steps_##isa(double t, double step, int n, double V,         \
                                                double *out)                                    \
    {                                                                                           \
        return over_phases<vec>(t, step, n, out, tone_op{weigh_terms<vec>(V)});                 \
    }

#define NO_PATH nullptr, nullptr, nullptr, nullptr, nullptr, nullptr

#if defined(__x86_64__)
TONE_ENTRY_POINTS(SSE2, vec2)
TONE_ENTRY_POINTS(AVX2, vec4)
TONE_ENTRY_POINTS(AVX512, vec8)
TONE_STEPS_ENTRY_POINT(SSE2, vec2)
TONE_STEPS_ENTRY_POINT(AVX2, vec4)
TONE_STEPS_ENTRY_POINT(AVX512, vec8)
#define SSE2_PATH runs_everywhere, tone_frames_SSE2, pow_frames_SSE2, sin_frames_SSE2,   \
    mix_frames_SSE2, tone_steps_SSE2
#define AVX2_PATH has_avx2, tone_frames_AVX2, pow_frames_AVX2, sin_frames_AVX2,   \
    mix_frames_AVX2, tone_steps_AVX2
#define AVX512_PATH has_avx512, tone_frames_AVX512, pow_frames_AVX512, sin_frames_AVX512,   \
    mix_frames_AVX512, tone_steps_AVX512
#else
#define SSE2_PATH NO_PATH
#define AVX2_PATH NO_PATH
#define AVX512_PATH NO_PATH
#endif

#if defined(__aarch64__)
TONE_ENTRY_POINTS(NEON, vec2)
#define NEON_PATH runs_everywhere, tone_frames_NEON, pow_frames_NEON, sin_frames_NEON,   \
    mix_frames_NEON, nullptr
#else
#define NEON_PATH NO_PATH
#endif

// Every path, in the order of tone_path_id.
static const tone_path_entry tone_paths[tone_path_count] = {
    {"literal", runs_everywhere, literal_frames, nullptr, nullptr, literal_mix, nullptr},
    {"sse2", SSE2_PATH},
    {"avx2", AVX2_PATH},
    {"avx512", AVX512_PATH},
    {"neon", NEON_PATH},
};

// The table's entry of a path.
static const tone_path_entry &path_entry(tone_path_id path)
{
    return tone_paths[static_cast<int>(path)];
}

bool tone_path_built(tone_path_id path)
{
    return path_entry(path).tone != nullptr;
}

bool tone_path_runs(tone_path_id path)
{
    const tone_path_entry &e = path_entry(path);
    return e.tone && e.runs && e.runs();
}

int tone_vector_paths(tone_path_id paths[tone_path_count])
{
    int n = 0;
    for (int i = 1; i < tone_path_count; i++)
        if (tone_path_runs(static_cast<tone_path_id>(i)))
            paths[n++] = static_cast<tone_path_id>(i);
    return n;
}

const char *tone_path_name(tone_path_id path)
{
    return path_entry(path).name;
}

void sayhello_frames(tone_path_id path, const double *T, int n, double V, double *out)
{
    const tone_path_entry &e = path_entry(path);
    (e.tone ? e.tone : literal_frames)(T, n, V, out);
}

void mix_frames(tone_path_id path, float *buf, const double *s, int n, double level,
                double voices)
{
    const tone_path_entry &e = path_entry(path);
    (e.mix ? e.mix : literal_mix)(buf, s, n, level, voices);
}

double sayhello_steps(tone_path_id path, double t, double step, int n, double V, double *out)
{
    const tone_path_entry &e = path_entry(path);
    if (e.steps)
        return e.steps(t, step, n, V, out);
    // Phases made a block at a time, in a fixed array of the real-time thread.
    constexpr int block = 64;
    double ts[block];
    for (int done = 0; done < n; done += block) {
        const int m = n - done < block ? n - done : block;
        for (int j = 0; j < m; j++) {
            ts[j] = t;
            t = t + step;
        }
        sayhello_frames(path, ts, m, V, out + done);
    }
    return t;
}

void tone_pow_frames(tone_path_id path, const double *x, int n, double *out)
{
    const tone_path_entry &e = path_entry(path);
    if (e.pow)
        return e.pow(x, n, out);
    for (int j = 0; j < n; j++)
        out[j] = libm_pow(x[j]);
}

void tone_sin_frames(tone_path_id path, const double *x, int n, double *out)
{
    const tone_path_entry &e = path_entry(path);
    if (e.sin)
        return e.sin(x, n, out);
    for (int j = 0; j < n; j++)
        out[j] = sin(x[j]);
}

// The paths in the order they are preferred: the widest first. Every one of
// them is the formula within 1e-15, so the order only weighs speed; on the
// processors measured the widest path has been the fastest (doc/performance.md).
static const tone_path_id preferred_paths[] = {tone_path_id::avx512, tone_path_id::avx2,
                                               tone_path_id::sse2, tone_path_id::neon};

tone_path_id default_tone_path()
{
    const tone_path_id *end = preferred_paths + sizeof preferred_paths / sizeof *preferred_paths;
    const tone_path_id *first = std::find_if(preferred_paths, end, tone_path_runs);
    return first != end ? *first : tone_path_id::literal;
}

tone_path_id tone_path_for_run()
{
    const char *name = getenv("VELVET_TONE_PATH");
    if (!name || !*name)
        return default_tone_path();
    for (int i = 0; i < tone_path_count; i++) {
        const auto path = static_cast<tone_path_id>(i);
        if (strcmp(name, tone_path_name(path)) != 0)
            continue;
        if (tone_path_runs(path))
            return path;
        fprintf(stderr, "velvetToneBox: VELVET_TONE_PATH=%s: this processor cannot run that path\n",
                name);
        exit(1);
    }
    fprintf(stderr,
            "velvetToneBox: VELVET_TONE_PATH=%s: not a tone path (literal, sse2, avx2, avx512, "
            "neon)\n",
            name);
    exit(1);
}
