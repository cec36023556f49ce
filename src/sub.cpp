#include "sub.h"

#include <cmath>
#include <cstring>
#include <ctime>

// The vector instances of tone below run only inlined into the ISA-specific
// functions of the vector paths, where the vector types have their native ABI.
#pragma GCC diagnostic ignored "-Wpsabi"

// The tone for one T (double) or for a vector of them, with G and D the power
// of the base 2.718281828459045 for the growing and the decaying exponentials
// and S the sine. The constants and the order of every operation fix the
// result to the last bit; the build forbids contraction and reassociation for
// this reason. Sum of the 440 Hz series (fast decay) and the 443.75 Hz series
// (slow decay), balanced by velocity, one tenth of the sum.
template <typename real, typename Grow, typename Decay, typename Sin>
__attribute__((always_inline)) inline real tone(const real &T, double V, const Grow &G,
                                                const Decay &D, const Sin &S)
{
    const double q = (0.5 + V) * (0.5 + V);
    const double A = q * -4.0 / 9.0 + 1.0;
    const double B = 4.0 * q;
    const auto e4 = G(4.0 * T);

    real s = D(T * -11.000000000000002 * 0.5) * q * S(T * 27881.63480060941) / 144.0;
    s = s + A * S(T * 27646.01535159018) / G(22.0 * T) / 10.0;
    s = s + B * S(T * 25093.47132054847) / (G(5.0 * T) * 513.0);
    s = s + A * S(T * 24881.413816431163) / G(20.0 * T) / 9.0;
    s = s + (q + q) * D(T * -9.0 * 0.5) * S(T * 22305.30784048753) / 225.0;
    s = s + A * S(T * 22116.81228127215) / G(18.0 * T) * 0.125;
    s = s + B * S(T * 19517.14436042659) / (e4 * 387.0);
    s = s + A * S(T * 19352.210746113127) / G(16.0 * T) / 7.0;
    s = s + q * D(T * -7.0 * 0.5) * S(T * 16728.98088036565) / 80.99999999999999;
    s = s + A * S(T * 16587.609210954106) / G(14.0 * T) / 6.0;
    s = s + B * S(T * 13940.817400304706) / (G(3.0 * T) * 261.0);
    s = s + A * S(T * 13823.00767579509) / G(12.0 * T) / 5.0;
    s = s + (q + q) * D(T * -5.0 * 0.5) * S(T * 11152.653920243763) / 99.0;
    s = s + A * S(T * 11058.406140636072) / G(10.0 * T) * 0.25;
    s = s + B * S(T * 8364.490440182824) / (G(2.0 * T) * 135.0);
    s = s + A * S(T * 8293.804605477053) / G(8.0 * T) / 3.0;
    s = s + q * D(T * -3.0 * 0.5) * S(T * 5576.326960121882) / 18.0;
    s = s + A * S(T * 5529.203070318036) / G(6.0 * T) * 0.5;
    s = s + B * S(T * 2788.163480060941) / (G(T) * 9.0);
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
    return tone(T, V, libm_pow, libm_pow, libm_sin);
}

#if defined(__x86_64__) || defined(__aarch64__)

// Vector evaluation: the same formula for W frames at once from one generic
// source over GCC's vector types. Each instruction set supplies only the
// multiply-add and the lane minimum and maximum below; every other operation
// is written once.

typedef double vec2 __attribute__((vector_size(16)));

#if defined(__x86_64__)

#include <immintrin.h>

typedef double vec4 __attribute__((vector_size(32)));
typedef double vec8 __attribute__((vector_size(64)));

// a * b + c, rounded once where the instruction set fuses it; SSE2 has no
// fused form and rounds twice, which no step that must be exact relies on
// (the reductions split their constants so that the products are exact).
// Not always_inline: a template can inline
// these only once it sits inside a function built for the same instruction set.
inline vec2 multiply_add(vec2 a, vec2 b, vec2 c)
{
    return a * b + c;
}

