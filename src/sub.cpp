#include "sub.h"

#include <cmath>
#include <cstring>

// The vector instances of tone below run only inlined into the ISA-specific
// functions of the vector paths, where the vector types have their native ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

// The tone for one T (double) or for a vector of them, with P the power of
// the base 2.718281828459045 and S the sine. The constants and the order of
// every operation fix the result to the last bit; the build forbids
// contraction and reassociation for this reason. Sum of the 440 Hz series
// (fast decay) and the 443.75 Hz series (slow decay), balanced by velocity,
// one tenth of the sum.
template <typename real, typename Pow, typename Sin>
__attribute__((always_inline)) inline real tone(const real &T, double V, const Pow &P,
                                                const Sin &S)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    const real e4 = P(4.0 * T);

    real s = P(T * -11.000000000000002 * 0.5) * q * S(T * 27881.63480060941) / 144.0;
    s = s + A * S(T * 27646.01535159018) / P(22.0 * T) / 10.0;
    s = s + B * S(T * 25093.47132054847) / (P(5.0 * T) * 513.0);
    s = s + A * S(T * 24881.413816431163) / P(20.0 * T) / 9.0;
    s = s + (q + q) * P(T * -9.0 * 0.5) * S(T * 22305.30784048753) / 225.0;
    s = s + A * S(T * 22116.81228127215) / P(18.0 * T) * 0.125;
    s = s + B * S(T * 19517.14436042659) / (e4 * 387.0);
    s = s + A * S(T * 19352.210746113127) / P(16.0 * T) / 7.0;
    s = s + q * P(T * -7.0 * 0.5) * S(T * 16728.98088036565) / 80.99999999999999;
    s = s + A * S(T * 16587.609210954106) / P(14.0 * T) / 6.0;
    s = s + B * S(T * 13940.817400304706) / (P(3.0 * T) * 261.0);
    s = s + A * S(T * 13823.00767579509) / P(12.0 * T) / 5.0;
    s = s + (q + q) * P(T * -5.0 * 0.5) * S(T * 11152.653920243763) / 99.0;
    s = s + A * S(T * 11058.406140636072) / P(10.0 * T) * 0.25;
    s = s + B * S(T * 8364.490440182824) / (P(2.0 * T) * 135.0);
    s = s + A * S(T * 8293.804605477053) / P(8.0 * T) / 3.0;
    s = s + q * P(T * -3.0 * 0.5) * S(T * 5576.326960121882) / 18.0;
    s = s + A * S(T * 5529.203070318036) / P(6.0 * T) * 0.5;
    s = s + B * S(T * 2788.163480060941) / (P(T) * 9.0);
    s = s + S(T * 2764.601535159018) * A / e4;
    return s / 10.0;
}

static double libm_pow(double x)
{
    return pow(2.718281828459045, x);
}

static double libm_sin(double x)
{
    return sin(x);
}

double sayhello(double T, double V)
{
    return tone(T, V, libm_pow, libm_sin);
}

#if defined(__x86_64__)

#include <immintrin.h>

// Vector evaluation: the same formula for W frames at once, each power from
// pow_base below and each sine from own_sine (or a library's).

typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));
typedef long long ivec4 __attribute__((vector_size(32)));
typedef long long ivec8 __attribute__((vector_size(64)));

extern "C" {
// glibc's libmvec, AVX2 and AVX-512 variants.
__attribute__((target("avx2,fma"))) vec4 _ZGVdN4v_sin(vec4);
__attribute__((target("avx512f"))) vec8 _ZGVeN8v_sin(vec8);
// SLEEF: 3.5-ulp sine.
__attribute__((target("avx2,fma"))) vec4 Sleef_sind4_u35avx2(vec4);
__attribute__((target("avx512f"))) vec8 Sleef_sind8_u35avx512f(vec8);
}

// libmvec's sine leaves its fast path above 2^23; SLEEF costs the same
// everywhere, 1.5 to 2 times libmvec's fast path.
static constexpr double mvec_sin_limit = 8.3e6;

