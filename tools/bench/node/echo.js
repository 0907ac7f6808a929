'use strict';
// WebSocket echo server on the `ws` package: the outside peer the gateway is compared with.
// Usage: node echo.js [--listen HOST:PORT] [--lifetime SECONDS]
// Prints "listening on HOST:PORT" once bound (port 0 picks a free one).

const { WebSocketServer } = require('ws');

function parseArgs(argv) {
  const opts = { listen: '127.0.0.1:0', lifetime: 0, maxPayload: 1024 };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    if (key === '--listen') opts.listen = value;
    else if (key === '--lifetime') opts.lifetime = Number(value);
    else if (key === '--max-message-size') opts.maxPayload = Number(value);
    else throw new Error(`unknown option ${key}`);
  }
  return opts;
}

const LOOPBACK = /^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|::1|\[::1\]|localhost)$/;

function main() {
  const opts = parseArgs(process.argv.slice(2));
  const cut = opts.listen.lastIndexOf(':');
  let host = opts.listen.slice(0, cut);
  const port = Number(opts.listen.slice(cut + 1));
  if (!LOOPBACK.test(host)) throw new Error(`refusing non-loopback address ${host}`);
  if (host.startsWith('[')) host = host.slice(1, -1);

  const wss = new WebSocketServer({ host, port, perMessageDeflate: false, maxPayload: opts.maxPayload });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
  });
  wss.on('listening', () => {
    const addr = wss.address();
    const shown = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
    console.log(`listening on ${shown}:${addr.port}`);
  });
  if (opts.lifetime > 0) setTimeout(() => process.exit(0), opts.lifetime * 1000).unref();
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
}

try {
  main();
} catch (err) {
  console.error(`echo.js: ${err.message}`);
  process.exit(2);
}
