/* AppRTC-style video-chat client of this server's "apprtc.talvoro" rooms.
   jxoAppRTCPage(room, options) builds its own elements in the page and:
   joins the room by an HTTP POST (the reply says whether it starts the call
   and holds what the other client already left), fetches the ICE servers,
   opens a WebSocket with the sub-protocol "apprtc.talvoro" and registers,
   then exchanges offer, answer and candidates with the other client. While
   no other client is there, its messages are posted for the room over HTTP;
   once the other client is heard from, they go over the WebSocket (and the
   candidates posted meanwhile are sent again, since a message posted after
   the other client joined would never reach it).

   Options: loopback (only candidates on the loopback address are sent and
   taken, so the call stays on this machine), parent (element to build in,
   default the body). Must run on a page of this server: the join request
   goes to the page's own origin. */
var jxoAppRTCServer = { host: "{%host%}", port: "{%port%}", ssl: "{%ssl%}" };

function jxoAppRTC(room, options) {
  this.room = String(room);
  this.options = options || {};
  this.base = "/jxo/protocol/apprtc.talvoro/";
  this.clientId = "";
  this.initiator = false;
  this.heardOther = false;
  this.sentCandidates = [];
  this.pendingCandidates = [];
  this.pc = null;
  this.socket = null;
  this.build(this.options.parent || document.body);
}

jxoAppRTC.prototype.build = function (parent) {
  var box = document.createElement("div");
  box.className = "apprtc";
  box.innerHTML = '<p class="apprtc-line">Room <span class="apprtc-room"></span>: ' +
      '<span id="apprtc-status">joining</span></p>' +
      '<video class="apprtc-video" id="apprtc-local" autoplay muted playsinline></video>' +
      '<video class="apprtc-video" id="apprtc-remote" autoplay playsinline></video>' +
      '<ul class="apprtc-log" id="apprtc-log"></ul>';
  parent.appendChild(box);
  box.querySelector(".apprtc-room").textContent = this.room;
  this.statusElement = box.querySelector("#apprtc-status");
  this.logElement = box.querySelector("#apprtc-log");
  this.localVideo = box.querySelector("#apprtc-local");
  this.remoteVideo = box.querySelector("#apprtc-remote");
};

jxoAppRTC.prototype.status = function (text) { this.statusElement.textContent = text; };
jxoAppRTC.prototype.log = function (text) {
  var li = document.createElement("li");
  li.textContent = text;
  this.logElement.appendChild(li);
};

jxoAppRTC.prototype.post = function (path, body) {
  return fetch(this.base + path, { method: "POST", body: body || "" }).then(function (r) {
    if (!r.ok) throw new Error("HTTP " + r.status);
    return r.text();
  });
};

jxoAppRTC.prototype.start = function () {
  var self = this;
  this.post("join/" + encodeURIComponent(this.room)).then(function (text) {
    var reply = JSON.parse(text);
    if (reply.result === "FULL") throw new Error("the room is full");
    if (reply.result !== "SUCCESS") throw new Error("join refused: " + reply.result);
    return self.joined(reply.params);
  }).catch(function (e) { self.status("error: " + e.message); });
  window.addEventListener("beforeunload", function () { self.hangUp(); });
};

jxoAppRTC.prototype.joined = function (params) {
  var self = this;
  this.clientId = params.client_id;
  this.initiator = params.is_initiator === "true";
  this.status(this.initiator ? "joined, waiting for the other client" : "joined");
  var config = JSON.parse(params.pc_config || "{}");
  var constraints = JSON.parse(params.media_constraints || '{"audio": true, "video": true}');
  return this.post("iceservers").then(function (text) {
    config.iceServers = self.iceServers(text, config.iceServers || []);
    return self.getMedia(constraints);
  }).then(function (stream) {
    self.stream = stream;
    self.connection(config);
    return self.openSocket(params.wss_url);
  }).then(function () {
    if (self.initiator) return self.offer();
    (params.messages || []).forEach(function (m) { self.signal(m); });
  });
};

/* The server's list: a JSON array, or an object with "iceServers"; else the default. */
jxoAppRTC.prototype.iceServers = function (text, fallback) {
  try {
    var v = JSON.parse(text);
    if (Array.isArray(v)) return v;
    if (v && Array.isArray(v.iceServers)) return v.iceServers;
  } catch (e) { /* none configured */ }
  return fallback;
};

jxoAppRTC.prototype.getMedia = function (constraints) {
  var self = this;
  if (!navigator.mediaDevices || !navigator.mediaDevices.getUserMedia) {
    this.log("no camera: this page needs https (or http://127.0.0.1) for one");
    return Promise.resolve(null);
  }
  return navigator.mediaDevices.getUserMedia(constraints).then(function (stream) {
    self.localVideo.srcObject = stream;
    return stream;
  }, function (e) {
    self.log("no camera or microphone: " + e.name);
    return null;
  });
};

