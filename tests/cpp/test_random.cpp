#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <vector>

#include "core/random.hpp"

using namespace talvex::core;

namespace {

// Inverse of MT19937's output tempering.
std::uint32_t untemper(std::uint32_t y) {
  y ^= y >> 18;
  y ^= (y << 15) & 0xefc60000u;
  std::uint32_t x = y;
  for (int i = 0; i < 4; ++i) x = y ^ ((x << 7) & 0x9d2c5680u);
  y = x;
  for (int i = 0; i < 3; ++i) x = y ^ (x >> 11);
  return x;
}

// An engine whose next outputs are exactly `outputs` (at most 200 of them), loaded through
// the standard's stream format: the 624 words before the next one. Word 624 + j is word
// 397 + j mixed with a twist of words j and j + 1, which are zero here and twist to zero, so
// it is word 397 + j as written. (libstdc++ reads a position after the words, 624 here; other
// libraries take the words alone.)
std::mt19937 engine_yielding(const std::vector<std::uint32_t>& outputs) {
  std::stringstream state;
  for (int i = 0; i < 624; ++i) {
    const int j = i - 397;
    state << (j >= 0 && j < static_cast<int>(outputs.size()) ? untemper(outputs[j]) : 0u) << ' ';
  }
  state << 624;
  std::mt19937 engine;
  state >> engine;
  return engine;
}

}  // namespace

TEST(ScriptedEngine, YieldsTheScriptedOutputs) {
  std::mt19937 engine = engine_yielding({0u, 4294967295u, 12345u});
  EXPECT_EQ(engine(), 0u);
  EXPECT_EQ(engine(), 4294967295u);
  EXPECT_EQ(engine(), 12345u);
}

TEST(SharedRng, MatchesStandardCheckValuesAfterSeed) {
  set_seed(5489);
  std::mt19937& engine = shared_rng();
  EXPECT_EQ(engine(), 3499211612u);
  for (int i = 2; i < 10000; ++i) engine();
  EXPECT_EQ(engine(), 4123659995u);
}

TEST(SharedRng, SameSeedRepeatsDraws) {
  auto draw = [] {
    std::vector<float> out;
    for (int i = 0; i < 5; ++i) out.push_back(uniform_float(shared_rng(), -1.0f, 1.0f));
    return out;
  };
  set_seed(42);
  const auto first = draw();
  set_seed(42);
  EXPECT_EQ(draw(), first);
  EXPECT_EQ(&shared_rng(), &shared_rng());
}

TEST(UniformFloat, ExtremeOutputs) {
  struct Case {
    std::uint32_t output;
    float lo, hi, expected;
  };
  const float top = 1.0f - 5.9604645e-8f;  // (2^32 - 1) >> 8, times 2^-24
  const float range = 1.25f - -3.5f;
  const float scaled = top * range;
  for (const Case& c : {Case{0u, -3.5f, 1.25f, -3.5f}, Case{4294967295u, -3.5f, 1.25f, scaled + -3.5f},
                        Case{0u, 2.0f, 2.0f, 2.0f}, Case{4294967295u, -1.0f, 1.0f, 1.0f - 2 * 5.9604645e-8f}}) {
    std::mt19937 engine = engine_yielding({c.output});
    EXPECT_EQ(uniform_float(engine, c.lo, c.hi), c.expected) << "output " << c.output;
  }
}

TEST(UniformIndex, BoundThreeRejectsOnlyTheLargestOutput) {
  std::mt19937 engine = engine_yielding({4294967295u, 4294967294u, 4294967295u, 7u, 8u});
  EXPECT_EQ(uniform_index(engine, 3), 4294967294u % 3);  // first output rejected
  EXPECT_EQ(uniform_index(engine, 3), 7u % 3);           // rejected again, then 7
  EXPECT_EQ(engine(), 8u);                                // exactly four outputs consumed
}

TEST(UniformIndex, PowerOfTwoBoundsNeverReject) {
  std::mt19937 engine(1), replay(1);
  for (std::uint32_t bound : {2u, 4u, 1024u, 2147483648u}) {
    EXPECT_EQ(uniform_index(engine, bound), replay() % bound);
  }
}

TEST(ShuffleIndices, DrawCounts) {
  struct Case {
    std::vector<std::int32_t> list;
    int draws;
  };
  for (const Case& c : {Case{{}, 0}, Case{{7}, 0}, Case{{0, 1}, 1}, Case{{0, 1, 2, 3, 4}, 4}}) {
    std::mt19937 engine(99), replay(99);
    auto list = c.list;
    shuffle_indices(engine, list);
    for (int i = 0; i < c.draws; ++i) replay();
    EXPECT_EQ(engine(), replay()) << "list of " << c.list.size();
  }
}

TEST(ShuffleIndices, TwoElementsSwapExactlyWhenOutputIsEven) {
  for (std::uint32_t seed = 0; seed < 20; ++seed) {
    std::mt19937 engine(seed), replay(seed);
    std::vector<std::int32_t> list{10, 20};
    shuffle_indices(engine, list);
    const bool even = replay() % 2 == 0;
    const std::vector<std::int32_t> expected = even ? std::vector<std::int32_t>{20, 10} : std::vector<std::int32_t>{10, 20};
    EXPECT_EQ(list, expected);
  }
}

TEST(ShuffleIndices, ForwardScanMatchesReference) {
  std::mt19937 engine(123), replay(123);
  std::vector<std::int32_t> list{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<std::int32_t> expected = list;
  shuffle_indices(engine, list);
  for (std::uint32_t t = 1; t < expected.size(); ++t) {
    const std::uint32_t k = uniform_index(replay, t + 1);
    std::swap(expected[t], expected[k]);
  }
  EXPECT_EQ(list, expected);
}
