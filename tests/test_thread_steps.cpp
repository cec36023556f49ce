// The tone threads' hand-over in process, one step at a time: a worker's
// claims played by the test itself at chosen points of the process thread's
// cycle, every shared access traced.

#include "traced_atomic.h"

#define VELVET_SHARED_WORD traced_atomic
#include "program_unit.h"

#include "cycle_check.h"
#include "tone_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace {

// End the test when a cycle has waited far past any bound, saying why.
void cycle_never_ended(int)
{
    static const char text[] = "a cycle waited for an item a worker never finished\n";
    ssize_t ignored = write(STDERR_FILENO, text, sizeof text - 1);
    (void)ignored;
    _exit(1);
}

// What the test's worker does once the process thread has handed out a round.
enum class worker_act {
    claims_first,        // claims the first item and evaluates it at once
    claims_second,       // claims the item after the process thread's first
    claims_never_ends,   // claims the first item and never finishes it
    stale_finish,        // finishes an item of the round before, late
};

worker_act act;
// Per round: whether the worker has acted in it yet.
unsigned long long acted_round;

// The next item and the item count a claim word holds.
unsigned int claim_index(unsigned long long word) { return word & 0xffff; }
unsigned int claim_count(unsigned long long word) { return (word >> 16) & 0xff; }

// Run after every traced access of the process thread's cycle.
void worker_hook()
{
    const unsigned long long word = claim_word.value.load();
    const unsigned long long round = word >> 24;
    if (round == acted_round || claim_count(word) < 2)
        return;
    const unsigned int wanted = act == worker_act::claims_second ? 1 : 0;
    if (claim_index(word) != wanted)
        return;
    access_hook = nullptr;
    acted_round = round;
    if (act == worker_act::stale_finish) {
        // The values of the round before's item 0, as a worker that claimed
        // it then and was taken over would store them now.
        if (round > 1)
            evaluate_item(1, 0, round - 1);
    } else {
        const unsigned long long mine = claim_word.fetch_add(1);
        if (act != worker_act::claims_never_ends)
            evaluate_item(1, claim_index(mine), mine >> 24);
    }
    access_hook = worker_hook;
}

struct step_case {
    const char *what;
    worker_act act;
};

class worker_steps : public renderer_path_test<tone_path> {};

// Whatever a worker does at the round's start, the cycles come out with the
// bits of one thread's: a value mixed out of slot order, a voice taken from
// the wrong buffer or a claimed item never taken over shows as a difference
// (or, for the last, as a cycle that never ends, which the alarm ends).
TEST_P(worker_steps, output_has_the_bits_of_one_thread)
{
    const step_case cases[] = {
        {"a worker claims the first item and evaluates it", worker_act::claims_first},
        {"a worker claims the second item and evaluates it", worker_act::claims_second},
        {"a worker claims the first item and never finishes", worker_act::claims_never_ends},
        {"a worker finishes the round before's item late", worker_act::stale_finish},
    };
    const std::vector<chord_voice> chord = test_chord(12);
    for (const jack_nframes_t frames : {64u, 600u}) {
        const std::vector<float> one = run_cycles(chord, 1, frames);
        for (const step_case &sc : cases) {
            SCOPED_TRACE(sc.what);
            SCOPED_TRACE(frames);
            act = sc.act;
            acted_round = 0;
            signal(SIGALRM, cycle_never_ended);
            alarm(60);
            access_hook = worker_hook;
            const std::vector<float> shared = run_cycles(chord, 4, frames);
            access_hook = nullptr;
            alarm(0);
            EXPECT_NE(acted_round, 0u) << "the worker never acted";
            expect_same_bits(shared, one);
        }
    }
}

INSTANTIATE_RENDERER_PATHS(worker_steps);

int claims_left;
int inner_taken;

// Run a second claimer whole at the chosen access of the first.
void second_claimer()
{
    if (--claims_left > 0)
        return;
    access_hook = nullptr;
    inner_taken = take_items(1);
}

// Two threads claiming one round's items, the second run whole after each
// access of the first in turn: every item is taken exactly once, whatever
// the interleaving.
TEST(claims, every_item_goes_to_one_thread_at_every_point)
{
    load_chord(test_chord(3));
    tone_threads = 2;
    int points = 0;
    for (int k = 1;; k++) {
        for (unsigned int i = 0; i < 3; i++) {
            item_phase[i] = 0.1 * i;
            item_velocity[i] = 0.5;
            item_step[i] = 0.001;
        }
        publish_round(3, 16);
        inner_taken = -1;
        claims_left = k;
        access_hook = second_claimer;
        const int outer_taken = take_items(0);
        access_hook = nullptr;
        if (inner_taken < 0)
            break;  // the first claimer made fewer than k accesses
        points++;
        EXPECT_EQ(outer_taken + inner_taken, 3) << "second claimer run after access " << k;
        for (unsigned int i = 0; i < 3; i++)
            EXPECT_EQ(item_done[i].value.load() >> 4, round_number)
                << "item " << i << " after access " << k;
    }
    tone_threads = 1;
    EXPECT_GT(points, 3);
}

}  // namespace