__attribute__((target("avx2,fma"))) inline vec4 multiply_add(vec4 a, vec4 b, vec4 c)
{
    return _mm256_fmadd_pd(a, b, c);
}

__attribute__((target("avx512f"))) inline vec8 multiply_add(vec8 a, vec8 b, vec8 c)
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

inline vec2 lanes_max(vec2 a, vec2 b)
{
    return __builtin_ia32_maxpd(a, b);
}

__attribute__((target("avx2,fma"))) inline vec4 lanes_min(vec4 a, vec4 b)
{
    return __builtin_ia32_minpd256(a, b);
}

__attribute__((target("avx2,fma"))) inline vec4 lanes_max(vec4 a, vec4 b)
{
    return __builtin_ia32_maxpd256(a, b);
}

// The masked forms with every lane selected: the plain intrinsics' undefined
// pass-through operand draws a false warning from GCC 12.
__attribute__((target("avx512f"))) inline vec8 lanes_min(vec8 a, vec8 b)
{
    return _mm512_mask_min_pd(a, 0xff, a, b);
}

__attribute__((target("avx512f"))) inline vec8 lanes_max(vec8 a, vec8 b)
{
    return _mm512_mask_max_pd(a, 0xff, a, b);
}

#else

#include <arm_neon.h>

inline vec2 multiply_add(vec2 a, vec2 b, vec2 c)
{
    return (vec2)vfmaq_f64((float64x2_t)c, (float64x2_t)a, (float64x2_t)b);
}

// The smaller and the larger of a and b in every lane, for clamping to a
// constant a: a NaN in either comes out.
inline vec2 lanes_min(vec2 a, vec2 b)
{
    return (vec2)vminq_f64((float64x2_t)a, (float64x2_t)b);
}

inline vec2 lanes_max(vec2 a, vec2 b)
{
    return (vec2)vmaxq_f64((float64x2_t)a, (float64x2_t)b);
}

#endif

// c0 + x (c1 + x (c2 + ...)) in every lane, innermost first.
template <typename vec> __attribute__((always_inline)) inline vec horner(const vec &, double c)
{
    return vec() + c;
}

template <typename vec, typename... rest>
__attribute__((always_inline)) inline vec horner(const vec &x, double c, rest... higher)
{
    return multiply_add(horner(x, higher...), x, vec() + c);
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
// e^r = 1 + r + r^2 / 2 + r^3 h(r) on |r| <= 0.34675 (just over ln 2 / 2), and
// exp_c3..exp_c12 (close to 1 / n!) the Chebyshev fit of h of degree 9: its
// error stays below 3e-19, a few thousandths of an ulp.
static constexpr double exp_c3 = 0x1.5555555555557p-3, exp_c4 = 0x1.5555555555556p-5,
                        exp_c5 = 0x1.11111111100cep-7, exp_c6 = 0x1.6c16c16c162ccp-10,
                        exp_c7 = 0x1.a01a01abef6b4p-13, exp_c8 = 0x1.a01a01a6dcc7ep-16,
                        exp_c9 = 0x1.71de021a0ba98p-19, exp_c10 = 0x1.27e4db56f84b0p-22,
                        exp_c11 = 0x1.af4e1a7461be7p-26, exp_c12 = 0x1.1f731f4303551p-29;

// b^x = 2^k e^r in every lane, |x| <= 700: x ln b = k ln 2 + r with
// |r| <= ln 2 / 2 rounded once, e^r = (1 + r) + r^2 (1/2 + r h(r)) with 1 + r
// split exactly, and k added straight into e^r's exponent bits, which stay
// those of a normal number over that range. At most 0.75 ulp from b^x over 4M
// random x in [-708, 708] where fused (a little more on SSE2), so never more
// than one from glibc's.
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
    const vec q = horner(r, 0.5, exp_c3, exp_c4, exp_c5, exp_c6, exp_c7, exp_c8, exp_c9, exp_c10,
                         exp_c11, exp_c12);
    const vec s = one + r;
    const vec s_lo = (one - s) + r;
    const vec m = s + multiply_add(r2, q, s_lo);
    return (vec)((uvec)m + ((uvec)t << 52));
}

