#include "sub.h"

#include <cmath>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

// The constants and the order of every operation below fix the result to the
// last bit; the build forbids contraction and reassociation for this reason.
static double P(double x)
{
    return pow(2.718281828459045, x);
}

// Sum of the 440 Hz series (fast decay) and the 443.75 Hz series (slow decay),
// balanced by velocity, one tenth of the sum.
double sayhello(double T, double V)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    const double e4 = P(4 * T);

    double s = P(T * -11.000000000000002 * 0.5) * q * sin(T * 27881.63480060941) / 144;
    s = s + A * sin(T * 27646.01535159018) / P(22 * T) / 10;
    s = s + B * sin(T * 25093.47132054847) / (P(5 * T) * 513);
    s = s + A * sin(T * 24881.413816431163) / P(20 * T) / 9;
    s = s + (q + q) * P(T * -9 * 0.5) * sin(T * 22305.30784048753) / 225;
    s = s + A * sin(T * 22116.81228127215) / P(18 * T) * 0.125;
    s = s + B * sin(T * 19517.14436042659) / (e4 * 387);
    s = s + A * sin(T * 19352.210746113127) / P(16 * T) / 7;
    s = s + q * P(T * -7 * 0.5) * sin(T * 16728.98088036565) / 80.99999999999999;
    s = s + A * sin(T * 16587.609210954106) / P(14 * T) / 6;
    s = s + B * sin(T * 13940.817400304706) / (P(3 * T) * 261);
    s = s + A * sin(T * 13823.00767579509) / P(12 * T) / 5;
    s = s + (q + q) * P(T * -5 * 0.5) * sin(T * 11152.653920243763) / 99;
    s = s + A * sin(T * 11058.406140636072) / P(10 * T) * 0.25;
    s = s + B * sin(T * 8364.490440182824) / (P(2 * T) * 135);
    s = s + A * sin(T * 8293.804605477053) / P(8 * T) / 3;
    s = s + q * P(T * -3 * 0.5) * sin(T * 5576.326960121882) / 18;
    s = s + A * sin(T * 5529.203070318036) / P(6 * T) * 0.5;
    s = s + B * sin(T * 2788.163480060941) / (P(T) * 9);
    s = s + sin(T * 2764.601535159018) * A / e4;
    return s / 10.0;
}

#if defined(__x86_64__)
// Vector evaluation: the same terms, constants and order of operations as
// sayhello, for W frames at once, each sine taken from whichever library is
// fastest at the voice's age and each power from pow_base below.

typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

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

