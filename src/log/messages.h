#pragma once

// Every message the module logs, kept in one place so that the texts stay exact.
// Each constant is a format string: pass it straight to the log functions, e.g.
// log::info(messages::kCreatingClient, url).
namespace orvane::log::messages {

// Client construction, sending and shutdown (JavaScript thread).
inline constexpr char kCreatingClient[] = "[WebTransport] Creating client for URL: {}";
inline constexpr char kSendingChunks[] = "[WebTransport] Sending {} bytes in {} chunks";
inline constexpr char kFailedToLockChunkCounter[] =
    "[WebTransport] Failed to lock chunk counter: {}";
inline constexpr char kShutdownSignaled[] = "[WebTransport] Shutdown signaled";
// Frames that would need more chunks than the chunk header can number: length, limit.
inline constexpr char kFrameTooLarge[] =
    "[WebTransport] Frame of {} bytes is too large to send (limit {} bytes)";

// Certificate pinning.
inline constexpr char kUsingCertificateHash[] = "[WebTransport] Using certificate hash: {}";
inline constexpr char kInvalidHexHash[] = "[WebTransport] Invalid hex hash: {}";
inline constexpr char kHashMustBe32Bytes[] = "[WebTransport] Hash must be 32 bytes, got {} bytes";

// Connection supervisor.
inline constexpr char kShutdownRequestedExiting[] = "[WebTransport] Shutdown requested, exiting";
inline constexpr char kStartingConnection[] = "[WebTransport] Starting connection to {}...";
inline constexpr char kReconnectionAttempt[] =
    "[WebTransport] Reconnection attempt {} (delay was {}s)...";
inline constexpr char kFailedToProvisionEndpoint[] =
    "[WebTransport] Failed to provision endpoint: {}";
// Buffer sizes of the endpoint's socket as the system reports them: receive, send.
inline constexpr char kSocketBuffers[] =
    "[WebTransport] Socket buffers: {} bytes to receive, {} bytes to send";
inline constexpr char kConnecting[] = "[WebTransport] Connecting to {}...";
inline constexpr char kConnectionFailed[] = "[WebTransport] Connection failed: {}";
inline constexpr char kAddressFailed[] =
    "[WebTransport] Could not connect to {}, trying the host's next address: {}";
inline constexpr char kSchedulingReconnection[] =
    "[WebTransport] Scheduling reconnection in {}s...";

// Session loop.
inline constexpr char kFailedToSendRegistration[] =
    "[WebTransport] Failed to send registration: {}";
inline constexpr char kShutdownRequestedDuringConnection[] =
    "[WebTransport] Shutdown requested during connection";
inline constexpr char kHeartbeatSent[] = "[WebTransport] Heartbeat sent";
inline constexpr char kFailedToSendHeartbeat[] = "[WebTransport] Failed to send heartbeat: {}";
inline constexpr char kFailedToSendDatagram[] = "Failed to send datagram: {}";
inline constexpr char kTxChannelDisconnected[] = "[WebTransport] TX channel disconnected";
inline constexpr char kConnectionLost[] = "[WebTransport] Connection lost: {}";
inline constexpr char kUnknownMessageType[] = "[WebTransport] Unknown message type: {}";
// The relay's first answer to the registration, and any answer that changes the address.
inline constexpr char kRegistered[] = "[WebTransport] Registered with address {}";
inline constexpr char kRegisteredWithoutAddress[] = "[WebTransport] Registered without an address";

// Frame reassembly: frame length in bytes, chunk count.
inline constexpr char kReassembledFrame[] =
    "[WebTransport] Reassembled {} byte frame from {} chunks";

}  // namespace orvane::log::messages
