// The configuration model: defaults, required fields, ranges, key case, variables.

#include "config/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "commons/config/config.h"
#include "config/describe.h"
#include "unit/commons/config/testenv.h"

namespace tavrin::config {
namespace {

using tavrin::testing::ScopedEnv;
using tavrin::testing::TempDir;

// The smallest file that loads: the address and port of both the server and the backend are
// required, and everything else has a default or may stay zero.
constexpr const char* kComplete = R"({
  "server": {"Ip": "127.0.0.1", "Port": 8080},
  "gRpc": {"Ip": "127.0.0.2", "Port": 50051}
})";

// Every test gets a fixture of its own, and with it a new directory. Tests prepare files and
// variables first and then call load, which reads them at that moment.
class ConfigModel : public ::testing::Test {
 protected:
  // Loads config.json holding `json` (when not empty) as InitConfig does.
  Err load(Config& config, const std::string& json) {
    // An empty text writes nothing, and the directory keeps what it has. Some tests use this to
    // load with no config.json at all, others to load again the file that an earlier call wrote.
    if (!json.empty()) dir_.Write("config.json", json);
    ::testing::internal::CaptureStdout();
    // Standard output is captured around this one call, because Load prints a notice there when
    // the file is missing. The capture ends before the return, so a failed load does not leave it
    // open.
    Err err = commons::config::Load(config, {dir_.File("config.json")});
    output_ = ::testing::internal::GetCapturedStdout();
    return err;
  }

  ScopedEnv env_;
  TempDir dir_;
  // What the latest load printed; each call replaces it.
  std::string output_;
};

// The message does not say which address is blank. The untouched PongTimeout tells: defaults are
// filled in and required fields checked in a single walk, server first, so a failure there leaves
// the websocket section without its defaults.
TEST_F(ConfigModel, EmptyObjectFailsOnTheServerAddressBeforeAnythingElse) {
  Config config;
  EXPECT_EQ(load(config, "{}"), "Ip is required, but blank");
  EXPECT_EQ(config.Websocket.PongTimeout, 0);  // the walk stopped before the section
}

// The counterpart of the test above, with the same message. Here PongTimeout already holds its
// default of 60, which places the failure behind the websocket section, at the backend address.
TEST_F(ConfigModel, MissingBackendAddressFailsAfterTheWebsocketSection) {
  Config config;
  EXPECT_EQ(load(config, R"({"server":{"Ip":"127.0.0.1","Port":8080}})"),
            "Ip is required, but blank");
  EXPECT_EQ(config.Websocket.PongTimeout, 60);
  // With the address given, the walk gets one field further and reports the port. A fresh Config
  // is used so that nothing of the failed load carries over.
  Config noPort;
  EXPECT_EQ(load(noPort, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b"}})"),
            "Port is required, but blank");
}

// A zero in the file cannot be told from a missing value: fields with a default take it, so
// PongTimeout 0 becomes 60. Fields without one, such as WriteTimeout, ReadTimeout and Channels,
// stay 0.
TEST_F(ConfigModel, ZeroTakesTheDefault) {
  Config config;
  ASSERT_EQ(load(config, R"({
    "server": {"Ip": "127.0.0.1", "Port": 8080},
    "websocket": {"PongTimeout": 0, "PingTimeout": 0, "MaxMessageSize": 0, "ReadBufferSize": 0},
    "gRpc": {"Ip": "127.0.0.2", "Port": 50051}})"),
            std::nullopt);
  const WebsocketConfig& ws = config.Websocket;
  EXPECT_EQ(ws.WriteTimeout, 0);
  EXPECT_EQ(ws.ReadTimeout, 0);
  EXPECT_EQ(ws.PongTimeout, 60);
  EXPECT_EQ(ws.PingTimeout, 10);
  EXPECT_EQ(ws.MaxMessageSize, 1024);
  EXPECT_EQ(ws.ReadBufferSize, 4096);
  EXPECT_EQ(ws.WriteBufferSize, 4096);
  EXPECT_FALSE(ws.UseBinaryMessage);
  EXPECT_FALSE(ws.LogMessageBody);
  EXPECT_FALSE(config.Server.Tls);
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 0);
  EXPECT_EQ(ws.ConcurrentCalls, 1);
  EXPECT_EQ(config.GRpc.Channels, 0);
  EXPECT_EQ(config.GRpc.CallTimeoutMs, 0u);
  EXPECT_TRUE(config.GRpc.ForwardHeaders.empty());
  EXPECT_EQ(config.GRpc.MaxForwardedBytes, 8192u);
  // Validate is a step of its own after Load, and the defaults have to pass it.
  EXPECT_EQ(Validate(config), std::nullopt);
}

// Takes fields to their upper limits: 255 is the largest uint8, 4294967295 the largest uint32, and
// 64 the highest Channels value that Validate accepts. Header names keep the letter case they were
// written in.
TEST_F(ConfigModel, BackendCallSettingsAreTakenAsWritten) {
  Config config;
  ASSERT_EQ(load(config, R"({
    "server": {"Ip": "127.0.0.1", "Port": 8080},
    "websocket": {"ConcurrentCalls": 255},
    "gRpc": {"Ip": "b", "Port": 1, "Channels": 64, "CallTimeoutMs": 4294967295,
             "ForwardHeaders": ["Authorization", "x-request-id"], "MaxForwardedBytes": 65536}})"),
            std::nullopt);
  EXPECT_EQ(config.Websocket.ConcurrentCalls, 255);
  EXPECT_EQ(config.GRpc.Channels, 64);
  EXPECT_EQ(config.GRpc.CallTimeoutMs, 4294967295u);
  EXPECT_EQ(config.GRpc.ForwardHeaders,
            (std::vector<std::string>{"Authorization", "x-request-id"}));
  EXPECT_EQ(config.GRpc.MaxForwardedBytes, 65536u);
  EXPECT_EQ(Validate(config), std::nullopt);
}

