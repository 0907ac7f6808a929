// The link's RESP2: commands written in one go, replies read by hiredis into our Reply values
// and handed to their commands in order (or, subscribed, to the message handler), and the
// prelude every new connection sends before it counts as up.

#include <hiredis/hiredis.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "link_record.h"

namespace tavrin::push::redis::detail {
namespace {

// hiredis builds our replies in place: a child lives in its parent's element vector, sized
// when the array header is read, so the pointers handed back stay valid.
void* attach(const redisReadTask* task, Reply&& value) {
  if (task->parent != nullptr) {
    auto* parent = static_cast<Reply*>(task->parent->obj);
    Reply& slot = parent->elements[static_cast<size_t>(task->idx)];
    slot = std::move(value);
    return &slot;
  }
  return new Reply(std::move(value));
}

void* createString(const redisReadTask* task, char* str, size_t len) {
  Reply r;
  r.kind = task->type == REDIS_REPLY_ERROR    ? Reply::Kind::Error
           : task->type == REDIS_REPLY_STATUS ? Reply::Kind::Status
                                              : Reply::Kind::String;
  r.text.assign(str, len);
  return attach(task, std::move(r));
}

void* createArray(const redisReadTask* task, int elements) {
  Reply r;
  r.kind = Reply::Kind::Array;
  // The scanner has checked the count against the limits before the reader saw it.
  r.elements.resize(elements > 0 ? static_cast<size_t>(elements) : 0);
  return attach(task, std::move(r));
}

void* createInteger(const redisReadTask* task, long long value) {
  Reply r;
  r.kind = Reply::Kind::Integer;
  r.integer = value;
  return attach(task, std::move(r));
}

void* createNil(const redisReadTask* task) {
  return attach(task, Reply{});
}

void freeObject(void* reply) {
  delete static_cast<Reply*>(reply);
}

// hiredis takes the table by a pointer to non-const but never writes through it.
const redisReplyObjectFunctions replyFunctions = {createString, createArray, createInteger,
                                                  createNil, freeObject};

void appendBulk(std::string& out, std::string_view a) {
  out += '$';
  out += std::to_string(a.size());
  out += "\r\n";
  out += a;
  out += "\r\n";
}

template <typename Args>
void appendArgs(std::string& out, const Args& args) {
  out += '*';
  out += std::to_string(args.size());
  out += "\r\n";
  for (std::string_view a : args) appendBulk(out, a);
}

}  // namespace

redisReader* NewReplyReader() {
  return redisReaderCreateWithFunctions(const_cast<redisReplyObjectFunctions*>(&replyFunctions));
}

void link::Command(std::span<const std::string_view> args, ReplyFunc done) {
  if (!up_) return refuse(std::move(done));
  appendArgs(out_, args);
  pending_.push_back(std::move(done));
  flush();
}

void link::Command(const std::vector<std::string>& args, ReplyFunc done) {
  if (!up_) return refuse(std::move(done));
  appendArgs(out_, args);
  pending_.push_back(std::move(done));
  flush();
}

// Hands every complete reply to its taker; a reason when the connection must go.
Err link::dispatch() {
  for (;;) {
    void* raw = nullptr;
    if (redisReaderGetReply(reader_.get(), &raw) != REDIS_OK)
      return where() + ": " + reader_->errstr;
    if (raw == nullptr) return {};
    std::unique_ptr<Reply> reply(static_cast<Reply*>(raw));
    Err bad;
    if (options_.onMessage && isMessage(*reply)) {
      bad = guarded([&] { options_.onMessage(reply->elements[1].text, reply->elements[2].text); });
    } else if (pending_.empty()) {
      return where() + ": a reply nobody asked for";
    } else {
      ReplyFunc done = std::move(pending_.front());
      pending_.pop_front();
      bad = guarded([&] { done({}, *reply); });
    }
    if (bad) return bad;
    if (!connected_ || !resetReason_.empty()) return {};
  }
}

void link::sendPrelude() {
  std::vector<std::vector<std::string>> prelude;
  if (!password_.empty()) {
    if (options_.user.empty())
      prelude.push_back({"AUTH", password_});
    else
      prelude.push_back({"AUTH", options_.user, password_});
  }
  if (options_.requirePrimary) prelude.push_back({"ROLE"});
  for (const auto& c : options_.prelude) prelude.push_back(c);
  if (prelude.empty()) return becomeUp();
  auto left = std::make_shared<size_t>(prelude.size());
  for (const auto& command : prelude) {
    appendArgs(out_, command);
    std::string name = command[0];
    pending_.push_back([this, left, name](const Err& lost, Reply& reply) {
      if (lost) return;
      if (reply.kind == Reply::Kind::Error) return Reset(where() + ": " + name + ": " + reply.text);
      if (name == "ROLE" && (reply.kind != Reply::Kind::Array || reply.elements.empty() ||
                             reply.elements[0].text != "master")) {
        std::string role = reply.elements.empty() ? "?" : reply.elements[0].text;
        return Reset(where() + ": ROLE: a " + role + ", not the primary");
      }
      if (--*left == 0) becomeUp();
    });
  }
  flush();
}

void link::becomeUp() {
  up_ = true;
  wasUp_ = true;
  tell({});
}

void link::refuse(ReplyFunc done) {
  Err why = where() + ": not connected";
  asio::post(ctx_, [done = std::move(done), why] {
    Reply none;
    done(why, none);
  });
}

// Writes everything queued in one go; what comes meanwhile waits for the next.
void link::flush() {
  if (writing_ || out_.empty() || !connected_) return;
  writing_ = true;
  auto batch = std::make_shared<std::string>(std::move(out_));
  out_.clear();
  auto written = [self = shared_from_this(), batch, epoch = epoch_](boost::system::error_code ec,
                                                                    size_t) {
    if (epoch != self->epoch_) return;
    self->writing_ = false;
    // A failed write shows in the read loop, which ends the connection.
    if (ec) {
      boost::system::error_code ignored;
      self->socket_.close(ignored);
      return;
    }
    self->flush();
  };
  if (tls_)
    asio::async_write(*tls_, asio::buffer(*batch), std::move(written));
  else
    asio::async_write(socket_, asio::buffer(*batch), std::move(written));
}

}  // namespace tavrin::push::redis::detail
