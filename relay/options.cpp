/*
 * Reads the command line into the relay's options and formats endpoints as text.
 * parse_command_line() walks the arguments once: bounded whole numbers go through a table of
 * names, bounds and setters, the other options through a chain of comparisons with a parser each.
 * The first bad argument ends the walk with an error text for the user. What depends on several
 * options, such as the pool's range and the gateway's place in it, is worked out after the last
 * argument, so their order on the command line does not matter.
 */
#include "relay/options.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <thread>

namespace orvane::relay {

// Bounds and defaults are spelled out by hand here: whoever changes kNumberOptions, a check in
// parse_command_line() or a default value has to change this text as well.
const std::string_view kUsage =
    "usage: orvane-relay [options]\n"
    "  --listen ADDR:PORT     UDP address to listen on (default 127.0.0.1:4433; [::1]:4433 for "
    "IPv6; port 0 picks one)\n"
    "  --cert FILE --key FILE PEM certificate and private key (default: a fresh ECDSA P-256\n"
    "                         certificate valid for 14 days, made at start-up)\n"
    "  --reset-key FILE       secret for Stateless Resets, made there if missing (default:\n"
    "                         derived from --key; random with a generated certificate). A\n"
    "                         relay restarted with it ends its predecessor's sessions at once\n"
    "  --pool CIDR            addresses to assign (default 10.0.2.0/24)\n"
    "  --pool-start IP        first address to hand out (default the 15th host, 10.0.2.15)\n"
    "  --pool-end IP          last address to hand out (default the last host, 10.0.2.254);\n"
    "                         relays that share a network each take their own range\n"
    "  --gateway IP           router announced with each address (a host of --pool that is\n"
    "                         not handed out, such as the bridge's address)\n"
    "  --dns IP               name server announced with each address\n"
    "  --tap NAME             also switch frames to and from this TAP device\n"
    "  --threads N            threads that run the connections, 1 to 255 (default: one per\n"
    "                         processor)\n"
    "  --poll-us N            how long a thread out of work polls before it sleeps, at most,\n"
    "                         in microseconds; 0: never (default 200)\n"
    "  --idle-timeout SECONDS end a session that sends nothing for this long (default 30)\n"
    "  --log-level LEVEL      error, warn, info, debug or trace (default info)\n"
    "  --version              the relay's version\n"
    "Limits on what peers may cost:\n"
    "  --max-connections N    live QUIC connections (default 4096)\n"
    "  --max-handshakes-per-source N\n"
    "                         connections without a session yet, per source address (default 8)\n"
    "  --retry-threshold N    connections without a session from which a client must answer\n"
    "                         a Retry to prove its address (default 64)\n"
    "  --handshake-timeout SECONDS\n"
    "                         time to open a session, with a proven address (default 10)\n"
    "  --unvalidated-handshake-timeout SECONDS\n"
    "                         the same without one (default 3)\n"
    "  --memory-budget MIB    everything held for peers together (default 256)\n"
    "  --max-sessions-per-source N\n"
    "                         registered sessions, and so addresses, per source (default 16)\n"
    "  --flood-rate N         broadcast, multicast and unknown-destination frames a session\n"
    "                         may send per second (default 200)\n"
    "  --max-field-section BYTES\n"
    "                         largest request header section (default 4096)\n"
    "  --max-fields N         most header fields in a request (default 32)\n"
    "  --max-early-datagrams N\n"
    "                         datagrams kept for a connection before its session (default 8)\n"
    "  --max-uplink-macs N    machines learned behind the TAP device (default 4096)\n"
    "  --probe-timeout MS     how long the holder of a MAC has to answer when another session\n"
    "                         registers it (default 1000)\n"
    "  --help                 this text\n"
    "Prints \"listening ADDR:PORT\" and \"certificate sha256 HEX\" once ready, a line per ended\n"
    "session, and the counters on SIGUSR1 and at exit. SIGINT or SIGTERM stops it.\n";

// hardware_concurrency() may return 0 when the count is unknown, which the clamp turns into 1. At
// the other end 300 processors give 255, the most --threads accepts.
std::size_t default_threads() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 255);
}

