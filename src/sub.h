#pragma once

// One sample of the fixed 20-partial tone at time T for velocity V.
double sayhello(double T, double V);