TEST_F(ConfigModel, HeaderListsLoadFromEveryFileFormat) {
  struct Case {
    std::string file, content;
  };
  // The shapes differ. JSON and TOML put the backend's address straight into gRpc, while YAML has
  // it one level deeper, under serverconfig, and uses lower-case keys throughout. The header list
  // sits directly in the gRpc section in all three.
  const Case cases[] = {
      {"config.json",
       R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2,"ForwardHeaders":["A","b-c"]}})"},
      {"config.yaml",
       "server: {ip: a, port: 1}\ngrpc:\n  serverconfig: {ip: b, port: 2}\n"
       "  forwardheaders:\n    - A\n    - b-c\n"},
      {"config.toml",
       "[server]\nIp = 'a'\nPort = 1\n[gRpc]\nIp = 'b'\nPort = 2\nForwardHeaders = ['A', 'b-c']\n"},
  };
  for (const Case& c : cases) {
    Config config;
    dir_.Write(c.file, c.content);
    // Calls Load directly because the fixture's load always names config.json, and the format
    // under test goes with the file name.
    ASSERT_EQ(commons::config::Load(config, {dir_.File(c.file)}), std::nullopt) << c.file;
    EXPECT_EQ(config.GRpc.ForwardHeaders, (std::vector<std::string>{"A", "b-c"})) << c.file;
    EXPECT_EQ(config.GRpc.Port, 2) << c.file;
  }
}

// These values fit their types, so Load has to accept them and only Validate objects. 65, for
// example, is a fine uint8 but above the limit of 64 for Channels.
TEST_F(ConfigModel, ValuesOutsideTheirRangeFailValidation) {
  struct Case {
    std::string gRpc, want;
  };
  // The message names the offending value, not the whole list: "Cookie" passes and the empty name
  // after it is reported. The match of LoadBalancing is exact, so "Round_Robin" fails for its
  // capitals alone.
  const Case cases[] = {
      {R"("Channels": 65)", "gRpc.Channels: 65 is out of range 0-64"},
      {R"("ForwardHeaders": ["Cookie", ""])",
       "gRpc.ForwardHeaders: \"\" cannot be sent as a metadata key"},
      {R"("ForwardHeaders": ["X Y"])",
       "gRpc.ForwardHeaders: \"X Y\" cannot be sent as a metadata key"},
      {R"("ForwardHeaders": ["Grpc-Timeout"])",
       "gRpc.ForwardHeaders: \"Grpc-Timeout\" cannot be sent as a metadata key"},
      {R"("ForwardHeaders": ["x-data-bin"])",
       "gRpc.ForwardHeaders: \"x-data-bin\" cannot be sent as a metadata key"},
      {R"("LoadBalancing": "Round_Robin")",
       "gRpc.LoadBalancing: \"Round_Robin\" is not pick_first or round_robin"},
      {R"("LoadBalancing": "grpclb")",
       "gRpc.LoadBalancing: \"grpclb\" is not pick_first or round_robin"},
      {R"("TlsCaFile": "ca.pem", "TlsCertFile": "c.pem")",
       "gRpc.TlsCertFile and gRpc.TlsKeyFile: give both or neither"},
      {R"("TlsCaFile": "ca.pem", "TlsKeyFile": "c.key")",
       "gRpc.TlsCertFile and gRpc.TlsKeyFile: give both or neither"},
      // Without a CA the connection is clear text: these would be silently unused.
      {R"("TlsCertFile": "c.pem", "TlsKeyFile": "c.key")",
       "gRpc.TlsCertFile: needs gRpc.TlsCaFile"},
      {R"("TlsServerName": "api.internal")", "gRpc.TlsServerName: needs gRpc.TlsCaFile"},
  };
  for (const Case& c : cases) {
    Config config;
    // The fragment follows a comma inside the gRpc object, so a case has to supply at least one
    // member for the JSON to parse. ASSERT stops at a case that does not load, as validating it
    // would say nothing.
    ASSERT_EQ(
        load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2,)" + c.gRpc + "}}"),
        std::nullopt)
        << c.gRpc;
    EXPECT_EQ(Validate(config), c.want) << c.gRpc;
  }
}

// The accepted side of the rules above: a certificate together with its key and a CA, or a server
// name with a CA. The test does not write the PEM files it names, so it is the combination that is
// checked, not their content.
TEST_F(ConfigModel, BackendFleetSettingsThatValidate) {
  const std::string cases[] = {
      R"("LoadBalancing": "pick_first")",
      R"("LoadBalancing": "round_robin", "HealthCheck": true, "HealthCheckService": "x")",
      R"("Target": "ipv4:127.0.0.1:1,127.0.0.1:2")",
      R"("TlsCaFile": "ca.pem", "TlsCertFile": "c.pem", "TlsKeyFile": "c.key")",
      R"("TlsCaFile": "ca.pem", "TlsServerName": "api.internal")",
  };
  for (const std::string& c : cases) {
    Config config;
    ASSERT_EQ(
        load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2,)" + c + "}}"),
        std::nullopt)
        << c;
    EXPECT_EQ(Validate(config), std::nullopt) << c;
  }
}

