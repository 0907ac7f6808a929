// Messages between gateways: sent to the gateway that holds a connection (or to every one
// that holds a user's, or to all), a connection looked up, and what comes through this
// gateway's channel checked again and handed to the sink.

#include <chrono>
#include <optional>

#include "commons/log/log.h"
#include "core_record.h"

namespace tavrin::push::redis::detail {

void core::sendTo(const std::string& id, const Message& m, std::function<void(Remote)> done) {
  if (!ready()) return done(Remote::Unavailable);
  script(kSend, {id, EncodeMessage(m)}, [done = std::move(done)](const Err& lost, Reply& r) {
    if (lost || r.kind != Reply::Kind::Integer) return done(Remote::Unavailable);
    done(r.integer == -1 ? Remote::NotFound
         : r.integer > 0 ? Remote::Delivered
                         : Remote::Unavailable);
  });
}

void core::sendMany(Script which, std::initializer_list<std::string_view> args,
                    std::function<void(std::optional<size_t>)> done) {
  if (!ready()) return done(std::nullopt);
  script(which, args, [done = std::move(done)](const Err& lost, Reply& r) {
    if (lost || r.kind != Reply::Kind::Integer || r.integer < 0) return done(std::nullopt);
    done(static_cast<size_t>(r.integer));
  });
}

void core::lookup(const std::string& id,
                  std::function<void(Remote, std::optional<ConnectionInfo>)> done) {
  if (!ready()) return done(Remote::Unavailable, std::nullopt);
  script(kLookup, {id}, [id, done = std::move(done)](const Err& lost, Reply& r) {
    if (!lost && r.kind == Reply::Kind::Integer && r.integer == -1)
      return done(Remote::NotFound, std::nullopt);
    if (lost || r.kind != Reply::Kind::Array || r.elements.size() != 2)
      return done(Remote::Unavailable, std::nullopt);
    auto entry = DecodeEntry(r.elements[1].text);
    if (!entry) return done(Remote::Unavailable, std::nullopt);
    done(Remote::Delivered, ConnectionInfo{id, r.elements[0].text, std::move(entry->remoteAddr),
                                           entry->connectedAt, std::move(entry->userId)});
  });
}

void core::message(std::string_view payload) {
  auto m = DecodeMessage(payload);
  if (!m) return dropped("a text no gateway wrote");
  if (m->kind == Message::Kind::Beat) {
    lastHeard_ = steady_clock::now();
    return;
  }
  if (sink_ == nullptr) return;
  // Another gateway checked it, but what comes through Redis is checked again here: a
  // close this gateway's clients cannot carry would leave one of them half closed. A
  // topic's name is checked by the sink, whose rule it is.
  bool topic = m->kind == Message::Kind::Join || m->kind == Message::Kind::Leave;
  Err bad = m->kind == Message::Kind::Close ? CheckClose(m->code, m->body)
            : topic                         ? Err()
                                            : CheckBody(m->body, options_.maxMessageSize);
  if (!bad && m->kind != Message::Kind::All && m->key.empty()) bad = "no id";
  if (bad) return dropped(*bad);
  std::string key(m->key);
  switch (m->kind) {
    case Message::Kind::Connection:
      sink_->DeliverToConnection(key, m->body);
      break;
    case Message::Kind::User:
      sink_->DeliverToUser(key, m->body);
      break;
    case Message::Kind::All:
      sink_->DeliverToAll(m->body);
      break;
    case Message::Kind::Close:
      sink_->CloseConnection(key, m->code, std::string(m->body));
      break;
    case Message::Kind::Join:
    case Message::Kind::Leave:
      if (Err refused =
              sink_->ConnectionTopic(key, std::string(m->body), m->kind == Message::Kind::Join)) {
        dropped(*refused);
      }
      break;
    case Message::Kind::Beat:
      break;
  }
}

// Counted, and told in a line now and then: a sender that keeps at it fills no log.
void core::dropped(const std::string& why) {
  ++dropped_;
  auto now = steady_clock::now();
  if (now - lastDropLine_ < std::chrono::seconds(10)) return;
  lastDropLine_ = now;
  // Appended rather than "(" + ...: GCC 12 at -O3 sees a false overlap in that (-Wrestrict).
  std::string count = "(";
  count += std::to_string(dropped_);
  log::Println("push: a message through", where(), "dropped:", why, count, "so far)");
}

}  // namespace tavrin::push::redis::detail
