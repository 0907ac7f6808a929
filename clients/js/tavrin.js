// The Tavrin gateway client: JSON-RPC calls over one WebSocket, with ids, timeouts and reconnects,
// the pushes the API server sends, and topics that survive reconnects.

const PROTOCOL = "jsonrpc";
const TOPICS = "topics";
const OPEN = 1; // WebSocket.OPEN, the same in every implementation

/** An error answer of the gateway, or a call the client gave up on ("disconnected", "timeout", ...). */
export class TavrinError extends Error {
  constructor(code, message, data, options) {
    super(message, options);
    this.name = "TavrinError";
    this.code = code;
    this.data = data;
    // The gRPC status number of a failed backend call (-32000).
    this.grpcCode = data != null && typeof data === "object" && typeof data.code === "number" ? data.code : undefined;
  }
}

/** The events of a client; the fields depend on the type. */
export class TavrinEvent extends Event {
  constructor(type, fields) {
    super(type);
    Object.assign(this, fields);
  }
}

const decoder = new TextDecoder();

function messageText(data) {
  if (typeof data === "string") return data;
  if (data instanceof ArrayBuffer) return decoder.decode(data);
  if (ArrayBuffer.isView(data)) return decoder.decode(data);
  return null; // a Blob: only when the socket ignored binaryType
}

function positive(value, fallback, name) {
  if (value === undefined) return fallback;
  if (typeof value !== "number" || !(value >= 0) || value === Infinity) {
    throw new TypeError(`TavrinClient: ${name} must be a number of milliseconds >= 0`);
  }
  return value;
}

export class TavrinClient extends EventTarget {
  #url;
  #WebSocket;
  #reconnect;
  #retryOnDrain;
  #minDelayMs;
  #maxDelayMs;
  #callTimeoutMs;
  #token;
  #tokenRetried = false; // a refused connection has had its one try with a new token
  #socket = null;
  #state = "connecting";
  #endCode = "closed"; // the code of calls made once the client has ended
  #attempt = 0;
  #retryTimer = null;
  #nextId = 1;
  #sent = new Map(); // id -> call, written to the current socket
  #waiting = []; // calls made while no socket was open, in call order
  // topic -> { subs, last, requestId, answer, leaving, ... }: what this client subscribed to. `last` is
  // the newest offset delivered (or the `since` asked for), kept across reconnects.
  #topics = new Map();
  #topicRequests = new Map(); // id -> { kind, entry, since }: topics requests on the current socket
  #granted = new Map(); // topic -> last offset, of topics delivered without a local subscription

  constructor(url, options = {}) {
    super();
    this.#url = url;
    this.#WebSocket = options.WebSocket ?? globalThis.WebSocket;
    if (typeof this.#WebSocket !== "function") {
      throw new TypeError("TavrinClient: no WebSocket implementation; pass one as options.WebSocket");
    }
    this.#reconnect = options.reconnect ?? true;
    this.#retryOnDrain = options.retryOnDrain ?? true;
    this.#minDelayMs = positive(options.minDelayMs, 250, "minDelayMs");
    this.#maxDelayMs = Math.max(this.#minDelayMs, positive(options.maxDelayMs, 10000, "maxDelayMs"));
    this.#callTimeoutMs = positive(options.callTimeoutMs, 30000, "callTimeoutMs");
    this.#token = options.token;
    if (this.#token != null && typeof this.#token !== "string" && typeof this.#token !== "function") {
      throw new TypeError("TavrinClient: token must be a string or a function");
    }
    this.#open();
  }

  get url() {
    return this.#url;
  }

  /** "connecting", "open", "reconnecting" (waiting to retry) or "closed". */
  get state() {
    return this.#state;
  }

