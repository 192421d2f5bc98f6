/* Browser client of the "webrtc.talvoro" rooms: joins a room on the server
   that served the page, takes the ICE servers that the server hands out, and
   when the room has two members the one who made it two starts the call.
   Offers, answers and candidates travel in the "webrtc" member of
   "jxo@webrtc" messages. A data channel is always opened, so the call also
   works without camera or microphone.

   Options: room, loopback (only candidates on the loopback address are sent
   and taken, so the call stays on this machine), video and audio (defaults
   true), localVideo, remoteVideo (video elements), onstatus(text),
   onlog(text), ontext(text) for data-channel messages. */
var jxoWebRTCServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoWebRTCRoom(options) {
  var self = this;
  this.options = options || {};
  this.room = String(this.options.room || "room");
  this.iceServers = [];
  this.pc = null;
  this.channel = null;
  this.pendingCandidates = [];
  this.nextId = 1;
  this.opened = false;
  this.media = this.getMedia();
  var url = "ws" + jxoWebRTCServer.ssl + "://" + jxoWebRTCServer.host + ":" + jxoWebRTCServer.port + "/";
  // Exactly one sub-protocol: the server takes the first it offers.
  this.socket = new WebSocket(url, "webrtc.talvoro");
  this.socket.onopen = function () {
    if (self.socket.protocol !== "webrtc.talvoro") {
      self.status("error: the server does not offer the sub-protocol \"webrtc.talvoro\"");
      self.socket.close(1000);
      return;
    }
    self.opened = true;
    self.status("joining " + self.room);
    self.request("jxo@subscribe", { channel: self.room });
  };
  this.socket.onmessage = function (e) { self.receive(e.data); };
  this.socket.onclose = function (e) {
    if (!self.opened)
      self.status("error: the server does not offer the sub-protocol \"webrtc.talvoro\" (or cannot be reached)");
    else if (!self.pc || self.pc.connectionState !== "connected")
      self.status("closed " + e.code);
  };
}

jxoWebRTCRoom.prototype.fire = function (name, text) {
  var f = this.options[name];
  if (typeof f === "function") f(text);
};
jxoWebRTCRoom.prototype.status = function (text) { this.fire("onstatus", text); };
jxoWebRTCRoom.prototype.log = function (text) { this.fire("onlog", text); };

jxoWebRTCRoom.prototype.request = function (method, params, webrtc) {
  var msg = { jsonrpc: "2.0", method: method, params: params, id: String(this.nextId++) };
  if (webrtc) msg.webrtc = webrtc;
  if (this.socket.readyState === 1) this.socket.send(JSON.stringify(msg));
};

jxoWebRTCRoom.prototype.relay = function (webrtc) { this.request("jxo@webrtc", { channel: this.room }, webrtc); };

/* Local media when the browser has any; a call without it still opens its data channel. */
jxoWebRTCRoom.prototype.getMedia = function () {
  var self = this;
  var want = { audio: this.options.audio !== false, video: this.options.video !== false };
  if (!(want.audio || want.video) || !navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    if (!window.isSecureContext) this.log("no camera: this page needs https (or http://127.0.0.1) for one");
    return Promise.resolve(null);
  }
  return navigator.mediaDevices.getUserMedia(want).then(function (stream) {
    if (self.options.localVideo) self.options.localVideo.srcObject = stream;
    return stream;
  }, function (e) {
    self.log("no camera or microphone: " + e.name);
    return null;
  });
};

