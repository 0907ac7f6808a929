// The gateway process: configuration, banner, WebSocket server with the "jsonrpc" protocol
// at "/rpc", then plain HTTP until serving fails.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "admin/admin.h"
#include "auth/auth.h"
#include "commons/log/log.h"
#include "config/config.h"
#include "drain/drain.h"
#include "net/cpus.h"
#include "net/debug.h"
#include "net/handed.h"
#include "net/router.h"
#include "net/serve.h"
#include "pool/tls/tls.h"
#include "protocol/jsonrpc/rpc.h"
#include "push/broker.h"
#include "push/push.h"
#include "push/redis/redis.h"
#include "server/client.h"
#include "server/options.h"
#include "server/server.h"
#include "server_grpc/server_grpc.h"
#include "topics/fleet.h"
#include "topics/redis/redis.h"
#include "topics/topics.h"
#include "tracing/tracing.h"
#include "version.h"

namespace {

using namespace tavrin;

constexpr const char kBanner[] =
    "\n\n"
    "████████╗ █████╗ ██╗   ██╗██████╗ ██╗███╗   ██╗\n"
    "╚══██╔══╝██╔══██╗██║   ██║██╔══██╗██║████╗  ██║\n"
    "   ██║   ███████║██║   ██║██████╔╝██║██╔██╗ ██║\n"
    "   ██║   ██╔══██║╚██╗ ██╔╝██╔══██╗██║██║╚██╗██║\n"
    "   ██║   ██║  ██║ ╚████╔╝ ██║  ██║██║██║ ╚████║\n"
    "   ╚═╝   ╚═╝  ╚═╝  ╚═══╝  ╚═╝  ╚═╝╚═╝╚═╝  ╚═══╝\n"
    "                                               \n";

const config::Config& loadConfig() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) dir.clear();
  if (config::InitConfig((dir / "config.json").string())) log::Fatal("Config error");
  return *config::GetConfig();
}

void onConnection(const std::shared_ptr<server::Client>& client) {
  if (log::CurrentStyle() == log::Style::text) {
    log::Println("Client have been connected");
    client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
      log::Println("Client have been disconnected");
    });
    return;
  }
  log::WriteWith("Client have been connected",
                 {{"client", client->ID()}, {"address", client->RemoteAddr()}});
  client->OnDisconnect([](const std::shared_ptr<server::Client>& gone) {
    log::WriteWith("Client have been disconnected",
                   {{"client", gone->ID()}, {"address", gone->RemoteAddr()}});
  });
}

// --version and --help answer and end the process; any other argument is ignored.
void answerArguments(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--version") {
      std::string commit = kCommit;
      std::printf("tavrin-gateway %s%s\n", kVersion,
                  commit.empty() ? "" : (" (commit " + commit + ")").c_str());
      std::exit(0);
    }
    if (arg == "--help") {
      std::printf(
          "Usage: tavrin-gateway [--version | --help]\n\n"
          "Serves WebSocket clients at ws://<server.Ip>:<server.Port>/rpc and forwards their\n"
          "calls to the backend API server. The configuration comes from config.json in the\n"
          "working directory (or config.<env>.json, or config.example.json) and\n"
          "CONFIGURATOR_* environment variables; check it with tavrin-check. See README.md.\n");
      std::exit(0);
    }
  }
}

bool inRedis(const config::PushConfig& section) {
  return !section.Redis.empty() || !section.RedisSentinels.empty();
}

// The fleet's Redis as push.Redis* name it. Its entries live three ping periods, so those of
// a gateway that dies go soon after its clients notice. The password and TLS files are read
// here once, so that a bad one stops the start, and again at every reconnection, so that
// rotating them needs no restart.
push::redis::BrokerOptions redisOptions(const config::PushConfig& section, const std::string& node,
                                        std::chrono::nanoseconds pingPeriod) {
  push::redis::BrokerOptions options;
  options.address = section.Redis;
  options.node = node;
  options.expiry = std::chrono::duration_cast<std::chrono::milliseconds>(3 * pingPeriod);
  options.maxMessageSize = section.MaxMessageSize;
  options.user = section.RedisUser;
  options.tlsCaFile = section.RedisTlsCaFile;
  options.tlsCertFile = section.RedisTlsCertFile;
  options.tlsKeyFile = section.RedisTlsKeyFile;
  options.tlsServerName = section.RedisTlsServerName;
  options.sentinels = section.RedisSentinels;
  options.masterName = section.RedisMasterName;
  auto reader = [](std::string path) -> std::function<tavrin::Err(std::string&)> {
    if (path.empty()) return nullptr;
    return [path](std::string& out) { return config::ReadSecretFile(path, out); };
  };
  options.readPassword = reader(section.RedisPasswordFile);
  options.readSentinelPassword = reader(section.RedisSentinelPasswordFile);
  for (const auto& read : {options.readPassword, options.readSentinelPassword}) {
    std::string ignored;
    if (read) {
      if (tavrin::Err err = read(ignored)) log::Fatal(*err);
    }
  }
  auto [pem, tlsErr] = pool::tls::Load(
      {section.RedisTlsCaFile, section.RedisTlsCertFile, section.RedisTlsKeyFile, "push.RedisTls"});
  if (tlsErr) log::Fatal(*tlsErr);
  return options;
}

