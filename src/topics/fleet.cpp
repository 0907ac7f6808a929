// The fleet of one gateway: offsets, history and counts in memory, delivery straight to the
// sink.

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "topics/fleet.h"

namespace tavrin::topics {
namespace {

using Clock = std::chrono::steady_clock;

class localFleet final : public Fleet {
 public:
  explicit localFleet(HistoryOptions options) : options_(options) {}

  void Start(Sink* sink) override {
    std::lock_guard lock(mtx_);
    sink_ = sink;
  }

  void Stop(std::function<void()> done) override {
    {
      std::lock_guard lock(mtx_);
      stopped_ = true;
      for (auto& [name, topic] : topics_) topic.ids.clear();
    }
    // A delivery on its way may still be in the sink: wait for it to leave.
    std::unique_lock lock(mtx_);
    idle_.wait(lock, [&] { return delivering_ == 0; });
    sink_ = nullptr;
    lock.unlock();
    done();
  }

  Err Health() const override { return std::nullopt; }

  void Join(const std::string& topic, const std::string& connectionId) override {
    std::lock_guard lock(mtx_);
    if (!stopped_) record(topic).ids.insert(connectionId);
  }

  void Leave(const std::string& topic, const std::string& connectionId) override {
    std::lock_guard lock(mtx_);
    auto it = topics_.find(topic);
    if (it == topics_.end()) return;
    // The entry stays: its offset must survive so that offsets never repeat.
    it->second.ids.erase(connectionId);
  }

  // The publication is queued on its topic; whoever finds no delivery on its way delivers the
  // topic's queue, without the lock, so the sink sees each topic in offset order.
  void Publish(const std::string& topic, std::string body,
               std::function<void(PublishResult)> done) override {
    std::unique_lock lock(mtx_);
    if (stopped_) {
      lock.unlock();
      PublishResult failed;
      failed.err = "topics: the fleet is stopped";
      done(std::move(failed));
      return;
    }
    Clock::time_point now = Clock::now();
    // Before the record is taken: the sweep may erase records.
    expire(now);
    state& t = record(topic);
    pending p;
    p.publication.offset = ++t.offset;
    p.publication.body = std::move(body);
    p.result.offset = p.publication.offset;
    p.result.connections = t.ids.size();
    p.done = std::move(done);
    if (options_.size > 0) {
      t.history.push_back({p.publication, now});
      while (t.history.size() > options_.size) t.history.pop_front();
    }
    trim(t, now);
    t.queue.push_back(std::move(p));
    if (t.delivering) return;
    t.delivering = true;
    ++delivering_;
    while (!t.queue.empty()) {
      pending next = std::move(t.queue.front());
      t.queue.pop_front();
      Sink* sink = sink_;
      lock.unlock();
      if (sink) sink->Deliver(topic, next.publication);
      next.done(std::move(next.result));
      lock.lock();
    }
    // The map may have grown meanwhile, but entries stay where they are (and this one, being
    // delivered, stays in it).
    t.delivering = false;
    if (--delivering_ == 0) idle_.notify_all();
  }

  void History(const std::string& topic, uint64_t since,
               std::function<void(HistoryResult)> done) override {
    HistoryResult out;
    {
      std::lock_guard lock(mtx_);
      Clock::time_point now = Clock::now();
      if (!stopped_) expire(now);
      if (stopped_) {
        out.err = "topics: the fleet is stopped";
      } else if (auto idle = resting_.find(topic); idle != resting_.end()) {
        // Nothing kept: complete only from the newest on.
        out.offset = idle->second;
        out.complete = since >= idle->second;
      } else if (auto it = topics_.find(topic); it != topics_.end()) {
        state& t = it->second;
        trim(t, now);
        out.offset = t.offset;
        for (const kept& k : t.history) {
          if (k.publication.offset > since) out.publications.push_back(k.publication);
        }
        // Complete when nothing after `since` is missing: either nothing came after it, or
        // the oldest kept publication follows it directly.
        uint64_t oldest = t.history.empty() ? t.offset + 1 : t.history.front().publication.offset;
        out.complete = since >= t.offset || oldest <= since + 1;
      }
    }
    done(std::move(out));
  }

  void Count(const std::string& topic, size_t maxIds,
             std::function<void(Subscribers)> done) override {
    Subscribers out;
    {
      std::lock_guard lock(mtx_);
      if (stopped_) {
        out.err = "topics: the fleet is stopped";
      } else if (auto it = topics_.find(topic); it != topics_.end()) {
        out.count = it->second.ids.size();
        for (const std::string& id : it->second.ids) {
          if (out.ids.size() >= maxIds) break;
          out.ids.push_back(id);
        }
      }
    }
    done(std::move(out));
  }

 private:
  struct kept {
    Publication publication;
    Clock::time_point at;
  };
  struct pending {
    Publication publication;
    PublishResult result;
    std::function<void(PublishResult)> done;
  };
  struct state {
    uint64_t offset = 0;
    std::deque<kept> history;
    std::unordered_set<std::string> ids;
    std::deque<pending> queue;
    bool delivering = false;
  };

  void trim(state& t, Clock::time_point now) {
    while (!t.history.empty() && now - t.history.front().at >= options_.age) {
      t.history.pop_front();
    }
  }

  // Under the lock: the topic's record, made again from its offset if it was idle.
  state& record(const std::string& topic) {
    auto [it, made] = topics_.try_emplace(topic);
    if (made) {
      if (auto idle = resting_.find(topic); idle != resting_.end()) {
        it->second.offset = idle->second;
        resting_.erase(idle);
      }
    }
    return it->second;
  }

  // Under the lock. Once per age, the histories of every topic are trimmed, so that those of
  // topics nobody publishes to or reads again do not outlive twice their age; a topic left
  // with nothing but its offset keeps only that.
  void expire(Clock::time_point now) {
    // At most once a second: with an age of zero every call would walk every topic.
    if (now - swept_ < std::max<Clock::duration>(options_.age, std::chrono::seconds(1))) return;
    swept_ = now;
    for (auto it = topics_.begin(); it != topics_.end();) {
      state& t = it->second;
      trim(t, now);
      if (t.ids.empty() && t.history.empty() && t.queue.empty() && !t.delivering) {
        resting_.emplace(it->first, t.offset);
        it = topics_.erase(it);
      } else {
        ++it;
      }
    }
  }

  const HistoryOptions options_;
  mutable std::mutex mtx_;
  std::condition_variable idle_;
  Sink* sink_ = nullptr;
  bool stopped_ = false;
  int delivering_ = 0;
  Clock::time_point swept_ = Clock::now();
  // References stay valid as the map grows; an entry is erased only while no delivery of it is
  // on its way (it then waits in resting_ as its offset alone, so that offsets never repeat).
  std::unordered_map<std::string, state> topics_;
  std::unordered_map<std::string, uint64_t> resting_;
};

}  // namespace

std::shared_ptr<Fleet> NewLocalFleet(HistoryOptions options) {
  return std::make_shared<localFleet>(options);
}

}  // namespace tavrin::topics
