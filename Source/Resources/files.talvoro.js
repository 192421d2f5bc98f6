/* Browser client of the file transfer sub-protocol ("files.talvoro"). The
   server fills in its own address when it serves this file, so new
   jxoFiles() connects back to the server that served the page.

   A frame is a binary message: ten ASCII digits with the byte length of the
   header (UTF-8), the header (twelve fields joined by "|") and a chunk.
   sendFile(blob, name, level, bufferSize) uploads; files the server sends
   are gathered and handed to options.onfile(name, blob, header). Other
   callbacks: onopen(), onclose(code, opened), onerror(text),
   onsent(name), onsenterror(name, text), onprogress(name, done, size). */
var jxoFilesServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoFiles(options) {
  var self = this;
  var o = options || {};
  this.options = o;
  this.opened = false;
  this.incoming = {};  // file id -> {parts: [{at, bytes}], size}
  this.outgoing = {};  // file id -> {blob, header, buffer}
  this.url = o.url || ("ws" + jxoFilesServer.ssl + "://" + jxoFilesServer.host + ":" + jxoFilesServer.port + (o.path || "/"));
  // Exactly one sub-protocol: the server takes the first it offers.
  this.socket = new WebSocket(this.url, "files.talvoro");
  this.socket.binaryType = "arraybuffer";
  this.socket.onopen = function () {
    if (self.socket.protocol !== "files.talvoro") {
      self.fire("onerror", "The server does not offer the sub-protocol \"files.talvoro\".");
      self.socket.close(1000);
      return;
    }
    self.opened = true;
    self.fire("onopen");
  };
  this.socket.onmessage = function (e) {
    if (e.data instanceof ArrayBuffer) self.receive(new Uint8Array(e.data));
  };
  this.socket.onclose = function (e) {
    if (!self.opened)
      self.fire("onerror", "The server does not offer the sub-protocol \"files.talvoro\" (or cannot be reached).");
    self.fire("onclose", e.code, self.opened);
  };
}

jxoFiles.FIELDS = ["Id", "FileId", "FileName", "FileSize", "FilePosition", "BufferSize", "Data", "Streaming", "QoS",
                   "Method", "Text", "Channel"];

jxoFiles.newId = function () {
  var b = new Uint8Array(16), s = "";
  crypto.getRandomValues(b);
  for (var i = 0; i < 16; i++) s += (b[i] < 16 ? "0" : "") + b[i].toString(16);
  return s.toUpperCase();
};

jxoFiles.prototype.fire = function (name) {
  var f = this.options[name];
  if (typeof f === "function") f.apply(this, Array.prototype.slice.call(arguments, 1));
};

jxoFiles.prototype.frame = function (h, chunk) {
  var text = jxoFiles.FIELDS.map(function (f) { return String(h[f] === undefined ? "" : h[f]); }).join("|");
  var head = new TextEncoder().encode(text);
  var digits = String(head.length);
  while (digits.length < 10) digits = "0" + digits;
  var out = new Uint8Array(10 + head.length + (chunk ? chunk.length : 0));
  out.set(new TextEncoder().encode(digits), 0);
  out.set(head, 10);
  if (chunk) out.set(chunk, 10 + head.length);
  return out;
};

jxoFiles.prototype.send = function (h, chunk) {
  if (this.socket.readyState === 1) this.socket.send(this.frame(h, chunk));
};

jxoFiles.prototype.parse = function (bytes) {
  var n = parseInt(new TextDecoder().decode(bytes.subarray(0, 10)), 10);
  var fields = new TextDecoder().decode(bytes.subarray(10, 10 + n)).split("|");
  if (fields.length !== 12) return null;
  var h = {};
  jxoFiles.FIELDS.forEach(function (f, i) { h[f] = fields[i]; });
  h.FileSize = Number(h.FileSize);
  h.FilePosition = Number(h.FilePosition);
  h.BufferSize = Number(h.BufferSize);
  return { header: h, chunk: bytes.subarray(10 + n) };
};

