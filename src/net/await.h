#pragma once

// A coroutine's wait for a callback that may come on any thread, once: the coroutine resumes
// on its own executor. For the routes that hand work to a broker or a fleet. Pulls in more of
// Asio than task.h: include it from .cpp files only.

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <optional>
#include <utility>

#include "net/task.h"

namespace tavrin::net {

// `start(done)` hands `done` on; a second call of `done` is ignored.
template <typename R, typename Start>
Task<R> AwaitCallback(Start start) {
  namespace asio = boost::asio;
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [start = std::move(start)](auto handler) mutable {
        using Handler = decltype(handler);
        auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
        start([box](R result) {
          if (!*box) return;
          Handler h = std::move(**box);
          box->reset();
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), result = std::move(result)]() mutable {
            std::move(h)(std::move(result));
          });
        });
      },
      asio::use_awaitable);
}

}  // namespace tavrin::net
