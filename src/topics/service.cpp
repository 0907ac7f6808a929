// The topics service's life: its start and stop, the fleet's health.

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "service_record.h"

namespace tavrin::topics {
namespace detail {

service::~service() {
  stopFleet();
  // The fleet was given a raw `this`, so destruction waits, without a time limit, until it reports
  // that it has stopped. After a completed `Drain` this returns at once.
  fleetStopped_.wait();
  metrics::Topics().enabled.Set(0);
}

// Separate from the constructor because `weak_from_this` yields nothing until a `shared_ptr` owns
// the object.
void service::start() {
  handler_ = std::make_shared<handler>(weak_from_this());
  std::weak_ptr<service> weak = weak_from_this();
  server_->OnConnection([weak](const std::shared_ptr<Client>& client) {
    if (auto self = weak.lock()) self->track(client);
  });
  fleet_->Start(this);
  metrics::Topics().enabled.Set(1);
}

void service::Drain() {
  draining_ = true;
  stopFleet();
  fleetStopped_.wait_for(std::chrono::seconds(2));
}

void service::FleetHealth(const Err& down) {
  if (down) {
    fleetDown_ = true;
    log::PrintfWith({{"error", *down}}, "Topics fleet down: %s", *down);
    return;
  }
  log::Println("Topics fleet up");
  // Replays only on the change from down to up: a first "up" finds the flag false and replays
  // nothing.
  if (fleetDown_.exchange(false)) replayAll();
}

void service::stopFleet() {
  // `Drain` and the destructor both come here, and setting the promise a second time would throw.
  std::call_once(stopOnce_, [this] { fleet_->Stop([this] { stopped_.set_value(); }); });
}

}  // namespace detail

std::shared_ptr<Service> New(Options options, std::shared_ptr<server::Server> srv,
                             std::shared_ptr<Fleet> fleet, AuthorizeFunc authorize) {
  auto out = std::make_shared<detail::service>(std::move(options), std::move(srv), std::move(fleet),
                                               std::move(authorize));
  out->start();
  return out;
}

}  // namespace tavrin::topics
