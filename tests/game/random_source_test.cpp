/*
 * Compares RandomSource word by word with a plain ChaCha block function and key derivation written
 * out here. The block function is first held to known keystreams, then serves as the expected
 * value for the generator's output. The generator hands out words from a buffer of 64, which is
 * four blocks; index 64 means the buffer is used up and the next draw refills it. The later tests
 * first record the stream with next_word, then check that double words, coin flips and unit reals
 * consume the same words in the same order.
 */
#include "game/random_source.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

namespace velim::game {
namespace {

// An independent, deliberately plain ChaCha block (original layout: 64-bit
// counter in words 12-13, 64-bit nonce in words 14-15), checked below against
// published keystream vectors before it is trusted as the reference.
std::array<uint32_t, 16> reference_block(const std::array<uint32_t, 8>& key, uint64_t counter, int rounds) {
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) in[4 + i] = key[i];
  // The low half goes first: counter 0x100000000 gives word 12 = 0 and word 13 = 1.
  in[12] = static_cast<uint32_t>(counter);
  in[13] = static_cast<uint32_t>(counter >> 32);
  in[14] = in[15] = 0;
  std::array<uint32_t, 16> x = in;
  // Needs n from 1 to 31, because shifting a 32-bit value by 32 is undefined; the callers use 16,
  // 12, 8 and 7.
  auto rot = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  auto qr = [&](int a, int b, int c, int d) {
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rot(x[d], 16);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rot(x[b], 12);
    x[a] += x[b];
    x[d] ^= x[a];
    x[d] = rot(x[d], 8);
    x[c] += x[d];
    x[b] ^= x[c];
    x[b] = rot(x[b], 7);
  };
  // One pass does two rounds, the columns and then the diagonals, so 12 rounds take six passes.
  // The count must be even: 13 would run as 14.
  for (int r = 0; r < rounds; r += 2) {
    qr(0, 4, 8, 12);
    qr(1, 5, 9, 13);
    qr(2, 6, 10, 14);
    qr(3, 7, 11, 15);
    qr(0, 5, 10, 15);
    qr(1, 6, 11, 12);
    qr(2, 7, 8, 13);
    qr(3, 4, 9, 14);
  }
  // Adding the input back is part of the block function; without it the permutation alone could be
  // inverted.
  for (int i = 0; i < 16; ++i) x[i] += in[i];
  return x;
}

// Writes each word low byte first, independent of the machine's byte order: 0xade0b876 becomes 76
// b8 e0 ad.
std::vector<uint8_t> keystream_bytes(const std::array<uint32_t, 16>& block) {
  std::vector<uint8_t> bytes;
  for (uint32_t w : block)
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return bytes;
}

TEST(RandomSource, ReferenceBlockMatchesPublishedVectors) {
  // All-zero key and nonce, block 0 (the first test case of the published
  // ChaCha vectors for the 64-bit-nonce layout).
  const std::vector<uint8_t> chacha20 = {0x76, 0xb8, 0xe0, 0xad, 0xa0, 0xf1, 0x3d, 0x90, 0x40, 0x5d, 0x6a, 0xe5, 0x53,
                                         0x86, 0xbd, 0x28, 0xbd, 0xd2, 0x19, 0xb8, 0xa0, 0x8d, 0xed, 0x1a, 0xa8, 0x36,
                                         0xef, 0xcc, 0x8b, 0x77, 0x0d, 0xc7, 0xda, 0x41, 0x59, 0x7c, 0x51, 0x57, 0x48,
                                         0x8d, 0x77, 0x24, 0xe0, 0x3f, 0xb8, 0xd8, 0x4a, 0x37, 0x6a, 0x43, 0xb8, 0xf4,
                                         0x15, 0x18, 0xa1, 0x1c, 0xc3, 0x87, 0xb6, 0x69, 0xb2, 0xee, 0x65, 0x86};
  const std::vector<uint8_t> chacha12 = {0x9b, 0xf4, 0x9a, 0x6a, 0x07, 0x55, 0xf9, 0x53, 0x81, 0x1f, 0xce, 0x12, 0x5f,
                                         0x26, 0x83, 0xd5, 0x04, 0x29, 0xc3, 0xbb, 0x49, 0xe0, 0x74, 0x14, 0x7e, 0x00,
                                         0x89, 0xa5, 0x2e, 0xae, 0x15, 0x5f, 0x05, 0x64, 0xf8, 0x79, 0xd2, 0x7a, 0xe3,
                                         0xc0, 0x2c, 0xe8, 0x28, 0x34, 0xac, 0xfa, 0x8c, 0x79, 0x3a, 0x62, 0x9f, 0x2c,
                                         0xa0, 0xde, 0x69, 0x19, 0x61, 0x0b, 0xe8, 0x2f, 0x41, 0x13, 0x26, 0xbe};
  const std::array<uint32_t, 8> zero_key{};
  EXPECT_EQ(keystream_bytes(reference_block(zero_key, 0, 20)), chacha20);
  // Twelve rounds is what the generator uses, so the same bytes are expected from from_key below.
  EXPECT_EQ(keystream_bytes(reference_block(zero_key, 0, 12)), chacha12);

  // The generator itself on the same vector: its first 16 words are block 0.
  RandomSource source = RandomSource::from_key(zero_key);
  std::array<uint32_t, 16> words{};
  for (uint32_t& w : words) w = source.next_word();
  EXPECT_EQ(keystream_bytes(words), chacha12);
}

// PCG32 output function over eight advancing states, written out step by step.
std::array<uint32_t, 8> reference_key(uint64_t seed) {
  std::array<uint32_t, 8> key{};
  uint64_t s = seed;
  for (int i = 0; i < 8; ++i) {
    // The state advances before it is used, so for seed 0 the first key word comes from the
    // increment alone. Unsigned arithmetic wraps modulo 2^64, as the recurrence requires.
    s = s * 6364136223846793005ull + 11634580027462260723ull;
    const uint32_t x = static_cast<uint32_t>(((s >> 18) ^ s) >> 27);
    const unsigned r = static_cast<unsigned>(s >> 59);
    // The state's top five bits give a right rotation of 0 to 31. Zero is handled apart, since the
    // left shift would then be by 32, which is undefined.
    key[i] = r == 0 ? x : (x >> r) | (x << (32 - r));
  }
  return key;
}

TEST(RandomSource, SeedDerivesKeyAndStreamIsTheKeystream) {
  for (uint64_t seed : {uint64_t{0}, uint64_t{1}, uint64_t{42}, ~uint64_t{0}}) {
    SCOPED_TRACE(seed);
    RandomSource source = seed_generator(seed);
    EXPECT_EQ(source.key(), reference_key(seed));
    // Seeding produces no output yet: the buffer counts as used up and the block counter is still
    // 0.
    EXPECT_EQ(source.index(), 64u);
    EXPECT_EQ(source.block_counter(), 0u);
    // Twelve blocks: three refills, each of four consecutive counters.
    for (uint64_t block = 0; block < 12; ++block) {
      const auto expected = reference_block(source.key(), block, 12);
      for (int i = 0; i < 16; ++i) ASSERT_EQ(source.next_word(), expected[i]) << block << ":" << i;
    }
    // The 192 words read drain exactly three refills, and each refill moves the counter on by
    // four.
    EXPECT_EQ(source.block_counter(), 12u);
  }
  EXPECT_NE(seed_generator(0).key(), seed_generator(1).key());
  RandomSource a = seed_generator(7), b = seed_generator(7);
  // 300 words take five refills, so equality is checked across buffer boundaries too.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(a.next_word(), b.next_word());
}

TEST(RandomSource, BlockCounterCarriesIntoHighWord) {
  const RandomSource::Key key = reference_key(3);
  RandomSource source = RandomSource::from_key(key, 0xFFFFFFFEull);
  // The four blocks FFFFFFFE, FFFFFFFF, 100000000 and 100000001 belong to one refill, so the carry
  // happens in the middle of a buffer.
  for (uint64_t block = 0xFFFFFFFEull; block < 0x100000002ull; ++block) {
    const auto expected = reference_block(key, block, 12);
    for (int i = 0; i < 16; ++i) ASSERT_EQ(source.next_word(), expected[i]) << block;
  }
}

TEST(RandomSource, DoubleWordsStraddleRefillsWithoutSkipping) {
  RandomSource words = seed_generator(5);
  // Words are stored as 64-bit values so that the shifts by 32 below keep their bits.
  std::vector<uint64_t> stream;
  for (int i = 0; i < 200; ++i) stream.push_back(words.next_word());

  // Index 64 (fresh): words 0 and 1.
  RandomSource fresh = seed_generator(5);
  EXPECT_EQ(fresh.next_double_word(), stream[0] | stream[1] << 32);
  EXPECT_EQ(fresh.index(), 2u);

  // Index 63: low half is the old buffer's last word, high half the first
  // word of the next four blocks.
  RandomSource straddle = seed_generator(5);
  for (int i = 0; i < 63; ++i) straddle.next_word();
  ASSERT_EQ(straddle.index(), 63u);
  EXPECT_EQ(straddle.next_double_word(), stream[63] | stream[64] << 32);
  EXPECT_EQ(straddle.index(), 1u);
  // The straddling draw caused the second refill, hence 8, and used one word of it, hence index 1.
  EXPECT_EQ(straddle.block_counter(), 8u);
  EXPECT_EQ(straddle.next_word(), stream[65]);

  // Index 64 after a full buffer: both halves from the refill.
  RandomSource drained = seed_generator(5);
  for (int i = 0; i < 64; ++i) drained.next_word();
  EXPECT_EQ(drained.next_double_word(), stream[64] | stream[65] << 32);
  EXPECT_EQ(drained.index(), 2u);

  // Mixed draws read the stream in order.
  RandomSource mixed = seed_generator(5);
  size_t at = 0;
  // Three steps read 1 + 2 + 2 = 5 words. Twelve such groups reach word 60, the next two steps
  // read up to word 62, and the following double word takes 63 and 64, straddling the refill.
  for (int i = 0; i < 60; ++i) {
    if (i % 3 == 0) {
      ASSERT_EQ(mixed.next_word(), stream[at]);
      at += 1;
    } else {
      ASSERT_EQ(mixed.next_double_word(), stream[at] | stream[at + 1] << 32);
      at += 2;
    }
  }
}

TEST(RandomSource, CoinFlipAndUnitRealUseTheDocumentedBits) {
  RandomSource words = seed_generator(9);
  std::vector<uint64_t> stream;
  for (int i = 0; i < 400; ++i) stream.push_back(words.next_word());

  RandomSource flips = seed_generator(9);
  int heads = 0;
  for (int i = 0; i < 100; ++i) {
    const bool flip = flips.coin_flip();
    // The threshold tests the top bit of a single word, so each flip uses up one word.
    EXPECT_EQ(flip, stream[i] >= 0x80000000u) << i;
    heads += flip;
  }
  EXPECT_GT(heads, 0);
  EXPECT_LT(heads, 100);

  RandomSource reals = seed_generator(9);
  for (int i = 0; i < 100; ++i) {
    const uint64_t dw = stream[2 * i] | stream[2 * i + 1] << 32;
    const double r = reals.unit_real();
    // The upper 53 bits of the double word are scaled by 2^-53. Both steps are exact in a double,
    // so plain equality is right, and the largest result, 1 - 2^-53, stays below 1.
    EXPECT_EQ(r, static_cast<double>(dw >> 11) * 1.1102230246251565e-16) << i;
    EXPECT_GE(r, 0.0);
    EXPECT_LT(r, 1.0);
  }
}

}  // namespace
}  // namespace velim::game
