#pragma once

// For tests that compile the program's unit in (include program_unit.h first).

// The twelve settings that the command line and the controllers set and that
// no stage of the sound reads, in the order of the command line.
inline decltype(&gain) const stored_only_settings[] = {
    &gain,    &resonance, &attack,    &decay,     &sustain,      &release,
    &f_attack, &f_decay,  &f_sustain, &f_release, &f_env_amount, &sweep};
