#include "sub.h"

#include <cmath>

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
