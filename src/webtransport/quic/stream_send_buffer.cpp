#include "webtransport/quic/stream_send_buffer.h"

#include <algorithm>

namespace orvane::webtransport::quic {

// A chunk that is closed short of kSpanBound was closed by a write of more than kSpanBound,
// which then fills the next one. So past the first, no two neighbouring chunks are both
// shorter than kSpanBound, and a span of kSpanBound bytes covers at most one chunk whole.
// The first chunk of a buffer with nothing held is sized to its write: most streams get one
// write and have it acknowledged before the next, and would otherwise hold 4 KiB each while
// a peer takes its time.
void StreamSendBuffer::append(std::span<const std::uint8_t> data) {
  if (data.empty()) return;
  // Within its capacity a vector does not move, so the bytes already handed out stay put.
  if (chunks_.empty() || chunks_.back().capacity() - chunks_.back().size() < data.size()) {
    Bytes chunk;
    chunk.reserve(chunks_.empty() ? data.size() : std::max(kChunkRoom, data.size()));
    chunks_.push_back(std::move(chunk));
  }
  chunks_.back().insert(chunks_.back().end(), data.begin(), data.end());
  end_ += data.size();
}

std::size_t StreamSendBuffer::gather(std::uint64_t from, std::span<ngtcp2_vec> vecs) const {
  std::size_t count = 0;
  std::uint64_t offset = base_offset_;
  for (const Bytes& chunk : chunks_) {
    if (count == vecs.size()) break;
    const std::uint64_t chunk_end = offset + chunk.size();
    if (chunk_end > from) {
      const std::size_t skip = from > offset ? from - offset : 0;
      vecs[count++] = {const_cast<std::uint8_t*>(chunk.data()) + skip, chunk.size() - skip};
    }
    offset = chunk_end;
  }
  return count;
}

void StreamSendBuffer::release_below(std::uint64_t acked) {
  while (!chunks_.empty() && base_offset_ + chunks_.front().size() <= acked) {
    base_offset_ += chunks_.front().size();
    chunks_.pop_front();
  }
}

}  // namespace orvane::webtransport::quic
