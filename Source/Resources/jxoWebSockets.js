/* Browser client of the jxoWebSockets server. The server fills in its own
   address when it serves this file, so jxoWebSocket() with no URL connects
   back to the server that served the page. */
var jxoServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoServerURL(path) {
  var p = path || "/";
  if (p.charAt(0) !== "/") p = "/" + p;
  return "ws" + jxoServer.ssl + "://" + jxoServer.host + ":" + jxoServer.port + p;
}

/* A WebSocket with callbacks: options.url (default: this server), options.path,
   options.protocols (a name or a list), onopen, onmessage(text or ArrayBuffer),
   onclose(code, reason), onerror. */
function jxoWebSocket(options) {
  var o = options || {};
  var self = this;
  var url = o.url || jxoServerURL(o.path);
  this.onopen = o.onopen || function () {};
  this.onmessage = o.onmessage || function () {};
  this.onclose = o.onclose || function () {};
  this.onerror = o.onerror || function () {};
  this.socket = o.protocols ? new WebSocket(url, o.protocols) : new WebSocket(url);
  this.socket.binaryType = "arraybuffer";
  this.socket.onopen = function () { self.onopen(self); };
  this.socket.onmessage = function (e) { self.onmessage(e.data, self); };
  this.socket.onclose = function (e) { self.onclose(e.code, e.reason, self); };
  this.socket.onerror = function (e) { self.onerror(e, self); };
}

jxoWebSocket.prototype.send = function (data) {
  if (this.socket.readyState !== 1) return false;
  this.socket.send(data);
  return true;
};

jxoWebSocket.prototype.close = function (code, reason) {
  this.socket.close(code || 1000, reason || "");
};

jxoWebSocket.prototype.connected = function () {
  return this.socket.readyState === 1;
};

jxoWebSocket.prototype.protocol = function () {
  return this.socket.protocol;
};
