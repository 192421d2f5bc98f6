// node-ws echo server for the compression tests, with perMessageDeflate as the
// library's defaults or with one no-context-takeover flag required. Listens on
// 127.0.0.1 at a free port and prints "PORT <n>"; for each connection prints
// "OFFER <Sec-WebSocket-Extensions of the request>" and, when it ends,
// "CLOSED <code>".
//   node pmd_node_server.js default|server_nct|client_nct
const WebSocket = require('ws');

const mode = process.argv[2];
const perMessageDeflate = mode === 'server_nct' ? { serverNoContextTakeover: true }
  : mode === 'client_nct' ? { clientNoContextTakeover: true } : true;
const server = new WebSocket.WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate,
                                               maxPayload: 4 << 20 });
server.on('listening', () => console.log('PORT ' + server.address().port));
server.on('connection', (ws, req) => {
  console.log('OFFER ' + req.headers['sec-websocket-extensions']);
  ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary }));
  ws.on('close', (code) => console.log('CLOSED ' + code));
});
