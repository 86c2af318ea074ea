#include "game/random_source.h"

#include <bit>

namespace velim::game {
namespace {

constexpr uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};  // "expand 32-byte k"
constexpr int kLanes = 4;
constexpr int kDoubleRounds = 6;  // ChaCha12

// One quarter round on four independent blocks at once. The lane loop has no
// cross-lane dependency, so the compiler maps it onto vector registers where
// the processor has them; the arithmetic per lane is the scalar definition, so
// the keystream does not depend on that choice.
inline void quarter_round(uint32_t (&x)[16][kLanes], int a, int b, int c, int d) {
  for (int l = 0; l < kLanes; ++l) {
    x[a][l] += x[b][l];
    x[d][l] = std::rotl(x[d][l] ^ x[a][l], 16);
    x[c][l] += x[d][l];
    x[b][l] = std::rotl(x[b][l] ^ x[c][l], 12);
    x[a][l] += x[b][l];
    x[d][l] = std::rotl(x[d][l] ^ x[a][l], 8);
    x[c][l] += x[d][l];
    x[b][l] = std::rotl(x[b][l] ^ x[c][l], 7);
  }
}

}  // namespace

RandomSource RandomSource::from_key(const Key& key, uint64_t block_counter) {
  RandomSource source;
  source.key_ = key;
  source.block_counter_ = block_counter;
  return source;
}

RandomSource seed_generator(uint64_t seed) {
  RandomSource::Key key{};
  uint64_t s = seed;
  for (uint32_t& word : key) {
    // The state advances before each output, so seed 0 is as well mixed as any.
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const auto x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const auto r = static_cast<int>(s >> 59);
    word = std::rotr(x, r);
  }
  return RandomSource::from_key(key);
}

void RandomSource::refill() {
  uint32_t input[16][kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const uint64_t counter = block_counter_ + static_cast<uint64_t>(l);
    for (int i = 0; i < 4; ++i) input[i][l] = kSigma[i];
    for (int i = 0; i < 8; ++i) input[4 + i][l] = key_[i];
    input[12][l] = static_cast<uint32_t>(counter);
    input[13][l] = static_cast<uint32_t>(counter >> 32);
    input[14][l] = 0;  // stream, always 0
    input[15][l] = 0;
  }
  uint32_t x[16][kLanes];
  for (int i = 0; i < 16; ++i)
    for (int l = 0; l < kLanes; ++l) x[i][l] = input[i][l];
  for (int round = 0; round < kDoubleRounds; ++round) {
    quarter_round(x, 0, 4, 8, 12);
    quarter_round(x, 1, 5, 9, 13);
    quarter_round(x, 2, 6, 10, 14);
    quarter_round(x, 3, 7, 11, 15);
    quarter_round(x, 0, 5, 10, 15);
    quarter_round(x, 1, 6, 11, 12);
    quarter_round(x, 2, 7, 8, 13);
    quarter_round(x, 3, 4, 9, 14);
  }
  // Block c + l goes to words 16 l .. 16 l + 15: keystream order.
  for (int l = 0; l < kLanes; ++l)
    for (int i = 0; i < 16; ++i) buffer_[16 * l + i] = x[i][l] + input[i][l];
  block_counter_ += kLanes;
}

uint32_t RandomSource::next_word() {
  if (index_ >= kBufferWords) {
    refill();
    index_ = 0;
  }
  return buffer_[index_++];
}

uint64_t RandomSource::next_double_word() {
  // Two next_word calls in order give exactly the three cases of the
  // straddle rule: within the buffer, low half from word 63 and high half
  // from the refilled word 0, or both from a fresh buffer.
  const uint64_t lo = next_word();
  const uint64_t hi = next_word();
  return lo | (hi << 32);
}

bool RandomSource::coin_flip() { return (next_word() >> 31) != 0; }

double RandomSource::unit_real() { return static_cast<double>(next_double_word() >> 11) * 0x1.0p-53; }

}  // namespace velim::game