// The broker of the fleet in Redis when push.Redis or push.RedisSentinels is set, else of
// this gateway alone.
std::shared_ptr<push::Broker> fleetBroker(const config::PushConfig& section,
                                          const std::string& node,
                                          std::chrono::nanoseconds pingPeriod) {
  if (!inRedis(section)) return push::NewLocalBroker();
  push::redis::BrokerOptions options = redisOptions(section, node, pingPeriod);
  log::Printf("Push broker: %s", push::redis::Describe(options));
  return push::redis::NewRedisBroker(std::move(options));
}

// Topics across the fleet in the push broker's Redis when there is one, else on this
// gateway alone.
std::shared_ptr<topics::Fleet> topicsFleet(const config::PushConfig& section,
                                           const std::string& node,
                                           std::chrono::nanoseconds pingPeriod,
                                           topics::HistoryOptions history) {
  if (!inRedis(section)) return topics::NewLocalFleet(history);
  topics::redis::FleetOptions options{redisOptions(section, node, pingPeriod), history};
  log::Printf("Topics fleet: %s", push::redis::Describe(options.redis));
  return topics::redis::NewRedisFleet(std::move(options));
}

// The push API when its key file is set (the configuration's check made sure that it
// holds a key and that the admin listener is on); otherwise null.
std::shared_ptr<push::Service> startPush(const config::PushConfig& section,
                                         const std::shared_ptr<server::Server>& srv,
                                         const std::string& node,
                                         std::chrono::nanoseconds pingPeriod) {
  if (section.ApiKeyFile.empty()) return nullptr;
  push::Options options;
  if (tavrin::Err err = config::ReadSecretFile(section.ApiKeyFile, options.apiKey)) {
    log::Fatal(*err);
  }
  options.maxMessageSize = section.MaxMessageSize;
  options.queueLimit = section.QueueLimit;
  options.queueBytes = size_t(section.QueueBytes);
  options.node = node;
  log::Printf("Push API on the admin listener, node %s", options.node);
  return push::New(std::move(options), srv, fleetBroker(section, options.node, pingPeriod));
}

