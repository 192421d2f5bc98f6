// node-ws client for the compression tests: perMessageDeflate on (the
// library's defaults, or one no-context-takeover flag), the mixed messages of
// messages.py's kind (text and binary, 1 byte to 200 KB), every echo checked.
// Prints "ANSWER <extensions>", "OK <n>" and always "DONE" last.
//   node pmd_node_client.js URL COUNT default|server_nct|client_nct
const WebSocket = require('ws');

const [url, countText, mode] = process.argv.slice(2);
const count = Number(countText);
const deflate = mode === 'server_nct' ? { serverNoContextTakeover: true }
  : mode === 'client_nct' ? { clientNoContextTakeover: true } : true;

// A small deterministic generator (xorshift), so runs repeat.
let state = 12345;
function next() {
  state ^= state << 13; state >>>= 0;
  state ^= state >>> 17;
  state ^= state << 5; state >>>= 0;
  return state / 4294967296;
}
const words = ['alpha', 'beta', 'gamma', '\u00e9t\u00e9', '\u4e2d\u6587', 'offer', 'answer', 'candidate'];
function message(n) {
  const size = n === 0 ? 1 : n === 1 ? 200000 : Math.floor(Math.exp(next() * Math.log(200000)));
  if (n % 2 === 0) {
    let text = '';
    while (text.length < size) text += words[Math.floor(next() * words.length)] + ' ';
    return text.slice(0, size);
  }
  const pattern = Buffer.alloc(Math.max(1, size >> 3));
  for (let i = 0; i < pattern.length; ++i) pattern[i] = Math.floor(next() * 256);
  const data = Buffer.alloc(size);
  for (let i = 0; i < size; ++i) data[i] = pattern[i % pattern.length];
  return data;
}

function finish(line) {
  if (line) console.log(line);
  console.log('DONE');
  process.exit(0);
}

const ws = new WebSocket(url, { perMessageDeflate: deflate, maxPayload: 1 << 22 });
let sent = 0;
let expected = null;
ws.on('upgrade', (res) => console.log('ANSWER ' + res.headers['sec-websocket-extensions']));
ws.on('open', () => sendNext());
function sendNext() {
  if (sent === count) {
    ws.close(1000);
    return;
  }
  expected = message(sent++);
  ws.send(expected);
}
ws.on('message', (data, isBinary) => {
  const ok = typeof expected === 'string' ? !isBinary && data.toString() === expected
    : isBinary && Buffer.compare(data, expected) === 0;
  if (!ok) finish('MISMATCH ' + (sent - 1));
  sendNext();
});
ws.on('close', (code) => finish(sent === count ? 'OK ' + sent + ' CLOSE ' + code : 'CLOSED EARLY ' + code));
ws.on('error', (e) => finish('ERROR ' + e.message));
