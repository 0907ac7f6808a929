'use strict';
// WebSocket echo server on the `ws` package: the outside peer the gateway is compared with.
// Usage: node echo.js [--listen HOST:PORT] [--lifetime SECONDS] [--max-message-size BYTES]
// Prints "listening on HOST:PORT" once bound (port 0 picks a free one).

const { WebSocketServer } = require('ws');
const peer = require('./peer');

peer.run('echo.js', () => {
  const opts = peer.parseOptions(process.argv.slice(2), { listen: '127.0.0.1:0', lifetime: 0, maxMessageSize: 1024 });
  const { host, port } = peer.loopbackAddress(opts.listen);
  const wss = new WebSocketServer({ host, port, perMessageDeflate: false, maxPayload: opts.maxMessageSize });
  wss.on('connection', (ws) => {
    ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
    ws.on('error', () => {});
  });
  wss.on('listening', () => peer.announce(wss));
  peer.stopOn(opts.lifetime);
});
