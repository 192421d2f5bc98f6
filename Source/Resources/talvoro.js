/* Browser client of the "talvoro" sub-protocol (JSON-RPC 2.0 publish and
   subscribe). The server fills in its own address when it serves this file,
   so new jxoTalvoro() connects back to the server that served the page.

   Callbacks in the options: onopen(session), onclose(code, opened),
   onevent(text, channel), onmessage(text, channel), onsubscribe(channel),
   onunsubscribe(channel), onerror(text). Server messages that ask for it
   (QoS level 1 or 2 with an id) are acknowledged; a QoS 2 receipt is answered
   with the release. Ids are strings. */
var jxoTalvoroServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoTalvoro(options) {
  var self = this;
  var o = options || {};
  var path = o.path || "/";
  if (path.charAt(0) !== "/") path = "/" + path;
  this.options = o;
  this.session = "";
  this.opened = false;
  this.nextId = 1;
  this.calls = {};      // id -> {resolve, reject} of a call waiting for its answer
  this.protocolWaits = [];
  this.url = o.url || ("ws" + jxoTalvoroServer.ssl + "://" + jxoTalvoroServer.host + ":" +
                       jxoTalvoroServer.port + path);
  // Exactly one sub-protocol: the server takes the first it offers.
  this.socket = new WebSocket(this.url, "talvoro");
  this.socket.onopen = function () {
    if (self.socket.protocol !== "talvoro") {
      self.fire("onerror", "The server does not offer the sub-protocol \"talvoro\".");
      self.socket.close(1000);
      return;
    }
    self.opened = true;
  };
  this.socket.onmessage = function (e) { self.receive(e.data); };
  this.socket.onclose = function (e) {
    if (!self.opened)
      self.fire("onerror", "The server does not offer the sub-protocol \"talvoro\" (or cannot be reached).");
    self.fire("onclose", e.code, self.opened);
    for (var id in self.calls) self.calls[id].reject(new Error("connection closed"));
    self.calls = {};
  };
}

jxoTalvoro.prototype.fire = function (name) {
  var f = this.options[name];
  if (typeof f === "function") f.apply(this, Array.prototype.slice.call(arguments, 1));
};

/* Sends one request; returns its id ("" for a notification). opts.id: false
   sends no id; opts.qos: "qosLevel2" makes the server hold it until released. */
jxoTalvoro.prototype.request = function (method, params, opts) {
  var o = opts || {};
  var msg = { jsonrpc: "2.0", method: method };
  if (params !== undefined && params !== null) msg.params = params;
  if (o.qos) msg.qos = o.qos;
  var id = "";
  if (o.id !== false) {
    id = String(this.nextId++);
    msg.id = id;
  }
  if (this.socket.readyState !== 1) throw new Error("not connected");
  this.socket.send(JSON.stringify(msg));
  return id;
};

jxoTalvoro.prototype.subscribe = function (channel) { return this.request("jxo@subscribe", { channel: channel }); };
jxoTalvoro.prototype.unsubscribe = function (channel) { return this.request("jxo@unsubscribe", { channel: channel }); };
jxoTalvoro.prototype.unsubscribeAll = function () { return this.request("jxo@unsubscribe_all", null, { id: false }); };
/* queue: "queueLevel1" keeps the text for later subscribers, "queueLevel2" adds it to those kept. */
jxoTalvoro.prototype.publish = function (channel, text, queue, qos) {
  var p = { channel: channel, message: text };
  if (queue) p.queue = queue;
  return this.request("jxo@publish", p, { qos: qos });
};
jxoTalvoro.prototype.broadcast = function (text, channel) {
  return this.request("jxo@broadcast", { message: text, channel: channel || "" });
};
jxoTalvoro.prototype.message = function (text) { return this.request("jxo@message", { message: text }); };
jxoTalvoro.prototype.notify = function (method, params) { return this.request(method, params, { id: false }); };
jxoTalvoro.prototype.transaction = function (channel) {
  return this.request("jxo@transaction", { channel: channel }, { id: false });
};
jxoTalvoro.prototype.commit = function (channel) { return this.request("jxo@commit", { channel: channel }, { id: false }); };
jxoTalvoro.prototype.rollback = function (channel) {
  return this.request("jxo@rollback", { channel: channel }, { id: false });
};
/* A remote procedure call: a promise of its result (rejected with the error). */
jxoTalvoro.prototype.call = function (method, params) {
  var self = this;
  return new Promise(function (resolve, reject) {
    var id = self.request(method, params);
    self.calls[id] = { resolve: resolve, reject: reject };
  });
};
/* A promise of the sub-protocol name the server negotiated. */
jxoTalvoro.prototype.protocol = function () {
  var self = this;
  return new Promise(function (resolve) {
    self.protocolWaits.push(resolve);
    self.request("jxo@protocol", null, { id: false });
  });
};
jxoTalvoro.prototype.close = function () { this.socket.close(1000); };

jxoTalvoro.prototype.acknowledge = function (id) {
  if (this.socket.readyState === 1)
    this.socket.send(JSON.stringify({ jsonrpc: "2.0", method: "jxo@acknowledgment", id: String(id) }));
};

jxoTalvoro.prototype.receive = function (text) {
  var msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    msg = null;
  }
  if (!msg || typeof msg !== "object") {
    // The answer to "jxo@protocol" is the bare name.
    var wait = this.protocolWaits.shift();
    if (wait) wait(text);
    return;
  }
  var id = msg.id === undefined || msg.id === null ? "" : String(msg.id);
  var r = msg.result;
  var method = r && typeof r === "object" && typeof r.method === "string" ? r.method : "";
  if (method === "jxo@pubrec") {
    this.socket.send(JSON.stringify({ jsonrpc: "2.0", method: "jxo@pubrel", qos: "qosLevel2", id: id }));
    return;
  }
  if (method === "jxo@acknowledgment") return;
  if (id && (msg.qos === "qosLevel1" || msg.qos === "qosLevel2")) this.acknowledge(id);
  this.dispatch(msg, method, id);
};

jxoTalvoro.prototype.dispatch = function (msg, method, id) {
  var r = msg.result;
  if (method === "jxo@session") {
    this.session = String(r.message);
    this.fire("onopen", this.session);
  } else if (method === "jxo@event") {
    this.fire("onevent", String(r.message), String(r.channel || ""));
  } else if (method === "jxo@message") {
    this.fire("onmessage", String(r.message), String(r.channel || ""));
  } else if (method === "jxo@subscribe") {
    this.fire("onsubscribe", String(r.channel));
  } else if (method === "jxo@unsubscribe") {
    this.fire("onunsubscribe", String(r.channel));
  } else if (msg.method === "jxo@message" && msg.params) {
    this.fire("onmessage", String(msg.params.message), "");
  } else if (id && this.calls[id] && ("result" in msg || "error" in msg)) {
    var c = this.calls[id];
    delete this.calls[id];
    if (msg.error) c.reject(msg.error);
    else c.resolve(r);
  }
};
