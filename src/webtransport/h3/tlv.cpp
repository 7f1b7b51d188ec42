/*
 * Cuts a byte stream into type-length-value elements. feed() appends to a buffer, and next() reads
 * from its front: start_element() takes the header, then the value is delivered, streamed or
 * skipped as the classifier decides. consumed_ marks what has been used up until compact() erases
 * it.
 */
#include "webtransport/h3/tlv.h"

#include <algorithm>

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {

Bytes encode_tlv(std::uint64_t type, std::span<const std::uint8_t> value) {
  Bytes out;
  out.reserve(varint_size(type) + varint_size(value.size()) + value.size());
  append_varint(out, type);
  append_varint(out, value.size());
  out.insert(out.end(), value.begin(), value.end());
  return out;
}

void TlvReader::feed(std::span<const std::uint8_t> data) {
  if (failed_) return;
  // Skipped bytes need not be kept at all.
  while (current_ && current_->handling == TlvHandling::skip && !data.empty() &&
         buffered().empty()) {
    // The minimum is taken in 64 bits because a length can exceed what size_t holds; the result
    // never exceeds data.size().
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(current_->remaining, data.size()));
    data = data.subspan(n);
    current_->remaining -= n;
    if (current_->remaining == 0) current_.reset();
  }
  buffer_.insert(buffer_.end(), data.begin(), data.end());
}

bool TlvReader::start_element() {
  const auto type = read_varint(buffered());
  if (!type) return false;
  const auto length = read_varint(buffered().subspan(type->length));
  if (!length) return false;
  const TlvHandling handling = classify_(type->value);
  // Checked on the announced length, before the value arrives; streamed and skipped elements have
  // no limit.
  if (handling == TlvHandling::buffer && length->value > max_buffered_length_) {
    failed_ = true;
    return false;
  }
  // Consumed only once both varints are complete, so a header cut in the middle is read again from
  // its start.
  consumed_ += type->length + length->length;
  current_ = Current{type->value, length->value, handling};
  return true;
}

std::optional<Tlv> TlvReader::next() {
  std::optional<Tlv> element;
  while (!failed_ && !element) {
    if (!current_ && !start_element()) break;
    const std::span<const std::uint8_t> available = buffered();
    const auto take =
        static_cast<std::size_t>(std::min<std::uint64_t>(current_->remaining, available.size()));
    // Nothing is consumed here: the value stays buffered until it is whole.
    if (current_->handling == TlvHandling::buffer && take < current_->remaining) break;
    if (current_->handling == TlvHandling::stream && take == 0 && current_->remaining != 0) break;
    // An empty streamed element carries nothing worth reporting.
    const bool deliver = current_->handling == TlvHandling::buffer ||
                         (current_->handling == TlvHandling::stream && take != 0);
    if (deliver) element = Tlv{current_->type, Bytes(available.begin(), available.begin() + take)};
    consumed_ += take;
    // A streamed element with 10 bytes left and 4 available yields a piece of 4 and stays current
    // with 6 left.
    current_->remaining -= take;
    if (current_->remaining == 0) {
      current_.reset();
    } else if (current_->handling == TlvHandling::skip) {
      break;
    }
  }
  // Erases once per call, and only after the value was copied out, since available points into the
  // buffer.
  compact();
  return element;
}

void TlvReader::compact() {
  if (consumed_ == 0) return;
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(consumed_));
  consumed_ = 0;
}

}  // namespace orvane::webtransport
