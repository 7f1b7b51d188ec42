#pragma once

namespace orvane::webtransport {

// How packets that are ready together leave the socket. Automatic is for use;
// the others force the fallbacks, for tests and comparisons.
enum class SendBatching {
  Automatic,         // sendmmsg, and UDP segmentation offload where the kernel has it
  MultipleMessages,  // sendmmsg only
  OnePerCall,        // one sendmsg per packet
};

}  // namespace orvane::webtransport
