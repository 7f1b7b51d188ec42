#pragma once

#include <asio/io_context.hpp>

#include "webtransport/session/poll_window.h"

namespace orvane::webtransport {

// Runs an io_context as run() does, until it is stopped or has no work
// left, except that a thread that has run out of ready handlers first polls for
// as long as the window says before it blocks: a reply or a send that comes
// meanwhile is taken without a sleep and a wake-up. The poll looks at everything
// the blocking wait would (sockets, timers, posts from other threads) and yields
// the CPU between looks; the window learns from every wait and from whether a poll
// kept another thread from the processor.
void run_with_polling(asio::io_context& io, PollWindow& window);

}  // namespace orvane::webtransport