jxoFiles.prototype.reply = function (h, method, text) {
  var r = Object.assign({}, h, { Method: method, Text: text || "" });
  this.send(r);
};

/* level: 0, 1 or 2; bufferSize: bytes per chunk (0: the rest at once). */
jxoFiles.prototype.sendFile = function (blob, name, level, bufferSize) {
  var self = this;
  var h = { Id: jxoFiles.newId(), FileId: jxoFiles.newId(), FileName: String(name).replace(/[|\/\\]/g, "_"),
            FileSize: blob.size, FilePosition: 0, BufferSize: bufferSize || 0, Data: "",
            Streaming: blob.size === 0 ? "stmLast" : "stmFirst", QoS: "qosLevel" + (level || 0), Method: "jxo@file",
            Text: "", Channel: "" };
  this.outgoing[h.FileId] = { blob: blob, header: h };
  this.send(h);
  if ((level || 0) < 2) {
    var pos = 0;
    var next = function () {
      if (pos >= blob.size) {
        if (!level) { delete self.outgoing[h.FileId]; self.fire("onsent", h.FileName); }
        return;
      }
      self.chunkAt(h, pos).then(function (end) { pos = end; next(); });
    };
    next();
  }
  return h.FileId;
};

/* Sends the chunk that starts at pos; a promise of where it ends. */
jxoFiles.prototype.chunkAt = function (h, pos) {
  var self = this;
  var out = this.outgoing[h.FileId];
  var n = h.BufferSize > 0 ? Math.min(h.BufferSize, h.FileSize - pos) : h.FileSize - pos;
  return out.blob.slice(pos, pos + n).arrayBuffer().then(function (buf) {
    var c = Object.assign({}, h, { Id: jxoFiles.newId(), FilePosition: pos + n,
                                   Streaming: pos + n >= h.FileSize ? "stmLast" : "stmContinue" });
    self.send(c, new Uint8Array(buf));
    self.fire("onprogress", h.FileName, pos + n, h.FileSize);
    return pos + n;
  });
};

jxoFiles.prototype.receive = function (bytes) {
  var f = this.parse(bytes);
  if (!f) return;
  var h = f.header, level = Number(h.QoS.charAt(h.QoS.length - 1)) || 0;
  var out = this.outgoing[h.FileId];
  switch (h.Method) {
    case "jxo@filerec":
      if (out) this.chunkAt(out.header, h.FilePosition);
      return;
    case "jxo@file_received":
      if (out) { delete this.outgoing[h.FileId]; this.fire("onsent", h.FileName); }
      return;
    case "jxo@file_sent_error":
    case "jxo@file_received_error":
      delete this.outgoing[h.FileId];
      delete this.incoming[h.FileId];
      this.fire("onsenterror", h.FileName, h.Text);
      return;
    case "jxo@file":
      break;
    default:
      return;
  }
  if (level > 0) this.reply(h, "jxo@acknowledgment");
  var inc = this.incoming[h.FileId] || (this.incoming[h.FileId] = { parts: [], have: 0 });
  if (f.chunk.length) {
    inc.parts.push({ at: h.FilePosition - f.chunk.length, bytes: f.chunk.slice() });
    inc.have = Math.max(inc.have, h.FilePosition);
    this.fire("onprogress", h.FileName, inc.have, h.FileSize);
  }
  if (h.Streaming === "stmLast") {
    delete this.incoming[h.FileId];
    var all = new Uint8Array(h.FileSize);
    inc.parts.forEach(function (p) { all.set(p.bytes, p.at); });
    if (level > 0) this.reply(h, "jxo@file_received");
    this.fire("onfile", h.FileName, new Blob([all]), h);
  } else if (level === 2) {
    this.send(Object.assign({}, h, { Method: "jxo@filerec", FilePosition: inc.have }));
  }
};

jxoFiles.prototype.close = function () { this.socket.close(1000); };