// Topics when topics.Enabled (the configuration's check made sure the push API is on): the
// "topics" protocol and its routes, over the fleet of topicsFleet.
std::shared_ptr<topics::Service> startTopics(const config::Config& cfg,
                                             const std::shared_ptr<server::Server>& srv,
                                             const std::shared_ptr<protocol::Handler>& handler,
                                             const std::string& node,
                                             std::chrono::nanoseconds pingPeriod,
                                             const std::shared_ptr<push::Service>& pushService) {
  const config::TopicsConfig& section = cfg.Topics;
  if (!section.Enabled) return nullptr;
  topics::Options options;
  if (tavrin::Err err = config::ReadSecretFile(cfg.Push.ApiKeyFile, options.apiKey)) {
    log::Fatal(*err);
  }
  options.maxMessageSize = cfg.Push.MaxMessageSize;
  options.limits = {cfg.Push.QueueLimit, size_t(cfg.Push.QueueBytes)};
  options.maxPerConnection = size_t(section.MaxPerConnection);
  options.authorize = !section.AuthorizeMethod.empty();
  topics::AuthorizeFunc authorize;
  if (options.authorize) {
    authorize = [handler, method = section.AuthorizeMethod,
                 timeout = std::chrono::milliseconds(cfg.Auth.TimeoutMs)](
                    std::vector<std::string> params, protocol::Call& from,
                    std::function<void(int)> done) {
      jsonrpc::Exec(*handler, method, std::move(params), from, timeout,
                    [done = std::move(done)](int code, std::string) { done(code); });
    };
  }
  // A connection on another gateway of the fleet gets its PUT and DELETE through the push
  // broker; weak both ways, so neither service outlives main's hold on it.
  std::weak_ptr<push::Service> pushWeak = pushService;
  options.elsewhere = [pushWeak](const std::string& id, std::string topic, bool join,
                                 std::function<void(push::Remote)> done) {
    auto broker = pushWeak.lock();
    if (!broker) return done(push::Remote::Unavailable);
    broker->SendConnectionTopic(id, std::move(topic), join, std::move(done));
  };
  topics::HistoryOptions history;
  history.size = size_t(section.HistorySize);
  history.age = std::chrono::seconds(section.HistorySeconds);
  std::shared_ptr<topics::Service> service =
      topics::New(std::move(options), srv, topicsFleet(cfg.Push, node, pingPeriod, history),
                  std::move(authorize));
  srv->RegistProtocol("topics", service->Handler());
  std::weak_ptr<topics::Service> topicsWeak = service;
  pushService->OnConnectionTopic(
      [topicsWeak](const std::string& id, const std::string& topic, bool join) -> tavrin::Err {
        auto here = topicsWeak.lock();
        if (!here) return "topics stopped";
        return here->FromFleet(id, topic, join);
      });
  log::Printf("Topics on, history %d per topic for %d s", section.HistorySize,
              section.HistorySeconds);
  return service;
}

// The admin listener beside the public one, when a port is set or a socket was handed for
// it; failing to bind it ends the start like the public address does. Its own head time-out
// and cap keep slow clients there from taking the descriptors the public port needs.
void listenAdmin(net::Listener& listener, const config::AdminConfig& section,
                 const net::HandedSocket* handed, std::chrono::seconds headTimeout,
                 const std::shared_ptr<push::Service>& pushService,
                 const std::shared_ptr<topics::Service>& topicsService, bool readyNeedsBroker) {
  if (section.Port == 0 && !handed) return;
  static net::Router router;
  if (pushService) {
    // A broker that cannot reach the fleet leaves calls and local pushes working: unless the
    // fleet is declared essential, the gateway stays in rotation and says what is missing.
    std::function<tavrin::Err()> broker = [pushService] { return pushService->Ready(); };
    if (readyNeedsBroker) {
      admin::Mount(router, std::move(broker));
    } else {
      admin::Mount(router, nullptr, std::move(broker));
    }
    pushService->Mount(router);
    if (topicsService) topicsService->Mount(router);
  } else {
    admin::Mount(router);
  }
  // Only those who reach the admin listener see them: it is kept private.
  if (section.DebugPages) net::MountDebugPages(router, net::DebugCallers::Any);
  std::string addr = handed ? handed->addr : log::Format("%s:%d", {section.Ip, section.Port});
  net::PortOptions options;
  options.HandshakeTimeout = headTimeout.count() > 0 ? headTimeout : std::chrono::seconds(10);
  // The push API's posters are the API server's workers, each keeping a connection alive.
  options.MaxConnections = pushService ? 1024 : 64;
  tavrin::Err err = handed ? listener.AdoptAlso(*handed, router, options)
                           : listener.ListenAlso(addr, router, options);
  if (err) log::Fatal(*err);
  log::PrintfWith({{"address", addr}}, "Admin address: %s", addr);
}

// The authenticator of the auth section, asked at every upgrade; a bad key file ends the
// start with the reason.
void installAuth(server::Options& options, const config::AuthConfig& section,
                 const std::shared_ptr<protocol::Handler>& handler, bool answerTopics) {
  auth::ExecFunc exec = [handler](std::string_view method, std::vector<std::string> params,
                                  protocol::Call& from, std::chrono::milliseconds timeout,
                                  std::function<void(auth::ExecReply)> done) {
    jsonrpc::Exec(*handler, method, std::move(params), from, timeout,
                  [done = std::move(done)](int code, std::string text) {
                    done({code, std::move(text)});
                  });
  };
  auth::Settings settings = auth::SettingsFrom(section);
  settings.AnswerTopics = answerTopics;
  auto [authenticator, err] = auth::New(settings, std::move(exec));
  if (err) log::Fatal(*err);
  options.Authenticator = std::move(authenticator);
  options.RejectWithHTTP = section.RejectWith == "http";
}