// The calls through function pointers and the kernels below happen only
// inlined into the ISA-specific functions further down, where the vector types
// have their native ABI (the warning comes at the end of the unit, where the
// templates are instantiated).
#pragma GCC diagnostic ignored "-Wpsabi"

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
// with |r| <= ln 2 / 2 in two doubles, e^r by the polynomial with its leading
// 1 + r + r^2 / 2 summed without rounding; t holds k in its low bits.
template <typename vec>
__attribute__((always_inline)) inline vec base_mantissa(const vec &x, vec &t)
{
    const vec one = vec() + 1.0, shift = vec() + round_shift;
    t = fused(x, vec() + inv_ln2, shift);
    const vec k = t - shift;
    const vec r_exact = fused(k, vec() - ln2_hi, x);
    const vec c = fused(k, vec() - ln2_lo, x * ln_base_lo);
    const vec r = r_exact + c;
    const vec r_lo = (r_exact - r) + c;

    // h in Estrin's order: short dependency chains for the out-of-order core.
    const vec r2 = r * r, r4 = r2 * r2;
    const vec r2_lo = fused(r, r, -r2);
    const vec h01 = fused(vec() + exp_c4, r, vec() + exp_c3);
    const vec h23 = fused(vec() + exp_c6, r, vec() + exp_c5);
    const vec h45 = fused(vec() + exp_c8, r, vec() + exp_c7);
    const vec h67 = fused(vec() + exp_c10, r, vec() + exp_c9);
    const vec h89 = fused(vec() + exp_c12, r, vec() + exp_c11);
    const vec h03 = fused(h23, r2, h01), h47 = fused(h67, r2, h45);
    const vec h = fused(fused(h89, r4, h47), r4, h03);
    const vec half = r2 * 0.5;
    const vec s = one + r;
    const vec s_lo = (one - s) + r;
    const vec u = s + half;
    const vec u_lo = (s - u) + half;
    const vec tail = fused(r2 * r, h, fused(r2_lo, vec() + 0.5, fused(r_lo, r, r_lo)));
    return u + ((u_lo + s_lo) + tail);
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

// Angular frequency of each term's sine and rate of each power, in the order
// the kernel calls them; only used to pick a library or a power's fast path.
static const double term_omega[20] = {
    27881.63480060941, 27646.01535159018, 25093.47132054847, 24881.413816431163,
    22305.30784048753, 22116.81228127215, 19517.14436042659, 19352.210746113127,
    16728.98088036565, 16587.609210954106, 13940.817400304706, 13823.00767579509,
    11152.653920243763, 11058.406140636072, 8364.490440182824, 8293.804605477053,
    5576.326960121882, 5529.203070318036, 2788.163480060941, 2764.601535159018};
static const double term_rate[19] = {4,  5.5, 22, 5,  20, 4.5, 18, 16, 3.5, 14,
                                     3, 12,  2.5, 10, 2,  8,   1.5, 6,  1};

template <typename vec> struct vector_lib {
    typedef vec (*sin_fn)(vec);
    sin_fn sin_mvec, sin_sleef;
};

// The sines each term uses and which powers stay normal numbers, chosen once
// per run of frames.
template <typename vec> struct term_fns {
    typename vector_lib<vec>::sin_fn sin[20];
    bool pow_normal[19];
};

// Pick libmvec for every sine that stays on its fast path up to age t_max,
// SLEEF for the rest (or one library throughout), and the powers' fast path
// wherever no result can overflow or underflow.
template <typename vec>
static void choose_fns(term_fns<vec> &f, const vector_lib<vec> &lib, double t_max, int which)
{
    for (int k = 0; k < 20; k++) {
        const bool fast = term_omega[k] * t_max < mvec_sin_limit;
        f.sin[k] = which == tone_lib_mvec || (which == tone_lib_by_age && fast) ? lib.sin_mvec
                                                                                 : lib.sin_sleef;
    }
    for (int k = 0; k < 19; k++)
        f.pow_normal[k] = term_rate[k] * t_max < pow_normal_limit;
}

// P(x) for the k-th power of the vector formula.
template <typename vec>
__attribute__((always_inline)) inline vec P(const term_fns<vec> &f, int k, const vec &x)
{
    return f.pow_normal[k] ? pow_base_normal(x) : pow_base(x);
}

// sin(x) for the k-th sine of the vector formula.
template <typename vec>
__attribute__((always_inline)) inline vec S(const term_fns<vec> &f, int k, const vec &x)
{
    return f.sin[k](x);
}

// sayhello for the W frames at T, term by term as the scalar code has it.
template <typename vec>
__attribute__((always_inline)) inline vec tone_vec(const vec &T, double V, const term_fns<vec> &f)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    const vec e4 = P(f, 0, 4.0 * T);

    vec s = P(f, 1, T * -11.000000000000002 * 0.5) * q * S(f, 0, T * 27881.63480060941) / 144.0;
    s = s + A * S(f, 1, T * 27646.01535159018) / P(f, 2, 22.0 * T) / 10.0;
    s = s + B * S(f, 2, T * 25093.47132054847) / (P(f, 3, 5.0 * T) * 513.0);
    s = s + A * S(f, 3, T * 24881.413816431163) / P(f, 4, 20.0 * T) / 9.0;
    s = s + (q + q) * P(f, 5, T * -9.0 * 0.5) * S(f, 4, T * 22305.30784048753) / 225.0;
    s = s + A * S(f, 5, T * 22116.81228127215) / P(f, 6, 18.0 * T) * 0.125;
    s = s + B * S(f, 6, T * 19517.14436042659) / (e4 * 387.0);
    s = s + A * S(f, 7, T * 19352.210746113127) / P(f, 7, 16.0 * T) / 7.0;
    s = s + q * P(f, 8, T * -7.0 * 0.5) * S(f, 8, T * 16728.98088036565) / 80.99999999999999;
    s = s + A * S(f, 9, T * 16587.609210954106) / P(f, 9, 14.0 * T) / 6.0;
    s = s + B * S(f, 10, T * 13940.817400304706) / (P(f, 10, 3.0 * T) * 261.0);
    s = s + A * S(f, 11, T * 13823.00767579509) / P(f, 11, 12.0 * T) / 5.0;
    s = s + (q + q) * P(f, 12, T * -5.0 * 0.5) * S(f, 12, T * 11152.653920243763) / 99.0;
    s = s + A * S(f, 13, T * 11058.406140636072) / P(f, 13, 10.0 * T) * 0.25;
    s = s + B * S(f, 14, T * 8364.490440182824) / (P(f, 14, 2.0 * T) * 135.0);
    s = s + A * S(f, 15, T * 8293.804605477053) / P(f, 15, 8.0 * T) / 3.0;
    s = s + q * P(f, 16, T * -3.0 * 0.5) * S(f, 16, T * 5576.326960121882) / 18.0;
    s = s + A * S(f, 17, T * 5529.203070318036) / P(f, 17, 6.0 * T) * 0.5;
    s = s + B * S(f, 18, T * 2788.163480060941) / (P(f, 18, T) * 9.0);
    s = s + S(f, 19, T * 2764.601535159018) * A / e4;
    return s / 10.0;
}

