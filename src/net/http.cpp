// Requests, buffered responses, the plain-text error reply, status texts and clean paths.

#include "net/http.h"

#include <algorithm>

#include "commons/text/text.h"
#include "net/router.h"

namespace tavrin::net {
namespace {

// Splits a request target into its decoded path and raw query; false for a bad escape.
bool SplitTarget(std::string_view target, std::string& path, std::string& query) {
  if (target != "*" && !target.starts_with('/')) {
    // Absolute form: skip "scheme://authority".
    auto scheme = target.find("://");
    if (scheme != std::string_view::npos) {
      auto slash = target.find_first_of("/?", scheme + 3);
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  auto q = target.find('?');
  std::string_view raw = target.substr(0, q);
  // Stored before the path is decoded, so the query is set even when a bad escape makes this
  // return false; its own escapes stay encoded.
  query = q == std::string_view::npos ? "" : std::string(target.substr(q + 1));
  // "+" is a plus in a path; only a query turns it into a space.
  if (!text::PercentDecode(raw, path, false, text::BadEscape::Refuse)) return false;
  if (path.empty() && target != "*") path.push_back('/');
  return true;
}

// Lengths as base-128 digits, lowest first: one byte up to 127, three for a whole header.
void AppendLength(std::string& out, size_t n) {
  // 300 is written as 0xac 0x02: the low seven bits, 44, with the top bit for "more follows", then
  // 2.
  while (n >= 0x80) {
    out.push_back(static_cast<char>(0x80 | (n & 0x7f)));
    n >>= 7;
  }
  out.push_back(static_cast<char>(n));
}

size_t ReadLength(std::string_view data, size_t& at) {
  size_t n = 0;
  // Undoes AppendLength and leaves `at` just after the length. The end of data is not tested, so
  // `at` must stand on a whole length.
  for (int shift = 0;; shift += 7) {
    auto byte = static_cast<unsigned char>(data[at++]);
    n |= size_t(byte & 0x7f) << shift;
    if (byte < 0x80) return n;
  }
}

}  // namespace

void HeaderList::Add(std::string_view name, std::string_view value) {
  // Fields lie end to end in one string as length, name, length, value. Appending may move that
  // string, so views and iterators taken earlier do not survive an Add.
  AppendLength(data_, name.size());
  data_.append(name);
  AppendLength(data_, value.size());
  data_.append(value);
  ++count_;
}

HeaderList::Iterator::Iterator(std::string_view data, size_t at) : data_(data), at_(at) {
  Load();
}

void HeaderList::Iterator::Load() {
  // At the end there is nothing to read, and field_ keeps its old value.
  if (at_ >= data_.size()) return;
  size_t at = at_;
  size_t n = ReadLength(data_, at);
  field_.first = data_.substr(at, n);
  at += n;
  n = ReadLength(data_, at);
  field_.second = data_.substr(at, n);
  next_ = at + n;
}

HeaderList::Iterator& HeaderList::Iterator::operator++() {
  at_ = next_;
  Load();
  return *this;
}

Request::Request(std::string method, std::string target, std::vector<Header> headers,
                 std::string remoteAddr, int version)
    : line_(std::make_unique<Line>()), remoteAddr_(std::move(remoteAddr)), version_(version) {
  line_->method = std::move(method);
  line_->target = std::move(target);
  for (const auto& [name, value] : headers) headers_.Add(name, value);
  // On a bad escape the path falls back to the undecoded text before "?", replacing whatever the
  // decoder had written.
  if (!SplitTarget(line_->target, line_->path, line_->query)) {
    line_->path = line_->target.substr(0, line_->target.find('?'));
  }
}

Request::Request(const Request& other)
    : line_(other.line_ ? std::make_unique<Line>(*other.line_) : nullptr),
      headers_(other.headers_),
      remoteAddr_(other.remoteAddr_),
      version_(other.version_) {}

Request& Request::operator=(const Request& other) {
  // The temporary is built first, so a failed allocation leaves this object as it was. Being an
  // rvalue it goes to the move assignment; without one, this line would call itself endlessly.
  if (this != &other) *this = Request(other);
  return *this;
}

const std::string& Request::Empty() {
  static const std::string empty;
  return empty;
}

void Request::SetBody(std::string body) {
  if (!line_) {
    if (body.empty()) return;
    line_ = std::make_unique<Line>();
  }
  line_->body = std::move(body);
}

std::shared_ptr<const Request> Request::KeepOnly(const std::vector<std::string>& names) const {
  // The result carries the address, the version and the chosen fields, in their order and with
  // repeats; method, target and body are left behind.
  auto kept = std::make_shared<Request>();
  kept->remoteAddr_ = remoteAddr_;
  kept->version_ = version_;
  for (const auto& [key, value] : headers_) {
    // clang 14 cannot capture a structured binding.
    std::string_view field = key;
    if (std::any_of(names.begin(), names.end(),
                    [&](const std::string& name) { return text::EqualFold(field, name); })) {
      kept->headers_.Add(key, value);
    }
  }
  kept->headers_.ShrinkToFit();
  return kept;
}

std::string_view Request::Get(std::string_view name) const {
  // The first match wins. An absent field and an empty value both give an empty view; Has tells
  // them apart.
  for (const auto& [key, value] : headers_) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

bool Request::Has(std::string_view name) const {
  return std::any_of(headers_.begin(), headers_.end(),
                     [&](const HeaderList::Field& h) { return text::EqualFold(h.first, name); });
}

std::vector<std::string_view> Request::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [key, value] : headers_) {
    if (text::EqualFold(key, name)) out.push_back(value);
  }
  return out;
}

std::string Request::RemoteHost() const {
  std::string_view addr = remoteAddr_;
  if (addr.starts_with('[')) {
    auto end = addr.find(']');
    if (end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
  }
  auto colon = addr.rfind(':');
  // A port is cut off only at a single colon: "host:80" gives "host", while a bare "::1" stays
  // whole. With brackets, "[::1]:80" has already become "::1" above.
  if (colon != std::string_view::npos && addr.find(':') == colon) {
    return std::string(addr.substr(0, colon));
  }
  return std::string(addr);
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  // Removes every field of that name, so the new one lands at the end. A view from GetHeader
  // points into headers_ and must not be passed as the value, as its field may be gone before the
  // copy.
  DelHeader(name);
  AddHeader(name, value);
}

void ResponseWriter::AddHeader(std::string_view name, std::string_view value) {
  headers_.emplace_back(std::string(name), std::string(value));
}

void ResponseWriter::DelHeader(std::string_view name) {
  std::erase_if(headers_, [&](const Request::Header& h) { return text::EqualFold(h.first, name); });
}

std::string_view ResponseWriter::GetHeader(std::string_view name) const {
  for (const auto& [key, value] : headers_) {
    if (text::EqualFold(key, name)) return value;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view data) {
  // Settles the status at 200 if none was set, so a WriteHeader after the first write changes
  // nothing.
  WriteHeader(200);
  body_.append(data);
}

void ResponseWriter::Replace(int status, std::string body) {
  // Overrides WriteHeader's rule that the first status stays, and leaves the headers to the
  // caller.
  status_ = status;
  body_ = std::move(body);
}

void Error(ResponseWriter& w, std::string_view text, int status) {
  std::string body(text);
  body.push_back('\n');
  // A length set for an earlier body would not match the new one.
  w.DelHeader("Content-Length");
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  // The error reply goes out whatever an earlier callback wrote.
  w.Replace(status, std::move(body));
}

std::string_view StatusText(int status) {
  switch (status) {
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 413:
      return "Request Entity Too Large";
    case 426:
      return "Upgrade Required";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "";
  }
}

namespace {

// Whether `path` is its own clean form, as nearly every request's is.
bool IsClean(std::string_view path) {
  if (!path.starts_with('/')) return false;
  // i may reach path.size() so that the empty piece after a final slash is seen and allowed: "/a/"
  // is clean, "/a//b" is not.
  for (size_t i = 1; i <= path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "." || seg == ".." || (seg.empty() && j != path.size())) return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsClean(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    if (seg == "..") {
      // "/a/./b/../c/" drops b here and ends as "/a/c/"; a ".." at the root has nothing to remove.
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    i = j + 1;
  }
  std::string out;
  for (auto seg : parts) {
    out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) return "/";
  // Looks at the input's end, so "/a/b/.." gives "/a" without a final slash.
  if (path.ends_with('/')) out.push_back('/');
  return out;
}

Router& Router::Default() {
  static Router router;
  return router;
}

void Router::Handle(std::string path, HandlerFunc handler) {
  // A path has one route: registering it again, here or through HandleUpgrade, replaces the
  // earlier handler of either kind.
  routes_[std::move(path)] = Route{std::move(handler), nullptr};
}

void Router::HandleUpgrade(std::string path, UpgradeHandlerFunc handler) {
  routes_[std::move(path)] = Route{nullptr, std::move(handler)};
}

void Router::HandlePrefix(std::string prefix, UpgradeHandlerFunc handler) {
  for (auto& [known, route] : prefixes_) {
    if (known == prefix) {
      // Replaced in place, so the prefix keeps its rank in FindPrefix's search.
      route = Route{nullptr, std::move(handler)};
      return;
    }
  }
  prefixes_.emplace_back(std::move(prefix), Route{nullptr, std::move(handler)});
}

const Router::Route* Router::Find(std::string_view path) const {
  auto it = routes_.find(std::string(path));
  return it == routes_.end() ? nullptr : &it->second;
}

const Router::Route* Router::FindPrefix(std::string_view rawPath) const {
  // The first registered match wins, not the longest: with "/a/" added before "/a/b/", the path
  // "/a/b/c" gets the route of "/a/". Register the longer prefix first.
  for (const auto& [prefix, route] : prefixes_) {
    if (rawPath.starts_with(prefix)) return &route;
  }
  return nullptr;
}

}  // namespace tavrin::net
