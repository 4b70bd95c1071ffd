// The float ring: the worked cases on a ring of 4, a random sequence against a reference queue,
// and a reader and a writer on two threads.
#include "syscap/core/float_ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <random>
#include <thread>
#include <vector>

namespace {

using syscap::FloatRing;

// Both ends are included: seq(1, 3) gives 1, 2, 3.
std::vector<float> seq(int from, int to) {
  std::vector<float> v;
  for (int i = from; i <= to; ++i) v.push_back(static_cast<float>(i));
  return v;
}

// Allocates at least one element, so that the ring gets a real pointer even for a maximum of 0 or
// less. The -99 filler would show up in the result if the ring reported more samples than it
// wrote.
std::vector<float> read_all(FloatRing& ring, std::int64_t max) {
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(max, 1)), -99.0f);
  out.resize(static_cast<std::size_t>(ring.read(out.data(), max)));
  return out;
}

// One step: a write of samples, or a read with a maximum and what it must return.
struct Step {
  enum { write, read } op;
  std::vector<float> data;  // written, or expected
  std::int64_t count = 0;   // the count written, or the maximum read
};

// A case runs its steps in order on a new ring; size_after is what must still be held at the end.
struct RingCase {
  const char* name;
  std::vector<Step> steps;
  std::int64_t size_after;
};

Step W(std::vector<float> v) {
  // The size is taken before the move, which leaves v empty.
  const auto n = static_cast<std::int64_t>(v.size());
  return {Step::write, std::move(v), n};
}
// Takes the count apart from the data, to write with a count of 0 or a negative one while samples
// are there.
Step W(std::vector<float> v, std::int64_t count) { return {Step::write, std::move(v), count}; }
Step R(std::int64_t max, std::vector<float> expect) { return {Step::read, std::move(expect), max}; }

// An example is the overflow on a wrapped ring: after 1 to 3 are written and two are read, only 3
// is held. Writing 4 to 8 brings five more samples into four places, so 3 and 4 are lost and 5 to
// 8 are read.
TEST(FloatRing, WorkedCasesOnACapacityOfFour) {
  const std::vector<RingCase> cases = {
      {"new ring reads nothing", {R(10, {})}, 0},
      {"write of 0 or -5 changes nothing", {W({1}, 0), W({1}, -5), R(10, {})}, 0},
      {"read with maximum 0 or -1 leaves samples", {W(seq(1, 3)), R(0, {}), R(-1, {})}, 3},
      {"exact fill", {W(seq(1, 4)), R(10, seq(1, 4))}, 0},
      {"exact fill then empty ring reads nothing", {W(seq(1, 4)), R(10, seq(1, 4)), R(10, {})}, 0},
      {"overflow by one drops the oldest", {W(seq(1, 4)), W({5}), R(10, seq(2, 5))}, 0},
      {"one write larger than the ring keeps the last four", {W(seq(1, 6)), R(10, seq(3, 6))}, 0},
      {"wrap-around read", {W(seq(1, 6)), R(3, {3, 4, 5}), R(10, {6})}, 0},
      {"wrap-around write without loss", {W(seq(1, 3)), R(10, seq(1, 3)), W(seq(4, 6)), R(10, seq(4, 6))}, 0},
      {"smaller maximum leaves the rest for the next read", {W(seq(1, 3)), R(2, {1, 2})}, 1},
      {"overflow on a wrapped ring", {W(seq(1, 3)), R(2, {1, 2}), W(seq(4, 8)), R(10, seq(5, 8))}, 0},
      {"write of many times the capacity", {W(seq(1, 4)), W(seq(5, 17)), R(10, seq(14, 17))}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FloatRing ring(4);
    for (const auto& s : c.steps) {
      if (s.op == Step::write)
        ring.write(s.data.data(), s.count);
      else
        EXPECT_EQ(read_all(ring, s.count), s.data);
    }
    EXPECT_EQ(ring.size(), c.size_after);
  }
}

TEST(FloatRing, ReadLeavesTheDestinationBeyondTheCountAlone) {
  FloatRing ring(8);
  const auto in = seq(1, 3);
  ring.write(in.data(), 3);
  // The filler marks places the read must not touch; 6 are asked for and only 3 are held.
  std::vector<float> out(6, -1.0f);
  EXPECT_EQ(ring.read(out.data(), 6), 3);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, -1, -1, -1}));
}

