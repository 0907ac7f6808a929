// The jwt and backend authenticators, and reading the token of an upgrade request.

#include "auth/auth.h"

#include <atomic>
#include <ctime>

#include "auth/jwks.h"
#include "auth/refusals.h"
#include "commons/json/read.h"
#include "commons/log/log.h"
#include "commons/metrics/metrics.h"
#include "commons/text/text.h"

namespace tavrin::auth {
namespace {

// Turns an upgrade request into a decision: its token is verified in this process against a key
// set, or sent to a backend that answers with a user id. New picks one of the two authenticators
// from the settings. Both read the token through TokenOf and report the outcome through the done
// callback, after recording a refusal. The in-process path calls done before Authenticate returns,
// while the backend path answers from the exec callback, so that callback owns what it needs and
// shares the pending counter and the refusal log with its authenticator.
constexpr std::string_view kQueryKey = "access_token";

// Form decoding of a query value: %XX and '+'; a broken escape stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  text::PercentDecode(s, out, true, text::BadEscape::Keep);
  return out;
}

// Other schemes are skipped, so a Basic value ahead of a Bearer one does no harm. The value is
// trimmed before the test, so "Bearer" with nothing but spaces after it does not match, and the
// search goes on.
std::string FromHeader(const net::Request& request) {
  for (std::string_view value : request.Values("Authorization")) {
    value = text::Trim(value);
    if (text::HasPrefixFold(value, "bearer ")) return std::string(text::Trim(value.substr(7)));
  }
  return {};
}

// The first cookie of that name wins, even with an empty value. For the name tok, the header
// sid=1; tok="abc" gives abc.
std::string FromCookie(const net::Request& request, std::string_view name) {
  for (std::string_view header : request.Values("Cookie")) {
    while (!header.empty()) {
      size_t end = header.find(';');
      std::string_view pair = text::Trim(header.substr(0, end));
      // The rest is cut off before the pair is examined, so the continue below moves on instead of
      // looping on the same pair.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      // Split at the first '=' only, so a value that contains '=' itself stays whole.
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || text::Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = text::Trim(pair.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// The first access_token wins: a=1&access_token=x%2By gives x+y. The key is compared before any
// decoding, so one written with escapes does not match. The key without '=' counts as an empty
// token.
std::string FromQuery(std::string_view query) {
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    size_t eq = pair.find('=');
    if (pair.substr(0, eq) != kQueryKey) continue;
    return eq == std::string_view::npos ? std::string() : QueryUnescape(pair.substr(eq + 1));
  }
  return {};
}

// {"userId":"...","topics":["...", ...]}: the user and the topics granted; none for any other
// text (a plain user id, which may even look like JSON, keeps its meaning).
std::optional<Decision> DecisionWithTopics(std::string_view text) {
  // A cheap gate: a plain user id is not parsed as JSON at all.
  if (text.empty() || text.front() != '{') return std::nullopt;
  rapidjson::Document doc;
  if (json::Parse(text, doc) || !doc.IsObject()) return std::nullopt;
  auto user = doc.FindMember("userId");
  auto topics = doc.FindMember("topics");
  if (user == doc.MemberEnd() || !user->value.IsString() || topics == doc.MemberEnd() ||
      !topics->value.IsArray()) {
    return std::nullopt;
  }
  Decision d;
  d.UserID = json::View(user->value);
  // Checked after JSON decoding, because an escape in the text can stand for a control character.
  if (!text::IsPrintableASCII(d.UserID)) return std::nullopt;
  for (const auto& one : topics->value.GetArray()) {
    // One topic that is not a string rejects the whole answer, so a partial list is not granted.
    if (!one.IsString()) return std::nullopt;
    d.Topics.emplace_back(json::View(one));
  }
  return d;
}

Decision Refusal(Outcome outcome) {
  Decision d;
  d.Outcome = outcome;
  return d;
}

// Holds up to two key sets in one verifier: source 0 comes from the key files and source 1 from
// the JWKS document, so refreshing one leaves the other in place.
class jwtAuthenticator final : public Authenticator {
 public:
  jwtAuthenticator(std::unique_ptr<Verifier> verifier, const Settings& settings)
      : verifier_(std::move(verifier)),
        cookie_(settings.Cookie),
        keyFiles_(settings.Jwt.KeyFiles),
        refusals_(NewRefusalLog()) {}

  // Fetches the JWKS document first when there is one; its error ends the start.
  Err Start(const JwtSettings& settings) {
    if (settings.JwksUrl.empty()) return std::nullopt;
    JwksSettings jwks;
    jwks.Url = settings.JwksUrl;
    jwks.CaFile = settings.JwksCaFile;
    jwks.Refresh = std::chrono::seconds(settings.JwksRefreshSeconds);
    Verifier* verifier = verifier_.get();
    // NewJwks calls this lambda once before it returns, so the verifier has the published keys
    // when Start succeeds. Later calls come from the thread of jwks_, and the raw pointer holds
    // because verifier_ is not replaced.
    auto [source, err] = NewJwks(
        std::move(jwks), [verifier](KeySet keys) { verifier->SetKeys(1, std::move(keys)); });
    if (err) return err;
    jwks_ = std::move(source);
    return std::nullopt;
  }

  void Authenticate(const Attempt& attempt, DecisionFunc done) override {
    std::string token = TokenOf(*attempt.Request, cookie_);
    auto [verified, reason] = verifier_->Verify(token, int64_t(std::time(nullptr)));
    if (reason) {
      // Perhaps a key the provider has just published.
      if (*reason == Reason::UnknownKey && jwks_) jwks_->Unknown();
      refusals_->Refused(attempt.ClientID, attempt.ClientAddr, *reason);
      return done(Refusal(Outcome::Unauthenticated));
    }
    Decision d;
    d.UserID = std::move(verified.UserID);
    d.Expires = verified.Expires;
    d.Topics = std::move(verified.Topics);
    done(std::move(d));
  }

  // Replaces source 0 only after every file was read. On an error the set in use is left alone.
  Err ReloadFiles() {
    if (keyFiles_.empty()) return std::nullopt;
    auto [keys, err] = ReadKeyFiles(keyFiles_);
    if (err) return err;
    // Counted before the set is moved away.
    size_t count = KeyCount(keys);
    verifier_->SetKeys(0, std::move(keys));
    log::Printf("auth.JwtKeyFiles: %d keys read again", count);
    return std::nullopt;
  }

 private:
  std::unique_ptr<Verifier> verifier_;
  std::string cookie_;
  std::vector<std::string> keyFiles_;
  std::shared_ptr<RefusalLog> refusals_;
  // Last: its thread hands keys to the verifier, so it goes first.
  std::unique_ptr<Jwks> jwks_;
};

// The upgrade as the backend call sees its client: its headers, address and identifier.
class attemptCall final : public protocol::Call {
 public:
  explicit attemptCall(const Attempt& attempt) : attempt_(attempt) {}
  std::vector<std::string_view> HeaderValues(std::string_view name) const override {
    return attempt_.Request->Values(name);
  }
  std::string RemoteHost() const override { return attempt_.ClientAddr; }
  std::string PeerHost() const override { return attempt_.Request->RemoteHost(); }
  const std::string& ClientID() const override { return attempt_.ClientID; }
  // The call ends by its deadline; nothing cancels it earlier.
  void OnCancel(std::shared_ptr<Cancelable>) override {}

 private:
  const Attempt& attempt_;
};

// Leaves the decision to one exec call per upgrade and limits how many may wait at once.
class backendAuthenticator final : public Authenticator {
 public:
  backendAuthenticator(const Settings& settings, ExecFunc exec)
      : method_(settings.Method),
        cookie_(settings.Cookie),
        timeout_(settings.Timeout),
        maxPending_(settings.MaxPending),
        answerTopics_(settings.AnswerTopics),
        exec_(std::move(exec)),
        pending_(std::make_shared<std::atomic<int64_t>>(0)),
        refusals_(NewRefusalLog()) {}

  void Authenticate(const Attempt& attempt, DecisionFunc done) override {
    // Each waiting upgrade holds its socket and call: beyond the limit the client is told at
    // once to come back, rather than the process running out of descriptors.
    if (pending_->fetch_add(1, std::memory_order_relaxed) >= maxPending_) {
      pending_->fetch_sub(1, std::memory_order_relaxed);
      refusals_->Refused(attempt.ClientID, attempt.ClientAddr, Reason::TooManyPending);
      return done(Refusal(Outcome::TryLater));
    }
    // The order of these parameters is what the backend method receives: client id, address,
    // token. The token may be empty, and the backend then decides about an anonymous client.
    std::vector<std::string> params = {attempt.ClientID, attempt.ClientAddr,
                                       TokenOf(*attempt.Request, cookie_)};
    // Lives on this stack frame and refers to the attempt, so it is valid only until exec_
    // returns.
    attemptCall from(attempt);
    exec_(
        method_, std::move(params), from, timeout_,
        [id = attempt.ClientID, addr = attempt.ClientAddr, pending = pending_, refusals = refusals_,
         answerTopics = answerTopics_, done = std::move(done)](ExecReply reply) {
          pending->fetch_sub(1, std::memory_order_relaxed);
          // Tried before the plain form, as a JSON answer is printable text too and would
          // otherwise become the user id.
          if (reply.Code == 0 && answerTopics) {
            if (std::optional<Decision> d = DecisionWithTopics(reply.Text)) {
              return done(std::move(*d));
            }
          }
          if (reply.Code == 0 && text::IsPrintableASCII(reply.Text)) {
            Decision d;
            d.UserID = std::move(reply.Text);
            return done(std::move(d));
          }
          if (reply.Code == kUnauthenticated) {
            refusals->Refused(id, addr, Reason::BackendUnauthenticated);
            return done(Refusal(Outcome::Unauthenticated));
          }
          if (reply.Code == kPermissionDenied) {
            refusals->Refused(id, addr, Reason::BackendForbidden);
            return done(Refusal(Outcome::Forbidden));
          }
          // What is left is any other code, or code 0 with an unusable user id. Neither says
          // anything about the token, so the client is told to come back rather than that it is
          // refused.
          refusals->Refused(id, addr, Reason::BackendUnavailable);
          if (reply.Code == 0) {
            log::Println("auth: the user id the backend gave cannot be sent as metadata");
          }
          done(Refusal(Outcome::TryLater));
        });
  }

 private:
  // gRPC status codes that count as a verdict on the client.
  static constexpr int kPermissionDenied = 7;
  static constexpr int kUnauthenticated = 16;
  std::string method_;
  std::string cookie_;
  std::chrono::milliseconds timeout_;
  int64_t maxPending_;
  bool answerTopics_;
  ExecFunc exec_;
  // Shared with the calls, which may end after this object.
  std::shared_ptr<std::atomic<int64_t>> pending_;
  std::shared_ptr<RefusalLog> refusals_;
};

}  // namespace

// Each source is tried only while the token is still empty, so an empty cookie falls through to
// the query.
std::string TokenOf(const net::Request& request, std::string_view cookie) {
  std::string token = FromHeader(request);
  if (token.empty() && !cookie.empty()) token = FromCookie(request, cookie);
  if (token.empty()) token = FromQuery(request.RawQuery());
  return token;
}

// Zero or negative JwksRefreshSeconds and MaxPending keep the defaults of Settings, while
// TimeoutMs is copied as it is. AnswerTopics is not read from the section and stays false unless
// the caller sets it.
Settings SettingsFrom(const config::AuthConfig& section) {
  Settings settings;
  settings.Mode = section.Mode;
  settings.Jwt.KeyFiles = section.JwtKeyFiles;
  settings.Jwt.Issuer = section.JwtIssuer;
  settings.Jwt.Audience = section.JwtAudience;
  settings.Jwt.LeewaySeconds = section.LeewaySeconds;
  // Left out of the configuration, it means that tokens without an expiry are refused.
  settings.Jwt.RequireExpiry = section.RequireExpiry.value_or(true);
  settings.Jwt.CacheSize = section.TokenCacheSize;
  settings.Jwt.JwksUrl = section.JwksUrl;
  settings.Jwt.JwksCaFile = section.JwksCaFile;
  if (section.JwksRefreshSeconds > 0) settings.Jwt.JwksRefreshSeconds = section.JwksRefreshSeconds;
  if (section.MaxPending > 0) settings.MaxPending = section.MaxPending;
  settings.Cookie = section.Cookie;
  settings.Method = section.Method;
  settings.Timeout = std::chrono::milliseconds(section.TimeoutMs);
  return settings;
}

// A null authenticator without an error means that authentication is off, so callers must look at
// the error first.
std::pair<std::shared_ptr<Authenticator>, Err> New(const Settings& settings, ExecFunc exec) {
  if (settings.Mode.empty()) return {nullptr, std::nullopt};
  if (settings.Mode == "jwt") {
    auto [verifier, err] = NewVerifier(settings.Jwt);
    if (err) return {nullptr, err};
    auto authenticator = std::make_shared<jwtAuthenticator>(std::move(verifier), settings);
    // Blocks for the first JWKS fetch when a URL is set.
    if (Err startErr = authenticator->Start(settings.Jwt)) return {nullptr, startErr};
    return {std::move(authenticator), std::nullopt};
  }
  if (settings.Mode == "backend") {
    if (!exec) return {nullptr, "auth: backend mode needs the backend"};
    return {std::make_shared<backendAuthenticator>(settings, std::move(exec)), std::nullopt};
  }
  return {nullptr, "auth.Mode: \"" + settings.Mode + "\" is not \"\", \"jwt\" or \"backend\""};
}

Err ReloadKeyFiles(Authenticator& authenticator) {
  // Reloading is not part of the Authenticator interface, so the concrete type is found here.
  auto* jwt = dynamic_cast<jwtAuthenticator*>(&authenticator);
  if (!jwt) return std::nullopt;
  return jwt->ReloadFiles();
}

}  // namespace tavrin::auth