// Warnings are for settings that are allowed but have no effect. They come back as a list, empty
// when there is nothing to say, and do not make the load fail. HealthCheck, for example, is
// reported until round_robin is set along with it.
TEST_F(ConfigModel, WarningsNameSettingsThatDoNotDoWhatTheySeemTo) {
  struct Case {
    std::string gRpc;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("Tls": false)", {}},
      {R"("Tls": true)",
       {"gRpc.Tls is true but gRpc.TlsCaFile is empty: the backend connection is not encrypted"}},
      {R"("Tls": true, "TlsCaFile": "ca.pem")", {}},
      {R"("HealthCheck": true)",
       {"gRpc.HealthCheck has an effect only with gRpc.LoadBalancing round_robin"}},
      {R"("HealthCheck": true, "LoadBalancing": "round_robin")", {}},
      {R"("HealthCheckService": "svc", "LoadBalancing": "round_robin")",
       {"gRpc.HealthCheckService is unused: gRpc.HealthCheck is false"}},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(
        load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2,)" + c.gRpc + "}}"),
        std::nullopt)
        << c.gRpc;
    EXPECT_EQ(Warnings(config), c.want) << c.gRpc;
  }
}

// One message stands for both settings and appears once, whichever of them is given. An empty
// tracing section stays quiet, since nothing was asked for that would go unused.
TEST_F(ConfigModel, TracingSettingsWithTracingOffAreNamedUnused) {
  const std::string unused =
      "tracing.OtlpEndpoint and tracing.SampleRatio are unused: tracing.Enabled is false";
  // The tracing section as JSON, then the warnings expected for it. SampleRatio is a text in the
  // file, hence the quotes around 0.5.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"{}", {}},
      {R"({"OtlpEndpoint": "http://127.0.0.1:4318"})", {unused}},
      {R"({"SampleRatio": "0.5"})", {unused}},
      {R"({"Enabled": true, "OtlpEndpoint": "http://127.0.0.1:4318", "SampleRatio": "0.5"})", {}},
  };
  for (const auto& [tracing, want] : cases) {
    Config config;
    ASSERT_EQ(load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2},)"
                           R"("tracing":)" +
                               tracing + "}"),
              std::nullopt)
        << tracing;
    EXPECT_EQ(Warnings(config), want) << tracing;
    // The service name takes its default whether tracing is on or off.
    EXPECT_EQ(config.Tracing.ServiceName, "tavrin-gateway");
  }
}

