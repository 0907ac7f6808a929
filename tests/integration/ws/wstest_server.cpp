// A WebSocket server with test protocols, for the integration tests.
//
//   tavrin-wstest [--addr=127.0.0.1:0] [--read-timeout-ms=N] [--pong-timeout-ms=N]
//                 [--ping-timeout-ms=N] [--ping-period-ms=N] [--write-timeout-ms=N]
//                 [--max-message-size=N] [--binary] [--log-body] [--fixed-id=ID]
//                 [--deny-origin=ORIGIN] [--threads=N]
//
// Prints "listening HOST:PORT" on standard output once it accepts connections. Protocols:
// "echo" answers with the body, "fail" with an error, "slow" with the body after the
// number of milliseconds the body gives (from another thread), "bad" with a body that is
// not JSON, "race" with the body from another thread at once, "throw" throws inside Handle,
// "disconnect" disconnects the caller from another thread and answers afterwards. Listeners log
// "connected ID", "error ID TEXT" and "disconnected ID"; "slow" logs "slow call MS" when it
// starts and "slow answer MS" once its answer was handed over, "disconnect" logs
// "disconnect answer" so, for tests that wait for the late answer. "/throw" is a plain route
// that throws; "/count" tells how many clients the registry holds; "/heap" the bytes malloc
// has handed out.

#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "commons/log/log.h"
#include "net/router.h"
#include "net/serve.h"
#include "server/client.h"
#include "server/server.h"

using namespace tavrin;
using namespace std::chrono_literals;

namespace {

std::string flag(int argc, char** argv, const std::string& name, const std::string& fallback) {
  std::string prefix = "--" + name + "=";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--" + name) return "1";
    if (arg.starts_with(prefix)) return arg.substr(prefix.size());
  }
  return fallback;
}

std::chrono::nanoseconds ms(const std::string& v) {
  return std::chrono::milliseconds(std::stoll(v));
}

class Echo : public protocol::Handler {
 public:
  void Handle(std::string_view body, protocol::HandleDone done) override {
    done({std::string(body), std::nullopt});
  }
};

class Fail : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone done) override {
    done({"", protocol::NewError(-32000, "failed on purpose", "{\"why\":\"test\"}")});
  }
};

class Bad : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone done) override { done({"{not json", {}}); }
};

class Throw : public protocol::Handler {
 public:
  void Handle(std::string_view, protocol::HandleDone) override {
    throw std::runtime_error("handler threw");
  }
};

// Answers from a thread of its own after the body's number of milliseconds.
class Slow : public protocol::Handler {
 public:
  void Handle(std::string_view body, protocol::HandleDone done) override {
    long delay = std::atol(std::string(body).c_str());
    log::Println("slow call", delay);
    std::thread([delay, body = std::string(body), done = std::move(done)] {
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      done({body, std::nullopt});
      log::Println("slow answer", delay);
    }).detach();
  }
};

// Answers at once from a thread of its own, racing the caller's suspension.
class Racer : public protocol::Handler {
 public:
  void Handle(std::string_view body, protocol::HandleDone done) override {
    std::thread([body = std::string(body), done = std::move(done)] {
      done({body, std::nullopt});
    }).detach();
  }
};

// Disconnects the client named in the body (a JSON string) from another thread, then answers.
class Disconnect : public protocol::Handler {
 public:
  explicit Disconnect(server::Server* srv) : srv_(srv) {}
  void Handle(std::string_view body, protocol::HandleDone done) override {
    std::string id(body.size() >= 2 ? body.substr(1, body.size() - 2) : body);
    std::thread([srv = srv_, id, done = std::move(done)] {
      srv->Disconnect(id);
      done({"\"late\"", std::nullopt});
      log::Println("disconnect answer");
    }).detach();
  }

 private:
  server::Server* srv_;
};

}  // namespace

