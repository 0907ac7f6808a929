#pragma once

// The export thread behind a tracer (internal to the module).

#include <chrono>
#include <memory>

#include "tracing/tracing.h"

namespace tavrin::tracing {

class Exporter {
 public:
  virtual ~Exporter() = default;
  // Queues a span; drops and counts it when the queue is full. Never blocks on the network.
  virtual void Add(Span span) = 0;
  // Exports the queue at once; returns when it is empty or `within` has passed.
  virtual void Flush(std::chrono::milliseconds within) = 0;
};

// Starts the thread that posts batches of spans to `settings`' endpoint.
std::unique_ptr<Exporter> NewExporter(Settings settings);

}  // namespace tavrin::tracing