// Below -690 the tone's power is taken as 0. The largest term it enters is
// then below 1e-299 (9 / b^690), nothing beside the sum's last bit, and no
// operation of the formula yields a subnormal number: on x86 cores each one
// costs a microcode assist of some hundred cycles, and the products with
// powers just short of underflow (and, before the growing exponentials were
// taken as reciprocals, the divisions by powers just short of overflow, near
// T = 32.2 for e^22T) made some ages dearer than the start. From T = 708 on
// the result is +0 or -0 as before: every power is 0 there.
static constexpr double pow_zero_limit = -690.0;

// b^x in every lane for x <= 690, and 0 below pow_zero_limit, with no branch
// and no range test: every age costs the same. Below the limit the steps
// give meaningless bits (infinite or NaN ones for huge |x|, never a
// subnormal operand), which the mask clears. The tone needs it for x <= 0
// alone.
struct tone_power {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x) const
    {
        typedef long long ivec __attribute__((vector_size(sizeof(vec))));
        return (vec)((ivec)power_in_range(x) & ~(ivec)(x < pow_zero_limit));
    }
};

// The tone's number type on the vector paths: a vector of frames with the
// formula's operations, but no division. Dividing by a constant multiplies by
// its reciprocal, and a growing exponential b^x is kept as the power b^-x,
// by which dividing multiplies. Each changes a term by an ulp or two, far
// inside the vector paths' bound, and takes the 27 divisions out of every
// frame: a vector division occupies its unit for 10 to 64 cycles, on Arm
// cores the longest. The scalar formula keeps its divisions.
template <typename vec> struct lanes {
    vec v;
};

// 1 / b^x for a growing exponential b^x, or that times the reciprocal of a
// constant factor of it.
template <typename vec> struct inverse_power {
    vec v;
};

template <typename vec>
__attribute__((always_inline)) inline lanes<vec> operator+(const lanes<vec> &a, const lanes<vec> &b)
{
    return {a.v + b.v};
}

template <typename vec>
__attribute__((always_inline)) inline lanes<vec> operator*(const lanes<vec> &a, const lanes<vec> &b)
{
    return {a.v * b.v};
}

// A product with a constant, which remembers the constant: where the lanes
// are the frames' T, as in every argument of a power, the factor tells the
// power which of the step's powers of b^-T it is (tone_powers).
template <typename vec> struct scaled : lanes<vec> {
    double factor;
};

template <typename vec>
__attribute__((always_inline)) inline scaled<vec> operator*(const lanes<vec> &a, double b)
{
    return {{a.v * b}, b};
}

template <typename vec>
__attribute__((always_inline)) inline scaled<vec> operator*(double a, const lanes<vec> &b)
{
    return {{a * b.v}, a};
}

template <typename vec>
__attribute__((always_inline)) inline scaled<vec> operator*(const scaled<vec> &a, double b)
{
    return {{a.v * b}, a.factor * b};
}

template <typename vec>
__attribute__((always_inline)) inline lanes<vec> operator/(const lanes<vec> &a, double c)
{
    return {a.v * (1.0 / c)};
}

template <typename vec>
__attribute__((always_inline)) inline inverse_power<vec> operator*(const inverse_power<vec> &p,
                                                                   double c)
{
    return {p.v * (1.0 / c)};
}

template <typename vec>
__attribute__((always_inline)) inline lanes<vec> operator/(const lanes<vec> &a,
                                                           const inverse_power<vec> &p)
{
    return {a.v * p.v};
}