TEST(FloatRing, CapacityZeroOrNegativeHoldsNothing) {
  // A negative capacity must behave as 0 and be reported as 0, and writes to such a ring are
  // accepted without effect.
  for (std::int64_t cap : {0, -3}) {
    FloatRing ring(cap);
    const auto in = seq(1, 3);
    ring.write(in.data(), 3);
    float out[3] = {};
    EXPECT_EQ(ring.read(out, 3), 0);
    EXPECT_EQ(ring.capacity(), 0);
  }
}

TEST(FloatRing, ClearDropsHeldSamplesAndKeepsWorking) {
  FloatRing ring(4);
  ring.write(seq(1, 3).data(), 3);
  ring.clear();
  EXPECT_EQ(read_all(ring, 10), std::vector<float>{});
  // Five samples into four places after the clear: 7 is dropped and 8 to 11 remain, so the ring's
  // positions are still consistent.
  ring.write(seq(7, 11).data(), 5);
  EXPECT_EQ(read_all(ring, 10), seq(8, 11));
}

TEST(FloatRing, RandomSequenceMatchesAReferenceQueue) {
  // A fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937 rng(20261215);
  for (std::int64_t cap : {1, 5, 64, 1000}) {
    SCOPED_TRACE(cap);
    FloatRing ring(cap);
    std::deque<float> ref;
    float next = 0.0f;
    // Reaches past twice the capacity, so that single writes can overflow the ring by themselves.
    // For a capacity of 1 the lengths run from -2 to 5, which also covers zero and negative
    // counts.
    const std::int64_t span = cap * 2 + 3;
    for (int step = 0; step < 2000; ++step) {
      std::uniform_int_distribution<std::int64_t> len(-2, span);
      const std::int64_t n = len(rng);
      if (rng() % 2) {
        std::vector<float> in;
        // At most 2000 writes of 2003 samples stay below 2^24, so the counter remains exact as a
        // float.
        for (std::int64_t i = 0; i < n; ++i) in.push_back(next++);
        ring.write(in.data(), n);
        for (float v : in) {
          ref.push_back(v);
          // Mirrors the ring's rule on overflow: the oldest sample goes, the newest stays.
          if (static_cast<std::int64_t>(ref.size()) > cap) ref.pop_front();
        }
      } else {
        std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
        const std::int64_t got = ring.read(out.data(), n);
        // A read gives the smaller of the maximum and what is held, and 0 for a negative maximum.
        const std::int64_t want = std::max<std::int64_t>(0, std::min<std::int64_t>(n, static_cast<std::int64_t>(ref.size())));
        ASSERT_EQ(got, want);
        for (std::int64_t i = 0; i < got; ++i) {
          ASSERT_EQ(out[static_cast<std::size_t>(i)], ref.front());
          ref.pop_front();
        }
      }
      // Compared after each step, so a wrong size is caught at the step that caused it.
      ASSERT_EQ(ring.size(), static_cast<std::int64_t>(ref.size()));
    }
  }
}

TEST(FloatRing, ConcurrentReaderSeesEachSampleOnceInOrder) {
  FloatRing ring(1024);
  // Below 2^24, so each number has a float of its own and the order check cannot be fooled by
  // rounding.
  constexpr int kTotal = 2'000'000;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // 97 does not divide the capacity of 1024, so the blocks do not line up with the ring's end.
    std::vector<float> block(97);
    for (int i = 0; i < kTotal;) {
      // The last block is shorter: 20618 full blocks make 1999946 samples, which leaves 54.
      const int n = std::min<int>(static_cast<int>(block.size()), kTotal - i);
      for (int k = 0; k < n; ++k) block[static_cast<std::size_t>(k)] = static_cast<float>(i + k);
      ring.write(block.data(), n);
      i += n;
    }
    done = true;
  });
  std::vector<float> out(300);
  float last = -1.0f;
  std::int64_t received = 0;
  bool ordered = true;
  for (;;) {
    // The flag must be loaded before the read. If it were checked after an empty read, the writer
    // could add its last block and finish in between, and the loop would end without those
    // samples.
    const bool finished = done.load();
    const std::int64_t n = ring.read(out.data(), static_cast<std::int64_t>(out.size()));
    for (std::int64_t i = 0; i < n; ++i) {
      // Only an increase is required, not steps of one, because the ring drops old samples when
      // the reader falls behind.
      ordered = ordered && out[static_cast<std::size_t>(i)] > last;  // never twice, never out of order
      last = out[static_cast<std::size_t>(i)];
    }
    received += n;
    if (finished && n == 0) break;
  }
  writer.join();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(last, static_cast<float>(kTotal - 1));  // the newest sample is never lost
  EXPECT_GT(received, 0);
  // Fewer than the total is allowed for the same reason; more would mean that samples were handed
  // out twice.
  EXPECT_LE(received, kTotal);
}

}  // namespace
