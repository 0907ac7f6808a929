// Fetching a JWKS document over HTTP(S) with Beast, and the thread that keeps it fresh.

#include "auth/jwks.h"

#include <openssl/ssl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"

namespace tavrin::auth {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A JWKS document of a few keys is a few KiB; anything near this is not one.
constexpr size_t kMaxDocumentBytes = 1 << 20;

// The parts of a JWKS URL as ParseUrl leaves them: port is filled in even when the text has none,
// and target starts with '/' and has no fragment.
struct Url {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string target;
};

std::pair<Url, Err> ParseUrl(std::string_view text) {
  Url url;
  if (text.starts_with("https://")) {
    url.tls = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return {url, "auth.JwksUrl: \"" + std::string(text) + "\" is not an https:// URL"};
  }
  // The host part may end at a query or fragment without any path.
  size_t slash = text.find_first_of("/?#");
  std::string_view authority = text.substr(0, slash);
  std::string_view rest = slash == std::string_view::npos ? "" : text.substr(slash);
  rest = rest.substr(0, rest.find('#'));
  // A query directly after the host still needs a path: ?x=1 becomes /?x=1.
  url.target = rest.empty() || rest.front() != '/' ? "/" + std::string(rest) : std::string(rest);
  if (authority.find('@') != std::string_view::npos) {
    return {url, "auth.JwksUrl: credentials in the URL are not sent; leave them out"};
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    size_t end = authority.find(']');
    if (end == std::string_view::npos) return {url, "auth.JwksUrl: an unclosed [ in the host"};
    url.host = authority.substr(1, end - 1);
    std::string_view after = authority.substr(end + 1);
    if (!after.empty()) {
      if (after.front() != ':') return {url, "auth.JwksUrl: text after the host's ]"};
      port = after.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    url.host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (url.host.empty()) return {url, "auth.JwksUrl: no host"};
  // Also covers a colon with nothing after it.
  if (port.empty()) port = url.tls ? "443" : "80";
  // Length and digits are checked first, so stoi sees at most five digits and can neither throw
  // nor overflow.
  if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos ||
      std::stoi(std::string(port)) < 1 || std::stoi(std::string(port)) > 65535) {
    return {url, "auth.JwksUrl: the port is not 1-65535"};
  }
  url.port = port;
  return {std::move(url), std::nullopt};
}

// Judges the text alone, without a lookup: a name other than localhost is not accepted, whatever
// it resolves to.
bool LoopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  return !ec && address.is_loopback();
}

bool IsAddress(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// One GET over either kind of stream. Only a status other than 200 comes back as an Err; I/O
// failures are thrown by the awaited operations and turned into text in FetchJwks.
template <typename Stream>
asio::awaitable<Err> Exchange(Stream& stream, const Url& url, std::string& body) {
  http::request<http::empty_body> request{http::verb::get, url.target, 11};
  // An IPv6 host gets its brackets back: ::1 with port 8080 is sent as [::1]:8080.
  request.set(http::field::host, url.host.find(':') != std::string::npos
                                     ? "[" + url.host + "]:" + url.port
                                     : url.host + ":" + url.port);
  request.set(http::field::accept, "application/jwk-set+json, application/json");
  request.set(http::field::user_agent, "tavrin-gateway");
  request.set(http::field::connection, "close");
  co_await http::async_write(stream, request, asio::use_awaitable);
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Must be set before the read, which then fails on a longer body instead of buffering it.
  parser.body_limit(kMaxDocumentBytes);
  co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
  const auto& response = parser.get();
  if (response.result_int() != 200) {
    co_return "answered " + std::to_string(response.result_int()) + " (redirects are not followed)";
  }
  body = response.body();
  co_return std::nullopt;
}

// Keeps references to its arguments across suspensions, so the caller must hold them until the
// coroutine ends.
asio::awaitable<Err> Fetch(const JwksSettings& settings, const Url& url, std::string& body) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto found = co_await resolver.async_resolve(url.host, url.port, asio::use_awaitable);
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : found) {
    // Clear text is only for this machine, whatever the name resolves to.
    if (!url.tls && !entry.endpoint().address().is_loopback()) continue;
    endpoints.push_back(entry.endpoint());
  }
  if (endpoints.empty()) co_return "no loopback address for " + url.host;
  if (!url.tls) {
    beast::tcp_stream stream(executor);
    // Set once and not renewed, so connecting and the whole exchange share this one allowance.
    stream.expires_after(settings.Timeout);
    co_await stream.async_connect(endpoints, asio::use_awaitable);
    co_return co_await Exchange(stream, url, body);
  }
  asio::ssl::context context(asio::ssl::context::tls_client);
  boost::system::error_code ec;
  // A CaFile replaces the system's store instead of adding to it.
  if (settings.CaFile.empty()) {
    context.set_default_verify_paths(ec);
  } else {
    context.load_verify_file(settings.CaFile, ec);
  }
  if (ec) co_return "auth.JwksCaFile: " + settings.CaFile + ": " + ec.message();
  context.set_verify_mode(asio::ssl::verify_peer);
  // Checks that the certificate is for this host; verify_peer alone accepts any certificate with a
  // valid chain.
  context.set_verify_callback(asio::ssl::host_name_verification(url.host));
  beast::ssl_stream<beast::tcp_stream> stream(executor, context);
  // The TLS server name extension carries DNS names only, so it is left out for an address.
  if (!IsAddress(url.host) && !SSL_set_tlsext_host_name(stream.native_handle(), url.host.c_str())) {
    co_return "cannot send the server name";
  }
  // As for clear text, one deadline, here with the handshake included.
  beast::get_lowest_layer(stream).expires_after(settings.Timeout);
  co_await beast::get_lowest_layer(stream).async_connect(endpoints, asio::use_awaitable);
  co_await stream.async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  co_return co_await Exchange(stream, url, body);
}

