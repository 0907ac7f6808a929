/*
 * Maps each configuration record's fields to their keys in the configuration files, with defaults
 * given as text whatever the field's type. Config ties the records together: its sections and the
 * nested pool use keys that start in lower case, while the other keys repeat the member's name
 * exactly. Records nested in others are described first, so PoolConfig precedes GRpcConfig and
 * Config comes last. Defaults here can differ from the member initialisers in config.h: a
 * WebsocketConfig built directly in code has PongTimeout 0, where the description gives 60. Fields
 * with neither a default nor a required mark start from their initialiser, which is zero, false or
 * empty.
 */
#pragma once

// How the configuration records describe themselves to the loader: keys, defaults and
// required values.

#include "commons/config/describe.h"
#include "config/config.h"

namespace tavrin::config {

// One description serves two places: the server section and, through the embed in GRpcConfig, the
// backend's address, so a new default or required mark here affects both. Ip and Port are marked
// required and have no default, and that holds for the backend even when Target is dialled
// instead. The attributes are designated initialisers, which C++ accepts only in declaration
// order; keep json, then defaultValue, then required, as UseBinaryMessage does. Some defaults
// further down belong together: QueueBytes 1048576 divided by MaxMessageSize 65536 lets 16 push
// bodies of the largest size wait for one client, so raising only the message size lowers that
// number.
TAVRIN_CONFIG_RECORD(ServerConfig, TAVRIN_CONFIG_FIELD(Ip, .json = "Ip", .required = "true"),
                     TAVRIN_CONFIG_FIELD(Port, .json = "Port", .required = "true"),
                     TAVRIN_CONFIG_FIELD(Tls, .json = "Tls", .defaultValue = "false"))

TAVRIN_CONFIG_RECORD(
    WebsocketConfig, TAVRIN_CONFIG_FIELD(WriteTimeout, .json = "WriteTimeout", .defaultValue = "0"),
    TAVRIN_CONFIG_FIELD(ReadTimeout, .json = "ReadTimeout", .defaultValue = "0"),
    TAVRIN_CONFIG_FIELD(PongTimeout, .json = "PongTimeout", .defaultValue = "60"),
    TAVRIN_CONFIG_FIELD(PingTimeout, .json = "PingTimeout", .defaultValue = "10"),
    TAVRIN_CONFIG_FIELD(MaxMessageSize, .json = "MaxMessageSize", .defaultValue = "1024"),
    TAVRIN_CONFIG_FIELD(ReadBufferSize, .json = "ReadBufferSize", .defaultValue = "4096"),
    TAVRIN_CONFIG_FIELD(WriteBufferSize, .json = "WriteBufferSize", .defaultValue = "4096"),
    TAVRIN_CONFIG_FIELD(UseBinaryMessage, .json = "UseBinaryMessage", .defaultValue = "false",
                        .required = "false"),
    TAVRIN_CONFIG_FIELD(LogMessageBody, .json = "LogMessageBody", .defaultValue = "false"),
    TAVRIN_CONFIG_FIELD(ConcurrentCalls, .json = "ConcurrentCalls", .defaultValue = "1"),
    TAVRIN_CONFIG_FIELD(DrainTimeout, .json = "DrainTimeout"),
    TAVRIN_CONFIG_FIELD(HandshakeTimeout, .json = "HandshakeTimeout"),
    TAVRIN_CONFIG_FIELD(ReloadOnHangup, .json = "ReloadOnHangup", .defaultValue = "false"),
    TAVRIN_CONFIG_FIELD(MaxConnections, .json = "MaxConnections"),
    TAVRIN_CONFIG_FIELD(AllowedOrigins, .json = "AllowedOrigins"),
    TAVRIN_CONFIG_FIELD(CallsPerSecond, .json = "CallsPerSecond"),
    TAVRIN_CONFIG_FIELD(CallBurst, .json = "CallBurst"),
    TAVRIN_CONFIG_FIELD(MaxConnectionsPerAddress, .json = "MaxConnectionsPerAddress"),
    TAVRIN_CONFIG_FIELD(SpreadConnections, .json = "SpreadConnections", .defaultValue = "false"),
    TAVRIN_CONFIG_FIELD(TrustedProxies, .json = "TrustedProxies"))

TAVRIN_CONFIG_RECORD(AdminConfig,
                     TAVRIN_CONFIG_FIELD(Ip, .json = "Ip", .defaultValue = "127.0.0.1"),
                     TAVRIN_CONFIG_FIELD(Port, .json = "Port"),
                     TAVRIN_CONFIG_FIELD(DebugPages, .json = "DebugPages", .defaultValue = "false"))

TAVRIN_CONFIG_RECORD(
    AuthConfig, TAVRIN_CONFIG_FIELD(Mode, .json = "Mode"),
    TAVRIN_CONFIG_FIELD(JwtKeyFiles, .json = "JwtKeyFiles"),
    TAVRIN_CONFIG_FIELD(JwtIssuer, .json = "JwtIssuer"),
    TAVRIN_CONFIG_FIELD(JwtAudience, .json = "JwtAudience"),
    TAVRIN_CONFIG_FIELD(LeewaySeconds, .json = "LeewaySeconds"),
    TAVRIN_CONFIG_FIELD(Cookie, .json = "Cookie"), TAVRIN_CONFIG_FIELD(Method, .json = "Method"),
    TAVRIN_CONFIG_FIELD(TimeoutMs, .json = "TimeoutMs", .defaultValue = "2000"),
    TAVRIN_CONFIG_FIELD(RejectWith, .json = "RejectWith", .defaultValue = "close"),
    TAVRIN_CONFIG_FIELD(RequireExpiry, .json = "RequireExpiry", .defaultValue = "true"),
    TAVRIN_CONFIG_FIELD(MaxPending, .json = "MaxPending", .defaultValue = "1024"),
    TAVRIN_CONFIG_FIELD(JwksUrl, .json = "JwksUrl"),
    TAVRIN_CONFIG_FIELD(JwksCaFile, .json = "JwksCaFile"),
    TAVRIN_CONFIG_FIELD(JwksRefreshSeconds, .json = "JwksRefreshSeconds", .defaultValue = "300"),
    TAVRIN_CONFIG_FIELD(TokenCacheSize, .json = "TokenCacheSize"))

TAVRIN_CONFIG_RECORD(PoolConfig, TAVRIN_CONFIG_FIELD(InitialCapacity, .json = "InitialCapacity"),
                     TAVRIN_CONFIG_FIELD(MaxCapacity, .json = "MaxCapacity"),
                     TAVRIN_CONFIG_FIELD(IncreaseCapacity, .json = "IncreaseCapacity"))

TAVRIN_CONFIG_RECORD(
    GRpcConfig, TAVRIN_CONFIG_EMBED(ServerConfig), TAVRIN_CONFIG_FIELD(Pool, .json = "pool"),
    TAVRIN_CONFIG_FIELD(Channels, .json = "Channels"),
    TAVRIN_CONFIG_FIELD(CallTimeoutMs, .json = "CallTimeoutMs"),
    TAVRIN_CONFIG_FIELD(ForwardHeaders, .json = "ForwardHeaders"),
    TAVRIN_CONFIG_FIELD(Target, .json = "Target"),
    TAVRIN_CONFIG_FIELD(LoadBalancing, .json = "LoadBalancing"),
    TAVRIN_CONFIG_FIELD(HealthCheck, .json = "HealthCheck"),
    TAVRIN_CONFIG_FIELD(HealthCheckService, .json = "HealthCheckService"),
    TAVRIN_CONFIG_FIELD(TlsCaFile, .json = "TlsCaFile"),
    TAVRIN_CONFIG_FIELD(TlsCertFile, .json = "TlsCertFile"),
    TAVRIN_CONFIG_FIELD(TlsKeyFile, .json = "TlsKeyFile"),
    TAVRIN_CONFIG_FIELD(TlsServerName, .json = "TlsServerName"),
    TAVRIN_CONFIG_FIELD(MaxForwardedBytes, .json = "MaxForwardedBytes", .defaultValue = "8192"),
    TAVRIN_CONFIG_FIELD(ChannelsByThread, .json = "ChannelsByThread", .defaultValue = "false"))

TAVRIN_CONFIG_RECORD(
    PushConfig, TAVRIN_CONFIG_FIELD(ApiKeyFile, .json = "ApiKeyFile"),
    TAVRIN_CONFIG_FIELD(MaxMessageSize, .json = "MaxMessageSize", .defaultValue = "65536"),
    TAVRIN_CONFIG_FIELD(QueueLimit, .json = "QueueLimit", .defaultValue = "256"),
    TAVRIN_CONFIG_FIELD(QueueBytes, .json = "QueueBytes", .defaultValue = "1048576"),
    TAVRIN_CONFIG_FIELD(Redis, .json = "Redis"),
    TAVRIN_CONFIG_FIELD(RedisPasswordFile, .json = "RedisPasswordFile"),
    TAVRIN_CONFIG_FIELD(NodeName, .json = "NodeName"),
    TAVRIN_CONFIG_FIELD(RedisUser, .json = "RedisUser"),
    TAVRIN_CONFIG_FIELD(ReadyNeedsBroker, .json = "ReadyNeedsBroker", .defaultValue = "false"),
    TAVRIN_CONFIG_FIELD(RedisTlsCaFile, .json = "RedisTlsCaFile"),
    TAVRIN_CONFIG_FIELD(RedisTlsCertFile, .json = "RedisTlsCertFile"),
    TAVRIN_CONFIG_FIELD(RedisTlsKeyFile, .json = "RedisTlsKeyFile"),
    TAVRIN_CONFIG_FIELD(RedisTlsServerName, .json = "RedisTlsServerName"),
    TAVRIN_CONFIG_FIELD(RedisSentinels, .json = "RedisSentinels"),
    TAVRIN_CONFIG_FIELD(RedisMasterName, .json = "RedisMasterName", .defaultValue = "tavrin"),
    TAVRIN_CONFIG_FIELD(RedisSentinelPasswordFile, .json = "RedisSentinelPasswordFile"))

TAVRIN_CONFIG_RECORD(LogConfig,
                     TAVRIN_CONFIG_FIELD(Format, .json = "Format", .defaultValue = "text"))

TAVRIN_CONFIG_RECORD(TracingConfig, TAVRIN_CONFIG_FIELD(Enabled, .json = "Enabled"),
                     TAVRIN_CONFIG_FIELD(OtlpEndpoint, .json = "OtlpEndpoint"),
                     TAVRIN_CONFIG_FIELD(SampleRatio, .json = "SampleRatio"),
                     TAVRIN_CONFIG_FIELD(ServiceName, .json = "ServiceName",
                                         .defaultValue = "tavrin-gateway"))

TAVRIN_CONFIG_RECORD(
    TopicsConfig, TAVRIN_CONFIG_FIELD(Enabled, .json = "Enabled", .defaultValue = "false"),
    TAVRIN_CONFIG_FIELD(AuthorizeMethod, .json = "AuthorizeMethod"),
    TAVRIN_CONFIG_FIELD(HistorySize, .json = "HistorySize"),
    TAVRIN_CONFIG_FIELD(HistorySeconds, .json = "HistorySeconds", .defaultValue = "300"),
    TAVRIN_CONFIG_FIELD(MaxPerConnection, .json = "MaxPerConnection", .defaultValue = "64"))

TAVRIN_CONFIG_RECORD(
    Config, TAVRIN_CONFIG_FIELD(Server, .json = "server"),
    TAVRIN_CONFIG_FIELD(Websocket, .json = "websocket"), TAVRIN_CONFIG_FIELD(GRpc, .json = "gRpc"),
    TAVRIN_CONFIG_FIELD(Admin, .json = "admin"), TAVRIN_CONFIG_FIELD(Auth, .json = "auth"),
    TAVRIN_CONFIG_FIELD(Push, .json = "push"), TAVRIN_CONFIG_FIELD(Log, .json = "log"),
    TAVRIN_CONFIG_FIELD(Tracing, .json = "tracing"), TAVRIN_CONFIG_FIELD(Topics, .json = "topics"))

}  // namespace tavrin::config
