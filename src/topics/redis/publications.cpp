// Publications: published by a script that numbers and keeps them, the history read in pages
// after an offset, the subscribers counted; and what comes through a topic's channel,
// checked again and handed to the sink.

#include <algorithm>

#include "commons/log/log.h"
#include "core_record.h"
#include "push/broker.h"

namespace tavrin::topics::redis::detail {
namespace {

constexpr size_t kHistoryPage = 2048;  // publications per history read

}  // namespace

void core::publish(const std::string& topic, const std::string& body,
                   std::function<void(PublishResult)> done) {
  if (!ready()) return done({health(), 0, 0});
  auto self = shared_from_this();
  script(kPublish, {topic, body, size_, age_},
         [self, done = std::move(done)](const Err& lost, Reply& r) {
           PublishResult out;
           if (Err bad = self->refused(lost, r, 2)) {
             out.err = bad;
           } else {
             out.offset = static_cast<uint64_t>(r.elements[0].integer);
             out.connections = static_cast<size_t>(std::max(0LL, r.elements[1].integer));
           }
           done(std::move(out));
         });
}

void core::history(const std::string& topic, uint64_t since,
                   std::function<void(HistoryResult)> done) {
  if (!ready()) return done({health(), {}, 0, false});
  // Read once this gateway hears the topic's publications, so that none falls between
  // the history and the first one delivered.
  auto it = held_.find(topic);
  if (it != held_.end() && it->second.asked && !it->second.subscribed) {
    auto self = shared_from_this();
    it->second.waiting.push_back([self, topic, since, done = std::move(done)]() mutable {
      self->history(topic, since, std::move(done));
    });
    return;
  }
  auto result = std::make_shared<HistoryResult>();
  readHistory(topic, since, std::move(result), std::move(done));
}

void core::count(const std::string& topic, size_t maxIds, std::function<void(Subscribers)> done) {
  if (!ready()) return done({health(), 0, {}});
  auto self = shared_from_this();
  script(kCount, {topic, std::to_string(maxIds)},
         [self, done = std::move(done)](const Err& lost, Reply& r) {
           Subscribers out;
           if (Err bad = self->refused(lost, r, 1)) {
             out.err = bad;
             return done(std::move(out));
           }
           out.count = static_cast<size_t>(std::max(0LL, r.elements[0].integer));
           for (size_t i = 1; i < r.elements.size(); ++i)
             out.ids.push_back(std::move(r.elements[i].text));
           done(std::move(out));
         });
}

// Why a script's reply cannot be used: the link was lost, Redis refused it, or it is not
// an array of at least `least` elements starting with integers.
Err core::refused(const Err& lost, const Reply& r, size_t least) const {
  if (lost) return lost;
  if (r.kind == Reply::Kind::Error) return where() + ": " + r.text;
  if (r.kind != Reply::Kind::Array || r.elements.size() < least)
    return where() + ": an answer no script gives";
  for (size_t i = 0; i < least; ++i)
    if (r.elements[i].kind != Reply::Kind::Integer) return where() + ": an answer no script gives";
  return {};
}

// One page after `since`, then the next while pages come full.
void core::readHistory(const std::string& topic, uint64_t since,
                       std::shared_ptr<HistoryResult> result,
                       std::function<void(HistoryResult)> done) {
  if (!ready()) return done({health(), {}, 0, false});
  auto self = shared_from_this();
  script(kHistory, {topic, std::to_string(since), size_, age_, std::to_string(kHistoryPage)},
         [self, topic, since, result, done = std::move(done)](const Err& lost, Reply& r) mutable {
           if (Err bad = self->refused(lost, r, 2)) return done({bad, {}, 0, false});
           if (r.elements.size() % 2 != 0)
             return done({self->where() + ": a bad page", {}, 0, false});
           bool first = result->publications.empty();
           result->offset = static_cast<uint64_t>(std::max(0LL, r.elements[0].integer));
           // A later page only tells whether it follows the one before.
           if (first || r.elements[1].integer == 0) result->complete = r.elements[1].integer != 0;
           uint64_t through = since;  // the newest offset this page named, left out or not
           for (size_t i = 2; i + 1 < r.elements.size(); i += 2) {
             if (r.elements[i].kind != Reply::Kind::Integer)
               return done({self->where() + ": a bad page", {}, 0, false});
             // Checked as what comes through a channel: a body no gateway wrote, or an offset
             // out of turn, is left out, and what is left is no longer the whole history.
             uint64_t next =
                 (result->publications.empty() ? since : result->publications.back().offset) + 1;
             auto offset = static_cast<uint64_t>(r.elements[i].integer);
             Reply& body = r.elements[i + 1];
             if (r.elements[i].integer > 0) through = std::max(through, offset);
             Err bad = r.elements[i].integer <= 0 || offset < next ? Err("an offset out of turn")
                       : body.kind != Reply::Kind::String
                           ? Err("a body that is not a text")
                           : push::CheckBody(body.text, self->options_.redis.maxMessageSize);
             if (bad || offset != next) result->complete = false;
             if (bad) {
               self->dropped(*bad);
               continue;
             }
             result->publications.push_back({offset, std::move(body.text)});
           }
           size_t got = (r.elements.size() - 2) / 2;
           if (got == kHistoryPage && through > since && through < result->offset)
             return self->readHistory(topic, through, result, std::move(done));
           done(std::move(*result));
         });
}

void core::message(std::string_view channel, std::string_view payload) {
  if (!channel.starts_with(kTopicChannelPrefix)) {
    lastHeard_ = steady_clock::now();  // the heartbeat
    return;
  }
  if (sink_ == nullptr) return;
  std::string topic(channel.substr(std::string_view(kTopicChannelPrefix).size()));
  auto carried = DecodeCarried(payload);
  // Another gateway checked it, but what comes through Redis is checked again here.
  Err bad = carried ? push::CheckBody(carried->body, options_.redis.maxMessageSize)
                    : Err("a text no gateway wrote");
  if (bad) return dropped(*bad);
  auto it = held_.find(topic);
  if (it == held_.end()) return;
  it->second.last = std::max(it->second.last, carried->offset);
  sink_->Deliver(topic, Publication{carried->offset, std::string(carried->body)});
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
  log::Println("topics: a publication through", where(), "dropped:", why, count, "so far)");
}

}  // namespace tavrin::topics::redis::detail