TEST_F(ConfigModel, PushSettingsTakeTheirDefaultsAndFailTheStartWhenUnusable) {
  // Without a push section the defaults have to validate by themselves; an empty ApiKeyFile does
  // not call for an admin port.
  Config off;
  ASSERT_EQ(load(off, kComplete), std::nullopt);
  EXPECT_EQ(off.Push.ApiKeyFile, "");
  EXPECT_EQ(off.Push.MaxMessageSize, 65536);
  EXPECT_EQ(off.Push.QueueLimit, 256);
  EXPECT_EQ(off.Push.QueueBytes, 1048576);
  EXPECT_FALSE(off.Topics.Enabled);
  EXPECT_EQ(off.Topics.AuthorizeMethod, "");
  EXPECT_EQ(off.Topics.HistorySize, 0);
  EXPECT_EQ(off.Topics.HistorySeconds, 300);
  EXPECT_EQ(off.Topics.MaxPerConnection, 64);
  EXPECT_EQ(Validate(off), std::nullopt);

  // The key proper is 16 characters, exactly the least allowed, with blanks around it and a second
  // line after it. It passes only if those are left out; the short key below has 15 characters and
  // fails.
  std::string good = dir_.Write("good.key", "  0123456789abcdef \n second line\n");
  std::string shortKey = dir_.Write("short.key", "0123456789abcde\n");
  std::string empty = dir_.Write("empty.key", "");
  // Ends inside the push object, which is left open. A case goes on with a comma and further
  // members and closes it itself; the first topics case closes it at once and opens its own
  // section.
  const std::string withKey = R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + good + R"(")";
  struct Case {
    // Members for the top level of the file, and the message expected from Validate; an empty
    // `want` means that the settings are valid.
    std::string sections, want;
  };
  // The lower limit of QueueBytes moves with MaxMessageSize, so that one message of the largest
  // size fits. With the default of 65536 a queue of 65535 is refused, yet with MaxMessageSize 100
  // a queue of 100 is enough. Likewise many settings are wrong only by what they lack: a port, a
  // CA, the other half of a pair.
  const Case cases[] = {
      {R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + good + R"("})", ""},
      {R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + good + R"(","MaxMessageSize":1048576})",
       ""},
      {R"("push":{"ApiKeyFile":")" + good + R"("})",
       "push.ApiKeyFile: the push API needs admin.Port to be set"},
      {R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + dir_.File("none.key") + R"("})",
       "push.ApiKeyFile: " + dir_.File("none.key") + ": cannot be read"},
      {R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + shortKey + R"("})",
       "push.ApiKeyFile: the key is shorter than 16 characters"},
      {R"("admin":{"Port":9},"push":{"ApiKeyFile":")" + empty + R"("})",
       "push.ApiKeyFile: the key is shorter than 16 characters"},
      {R"("push":{"MaxMessageSize":1048577})",
       "push.MaxMessageSize: 1048577 is out of range 1-1048576"},
      {R"("push":{"MaxMessageSize":-1})", "push.MaxMessageSize: -1 is out of range 1-1048576"},
      {withKey + R"(,"QueueBytes":65536})", ""},
      {withKey + R"(,"QueueBytes":65535})",
       "push.QueueBytes: 65535 is out of range 65536-1073741824 (at least push.MaxMessageSize)"},
      {withKey + R"(,"MaxMessageSize":100,"QueueBytes":100})", ""},
      {withKey + R"(,"QueueBytes":1073741825})",
       "push.QueueBytes: 1073741825 is out of range 65536-1073741824 (at least "
       "push.MaxMessageSize)"},
      // The fleet.
      {withKey + R"(,"Redis":"127.0.0.1:6379","RedisPasswordFile":")" + good + R"("})", ""},
      {withKey + R"(,"Redis":"[::1]:6379"})", ""},
      {withKey + R"(,"Redis":"redis.internal:1"})", ""},
      {withKey + R"(,"Redis":"::1:6379"})",
       R"(push.Redis: "::1:6379" is not host:port (an IPv6 host in brackets))"},
      {withKey + R"(,"Redis":"127.0.0.1"})", R"(push.Redis: "127.0.0.1" needs a port 1-65535)"},
      {withKey + R"(,"Redis":":6379"})",
       R"(push.Redis: ":6379" is not host:port (an IPv6 host in brackets))"},
      {withKey + R"(,"Redis":"h:65536"})", R"(push.Redis: "h:65536" needs a port 1-65535)"},
      {withKey + R"(,"Redis":"h:0"})", R"(push.Redis: "h:0" needs a port 1-65535)"},
      {withKey + R"(,"Redis":"h:6379","RedisPasswordFile":")" + empty + R"("})",
       "push.RedisPasswordFile: the file holds no password"},
      {withKey + R"(,"Redis":"h:6379","RedisPasswordFile":")" + dir_.File("none.pw") + R"("})",
       "push.RedisPasswordFile: " + dir_.File("none.pw") + ": cannot be read"},
      {R"("push":{"Redis":"h:6379"})", "push.Redis: the fleet needs push.ApiKeyFile to be set"},
      {R"("push":{"RedisPasswordFile":")" + good + R"("})",
       "push.RedisPasswordFile: needs push.Redis to be set"},
      // Highly available: Sentinels, TLS, an ACL user.
      {withKey + R"(,"RedisSentinels":["127.0.0.1:26379","[::1]:26380"]})", ""},
      {withKey + R"(,"RedisSentinels":["s1:26379"],"RedisSentinelPasswordFile":")" + good + R"("})",
       ""},
      {withKey + R"(,"RedisSentinels":["s1"]})",
       R"(push.RedisSentinels: "s1" needs a port 1-65535)"},
      {withKey + R"(,"Redis":"h:1","RedisSentinels":["s1:1"]})",
       "push.RedisSentinels: push.Redis must be empty when Sentinels are set"},
      {withKey + R"(,"Redis":"h:1","RedisSentinelPasswordFile":")" + good + R"("})",
       "push.RedisSentinelPasswordFile: needs push.RedisSentinels to be set"},
      {withKey + R"(,"RedisSentinels":["s1:1"],"RedisSentinelPasswordFile":")" + empty + R"("})",
       "push.RedisSentinelPasswordFile: the file holds no password"},
      {withKey + R"(,"Redis":"h:1","RedisUser":"gw","RedisPasswordFile":")" + good + R"("})", ""},
      {withKey + R"(,"Redis":"h:1","RedisUser":"gw"})",
       "push.RedisUser: needs push.RedisPasswordFile (AUTH takes both)"},
      {withKey + R"(,"Redis":"h:1","RedisTlsCertFile":"c.pem"})",
       "push.RedisTlsCertFile and push.RedisTlsKeyFile: give both or neither"},
      {withKey + R"(,"Redis":"h:1","RedisTlsCertFile":"c.pem","RedisTlsKeyFile":"k.pem"})",
       "push.RedisTlsCertFile: needs push.RedisTlsCaFile"},
      {withKey + R"(,"Redis":"h:1","RedisTlsServerName":"redis.internal"})",
       "push.RedisTlsServerName: needs push.RedisTlsCaFile"},
      {R"("push":{"RedisUser":"gw"})", "push.RedisUser: needs push.Redis to be set"},
      {R"("push":{"RedisTlsCaFile":"ca.pem"})", "push.RedisTlsCaFile: needs push.Redis to be set"},
      // Topics.
      {withKey + R"(},"topics":{"Enabled":true,"HistorySize":1000,"AuthorizeMethod":"t.m"})", ""},
      {R"("topics":{"Enabled":true})",
       "topics.Enabled: topics need the push API (push.ApiKeyFile)"},
      {R"("topics":{"HistorySize":-1})", "topics.HistorySize: -1 is out of range 0-1000000"},
      {R"("topics":{"HistorySize":1000001})",
       "topics.HistorySize: 1000001 is out of range 0-1000000"},
      {R"("topics":{"HistorySeconds":-5})", "topics.HistorySeconds: -5 is below 1"},
      {R"("topics":{"MaxPerConnection":-1})", "topics.MaxPerConnection: -1 is below 1"},
      {R"("topics":{"AuthorizeMethod":"nodot"})",
       R"(topics.AuthorizeMethod: "nodot" is not "target.method")"},
  };
  for (const Case& c : cases) {
    Config config;
    // Load has to succeed even for settings that make no sense together. Judging how they combine,
    // and reading the key and password files, is left to Validate.
    ASSERT_EQ(load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2},)" +
                               c.sections + "}"),
              std::nullopt)
        << c.sections;
    // value_or turns "no error" into an empty text, so valid and refused cases share one
    // comparison.
    EXPECT_EQ(Validate(config).value_or(""), c.want) << c.sections;
  }
  // Reads the same file directly to show which text is the secret: the first line without the
  // blanks around it.
  std::string key;
  ASSERT_EQ(ReadSecretFile(good, key), std::nullopt);
  EXPECT_EQ(key, "0123456789abcdef");
}

// The flag needs an admin port, and Validate refuses it alone instead of ignoring it. Load keeps
// the flag as written, which is why `pages` is true in the refused case too.
TEST_F(ConfigModel, DebugPagesOnTheAdminListenerNeedIt) {
  struct Case {
    std::string admin, want;
    bool pages;
  };
  const Case cases[] = {
      {"{}", "", false},
      {R"({"Port":9,"DebugPages":true})", "", true},
      {R"({"DebugPages":true})", "admin.DebugPages: the debug pages need admin.Port to be set",
       true},
  };
  for (const Case& c : cases) {
    Config config;
    ASSERT_EQ(load(config, R"({"server":{"Ip":"a","Port":1},"gRpc":{"Ip":"b","Port":2},"admin":)" +
                               c.admin + "}"),
              std::nullopt)
        << c.admin;
    EXPECT_EQ(config.Admin.DebugPages, c.pages) << c.admin;
    EXPECT_EQ(Validate(config).value_or(""), c.want) << c.admin;
  }
}

