// The jwt and backend authenticators, and reading the token of an upgrade request.

#include "auth/auth.h"

#include <ctime>

#include "commons/log/log.h"
#include "commons/metrics/metrics.h"

namespace tavrin::auth {
namespace {

// Finds the bearer token of an upgrade request and turns it into a decision on who the client is,
// or why it is turned away. New picks one of two authenticators from the settings: one checks the
// token through a Verifier, the other passes it with the client's id and address to a backend
// method. Both get the token from TokenOf and answer through the done callback. Each refusal is
// counted and logged by Refused before done receives it.
constexpr std::string_view kQueryKey = "access_token";

bool IsSpace(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// The prefix has to be given in lower case: only the characters of s are folded, so an upper-case
// letter in the prefix would never match.
bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = s[i] >= 'A' && s[i] <= 'Z' ? char(s[i] - 'A' + 'a') : s[i];
    if (c != prefix[i]) return false;
  }
  return true;
}

// Gives -1 for a character that is no hex digit; QueryUnescape tests for that before it does
// arithmetic on the result.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of a query value: %XX and '+'; a broken escape stays as it is.
std::string QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%' && i + 2 < s.size() && Hex(s[i + 1]) >= 0 && Hex(s[i + 2]) >= 0) {
      // "%2F" gives 2 * 16 + 15 = 47, a slash. The two digits are skipped here and the percent
      // sign by the loop's own step.
      out.push_back(static_cast<char>(Hex(s[i + 1]) * 16 + Hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Fields with another scheme are passed over, so a Basic field ahead of a Bearer one does not hide
// it.
std::string FromHeader(const net::Request& request) {
  for (std::string_view value : request.Values("Authorization")) {
    value = Trim(value);
    // Because the value is trimmed first, a bare "Bearer " loses its space and no longer matches;
    // a match therefore leaves a token that is not empty.
    if (StartsWithNoCase(value, "bearer ")) return std::string(Trim(value.substr(7)));
  }
  return {};
}

// The first cookie with this name wins, over all Cookie fields in order, even when its value is
// empty. The name is compared with case.
std::string FromCookie(const net::Request& request, std::string_view name) {
  for (std::string_view header : request.Values("Cookie")) {
    while (!header.empty()) {
      size_t end = header.find(';');
      std::string_view pair = Trim(header.substr(0, end));
      // The rest is cut off before the pair is judged, so the continue below still moves forward
      // and the loop ends.
      header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
      size_t eq = pair.find('=');
      if (eq == std::string_view::npos || Trim(pair.substr(0, eq)) != name) continue;
      std::string_view value = Trim(pair.substr(eq + 1));
      // Without the length test a lone quote would count as both the opening and the closing one,
      // and size() - 2 would wrap around.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return {};
}

// Only the value is unescaped; the key has to appear literally. The first match ends the search,
// and a key without '=' gives an empty token.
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

// Counts and logs a refusal; the token itself never appears.
void Refused(const Attempt& attempt, Reason reason) {
  metrics::Auth().refused[size_t(reason)].Inc();
  log::Printf("auth: client %s from %s refused: %s", attempt.ClientID, attempt.ClientAddr,
              ReasonName(reason));
}

Decision Refusal(Outcome outcome) {
  Decision d;
  d.Outcome = outcome;
  return d;
}

class jwtAuthenticator final : public Authenticator {
 public:
  jwtAuthenticator(std::unique_ptr<Verifier> verifier, std::string cookie)
      : verifier_(std::move(verifier)), cookie_(std::move(cookie)) {}

  // Calls done once, before returning. An absent token is not treated apart: the empty text goes
  // to the verifier like any other.
  void Authenticate(const Attempt& attempt, DecisionFunc done) override {
    std::string token = TokenOf(*attempt.Request, cookie_);
    auto [verified, reason] = verifier_->Verify(token, int64_t(std::time(nullptr)));
    if (reason) {
      Refused(attempt, *reason);
      return done(Refusal(Outcome::Unauthenticated));
    }
    // The outcome is not set, so a newly made Decision has to stand for acceptance.
    Decision d;
    d.UserID = std::move(verified.UserID);
    d.Expires = verified.Expires;
    done(std::move(d));
  }

 private:
  std::unique_ptr<Verifier> verifier_;
  std::string cookie_;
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
  // A reference and not a copy, so this object must not be used after the attempt is gone.
  const Attempt& attempt_;
};

// Bytes from 0x80 up fail whether char is signed or not: they are either negative, and so below
// 0x20, or above 0x7e.
bool Printable(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7e) return false;
  return true;
}

class backendAuthenticator final : public Authenticator {
 public:
  backendAuthenticator(const Settings& settings, ExecFunc exec)
      : method_(settings.Method),
        cookie_(settings.Cookie),
        timeout_(settings.Timeout),
        exec_(std::move(exec)) {}

  void Authenticate(const Attempt& attempt, DecisionFunc done) override {
    // The backend method receives these by position, so their order is part of its contract.
    std::vector<std::string> params = {attempt.ClientID, attempt.ClientAddr,
                                       TokenOf(*attempt.Request, cookie_)};
    attemptCall from(attempt);
    // Only what the log line needs outlives this call.
    Attempt who{nullptr, attempt.ClientID, attempt.ClientAddr};
    exec_(method_, std::move(params), from, timeout_,
          [who = std::move(who), done = std::move(done)](ExecReply reply) {
            // Code 0 with an unprintable text falls past the other branches to the end, where it
            // counts as a backend failure.
            if (reply.Code == 0 && Printable(reply.Text)) {
              Decision d;
              d.UserID = std::move(reply.Text);
              return done(std::move(d));
            }
            if (reply.Code == kUnauthenticated) {
              Refused(who, Reason::BackendUnauthenticated);
              return done(Refusal(Outcome::Unauthenticated));
            }
            if (reply.Code == kPermissionDenied) {
              Refused(who, Reason::BackendForbidden);
              return done(Refusal(Outcome::Forbidden));
            }
            // Reached for every code but the two above and a usable 0. Such a reply says nothing
            // about the token, so the client is asked to try later.
            Refused(who, Reason::BackendUnavailable);
            if (reply.Code == 0) {
              log::Println("auth: the user id the backend gave cannot be sent as metadata");
            }
            done(Refusal(Outcome::TryLater));
          });
  }

 private:
  static constexpr int kPermissionDenied = 7;
  static constexpr int kUnauthenticated = 16;
  std::string method_;
  std::string cookie_;
  std::chrono::milliseconds timeout_;
  ExecFunc exec_;
};

}  // namespace

// The header goes before the cookie and the cookie before the query. A source that gives an empty
// token lets the next one be tried; an empty cookie name switches the cookie step off.
std::string TokenOf(const net::Request& request, std::string_view cookie) {
  std::string token = FromHeader(request);
  if (token.empty() && !cookie.empty()) token = FromCookie(request, cookie);
  if (token.empty()) token = FromQuery(request.RawQuery());
  return token;
}

Settings SettingsFrom(const config::AuthConfig& section) {
  Settings settings;
  settings.Mode = section.Mode;
  settings.Jwt.KeyFiles = section.JwtKeyFiles;
  settings.Jwt.Issuer = section.JwtIssuer;
  settings.Jwt.Audience = section.JwtAudience;
  settings.Jwt.LeewaySeconds = section.LeewaySeconds;
  settings.Cookie = section.Cookie;
  settings.Method = section.Method;
  settings.Timeout = std::chrono::milliseconds(section.TimeoutMs);
  return settings;
}

// An empty mode gives neither an authenticator nor an error, so callers have to test the pointer
// as well as the error. exec is used in backend mode only.
std::pair<std::shared_ptr<Authenticator>, Err> New(const Settings& settings, ExecFunc exec) {
  if (settings.Mode.empty()) return {nullptr, std::nullopt};
  if (settings.Mode == "jwt") {
    auto [verifier, err] = NewVerifier(settings.Jwt);
    if (err) return {nullptr, err};
    return {std::make_shared<jwtAuthenticator>(std::move(verifier), settings.Cookie), std::nullopt};
  }
  if (settings.Mode == "backend") {
    // Checked at creation, since an empty function would otherwise fail only when the first client
    // arrives.
    if (!exec) return {nullptr, "auth: backend mode needs the backend"};
    return {std::make_shared<backendAuthenticator>(settings, std::move(exec)), std::nullopt};
  }
  return {nullptr, "auth.Mode: \"" + settings.Mode + "\" is not \"\", \"jwt\" or \"backend\""};
}

}  // namespace tavrin::auth