// SIGHUP reads every key and certificate file again when websocket.ReloadOnHangup is set
// (otherwise the signal keeps its default action, ending the process as it always did).
// Each set has its hook; one that is bad keeps the set before it.
std::unique_ptr<drain::Reloads> catchReloads(const config::Config& cfg,
                                             const std::shared_ptr<auth::Authenticator>& authn,
                                             const std::shared_ptr<protocol::Handler>& handler) {
  if (!cfg.Websocket.ReloadOnHangup) return nullptr;
  std::unique_ptr<drain::Reloads> reloads = drain::NewReloads();
  if (authn && !cfg.Auth.JwtKeyFiles.empty()) {
    reloads->Add("auth.JwtKeyFiles", [authn] { return auth::ReloadKeyFiles(*authn); });
  }
  const config::GRpcConfig& grpc = cfg.GRpc;
  if (!grpc.TlsCaFile.empty()) {
    pool::tls::Files files{grpc.TlsCaFile, grpc.TlsCertFile, grpc.TlsKeyFile};
    reloads->Add("gRpc.TlsCaFile, TlsCertFile, TlsKeyFile", [handler, files]() -> tavrin::Err {
      auto [pem, err] = pool::tls::Load(files);
      if (err) return err;
      if (tavrin::Err reloadErr = jsonrpc::ReloadTls(*handler, std::move(pem.Ca),
                                                     std::move(pem.Cert), std::move(pem.Key))) {
        return reloadErr;
      }
      log::Println("gRpc TLS files read again: new backend connections use them");
      return std::nullopt;
    });
  }
  // The fleet's Redis files are read at every reconnection anyway: the signal checks them
  // now, so that a bad one is told when it is put in place rather than at the next loss.
  const config::PushConfig& push = cfg.Push;
  if (!push.Redis.empty() || !push.RedisSentinels.empty()) {
    reloads->Add("push.RedisPasswordFile, RedisSentinelPasswordFile, RedisTls*File", [push] {
      for (const std::string* path : {&push.RedisPasswordFile, &push.RedisSentinelPasswordFile}) {
        std::string ignored;
        if (path->empty()) continue;
        if (tavrin::Err err = config::ReadSecretFile(*path, ignored)) return err;
      }
      tavrin::Err err = pool::tls::Load({push.RedisTlsCaFile, push.RedisTlsCertFile,
                                         push.RedisTlsKeyFile, "push.RedisTls"})
                            .second;
      if (!err) log::Println("Redis files checked: the next connection to Redis reads them");
      return err;
    });
  }
  reloads->Catch();
  log::Println("SIGHUP reads the key and certificate files again");
  return reloads;
}

// The threads completing backend calls: gRPC's rule (half the CPUs, at most 16) applied to
// the CPUs the process may use rather than to every CPU of the machine. The thread that
// reads an answer off the backend connection completes it, so one per two CPUs keeps them
// from waking each other.
int backendThreads() {
  return std::clamp(int(net::UsableCpus()) / 2, 1, 16);
}

// The tracer when tracing is on (the configuration's check made sure the endpoint parses).
std::shared_ptr<tracing::Tracer> newTracer(const config::TracingConfig& section) {
  if (!section.Enabled) return nullptr;
  tracing::Settings settings;
  settings.serviceName = section.ServiceName;
  settings.sampleRatio = config::SampleRatioOf(section);
  if (std::optional<config::HTTPEndpoint> to = config::ParseHTTPEndpoint(section.OtlpEndpoint)) {
    settings.host = to->host;
    settings.port = to->port;
    settings.path = to->path;
  }
  return tracing::New(std::move(settings));
}

const net::HandedSocket* find(const std::map<std::string, net::HandedSocket>& sockets,
                              const std::string& name) {
  auto it = sockets.find(name);
  return it == sockets.end() ? nullptr : &it->second;
}

// A handed socket is served wherever it is bound; one on another port than the configured one
// is said at start, since whatever reaches the gateway by that port (proxies, checks) misses it.
void warnHandedPort(const net::HandedSocket* socket, std::string_view name,
                    std::string_view setting, int port) {
  if (!socket || port == 0) return;
  std::string_view bound = socket->addr;
  if (bound.substr(bound.rfind(':') + 1) == std::to_string(port)) return;
  log::Println(
      "warning:",
      log::Format("the %s socket handed over is bound to %s, not to %s %d; serving it all the same",
                  {name, socket->addr, setting, port}));
}

}  // namespace

