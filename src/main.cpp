// The gateway process: configuration, banner, WebSocket server with the "jsonrpc" protocol
// at "/rpc", then plain HTTP until serving fails.

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "commons/log/log.h"
#include "config/config.h"
#include "net/debug.h"
#include "net/router.h"
#include "net/serve.h"
#include "protocol/jsonrpc/rpc.h"
#include "server/client.h"
#include "server/options.h"
#include "server/server.h"
#include "server_grpc/server_grpc.h"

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
  log::Println("Client have been connected");
  client->OnDisconnect([](const std::shared_ptr<server::Client>&) {
    log::Println("Client have been disconnected");
  });
}

}  // namespace

int main() {
  // What the libraries set up for themselves before the entry runs.
  server_grpc::RouteLibraryLogs();
  net::MountDebugPages(net::Router::Default());

  const config::Config& cfg = loadConfig();
  const std::string addr = log::Format("%s:%d", {cfg.Server.Ip, cfg.Server.Port});
  const bool useTLS = cfg.Server.Tls;
  std::shared_ptr<server::Options> options = server::NewOptions(cfg.Websocket);

  // The line form ends the entry with one more line break, after the banner's last row.
  log::Println(std::string(kBanner) + "\n");

  std::shared_ptr<server::Server> srv = server::New(options);
  std::shared_ptr<protocol::Handler> handler = jsonrpc::NewHandler();
  srv->RegistProtocol("jsonrpc", handler);
  srv->OnConnection(onConnection);
  net::Router::Default().HandleUpgrade("/rpc", srv->HTTPHandler());
  log::Printf("Address: %s, UseTLS: %t", addr, useTLS);

  // Serving only returns on failure; supervisors must see it.
  if (tavrin::Err err = net::ListenAndServe(addr, net::Router::Default())) log::Fatal(*err);
  return 0;
}