jxoWebRTCRoom.prototype.receive = function (text) {
  var msg;
  try {
    msg = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (!msg || typeof msg !== "object") return;
  if (msg.method === "jxo@iceservers") {
    if (Array.isArray(msg.iceservers)) this.iceServers = msg.iceservers;
    else if (msg.iceservers && Array.isArray(msg.iceservers.iceServers)) this.iceServers = msg.iceservers.iceServers;
  } else if (msg.method === "jxo@subscribe" && msg.params) {
    var members = String(msg.params.message);
    this.status("in room " + this.room + " (" + members + (members === "1" ? " member)" : " members)"));
    if (members === "2" && !this.pc) this.call();
  } else if (msg.method === "jxo@webrtc" && msg.webrtc) {
    this.signal(msg.webrtc);
  } else if (msg.result && msg.result.method === "jxo@message") {
    this.log("broadcast: " + msg.result.message);
  }
};

jxoWebRTCRoom.prototype.isLoopback = function (candidate) {
  var address = String(candidate || "").split(" ")[4] || "";
  return /^127\./.test(address) || address === "::1";
};

jxoWebRTCRoom.prototype.connection = function () {
  var self = this;
  if (this.pc) return this.pc;
  var pc = new RTCPeerConnection({ iceServers: this.iceServers });
  this.pc = pc;
  pc.onicecandidate = function (e) {
    if (!e.candidate || !e.candidate.candidate) return;
    if (self.options.loopback && !self.isLoopback(e.candidate.candidate)) return;
    self.relay({ type: "candidate", candidate: e.candidate.toJSON() });
  };
  pc.onconnectionstatechange = function () {
    self.status(pc.connectionState === "connected" ? "connected" : "call " + pc.connectionState);
  };
  pc.ontrack = function (e) {
    if (self.options.remoteVideo && e.streams[0]) self.options.remoteVideo.srcObject = e.streams[0];
  };
  pc.ondatachannel = function (e) { self.useChannel(e.channel); };
  return pc;
};

jxoWebRTCRoom.prototype.useChannel = function (channel) {
  var self = this;
  this.channel = channel;
  channel.onopen = function () { self.log("data channel open"); };
  channel.onmessage = function (e) { self.fire("ontext", String(e.data)); };
};

jxoWebRTCRoom.prototype.addMedia = function (stream) {
  var pc = this.pc;
  if (stream) stream.getTracks().forEach(function (t) { pc.addTrack(t, stream); });
};

/* The member who made the room two offers. */
jxoWebRTCRoom.prototype.call = function () {
  var self = this;
  var pc = this.connection();
  this.useChannel(pc.createDataChannel("text"));
  this.media.then(function (stream) {
    self.addMedia(stream);
    return pc.createOffer();
  }).then(function (offer) {
    return pc.setLocalDescription(offer).then(function () {
      self.relay({ type: offer.type, sdp: offer.sdp });
    });
  }).catch(function (e) { self.status("error: " + e); });
};

jxoWebRTCRoom.prototype.signal = function (w) {
  var self = this;
  var pc = this.connection();
  if (w.type === "offer") {
    pc.setRemoteDescription({ type: "offer", sdp: w.sdp }).then(function () {
      self.flushCandidates();
      return self.media;
    }).then(function (stream) {
      self.addMedia(stream);
      return pc.createAnswer();
    }).then(function (answer) {
      return pc.setLocalDescription(answer).then(function () {
        self.relay({ type: answer.type, sdp: answer.sdp });
      });
    }).catch(function (e) { self.status("error: " + e); });
  } else if (w.type === "answer") {
    pc.setRemoteDescription({ type: "answer", sdp: w.sdp }).then(function () {
      self.flushCandidates();
    }).catch(function (e) { self.status("error: " + e); });
  } else if (w.type === "candidate" && w.candidate) {
    if (this.options.loopback && !this.isLoopback(w.candidate.candidate)) return;
    if (pc.remoteDescription) pc.addIceCandidate(w.candidate).catch(function () {});
    else this.pendingCandidates.push(w.candidate);
  }
};

jxoWebRTCRoom.prototype.flushCandidates = function () {
  var pc = this.pc;
  this.pendingCandidates.forEach(function (c) { pc.addIceCandidate(c).catch(function () {}); });
  this.pendingCandidates = [];
};

/* Text over the data channel; false until it is open. */
jxoWebRTCRoom.prototype.send = function (text) {
  if (!this.channel || this.channel.readyState !== "open") return false;
  this.channel.send(String(text));
  return true;
};

jxoWebRTCRoom.prototype.leave = function () {
  this.request("jxo@unsubscribe", { channel: this.room });
  if (this.pc) this.pc.close();
  this.socket.close(1000);
};