int main(int argc, char** argv) {
  answerArguments(argc, argv);
  // What the libraries set up for themselves before the entry runs.
  server_grpc::RouteLibraryLogs();

  const config::Config& cfg = loadConfig();
  if (cfg.Log.Format == "json") log::SetStyle(log::Style::json);
  if (!cfg.Admin.DebugPages) net::MountDebugPages(net::Router::Default());
  // Sockets a service manager handed over are served instead of binding the configured ones.
  auto [handed, handedErr] = net::TakeHandedSockets();
  if (handedErr) log::Fatal(*handedErr);
  const net::HandedSocket* handedPublic = find(handed, "public");
  const std::string addr =
      handedPublic ? handedPublic->addr : log::Format("%s:%d", {cfg.Server.Ip, cfg.Server.Port});
  const bool useTLS = cfg.Server.Tls;
  std::shared_ptr<server::Options> options = server::NewOptions(cfg.Websocket);
  options->Tracer = newTracer(cfg.Tracing);

  // The line form ends the entry with one more line break, after the banner's last row.
  log::Println(std::string(kBanner) + "\n");
  for (const std::string& warning : config::Warnings(cfg)) log::Println("warning:", warning);
  warnHandedPort(handedPublic, "public", "server.Port", cfg.Server.Port);
  warnHandedPort(find(handed, "admin"), "admin", "admin.Port", cfg.Admin.Port);

  std::shared_ptr<server::Server> srv = server::New(options);
  std::shared_ptr<protocol::Handler> handler =
      jsonrpc::NewHandler(backendThreads(), cfg.GRpc.ChannelsByThread ? int(net::UsableCpus()) : 0);
  // Before the endpoint is mounted: the server reads its options at every upgrade.
  installAuth(*options, cfg.Auth, handler, cfg.Topics.Enabled);
  srv->RegistProtocol("jsonrpc", handler);
  srv->OnConnection(onConnection);
  // This gateway's name in the fleet, for the push broker and topics alike.
  const std::string node = cfg.Push.NodeName.empty() ? push::RandomNodeName() : cfg.Push.NodeName;
  std::shared_ptr<push::Service> pushService = startPush(cfg.Push, srv, node, options->PingPeriod);
  std::shared_ptr<topics::Service> topicsService =
      startTopics(cfg, srv, handler, node, options->PingPeriod, pushService);
  net::Router::Default().HandleUpgrade("/rpc", srv->HTTPHandler());
  log::PrintfWith({{"address", addr}}, "Address: %s, UseTLS: %t", addr, useTLS);

  net::ServeOptions serveOptions;
  serveOptions.HandshakeTimeout = std::chrono::seconds(cfg.Websocket.HandshakeTimeout);
  serveOptions.CatchTerminate = cfg.Websocket.DrainTimeout > 0;
  serveOptions.SpreadConnections = cfg.Websocket.SpreadConnections;
  auto [listener, listenErr] =
      handedPublic ? net::Adopt(*handedPublic, serveOptions) : net::Listen(addr, serveOptions);
  if (listenErr) log::Fatal(*listenErr);
  listenAdmin(*listener, cfg.Admin, find(handed, "admin"),
              std::chrono::seconds(cfg.Websocket.HandshakeTimeout), pushService, topicsService,
              cfg.Push.ReadyNeedsBroker);
  if (cfg.Websocket.DrainTimeout > 0) {
    // The spans of the last calls go out before the process ends.
    std::function<void()> ending;
    if (options->Tracer && options->Tracer->Exporting()) {
      ending = [tracer = options->Tracer] { tracer->Flush(std::chrono::seconds(1)); };
    }
    drain::Install(
        *listener, srv, std::chrono::seconds(cfg.Websocket.DrainTimeout),
        [pushService, topicsService] {
          // Pushes stop before readiness turns, so whoever sees 503 there sees it here too.
          if (pushService) pushService->Drain();
          if (topicsService) topicsService->Drain();
          admin::SetDraining();
        },
        std::move(ending));
  }
  std::unique_ptr<drain::Reloads> reloads = catchReloads(cfg, options->Authenticator, handler);
  // Serving only returns on failure; supervisors must see it.
  if (tavrin::Err err = listener->Serve(net::Router::Default())) log::Fatal(*err);
  return 0;
}
