#pragma once

// HTTP/1.1 requests and responses as route handlers see them. No Asio or Beast in here.

#include <cstddef>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrin::net {

// Header fields in arrival order, packed into one buffer (each name and value behind its
// length): an upgraded connection keeps its request for life, and 150,000 tiny fields as
// separate strings would cost twelve times what was sent.
class HeaderList {
 public:
  using Field = std::pair<std::string_view, std::string_view>;

  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Field;
    using difference_type = std::ptrdiff_t;
    using pointer = const Field*;
    using reference = const Field&;

    Iterator() = default;
    reference operator*() const { return field_; }
    pointer operator->() const { return &field_; }
    Iterator& operator++();
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& other) const { return at_ == other.at_; }

   private:
    friend class HeaderList;
    Iterator(std::string_view data, size_t at);
    void Load();
    std::string_view data_;
    size_t at_ = 0, next_ = 0;
    Field field_;
  };

  void Add(std::string_view name, std::string_view value);
  void Reserve(size_t bytes) { data_.reserve(bytes); }
  // Gives back the spare capacity left from adding.
  void ShrinkToFit() { data_.shrink_to_fit(); }
  Iterator begin() const { return Iterator(data_, 0); }
  Iterator end() const { return Iterator(data_, data_.size()); }
  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }

 private:
  std::string data_;
  size_t count_ = 0;
};

// One parsed HTTP request.
class Request {
 public:
  using Header = std::pair<std::string, std::string>;

  Request() = default;
  Request(std::string method, std::string target, std::vector<Header> headers,
          std::string remoteAddr, int version = 11);
  Request(const Request& other);
  Request& operator=(const Request& other);
  Request(Request&&) noexcept = default;
  Request& operator=(Request&&) noexcept = default;
  ~Request() = default;

  // "GET", "POST", ...
  const std::string& Method() const { return line_ ? line_->method : Empty(); }
  // The request target as sent ("/rpc?x=1").
  const std::string& Target() const { return line_ ? line_->target : Empty(); }
  // The decoded path of the target ("/rpc"), and its query without the "?".
  const std::string& Path() const { return line_ ? line_->path : Empty(); }
  const std::string& RawQuery() const { return line_ ? line_->query : Empty(); }
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  int Version() const { return version_; }

  // All fields in arrival order, names as sent, as (name, value) pairs of string views.
  const HeaderList& Headers() const { return headers_; }
  // The first field of that name (ASCII case-insensitive), or "" when there is none.
  std::string_view Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // The values of every field of that name, in arrival order.
  std::vector<std::string_view> Values(std::string_view name) const;

  // The peer as "host:port" ("[::1]:5000" for IPv6), and its host part alone ("::1").
  const std::string& RemoteAddr() const { return remoteAddr_; }
  std::string RemoteHost() const;

  // Replaces the fields (the parser builds them in place).
  void SetHeaders(HeaderList headers) { headers_ = std::move(headers); }

  // The request body (empty for the requests this gateway serves).
  const std::string& Body() const { return line_ ? line_->body : Empty(); }
  void SetBody(std::string body);

  // The peer and the fields of these names (ASCII case-insensitive) alone: no request line,
  // no body. What an upgraded connection keeps for its life, when it is known what later
  // code reads.
  std::shared_ptr<const Request> KeepOnly(const std::vector<std::string>& names) const;

 private:
  // The request line and the body, apart: a request kept for a connection's life has none.
  struct Line {
    std::string method;
    std::string target;
    std::string path;
    std::string query;
    std::string body;
  };
  static const std::string& Empty();

  std::unique_ptr<Line> line_;
  HeaderList headers_;
  std::string remoteAddr_;
  int version_ = 11;
};

// A buffered HTTP response: a handler fills it, the HTTP loop sends it once the handler
// returns. Date and Content-Length are added when it is sent.
class ResponseWriter {
 public:
  // Sets a field, replacing every field of that name (case-insensitive).
  void SetHeader(std::string_view name, std::string_view value);
  // Adds a field beside the existing ones.
  void AddHeader(std::string_view name, std::string_view value);
  void DelHeader(std::string_view name);
  std::string_view GetHeader(std::string_view name) const;
  const std::vector<Request::Header>& Headers() const { return headers_; }

  // Sets the status; the first call wins, as on a wire where the status line went out.
  void WriteHeader(int status);
  // Appends to the body; implies status 200 unless one was set.
  void Write(std::string_view data);

  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }

  // Replaces status and body, whatever was written before; fields stay.
  void Replace(int status, std::string body);

 private:
  int status_ = 0;
  std::vector<Request::Header> headers_;
  std::string body_;
};

// A plain route handler: called on the connection's own thread; may throw, which ends
// only that connection (the failure is logged).
using HandlerFunc = std::function<void(ResponseWriter&, const Request&)>;

// The plain-text error reply: status, "text/plain; charset=utf-8", "X-Content-Type-Options:
// nosniff", the text and a line break. Replaces the status and any body written so far.
void Error(ResponseWriter& w, std::string_view text, int status);

// "Not Found" for 404, ... ; "" for unknown codes.
std::string_view StatusText(int status);

// The clean form of a URL path: one slash between segments, no "." or ".." segments,
// a leading slash, and the trailing slash kept (except for "/" itself).
std::string CleanPath(std::string_view path);

}  // namespace tavrin::net