// Only zero is replaced by a default. Other values are kept, even a negative MaxMessageSize of -5,
// and the limits 65535, 255 and INT64_MAX arrive uncut. Validate is not called here: this is about
// reading, not about sense.
TEST_F(ConfigModel, ValuesAreTakenAsWritten) {
  Config config;
  ASSERT_EQ(load(config, R"({
    "server": {"Ip": "::1", "Port": 65535, "Tls": true},
    "websocket": {"WriteTimeout": 1, "ReadTimeout": 2, "PongTimeout": 255, "PingTimeout": 4,
                  "MaxMessageSize": -5, "ReadBufferSize": 1, "WriteBufferSize": 9223372036854775807,
                  "UseBinaryMessage": true, "LogMessageBody": true},
    "gRpc": {"Ip": "backend", "Port": 1, "Tls": true,
             "pool": {"InitialCapacity": 1, "MaxCapacity": 255, "IncreaseCapacity": 3}}})"),
            std::nullopt);
  EXPECT_EQ(config.Server.Ip, "::1");
  EXPECT_EQ(config.Server.Port, 65535);
  EXPECT_TRUE(config.Server.Tls);
  EXPECT_EQ(config.Websocket.WriteTimeout, 1);
  EXPECT_EQ(config.Websocket.ReadTimeout, 2);
  EXPECT_EQ(config.Websocket.PongTimeout, 255);
  EXPECT_EQ(config.Websocket.PingTimeout, 4);
  EXPECT_EQ(config.Websocket.MaxMessageSize, -5);
  EXPECT_EQ(config.Websocket.ReadBufferSize, 1);
  EXPECT_EQ(config.Websocket.WriteBufferSize, INT64_MAX);
  EXPECT_TRUE(config.Websocket.UseBinaryMessage);
  EXPECT_TRUE(config.Websocket.LogMessageBody);
  EXPECT_EQ(config.GRpc.Ip, "backend");
  EXPECT_EQ(config.GRpc.Port, 1);
  EXPECT_TRUE(config.GRpc.Tls);
  EXPECT_EQ(config.GRpc.Pool.InitialCapacity, 1);
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 255);
  EXPECT_EQ(config.GRpc.Pool.IncreaseCapacity, 3);
}

// Letter case is ignored at every level: section, nested section and field. Unknown keys are
// skipped wherever they stand and whatever they hold, so a file with extra members still loads.
TEST_F(ConfigModel, KeysMatchInAnyLetterCase) {
  Config config;
  ASSERT_EQ(load(config, R"({
    "SERVER": {"IP": "a", "port": 1, "unknown": [1, 2]},
    "WebSocket": {"pingtimeout": 7},
    "GRPC": {"ip": "b", "PORT": 2, "POOL": {"maxcapacity": 4}},
    "extra": {"anything": true}})"),
            std::nullopt);
  EXPECT_EQ(config.Server.Ip, "a");
  EXPECT_EQ(config.Server.Port, 1);
  EXPECT_EQ(config.Websocket.PingTimeout, 7);
  EXPECT_EQ(config.GRpc.Ip, "b");
  EXPECT_EQ(config.GRpc.Port, 2);
  EXPECT_EQ(config.GRpc.Pool.MaxCapacity, 4);
}

// A value that does not fit is an error and is never cut down: 256 would otherwise become 0 in a
// uint8, and the default would then hide the mistake.
TEST_F(ConfigModel, ValuesBeyondTheirFieldFailTheLoad) {
  struct Case {
    std::string json, want;
  };
  // Messages give the full path of the field and quote a number as written, which keeps
  // 9223372036854775808 exact although it is one above the largest int64. A bad list element is
  // named by its index, as in ForwardHeaders[0].
  const Case cases[] = {
      {R"({"websocket":{"PongTimeout":256}})",
       "json: cannot decode number 256 into websocket.PongTimeout of type uint8: out of range"},
      {R"({"server":{"Port":70000}})",
       "json: cannot decode number 70000 into server.Port of type uint16: out of range"},
      {R"({"server":{"Port":-1}})",
       "json: cannot decode number -1 into server.Port of type uint16: out of range"},
      {R"({"server":{"Port":80.5}})",
       "json: cannot decode number 80.5 into server.Port of type uint16: not a whole number"},
      {R"({"server":{"Port":"8080"}})",
       "json: cannot decode string into server.Port of type uint16"},
      {R"({"server":{"Ip":127}})", "json: cannot decode number into server.Ip of type string"},
      {R"({"server":{"Tls":"yes"}})", "json: cannot decode string into server.Tls of type bool"},
      {R"({"gRpc":{"pool":{"MaxCapacity":300}}})",
       "json: cannot decode number 300 into gRpc.pool.MaxCapacity of type uint8: out of range"},
      {R"({"websocket":{"MaxMessageSize":9223372036854775808}})",
       "json: cannot decode number 9223372036854775808 into websocket.MaxMessageSize of type "
       "int64: out of range"},
      {R"({"server":[]})", "json: cannot decode array into server of type ServerConfig"},
      {R"({"websocket":{"ConcurrentCalls":256}})",
       "json: cannot decode number 256 into websocket.ConcurrentCalls of type uint8: out of range"},
      {R"({"gRpc":{"Channels":-1}})",
       "json: cannot decode number -1 into gRpc.Channels of type uint8: out of range"},
      {R"({"gRpc":{"CallTimeoutMs":4294967296}})",
       "json: cannot decode number 4294967296 into gRpc.CallTimeoutMs of type uint32: out of "
       "range"},
      {R"({"gRpc":{"MaxForwardedBytes":-1}})",
       "json: cannot decode number -1 into gRpc.MaxForwardedBytes of type uint32: out of range"},
      {R"({"gRpc":{"ForwardHeaders":"Cookie"}})",
       "json: cannot decode string into gRpc.ForwardHeaders of type list"},
      {R"({"gRpc":{"ForwardHeaders":[1]}})",
       "json: cannot decode number into gRpc.ForwardHeaders[0] of type string"},
  };
  for (const Case& c : cases) {
    Config config;
    EXPECT_EQ(load(config, c.json), c.want) << c.json;
  }
  // The closing braces are missing. Only the start of the message is compared, so the rest of its
  // wording is free to change.
  Config truncated;
  Err err = load(truncated, R"({"server": {"Ip": "a")");
  // Has to stop the test on failure, because the next line dereferences err.
  ASSERT_TRUE(err);
  EXPECT_EQ(err->rfind("invalid JSON", 0), 0u) << *err;
}

