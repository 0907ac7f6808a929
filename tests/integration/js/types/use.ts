// The client's declarations as a TypeScript user meets them: what must compile, and what must not.
import { TavrinClient, TavrinError, type TavrinState } from "../../../../clients/js/tavrin.js";

const client = new TavrinClient("ws://127.0.0.1:8080/rpc", {
  reconnect: true,
  retryOnDrain: false,
  minDelayMs: 100,
  maxDelayMs: 5000,
});
client.addEventListener("reconnecting", (e) => console.log(e.attempt + e.delayMs));
client.addEventListener("close", (e) => console.log(e.code, e.reason, e.wasClean));
client.addEventListener("error", (e) => console.log(e.error));
const state: TavrinState = client.state;

async function use(signal: AbortSignal): Promise<string> {
  try {
    const text: string = await client.call("echo.say", ["a", null], { timeoutMs: 100, signal });
    const traced: string = await client.call("echo.say", [], {
      traceparent: "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01",
      tracestate: "congo=t61rcWkgMzE",
    });
    return text + traced + state;
  } catch (err) {
    if (err instanceof TavrinError) {
      const grpc: number | undefined = err.grpcCode;
      if (err.code === "disconnected" || err.code === -32000) console.log(grpc);
    }
    throw err;
  }
}
use(AbortSignal.abort());
client.close(1000, "bye");

// @ts-expect-error params are texts
client.call("echo.x", [1]);
// @ts-expect-error the option is reconnect, a flag
new TavrinClient("ws://x", { reconnect: "yes" });
// @ts-expect-error retryOnDrain is a flag
new TavrinClient("ws://x", { retryOnDrain: 1 });
// @ts-expect-error reconnecting events carry numbers
client.addEventListener("reconnecting", (e) => e.attempt.toUpperCase());

// A token: a text or a function giving one; refusals come as "unauthorized" events.
new TavrinClient("ws://x", { token: "t" });
new TavrinClient("ws://x", { token: async () => "t" });
client.addEventListener("unauthorized", (e) => console.log(e.code + 1, e.reason.length));
// @ts-expect-error a token is text
new TavrinClient("ws://x", { token: 42 });
client.addEventListener("push", (e) => console.log(e.detail.id + 1, e.detail.body));
// @ts-expect-error a push's id is a number
client.addEventListener("push", (e) => e.detail.id.toUpperCase());

// Topics: subscribe() gives a function that unsubscribes, with the first answer as `ready`.
const stop = client.subscribe("room.42", (body, { topic, offset }) => console.log(body, topic.length, offset + 1), {
  since: 118,
});
stop.ready.then(({ offset, recovered }) => console.log(offset + 1, recovered === true));
stop();
client.addEventListener("topic", (e) => console.log(e.detail.topic.length, e.detail.offset + 1, e.detail.body));
client.addEventListener("subscribed", (e) => console.log(e.topic, e.offset + 1, e.recovered));
client.addEventListener("recoveryfailed", (e) => console.log(e.topic, e.since + e.offset));
client.addEventListener("subscribefailed", (e) => console.log(e.topic, e.error.code, (e.retryInMs ?? 0) + 1));
// @ts-expect-error since is an offset, a number
client.subscribe("t", () => {}, { since: "118" });
// @ts-expect-error a topic is text
client.subscribe(42, () => {});
// @ts-expect-error the unsubscribe function takes nothing back
const nothing: string = stop();