// out[j] = sayhello(T[j], V) for j < n, W frames per step; a short last step
// repeats the last T in its spare lanes.
template <typename vec, int W>
__attribute__((always_inline)) inline void tone_frames(const vector_lib<vec> &lib, const double *T,
                                                       int n, double V, double *out, int which)
{
    if (n <= 0)
        return;
    const double t_max = fabs(T[0]) > fabs(T[n - 1]) ? fabs(T[0]) : fabs(T[n - 1]);
    term_fns<vec> f;
    choose_fns(f, lib, t_max, which);
    for (int j = 0; j < n; j += W) {
        const int m = n - j < W ? n - j : W;
        double lanes[W];
        for (int k = 0; k < W; k++)
            lanes[k] = T[j + (k < m ? k : m - 1)];
        vec t;
        memcpy(&t, lanes, sizeof t);
        const vec s = tone_vec(t, V, f);
        memcpy(lanes, &s, sizeof s);
        for (int k = 0; k < m; k++)
            out[j + k] = lanes[k];
    }
}

__attribute__((target("avx2,fma"))) static void tone_frames_avx2(const double *T, int n, double V,
                                                                 double *out, int which)
{
    static const vector_lib<vec4> lib = {_ZGVdN4v_sin, Sleef_sind4_u35avx2};
    tone_frames<vec4, 4>(lib, T, n, V, out, which);
}

__attribute__((target("avx512f"))) static void tone_frames_avx512(const double *T, int n,
                                                                  double V, double *out, int which)
{
    static const vector_lib<vec8> lib = {_ZGVeN8v_sin, Sleef_sind8_u35avx512f};
    tone_frames<vec8, 8>(lib, T, n, V, out, which);
}

// The tone's powers over x[0..n) on the given vector path, W lanes per step,
// on the fast path when every |x| allows it as the tone picks it.
template <typename vec, int W>
__attribute__((always_inline)) inline void pow_frames(const double *x, int n, double *out)
{
    bool normal = true;
    for (int j = 0; j < n; j++)
        normal = normal && fabs(x[j]) < pow_normal_limit;
    for (int j = 0; j < n; j += W) {
        const int m = n - j < W ? n - j : W;
        double lanes[W] = {};
        memcpy(lanes, x + j, m * sizeof(double));
        vec v;
        memcpy(&v, lanes, sizeof v);
        v = normal ? pow_base_normal(v) : pow_base(v);
        memcpy(lanes, &v, sizeof v);
        memcpy(out + j, lanes, m * sizeof(double));
    }
}

__attribute__((target("avx2,fma"))) static void pow_frames_avx2(const double *x, int n,
                                                                double *out)
{
    pow_frames<vec4, 4>(x, n, out);
}

__attribute__((target("avx512f"))) static void pow_frames_avx512(const double *x, int n,
                                                                 double *out)
{
    pow_frames<vec8, 8>(x, n, out);
}
#endif

void tone_pow_frames(int path, const double *x, int n, double *out)
{
    switch (path) {
#if defined(__x86_64__)
    case tone_path_avx512: pow_frames_avx512(x, n, out); break;
    case tone_path_avx2: pow_frames_avx2(x, n, out); break;
#endif
    default:
        for (int j = 0; j < n; j++)
            out[j] = P(x[j]);
        break;
    }
}

int fastest_tone_path()
{
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f"))
        return tone_path_avx512;
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
        return tone_path_avx2;
#endif
    return tone_path_scalar;
}

void sayhello_frames(int path, const double *T, int n, double V, double *out, int which)
{
#if !defined(__x86_64__)
    (void)which;
#endif
    switch (path) {
#if defined(__x86_64__)
    case tone_path_avx512: tone_frames_avx512(T, n, V, out, which); break;
    case tone_path_avx2: tone_frames_avx2(T, n, V, out, which); break;
#endif
    default:
        for (int j = 0; j < n; j++)
            out[j] = sayhello(T[j], V);
        break;
    }
}