// A variable's name is the prefix and the path of the field joined by underscores, either as
// declared or in capitals. A variable may also stand for a whole section and then holds a YAML
// map, so "{port: 2}" in Configurator_Server sets the server's port.
TEST_F(ConfigModel, EveryFieldHasItsVariable) {
  struct Case {
    std::string name, value;
    std::function<int64_t(const Config&)> field;
    int64_t want;
  };
  // The backend's address is reached only through ServerConfig. Configurator_GRpc_Port and a port
  // placed directly in the Configurator_GRpc map have no effect, and those rows expect 50051 from
  // the file. A row with two fields adds them up: 14 + 15 gives 29.
  const Case cases[] = {
      {"Configurator_Server_Port", "1", [](const Config& c) { return c.Server.Port; }, 1},
      {"CONFIGURATOR_SERVER_TLS", "true", [](const Config& c) { return c.Server.Tls; }, 1},
      {"Configurator_Server", "{port: 2}", [](const Config& c) { return c.Server.Port; }, 2},
      {"CONFIGURATOR_WEBSOCKET_WRITETIMEOUT", "3",
       [](const Config& c) { return c.Websocket.WriteTimeout; }, 3},
      {"Configurator_Websocket_ReadTimeout", "4",
       [](const Config& c) { return c.Websocket.ReadTimeout; }, 4},
      {"Configurator_Websocket_PongTimeout", "5",
       [](const Config& c) { return c.Websocket.PongTimeout; }, 5},
      {"Configurator_Websocket_PingTimeout", "6",
       [](const Config& c) { return c.Websocket.PingTimeout; }, 6},
      {"Configurator_Websocket_MaxMessageSize", "-7",
       [](const Config& c) { return c.Websocket.MaxMessageSize; }, -7},
      {"CONFIGURATOR_WEBSOCKET_READBUFFERSIZE", "8",
       [](const Config& c) { return c.Websocket.ReadBufferSize; }, 8},
      {"Configurator_Websocket_WriteBufferSize", "9",
       [](const Config& c) { return c.Websocket.WriteBufferSize; }, 9},
      {"Configurator_Websocket_UseBinaryMessage", "true",
       [](const Config& c) { return c.Websocket.UseBinaryMessage; }, 1},
      {"Configurator_Websocket_LogMessageBody", "true",
       [](const Config& c) { return c.Websocket.LogMessageBody; }, 1},
      {"Configurator_Websocket", "{readbuffersize: 10, usebinarymessage: true}",
       [](const Config& c) { return c.Websocket.ReadBufferSize; }, 10},
      {"Configurator_GRpc_ServerConfig_Port", "11", [](const Config& c) { return c.GRpc.Port; },
       11},
      {"CONFIGURATOR_GRPC_SERVERCONFIG_TLS", "true", [](const Config& c) { return c.GRpc.Tls; }, 1},
      {"Configurator_GRpc_Port", "12", [](const Config& c) { return c.GRpc.Port; }, 50051},
      {"Configurator_GRpc_ServerConfig", "{port: 13}", [](const Config& c) { return c.GRpc.Port; },
       13},
      {"Configurator_GRpc", "{serverconfig: {port: 14}, pool: {maxcapacity: 15}}",
       [](const Config& c) { return c.GRpc.Port + c.GRpc.Pool.MaxCapacity; }, 29},
      {"Configurator_GRpc", "{port: 16}", [](const Config& c) { return c.GRpc.Port; }, 50051},
      {"Configurator_GRpc_Pool", "{initialcapacity: 17}",
       [](const Config& c) { return c.GRpc.Pool.InitialCapacity; }, 17},
      {"Configurator_GRpc_Pool_MaxCapacity", "18",
       [](const Config& c) { return c.GRpc.Pool.MaxCapacity; }, 18},
      {"CONFIGURATOR_GRPC_POOL_INCREASECAPACITY", "19",
       [](const Config& c) { return c.GRpc.Pool.IncreaseCapacity; }, 19},
      {"CONFIGURATOR_WEBSOCKET_CONCURRENTCALLS", "20",
       [](const Config& c) { return c.Websocket.ConcurrentCalls; }, 20},
      {"CONFIGURATOR_GRPC_CHANNELS", "21", [](const Config& c) { return c.GRpc.Channels; }, 21},
      {"Configurator_GRpc_CallTimeoutMs", "22",
       [](const Config& c) { return c.GRpc.CallTimeoutMs; }, 22},
      {"CONFIGURATOR_GRPC_FORWARDHEADERS", "[Authorization, Cookie, X-Request-Id]",
       [](const Config& c) { return c.GRpc.ForwardHeaders.size(); }, 3},
      {"Configurator_GRpc", "{channels: 23, serverconfig: {port: 1}}",
       [](const Config& c) { return c.GRpc.Channels; }, 23},
      {"CONFIGURATOR_GRPC_TARGET", "dns:///api.internal:50051",
       [](const Config& c) { return c.GRpc.Target.size(); }, 25},
      {"Configurator_GRpc_LoadBalancing", "round_robin",
       [](const Config& c) { return c.GRpc.LoadBalancing.size(); }, 11},
      {"CONFIGURATOR_GRPC_HEALTHCHECK", "true", [](const Config& c) { return c.GRpc.HealthCheck; },
       1},
      {"CONFIGURATOR_GRPC_HEALTHCHECKSERVICE", "abc",
       [](const Config& c) { return c.GRpc.HealthCheckService.size(); }, 3},
      {"CONFIGURATOR_GRPC_TLSCAFILE", "/etc/ca.pem",
       [](const Config& c) { return c.GRpc.TlsCaFile.size(); }, 11},
      {"CONFIGURATOR_GRPC_TLSCERTFILE", "c.pem",
       [](const Config& c) { return c.GRpc.TlsCertFile.size(); }, 5},
      {"CONFIGURATOR_GRPC_TLSKEYFILE", "k.pem",
       [](const Config& c) { return c.GRpc.TlsKeyFile.size(); }, 5},
      {"CONFIGURATOR_GRPC_TLSSERVERNAME", "api",
       [](const Config& c) { return c.GRpc.TlsServerName.size(); }, 3},
      {"CONFIGURATOR_PUSH_QUEUELIMIT", "24", [](const Config& c) { return c.Push.QueueLimit; }, 24},
      {"CONFIGURATOR_PUSH_QUEUEBYTES", "70000", [](const Config& c) { return c.Push.QueueBytes; },
       70000},
      {"Configurator_Push_MaxMessageSize", "25",
       [](const Config& c) { return c.Push.MaxMessageSize; }, 25},
      {"Configurator_Push_NodeName", "node-26",
       [](const Config& c) { return c.Push.NodeName.size(); }, 7},
  };
  // Written once for all rows; the calls with an empty text below read this file again.
  dir_.Write("config.json", kComplete);
  for (const Case& c : cases) {
    // A new scope for each row keeps the variables apart. The row that expects the file's 50051
    // comes after one that sets the port to 11, and it would fail if that value were still there.
    ScopedEnv env;
    env.Set(c.name, c.value);
    Config config;
    ASSERT_EQ(load(config, ""), std::nullopt) << c.name;
    EXPECT_EQ(c.field(config), c.want) << c.name << "=" << c.value;
  }
}

