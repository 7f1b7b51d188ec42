#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>

#include <ngtcp2/ngtcp2.h>

#include "webtransport/bytes.h"

namespace orvane::webtransport::quic {

// The bytes of one outgoing stream that the peer has not acknowledged yet. ngtcp2 keeps
// pointers into them for retransmission until they are acknowledged.
//
// Small writes share chunks of kChunkRoom bytes, filled without reallocating, so that any
// kSpanBound bytes of the stream lie in at most three chunks. ngtcp2 0.12 keeps a STREAM
// frame with up to three data vectors in its pool and mallocs a larger one; when it merges
// retransmitted frames it joins bytes adjacent in memory into one vector, but decides how
// to free a frame by its vector count at the time, which has shrunk by then for a frame it
// merged from: a malloced frame is handed to the pool and never freed. With every frame at
// three vectors or fewer, none is malloced. A stream that queues a short write on every
// burst, such as the tail probe's, would otherwise build frames of many vectors under loss.
class StreamSendBuffer {
 public:
  static constexpr std::size_t kChunkRoom = 4096;
  // Larger than any packet the connection writes (checked where it sizes its packets), so
  // than any STREAM frame.
  static constexpr std::size_t kSpanBound = kChunkRoom / 2;

  void append(std::span<const std::uint8_t> data);
  // Vectors over the bytes from `from` onwards, at most vecs.size() of them.
  std::size_t gather(std::uint64_t from, std::span<ngtcp2_vec> vecs) const;
  // Frees the chunks wholly below `acked`.
  void release_below(std::uint64_t acked);

  std::uint64_t end() const { return end_; }
  std::size_t chunk_count() const { return chunks_.size(); }

 private:
  std::deque<Bytes> chunks_;
  std::uint64_t base_offset_ = 0;  // of the first chunk
  std::uint64_t end_ = 0;
};

}  // namespace orvane::webtransport::quic
