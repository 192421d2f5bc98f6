// node-ws echo server for the compression tests: perMessageDeflate on for
// every message (the library's defaults, or one no-context-takeover flag it
// asks of the client or takes for itself). Listens on 127.0.0.1 at a free
// port and prints "PORT <n>"; for each connection prints "OFFER <extensions
// of the request>", "AGREED <extensions>" and, when it ends, "WIRE <bytes
// read from the socket> <payload bytes of the messages>".
//   node pmd_node_server.js default|server_nct|client_nct
'use strict';
const { WebSocketServer } = require('ws');

const mode = process.argv[2];
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  maxPayload: 1 << 22,
  // A flag set to false would refuse offers that ask for it: left unset unless the mode asks.
  perMessageDeflate: {
    threshold: 0,
    ...(mode === 'server_nct' ? { serverNoContextTakeover: true } : {}),
    ...(mode === 'client_nct' ? { clientNoContextTakeover: true } : {}),
  },
});
wss.on('listening', () => console.log('PORT ' + wss.address().port));
wss.on('connection', (ws, request) => {
  console.log('OFFER ' + request.headers['sec-websocket-extensions']);
  console.log('AGREED ' + ws.extensions);
  let payload = 0;
  const socket = ws._socket;
  ws.on('message', (data, isBinary) => {
    payload += data.length;
    ws.send(data, { binary: isBinary });
  });
  ws.on('close', () => console.log('WIRE ' + socket.bytesRead + ' ' + payload));
});
