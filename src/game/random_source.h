// The match's only source of randomness: the ChaCha keystream with 12 rounds,
// read as a sequence of 32-bit words, keyed from the 64-bit seed with the
// PCG32 output function. Owned by the game state and drawn only by resource
// flow (unit_real) and the final tie-break (coin_flip); nothing reaches for a
// global generator. Same seed, same sequence, whatever the processor.
#pragma once

#include <array>
#include <cstdint>

namespace velim::game {

class RandomSource {
 public:
  using Key = std::array<uint32_t, 8>;
  static constexpr int kBufferWords = 64;  // four ChaCha blocks per refill

  // Blocks use the original layout: a 64-bit block counter in state words 12
  // and 13 and a 64-bit stream (nonce) in words 14 and 15, here always 0.
  static RandomSource from_key(const Key& key, uint64_t block_counter = 0);

  uint32_t next_word();
  // Two consecutive words, the first as the low half; never skips a word,
  // also when the pair straddles a refill.
  uint64_t next_double_word();
  // True when the most significant bit of the next word is set.
  bool coin_flip();
  // A double in [0, 1) with 53 random bits.
  double unit_real();

  const Key& key() const { return key_; }
  uint64_t block_counter() const { return block_counter_; }  // the next block to produce
  unsigned index() const { return index_; }                  // 64 means the buffer is empty

 private:
  RandomSource() = default;
  void refill();

  std::array<uint32_t, kBufferWords> buffer_{};
  unsigned index_ = kBufferWords;
  Key key_{};
  uint64_t block_counter_ = 0;
};

// Expands the seed into the key with eight PCG32 steps; called once when the
// game state is created.
RandomSource seed_generator(uint64_t seed);

}  // namespace velim::game