// a * b + c rounded once, four lanes, for the power kernel's error-free steps.
// Not always_inline: a template can inline it only once it sits inside a
// function built for the same instruction set.
__attribute__((target("avx2,fma"))) inline vec4 fused(vec4 a, vec4 b, vec4 c)
{
    return _mm256_fmadd_pd(a, b, c);
}

// a * b + c rounded once, eight lanes.
__attribute__((target("avx512f"))) inline vec8 fused(vec8 a, vec8 b, vec8 c)
{
    return _mm512_fmadd_pd(a, b, c);
}

// The smaller and the larger of a and b in every lane; a NaN in b comes out.
__attribute__((target("avx2,fma"))) inline vec4 lanes_min(vec4 a, vec4 b)
{
    return __builtin_ia32_minpd256(a, b);
}

__attribute__((target("avx2,fma"))) inline vec4 lanes_max(vec4 a, vec4 b)
{
    return __builtin_ia32_maxpd256(a, b);
}

__attribute__((target("avx512f"))) inline vec8 lanes_min(vec8 a, vec8 b)
{
    return a < b ? a : b;
}

__attribute__((target("avx512f"))) inline vec8 lanes_max(vec8 a, vec8 b)
{
    return a > b ? a : b;
}

// True when every lane of a comparison's result is set.
__attribute__((target("avx2,fma"))) inline bool all_lanes(ivec4 m)
{
    return _mm256_movemask_pd((__m256d)m) == 0xf;
}

__attribute__((target("avx512f"))) inline bool all_lanes(ivec8 m)
{
    return _mm512_cmpeq_epi64_mask((__m512i)m, _mm512_set1_epi64(-1)) == 0xff;
}

// The tone's base b is the double nearest e, so ln b = 1 + ln_base_lo with
// ln_base_lo = ln(b) - 1 = -5.3182377066058914e-17: x ln b = x + x * ln_base_lo
// in two doubles, the second far below an ulp of the first.
static constexpr double ln_base_lo = -5.318237706605891e-17;
// ln 2 in two parts, the first with its low 12 bits clear so that k * ln2_hi
// is exact for every |k| < 2^12; ln2_lo carries the next 53 bits.
static constexpr double ln2_hi = 0x1.62e42fefa3000p-1;
static constexpr double ln2_lo = 0x1.3de6af278ece6p-42;
static constexpr double inv_ln2 = 0x1.71547652b82fep0;
// Adding 1.5 * 2^52 rounds a double of magnitude below 2^51 to an integer and
// leaves that integer in the low bits of the sum.
static constexpr double round_shift = 0x1.8p52;
// Below 708 in magnitude every power is a normal number (the smallest, 2^-1022,
// is b^-708.4), so 2^k can go straight into the exponent bits.
static constexpr double pow_normal_limit = 708.0;
// Beyond +-800 every power is infinite or zero (the thresholds are near 709.8
// and -745.1), and clamping keeps both halves of 2^k normal numbers.
static constexpr double pow_clamp = 800.0;
// e^r = 1 + r + r^2 / 2 + r^3 h(r) on |r| <= 0.34675 (just over ln 2 / 2), and
// exp_c3..exp_c12 (close to 1 / n!) the Chebyshev fit of h of degree 9: its
// error stays below 3e-19, a few thousandths of an ulp.
static constexpr double exp_c3 = 0x1.5555555555557p-3, exp_c4 = 0x1.5555555555556p-5,
                        exp_c5 = 0x1.11111111100cep-7, exp_c6 = 0x1.6c16c16c162ccp-10,
                        exp_c7 = 0x1.a01a01abef6b4p-13, exp_c8 = 0x1.a01a01a6dcc7ep-16,
                        exp_c9 = 0x1.71de021a0ba98p-19, exp_c10 = 0x1.27e4db56f84b0p-22,
                        exp_c11 = 0x1.af4e1a7461be7p-26, exp_c12 = 0x1.1f731f4303551p-29;