// The powers b^-nT of one step's T that the tone takes, n = 1 to 6, 8 to 22
// even, and 1.5 to 5.5: two of the own power, b^-T and b^-T/2, and every other
// a product of them and of their squares, b^-2T to b^-16T. That takes 17 of
// the 19 powers out of every frame. A product of k factors is off by at most
// k ulps beside its factors' errors, which n times the first power's add up
// to under 30 ulps for b^-22T, whose term is below 0.18 b^-22T for every
// velocity up to 255/127: under 1e-16 of the result. At T = 1 the literal
// formula's own rounding of 22 T moves that power by as much.
template <typename vec> struct tone_powers {
    vec T, p1, h, p2, p4, p8, p16;
};

// a * b, or 0 where b^-nT is below b^-690 (as the own power gives it): a
// masked factor keeps the product itself from ever being subnormal.
template <typename vec>
__attribute__((always_inline)) inline vec power_product(const vec &T, double n, const vec &a,
                                                        const vec &b)
{
    typedef long long ivec __attribute__((vector_size(sizeof(vec))));
    return (vec)((ivec)a & (ivec)(T <= -pow_zero_limit / n)) * b;
}

template <typename vec>
__attribute__((always_inline)) inline tone_powers<vec> powers_of(const vec &T)
{
    tone_powers<vec> P;
    P.T = T;
    P.p1 = tone_power()(-T);
    P.h = tone_power()(T * -0.5);
    P.p2 = power_product(T, 2, P.p1, P.p1);
    P.p4 = power_product(T, 4, P.p2, P.p2);
    P.p8 = power_product(T, 8, P.p4, P.p4);
    P.p16 = power_product(T, 16, P.p8, P.p8);
    return P;
}

// b^x for x = -m T / 2, the multiple m known where the tone is built, so that
// the switch leaves one product behind; any other multiple takes the own
// power.
template <typename vec>
__attribute__((always_inline)) inline vec power_at(const tone_powers<vec> &P, int m,
                                                   const vec &x)
{
    const vec &T = P.T;
    switch (m) {
    case 2: return P.p1;
    case 3: return power_product(T, 1.5, P.p1, P.h);
    case 4: return P.p2;
    case 5: return power_product(T, 2.5, P.p2, P.h);
    case 6: return power_product(T, 3, P.p2, P.p1);
    case 7: return power_product(T, 3.5, P.p2, P.p1) * P.h;
    case 8: return P.p4;
    case 9: return power_product(T, 4.5, P.p4, P.h);
    case 10: return power_product(T, 5, P.p4, P.p1);
    case 11: return power_product(T, 5.5, P.p4, P.p1) * P.h;
    case 12: return power_product(T, 6, P.p4, P.p2);
    case 16: return P.p8;
    case 20: return power_product(T, 10, P.p8, P.p2);
    case 24: return power_product(T, 12, P.p8, P.p4);
    case 28: return power_product(T, 14, P.p8, P.p4) * P.p2;
    case 32: return P.p16;
    case 36: return power_product(T, 18, P.p16, P.p2);
    case 40: return power_product(T, 20, P.p16, P.p4);
    case 44: return power_product(T, 22, P.p16, P.p4) * P.p2;
    default: return tone_power()(x);
    }
}

// b^-|c|T for an argument x = c T of a power: the step's power at twice |c|.
// For every power of the tone c is k or k / 2, or (-11.000000000000002 x 0.5)
// an ulp beyond, so twice |c| truncates to the whole number meant.
template <typename vec>
__attribute__((always_inline)) inline vec power_of_multiple(const tone_powers<vec> &P,
                                                            const scaled<vec> &x)
{
    const bool growing = x.factor > 0;
    return power_at(P, static_cast<int>(2.0 * (growing ? x.factor : -x.factor)),
                    growing ? -x.v : x.v);
}

// The growing exponential b^x as the power b^-x, and the decaying one b^x; 0
// where the power is below b^-690. A plain argument is T itself.
template <typename vec> class growing_as_inverse {
    const tone_powers<vec> &P;

public:
    explicit growing_as_inverse(const tone_powers<vec> &powers) : P(powers) {}
    __attribute__((always_inline)) inverse_power<vec> operator()(const scaled<vec> &x) const
    {
        return {power_of_multiple(P, x)};
    }
    __attribute__((always_inline)) inverse_power<vec> operator()(const lanes<vec> &) const
    {
        return {P.p1};
    }
};

