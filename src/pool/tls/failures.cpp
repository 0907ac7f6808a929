// Why backend TLS handshakes fail. gRPC tells a call only "certificate verify failed", the
// same for an unknown issuer and an expired certificate; one handshake of our own with
// OpenSSL reads the verification result that gRPC does not pass on.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "commons/log/log.h"
#include "pool/tls/tls.h"

namespace tavrin::pool::tls {

namespace {

// A handshake of ours never takes longer than this per step.
constexpr int probeTimeoutSeconds = 3;
// Causes remembered; past that the memory starts afresh (and logs again).
constexpr size_t maxCauses = 1024;

// "ipv4:127.0.0.1:50051" or "ipv6:[::1]:50051" as it stands in a gRPC status text.
struct address {
  std::string text;
  std::string host;
  int port = 0;
  bool v6 = false;
};

std::optional<address> findAddress(std::string_view description) {
  size_t at = description.find("ipv4:");
  if (at == std::string_view::npos) at = description.find("ipv6:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = description.substr(at);
  rest = rest.substr(0, rest.find(": "));
  address out;
  out.text = std::string(rest);
  out.v6 = rest.starts_with("ipv6:");
  // Both prefixes, "ipv4:" and "ipv6:", are 5 characters long.
  std::string_view hostPort = rest.substr(5);
  // Searched from the end, because an IPv6 host has colons of its own: "[::1]:50051" splits into
  // "[::1]" and "50051".
  size_t colon = hostPort.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = hostPort.substr(0, colon), port = hostPort.substr(colon + 1);
  // inet_pton takes an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), out.port);
  // The number must reach the end of the text, so "50051x" is refused.
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  out.host = std::string(host);
  return out;
}

// The text after the last "SSL routines::" ("wrong version number"), or after the marker.
std::string reasonAfter(std::string_view description, std::string_view marker) {
  // 14 is the length of "SSL routines::", so "SSL routines::wrong version number" gives "wrong
  // version number".
  size_t at = description.rfind("SSL routines::");
  if (at != std::string_view::npos) return std::string(description.substr(at + 14));
  // `marker` must occur in the description, as there is no check for a miss; Failed calls this
  // only after finding it.
  at = description.find(marker);
  return std::string(description.substr(at + marker.size()));
}

// Makes a free function into a deleter type without state, so a unique_ptr can release OpenSSL
// objects and stay the size of a plain pointer.
template <auto fn>
struct deleter {
  template <typename T>
  void operator()(T* p) const {
    fn(p);
  }
};

// Connects to `to` with a timeout; -1 on failure.
int connectTo(const address& to) {
  // sockaddr_storage is large enough and aligned for either family. On success the caller owns the
  // descriptor and must close it.
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (to.v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(uint16_t(to.port));
    // inet_pton reads numeric addresses only, so no name lookup can delay the probe.
    if (inet_pton(AF_INET6, to.host.c_str(), &in6->sin6_addr) != 1) return -1;
    length = sizeof *in6;
  } else {
    auto* in4 = reinterpret_cast<sockaddr_in*>(&storage);
    in4->sin_family = AF_INET;
    in4->sin_port = htons(uint16_t(to.port));
    if (inet_pton(AF_INET, to.host.c_str(), &in4->sin_addr) != 1) return -1;
    length = sizeof *in4;
  }
  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{probeTimeoutSeconds, 0};
  // Bounds connect, and each read and write of the handshake.
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Gives the expiry time as text, or an empty string when it cannot be printed.
std::string notAfter(X509* cert) {
  std::unique_ptr<BIO, deleter<BIO_free>> bio(BIO_new(BIO_s_mem()));
  if (!bio || ASN1_TIME_print(bio.get(), X509_get0_notAfter(cert)) != 1) return {};
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // `data` points into the memory of the BIO, so the text is copied before the BIO is freed.
  return std::string(data, size_t(n));
}

// One handshake trusting `ca`, told why the server's certificate does not verify.
std::string whyNotVerified(const address& to, const std::string& ca, const std::string& sni) {
  std::unique_ptr<SSL_CTX, deleter<SSL_CTX_free>> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return "certificate verify failed";
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  std::unique_ptr<BIO, deleter<BIO_free>> bio(BIO_new_mem_buf(ca.data(), int(ca.size())));
  // Reads one certificate per round until none is left. The store takes a reference of its own, so
  // freeing `cert` at the end of the round is right.
  while (bio) {
    std::unique_ptr<X509, deleter<X509_free>> cert(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    X509_STORE_add_cert(store, cert.get());
  }
  // The loop above ends with a failed read, which leaves an entry in this thread's OpenSSL error
  // queue.
  ERR_clear_error();
  // The handshake goes on whatever the result, which is read afterwards.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  // ALPN wants each protocol name preceded by its length: 2, then "h2". This offers HTTP/2, the
  // protocol gRPC runs on.
  static const unsigned char h2[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(ctx.get(), h2, sizeof h2);
  std::unique_ptr<SSL, deleter<SSL_free>> ssl(SSL_new(ctx.get()));
  int fd = connectTo(to);
  // Both results are tested together, so a descriptor that did open is closed even when the SSL
  // object is missing.
  if (!ssl || fd < 0) {
    if (fd >= 0) ::close(fd);
    return "certificate verify failed";
  }
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl.get(), sni.c_str());
  SSL_set_fd(ssl.get(), fd);
  // The return value is not used: the answer comes from the certificate received and its
  // verification result, both read next.
  SSL_connect(ssl.get());
  // Takes a reference of its own, so the certificate outlives ssl.reset() and notAfter can still
  // read it.
  std::unique_ptr<X509, deleter<X509_free>> peer(SSL_get1_peer_certificate(ssl.get()));
  long result = SSL_get_verify_result(ssl.get());
  ERR_clear_error();
  SSL_shutdown(ssl.get());
  // SSL_set_fd leaves the descriptor with the caller, so freeing the SSL object does not close it.
  ssl.reset();
  ::close(fd);
  // Must come before the switch: OpenSSL also reports X509_V_OK when the server sent no
  // certificate at all.
  if (!peer) return "certificate verify failed (no certificate received on a second try)";
  std::string text = X509_verify_cert_error_string(result);
  switch (result) {
    case X509_V_OK:
      // Only the chain is verified here. No expected host name is set on the SSL object, so this
      // result says nothing about the name.
      return "certificate verify failed (verified on a second try)";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "certificate expired: not after " + notAfter(peer.get());
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "certificate not yet valid: " + text;
    // These codes share one message because they all concern the chain up to a trusted
    // certificate, and the message points to the setting that names the CA file.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "certificate not trusted by gRpc.TlsCaFile: " + text;
    default:
      return "certificate rejected: " + text;
  }
}

// The buffer has the size of an IPv6 address, the larger of the two, and its content is not used.
// An empty host is not an address.
bool isIPAddress(const std::string& host) {
  unsigned char buffer[sizeof(in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buffer) == 1 ||
         inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

class failureLog final : public FailureLog, public std::enable_shared_from_this<failureLog> {
 public:
  failureLog(Pem pem, std::string serverName)
      : serverName_(std::move(serverName)), ca_(std::move(pem.Ca)) {}

  void Trust(std::string ca) override {
    std::lock_guard lock(mtx_);
    ca_ = std::move(ca);
    // Causes seen with the CA before may be different ones now.
    seen_.clear();
  }

  void Failed(std::string_view description) override {
    static constexpr std::string_view notNamed = " is not in peer certificate";
    static constexpr std::string_view verifyFailed = "certificate verify failed";
    static constexpr std::string_view handshake = "andshake failed";
    bool named = description.find(notNamed) != std::string_view::npos;
    bool verify = !named && description.find(verifyFailed) != std::string_view::npos;
    bool other = !named && !verify && description.find(handshake) != std::string_view::npos;
    if (!named && !verify && !other) return;
    std::optional<address> to = findAddress(description);
    if (!to) return;
    if (named) {
      // "Peer name 127.0.0.1 is not in peer certificate"
      size_t end = description.find(notNamed);
      size_t start = description.rfind("Peer name ", end);
      std::string name = start == std::string_view::npos
                             ? std::string()
                             : std::string(description.substr(start + 10, end - start - 10));
      report(*to, "name mismatch: " + name + " is not a name of the server's certificate");
    } else if (verify) {
      if (!first(to->text + " verify")) return;
      // A handshake of our own, away from the caller's thread; it holds what it reads.
      std::thread([self = shared_from_this(), to = *to, ca = trusted()] {
        const std::string& name = self->serverName_;
        self->report(to, whyNotVerified(to, ca, isIPAddress(name) ? "" : name));
      }).detach();
    } else {
      report(*to, "handshake failed: " + reasonAfter(description, handshake));
    }
  }

 private:
  void report(const address& to, const std::string& cause) {
    if (first(to.text + " " + cause)) {
      log::PrintlnWith({{"target", to.text}, {"error", cause}},
                       "Backend TLS failed:", to.text + ":", cause);
    }
  }

  std::string trusted() {
    std::lock_guard lock(mtx_);
    return ca_;
  }

  // Whether `key` is new; remembers it.
  bool first(const std::string& key) {
    // The test and the insert happen under one lock, so of two threads bringing the same key only
    // one gets true. Clearing before the insert keeps the set at no more than maxCauses entries.
    std::lock_guard lock(mtx_);
    if (seen_.size() >= maxCauses) seen_.clear();
    return seen_.insert(key).second;
  }

  const std::string serverName_;
  std::mutex mtx_;
  std::string ca_;
  std::unordered_set<std::string> seen_;
};

}  // namespace

std::shared_ptr<FailureLog> NewFailureLog(Pem pem, std::string serverName) {
  return std::make_shared<failureLog>(std::move(pem), std::move(serverName));
}

}  // namespace tavrin::pool::tls
