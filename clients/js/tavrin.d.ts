// Type declarations of the Tavrin gateway client (tavrin.js).

/** The codes a call can be rejected with: the gateway's numbers, or the client's own words. */
export type TavrinErrorCode =
  | -32700 // the gateway could not read the request (params that are not texts, ...)
  | -32601 // the method is not "target.method"
  | -32603 // the gateway could not make a backend client or encode the answer
  | -32000 // the backend call failed; grpcCode holds the gRPC status
  | -32602 // (subscribe) not a topic name: 1 to 200 printable ASCII characters without spaces
  | -32003 // (subscribe) the API server's authorizer refused the topic
  | -32029 // (subscribe) the connection holds as many topics as the gateway allows
  | "disconnected" // the connection dropped after the call was sent; it may have run (a 1001 retried it once already, or retryOnDrain is off)
  | "timeout" // no answer within the call's timeout
  | "aborted" // the call's AbortSignal fired
  | "closed" // close() was called
  | "unauthorized" // the gateway refused the connection (4401, 4403) and the client gave up
  | "unsubscribed" // (a subscription's ready) unsubscribed before the gateway answered
  | "socket" // (in "error" events only) the WebSocket reported an error
  | "protocol"; // (in "error" events only) an answer that is not a JSON envelope

/** The `data` of a -32000 error: the backend's gRPC status. */
export interface GrpcStatusData {
  code: number;
  message?: string;
  details?: { type_url: string; value: string }[];
}

export class TavrinError extends Error {
  readonly name: "TavrinError";
  readonly code: TavrinErrorCode | number;
  readonly message: string;
  /** The gateway's `error.data`, when it sent one. */
  readonly data: GrpcStatusData | unknown | undefined;
  /** `data.code`: the gRPC status number of a failed backend call (5 NotFound, 14 Unavailable, ...). */
  readonly grpcCode: number | undefined;
  constructor(code: TavrinErrorCode | number, message: string, data?: unknown, options?: { cause?: unknown });
}

/** A WebSocket constructor as browsers and the `ws` package have it. */
export interface WebSocketLike {
  readonly readyState: number;
  binaryType: string;
  send(data: string): void;
  close(code?: number, reason?: string): void;
  addEventListener(type: string, listener: (event: any) => void): void;
}
export type WebSocketConstructor = new (url: string) => WebSocketLike;

export interface TavrinClientOptions {
  /** Reconnect after every close the client did not ask for (default true). */
  reconnect?: boolean;
  /**
   * Send again, once, on the next connection, a call left unanswered by a gateway's 1001: a
   * draining gateway never ran it (default true; needs reconnect).
   */
  retryOnDrain?: boolean;
  /** Lower bound of the back-off, and its first window's size (default 250). */
  minDelayMs?: number;
  /** Upper bound of the back-off (default 10000). */
  maxDelayMs?: number;
  /** Default timeout of each call, counted from call(); 0 means none (default 30000). */
  callTimeoutMs?: number;
  /**
   * Sent as the query parameter access_token of every connection: a text, or a function
   * (possibly async) called before every connect and reconnect. After a refusal (4401, 4403)
   * a function gets one more try with a new token; a text gives up at once.
   */
  token?: string | (() => string | Promise<string>);
  /** The WebSocket implementation (default globalThis.WebSocket; in Node pass `ws`). */
  WebSocket?: WebSocketConstructor;
}

export interface CallOptions {
  /** This call's timeout in milliseconds; 0 means none. */
  timeoutMs?: number;
  signal?: AbortSignal;
  /**
   * W3C trace context of the caller's span ("00-<trace id>-<span id>-<flags>"), sent in the
   * envelope: a gateway with tracing on continues that trace to the API server.
   */
  traceparent?: string;
  /** The W3C tracestate that goes with `traceparent`. */
  tracestate?: string;
}

export interface SubscribeOptions {
  /**
   * The offset the application saw last (from a state it kept): the gateway first delivers the
   * publications after it that its history still holds. Only the topic's first subscriber's counts.
   */
  since?: number;
}

/** Where a publication stands in its topic: offsets grow by one per publication. */
export interface TopicMessage {
  readonly topic: string;
  readonly offset: number;
}

/** The gateway's answer to a subscribe. */
export interface SubscribeAnswer {
  readonly topic: string;
  /** The topic's newest offset once the missed publications were delivered. */
  readonly offset: number;
  /** False when publications after `since` were no longer in the gateway's history. */
  readonly recovered: boolean;
}