int main(int argc, char** argv) {
  auto options = std::make_shared<server::Options>();
  options->ReadTimeout = ms(flag(argc, argv, "read-timeout-ms", "0"));
  options->PongTimeout = ms(flag(argc, argv, "pong-timeout-ms", "0"));
  options->PingTimeout = ms(flag(argc, argv, "ping-timeout-ms", "10000"));
  options->PingPeriod = ms(flag(argc, argv, "ping-period-ms", "9000"));
  options->WriteTimeout = ms(flag(argc, argv, "write-timeout-ms", "0"));
  options->MaxMessageSize = std::stoll(flag(argc, argv, "max-message-size", "1024"));
  options->BinaryMessage = flag(argc, argv, "binary", "") == "1";
  options->LogMessageBody = flag(argc, argv, "log-body", "") == "1";
  std::string fixedID = flag(argc, argv, "fixed-id", "");
  if (!fixedID.empty()) {
    options->IDGenerator = [fixedID](const net::Request&) { return std::optional(fixedID); };
  }
  std::string denyOrigin = flag(argc, argv, "deny-origin", "");
  if (!denyOrigin.empty()) {
    options->OnCheckOrigin = [denyOrigin](const net::Request& r) {
      return r.Get("Origin") != denyOrigin;
    };
  }
  options->OnError = [](net::ResponseWriter& w, const net::Request&, int status,
                        const std::string& reason) {
    log::Printf("onerror %d %s", status, reason);
    w.SetHeader("X-On-Error", std::to_string(status));
  };

  auto srv = server::New(options);
  srv->RegistProtocol("Echo", std::make_shared<Echo>());
  srv->RegistProtocol("fail", std::make_shared<Fail>());
  srv->RegistProtocol("slow", std::make_shared<Slow>());
  srv->RegistProtocol("bad", std::make_shared<Bad>());
  srv->RegistProtocol("race", std::make_shared<Racer>());
  srv->RegistProtocol("throw", std::make_shared<Throw>());
  srv->RegistProtocol("disconnect", std::make_shared<Disconnect>(srv.get()));
  srv->OnConnection([](const std::shared_ptr<server::Client>& c) {
    log::Println("connected", c->ID());
    std::string id = c->ID();
    c->OnError([id](const net::ConnError& err) { log::Println("error", id, err.Message); });
    c->OnDisconnect(
        [](const std::shared_ptr<server::Client>& c) { log::Println("disconnected", c->ID()); });
  });

  net::Router router;
  router.HandleUpgrade("/rpc", srv->HTTPHandler());
  router.Handle("/throw", [](net::ResponseWriter&, const net::Request&) {
    throw std::runtime_error("route threw");
  });
  router.Handle("/count", [srv](net::ResponseWriter& w, const net::Request& r) {
    std::string id(r.RawQuery());
    w.Write(id.empty() ? "" : (srv->IsConnected(id) ? "true" : "false"));
  });
  router.Handle("/heap", [](net::ResponseWriter& w, const net::Request&) {
    w.Write(std::to_string(mallinfo2().uordblks));
  });
  router.Handle("/remote", [](net::ResponseWriter& w, const net::Request& r) {
    w.Write(r.RemoteAddr() + " " + r.RemoteHost());
  });

  net::ServeOptions serve;
  serve.Threads = static_cast<unsigned>(std::stoul(flag(argc, argv, "threads", "2")));
  auto [listener, err] = net::Listen(flag(argc, argv, "addr", "127.0.0.1:0"), serve);
  if (err) {
    std::cerr << "listen: " << *err << std::endl;
    return 2;
  }
  // SIGTERM stops serving, so the sanitizers can look at a clean exit.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([&listener, term] {
    int sig = 0;
    sigwait(&term, &sig);
    listener->Close();
  }).detach();
  std::cout << "listening " << listener->Addr() << std::endl;
  Err served = listener->Serve(router);
  if (served) {
    std::cerr << "serve: " << *served << std::endl;
    return 1;
  }
  return 0;
}