// The order of strength is file, section variable, field variable. The server's port is 8080 in
// the file, 1 in the section and 2 in the field, and ends up as 2. The section still counts for
// what no field variable names, here the server's address.
TEST_F(ConfigModel, FieldVariablesWinOverSectionVariables) {
  env_.Set("Configurator_Server", "{ip: section, port: 1}");
  env_.Set("CONFIGURATOR_SERVER_PORT", "2");
  env_.Set("Configurator_GRpc_ServerConfig", "{ip: embedded, port: 3}");
  env_.Set("Configurator_GRpc_ServerConfig_Ip", "field");
  Config config;
  ASSERT_EQ(load(config, kComplete), std::nullopt);
  EXPECT_EQ(config.Server.Ip, "section");
  EXPECT_EQ(config.Server.Port, 2);
  EXPECT_EQ(config.GRpc.Ip, "field");
  EXPECT_EQ(config.GRpc.Port, 3);
}

// When both spellings are set, the one in declared case is used. The spelling in capitals is a
// fallback, and it takes effect once the other is gone.
TEST_F(ConfigModel, DeclaredCaseVariableWinsOverCapitals) {
  env_.Set("Configurator_Server_Port", "9000");
  env_.Set("CONFIGURATOR_SERVER_PORT", "9100");
  Config both;
  ASSERT_EQ(load(both, kComplete), std::nullopt);
  EXPECT_EQ(both.Server.Port, 9000);
  env_.Unset("Configurator_Server_Port");
  // A second Config, so that the 9000 from the first load cannot pass for a result. The empty text
  // below makes load reuse the file written above.
  Config capitals;
  ASSERT_EQ(load(capitals, ""), std::nullopt);
  EXPECT_EQ(capitals.Server.Port, 9100);
}

// A missing file is not an error in itself: the required fields may come from variables instead.
// Defaults are filled in as usual, and the only trace is the notice on standard output.
TEST_F(ConfigModel, VariablesAloneWithoutAnyFile) {
  env_.Set("CONFIGURATOR_SERVER_IP", "0.0.0.0");
  env_.Set("CONFIGURATOR_SERVER_PORT", "8081");
  env_.Set("CONFIGURATOR_GRPC_SERVERCONFIG_IP", "localhost");
  env_.Set("CONFIGURATOR_GRPC_SERVERCONFIG_PORT", "50052");
  Config config;
  ASSERT_EQ(load(config, ""), std::nullopt);
  EXPECT_EQ(output_, "Failed to find configuration " + dir_.File("config.json") + "\n");
  EXPECT_EQ(config.Server.Ip, "0.0.0.0");
  EXPECT_EQ(config.Server.Port, 8081);
  EXPECT_EQ(config.GRpc.Ip, "localhost");
  EXPECT_EQ(config.GRpc.Port, 50052);
  EXPECT_EQ(config.Websocket.PingTimeout, 10);
  EXPECT_EQ(config.Websocket.WriteBufferSize, 4096);
  EXPECT_EQ(config.GRpc.Pool.InitialCapacity, 0);
}