/** Unsubscribes when called (again: nothing happens). */
export interface Subscription {
  (): void;
  /**
   * The first answer of the gateway; rejects with a TavrinError when the subscribe was refused,
   * the subscription ended first ("unsubscribed") or the client did ("closed", ...).
   */
  readonly ready: Promise<SubscribeAnswer>;
}

export type TavrinState = "connecting" | "open" | "reconnecting" | "closed";

export interface TavrinCloseEvent extends Event {
  readonly type: "close";
  readonly code: number;
  readonly reason: string;
  readonly wasClean: boolean;
}
export interface TavrinReconnectingEvent extends Event {
  readonly type: "reconnecting";
  /** 1 for the first retry after a drop, counting up until a connection opens. */
  readonly attempt: number;
  readonly delayMs: number;
}
export interface TavrinErrorEvent extends Event {
  readonly type: "error";
  readonly error: unknown;
}
export interface TavrinUnauthorizedEvent extends Event {
  readonly type: "unauthorized";
  /** 4401 (no valid token) or 4403 (not allowed). */
  readonly code: number;
  readonly reason: string;
}
/** A message the API server pushed through the gateway's push API. */
export interface TavrinPushEvent extends Event {
  readonly type: "push";
  readonly detail: {
    /** Counts this connection's pushes from 1: a gap means one was dropped. */
    readonly id: number;
    /** The pushed JSON value. */
    readonly body: unknown;
  };
}
/** A publication of a topic that no subscribe() of this client asked for (the token or the API server did). */
export interface TavrinTopicEvent extends Event {
  readonly type: "topic";
  readonly detail: {
    readonly topic: string;
    readonly offset: number;
    /** The published JSON value. */
    readonly body: unknown;
  };
}
/** The gateway answered a subscribe: the first one, or the one made again after a reconnect. */
export interface TavrinSubscribedEvent extends Event {
  readonly type: "subscribed";
  readonly topic: string;
  readonly offset: number;
  readonly recovered: boolean;
}
/**
 * Publications after `since` up to `offset` are lost for good (no longer in the gateway's
 * history, the topic numbered anew, or a jump in the offsets): reload the state they would
 * have changed.
 */
export interface TavrinRecoveryFailedEvent extends Event {
  readonly type: "recoveryfailed";
  readonly topic: string;
  readonly since: number;
  readonly offset: number;
}
/**
 * The gateway refused a subscribe (-32602, -32003, -32029, ...); the subscription has ended,
 * unless `retryInMs` is set.
 */
export interface TavrinSubscribeFailedEvent extends Event {
  readonly type: "subscribefailed";
  readonly topic: string;
  readonly error: TavrinError;
  /** Set when a subscription the gateway took before failed with -32000 after a reconnect: tried again then. */
  readonly retryInMs?: number;
}
export interface TavrinEventMap {
  open: Event;
  unauthorized: TavrinUnauthorizedEvent;
  close: TavrinCloseEvent;
  reconnecting: TavrinReconnectingEvent;
  error: TavrinErrorEvent;
  push: TavrinPushEvent;
  topic: TavrinTopicEvent;
  subscribed: TavrinSubscribedEvent;
  recoveryfailed: TavrinRecoveryFailedEvent;
  subscribefailed: TavrinSubscribeFailedEvent;
}

export class TavrinEvent extends Event {
  constructor(type: string, fields: object);
}

export class TavrinClient extends EventTarget {
  constructor(url: string | URL, options?: TavrinClientOptions);
  readonly url: string | URL;
  readonly state: TavrinState;
  /** Resolves with the result text ("" for an empty answer); rejects with a TavrinError. */
  call(method: string, params?: readonly (string | null)[], options?: CallOptions): Promise<string>;
  /**
   * Subscribes to `topic`: `onMessage` gets each publication once, in offset order, also across
   * reconnects (the client subscribes again from the last offset it saw).
   */
  subscribe(
    topic: string,
    onMessage: (body: unknown, message: TopicMessage) => void,
    options?: SubscribeOptions,
  ): Subscription;
  /** Closes for good: no reconnect, pending calls rejected with "closed". */
  close(code?: number, reason?: string): void;
  addEventListener<K extends keyof TavrinEventMap>(
    type: K,
    listener: (this: TavrinClient, event: TavrinEventMap[K]) => void,
    options?: boolean | AddEventListenerOptions,
  ): void;
  addEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | AddEventListenerOptions,
  ): void;
  removeEventListener<K extends keyof TavrinEventMap>(
    type: K,
    listener: (this: TavrinClient, event: TavrinEventMap[K]) => void,
    options?: boolean | EventListenerOptions,
  ): void;
  removeEventListener(
    type: string,
    listener: EventListenerOrEventListenerObject | null,
    options?: boolean | EventListenerOptions,
  ): void;
}
