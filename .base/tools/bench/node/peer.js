'use strict';
// What the Node peers of the benchmarks share: options, loopback-only addresses, start and stop.

const LOOPBACK = /^(127\.\d{1,3}\.\d{1,3}\.\d{1,3}|::1|\[::1\]|localhost)$/;

// "--key value" pairs into a copy of `defaults`; only the keys it has are accepted.
function parseOptions(argv, defaults) {
  const opts = { ...defaults };
  for (let i = 0; i < argv.length; i += 2) {
    const key = argv[i];
    const value = argv[i + 1];
    if (value === undefined) throw new Error(`missing value for ${key}`);
    const name = key.replace(/^--/, '').replace(/-([a-z])/g, (_, c) => c.toUpperCase());
    if (!key.startsWith('--') || !(name in defaults)) throw new Error(`unknown option ${key}`);
    opts[name] = typeof defaults[name] === 'number' ? Number(value) : value;
  }
  return opts;
}

// "HOST:PORT" or "[::1]:PORT" on the loopback, as { host (no brackets), port }.
function loopbackAddress(text) {
  const cut = text.lastIndexOf(':');
  const host = text.slice(0, cut);
  if (!LOOPBACK.test(host)) throw new Error(`refusing non-loopback address ${host}`);
  return { host: host.startsWith('[') ? host.slice(1, -1) : host, port: Number(text.slice(cut + 1)) };
}

// Prints "listening on HOST:PORT" with the bound port.
function announce(wss) {
  const addr = wss.address();
  const shown = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
  console.log(`listening on ${shown}:${addr.port}`);
}

// Ends the process after `lifetime` seconds (0: never) or on SIGINT/SIGTERM.
function stopOn(lifetime) {
  if (lifetime > 0) setTimeout(() => process.exit(0), lifetime * 1000).unref();
  for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => process.exit(0));
}

// Runs `main`, turning a thrown error into one line and exit status 2.
function run(name, main) {
  try {
    main();
  } catch (err) {
    console.error(`${name}: ${err.message}`);
    process.exit(2);
  }
}

module.exports = { parseOptions, loopbackAddress, announce, stopOn, run };
