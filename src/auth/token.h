#pragma once

// Reading a compact JWS token (header.payload.signature) into its parts and claims, without
// checking the signature. Pure functions over bytes: what the fuzz target drives.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin::auth {

// Larger tokens are refused before any decoding.
inline constexpr size_t kMaxTokenBytes = 8192;

// Why a token is refused; each has a metric label (ReasonName).
enum class Reason : uint8_t {
  NoToken,
  TooLarge,
  Malformed,
  AlgNone,
  WrongAlg,
  UnknownKey,
  BadSignature,
  Expired,
  NotYetValid,
  WrongIssuer,
  WrongAudience,
  NoSubject,
  BackendUnauthenticated,
  BackendForbidden,
  BackendUnavailable,
  NoExpiry,
  TooManyPending,
};
inline constexpr size_t kReasonCount = size_t(Reason::TooManyPending) + 1;

// "expired", "bad_signature", ...: the label of the refusal metric and the log line.
std::string_view ReasonName(Reason reason);

struct Claims {
  std::string Subject;                // sub
  std::optional<std::string> Issuer;  // iss
  std::vector<std::string> Audience;  // aud, text or list
  std::optional<int64_t> Expiry;      // exp, whole seconds since the epoch
  std::optional<int64_t> NotBefore;   // nbf
  // topics, a list of texts; a claim of another form grants nothing (it does not refuse the
  // token, which may carry it for another purpose).
  std::vector<std::string> Topics;
};

struct Token {
  std::string Alg;
  std::optional<std::string> Kid;
  // "header.payload", the bytes the signature covers.
  std::string_view SigningInput;
  std::string Signature;
  Claims Payload;
};

// Base64url without padding, as JWS uses it; none on any other character.
std::optional<std::string> DecodeBase64URL(std::string_view text);

// Splits and decodes a token; the reason when it is too large or malformed (also: a
// header without alg, claims of the wrong kind, a "crit" header nobody here understands).
// `token.SigningInput` points into `text`.
std::optional<Reason> ReadToken(std::string_view text, Token& token);

}  // namespace tavrin::auth