// The decaying exponential b^x in every lane, from the step's powers.
template <typename vec> class decaying_lanes {
    const tone_powers<vec> &P;

public:
    explicit decaying_lanes(const tone_powers<vec> &powers) : P(powers) {}
    __attribute__((always_inline)) lanes<vec> operator()(const scaled<vec> &x) const
    {
        return {power_of_multiple(P, x)};
    }
};

// pi in four parts for x - k pi: pi_1, pi_2 and pi_3 with at most 23
// significant bits, so that k * pi_i is exact for every |k| < 2^30 even
// unfused, and x - k * pi_1 exact as well (the two lie within a factor of two,
// or k is 0); pi_4 the next 53 bits, about 125 bits in all. Each step is then a
// plain multiply and add on SSE2 and a fused one elsewhere, with no exact
// product to build.
static constexpr double pi_1 = 0x1.921fb4p+1;
static constexpr double pi_2 = 0x1.4442d0p-23;
static constexpr double pi_3 = 0x1.846988p-47;
static constexpr double pi_4 = 0x1.8cc51701b839ap-71;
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

// p(s) of the sine below by Horner's scheme, the fewest operations, where
// multiply-adds are fused.
template <typename vec> __attribute__((always_inline)) inline vec sine_polynomial(const vec &s)
{
    return horner(s, sin_c3, sin_c5, sin_c7, sin_c9, sin_c11, sin_c13, sin_c15, sin_c17);
}

#if defined(__x86_64__)
// On SSE2, where each of Horner's steps is a multiply and then an add, its
// chain of 14 dependent operations held the loop back: Estrin's scheme takes
// two more products for a chain of 8 (53 to 49 ns per voice-frame on Zen 5;
// on the fused paths it was slower).
inline vec2 sine_polynomial(vec2 s)
{
    const vec2 s2 = s * s, s4 = s2 * s2;
    const vec2 low = multiply_add(s2, horner(s, sin_c7, sin_c9), horner(s, sin_c3, sin_c5));
    const vec2 high = multiply_add(s2, horner(s, sin_c15, sin_c17), horner(s, sin_c11, sin_c13));
    return multiply_add(high, s4, low);
}
#endif

// sin x in every lane without a branch: x = k pi + r with |r| <= pi / 2 by a
// four-part reduction, exact to well under an ulp of r for |x| < 3e9, then
// (-1)^k sin r.
struct own_sine {
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &x_in) const
    {
        typedef unsigned long long uvec __attribute__((vector_size(sizeof(vec))));
        const vec shift = vec() + round_shift;
        const vec x = lanes_max(vec() - sin_clamp, lanes_min(vec() + sin_clamp, x_in));
        const vec t = multiply_add(x, vec() + inv_pi, shift);
        const vec k = t - shift;
        vec r = multiply_add(k, vec() - pi_1, x);
        r = multiply_add(k, vec() - pi_2, r);
        r = multiply_add(k, vec() - pi_3, r);
        r = multiply_add(k, vec() - pi_4, r);
        const vec s = r * r;
        const vec p = sine_polynomial(s);
        const vec sin_r = multiply_add(r * s, p, r);
        return (vec)((uvec)sin_r ^ ((uvec)t << 63));
    }
};

// The sine on the tone's number type.
struct lanes_sine {
    template <typename vec>
    __attribute__((always_inline)) lanes<vec> operator()(const lanes<vec> &x) const
    {
        return {own_sine()(x.v)};
    }
};

// The tone at velocity V in every lane.
struct tone_lanes {
    double V;
    template <typename vec> __attribute__((always_inline)) vec operator()(const vec &T) const
    {
        const tone_powers<vec> P = powers_of(T);
        return tone(lanes<vec>{T}, V, growing_as_inverse<vec>(P), decaying_lanes<vec>(P),
                    lanes_sine())
            .v;
    }
};

