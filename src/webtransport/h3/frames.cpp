/*
 * Encodes and decodes the HTTP/3 frames and SETTINGS a session needs, and reads the peer's
 * unidirectional streams. UniStreamReader::feed() first collects the stream type, then passes the
 * rest to a FrameReader and checks each finished frame against the control stream's rules. The
 * first violation is stored as an error code and text, after which further input is dropped.
 */
#include "webtransport/h3/frames.h"

#include <algorithm>

#include "webtransport/h3/varint.h"

namespace orvane::webtransport {
namespace {

// HTTP/3 reserves these ids, so receiving one makes the whole SETTINGS payload invalid.
bool defined_only_by_http2(std::uint64_t id) {
  return id >= 0x02 && id <= 0x05;
}

std::optional<std::uint64_t> setting_value(const Settings& settings, std::uint64_t id) {
  const auto found = std::find_if(settings.begin(), settings.end(),
                                  [id](const auto& setting) { return setting.first == id; });
  if (found == settings.end()) return std::nullopt;
  return found->second;
}

// DATA is passed on in pieces because it can be arbitrarily long. The low types, reserved ones
// included, are buffered so that on_control_frame() can reject them; higher types are skipped as
// unknown.
TlvHandling classify_frame(std::uint64_t type) {
  if (type == kFrameData) return TlvHandling::stream;
  if (type > kFrameMaxPushId) return TlvHandling::skip;
  return TlvHandling::buffer;
}

}  // namespace

// The two QPACK zeros forbid the peer a dynamic table, so its field sections can be decoded
// without waiting for another stream.
Settings client_settings() {
  return {
      {kSettingQpackMaxTableCapacity, 0},   {kSettingQpackBlockedStreams, 0},
      {kSettingEnableConnectProtocol, 1},   {kSettingH3Datagram, 1},
      {kSettingWebTransportMaxSessions, 1}, {kSettingEnableWebTransport, 1},
  };
}

Settings server_settings() {
  return {
      {kSettingQpackMaxTableCapacity, 0},   {kSettingQpackBlockedStreams, 0},
      {kSettingEnableConnectProtocol, 1},   {kSettingH3Datagram, 1},
      {kSettingH3DatagramDraft, 1},         {kSettingEnableWebTransport, 1},
      {kSettingWebTransportMaxSessions, 1},
  };
}

Bytes encode_frame(std::uint64_t type, std::span<const std::uint8_t> payload) {
  return encode_tlv(type, payload);
}

Bytes encode_settings_payload(const Settings& settings) {
  Bytes payload;
  for (const auto& [id, value] : settings) {
    append_varint(payload, id);
    append_varint(payload, value);
  }
  return payload;
}

// The stream type is a bare varint without a length; SETTINGS follows directly as the first frame.
Bytes encode_control_stream_start(const Settings& settings) {
  Bytes out;
  append_varint(out, kStreamTypeControl);
  const Bytes frame = encode_frame(kFrameSettings, encode_settings_payload(settings));
  out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

// An empty payload is valid and gives no settings. A cut-off pair, a reserved id or a repeated id
// rejects the whole payload.
std::optional<Settings> parse_settings_payload(std::span<const std::uint8_t> payload) {
  Settings settings;
  while (!payload.empty()) {
    const auto id = read_varint(payload);
    if (!id) return std::nullopt;
    payload = payload.subspan(id->length);
    const auto value = read_varint(payload);
    if (!value) return std::nullopt;
    payload = payload.subspan(value->length);
    if (defined_only_by_http2(id->value) || setting_value(settings, id->value)) {
      return std::nullopt;
    }
    settings.emplace_back(id->value, value->value);
  }
  return settings;
}

// A missing setting counts as unsupported. The flags must be exactly 1, so 2 does not enable
// datagrams, while the session limit counts from 1 upwards.
PeerSettings peer_settings_from(const Settings& settings) {
  const auto equals_one = [&settings](std::uint64_t id) {
    return setting_value(settings, id) == 1;
  };
  return PeerSettings{
      .h3_datagram = equals_one(kSettingH3Datagram) || equals_one(kSettingH3DatagramDraft),
      .webtransport = equals_one(kSettingEnableWebTransport) ||
                      setting_value(settings, kSettingWebTransportMaxSessions).value_or(0) >= 1,
      .connect_protocol = equals_one(kSettingEnableConnectProtocol),
  };
}

FrameReader::FrameReader(std::size_t max_frame_size) : reader_(classify_frame, max_frame_size) {}

std::optional<H3Frame> FrameReader::next() {
  auto element = reader_.next();
  if (!element) return std::nullopt;
  return H3Frame{element->type, std::move(element->value)};
}

UniStreamReader::UniStreamReader(std::size_t max_frame_size) : frames_(max_frame_size) {}

void UniStreamReader::feed(std::span<const std::uint8_t> data) {
  if (failed() || ignored()) return;
  // The type varint may itself arrive split; it is at most 8 bytes long.
  while (!type_ && !data.empty()) {
    // Taken byte by byte so that nothing after the type is consumed: 40 alone is incomplete, 40 54
    // gives 0x54, and the remaining data goes to frames_.
    type_bytes_.push_back(data.front());
    data = data.subspan(1);
    if (const auto type = read_varint(type_bytes_)) type_ = type->value;
  }
  if (!type_ || ignored()) return;
  frames_.feed(data);
  read_control_frames();
}

void UniStreamReader::read_control_frames() {
  while (!failed()) {
    auto frame = frames_.next();
    if (!frame) break;
    on_control_frame(*frame);
  }
  // Checked after the complete frames, and without replacing an error that one of them caused.
  if (!failed() && frames_.failed()) {
    fail(kH3ExcessiveLoad, "oversized frame on the peer's control stream");
  }
}

void UniStreamReader::fail(std::uint64_t code, std::string text) {
  error_code_ = code;
  error_ = std::move(text);
}

void UniStreamReader::on_control_frame(const H3Frame& frame) {
  if (!settings_) {
    if (frame.type != kFrameSettings) {
      fail(kH3MissingSettings, "the peer's control stream does not start with SETTINGS");
      return;
    }
    // Stays empty when parsing fails, so settings() does not expose a partial result.
    settings_ = parse_settings_payload(frame.payload);
    if (!settings_) fail(kH3SettingsError, "malformed SETTINGS from the peer");
    return;
  }
  switch (frame.type) {
    case kFrameGoaway: {
      const auto id = read_varint(frame.payload);
      // The payload must be exactly one varint; trailing bytes are as malformed as a truncated id.
      // A later GOAWAY replaces the stored id.
      if (!id || id->length != frame.payload.size()) {
        fail(kH3FrameError, "malformed GOAWAY from the peer");
        return;
      }
      goaway_id_ = id->value;
      return;
    }
    case kFrameCancelPush:
    case kFrameMaxPushId:
      return;
    default:
      // SETTINGS again, request frames, or frame types reserved from HTTP/2.
      fail(kH3FrameUnexpected, "unexpected frame of type " + std::to_string(frame.type) +
                                   " on the peer's control stream");
      return;
  }
}

}  // namespace orvane::webtransport
