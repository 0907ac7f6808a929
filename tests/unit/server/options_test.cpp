// Server options: conversion from configuration and validation.

#include "server/options.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "net/http.h"
#include "server/idgen.h"

namespace tavrin::server {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Follows the server options from a configuration section through NewOptions, which turns seconds
// into Durations, and Validate, which replaces unusable values and fills in missing callbacks.
// Further tests cover Set, which copies one record onto another, and NewUUIDv4, which makes
// identifiers. Tests that need an ordinary section start from the one built here and change a
// field if they have to. DefaultIDGenerator is a global that Validate reads, so the test that
// replaces it puts the saved value back.
config::WebsocketConfig loadedDefaults() {
  config::WebsocketConfig section;
  section.PongTimeout = 60;
  section.PingTimeout = 10;
  section.MaxMessageSize = 1024;
  section.ReadBufferSize = 4096;
  section.WriteBufferSize = 4096;
  return section;
}

// The section sets no read or write timeout, and both come out as 0. PingPeriod has no setting of
// its own: it is nine tenths of PingTimeout, so 10 s gives 9 s. The callbacks are already in place
// without a separate call to Validate.
TEST(NewOptions, ConfigurationDefaultsGiveTheServerDefaults) {
  auto options = NewOptions(loadedDefaults());
  EXPECT_EQ(options->WriteTimeout, Duration(0));
  EXPECT_EQ(options->ReadTimeout, Duration(0));
  EXPECT_EQ(options->PongTimeout, seconds(60));
  EXPECT_EQ(options->PingTimeout, seconds(10));
  EXPECT_EQ(options->PingPeriod, seconds(9));
  EXPECT_EQ(options->MaxMessageSize, 1024);
  EXPECT_FALSE(options->BinaryMessage);
  EXPECT_EQ(options->ReadBufferSize, 4096);
  EXPECT_EQ(options->WriteBufferSize, 4096);
  EXPECT_FALSE(options->LogMessageBody);
  EXPECT_TRUE(options->OnError);
  EXPECT_TRUE(options->OnCheckOrigin);
  EXPECT_TRUE(options->IDGenerator);
}

// The ping period keeps fractions of a second: 1 s gives 900 ms, 3 s gives 2700 ms and 255 s gives
// 229500 ms. Sizes of zero or less fall back to 1024 for messages and 4096 for buffers, while
// INT64_MAX passes through unchanged.
TEST(NewOptions, ConvertsSecondsAndCopiesTheRest) {
  struct Case {
    uint8_t pingTimeout, pongTimeout;
    int64_t maxMessageSize, bufferSize;
    Duration wantPingPeriod, wantPong;
    int64_t wantMax, wantBuffer;
  };
  const Case cases[] = {
      {1, 60, 1024, 4096, milliseconds(900), seconds(60), 1024, 4096},
      {255, 1, 1, 1, milliseconds(229500), seconds(1), 1, 1},
      {0, 0, 0, 0, Duration(0), Duration(0), 1024, 4096},
      {10, 255, -5, -1, seconds(9), seconds(255), 1024, 4096},
      {3, 60, INT64_MAX, INT64_MAX, milliseconds(2700), seconds(60), INT64_MAX, INT64_MAX},
  };
  for (const Case& c : cases) {
    config::WebsocketConfig section;
    // The two timeouts differ, so a mix-up between them would show.
    section.WriteTimeout = 255;
    section.ReadTimeout = 7;
    section.PingTimeout = c.pingTimeout;
    section.PongTimeout = c.pongTimeout;
    section.MaxMessageSize = c.maxMessageSize;
    section.ReadBufferSize = c.bufferSize;
    section.WriteBufferSize = c.bufferSize;
    section.UseBinaryMessage = true;
    section.LogMessageBody = true;
    auto options = NewOptions(section);
    // to_string promotes the uint8_t to int, so the label reads "ping 255" and not a single
    // character.
    std::string label = "ping " + std::to_string(c.pingTimeout);
    EXPECT_EQ(options->WriteTimeout, seconds(255)) << label;
    EXPECT_EQ(options->ReadTimeout, seconds(7)) << label;
    EXPECT_EQ(options->PingTimeout, seconds(c.pingTimeout)) << label;
    EXPECT_EQ(options->PingPeriod, c.wantPingPeriod) << label;
    EXPECT_EQ(options->PongTimeout, c.wantPong) << label;
    EXPECT_EQ(options->MaxMessageSize, c.wantMax) << label;
    EXPECT_EQ(options->ReadBufferSize, c.wantBuffer) << label;
    EXPECT_EQ(options->WriteBufferSize, c.wantBuffer) << label;
    EXPECT_TRUE(options->BinaryMessage) << label;
    EXPECT_TRUE(options->LogMessageBody) << label;
  }
}

// Nine tenths of a zero PingTimeout is a zero PingPeriod, and NewOptions hands that on as it is.
// Only the explicit Validate replaces it with 54 s, so code that uses the record in between has to
// expect 0. PingTimeout itself may be 0 and stays so.
TEST(NewOptions, ZeroPingPeriodIsReplacedByTheNextValidate) {
  config::WebsocketConfig section = loadedDefaults();
  section.PingTimeout = 0;
  auto options = NewOptions(section);
  EXPECT_EQ(options->PingPeriod, Duration(0));
  options->Validate();
  EXPECT_EQ(options->PingPeriod, seconds(54));
  EXPECT_EQ(options->PingTimeout, Duration(0));
}

// What counts as unusable differs by field. A negative read or write timeout becomes 0 and a
// negative PongTimeout becomes 60 s, but zero is accepted for all three. PingTimeout is left alone
// even at -1. PingPeriod must be above zero, and a single tick is enough.
TEST(Validate, ReplacesUnusableValuesOnly) {
  struct Case {
    Duration in, want;
  };
  struct Row {
    const char* name;
    // A pointer to member lets one loop set and read back whichever field the row names.
    Duration Options::*field;
    std::vector<Case> cases;
  };
  const Row rows[] = {
      {"WriteTimeout",
       &Options::WriteTimeout,
       {{Duration(-1), Duration(0)}, {Duration(0), Duration(0)}, {seconds(5), seconds(5)}}},
      {"ReadTimeout",
       &Options::ReadTimeout,
       {{Duration(-1), Duration(0)}, {Duration(0), Duration(0)}, {seconds(5), seconds(5)}}},
      {"PongTimeout",
       &Options::PongTimeout,
       {{Duration(-1), seconds(60)}, {Duration(0), Duration(0)}, {seconds(5), seconds(5)}}},
      {"PingTimeout",
       &Options::PingTimeout,
       {{Duration(-1), Duration(-1)}, {Duration(0), Duration(0)}, {seconds(5), seconds(5)}}},
      {"PingPeriod",
       &Options::PingPeriod,
       {{Duration(-1), seconds(54)}, {Duration(0), seconds(54)}, {Duration(1), Duration(1)}}},
  };
  for (const Row& row : rows) {
    for (const Case& c : row.cases) {
      Options options;
      options.*row.field = c.in;
      options.Validate();
      EXPECT_EQ(options.*row.field, c.want) << row.name << " " << c.in.count();
      // Validating twice must change nothing more, since a record can pass through Validate again
      // after NewOptions.
      options.Validate();
      EXPECT_EQ(options.*row.field, c.want) << row.name << " again";
    }
  }
  const std::pair<int64_t Options::*, int64_t> sizes[] = {
      {&Options::MaxMessageSize, 1024},
      {&Options::ReadBufferSize, 4096},
      {&Options::WriteBufferSize, 4096},
  };
  for (auto [field, fallback] : sizes) {
    // The values sit on both sides of the limit: 0 is the largest that gets the fallback, 1 the
    // smallest that is kept.
    for (int64_t in : {INT64_MIN, int64_t{-1}, int64_t{0}, int64_t{1}, INT64_MAX}) {
      Options options;
      options.*field = in;
      options.Validate();
      EXPECT_EQ(options.*field, in > 0 ? in : fallback) << in;
    }
  }
}

TEST(Validate, EmptyRecordGetsDefaultCallbacksThatWork) {
  Options options;
  options.Validate();
  EXPECT_EQ(options.PingPeriod, seconds(54));
  EXPECT_EQ(options.PongTimeout, Duration(0));
  EXPECT_EQ(options.MaxMessageSize, 1024);
  EXPECT_FALSE(options.BinaryMessage);
  net::Request request;
  net::ResponseWriter writer;
  ASSERT_TRUE(options.OnError);
  // Only has to be callable on a writer with no connection behind it; what it writes is not looked
  // at.
  options.OnError(writer, request, 403, "refused");
  ASSERT_TRUE(options.OnCheckOrigin);
  EXPECT_TRUE(options.OnCheckOrigin(request));
  ASSERT_TRUE(options.IDGenerator);
  std::optional<std::string> id = options.IDGenerator(request);
  ASSERT_TRUE(id);
  // The text form of a UUID: 32 hex digits and 4 dashes.
  EXPECT_EQ(id->size(), 36u);
}

TEST(Validate, KeepsCallbacksThatTheCallerSet) {
  int errors = 0;
  Options options;
  // Adds the status instead of counting calls, so a total of 2 shows both that this callback ran
  // once and that it was given the status.
  options.OnError = [&](net::ResponseWriter&, const net::Request&, int status, const std::string&) {
    errors += status;
  };
  options.OnCheckOrigin = [](const net::Request&) { return false; };
  options.IDGenerator = [](const net::Request&) { return std::optional<std::string>("mine"); };
  options.Validate();
  net::Request request;
  net::ResponseWriter writer;
  options.OnError(writer, request, 2, "");
  EXPECT_EQ(errors, 2);
  EXPECT_FALSE(options.OnCheckOrigin(request));
  EXPECT_EQ(options.IDGenerator(request), "mine");
}

// Validate copies the generator into the record. Replacing the global afterwards does not reach
// records already validated, so "fixed" is still returned after the global has become "later".
TEST(Validate, TakesTheDefaultGeneratorAsItIsAtThatMoment) {
  IDGeneratorFunc saved = DefaultIDGenerator;
  DefaultIDGenerator = [](const net::Request&) { return std::optional<std::string>("fixed"); };
  Options options;
  options.Validate();
  DefaultIDGenerator = [](const net::Request&) { return std::optional<std::string>("later"); };
  net::Request request;
  EXPECT_EQ(options.IDGenerator(request), "fixed");

  DefaultIDGenerator = nullptr;  // never leaves a generator that cannot be called
  Options withoutDefault;
  withoutDefault.Validate();
  ASSERT_TRUE(withoutDefault.IDGenerator);
  // With no global default there must still be a generator, and one that yields an identifier.
  EXPECT_TRUE(withoutDefault.IDGenerator(request));
  DefaultIDGenerator = saved;
}

// Each duration and size gets its own number from 1 to 8, so two fields copied crosswise would be
// noticed.
TEST(Set, CopiesEveryFieldAndLeavesTheSourceAlone) {
  Options source;
  source.OnError = [](net::ResponseWriter&, const net::Request&, int, const std::string&) {};
  source.OnCheckOrigin = [](const net::Request&) { return false; };
  source.WriteTimeout = seconds(1);
  source.ReadTimeout = seconds(2);
  source.PongTimeout = seconds(3);
  source.PingTimeout = seconds(4);
  source.PingPeriod = seconds(5);
  source.MaxMessageSize = 6;
  source.BinaryMessage = true;
  source.ReadBufferSize = 7;
  source.WriteBufferSize = 8;
  source.IDGenerator = [](const net::Request&) { return std::optional<std::string>("id"); };
  source.LogMessageBody = true;
  source.RejectWithHTTP = true;
  source.Tracer = tracing::New({});

  Options target;
  // Fills the target with defaults first, so Set has to overwrite existing values and callbacks
  // and not merely fill gaps.
  target.Validate();
  source.Set(target);
  net::Request request;
  EXPECT_FALSE(target.OnCheckOrigin(request));
  EXPECT_EQ(target.IDGenerator(request), "id");
  EXPECT_TRUE(target.OnError);
  EXPECT_EQ(target.WriteTimeout, seconds(1));
  EXPECT_EQ(target.ReadTimeout, seconds(2));
  EXPECT_EQ(target.PongTimeout, seconds(3));
  EXPECT_EQ(target.PingTimeout, seconds(4));
  EXPECT_EQ(target.PingPeriod, seconds(5));
  EXPECT_EQ(target.MaxMessageSize, 6);
  EXPECT_TRUE(target.BinaryMessage);
  EXPECT_EQ(target.ReadBufferSize, 7);
  EXPECT_EQ(target.WriteBufferSize, 8);
  EXPECT_TRUE(target.LogMessageBody);
  EXPECT_TRUE(target.RejectWithHTTP);
  EXPECT_EQ(target.Tracer, source.Tracer);

  // The source is looked at again after the copy: callbacks that had been moved out instead of
  // copied would be missing here.
  EXPECT_EQ(source.PingPeriod, seconds(5));
  EXPECT_FALSE(source.OnCheckOrigin(request));
  EXPECT_EQ(source.IDGenerator(request), "id");
  source.Set(source);  // onto itself: nothing changes
  EXPECT_EQ(source.IDGenerator(request), "id");
}

// xxxxxxxx-xxxx-4xxx-Yxxx-xxxxxxxxxxxx in lower-case hex, Y one of 8, 9, a, b.
bool isCanonicalV4(const std::string& id) {
  // The length is tested first, which keeps the reads at positions 14 and 19 inside the string.
  if (id.size() != 36 || id[14] != '4' ||
      std::string_view("89ab").find(id[19]) == std::string_view::npos)
    return false;
  for (size_t i = 0; i < id.size(); ++i) {
    // These four positions split the 36 characters into groups of 8, 4, 4, 4 and 12.
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    bool hex = (id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f');
    if (dash ? id[i] != '-' : !hex) return false;
  }
  return true;
}

TEST(NewUUIDv4, IsARandomVersion4UUIDInCanonicalForm) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::optional<std::string> id = NewUUIDv4();
    ASSERT_TRUE(id);
    EXPECT_TRUE(isCanonicalV4(*id)) << *id;
    seen.insert(*id);
  }
  // A set drops duplicates, so a size below 1000 would mean that an identifier came out twice.
  EXPECT_EQ(seen.size(), 1000u);
}

