'use strict';
// The forwarder a Node user would write instead of the gateway: WebSocket envelopes in, one unary
// exec call each over one shared gRPC channel, the same envelope out.
// Usage: node forward.js --target HOST:PORT [--listen HOST:PORT] [--lifetime SECONDS]
//        [--max-message-size BYTES]
// Prints "listening on HOST:PORT" once bound and the channel is ready (port 0 picks a free one).

const path = require('path');
const { WebSocketServer } = require('ws');
const grpc = require('@grpc/grpc-js');
const protoLoader = require('@grpc/proto-loader');
const peer = require('./peer');

const PROTO = path.join(__dirname, '..', '..', '..', 'src', 'server_grpc', 'server_grpc.proto');
const CODE_NAMES = Object.fromEntries(Object.entries(grpc.status).map(([name, code]) => [code, name]));

// "PascalCase" names like the gateway's ("NotFound"), from grpc-js's "NOT_FOUND".
function codeName(code) {
  const name = CODE_NAMES[code];
  if (!name) return `Code(${code})`;
  if (name === 'CANCELLED') return 'Canceled';
  return name.toLowerCase().replace(/(^|_)([a-z])/g, (_, __, c) => c.toUpperCase());
}

function errorEnvelope(protocol, id, code, message, data) {
  const error = data === undefined ? { code, message } : { code, message, data };
  return JSON.stringify({ protocol, id, error, body: null });
}

function handle(client, text, reply) {
  let req;
  try {
    req = JSON.parse(text);
  } catch (err) {
    return reply(errorEnvelope('', null, -32700, err.message));
  }
  if (req === null || typeof req !== 'object' || Array.isArray(req)) {
    return reply(errorEnvelope('', null, -32700, 'the envelope must be an object'));
  }
  const protocol = typeof req.protocol === 'string' ? req.protocol : '';
  const id = req.id === undefined ? null : req.id;
  if (protocol !== 'jsonrpc') {
    return reply(errorEnvelope(protocol, id, -32601, `protocol not found: ${protocol}`));
  }
  const body = req.body;
  const method = body && typeof body.method === 'string' ? body.method : '';
  const params = body && Array.isArray(body.params) ? body.params : [];
  const dot = method.indexOf('.');
  if (dot < 0) return reply(errorEnvelope(protocol, id, -32601, 'method must be "target.method"'));
  if (!params.every((p) => p === null || typeof p === 'string')) {
    return reply(errorEnvelope(protocol, id, -32700, 'params must be an array of strings'));
  }
  const rest = method.slice(dot + 1);
  const input = {
    target: method.slice(0, dot),
    method: rest.split('.', 1)[0],
    params: params.map((p) => (p === null ? '' : p)),
  };
  client.exec(input, (err, out) => {
    if (err) {
      const desc = err.details || '';
      const data = desc ? { code: err.code, message: desc } : { code: err.code };
      return reply(errorEnvelope(protocol, id, -32000, `rpc error: code = ${codeName(err.code)} desc = ${desc}`,
                                 data));
    }
    const answer = out.result ? { result: out.result } : {};
    reply(JSON.stringify({ protocol, id, body: answer }));
  });
}

peer.run('forward.js', () => {
  const opts = peer.parseOptions(process.argv.slice(2),
                                 { listen: '127.0.0.1:0', target: '', lifetime: 0, maxMessageSize: 1024 });
  if (!opts.target) throw new Error('--target HOST:PORT is required');
  const listen = peer.loopbackAddress(opts.listen);
  const target = peer.loopbackAddress(opts.target);
  const def = protoLoader.loadSync(PROTO, { keepCase: true, defaults: true });
  const { TavrinApiServer } = grpc.loadPackageDefinition(def);
  const shown = target.host.includes(':') ? `[${target.host}]` : target.host;
  // One client, so one channel shared by every WebSocket connection.
  const client = new TavrinApiServer(`${shown}:${target.port}`, grpc.credentials.createInsecure());

  const wss = new WebSocketServer({ host: listen.host, port: listen.port, perMessageDeflate: false,
                                    maxPayload: opts.maxMessageSize });
  wss.on('connection', (ws) => {
    const reply = (text) => {
      if (ws.readyState === ws.OPEN) ws.send(text);
    };
    ws.on('message', (data) => handle(client, data.toString(), reply));
    ws.on('error', () => {});
  });
  wss.on('listening', () => {
    client.waitForReady(Date.now() + 10000, (err) => {
      if (err) {
        console.error(`forward.js: backend not ready: ${err.message}`);
        process.exit(1);
      }
      peer.announce(wss);
    });
  });
  peer.stopOn(opts.lifetime);
});
