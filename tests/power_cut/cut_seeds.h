// The seeds of the power-cut tests. DBUTIL_POWER_CUT_SEED repeats a run
// (a random base otherwise) and DBUTIL_POWER_CUT_ROUNDS sets how many torn
// variants each cut point gets (default 2). Every failure names the base
// seed, the round and the point's own seed, so that it can be repeated.
#ifndef DBUTIL_CUT_SEEDS_H
#define DBUTIL_CUT_SEEDS_H

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

namespace power_cut {

// The environment's number name, or fallback when it is unset or empty.
inline unsigned long env_number(const char *name, unsigned long fallback) {
    const char *text = std::getenv(name);
    return text && *text ? std::strtoul(text, nullptr, 10) : fallback;
}

// The run's base seed: DBUTIL_POWER_CUT_SEED, or one drawn once.
inline std::uint32_t base_seed() {
    static const std::uint32_t seed =
        static_cast<std::uint32_t>(env_number("DBUTIL_POWER_CUT_SEED", std::random_device{}()));
    return seed;
}

// The torn variants of each cut point.
inline unsigned long rounds() { return env_number("DBUTIL_POWER_CUT_ROUNDS", 2); }

// The seed of a cut at point (1-based) in round.
inline std::uint32_t seed_of(int point, unsigned long round) {
    return base_seed() + static_cast<std::uint32_t>(point * 7919 + round);
}

// ", DBUTIL_POWER_CUT_SEED=B round R (seed S)": what repeats a failure.
inline std::string seed_text(unsigned long round, std::uint32_t seed) {
    return ", DBUTIL_POWER_CUT_SEED=" + std::to_string(base_seed()) + " round " + std::to_string(round) + " (seed " +
           std::to_string(seed) + ")";
}

}  // namespace power_cut

#endif