// Apply f to x[0..n) a vector at a time; a short last step repeats the last
// value in its spare lanes. One call of f, so that its body is built once.
template <typename vec, typename F>
__attribute__((always_inline)) inline void over_lanes(const double *x, int n, double *out,
                                                      const F &f)
{
    constexpr int W = sizeof(vec) / sizeof(double);
    for (int j = 0; j < n; j += W) {
        double lanes[W] = {};
        vec v;
        const bool whole = j + W <= n;
        if (whole) {
            memcpy(&v, x + j, sizeof v);
        } else {
            for (int k = 0; k < W; k++)
                lanes[k] = x[j + k < n ? j + k : n - 1];
            memcpy(&v, lanes, sizeof v);
        }
        v = f(v);
        if (whole) {
            memcpy(out + j, &v, sizeof v);
        } else {
            // A store per lane, not a loop the compiler would turn into a
            // call of memcpy, which the real-time thread does not make.
            memcpy(lanes, &v, sizeof v);
            for (int k = 0; k < W; k++)
                if (j + k < n)
                    out[j + k] = lanes[k];
        }
    }
}

// The tone, its powers and its sines over a run of frames with vectors of one
// width. Functors rather than lambdas: a lambda's body would not be built for
// the enclosing function's instruction set.
template <typename vec> struct vector_path {
    __attribute__((always_inline)) static void tone_frames(const double *T, int n, double V,
                                                           double *out)
    {
        over_lanes<vec>(T, n, out, tone_lanes{V});
    }
    __attribute__((always_inline)) static void pow_frames(const double *x, int n, double *out)
    {
        over_lanes<vec>(x, n, out, tone_power());
    }
    __attribute__((always_inline)) static void sin_frames(const double *x, int n, double *out)
    {
        over_lanes<vec>(x, n, out, own_sine());
    }
};

// One set of entry points per instruction set, each built for it by the
// attribute TONE_TARGET_<isa>.
#define TONE_ENTRY_POINTS(isa, vec)                                                             \
    TONE_TARGET_##isa static void tone_frames_##isa(const double *T, int n, double V,           \
                                                    double *out)                                \
    {                                                                                           \
        vector_path<vec>::tone_frames(T, n, V, out);                                            \
    }                                                                                           \
    TONE_TARGET_##isa static void pow_frames_##isa(const double *x, int n, double *out)       \
    {                                                                                           \
        vector_path<vec>::pow_frames(x, n, out);                                                \
    }                                                                                           \
    TONE_TARGET_##isa static void sin_frames_##isa(const double *x, int n, double *out)       \
    {                                                                                           \
        vector_path<vec>::sin_frames(x, n, out);                                                \
    }

#endif

// What each path runs on: its name, whether this processor has it, and its
// entry points (none where this build lacks it).
struct tone_path_entry {
    const char *name;
    bool (*runs)();
    void (*tone)(const double *T, int n, double V, double *out);
    void (*pow)(const double *x, int n, double *out);
    void (*sin)(const double *x, int n, double *out);
};

static bool always()
{
    return true;
}

#define NO_PATH nullptr, nullptr, nullptr, nullptr

#if defined(__x86_64__)

#define TONE_TARGET_sse2
#define TONE_TARGET_avx2 __attribute__((target("avx2,fma")))
#define TONE_TARGET_avx512 __attribute__((target("avx512f")))
TONE_ENTRY_POINTS(sse2, vec2)
TONE_ENTRY_POINTS(avx2, vec4)
TONE_ENTRY_POINTS(avx512, vec8)

static bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

static bool has_avx512()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

#define SSE2_PATH always, tone_frames_sse2, pow_frames_sse2, sin_frames_sse2
#define AVX2_PATH has_avx2, tone_frames_avx2, pow_frames_avx2, sin_frames_avx2
#define AVX512_PATH has_avx512, tone_frames_avx512, pow_frames_avx512, sin_frames_avx512
#else
#define SSE2_PATH NO_PATH
#define AVX2_PATH NO_PATH
#define AVX512_PATH NO_PATH
#endif

