#pragma once

// The coroutine type of every asynchronous operation of the platform layer. Only the light
// awaitable header is pulled in here; Beast and the rest of Asio stay in the .cpp files.

#include <boost/asio/awaitable.hpp>

namespace tavrin::net {

template <typename T>
using Task = boost::asio::awaitable<T>;

}  // namespace tavrin::net
