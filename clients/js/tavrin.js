// The Tavrin gateway client: JSON-RPC calls over one WebSocket, with ids, timeouts and reconnects,
// and the pushes the API server sends.

const PROTOCOL = "jsonrpc";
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
      // The waiting calls go first, in call order, before any a listener makes.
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
    // Full jitter over a window that doubles each attempt: many clients of a restarted gateway spread out.
    const ceiling = Math.min(this.#maxDelayMs, this.#minDelayMs * 2 ** this.#attempt);
    const delayMs = Math.round(this.#minDelayMs + Math.random() * (ceiling - this.#minDelayMs));
    this.#state = "reconnecting";
    this.#emit("reconnecting", { attempt: this.#attempt, delayMs });
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (this.#state === "reconnecting") this.#open();
    }, delayMs);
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
  }

  #emit(type, fields) {
    this.dispatchEvent(new TavrinEvent(type, fields));
  }
}
