#include "sub.h"

#include <cmath>
#include <cstring>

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

// Vector evaluation: the same terms, constants and order of operations as
// sayhello, for W frames at once, each sine and power taken from whichever
// library is fastest at the voice's age.

typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

extern "C" {
// glibc's libmvec, AVX2 and AVX-512 variants.
__attribute__((target("avx2,fma"))) vec4 _ZGVdN4v_sin(vec4);
__attribute__((target("avx2,fma"))) vec4 _ZGVdN4vv_pow(vec4, vec4);
__attribute__((target("avx512f"))) vec8 _ZGVeN8v_sin(vec8);
__attribute__((target("avx512f"))) vec8 _ZGVeN8vv_pow(vec8, vec8);
// SLEEF: 3.5-ulp sine, 1-ulp power.
__attribute__((target("avx2,fma"))) vec4 Sleef_sind4_u35avx2(vec4);
__attribute__((target("avx2,fma"))) vec4 Sleef_powd4_u10avx2(vec4, vec4);
__attribute__((target("avx512f"))) vec8 Sleef_sind8_u35avx512f(vec8);
__attribute__((target("avx512f"))) vec8 Sleef_powd8_u10avx512f(vec8, vec8);
}

// libmvec's sine leaves its fast path above 2^23 and its power where the
// result leaves the normal range (|x| near 700 for base e); SLEEF costs the
// same everywhere, 1.5 to 2 times libmvec's fast path.
static constexpr double mvec_sin_limit = 8.3e6;
static constexpr double mvec_pow_limit = 690.0;

// Angular frequency of each term's sine and rate of each power, in the order
// the kernel calls them; only used to pick a library.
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
    typedef vec (*pow_fn)(vec, vec);
    sin_fn sin_mvec, sin_sleef;
    pow_fn pow_mvec, pow_sleef;
};

// The functions each term uses, chosen once per run of frames.
template <typename vec> struct term_fns {
    typename vector_lib<vec>::sin_fn sin[20];
    typename vector_lib<vec>::pow_fn pow[19];
};

// Pick libmvec for every sine and power that stays on its fast path up to
// age t_max, SLEEF for the rest (or one library throughout).
template <typename vec>
static void choose_fns(term_fns<vec> &f, const vector_lib<vec> &lib, double t_max, int which)
{
    for (int k = 0; k < 20; k++) {
        const bool fast = term_omega[k] * t_max < mvec_sin_limit;
        f.sin[k] = which == tone_lib_mvec || (which == tone_lib_by_age && fast) ? lib.sin_mvec
                                                                                 : lib.sin_sleef;
    }
    for (int k = 0; k < 19; k++) {
        const bool fast = term_rate[k] * t_max < mvec_pow_limit;
        f.pow[k] = which == tone_lib_mvec || (which == tone_lib_by_age && fast) ? lib.pow_mvec
                                                                                 : lib.pow_sleef;
    }
}

// The calls through f happen only inlined into the ISA-specific functions
// below, where the vector types have their native ABI (the warning comes at
// the end of the unit, where the templates are instantiated).
#pragma GCC diagnostic ignored "-Wpsabi"

// P(x) for the k-th power of the vector formula.
template <typename vec>
__attribute__((always_inline)) inline vec P(const term_fns<vec> &f, int k, const vec &x)
{
    return f.pow[k](vec() + 2.718281828459045, x);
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
    static const vector_lib<vec4> lib = {_ZGVdN4v_sin, Sleef_sind4_u35avx2, _ZGVdN4vv_pow,
                                         Sleef_powd4_u10avx2};
    tone_frames<vec4, 4>(lib, T, n, V, out, which);
}

__attribute__((target("avx512f"))) static void tone_frames_avx512(const double *T, int n,
                                                                  double V, double *out, int which)
{
    static const vector_lib<vec8> lib = {_ZGVeN8v_sin, Sleef_sind8_u35avx512f, _ZGVeN8vv_pow,
                                         Sleef_powd8_u10avx512f};
    tone_frames<vec8, 8>(lib, T, n, V, out, which);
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

void sayhello_frames(int path, const double *T, int n, double V, double *out, int which)
{
    switch (path) {
    case tone_path_avx512: tone_frames_avx512(T, n, V, out, which); break;
    case tone_path_avx2: tone_frames_avx2(T, n, V, out, which); break;
    default:
        for (int j = 0; j < n; j++)
            out[j] = sayhello(T[j], V);
        break;
    }
}
