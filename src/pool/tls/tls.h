#pragma once

// The backend connection's TLS files, read and checked once at start.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "commons/err.h"

namespace tavrin::pool::tls {

// Paths as configured; an empty CaFile means clear text. `Setting` is what the settings'
// names start with, for the errors.
struct Files {
  std::string CaFile, CertFile, KeyFile;
  std::string Setting = "gRpc.Tls";
};

// The PEM texts of the files.
struct Pem {
  std::string Ca, Cert, Key;
};

// Reads the files and checks them: the CA file holds certificates, the certificate file a
// certificate chain, the key file a private key that belongs to that certificate. The error
// names the setting, the file and the reason ("gRpc.TlsCaFile: /etc/ca.pem: No such file or
// directory").
std::pair<Pem, Err> Load(const Files& files);

// Says in the log why TLS connections to the backend fail, once per address and cause.
class FailureLog {
 public:
  virtual ~FailureLog() = default;
  // Takes the description of a call that failed with Unavailable. A TLS failure it has not
  // logged yet is logged ("Backend TLS failed: ipv4:10.0.0.1:50051: certificate expired ...");
  // for a certificate that did not verify, one handshake of its own to that address first
  // learns why (not trusted, expired, ...). Safe from any thread; never waits.
  virtual void Failed(std::string_view description) = 0;
  // The CA that later failures are checked against (the files were read again).
  virtual void Trust(std::string ca) = 0;
};

// For connections that trust `pem.Ca` and send `serverName` (TlsServerName, or the target's
// host; may be empty) as the name they want.
std::shared_ptr<FailureLog> NewFailureLog(Pem pem, std::string serverName);

}  // namespace tavrin::pool::tls
