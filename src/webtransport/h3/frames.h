#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "webtransport/bytes.h"
#include "webtransport/h3/tlv.h"

// HTTP/3 framing (RFC 9114 §7) and the settings that WebTransport needs.
namespace orvane::webtransport {

// Frame types.
inline constexpr std::uint64_t kFrameData = 0x00;
inline constexpr std::uint64_t kFrameHeaders = 0x01;
inline constexpr std::uint64_t kFrameCancelPush = 0x03;
inline constexpr std::uint64_t kFrameSettings = 0x04;
inline constexpr std::uint64_t kFramePushPromise = 0x05;
inline constexpr std::uint64_t kFrameGoaway = 0x07;
inline constexpr std::uint64_t kFrameMaxPushId = 0x0d;

// Unidirectional stream types.
inline constexpr std::uint64_t kStreamTypeControl = 0x00;
inline constexpr std::uint64_t kStreamTypePush = 0x01;
inline constexpr std::uint64_t kStreamTypeQpackEncoder = 0x02;
inline constexpr std::uint64_t kStreamTypeQpackDecoder = 0x03;
inline constexpr std::uint64_t kStreamTypeWebTransport = 0x54;

// Setting identifiers.
inline constexpr std::uint64_t kSettingQpackMaxTableCapacity = 0x01;
inline constexpr std::uint64_t kSettingMaxFieldSectionSize = 0x06;
inline constexpr std::uint64_t kSettingQpackBlockedStreams = 0x07;
inline constexpr std::uint64_t kSettingEnableConnectProtocol = 0x08;
inline constexpr std::uint64_t kSettingH3Datagram = 0x33;
inline constexpr std::uint64_t kSettingH3DatagramDraft = 0xffd277;
inline constexpr std::uint64_t kSettingEnableWebTransport = 0x2b603742;
inline constexpr std::uint64_t kSettingWebTransportMaxSessions = 0xc671706a;

// Reserved frame type (0x1f * N + 0x21) that every peer ignores.
inline constexpr std::uint64_t kFrameReserved = 0x21;

// Error codes (RFC 9114 §8.1).
inline constexpr std::uint64_t kH3GeneralProtocolError = 0x101;
inline constexpr std::uint64_t kH3StreamCreationError = 0x103;
inline constexpr std::uint64_t kH3ClosedCriticalStream = 0x104;
inline constexpr std::uint64_t kH3FrameUnexpected = 0x105;
inline constexpr std::uint64_t kH3FrameError = 0x106;
inline constexpr std::uint64_t kH3ExcessiveLoad = 0x107;
inline constexpr std::uint64_t kH3SettingsError = 0x109;
inline constexpr std::uint64_t kH3MissingSettings = 0x10a;
inline constexpr std::uint64_t kH3RequestRejected = 0x10b;

inline constexpr std::size_t kDefaultMaxFrameSize = 64 * 1024;

using Settings = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// What a client announces: accepted by current servers (WEBTRANSPORT_MAX_SESSIONS)
// and by draft-02 ones (ENABLE_WEBTRANSPORT) alike; QPACK without dynamic table.
Settings client_settings();

// What a server announces: draft-02 browsers also need ENABLE_WEBTRANSPORT and
// one of the two datagram settings before they send their CONNECT.
Settings server_settings();

Bytes encode_frame(std::uint64_t type, std::span<const std::uint8_t> payload);

Bytes encode_settings_payload(const Settings& settings);

// Start of an own control stream: its stream type, then the one SETTINGS frame.
Bytes encode_control_stream_start(const Settings& settings);

// nullopt for a truncated payload, a repeated identifier or an identifier that
// only HTTP/2 defines (RFC 9114 §7.2.4.1).
std::optional<Settings> parse_settings_payload(std::span<const std::uint8_t> payload);

struct PeerSettings {
  bool h3_datagram;
  bool webtransport;
  bool connect_protocol;
};

PeerSettings peer_settings_from(const Settings& settings);

struct H3Frame {
  std::uint64_t type;
  Bytes payload;
};

// Reads the frames of one stream from data fed in arbitrary pieces.
//
// DATA frames are streamed: each piece of a DATA payload that has arrived is
// delivered at once as an H3Frame of type kFrameData, so one DATA frame may
// come out as several (a peer may send one endless DATA frame full of
// capsules; consumers treat DATA payloads as one byte stream anyway). Empty
// DATA frames produce nothing.
// Frame types above MAX_PUSH_ID (extensions and GREASE, RFC 9114 §9) are
// skipped without being buffered or delivered.
// Every other frame is delivered whole; one announcing a payload longer than
// max_frame_size makes the reader fail rather than buffer without limit.
class FrameReader {
 public:
  FrameReader() : FrameReader(kDefaultMaxFrameSize) {}
  explicit FrameReader(std::size_t max_frame_size);

  void feed(std::span<const std::uint8_t> data) { reader_.feed(data); }
  std::optional<H3Frame> next();
  bool failed() const { return reader_.failed(); }

  // True when no frame is partly read: a FIN here ends the stream cleanly.
  bool at_frame_boundary() const { return reader_.at_boundary(); }

 private:
  TlvReader reader_;
};

// A peer's unidirectional stream. The first varint is the stream type. A
// control stream's frames are read here: its first frame must be SETTINGS,
// and GOAWAY is recorded. Any other stream type (QPACK streams, push, GREASE,
// WebTransport streams) is ignored: its bytes are dropped as they arrive.
class UniStreamReader {
 public:
  UniStreamReader() : UniStreamReader(kDefaultMaxFrameSize) {}
  explicit UniStreamReader(std::size_t max_frame_size);

  void feed(std::span<const std::uint8_t> data);

  // The stream type once its varint is complete.
  std::optional<std::uint64_t> type() const { return type_; }
  bool is_control() const { return type_ == kStreamTypeControl; }
  bool ignored() const { return type_.has_value() && *type_ != kStreamTypeControl; }

  // The peer's SETTINGS once the control stream's first frame has been read.
  const std::optional<Settings>& settings() const { return settings_; }

  // The identifier of the latest GOAWAY on the control stream.
  std::optional<std::uint64_t> goaway_id() const { return goaway_id_; }

  // A connection error: the control stream broke HTTP/3's rules. error() says which,
  // error_code() with the code to close the connection with.
  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  std::uint64_t error_code() const { return error_code_; }

 private:
  void read_control_frames();
  void on_control_frame(const H3Frame& frame);
  void fail(std::uint64_t code, std::string text);

  Bytes type_bytes_;
  std::optional<std::uint64_t> type_;
  FrameReader frames_;
  std::optional<Settings> settings_;
  std::optional<std::uint64_t> goaway_id_;
  std::string error_;
  std::uint64_t error_code_ = 0;
};

}  // namespace orvane::webtransport
