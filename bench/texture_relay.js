// Reference relay for the texture fan-out benchmark: the straightforward single-threaded way,
// Node.js with the `ws` package. Reads the bridge plug-in's stream (JSON header line, then
// 16-byte packet headers and payloads), subscribes the windows its clients ask for, and sends
// each frame (window-id byte + payload) to every subscriber.
//   NODE_PATH=<folder with ws> node bench/texture_relay.js <bridge-port> <ws-port>
'use strict';
const net = require('net');
const { WebSocketServer } = require('ws');

const bridgePort = Number(process.argv[2]);
const wsPort = Number(process.argv[3]);
const subscribers = new Map();  // window id -> Set of sockets
let bridge = null;

function sendMask() {
  let mask = 0n;
  for (const [id, set] of subscribers) if (set.size && id < 64) mask |= 1n << BigInt(id);
  if (bridge) bridge.write('S' + mask.toString(16).toUpperCase() + '\n');
}

const wss = new WebSocketServer({ host: '127.0.0.1', port: wsPort, perMessageDeflate: false });
wss.on('connection', (ws) => {
  ws.on('message', (data) => {
    let msg;
    try { msg = JSON.parse(data); } catch { return; }
    if (msg.command === 'stream_xtexture_start') {
      const id = msg.window_id | 0;
      if (!subscribers.has(id)) subscribers.set(id, new Set());
      subscribers.get(id).add(ws);
      sendMask();
    }
  });
  ws.on('close', () => { for (const set of subscribers.values()) set.delete(ws); });
});

let pending = Buffer.alloc(0);
let headerSeen = false;
function parse() {
  for (;;) {
    if (!headerSeen || (pending.length >= 1 && pending[0] === 0x7b)) {
      const nl = pending.indexOf(10);
      if (nl < 0) return;
      pending = pending.subarray(nl + 1);
      headerSeen = true;
      continue;
    }
    if (pending.length >= 2 && (pending[0] === 0x54 || pending[0] === 0x47 || pending[0] === 0x41) &&
        pending[0] !== 0x21) {
      const nl = pending.indexOf(10);
      if (nl < 0) return;
      pending = pending.subarray(nl + 1);
      continue;
    }
    if (pending.length < 16) return;
    const id = pending.readUInt32LE(2);
    const length = pending.readUInt32LE(8);
    if (pending.length < 16 + length) return;
    const frame = Buffer.allocUnsafe(1 + length);
    frame[0] = id & 0xff;
    pending.copy(frame, 1, 16, 16 + length);
    pending = pending.subarray(16 + length);
    const set = subscribers.get(id);
    if (set) for (const ws of set) if (ws.bufferedAmount < 4 * 1024 * 1024) ws.send(frame, { binary: true });
  }
}

function connect() {
  bridge = net.connect(bridgePort, '127.0.0.1', () => { bridge.setNoDelay(true); sendMask(); });
  bridge.on('data', (chunk) => { pending = pending.length ? Buffer.concat([pending, chunk]) : chunk; parse(); });
  bridge.on('error', () => {});
  bridge.on('close', () => { bridge = null; pending = Buffer.alloc(0); headerSeen = false; setTimeout(connect, 200); });
}
connect();
process.on('SIGTERM', () => process.exit(0));
