// Writes the seed corpora of the fuzz targets from the encoders the unit tests check:
// fuzz_make_seeds <test/fuzz/corpus>. The output is kept in the repository.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/encode.h"
#include "webtransport/h3/capsule.h"
#include "webtransport/h3/datagram_prefix.h"
#include "webtransport/h3/frames.h"
#include "webtransport/h3/qpack.h"
#include "webtransport/h3/varint.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

fs::path root;

void write(const std::string& target, const std::string& name, const Bytes& bytes) {
  fs::create_directories(root / target);
  std::ofstream(root / target / name, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

void write(const std::string& target, const std::string& name, std::string_view text) {
  write(target, name, Bytes(text.begin(), text.end()));
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

Bytes headers_frame(const std::vector<orvane::webtransport::HeaderField>& fields) {
  using namespace orvane::webtransport;
  return encode_frame(kFrameHeaders, qpack_encode(fields).value());
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvane::webtransport;
  namespace protocol = orvane::protocol;
  if (argc != 2) return 2;
  root = argv[1];

  const Bytes frame(1400, 0x5a);
  write("relay_datagram", "register", protocol::encode_register({0x52, 0x54, 1, 2, 3, 4}));
  write("relay_datagram", "frame", protocol::encode_frame_datagram(frame));
  write("relay_datagram", "chunk", protocol::encode_chunk_datagram(7, 1, 2, frame));
  write("assigned", "assigned", R"({"type":"Assigned","ip":[10,0,2,15]})");
  write("assigned", "spaced", R"({"type":"Assigned","ip":[ +10 , 0,2, 255 ]})");
  // frame id (2 bytes within 0-600), index, count, length (2 bytes): two chunks of one frame.
  write("reassembly", "two_chunks", Bytes{0, 7, 0, 2, 0x03, 0x84, 0, 7, 1, 2, 0x01, 0xf4});

  const auto connect = webtransport_connect_headers("relay.test:4433", "/vm");
  write("h3_frames", "control_stream", encode_control_stream_start(client_settings()));
  write("h3_frames", "connect", join({Bytes{0}, headers_frame(connect)}));
  write("h3_frames", "data", join({Bytes{2, 3, 9}, encode_frame(kFrameData, frame)}));
  write("capsules", "close", encode_close_session_capsule(7, "bye"));
  write("qpack_fields", "connect", qpack_encode(connect).value());
  write("qpack_fields", "status",
        qpack_encode({{":status", "200"}, {"sec-webtransport-http3-draft", "draft02"}}).value());
  for (const std::uint64_t v : {std::uint64_t{37}, std::uint64_t{15293}, std::uint64_t{494878333},
                                std::uint64_t{151288809941952652}}) {
    Bytes encoded;
    append_varint(encoded, v);
    write("varint", std::to_string(v), encoded);
  }
  write("datagram_prefix", "session_0", prefix_datagram(0, frame));
  write("datagram_prefix", "session_400", prefix_datagram(400, Bytes{1, 2, 3}));
  write("url", "plain", "https://relay.test:4433/vm?x=1");
  write("url", "ipv6", "https://[::1]:4433/");
  write("url", "userinfo", "https://vm:hunter2@127.0.0.1/relay#frag");
  write("certificate_pin", "hex", std::string(64, 'a'));
  write("certificate_pin", "colons", "AB:CD:" + std::string(60, '0'));
  write("log_filter", "level", "info");
  write("log_filter", "targets", "warn,orvane=info,orvane::napi_bindings=trace");
  write("relay_register", "register", R"({"type":"Register","mac":[82,84,0,1,2,3]})");
  write("relay_register", "heartbeat", R"({"type":"Heartbeat"})");
  using namespace std::string_view_literals;
  write("relay_options", "listen", "--listen\0[::1]:4433\0--pool=10.0.2.0/24"sv);
  write("relay_options", "gateway",
        "--gateway\0"
        "10.0.2.2\0--dns=10.0.2.3\0--log-level=debug"sv);
  return 0;
}