// One fetch and its keys; `document` is the text fetched.
std::pair<KeySet, Err> Load(const JwksSettings& settings, std::string& document) {
  auto [text, err] = FetchJwks(settings);
  if (err) return {nullptr, "auth.JwksUrl: " + settings.Url + ": " + *err};
  std::vector<std::string> skipped;
  auto [keys, docErr] = ReadJwks(text, &skipped);
  if (docErr) return {nullptr, "auth.JwksUrl: " + settings.Url + ": " + *docErr};
  // Set only on success, so a failed load leaves the caller's text untouched.
  document = std::move(text);
  return {std::move(keys), std::nullopt};
}

// A thread that sleeps until the next fetch is due. mtx_ guards stop_, asked_ and last_ between
// that thread and the callers of Unknown and the destructor.
class jwks final : public Jwks {
 public:
  jwks(JwksSettings settings, std::function<void(KeySet)> keys)
      : settings_(std::move(settings)), keys_(std::move(keys)) {}

  ~jwks() override {
    {
      // Set under the lock, so the thread cannot miss it between testing its condition and going
      // to sleep.
      std::lock_guard lock(mtx_);
      stop_ = true;
    }
    cv_.notify_all();
    // Waits for a fetch in progress, during which keys_ may still be called: whatever it uses must
    // outlive this object.
    if (thread_.joinable()) thread_.join();
  }

  // Call once. The fields are written without the lock because the thread that shares them does
  // not exist yet.
  void Start(std::chrono::steady_clock::time_point fetched, std::string document) {
    last_ = fetched;
    document_ = std::move(document);
    thread_ = std::thread([this] { run(); });
  }

