// Server options: defaults for unusable values and the conversion from configuration.

#include "server/options.h"

#include "server/idgen.h"

namespace tavrin::server {
namespace {

// Replaces option values that cannot be used and builds a whole set from the configuration.
// NewOptions copies the section, turning whole seconds into durations, then runs Validate, and
// last derives the ping period from the ping timeout. Set copies the whole record into another.
constexpr Duration kDefaultPongTimeout = std::chrono::seconds(60);
constexpr Duration kDefaultPingPeriod = std::chrono::seconds(54);
constexpr int64_t kDefaultMaxMessageSize = 1024;
constexpr int64_t kDefaultBufferSize = 4096;

}  // namespace

void Options::Validate() {
  // Zero stays as it is: with a write timeout of zero, no deadline is set before a write.
  if (WriteTimeout < Duration::zero()) WriteTimeout = Duration::zero();
  if (ReadTimeout < Duration::zero()) ReadTimeout = Duration::zero();
  if (PongTimeout < Duration::zero()) PongTimeout = kDefaultPongTimeout;
  if (PingPeriod <= Duration::zero()) PingPeriod = kDefaultPingPeriod;
  if (MaxMessageSize <= 0) MaxMessageSize = kDefaultMaxMessageSize;
  if (ReadBufferSize <= 0) ReadBufferSize = kDefaultBufferSize;
  if (WriteBufferSize <= 0) WriteBufferSize = kDefaultBufferSize;
  if (ConcurrentCalls <= 0) ConcurrentCalls = 1;
  // A rate without a burst takes the rate as its burst: 20 calls a second and a burst of 0 give a
  // burst of 20.
  if (CallsPerSecond > 0 && CallBurst == 0) CallBurst = CallsPerSecond;
  // An empty function would throw when called, so a callback that does nothing takes its place.
  if (!OnError) OnError = [](net::ResponseWriter&, const net::Request&, int, const std::string&) {};
  // With no check given, this one accepts every origin.
  if (!OnCheckOrigin) OnCheckOrigin = [](const net::Request&) { return true; };
  if (!IDGenerator) IDGenerator = DefaultIDGenerator;
  // An emptied default must not leave a generator that throws when called.
  if (!IDGenerator) IDGenerator = [](const net::Request&) { return NewUUIDv4(); };
}

void Options::Set(Options& other) const {
  // The whole record, so a field added later is never left behind.
  if (&other != this) other = *this;
}

std::shared_ptr<Options> NewOptions(const config::WebsocketConfig& section) {
  auto options = std::make_shared<Options>();
  auto seconds = [](uint8_t value) { return Duration(std::chrono::seconds(value)); };
  options->WriteTimeout = seconds(section.WriteTimeout);
  options->ReadTimeout = seconds(section.ReadTimeout);
  options->PongTimeout = seconds(section.PongTimeout);
  options->PingTimeout = seconds(section.PingTimeout);
  options->MaxMessageSize = section.MaxMessageSize;
  options->BinaryMessage = section.UseBinaryMessage;
  options->ReadBufferSize = section.ReadBufferSize;
  options->WriteBufferSize = section.WriteBufferSize;
  options->LogMessageBody = section.LogMessageBody;
  options->ConcurrentCalls = section.ConcurrentCalls;
  options->MaxConnections = section.MaxConnections;
  options->AllowedOrigins = section.AllowedOrigins;
  options->CallsPerSecond = section.CallsPerSecond;
  options->CallBurst = section.CallBurst;
  options->MaxConnectionsPerAddress = section.MaxConnectionsPerAddress;
  // Validated with the configuration: a range that does not parse is not there.
  for (const std::string& text : section.TrustedProxies) {
    if (std::optional<cidr::Range> range = cidr::Parse(text))
      options->TrustedProxies.push_back(*range);
  }
  options->Validate();
  // Runs after Validate, so this value replaces the one settled there. A PingTimeout of 60 seconds
  // gives a period of 54.
  options->PingPeriod = options->PingTimeout * 9 / 10;
  return options;
}

}  // namespace tavrin::server