jxoAppRTC.prototype.openSocket = function (wssUrl) {
  var self = this;
  var url = wssUrl || ("ws" + jxoAppRTCServer.ssl + "://" + jxoAppRTCServer.host + ":" + jxoAppRTCServer.port + "/");
  return new Promise(function (resolve, reject) {
    var opened = false;
    // Exactly one sub-protocol: the server takes the first it offers.
    var ws = new WebSocket(url, "apprtc.talvoro");
    self.socket = ws;
    ws.onopen = function () {
      if (ws.protocol !== "apprtc.talvoro") {
        ws.close(1000);
        reject(new Error("the server does not offer the sub-protocol \"apprtc.talvoro\""));
        return;
      }
      opened = true;
      ws.send(JSON.stringify({ cmd: "register", roomid: self.room, clientid: self.clientId }));
      self.status(self.initiator ? "registered, waiting for the other client" : "registered");
      resolve();
    };
    ws.onmessage = function (e) { self.receive(e.data); };
    ws.onclose = function () {
      if (!opened) reject(new Error("the server does not offer the sub-protocol \"apprtc.talvoro\" (or cannot be reached)"));
    };
  });
};

jxoAppRTC.prototype.isLoopback = function (candidate) {
  var address = String(candidate || "").split(" ")[4] || "";
  return /^127\./.test(address) || address === "::1";
};

jxoAppRTC.prototype.connection = function (config) {
  var self = this;
  var pc = new RTCPeerConnection(config);
  this.pc = pc;
  if (this.stream) this.stream.getTracks().forEach(function (t) { pc.addTrack(t, self.stream); });
  // A data channel, so that a call without camera still has something to connect.
  if (this.initiator) pc.createDataChannel("apprtc");
  pc.onicecandidate = function (e) {
    if (!e.candidate || !e.candidate.candidate) return;
    if (self.options.loopback && !self.isLoopback(e.candidate.candidate)) return;
    var m = { type: "candidate", label: e.candidate.sdpMLineIndex, id: e.candidate.sdpMid,
              candidate: e.candidate.candidate };
    self.sentCandidates.push(m);
    self.send(m);
  };
  pc.onconnectionstatechange = function () {
    self.status(pc.connectionState === "connected" ? "connected" : "call " + pc.connectionState);
  };
  pc.ontrack = function (e) { if (e.streams[0]) self.remoteVideo.srcObject = e.streams[0]; };
};

jxoAppRTC.prototype.offer = function () {
  var self = this;
  var pc = this.pc;
  return pc.createOffer().then(function (offer) {
    return pc.setLocalDescription(offer).then(function () { self.send({ type: offer.type, sdp: offer.sdp }); });
  });
};

/* Before the other client is heard from, messages wait on the server for its join. */
jxoAppRTC.prototype.send = function (message) {
  var text = JSON.stringify(message);
  if (this.initiator && !this.heardOther) {
    var self = this;
    this.post("message/" + encodeURIComponent(this.room) + "/" + encodeURIComponent(this.clientId), text)
      .catch(function (e) { self.log("not posted: " + e.message); });
    return;
  }
  if (this.socket && this.socket.readyState === 1) this.socket.send(JSON.stringify({ cmd: "send", msg: text }));
};

jxoAppRTC.prototype.receive = function (text) {
  var wrapper;
  try {
    wrapper = JSON.parse(text);
  } catch (e) {
    return;
  }
  if (wrapper.error) this.log("server: " + wrapper.error);
  if (typeof wrapper.msg !== "string" || !wrapper.msg) return;
  if (!this.heardOther) {
    this.heardOther = true;
    var self = this;
    this.sentCandidates.forEach(function (m) { self.send(m); });
  }
  this.signal(wrapper.msg);
};

jxoAppRTC.prototype.signal = function (text) {
  var self = this;
  var m;
  try {
    m = JSON.parse(text);
  } catch (e) {
    return;
  }
  var pc = this.pc;
  var fail = function (e) { self.status("error: " + e); };
  if (m.type === "offer") {
    pc.setRemoteDescription({ type: "offer", sdp: m.sdp }).then(function () {
      self.flushCandidates();
      return pc.createAnswer();
    }).then(function (answer) {
      return pc.setLocalDescription(answer).then(function () { self.send({ type: answer.type, sdp: answer.sdp }); });
    }).catch(fail);
  } else if (m.type === "answer") {
    pc.setRemoteDescription({ type: "answer", sdp: m.sdp }).then(function () { self.flushCandidates(); }).catch(fail);
  } else if (m.type === "candidate") {
    if (this.options.loopback && !this.isLoopback(m.candidate)) return;
    var c = { candidate: m.candidate, sdpMLineIndex: m.label, sdpMid: m.id };
    if (pc.remoteDescription) pc.addIceCandidate(c).catch(function () {});
    else this.pendingCandidates.push(c);
  } else if (m.type === "bye") {
    this.status("the other client left");
    pc.close();
  }
};

jxoAppRTC.prototype.flushCandidates = function () {
  var pc = this.pc;
  this.pendingCandidates.forEach(function (c) { pc.addIceCandidate(c).catch(function () {}); });
  this.pendingCandidates = [];
};

jxoAppRTC.prototype.hangUp = function () {
  if (this.socket && this.socket.readyState === 1)
    this.socket.send(JSON.stringify({ cmd: "send", msg: JSON.stringify({ type: "bye" }) }));
  if (this.pc) this.pc.close();
};

/* Builds the client in the page and starts it; the page keeps it as window.jxoAppRTCClient. */
function jxoAppRTCPage(room, options) {
  var client = new jxoAppRTC(room, options);
  window.jxoAppRTCClient = client;
  client.start();
  return client;
}
