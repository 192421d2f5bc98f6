/* Browser client of WAMP version 1 ("WAMP") for this server. The server fills
   in its own address when it serves this file, so new jxoWAMP() connects back
   to the server that served the page.

   Callbacks in the options: onopen(session), onclose(code, opened),
   onevent(topic, event), onerror(text). call() returns a promise of the
   result; options.onprogress(result) of a call sees its progress results. */
var jxoWAMPServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoWAMP(options) {
  var self = this;
  var o = options || {};
  this.options = o;
  this.session = "";
  this.opened = false;
  this.nextId = 1;
  this.calls = {};  // call id -> {resolve, reject, onprogress}
  this.url = o.url || ("ws" + jxoWAMPServer.ssl + "://" + jxoWAMPServer.host + ":" + jxoWAMPServer.port + (o.path || "/"));
  // Exactly one sub-protocol: the server takes the first it offers.
  this.socket = new WebSocket(this.url, "WAMP");
  this.socket.onopen = function () {
    if (self.socket.protocol !== "WAMP") {
      self.fire("onerror", "The server does not offer the sub-protocol \"WAMP\".");
      self.socket.close(1000);
      return;
    }
    self.opened = true;
  };
  this.socket.onmessage = function (e) { self.receive(e.data); };
  this.socket.onclose = function (e) {
    if (!self.opened) self.fire("onerror", "The server does not offer the sub-protocol \"WAMP\" (or cannot be reached).");
    self.fire("onclose", e.code, self.opened);
    for (var id in self.calls) self.calls[id].reject(new Error("connection closed"));
    self.calls = {};
  };
}

jxoWAMP.prototype.fire = function (name) {
  var f = this.options[name];
  if (typeof f === "function") f.apply(this, Array.prototype.slice.call(arguments, 1));
};

jxoWAMP.prototype.send = function (message) {
  if (this.socket.readyState !== 1) throw new Error("not connected");
  this.socket.send(JSON.stringify(message));
};

/* call(procUri, arg1, arg2, ...): a promise of the result. The promise has
   the call's id as .callId, for cancel(). */
jxoWAMP.prototype.call = function (procUri) {
  var self = this;
  var id = String(this.nextId++);
  var message = [2, id, procUri].concat(Array.prototype.slice.call(arguments, 1));
  var p = new Promise(function (resolve, reject) {
    self.calls[id] = { resolve: resolve, reject: reject };
    self.send(message);
  });
  p.callId = id;
  return p;
};
jxoWAMP.prototype.cancel = function (callId) { this.send([1001, String(callId)]); };
jxoWAMP.prototype.prefix = function (prefix, uri) { this.send([1, prefix, uri]); };
jxoWAMP.prototype.subscribe = function (topic) { this.send([5, topic]); };
jxoWAMP.prototype.unsubscribe = function (topic) { this.send([6, topic]); };
jxoWAMP.prototype.publish = function (topic, event, exclude, eligible) {
  this.send([7, topic, event === undefined ? null : event, exclude || [], eligible || []]);
};
jxoWAMP.prototype.close = function () { this.socket.close(1000); };

jxoWAMP.prototype.receive = function (text) {
  var m;
  try { m = JSON.parse(text); } catch (e) { return; }
  if (!Array.isArray(m)) return;
  var call = this.calls[String(m[1])];
  switch (m[0]) {
    case 0:
      this.session = String(m[1]);
      this.fire("onopen", this.session);
      break;
    case 3:
      if (call) { delete this.calls[String(m[1])]; call.resolve(m[2]); }
      break;
    case 4:
      if (call) { delete this.calls[String(m[1])]; call.reject({ uri: m[2], desc: m[3], details: m[4] }); }
      break;
    case 1000:
      this.fire("onprogress", String(m[1]), m[2]);
      break;
    case 8:
      this.fire("onevent", m[1], m[2]);
      break;
  }
};