// m = e^r for b^x = 2^k e^r in every lane, |x| <= 800: x ln b = k ln 2 + r
// with |r| <= ln 2 / 2 rounded once, e^r = (1 + r) + r^2 (1/2 + r h(r)) with
// 1 + r split exactly; t holds k in its low bits. At most 0.75 ulp from b^x
// over 4M random x in [-708, 708], so never more than one from glibc's.
template <typename vec>
__attribute__((always_inline)) inline vec base_mantissa(const vec &x, vec &t)
{
    const vec one = vec() + 1.0, shift = vec() + round_shift;
    t = fused(x, vec() + inv_ln2, shift);
    const vec k = t - shift;
    const vec r_exact = fused(k, vec() - ln2_hi, x);
    const vec c = fused(k, vec() - ln2_lo, x * ln_base_lo);
    const vec r = r_exact + c;

    const vec r2 = r * r;
    vec h = fused(vec() + exp_c12, r, vec() + exp_c11);
    h = fused(h, r, vec() + exp_c10);
    h = fused(h, r, vec() + exp_c9);
    h = fused(h, r, vec() + exp_c8);
    h = fused(h, r, vec() + exp_c7);
    h = fused(h, r, vec() + exp_c6);
    h = fused(h, r, vec() + exp_c5);
    h = fused(h, r, vec() + exp_c4);
    h = fused(h, r, vec() + exp_c3);
    const vec q = fused(r, h, vec() + 0.5);
    const vec s = one + r;
    const vec s_lo = (one - s) + r;
    return s + fused(r2, q, s_lo);
}

// b^x for the tone's base b in every lane where |x| < pow_normal_limit: k is
// added straight into m's exponent bits.
template <typename vec> __attribute__((always_inline)) inline vec pow_base_normal(const vec &x)
{
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    vec t;
    const vec m = base_mantissa(x, t);
    return (vec)((ivec)m + ((ivec)t << 52));
}

// b^x for the tone's base b in every lane: 2^k applied in two steps so that
// overflow gives inf and underflow rounds once into the subnormals or to 0.
// NaN stays NaN.
template <typename vec> __attribute__((always_inline)) inline vec pow_base(const vec &x_in)
{
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    const vec shift = vec() + round_shift;
    vec x = x_in > pow_clamp ? vec() + pow_clamp : x_in;
    x = x < -pow_clamp ? vec() - pow_clamp : x;
    vec t;
    const vec m = base_mantissa(x, t);
    const vec k = t - shift;
    const vec k1 = (k * 0.5 + shift) - shift;
    const vec k2 = k - k1;
    const vec scale1 = (vec)((ivec)(k1 + (round_shift + 1023)) << 52);
    const vec scale2 = (vec)((ivec)(k2 + (round_shift + 1023)) << 52);
    return m * scale1 * scale2;
}

// Beyond these every power is infinite (ln b is just below 1, and the largest
// double is e^709.78) or rounds to 0 (below half the smallest, e^-745.13).
static constexpr double pow_inf_limit = 709.79;
static constexpr double pow_zero_limit = -745.2;

// The vector power: the short form wherever every lane's power is a normal
// number, which holds for every power of a voice younger than 32, and no work
// where every lane's power is infinite or 0, as most are for an old voice.
struct base_power {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        if (all_lanes((x < pow_normal_limit) & (x > -pow_normal_limit)))
            return pow_base_normal(x);
        if (all_lanes(x > pow_inf_limit))
            return vec() + __builtin_inf();
        if (all_lanes(x < pow_zero_limit))
            return vec();
        return pow_base(x);
    }
};

// The short form of the power alone, keeping in `inside` the lanes whose every
// power so far was a normal number; a step with any other lane is taken again
// with base_power.
template <typename vec> class normal_power {
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    mutable ivec inside = ivec() - 1;

public:
    __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        const vec magnitude = (vec)((ivec)x & (ivec() + 0x7fffffffffffffff));
        inside &= magnitude < pow_normal_limit;
        return pow_base_normal(x);
    }
    // Set in the lanes whose every power so far was a normal number.
    __attribute__((always_inline)) ivec normal_lanes() const { return inside; }
};

