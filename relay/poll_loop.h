#pragma once

#include <asio/io_context.hpp>

#include "webtransport/session/poll_window.h"

namespace orvane::relay {

// Runs the loop until it stops, as io_context::run() does, except that once it runs out of
// work it polls for a while, as long as the window says, before it blocks: traffic that
// comes back to back then costs no sleep and no wake-up. An idle loop blocks at once, and
// one whose polls lose the CPU stops polling for a while.
void run_polling(asio::io_context& io, webtransport::PollWindow window);

}  // namespace orvane::relay