#if defined(__aarch64__)
#define TONE_TARGET_neon
TONE_ENTRY_POINTS(neon, vec2)
#define NEON_PATH always, tone_frames_neon, pow_frames_neon, sin_frames_neon
#else
#define NEON_PATH NO_PATH
#endif

// Every path by its number; on other processors the scalar formula is the
// only one.
static const tone_path_entry tone_paths[tone_path_count] = {
    {"scalar", always, nullptr, nullptr, nullptr},
    {"SSE2", SSE2_PATH},
    {"AVX2+FMA", AVX2_PATH},
    {"AVX-512", AVX512_PATH},
    {"NEON", NEON_PATH},
};

bool tone_path_runs(int path)
{
    return path >= 0 && path < tone_path_count && tone_paths[path].runs && tone_paths[path].runs();
}

int tone_vector_paths(int paths[tone_path_count])
{
    int n = 0;
    for (int path = tone_path_scalar + 1; path < tone_path_count; path++)
        if (tone_path_runs(path))
            paths[n++] = path;
    return n;
}

const char *tone_path_name(int path)
{
    return path >= 0 && path < tone_path_count ? tone_paths[path].name : "unknown";
}

// The entry of a path this build has, or null for the scalar formula.
static const tone_path_entry *vector_entry(int path)
{
    if (path <= tone_path_scalar || path >= tone_path_count || !tone_paths[path].tone)
        return nullptr;
    return &tone_paths[path];
}

void sayhello_frames(int path, const double *T, int n, double V, double *out)
{
    if (const tone_path_entry *e = vector_entry(path))
        return e->tone(T, n, V, out);
    for (int j = 0; j < n; j++)
        out[j] = sayhello(T[j], V);
}

void tone_pow_frames(int path, const double *x, int n, double *out)
{
    if (const tone_path_entry *e = vector_entry(path))
        return e->pow(x, n, out);
    for (int j = 0; j < n; j++)
        out[j] = libm_pow(x[j]);
}

void tone_sin_frames(int path, const double *x, int n, double *out)
{
    if (const tone_path_entry *e = vector_entry(path))
        return e->sin(x, n, out);
    for (int j = 0; j < n; j++)
        out[j] = libm_sin(x[j]);
}

// ns for one block of 64 frames of a young note on the path: the least of a
// few runs after one to warm the caches, so that a preemption or a slow first
// run does not decide.
static double young_block_ns(int path)
{
    double T[64], out[64];
    for (int j = 0; j < 64; j++)
        T[j] = j * (440.0 / 19404000.0);
    double best = 1e300;
    volatile double sink = 0;
    for (int run = 0; run < 6; run++) {
        timespec start, end;
        clock_gettime(CLOCK_MONOTONIC, &start);
        sayhello_frames(path, T, 64, 0.5, out);
        clock_gettime(CLOCK_MONOTONIC, &end);
        sink = sink + out[63];
        const double ns = static_cast<double>(end.tv_sec - start.tv_sec) * 1e9 +
                          static_cast<double>(end.tv_nsec - start.tv_nsec);
        if (run > 0 && ns < best)
            best = ns;
    }
    return best;
}

// The vector path that this processor runs fastest, by timing where it runs
// more than one: whether 256 or 512 bits beat 128 depends on how the core
// splits the wide operations.
static int choose_tone_path()
{
    int paths[tone_path_count];
    const int n = tone_vector_paths(paths);
    if (n == 0)
        return tone_path_scalar;
    int chosen = paths[n - 1];
    if (n == 1)
        return chosen;
    double best = 1e300;
    for (int k = 0; k < n; k++) {
        const double ns = young_block_ns(paths[k]);
        if (ns < best) {
            best = ns;
            chosen = paths[k];
        }
    }
    return chosen;
}

int fastest_tone_path()
{
    static const int chosen = choose_tone_path();
    return chosen;
}