// The random bytes are read ahead: a forked child must not make the parent's next ids.
TEST(NewUUIDv4, AForkedChildMakesOtherIDsThanItsParent) {
  // Makes one identifier before the fork, so that bytes read ahead are already in memory and get
  // copied into the child. Without this call both processes could start by reading fresh bytes,
  // and the test would show nothing.
  ASSERT_TRUE(NewUUIDv4());
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child leaves through _exit, so it neither runs the remaining tests nor flushes output
  // buffers inherited from the parent.
  if (child == 0) {
    std::optional<std::string> id = NewUUIDv4();
    std::string text = id ? *id : "";
    ssize_t n = ::write(fds[1], text.data(), text.size());
    ::_exit(n == static_cast<ssize_t>(text.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string fromChild;
  char buf[64];
  // Reads until end of file, which arrives only when every write end is closed. That is why the
  // parent closes its own copy before this loop; otherwise it would wait forever.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) fromChild.append(buf, n);
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The parent's first identifier since the fork, the one a child working from the same copied
  // bytes would have repeated.
  std::optional<std::string> fromParent = NewUUIDv4();
  ASSERT_TRUE(fromParent);
  EXPECT_TRUE(isCanonicalV4(fromChild)) << fromChild;
  EXPECT_NE(fromChild, *fromParent);
}

}  // namespace
}  // namespace tavrin::server
