/* Browser client of the presence sub-protocol ("presence.talvoro"). The
   server fills in its own address when it serves this file, so new
   jxoPresence() connects back to the server that served the page.

   On connecting the server names the session; the client registers it as its
   member id with options.name and options.info. Callbacks in the options:
   onopen(session), onclose(code, opened), onerror(text),
   onmember(kind, member) with kind "new" or "remove",
   onchannelmember(kind, channel, member), onmessage(text, channel, member),
   onmembers(channel, members), oninvitation(channel, member),
   onprotocolerror(code, text, channel, member).
   Every message the server sends with an id is acknowledged; values the
   server wraps ("jxo@b64:" and Base64) are unwrapped. options.base64 wraps
   what this client sends. */
var jxoPresenceServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoPresence(options) {
  var self = this;
  var o = options || {};
  this.options = o;
  this.session = "";
  this.opened = false;
  this.nextId = 1;
  this.url = o.url || ("ws" + jxoPresenceServer.ssl + "://" + jxoPresenceServer.host + ":" +
                       jxoPresenceServer.port + (o.path || "/"));
  // Exactly one sub-protocol: the server takes the first it offers.
  this.socket = new WebSocket(this.url, "presence.talvoro");
  this.socket.onopen = function () {
    if (self.socket.protocol !== "presence.talvoro") {
      self.fire("onerror", "The server does not offer the sub-protocol \"presence.talvoro\".");
      self.socket.close(1000);
      return;
    }
    self.opened = true;
  };
  this.socket.onmessage = function (e) { self.receive(e.data); };
  this.socket.onclose = function (e) {
    if (!self.opened)
      self.fire("onerror", "The server does not offer the sub-protocol \"presence.talvoro\" (or cannot be reached).");
    self.fire("onclose", e.code, self.opened);
  };
}

jxoPresence.B64 = "jxo@b64:";
jxoPresence.unwrap = function (v) {
  if (typeof v !== "string" || v.indexOf(jxoPresence.B64) !== 0) return v === undefined || v === null ? "" : String(v);
  var bin = atob(v.substring(jxoPresence.B64.length));
  var bytes = new Uint8Array(bin.length);
  for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
  // The server sends Windows-1252 where the text fits it, UTF-8 otherwise;
  // bytes that are valid UTF-8 are always its UTF-8.
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch (e) {
    return new TextDecoder("windows-1252").decode(bytes);
  }
};
jxoPresence.wrap = function (v) {
  if (!v) return v;
  var bytes = new TextEncoder().encode(v), bin = "";
  for (var i = 0; i < bytes.length; i++) bin += String.fromCharCode(bytes[i]);
  return jxoPresence.B64 + btoa(bin);
};

jxoPresence.prototype.fire = function (name) {
  var f = this.options[name];
  if (typeof f === "function") f.apply(this, Array.prototype.slice.call(arguments, 1));
};

jxoPresence.prototype.member = function () {
  return { id: this.session, name: this.options.name || "", info: this.options.info || "" };
};

jxoPresence.prototype.request = function (method, parts) {
  var w = this.options.base64 ? jxoPresence.wrap : function (v) { return v; };
  var msg = { jsonrpc: "2.0", method: "jxo@presence@" + method };
  var m = parts.member || this.member();
  msg.member = { id: w(m.id), name: w(m.name), info: w(m.info) };
  if (parts.channel !== undefined) msg.channel = { name: w(parts.channel) };
  if (parts.text !== undefined) msg.message = { text: w(parts.text) };
  if (parts.members) msg.members = parts.members.map(function (id) { return { id: w(id) }; });
  msg.id = String(this.nextId++);
  if (this.socket.readyState !== 1) throw new Error("not connected");
  this.socket.send(JSON.stringify(msg));
  return msg.id;
};

jxoPresence.prototype.register = function () { return this.request("member@new", {}); };
jxoPresence.prototype.unregister = function () { return this.request("member@remove", {}); };
jxoPresence.prototype.join = function (channel) { return this.request("channel@member@new", { channel: channel }); };
jxoPresence.prototype.leave = function (channel) { return this.request("channel@member@remove", { channel: channel }); };
/* channel "" publishes to every member. */
jxoPresence.prototype.publish = function (text, channel) {
  return this.request("publish@msg", { text: text, channel: channel || "" });
};
jxoPresence.prototype.getMembers = function (channel) { return this.request("get@members", { channel: channel || "" }); };
jxoPresence.prototype.invite = function (channel, ids) {
  return this.request("channel@invitation", { channel: channel, members: ids });
};
jxoPresence.prototype.close = function () { this.socket.close(1000); };

jxoPresence.prototype.receive = function (text) {
  var msg;
  try { msg = JSON.parse(text); } catch (e) { return; }
  if (!msg || typeof msg !== "object") return;
  var u = jxoPresence.unwrap;
  var method = u(msg.method);
  var id = u(msg.id);
  if (method === "jxo@presence@acknowledgment") return;
  if (id && this.socket.readyState === 1)
    this.socket.send(JSON.stringify({ jsonrpc: "2.0", method: "jxo@presence@acknowledgment", id: id }));
  var member = function (m) { m = m || {}; return { id: u(m.id), name: u(m.name), info: u(m.info) }; };
  var channel = msg.channel ? u(msg.channel.name) : "";
  switch (method.substring("jxo@presence@".length)) {
    case "session":
      this.session = u(msg.message && msg.message.text);
      this.register();
      this.fire("onopen", this.session);
      break;
    case "member@new": this.fire("onmember", "new", member(msg.member)); break;
    case "member@remove": this.fire("onmember", "remove", member(msg.member)); break;
    case "channel@member@new": this.fire("onchannelmember", "new", channel, member(msg.member)); break;
    case "channel@member@remove": this.fire("onchannelmember", "remove", channel, member(msg.member)); break;
    case "publish@msg": this.fire("onmessage", u(msg.message && msg.message.text), channel, member(msg.member)); break;
    case "send@members": this.fire("onmembers", channel, (msg.members || []).map(member)); break;
    case "channel@invitation": this.fire("oninvitation", channel, member(msg.member)); break;
    case "error@member@channel":
      this.fire("onprotocolerror", msg.error ? msg.error.code : 0, msg.error ? u(msg.error.text) : "", channel,
                member(msg.member));
      break;
  }
};