// CONFIGOR_ENV picks a second file whose name carries the value before the extension, and lays it
// over the base. Only the fields it names change: the port becomes 9999, while the address still
// comes from config.json.
TEST_F(ConfigModel, EnvironmentVariantOverridesTheBaseFile) {
  env_.Set("CONFIGOR_ENV", "staging");
  // Has to be in place before load, which writes the base file and reads both in one go.
  dir_.Write("config.staging.json", R"({"server":{"Port":9999},"websocket":{"PingTimeout":20}})");
  Config config;
  ASSERT_EQ(load(config, kComplete), std::nullopt);
  EXPECT_EQ(config.Server.Ip, "127.0.0.1");
  EXPECT_EQ(config.Server.Port, 9999);
  EXPECT_EQ(config.Websocket.PingTimeout, 20);
  // The base file was found, so no notice is printed.
  EXPECT_EQ(output_, "");
}

// With config.json missing, a config.example.json next to its path is used and the notice says so.
// The test copies the repository's own file, so editing that file can break the values expected
// here.
TEST_F(ConfigModel, ExampleFileOfTheRepositoryLoads) {
  std::filesystem::copy_file(std::string(TAVRIN_SOURCE_DIR) + "/config.example.json",
                             dir_.File("config.example.json"));
  Config config;
  ASSERT_EQ(load(config, ""), std::nullopt);
  EXPECT_EQ(output_, "Failed to find configuration " + dir_.File("config.json") +
                         ", using example file " + dir_.File("config.example.json") + "\n");
  EXPECT_EQ(config.Server.Ip, "127.0.0.1");
  EXPECT_EQ(config.Server.Port, 8080);
  EXPECT_EQ(config.GRpc.Ip, "127.0.0.1");
  EXPECT_EQ(config.GRpc.Port, 50051);
  EXPECT_FALSE(config.Websocket.LogMessageBody);
  // The example drops idle and half-open clients; the model's default keeps them.
  EXPECT_EQ(config.Websocket.ReadTimeout, 60);
  EXPECT_EQ(Config{}.Websocket.ReadTimeout, 0);
}

// The only test that touches the process-wide instance.
TEST(ConfigInstance, FirstInitConfigLoadsAndLaterCallsChangeNothing) {
  ScopedEnv env;
  TempDir dir;
  // Null until the first InitConfig. This holds only while no other test in the same process calls
  // InitConfig, which is why the tests above use Load with a Config of their own.
  EXPECT_EQ(GetConfig(), nullptr);
  std::string path = dir.Write("config.json", kComplete);
  ::testing::internal::CaptureStdout();
  // Output is captured only to keep a possible notice out of the test log; unlike in the fixture,
  // the text is not looked at.
  Err err = InitConfig(path);
  ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(err, std::nullopt);
  const Config* config = GetConfig();
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->Server.Port, 8080);
  EXPECT_EQ(config->Websocket.PingTimeout, 10);

  // "{}" lacks the required fields and would fail if it were loaded. The success of this call
  // therefore shows that the file is not read again, and so does the missing path after it.
  std::string other = dir.Write("other.json", "{}");
  EXPECT_EQ(InitConfig(other), std::nullopt);
  EXPECT_EQ(InitConfig(dir.File("missing.json")), std::nullopt);
  // The same address as before: a pointer taken after the first call stays good through later
  // ones.
  EXPECT_EQ(GetConfig(), config);
  EXPECT_EQ(config->Server.Port, 8080);
}

// What the URL leaves out is filled in: port 4318, and the path /v1/traces when there is none or
// just "/". An IPv6 host loses its brackets. Only plain http is taken, in any letter case, and a
// port that is empty, 0, above 65535 or not all digits refuses the whole URL.
TEST(TracingSettings, EndpointAndRatio) {
  struct Case {
    std::string_view url;
    bool valid;
    // The expected parts have defaults so that a refused URL needs only its text and `false`.
    std::string host = {};
    uint16_t port = 0;
    std::string path = {};
  };
  const Case cases[] = {
      {"http://127.0.0.1:4318", true, "127.0.0.1", 4318, "/v1/traces"},
      {"http://127.0.0.1", true, "127.0.0.1", 4318, "/v1/traces"},
      {"HTTP://collector.local:9000/", true, "collector.local", 9000, "/v1/traces"},
      {"http://[::1]:4318/otlp/v1/traces", true, "::1", 4318, "/otlp/v1/traces"},
      {"http://[::1]", true, "::1", 4318, "/v1/traces"},
      {"https://127.0.0.1:4318", false},
      {"127.0.0.1:4318", false},
      {"http://", false},
      {"http://:4318", false},
      {"http://host:", false},
      {"http://host:0", false},
      {"http://host:65536", false},
      {"http://host:12a", false},
      {"http://[::1", false},
      {"http://[::1]x", false},
      {"http://user@host", false},
      {"http://host/a b", false},
  };
  for (const Case& c : cases) {
    std::optional<HTTPEndpoint> got = ParseHTTPEndpoint(c.url);
    ASSERT_EQ(got.has_value(), c.valid) << c.url;
    // For a refused URL there is nothing to compare, and reading `got` would be undefined.
    if (!got) continue;
    EXPECT_EQ(got->host, c.host) << c.url;
    EXPECT_EQ(got->port, c.port) << c.url;
    EXPECT_EQ(got->path, c.path) << c.url;
  }
  // Without an endpoint the ratio is 0, so nothing is sampled. With an endpoint but no ratio it is
  // 1, and a ratio given as text is converted. Enabled is not set here, so the result does not
  // wait for it.
  TracingConfig tracing;
  EXPECT_EQ(SampleRatioOf(tracing), 0);
  tracing.OtlpEndpoint = "http://127.0.0.1:4318";
  EXPECT_EQ(SampleRatioOf(tracing), 1);
  tracing.SampleRatio = "0.01";
  EXPECT_DOUBLE_EQ(SampleRatioOf(tracing), 0.01);
}

}  // namespace
}  // namespace tavrin::config
