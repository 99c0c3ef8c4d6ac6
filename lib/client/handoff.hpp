#pragma once
// Connections handed from one exchange to another on the same event loop. An exchange that
// finds no idle connection waits a few turns of the loop before it dials: an exchange of the
// loop that finishes meanwhile gives its connection straight to it. Under load a loop
// handles the answers of a turn and the requests of a turn apart (the requests of waiting
// connections come together), so without this the idle pool, two per host, would fill and be
// emptied turn after turn while most requests dialled. A connection handed over is never idle,
// so the pool's limits are untouched. Only the loop's own thread touches its waiters: no lock.
#include "lib/client/upstream_connection.hpp"

#include <memory>
#include <string_view>

namespace routegate::client {

// Gives `conn` to an exchange of its loop waiting for `key`, oldest first; false (and `conn`
// left) when none waits.
bool handOver(std::string_view key, std::unique_ptr<UpstreamConnection>& conn);

// Waits a few turns of the loop of `exec` for a connection to `key` that another exchange of the
// loop finishes with; null when none came.
Task<std::unique_ptr<UpstreamConnection>> awaitHandOver(std::string_view key,
                                                        const net::any_io_executor& exec);

} // namespace routegate::client
