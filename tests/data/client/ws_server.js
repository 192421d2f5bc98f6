// A node-ws server for the client's interop tests, the counterpart of
// ws_server.py's echo mode: listens on 127.0.0.1 at a free port and prints
// "PORT <n>" once ready. Echoes text and binary; "close:<code>" closes with
// that code, "path?" answers with the request path, "ping-me:<n>" pings n
// times, each pong awaited, then answers "pongs:<n>".
// Usage: ws_server.js [comma-separated sub-protocols it offers]
'use strict';
const { WebSocketServer } = require('ws');
const offered = (process.argv[2] || '').split(',').filter((p) => p);
const wss = new WebSocketServer({
  host: '127.0.0.1',
  port: 0,
  perMessageDeflate: false,
  handleProtocols: (protocols) => [...protocols].find((p) => offered.includes(p)) || false,
});
wss.on('listening', () => console.log('PORT ' + wss.address().port));
wss.on('connection', (ws, request) => {
  let pongs = 0, wanted = 0;
  const pingNext = () => ws.ping(Buffer.from('p' + pongs));
  ws.on('pong', () => {
    if (++pongs < wanted) pingNext();
    else ws.send('pongs:' + pongs);
  });
  ws.on('message', (data, isBinary) => {
    const text = isBinary ? null : data.toString();
    if (text !== null && text.startsWith('close:')) ws.close(Number(text.slice(6)), 'bye');
    else if (text === 'path?') ws.send('path:' + request.url);
    else if (text !== null && text.startsWith('ping-me:')) { pongs = 0; wanted = Number(text.slice(8)); pingNext(); }
    else ws.send(data, { binary: isBinary });
  });
});
