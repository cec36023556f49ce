#pragma once

// std::atomic with a hook after every access, so that a test can run one
// side's code whole at each point of the other's, one point after another.
// Include it ahead of program_unit.h with VELVET_SHARED_WORD defined as
// traced_atomic: the program's unit then makes every shared field one. The
// hook is a plain call on the same thread, nothing is mocked.

#include <atomic>

// Called after every access of a traced atomic while set; it clears itself
// before running anything that touches them.
inline std::atomic<void (*)()> access_hook{nullptr};

template <typename T> struct traced_atomic {
    std::atomic<T> value;
    static constexpr bool is_always_lock_free = std::atomic<T>::is_always_lock_free;

    static void accessed()
    {
        if (void (*hook)() = access_hook.load(std::memory_order_relaxed))
            hook();
    }
    T load(std::memory_order order = std::memory_order_seq_cst) const
    {
        const T v = value.load(order);
        accessed();
        return v;
    }
    void store(T v, std::memory_order order = std::memory_order_seq_cst)
    {
        value.store(v, order);
        accessed();
    }
    operator T() const { return load(); }
    T operator=(T v)
    {
        store(v);
        return v;
    }
    T fetch_add(T d, std::memory_order order = std::memory_order_seq_cst)
    {
        const T v = value.fetch_add(d, order);
        accessed();
        return v;
    }
    T operator++(int) { return fetch_add(1); }
    bool compare_exchange_strong(T &expected, T desired, std::memory_order success,
                                 std::memory_order failure)
    {
        const bool done = value.compare_exchange_strong(expected, desired, success, failure);
        accessed();
        return done;
    }
    bool compare_exchange_strong(T &expected, T desired,
                                 std::memory_order order = std::memory_order_seq_cst)
    {
        return compare_exchange_strong(expected, desired, order, order);
    }
};
