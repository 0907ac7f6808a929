// Reading the backend's TLS files with OpenSSL's PEM parser, so a bad file fails the start
// instead of every handshake.

#include "pool/tls/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace tavrin::pool::tls {

namespace {

// Carries the free function in the type, so the pointer aliases below need no deleter object
// passed in; unique_ptr skips the call for null.
template <auto fn>
struct deleter {
  template <typename T>
  void operator()(T* p) const {
    fn(p);
  }
};
using bioPtr = std::unique_ptr<BIO, deleter<BIO_free>>;
using x509Ptr = std::unique_ptr<X509, deleter<X509_free>>;
using keyPtr = std::unique_ptr<EVP_PKEY, deleter<EVP_PKEY_free>>;

// Certificate files are small; anything larger is not one.
constexpr size_t maxFileBytes = 1 << 20;

// Appends the file to `out` and returns no error once read() reports the end. On failure `out` may
// hold part of the file, so the caller has to drop it.
Err readFile(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::string(std::strerror(errno));
  char buffer[16384];
  Err err;
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A signal came before any byte was read; nothing is lost by trying again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = std::string(std::strerror(errno));
      break;
    }
    if (n == 0) break;
    out.append(buffer, size_t(n));
    // Tested after each append, so an endless source stops too. 64 full buffers of 16384 bytes
    // make exactly 1 MiB and pass; one byte more fails.
    if (out.size() > maxFileBytes) {
      err = "larger than 1 MiB";
      break;
    }
  }
  ::close(fd);
  return err;
}

// The BIO reads the string's bytes in place: `pem` must outlive it and stay unchanged.
bioPtr memory(const std::string& pem) {
  return bioPtr(BIO_new_mem_buf(pem.data(), int(pem.size())));
}

// The certificates of a PEM text, first one first; none when it holds none or a broken one.
std::vector<x509Ptr> certificates(const std::string& pem) {
  std::vector<x509Ptr> out;
  bioPtr bio = memory(pem);
  while (bio) {
    x509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    out.push_back(std::move(cert));
  }
  // The loop ends on "no start line" at the end; anything else is a broken block.
  unsigned long err = ERR_peek_last_error();
  // Must be read before the queue is cleared. With two good blocks and a damaged third, the last
  // error is a different one, and the two good certificates are dropped as well.
  bool atEnd = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
  ERR_clear_error();
  if (!atEnd) out.clear();
  return out;
}

Err named(const std::string& setting, const std::string& path, const std::string& why) {
  return setting + ": " + path + ": " + why;
}

}  // namespace

// Checks the CA, then the certificate, then the key; the first failure returns an empty Pem, never
// a half-filled one.
std::pair<Pem, Err> Load(const Files& files) {
  Pem pem;
  // CertFile and KeyFile are not looked at in this case, even when set.
  if (files.CaFile.empty()) return {std::move(pem), std::nullopt};
  if (Err err = readFile(files.CaFile, pem.Ca)) {
    return {{}, named(files.Setting + "CaFile", files.CaFile, *err)};
  }
  if (certificates(pem.Ca).empty()) {
    return {{}, named(files.Setting + "CaFile", files.CaFile, "no valid PEM certificate in it")};
  }
  // Without a client certificate the CA alone is enough, and KeyFile is ignored.
  if (files.CertFile.empty()) return {std::move(pem), std::nullopt};
  if (Err err = readFile(files.CertFile, pem.Cert)) {
    return {{}, named(files.Setting + "CertFile", files.CertFile, *err)};
  }
  std::vector<x509Ptr> chain = certificates(pem.Cert);
  if (chain.empty()) {
    return {{},
            named(files.Setting + "CertFile", files.CertFile, "no valid PEM certificate in it")};
  }
  // KeyFile is required from here on: an empty path fails to open and is reported like a missing
  // file.
  if (Err err = readFile(files.KeyFile, pem.Key)) {
    return {{}, named(files.Setting + "KeyFile", files.KeyFile, *err)};
  }
  bioPtr bio = memory(pem.Key);
  keyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  if (!key) {
    return {{},
            named(files.Setting + "KeyFile", files.KeyFile,
                  "no PEM private key in it (or one protected by a passphrase)")};
  }
  // Compares with the first certificate only, so the file must list the key's own certificate
  // before its issuers.
  if (X509_check_private_key(chain.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return {{},
            named(files.Setting + "KeyFile", files.KeyFile,
                  "does not belong to the certificate of " + files.Setting + "CertFile")};
  }
  return {std::move(pem), std::nullopt};
}

}  // namespace tavrin::pool::tls
