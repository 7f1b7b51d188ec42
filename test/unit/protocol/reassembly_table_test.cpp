/*
 * Drives a table that collects chunks by frame id and hands back the joined frame from the offer()
 * call that completes it. The first part replays short chunk sequences and compares the frames
 * that come out and the number still pending. The rest checks when incomplete frames are given up,
 * by the number of newer frames or by the bytes buffered. The table keeps state between offers, so
 * the order of calls is part of every case.
 */
#include "protocol/reassembly_table.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

#include "test_bytes.h"

namespace orvane::protocol {
namespace {

using testing::patterned;

struct Chunk {
  std::uint16_t id;
  std::uint8_t index;
  std::uint8_t count;
  Bytes data;
};

// Offers chunks in order and collects every frame that comes out, with the count
// reported for it.
struct Delivered {
  Bytes bytes;
  std::uint8_t chunk_count;
  std::size_t after_chunk;  // position in the sequence of the chunk that completed it
  // Lets whole lists be compared at once, so a frame that comes out right but at the wrong chunk
  // still fails.
  bool operator==(const Delivered&) const = default;
};

std::vector<Delivered> offer_all(ReassemblyTable& table, const std::vector<Chunk>& chunks) {
  std::vector<Delivered> delivered;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    if (auto frame = table.offer(c.id, c.index, c.count, c.data)) {
      // Only the bytes are moved out, so chunk_count can still be read from the frame afterwards.
      delivered.push_back({std::move(frame->bytes), frame->chunk_count, i});
    }
  }
  return delivered;
}

// Takes pointers because an initializer list of Bytes would copy every buffer.
Bytes concat(std::initializer_list<const Bytes*> parts) {
  Bytes out;
  for (const Bytes* part : parts) out.insert(out.end(), part->begin(), part->end());
  return out;
}

// Each buffer has its own seed, so swapped pieces show. kC is shorter, like the last piece of a
// frame, and kOther stands for data that must not appear in any joined frame.
const Bytes kA = patterned(900, 1);
const Bytes kB = patterned(900, 2);
const Bytes kC = patterned(37, 3);
const Bytes kOther = patterned(900, 99);

struct ReassemblyCase {
  const char* name;
  std::vector<Chunk> chunks;
  std::vector<Delivered> expected;
  // Entries left in the table at the end, including those that can no longer complete.
  std::size_t pending_after;
};

// The first chunk seen for an id fixes how many pieces the entry waits for. With counts 3, 2 and 5
// the frame completes at the third chunk, yet reports 5, the count of the completing chunk. A
// first chunk with count 0 leaves an entry that later chunks with valid counts cannot fill, so one
// stays pending.
TEST(ReassemblyTable, JoinsChunksByTheRulesOfTheFirstChunk) {
  const ReassemblyCase cases[] = {
      {"in order", {{1, 0, 2, kA}, {1, 1, 2, kC}}, {{concat({&kA, &kC}), 2, 1}}, 0},
      {"reverse order", {{1, 1, 2, kC}, {1, 0, 2, kA}}, {{concat({&kA, &kC}), 2, 1}}, 0},
      {"scrambled",
       {{1, 2, 3, kC}, {1, 0, 3, kA}, {1, 1, 3, kB}},
       {{concat({&kA, &kB, &kC}), 3, 2}},
       0},
      {"single chunk", {{4, 0, 1, kC}}, {{kC, 1, 0}}, 0},
      {"duplicate dropped, first copy wins",
       {{1, 0, 2, kA}, {1, 0, 2, kOther}, {1, 1, 2, kC}},
       {{concat({&kA, &kC}), 2, 2}},
       0},
      {"duplicate of the completing chunk starts a new frame",
       {{1, 0, 2, kA}, {1, 1, 2, kC}, {1, 1, 2, kC}},
       {{concat({&kA, &kC}), 2, 1}},
       1},
      // The dropped chunk still sized the entry: a count-1 chunk cannot complete it.
      {"index past count leaves an empty entry", {{5, 2, 2, kA}, {5, 0, 1, kA}}, {}, 1},
      {"index past count, then the frame arrives",
       {{5, 2, 2, kOther}, {5, 0, 2, kA}, {5, 1, 2, kB}},
       {{concat({&kA, &kB}), 2, 2}},
       0},
      {"count 0 never completes",
       {{7, 0, 0, kA}, {7, 0, 1, kA}, {7, 0, 2, kA}, {7, 1, 2, kB}},
       {},
       1},
      {"later counts are ignored, the completing chunk's count is reported",
       {{9, 0, 3, kA}, {9, 1, 2, kB}, {9, 2, 5, kC}},
       {{concat({&kA, &kB, &kC}), 5, 2}},
       0},
      {"later larger count cannot widen the entry",
       {{9, 0, 2, kA}, {9, 2, 3, kOther}, {9, 1, 3, kB}},
       {{concat({&kA, &kB}), 3, 2}},
       0},
      {"empty chunks", {{3, 1, 2, {}}, {3, 0, 2, {}}}, {{{}, 2, 1}}, 0},
      {"empty and full chunks",
       {{3, 1, 3, {}}, {3, 2, 3, kC}, {3, 0, 3, kA}},
       {{concat({&kA, &kC}), 3, 2}},
       0},
      {"frames interleaved",
       {{1, 0, 2, kA}, {2, 1, 2, kC}, {2, 0, 2, kB}, {1, 1, 2, kB}},
       {{concat({&kB, &kC}), 2, 2}, {concat({&kA, &kB}), 2, 3}},
       0},
      {"a missing chunk keeps the frame back", {{6, 0, 3, kA}, {6, 2, 3, kC}}, {}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh table for each case, because the same ids recur and leftover entries would mix in.
    ReassemblyTable table;
    EXPECT_EQ(offer_all(table, c.chunks), c.expected);
    EXPECT_EQ(table.pending_frames(), c.pending_after);
  }
}

// Completes one two-chunk frame under every id from `first` to `last`.
void pass_frames(ReassemblyTable& table, std::uint32_t first, std::uint32_t last) {
  // The counter is wider than a frame id: a 16-bit one would wrap from 65535 to 0 and never end
  // the loop.
  for (std::uint32_t id = first; id <= last; ++id) {
    const auto frame_id = static_cast<std::uint16_t>(id);
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_FALSE(table.offer(frame_id, 0, 2, kC));
    ASSERT_TRUE(table.offer(frame_id, 1, 2, kC));
  }
}

TEST(ReassemblyTable, LostChunkDoesNotCorruptTheFrameThatReusesItsId) {
  ReassemblyTable table;
  ASSERT_FALSE(table.offer(0, 0, 2, kOther));  // chunk 1 of this frame is lost
  pass_frames(table, 1, 65535);                // the sender's counter wraps to 0

  // If the entry from the first round were still there, this chunk would complete it and return
  // kOther joined with kB.
  EXPECT_FALSE(table.offer(0, 1, 2, kB));
  const auto frame = table.offer(0, 0, 2, kA);
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->bytes, concat({&kA, &kB}));
  EXPECT_EQ(table.pending_frames(), 0u);
}

// With 255 newer frames the late chunk still completes frame 0. With 256 the entry is gone, so the
// same chunk starts a new one and nothing comes out.
TEST(ReassemblyTable, GivesUpAnIncompleteFrameAfter256NewerFrames) {
  for (const std::uint32_t newer : {255u, 256u}) {
    SCOPED_TRACE(newer);
    ReassemblyTable table;
    ASSERT_FALSE(table.offer(0, 0, 2, kA));
    pass_frames(table, 1, newer);
    const auto late = table.offer(0, 1, 2, kB);
    EXPECT_EQ(late.has_value(), newer < ReassemblyTable::kFrameWindow);
  }
}

TEST(ReassemblyTable, GivesUpTheOldestFramesToStayWithinTheBufferBound) {
  // Frames of 255 chunks whose last chunk is held back: 19 of them buffer more than 4 MiB.
  constexpr std::uint16_t kFrames = 19;
  // Each frame buffers 254 * 900 = 228600 bytes. Eighteen make 4114800, which fits in 4 MiB
  // (4194304), and the nineteenth brings the total to 4343400, so the oldest has to go.
  constexpr std::uint8_t kCount = 255;
  ReassemblyTable table;
  for (std::uint16_t id = 0; id < kFrames; ++id) {
    for (std::uint8_t index = 0; index + 1 < kCount; ++index) {
      ASSERT_FALSE(table.offer(id, index, kCount, kA));
      ASSERT_LE(table.buffered_bytes(), ReassemblyTable::kMaxBufferedBytes);
    }
  }
  // Guards the premise of the test: if the bound were raised or the chunks made smaller, nothing
  // would be given up.
  ASSERT_GT(std::size_t{kFrames} * (kCount - 1) * kA.size(), ReassemblyTable::kMaxBufferedBytes);

  // The oldest was given up; its last chunk now starts a new entry instead.
  EXPECT_FALSE(table.offer(0, kCount - 1, kCount, kA));
  // The newest ones, which fit comfortably, are still whole.
  for (std::uint16_t id = 10; id < kFrames; ++id) {
    // The held-back piece is kB, so the end of the frame can be told from the kA pieces before it.
    const auto frame = table.offer(id, kCount - 1, kCount, kB);
    ASSERT_TRUE(frame) << id;
    ASSERT_EQ(frame->bytes.size(), std::size_t{kCount} * kA.size());
    EXPECT_TRUE(std::equal(kB.begin(), kB.end(), frame->bytes.end() - kB.size()));
  }
}

}  // namespace
}  // namespace orvane::protocol
