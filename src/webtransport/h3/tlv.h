#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "webtransport/bytes.h"

namespace orvane::webtransport {

// HTTP/3 frames and capsules share one layout: varint type, varint length,
// value. This reads that layout from a byte stream fed in arbitrary pieces.
// Memory stays bounded as long as next() is called until it yields nothing
// after each feed(): only then are streamed and skipped bytes let go.
enum class TlvHandling {
  buffer,  // delivered whole once complete; longer than the bound → failure
  stream,  // delivered piece by piece as bytes arrive, whatever the length
  skip,    // discarded as it arrives, never delivered nor buffered
};

// The whole element: type, length, value.
Bytes encode_tlv(std::uint64_t type, std::span<const std::uint8_t> value);

using TlvClassifier = TlvHandling (*)(std::uint64_t type);

struct Tlv {
  std::uint64_t type;
  Bytes value;
};

class TlvReader {
 public:
  TlvReader(TlvClassifier classify, std::size_t max_buffered_length)
      : classify_(classify), max_buffered_length_(max_buffered_length) {}

  void feed(std::span<const std::uint8_t> data);

  // The next complete element (or the next piece of a streamed one), nullopt
  // when more bytes are needed or after a failure.
  std::optional<Tlv> next();

  bool failed() const { return failed_; }

  // True when no element is partly read: where a stream may legitimately end.
  bool at_boundary() const { return !current_ && buffered().empty(); }

 private:
  struct Current {
    std::uint64_t type;
    std::uint64_t remaining;
    TlvHandling handling;
  };

  std::span<const std::uint8_t> buffered() const {
    return std::span<const std::uint8_t>(buffer_).subspan(consumed_);
  }
  bool start_element();
  void compact();

  TlvClassifier classify_;
  std::size_t max_buffered_length_;
  Bytes buffer_;
  std::size_t consumed_ = 0;
  std::optional<Current> current_;
  bool failed_ = false;
};

}  // namespace orvane::webtransport
