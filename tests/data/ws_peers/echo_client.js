// A node-ws client for the interop tests: sends "hi", prints the echo, closes
// with the given code and prints the close code the server answered.
// Usage: echo_client.js <url> <close code>
'use strict';
const WebSocket = require('ws');
const [url, code] = process.argv.slice(2);
const guard = setTimeout(() => { console.log('timeout'); process.exit(1); }, 20000);
const ws = new WebSocket(url, { perMessageDeflate: false });
ws.on('open', () => ws.send('hi'));
ws.on('message', (d) => { console.log('echo:' + d.toString()); ws.close(Number(code)); });
ws.on('close', (c) => { console.log('close:' + c); clearTimeout(guard); });
ws.on('error', (e) => console.log('error:' + e.message));