  void Unknown() override {
    {
      std::lock_guard lock(mtx_);
      // Many tokens with unknown keys lead to a single fetch.
      if (asked_) return;
      asked_ = true;
    }
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mtx_);
    for (;;) {
      // Woken at the period, or when asked; an ask waits for the least interval.
      cv_.wait_until(lock, last_ + settings_.Refresh, [&] { return stop_ || asked_; });
      // With the default 10 s interval and a fetch begun at 0 s, an ask at 3 s is served at 10 s
      // and one at 40 s at once. Only stop_ cuts this wait short.
      if (asked_) cv_.wait_until(lock, last_ + settings_.MinInterval, [&] { return stop_; });
      if (stop_) return;
      // Cleared before the fetch, so an ask that arrives during it is kept and leads to another
      // one.
      asked_ = false;
      // Taken before the outcome is known, so failed fetches are spaced out like good ones.
      last_ = std::chrono::steady_clock::now();
      // Not held over the network, or Unknown would block for as long as the fetch takes.
      lock.unlock();
      refresh();
      lock.lock();
    }
  }

  void refresh() {
    std::string document;
    auto [keys, err] = Load(settings_, document);
    if (err) {
      metrics::Auth().jwksFailures.Inc();
      // Logged only on the first failure in a row, while the counter above takes each one.
      if (!failing_) log::Println(*err + "; the keys fetched before stay in use");
      failing_ = true;
      return;
    }
    bool recovered = std::exchange(failing_, false);
    // The same document every period: nothing to swap.
    if (document == document_) {
      if (recovered) log::Printf("auth.JwksUrl: %s: fetched again, unchanged", settings_.Url);
      return;
    }
    document_ = std::move(document);
    log::Printf("auth.JwksUrl: %s: %d keys", settings_.Url, KeyCount(keys));
    keys_(std::move(keys));
  }

  JwksSettings settings_;
  std::function<void(KeySet)> keys_;
  std::mutex mtx_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool asked_ = false;
  std::chrono::steady_clock::time_point last_;
  // Only the thread touches them, after Start.
  bool failing_ = false;
  std::string document_;
  std::thread thread_;
};

}  // namespace

Err CheckJwksUrl(std::string_view text) {
  auto [url, err] = ParseUrl(text);
  if (err) return err;
  // Refused before any lookup; Fetch checks the resolved addresses again, since even localhost may
  // resolve elsewhere.
  if (!url.tls && !LoopbackHost(url.host)) {
    return "auth.JwksUrl: \"" + std::string(text) +
           "\": http:// only to this machine (127.0.0.1, [::1], localhost); use https://";
  }
  return std::nullopt;
}

// Runs the coroutine on an io_context of its own, on the calling thread.
std::pair<std::string, Err> FetchJwks(const JwksSettings& settings) {
  if (Err err = CheckJwksUrl(settings.Url)) return {"", err};
  // Cannot fail here, as CheckJwksUrl has just parsed the same text.
  auto [url, err] = ParseUrl(settings.Url);
  asio::io_context context;
  std::string body;
  Err outcome;
  asio::co_spawn(context, Fetch(settings, url, body), [&](std::exception_ptr e, Err fetched) {
    if (!e) {
      outcome = std::move(fetched);
      return;
    }
    try {
      std::rethrow_exception(e);
    } catch (const boost::system::system_error& failure) {
      outcome =
          failure.code() == beast::error::timeout
              ? std::string("no answer within ") + std::to_string(settings.Timeout.count()) + " s"
              : failure.code().message();
    } catch (const std::exception& failure) {
      outcome = failure.what();
    }
  });
  // Returns once the coroutine and its completion handler are done, so their references to the
  // locals here stay valid and outcome is set.
  context.run();
  if (outcome) return {"", outcome};
  return {std::move(body), std::nullopt};
}

std::pair<std::unique_ptr<Jwks>, Err> NewJwks(JwksSettings settings,
                                              std::function<void(KeySet)> keys) {
  // Taken before the fetch, because the intervals count from the beginning of one.
  auto started = std::chrono::steady_clock::now();
  std::string document;
  auto [first, err] = Load(settings, document);
  if (err) return {nullptr, err};
  log::Printf("auth.JwksUrl: %s: %d keys", settings.Url, KeyCount(first));
  // Called on the caller's thread, before the callback is moved into the object and its thread
  // starts, so two sets are not handed over at the same time.
  keys(std::move(first));
  auto source = std::make_unique<jwks>(std::move(settings), std::move(keys));
  source->Start(started, std::move(document));
  return {std::move(source), std::nullopt};
}

}  // namespace tavrin::auth
