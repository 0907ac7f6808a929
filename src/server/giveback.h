#pragma once

// Memory freed in large amounts handed back to the system. The allocator keeps what is freed
// for its next requests, and pages between blocks still in use stay with the process: the
// queues of many dropped clients would leave their peak in the resident size for good.

#include <boost/asio/any_io_executor.hpp>
#include <cstddef>

namespace tavrin::server {

// Tells the context of `executor` that `bytes` were freed on it. Once a megabyte has been, the
// allocator's free pages go back to the system shortly after: one trim for a burst of drops,
// not one per client, and at most one a second. On that context's thread only.
void GiveBack(const boost::asio::any_io_executor& executor, size_t bytes);

}  // namespace tavrin::server