// pi in three parts for x - k pi: k * pi_1 is exact in a fused step for every
// k that occurs, as x - k * pi_1 is a multiple of pi_1's last bit below 4.
static constexpr double pi_1 = 0x1.921fb54442d18p+1;
static constexpr double pi_2 = 0x1.1a62633145c07p-53;
static constexpr double pi_3 = -0x1.f1976b7ed8fbcp-109;
static constexpr double inv_pi = 0x1.45f306dc9c883p-2;
// Beyond 2^50 the argument carries no fraction of a turn; clamping keeps k
// within the rounding shift's range and the result finite.
static constexpr double sin_clamp = 0x1p50;
// sin r = r + r^3 p(r^2) on |r| <= pi / 2 (and a little beyond, for a k
// rounded the other way): the Chebyshev fit of p of degree 7, error 1.3e-18.
static constexpr double sin_c3 = -0x1.5555555555555p-3, sin_c5 = 0x1.1111111111107p-7,
                        sin_c7 = -0x1.a01a01a018aaap-13, sin_c9 = 0x1.71de3a54564dfp-19,
                        sin_c11 = -0x1.ae6455a1c0795p-26, sin_c13 = 0x1.612401540ed0fp-33,
                        sin_c15 = -0x1.ae51366b753a9p-41, sin_c17 = 0x1.89a43bea5b135p-49;

// sin x in every lane without a branch: x = k pi + r with |r| <= pi / 2 by a
// three-part reduction, exact to well under an ulp of r for |x| < 2^50, then
// (-1)^k sin r.
struct own_sine {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x_in) const
    {
        typedef unsigned long long uvec __attribute__((vector_size(sizeof(vec))));
        const vec shift = vec() + round_shift;
        const vec x = lanes_max(vec() - sin_clamp, lanes_min(vec() + sin_clamp, x_in));
        const vec t = fused(x, vec() + inv_pi, shift);
        const vec k = t - shift;
        vec r = fused(k, vec() - pi_1, x);
        r = fused(k, vec() - pi_2, r);
        r = fused(k, vec() - pi_3, r);
        const vec s = r * r;
        vec p = fused(vec() + sin_c17, s, vec() + sin_c15);
        p = fused(p, s, vec() + sin_c13);
        p = fused(p, s, vec() + sin_c11);
        p = fused(p, s, vec() + sin_c9);
        p = fused(p, s, vec() + sin_c7);
        p = fused(p, s, vec() + sin_c5);
        p = fused(p, s, vec() + sin_c3);
        const vec sin_r = fused(r * s, p, r);
        return (vec)((uvec)sin_r ^ ((uvec)t << 63));
    }
};

// A library's sine, or libmvec's where every lane stays on its fast path and
// SLEEF's elsewhere.
template <typename vec> class library_sine {
    typedef vec (*sin_fn)(vec);
    sin_fn mvec, sleef;
    int which;

public:
    library_sine(sin_fn mvec_sin, sin_fn sleef_sin, int sine)
        : mvec(mvec_sin), sleef(sleef_sin), which(sine)
    {
    }
    __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        if (which == tone_sine_mvec ||
            (which == tone_sine_by_age && all_lanes((x < mvec_sin_limit) & (x > -mvec_sin_limit))))
            return mvec(x);
        return sleef(x);
    }
};

// Apply f to x[0..n) W lanes at a time; a short last step repeats the last
// value in its spare lanes.
template <typename vec, int W, typename F>
__attribute__((always_inline)) inline void over_lanes(const double *x, int n, double *out,
                                                      const F &f)
{
    int j = 0;
    for (; j + W <= n; j += W) {
        vec v;
        memcpy(&v, x + j, sizeof v);
        v = f(v);
        memcpy(out + j, &v, sizeof v);
    }
    if (j < n) {
        double lanes[W] = {};
        for (int k = 0; k < W; k++)
            lanes[k] = x[j + k < n ? j + k : n - 1];
        vec v;
        memcpy(&v, lanes, sizeof v);
        v = f(v);
        memcpy(lanes, &v, sizeof v);
        for (int k = 0; j + k < n; k++)
            out[j + k] = lanes[k];
    }
}

// The tone at velocity V with the given sine, step by step over a run of
// frames: with the short power until a step needs the full one, and with the
// full one from then on, as the run's later frames are older still.
template <typename Sin> struct tone_run {
    double V;
    Sin S;
    mutable bool full_power;
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &t) const
    {
        if (!full_power) {
            const normal_power<vec> P;
            const vec s = tone(t, V, P, S);
            if (all_lanes(P.normal_lanes()))
                return s;
            full_power = true;
        }
        return tone(t, V, base_power(), S);
    }
};

