// A small seeded pseudo-random generator: SplitMix64 (Steele, Lea and Flood,
// "Fast splittable pseudorandom number generators", 2014).
//
// The world's draws must come out the same on every machine and with every
// standard library, so the generator and the conversion of its output to
// numbers are written here, in full, rather than taken from <random>, whose
// distributions differ between implementations.
#pragma once

#include <cstdint>

namespace tamsel {

class Random {
 public:
  // Every seed is usable, zero included: the state only ever has a constant
  // added to it, so there is no bad state to fall into.
  explicit Random(int64_t seed) : state_(static_cast<uint64_t>(seed)) {}

  // The next 64 bits of the stream.
  uint64_t Uint64() {
    // Step along a Weyl sequence: the increment is odd (2^64 divided by the
    // golden ratio), so the state visits every 64-bit value once before it
    // repeats, a period of 2^64.
    state_ += 0x9E3779B97F4A7C15ull;
    // Scramble the state with two xor-shift-multiply rounds (the finaliser
    // of MurmurHash3 with constants retuned for better avalanche); each
    // round is a bijection, so distinct states give distinct outputs.
    uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }

  // A non-negative 63-bit integer: the top 63 bits of the next output, which
  // are the better-mixed ones.
  int64_t Int63() { return static_cast<int64_t>(Uint64() >> 1); }

  // A uniform draw in [0, 1): Int63 times 2^-63. Values within 2^9 of 2^63
  // round up to exactly 1.0 in a double; such a draw is made again, so the
  // result never reaches 1.
  double Float64() {
    for (;;) {
      const double f = static_cast<double>(Int63()) * 0x1p-63;
      if (f < 1.0) return f;
    }
  }

 private:
  uint64_t state_;
};

}  // namespace tamsel