  /**
   * Calls `target.method` with text params; resolves with the result text ("" for an empty
   * answer) or rejects with a TavrinError.
   */
  call(method, params = [], options = {}) {
    return new Promise((resolve, reject) => {
      if (this.#state === "closed") {
        reject(new TavrinError(this.#endCode, `the client is ${this.#endCode}`));
        return;
      }
      const signal = options.signal;
      if (signal?.aborted) {
        reject(new TavrinError("aborted", "the call was aborted", undefined, { cause: signal.reason }));
        return;
      }
      const id = this.#nextId++;
      const call = { id, method, params, resolve, reject, timer: null, signal, onAbort: null, retried: false };
      // Trace context of the caller's span; the gateway continues that trace.
      if (typeof options.traceparent === "string") call.traceparent = options.traceparent;
      if (typeof options.tracestate === "string") call.tracestate = options.tracestate;
      const timeoutMs = positive(options.timeoutMs, this.#callTimeoutMs, "timeoutMs");
      if (timeoutMs > 0) {
        call.timer = setTimeout(
          () => this.#settle(call, new TavrinError("timeout", `no answer within ${timeoutMs} ms`)),
          timeoutMs,
        );
      }
      if (signal) {
        call.onAbort = () =>
          this.#settle(call, new TavrinError("aborted", "the call was aborted", undefined, { cause: signal.reason }));
        signal.addEventListener("abort", call.onAbort, { once: true });
      }
      if (this.#socket?.readyState === OPEN) {
        this.#send(call);
      } else {
        this.#waiting.push(call);
      }
    });
  }

  /**
   * Subscribes to `topic`: `onMessage(body, { topic, offset })` gets each publication once, in
   * offset order, also across reconnects (the client subscribes again with `since`). Returns a
   * function that unsubscribes; its `ready` resolves with the gateway's first answer.
   */
  subscribe(topic, onMessage, options = {}) {
    if (typeof topic !== "string") throw new TypeError("TavrinClient: a topic is a text");
    if (typeof onMessage !== "function") throw new TypeError("TavrinClient: onMessage must be a function");
    const since = options.since;
    if (since !== undefined && !(Number.isSafeInteger(since) && since >= 0)) {
      throw new TypeError("TavrinClient: since must be an offset (an integer >= 0)");
    }
    const sub = { onMessage, resolve: null, reject: null };
    const ready = new Promise((resolve, reject) => Object.assign(sub, { resolve, reject }));
    // Nobody has to await it: a failure also comes as a "subscribefailed" event.
    ready.catch(() => {});
    const unsubscribe = () => this.#unsubscribe(topic, sub);
    unsubscribe.ready = ready;
    if (this.#state === "closed") {
      this.#settleSub(sub, new TavrinError(this.#endCode, `the client is ${this.#endCode}`));
      return unsubscribe;
    }
    let entry = this.#topics.get(topic);
    if (!entry) {
      entry = { topic, subs: new Set(), last: null, requestId: null, answer: null, leaving: null };
      entry.answered = false; // the gateway took it once: a later -32000 is tried again
      entry.retries = 0;
      this.#topics.set(topic, entry);
    }
    entry.subs.add(sub);
    if (entry.subs.size === 1) {
      // A topic granted to this connection goes on from what it delivered already.
      const granted = this.#granted.get(topic);
      this.#granted.delete(topic);
      if (since !== undefined) entry.last = since;
      else if (granted !== undefined) entry.last = granted;
      if (this.#socket?.readyState === OPEN) this.#sendSubscribe(entry);
    } else if (entry.answer) {
      this.#settleSub(sub, null, entry.answer);
    }
    return unsubscribe;
  }

  /** Closes the connection for good; every pending call is rejected with code "closed". */
  close(code = 1000, reason = "") {
    if (this.#state === "closed") return;
    this.#state = "closed";
    clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    this.#failAll("closed", "the client was closed");
    const socket = this.#socket;
    if (socket && socket.readyState <= OPEN) socket.close(code, reason);
  }

  #open() {
    this.#state = "connecting";
    if (typeof this.#token !== "function") {
      this.#dial(this.#token);
      return;
    }
    // A new token before every connection; the client may be closed meanwhile.
    Promise.resolve()
      .then(() => this.#token())
      .then(
        (token) => {
          if (this.#state === "connecting") this.#dial(token);
        },
        (err) => {
          if (this.#state !== "connecting") return;
          this.#emit("error", { error: err });
          this.#dropped(1006, "no token");
        },
      );
  }

  // The URL with the token as access_token (browsers cannot set headers on a WebSocket).
  #urlWith(token) {
    if (token == null || token === "") return this.#url;
    const url = new URL(this.#url, globalThis.location?.href);
    url.searchParams.set("access_token", token);
    return url.toString();
  }

  #dial(token) {
    let socket;
    try {
      socket = new this.#WebSocket(this.#urlWith(token));
    } catch (err) {
      if (this.#attempt === 0) throw err; // a bad URL: tell the constructor's caller
      this.#emit("error", { error: err });
      this.#dropped(1006, String(err?.message ?? err));
      return;
    }
    socket.binaryType = "arraybuffer";
    this.#socket = socket;
    socket.addEventListener("open", () => {
      if (socket !== this.#socket) return;
      this.#attempt = 0;
      this.#state = "open";
      // Subscriptions first, each from the last offset it saw: nothing is missed or repeated.
      for (const entry of this.#topics.values()) {
        if (entry.subs.size > 0) this.#sendSubscribe(entry);
      }
      // Then the waiting calls, in call order, before any a listener makes.
      const waiting = this.#waiting;
      this.#waiting = [];
      for (const call of waiting) this.#send(call);
      this.#emit("open", {});
    });
    socket.addEventListener("message", (event) => {
      if (socket !== this.#socket) return;
      // An answer means the gateway took the token (a refusal closes before any).
      this.#tokenRetried = false;
      this.#answer(event.data);
    });
    socket.addEventListener("error", (event) => {
      if (socket !== this.#socket || this.#state === "closed") return;
      this.#emit("error", { error: event.error ?? new TavrinError("socket", "WebSocket error") });
    });
    socket.addEventListener("close", (event) => {
      if (socket !== this.#socket) return;
      this.#socket = null;
      this.#topicsOffline();
      this.#emit("close", { code: event.code, reason: event.reason, wasClean: event.wasClean });
      if (this.#state === "closed") return;
      if (event.code === 4401 || event.code === 4403) this.#refused(event.code, event.reason);
      else this.#dropped(event.code, event.reason);
    });
  }

  // The gateway refused who we are: a token function gets one more try with a new token.
  // The gateway runs no call it had not answered before such a close, so they wait again.
  #refused(code, reason) {
    const why = `the gateway refused the connection (${code}${reason ? " " + reason : ""})`;
    this.#waiting = [...this.#sent.values(), ...this.#waiting];
    this.#sent.clear();
    // A connection that was let in and has run out of time deserves its new token.
    if (reason === "token expired") this.#tokenRetried = false;
    if (typeof this.#token === "function" && !this.#tokenRetried) {
      this.#tokenRetried = true;
      this.#open();
      return;
    }
    this.#state = "closed";
    this.#endCode = "unauthorized";
    this.#failAll("unauthorized", why);
    this.#emit("unauthorized", { code, reason });
  }

  // The connection ended without close(): calls on it may have run, so they are not sent again;
  // but a draining gateway answers every call it ran before its 1001, so one still unanswered
  // then never ran, and goes once more, ahead of the calls made since.
  #dropped(code, reason) {
    const why = `the connection closed (${code}${reason ? " " + reason : ""}) before the answer came`;
    const retry = code === 1001 && this.#retryOnDrain && this.#reconnect;
    const again = [];
    for (const call of [...this.#sent.values()]) {
      if (retry && !call.retried) {
        call.retried = true;
        this.#sent.delete(call.id);
        again.push(call);
      } else {
        this.#settle(call, new TavrinError("disconnected", why));
      }
    }
    this.#waiting.unshift(...again);
    if (!this.#reconnect) {
      this.#state = "closed";
      this.#endCode = "disconnected";
      this.#failAll("disconnected", why);
      return;
    }
    this.#attempt++;
    const delayMs = this.#backoff(this.#attempt);
    this.#state = "reconnecting";
    this.#emit("reconnecting", { attempt: this.#attempt, delayMs });
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (this.#state === "reconnecting") this.#open();
    }, delayMs);
  }

  // Full jitter over a window that doubles each attempt: many clients of a restarted gateway spread out.
  #backoff(attempt) {
    const ceiling = Math.min(this.#maxDelayMs, this.#minDelayMs * 2 ** attempt);
    return Math.round(this.#minDelayMs + Math.random() * (ceiling - this.#minDelayMs));
  }

  #send(call) {
    const envelope = { protocol: PROTOCOL, id: call.id, body: { method: call.method, params: call.params } };
    if (call.traceparent !== undefined) envelope.traceparent = call.traceparent;
    if (call.tracestate !== undefined) envelope.tracestate = call.tracestate;
    let text;
    try {
      text = JSON.stringify(envelope);
    } catch (err) {
      this.#settle(call, err); // a BigInt or a cycle in the params
      return;
    }
    this.#sent.set(call.id, call);
    this.#socket.send(text);
  }

  #answer(data) {
    const text = messageText(data);
    let envelope;
    try {
      envelope = JSON.parse(text);
    } catch {
      envelope = null;
    }
    if (envelope === null || typeof envelope !== "object") {
      this.#emit("error", { error: new TavrinError("protocol", "an answer that is not a JSON envelope") });
      return;
    }
    if (envelope.protocol === TOPICS) {
      this.#topicsMessage(envelope);
      return;
    }
    if (envelope.protocol === "push") {
      // A message the API server sent on its own; its id counts this connection's pushes.
      this.#emit("push", { detail: { id: envelope.id, body: envelope.body } });
      return;
    }
    const call = typeof envelope.id === "number" ? this.#sent.get(envelope.id) : undefined;
    const error = envelope.error;
    const failure = error ? new TavrinError(error.code, error.message ?? "", error.data) : null;
    if (!call) {
      // An error the gateway could not tie to a request (a broken envelope answers with id null);
      // an answer to a call that timed out or was aborted is dropped quietly.
      if (failure && envelope.id == null) this.#emit("error", { error: failure });
      return;
    }
    if (failure) {
      this.#settle(call, failure);
      return;
    }
    const result = envelope.body?.result;
    this.#settle(call, null, typeof result === "string" ? result : "");
  }

  #settle(call, error, result) {
    if (!call.resolve) return;
    const { resolve, reject } = call;
    call.resolve = call.reject = null;
    clearTimeout(call.timer);
    call.signal?.removeEventListener("abort", call.onAbort);
    this.#sent.delete(call.id);
    const at = this.#waiting.indexOf(call);
    if (at >= 0) this.#waiting.splice(at, 1);
    if (error) reject(error);
    else resolve(result);
  }

  #failAll(code, message) {
    for (const call of [...this.#sent.values(), ...this.#waiting]) this.#settle(call, new TavrinError(code, message));
    const entries = [...this.#topics.values()];
    this.#topics.clear();
    for (const entry of entries) {
      for (const sub of entry.subs) this.#settleSub(sub, new TavrinError(code, message));
    }
  }

  #unsubscribe(topic, sub) {
    const entry = this.#topics.get(topic);
    if (!entry?.subs.delete(sub)) return;
    this.#settleSub(sub, new TavrinError("unsubscribed", "unsubscribed before the gateway answered"));
    if (entry.subs.size > 0) return;
    // The next subscribe starts afresh; deliveries until the gateway confirms are dropped.
    entry.last = null;
    entry.answered = false;
    entry.answer = null;
    entry.requestId = null;
    if (this.#socket?.readyState !== OPEN) {
      if (entry.leaving === null) this.#topics.delete(topic);
      return;
    }
    const id = this.#nextId++;
    entry.leaving = id;
    this.#topicRequests.set(id, { kind: "unsubscribe", entry });
    this.#socket.send(JSON.stringify({ protocol: TOPICS, id, body: { unsubscribe: topic } }));
  }

  #sendSubscribe(entry) {
    const id = this.#nextId++;
    const body = { subscribe: entry.topic };
    if (entry.last !== null) body.since = entry.last;
    entry.requestId = id;
    entry.answer = null;
    this.#topicRequests.set(id, { kind: "subscribe", entry, since: body.since });
    this.#socket.send(JSON.stringify({ protocol: TOPICS, id, body }));
  }

  // The socket is gone, and with it every subscription the gateway held for it.
  #topicsOffline() {
    this.#topicRequests.clear();
    this.#granted.clear();
    for (const entry of [...this.#topics.values()]) {
      entry.requestId = entry.leaving = null;
      entry.answer = null;
      if (entry.subs.size === 0) this.#topics.delete(entry.topic);
    }
  }

  #topicsMessage(envelope) {
    if (this.#state === "closed") return; // what the socket still reads after close()
    if (envelope.id == null) {
      if (typeof envelope.topic === "string" && Number.isSafeInteger(envelope.offset)) {
        this.#deliver(envelope.topic, envelope.offset, envelope.body);
      } else if (envelope.error) {
        const { code, message, data } = envelope.error;
        this.#emit("error", { error: new TavrinError(code, message ?? "", data) });
      }
      return;
    }
    const request = typeof envelope.id === "number" ? this.#topicRequests.get(envelope.id) : undefined;
    if (!request) return;
    this.#topicRequests.delete(envelope.id);
    const { entry } = request;
    if (request.kind === "unsubscribe") {
      if (entry.leaving !== envelope.id) return;
      entry.leaving = null;
      if (entry.subs.size === 0 && this.#topics.get(entry.topic) === entry) this.#topics.delete(entry.topic);
      return;
    }
    if (entry.requestId !== envelope.id) return; // unsubscribed meanwhile
    entry.requestId = null;
    const error = envelope.error;
    if (error) {
      const failure = new TavrinError(error.code, error.message ?? "", error.data);
      // A subscription the gateway took before that fails on a new connection (-32000: its
      // history or authorizer cannot be reached yet, as just after a restart) is tried again.
      if (error.code === -32000 && entry.answered) {
        const retryInMs = this.#backoff(++entry.retries);
        setTimeout(() => {
          const still = this.#topics.get(entry.topic) === entry && entry.subs.size > 0;
          const idle = entry.requestId === null && entry.answer === null; // no reconnect made it since
          if (still && idle && this.#socket?.readyState === OPEN) this.#sendSubscribe(entry);
        }, retryInMs);
        this.#emit("subscribefailed", { topic: entry.topic, error: failure, retryInMs });
        return;
      }
      // Refused (or failed): the subscription ends here, and is not made again on reconnects.
      const subs = [...entry.subs];
      entry.subs.clear();
      if (entry.leaving === null) this.#topics.delete(entry.topic);
      for (const sub of subs) this.#settleSub(sub, failure);
      this.#emit("subscribefailed", { topic: entry.topic, error: failure });
      return;
    }
    const body = envelope.body ?? {};
    const offset = Number.isSafeInteger(body.offset) ? body.offset : 0;
    const since = request.since;
    // An offset below `since` means the topic was numbered anew (a gateway without a shared
    // history restarted): what came before is lost just the same.
    const reset = since !== undefined && offset < since;
    const recovered = !reset && body.recovered !== false;
    entry.last = entry.last === null || reset ? offset : Math.max(entry.last, offset);
    entry.answer = { topic: entry.topic, offset, recovered };
    entry.answered = true;
    entry.retries = 0;
    for (const sub of entry.subs) this.#settleSub(sub, null, entry.answer);
    if (since !== undefined && !recovered) this.#emit("recoveryfailed", { topic: entry.topic, since, offset });
    this.#emit("subscribed", { topic: entry.topic, offset, recovered });
  }

  #deliver(topic, offset, body) {
    const entry = this.#topics.get(topic);
    if (entry && entry.subs.size > 0) {
      if (entry.last !== null && offset <= entry.last) return; // seen already (a recovery repeats it)
      // A jump on a live subscription: the gateway could not queue those for this client.
      const lost = entry.answer !== null && entry.last !== null && offset > entry.last + 1;
      const since = entry.last;
      entry.last = offset;
      if (lost) this.#emit("recoveryfailed", { topic, since, offset: offset - 1 });
      const message = { topic, offset };
      for (const sub of [...entry.subs]) {
        if (!entry.subs.has(sub)) continue; // unsubscribed by an earlier listener
        try {
          sub.onMessage(body, message);
        } catch (err) {
          this.#emit("error", { error: err });
        }
      }
      return;
    }
    if (entry) return; // unsubscribing: the gateway has not confirmed yet
    // A topic the token or the API server subscribed this connection to.
    const last = this.#granted.get(topic);
    if (last !== undefined && offset <= last) return;
    this.#granted.set(topic, offset);
    this.#emit("topic", { detail: { topic, offset, body } });
  }

  #settleSub(sub, error, answer) {
    if (!sub.resolve) return;
    const { resolve, reject } = sub;
    sub.resolve = sub.reject = null;
    if (error) reject(error);
    else resolve(answer);
  }

  #emit(type, fields) {
    this.dispatchEvent(new TavrinEvent(type, fields));
  }
}