// The tone, its powers and its sines over a run of frames on one vector path.
// Functors rather than lambdas: a lambda's body would not be built for the
// enclosing function's instruction set.
template <typename vec, int W> struct vector_path {
    __attribute__((always_inline)) static void tone_frames(vec (*mvec_sin)(vec),
                                                           vec (*sleef_sin)(vec),
                                                           const double *T, int n, double V,
                                                           double *out, int sine)
    {
        if (sine == tone_sine_own) {
            over_lanes<vec, W>(T, n, out, tone_run<own_sine>{V, {}, false});
        } else {
            const library_sine<vec> S(mvec_sin, sleef_sin, sine);
            over_lanes<vec, W>(T, n, out, tone_run<library_sine<vec>>{V, S, false});
        }
    }
    __attribute__((always_inline)) static void pow_frames(const double *x, int n, double *out)
    {
        over_lanes<vec, W>(x, n, out, base_power());
    }
    __attribute__((always_inline)) static void sin_frames(const double *x, int n, double *out)
    {
        over_lanes<vec, W>(x, n, out, own_sine());
    }
};

typedef vector_path<vec4, 4> avx2;
typedef vector_path<vec8, 8> avx512;

__attribute__((target("avx2,fma"))) static void tone_frames_avx2(const double *T, int n, double V,
                                                                 double *out, int sine)
{
    avx2::tone_frames(_ZGVdN4v_sin, Sleef_sind4_u35avx2, T, n, V, out, sine);
}

__attribute__((target("avx512f"))) static void tone_frames_avx512(const double *T, int n,
                                                                  double V, double *out, int sine)
{
    avx512::tone_frames(_ZGVeN8v_sin, Sleef_sind8_u35avx512f, T, n, V, out, sine);
}

__attribute__((target("avx2,fma"))) static void pow_frames_avx2(const double *x, int n,
                                                                double *out)
{
    avx2::pow_frames(x, n, out);
}

__attribute__((target("avx512f"))) static void pow_frames_avx512(const double *x, int n,
                                                                 double *out)
{
    avx512::pow_frames(x, n, out);
}

__attribute__((target("avx2,fma"))) static void sin_frames_avx2(const double *x, int n,
                                                                double *out)
{
    avx2::sin_frames(x, n, out);
}

__attribute__((target("avx512f"))) static void sin_frames_avx512(const double *x, int n,
                                                                 double *out)
{
    avx512::sin_frames(x, n, out);
}

int fastest_tone_path()
{
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return tone_path_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return tone_path_avx2;
    return tone_path_scalar;
}

#else

// Elsewhere the literal scalar formula is the only path.
int fastest_tone_path()
{
    return tone_path_scalar;
}

#endif

void sayhello_frames(int path, const double *T, int n, double V, double *out, int sine)
{
#if defined(__x86_64__)
    if (path == tone_path_avx512)
        return tone_frames_avx512(T, n, V, out, sine);
    if (path == tone_path_avx2)
        return tone_frames_avx2(T, n, V, out, sine);
#endif
    (void)path;
    (void)sine;
    for (int j = 0; j < n; j++)
        out[j] = sayhello(T[j], V);
}

void tone_pow_frames(int path, const double *x, int n, double *out)
{
#if defined(__x86_64__)
    if (path == tone_path_avx512)
        return pow_frames_avx512(x, n, out);
    if (path == tone_path_avx2)
        return pow_frames_avx2(x, n, out);
#endif
    (void)path;
    for (int j = 0; j < n; j++)
        out[j] = libm_pow(x[j]);
}

void tone_sin_frames(int path, const double *x, int n, double *out)
{
#if defined(__x86_64__)
    if (path == tone_path_avx512)
        return sin_frames_avx512(x, n, out);
    if (path == tone_path_avx2)
        return sin_frames_avx2(x, n, out);
#endif
    (void)path;
    for (int j = 0; j < n; j++)
        out[j] = libm_sin(x[j]);
}