namespace {

using webtransport::Error;
using webtransport::Result;

// Accepts text only when all of it is the number. For "12x" from_chars stops at the x, short of
// the end, and the text is refused; so are an empty text, a leading plus and a value too large for
// Number. The callers here all ask for unsigned types, for which a minus sign is refused too.
template <class Number>
std::optional<Number> parse_decimal(std::string_view text) {
  Number value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The overload with an error_code reports malformed text through it instead of throwing. The bytes
// come first octet first, the order host_order() expects.
std::optional<protocol::Ipv4Address> parse_ipv4(std::string_view text) {
  std::error_code error;
  const auto address = asio::ip::make_address_v4(std::string(text), error);
  if (error) return std::nullopt;
  return address.to_bytes();
}

Result<asio::ip::udp::endpoint> parse_listen(std::string_view text) {
  const Error invalid{"--listen takes ADDR:PORT or [ADDR]:PORT, not \"" + std::string(text) + "\""};
  // The last colon, because an IPv6 host has colons of its own: "[::1]:4433" splits into "[::1]"
  // and "4433".
  const std::size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return invalid;
  std::string_view host = text.substr(0, colon);
  // The 16-bit type does the range check: 65536 does not fit and is refused. 0 passes and leaves
  // the choice of port to the system.
  const auto port = parse_decimal<std::uint16_t>(text.substr(colon + 1));
  if (!port) return invalid;
  const bool bracketed = host.starts_with('[') && host.ends_with(']');
  if (bracketed) host = host.substr(1, host.size() - 2);
  std::error_code error;
  const auto address = asio::ip::make_address(std::string(host), error);
  // Brackets are required around IPv6 and refused around IPv4. "::1:4433" would split into ::1 and
  // 4433, but could as well be an address without a port, so it counts as invalid.
  if (error || address.is_v6() != bracketed) return invalid;
  return asio::ip::udp::endpoint(address, *port);
}

struct PoolText {
  protocol::Ipv4Address network{10, 0, 2, 0};
  unsigned prefix = 24;
  std::optional<protocol::Ipv4Address> start;
  std::optional<protocol::Ipv4Address> end;
};

std::uint32_t host_order(const protocol::Ipv4Address& a) {
  return std::uint32_t{a[0]} << 24 | std::uint32_t{a[1]} << 16 | std::uint32_t{a[2]} << 8 |
         std::uint32_t{a[3]};
}

// A gateway the pool could hand out would be taken by the first machine to get its address.
Result<void> check_gateway(const protocol::Ipv4Address& gateway, const PoolText& pool,
                           const PoolRange& range) {
  // Shifting a 32-bit value by 32 is undefined, so prefix 0 gets its mask separately. Prefix 24
  // shifts by 8 and gives 0xFFFFFF00.
  const std::uint32_t mask = pool.prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - pool.prefix);
  const std::uint32_t value = host_order(gateway);
  if ((value & mask) != host_order(pool.network) || value == (value & mask) ||
      value == (value | ~mask)) {
    return Error{"--gateway must be a host of --pool"};
  }
  if (value >= range.first && value <= range.last) {
    return Error{"--gateway lies inside the addresses the pool hands out"};
  }
  return {};
}

// Writes to pool only after both halves have proved valid, so a failure leaves it as it was. Every
// prefix from 0 to 32 passes here; whether a usable range comes of it is left to
// make_pool_range().
Result<void> parse_cidr(std::string_view text, PoolText& pool) {
  const Error invalid{"--pool takes A.B.C.D/PREFIX, not \"" + std::string(text) + "\""};
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return invalid;
  const auto network = parse_ipv4(text.substr(0, slash));
  const auto prefix = parse_decimal<unsigned>(text.substr(slash + 1));
  if (!network || !prefix || *prefix > 32) return invalid;
  pool.network = *network;
  pool.prefix = *prefix;
  return {};
}

// The options that take a whole number within bounds.
struct NumberOption {
  std::string_view name;
  std::uint64_t min;
  std::uint64_t max;
  // A plain function pointer, to which lambdas without captures convert, so the table can be
  // constexpr. It is called only with a value already checked against min and max; a setter that
  // narrows relies on that, as --flood-rate does with at most 1'000'000.
  void (*set)(Limits&, std::uint64_t);
};

// Both bounds are inclusive. The unit is the setter's affair: seconds for the two handshake
// timeouts, milliseconds for --probe-timeout, MiB for --memory-budget. A new entry is picked up by
// the parser without further code.
constexpr NumberOption kNumberOptions[] = {
    {"--max-connections", 1, 1'000'000, [](Limits& l, std::uint64_t v) { l.max_connections = v; }},
    {"--max-handshakes-per-source", 1, 1'000'000,
     [](Limits& l, std::uint64_t v) { l.max_handshakes_per_source = v; }},
    {"--retry-threshold", 0, 1'000'000, [](Limits& l, std::uint64_t v) { l.retry_threshold = v; }},
    {"--handshake-timeout", 1, 600,
     [](Limits& l, std::uint64_t v) { l.handshake_timeout = std::chrono::seconds(v); }},
    {"--unvalidated-handshake-timeout", 1, 600,
     [](Limits& l, std::uint64_t v) { l.unvalidated_handshake_timeout = std::chrono::seconds(v); }},
    {"--memory-budget", 16, 1 << 20, [](Limits& l, std::uint64_t v) { l.memory_budget_mib = v; }},
    {"--max-sessions-per-source", 1, 1'000'000,
     [](Limits& l, std::uint64_t v) { l.max_sessions_per_source = v; }},
    {"--flood-rate", 1, 1'000'000,
     [](Limits& l, std::uint64_t v) { l.flood_rate = static_cast<unsigned>(v); }},
    {"--max-field-section", 256, 1 << 20,
     [](Limits& l, std::uint64_t v) { l.max_field_section = v; }},
    {"--max-fields", 8, 1024, [](Limits& l, std::uint64_t v) { l.max_fields = v; }},
    {"--max-early-datagrams", 0, 1024,
     [](Limits& l, std::uint64_t v) { l.max_early_datagrams = v; }},
    {"--max-uplink-macs", 1, 1'000'000, [](Limits& l, std::uint64_t v) { l.max_uplink_macs = v; }},
    {"--probe-timeout", 10, 60'000,
     [](Limits& l, std::uint64_t v) { l.probe_timeout = std::chrono::milliseconds(v); }},
};

// Null means the name is not in the table, and parse_command_line() goes on to the other options.
// The pointer is into the static table and stays valid.
const NumberOption* find_number_option(std::string_view name) {
  for (const auto& option : kNumberOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

// Exact and case-sensitive: "Info" gives nullopt, which the caller turns into an error.
std::optional<spdlog::level::level_enum> parse_level(std::string_view text) {
  if (text == "error") return spdlog::level::err;
  if (text == "warn") return spdlog::level::warn;
  if (text == "info") return spdlog::level::info;
  if (text == "debug") return spdlog::level::debug;
  if (text == "trace") return spdlog::level::trace;
  return std::nullopt;
}

}  // namespace

// A value may follow its option after '=' or as the next argument. An option given twice keeps the
// later value, as each one simply assigns.
Result<CommandLine> parse_command_line(std::span<const std::string_view> arguments) {
  CommandLine line;
  Options& options = line.options;
  PoolText pool;

  for (std::size_t i = 0; i < arguments.size(); ++i) {
    std::string_view name = arguments[i];
    std::optional<std::string_view> inline_value;
    // Splits at the first '=', so the value may contain more of them: "--cert=a=b" gives the value
    // "a=b". "--cert=" gives an empty value and does not reach for the next argument.
    if (const std::size_t equals = name.find('='); name.starts_with("--") && equals != name.npos) {
      inline_value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    // Returns at once: later arguments go unread and the checks after the loop are skipped. A bad
    // argument before it has already ended in an error.
    if (name == "--help" || name == "-h") {
      line.help = true;
      return line;
    }
    if (name == "--version") {
      line.version = true;
      return line;
    }
    // Call it at most once per option: without an inline value it moves i on to the next argument,
    // which the loop then does not see as an option. That argument is taken whatever it looks
    // like, leading dashes included.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (inline_value) return inline_value;
      if (i + 1 < arguments.size()) return arguments[++i];
      return std::nullopt;
    };

    if (const NumberOption* number = find_number_option(name)) {
      const auto text = value();
      if (!text) return Error{std::string(name) + " needs a value"};
      const auto parsed = parse_decimal<std::uint64_t>(*text);
      // A number too large even for 64 bits fails in parse_decimal() and gets the same message as
      // one outside the bounds.
      if (!parsed || *parsed < number->min || *parsed > number->max) {
        return Error{std::string(name) + " takes a whole number from " +
                     std::to_string(number->min) + " to " + std::to_string(number->max) +
                     ", not \"" + std::string(*text) + "\""};
      }
      number->set(options.limits, *parsed);
      continue;
    }
    // This list and the chain below must name the same options. One missing here ends as an
    // unknown argument; one missing below falls through to the last branch and is read as
    // --idle-timeout.
    if (name == "--listen" || name == "--cert" || name == "--key" || name == "--pool" ||
        name == "--pool-start" || name == "--pool-end" || name == "--gateway" || name == "--dns" ||
        name == "--tap" || name == "--threads" || name == "--poll-us" || name == "--log-level" ||
        name == "--idle-timeout" || name == "--reset-key") {
      const auto text = value();
      if (!text) return Error{std::string(name) + " needs a value"};
      if (name == "--listen") {
        auto listen = parse_listen(*text);
        if (!listen) return listen.error();
        options.listen = listen.value();
      } else if (name == "--cert") {
        options.certificate_file = std::string(*text);
      } else if (name == "--key") {
        options.private_key_file = std::string(*text);
      } else if (name == "--reset-key") {
        options.reset_key_file = std::string(*text);
      } else if (name == "--pool") {
        if (auto parsed = parse_cidr(*text, pool); !parsed) return parsed.error();
      } else if (name == "--pool-start") {
        pool.start = parse_ipv4(*text);
        if (!pool.start) {
          return Error{"--pool-start takes A.B.C.D, not \"" + std::string(*text) + "\""};
        }
      } else if (name == "--pool-end" || name == "--gateway" || name == "--dns") {
        // Three options with the same syntax share one parser and one message, and are told apart
        // only when the address is stored.
        const auto address = parse_ipv4(*text);
        if (!address) {
          return Error{std::string(name) + " takes A.B.C.D, not \"" + std::string(*text) + "\""};
        }
        if (name == "--pool-end") pool.end = address;
        if (name == "--gateway") options.services.gateway = address;
        if (name == "--dns") options.services.dns = address;
      } else if (name == "--tap") {
        options.tap = std::string(*text);
      } else if (name == "--threads") {
        const auto threads = parse_decimal<unsigned>(*text);
        if (!threads || *threads == 0 || *threads > 255) {
          return Error{"--threads takes a whole number from 1 to 255, not \"" + std::string(*text) +
                       "\""};
        }
        options.threads = *threads;
      } else if (name == "--poll-us") {
        // Unlike --threads, 0 is valid here and turns polling off. The upper bound is 10
        // milliseconds.
        const auto micros = parse_decimal<unsigned>(*text);
        if (!micros || *micros > 10'000) {
          return Error{"--poll-us takes a whole number from 0 to 10000, not \"" +
                       std::string(*text) + "\""};
        }
        options.poll_window = std::chrono::microseconds(*micros);
      } else if (name == "--log-level") {
        const auto level = parse_level(*text);
        if (!level) {
          return Error{"--log-level takes error, warn, info, debug or trace, not \"" +
                       std::string(*text) + "\""};
        }
        options.log_level = *level;
      } else {
        // The one name left from the list above is --idle-timeout, from one second to a day.
        const auto seconds = parse_decimal<unsigned>(*text);
        if (!seconds || *seconds == 0 || *seconds > 86'400) {
          return Error{"--idle-timeout takes whole seconds from 1 to 86400, not \"" +
                       std::string(*text) + "\""};
        }
        options.idle_timeout = std::chrono::seconds(*seconds);
      }
      continue;
    }
    // Quotes the argument as typed, since name has lost anything after '='. value() has not run on
    // this path, so i still points at it.
    return Error{"unknown argument \"" + std::string(arguments[i]) + "\""};
  }

  // Both or neither. prepare_credentials() counts on this when it dereferences the key file after
  // looking only at the certificate.
  if (options.certificate_file.has_value() != options.private_key_file.has_value()) {
    return Error{"--cert and --key go together"};
  }
  // Runs even when no pool option was given, so a completed parse has its range computed from the
  // defaults in PoolText.
  auto range = make_pool_range(pool.network, pool.prefix, pool.start, pool.end);
  if (!range) return range.error();
  options.pool = range.value();
  if (options.services.gateway) {
    // Needs the finished range, which is why the gateway is not checked when its argument is read.
    if (auto checked = check_gateway(*options.services.gateway, pool, options.pool); !checked) {
      return checked.error();
    }
  }
  return line;
}

std::string endpoint_text(const asio::ip::udp::endpoint& endpoint) {
  const auto address = endpoint.address();
  const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
  return host + ":" + std::to_string(endpoint.port());
}

}  // namespace orvane::relay
