#include "server/server.h"

#include <locale.h>
#include <wctype.h>

#include <boost/asio/this_coro.hpp>
#include <exception>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "commons/json/json.h"
#include "commons/log/log.h"

namespace tavrin::server {
namespace {

// Decodes one code point of valid UTF-8 at `i`, advancing it.
char32_t DecodeRune(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : 2;
  char32_t r = c & (0x3f >> (len - 1));
  for (int k = 1; k < len; ++k) r = (r << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  i += len;
  return r;
}

void EncodeRune(std::string& out, char32_t r) {
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3f)));
  }
}

class server final : public Server, public std::enable_shared_from_this<server> {
 public:
  explicit server(std::shared_ptr<Options> options) : options_(std::move(options)) {
    clients_.reserve(100);
  }

  Err Disconnect(const std::string& id) override {
    std::shared_ptr<Client> client;
    {
      std::lock_guard lock(clientMTX_);
      auto it = clients_.find(id);
      if (it == clients_.end()) return std::nullopt;
      client = std::move(it->second);
      clients_.erase(it);
    }
    return client->destroy();
  }

  std::shared_ptr<Client> GetClient(const std::string& id) override {
    std::lock_guard lock(clientMTX_);
    auto it = clients_.find(id);
    return it == clients_.end() ? nullptr : it->second;
  }

  const std::shared_ptr<Options>& GetOptions() const override { return options_; }

  net::UpgradeHandlerFunc HTTPHandler() override {
    auto settings = std::make_shared<net::UpgradeOptions>();
    settings->ReadBufferSize = options_->ReadBufferSize;
    settings->WriteBufferSize = options_->WriteBufferSize;
    settings->OnError = options_->OnError;
    settings->CheckOrigin = options_->OnCheckOrigin;
    std::shared_ptr<server> self = shared_from_this();
    return [self, settings](net::Exchange& exchange) { return Serve(self, settings, exchange); };
  }

  net::Task<void> HandleConnection(std::shared_ptr<const net::Request> request,
                                   std::shared_ptr<Connection> conn) override {
    std::shared_ptr<server> self = shared_from_this();
    std::shared_ptr<Client> client = admit(std::move(request), std::move(conn));
    if (!client) co_return;
    // The client's life runs on a coroutine of its own: the frames of this call, of the
    // upgrade and of the HTTP loop end here instead of staying suspended beneath it.
    auto executor = co_await boost::asio::this_coro::executor;
    Start(client, executor, logFailure);
  }

  bool IsConnected(const std::string& id) override {
    std::lock_guard lock(clientMTX_);
    return clients_.contains(id);
  }

  void OnConnection(OnConnectionFunc listener) override {
    onConnectionListeners_.push_back(std::move(listener));
  }

  protocol::Handler* ProtocolHandler(const std::string& name) const override {
    auto it = protocols_.find(name);
    return it == protocols_.end() ? nullptr : it->second.get();
  }

  void RegistProtocol(const std::string& name,
                      std::shared_ptr<protocol::Handler> handler) override {
    protocols_[ToLower(name)] = std::move(handler);
  }

 private:
  static net::Task<void> Serve(std::shared_ptr<server> self,
                               std::shared_ptr<net::UpgradeOptions> settings,
                               net::Exchange& exchange) {
    net::UpgradeResult upgraded = co_await net::Upgrade(exchange, *settings);
    if (upgraded.Error) {
      if (!exchange.Hijacked()) {
        net::Error(exchange.Writer(), "Websocket Error: " + *upgraded.Error, 503);
      }
      co_return;
    }
    // Named first: an owning temporary inside a co_await is destroyed twice by this compiler.
    net::Task<void> admitted = self->HandleConnection(exchange.Req(), std::move(upgraded.Conn));
    co_await std::move(admitted);
  }

  static void logFailure(const Client& failed, std::exception_ptr e) {
    const std::string& remote = failed.HTTPRequest().RemoteAddr();
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      log::Printf("http: panic serving %s: %s", remote, ex.what());
    } catch (...) {
      log::Printf("http: panic serving %s: %s", remote, "unknown exception");
    }
  }

  // Identifier, client, registry and connection listeners; null when the connection was
  // refused (then it is closed).
  std::shared_ptr<Client> admit(std::shared_ptr<const net::Request> request,
                                std::shared_ptr<Connection> conn) {
    std::optional<std::string> id = options_->IDGenerator(*request);
    if (!id) {
      log::Println("websocket: no identifier could be made for the client; connection refused");
      conn->Close();
      return nullptr;
    }
    std::shared_ptr<Client> client =
        NewClient(shared_from_this(), std::move(request), conn, std::move(*id));
    if (Err err = addClient(client)) {
      log::Println(*err);
      conn->Close();
      return nullptr;
    }
    for (const auto& listener : onConnectionListeners_) listener(client);
    return client;
  }

  Err addClient(const std::shared_ptr<Client>& client) {
    std::lock_guard lock(clientMTX_);
    if (!clients_.emplace(client->ID(), client).second) {
      return log::Format("ID of Client[%s] is exist already", {client->ID()});
    }
    return std::nullopt;
  }

  std::shared_ptr<Options> options_;
  std::unordered_map<std::string, std::shared_ptr<Client>> clients_;
  std::mutex clientMTX_;
  std::vector<OnConnectionFunc> onConnectionListeners_;
  std::unordered_map<std::string, std::shared_ptr<protocol::Handler>> protocols_;
};

}  // namespace

std::shared_ptr<Server> New(std::shared_ptr<Options> options) {
  if (!options) options = std::make_shared<Options>();
  options->Validate();
  return std::make_shared<server>(std::move(options));
}

const std::shared_ptr<Server>& DefaultServer() {
  // Made on first use rather than at load time, so it never sees an unconstructed
  // DefaultIDGenerator; nothing in the service uses it either way.
  static const std::shared_ptr<Server> defaultServer = New();
  return defaultServer;
}

std::string ToLower(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
  std::string valid = json::ToValidUTF8(text);
  std::string out;
  out.reserve(valid.size());
  for (size_t i = 0; i < valid.size();) {
    char32_t r = DecodeRune(valid, i);
    if (r < 0x80) {
      if (r >= 'A' && r <= 'Z') r += 'a' - 'A';
    } else if (utf8 != nullptr) {
      r = static_cast<char32_t>(towlower_l(static_cast<wint_t>(r), utf8));
    }
    EncodeRune(out, r);
  }
  return out;
}

}  // namespace tavrin::server
