// Frame codec of node-ws, driven by the interop tests.
// serialize <file>: lines "<opcode> <fin 0|1> <mask 0|1> <payload hex>"; prints the hex of all frames.
// parse <isServer 0|1> <file>: feeds the raw frames to a Receiver; prints one line per event:
//   "message <binary 0|1> <hex>", "ping <hex>", "pong <hex>", "conclude <code> <reason hex>", "error <text>".
'use strict';
const fs = require('fs');
const { Sender, Receiver } = require('ws');

const [cmd, a, b] = process.argv.slice(2);
if (cmd === 'serialize') {
  const bufs = [];
  for (const line of fs.readFileSync(a, 'utf8').split('\n')) {
    const p = line.trim().split(/\s+/);
    if (p.length < 3 || p[0] === '') continue;
    const data = Buffer.from(p[3] || '', 'hex');
    bufs.push(...Sender.frame(data, { fin: p[1] === '1', mask: p[2] === '1', opcode: Number(p[0]),
                                      readOnly: false, rsv1: false }));
  }
  console.log(Buffer.concat(bufs).toString('hex'));
} else {
  const r = new Receiver({ isServer: a === '1', maxPayload: 0 });
  r.on('message', (d, bin) => console.log('message', bin ? 1 : 0, Buffer.from(d).toString('hex')));
  r.on('ping', (d) => console.log('ping', d.toString('hex')));
  r.on('pong', (d) => console.log('pong', d.toString('hex')));
  r.on('conclude', (code, reason) => console.log('conclude', code, Buffer.from(reason).toString('hex')));
  r.on('error', (e) => console.log('error', e.message));
  r.write(fs.readFileSync(b));
}
