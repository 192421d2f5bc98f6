/* Event-source fall-back of the jxoWebSockets client: messages from the
   server arrive as server-sent events, messages to it go as XHR posts naming
   the connection id that the stream announced first. */
function jxoEventSourceSocket(path, onmessage) {
  var self = this;
  var base = "http{%ssl%}://{%host%}:{%port%}";
  this.id = "";
  this.onmessage = onmessage || function () {};
  this.source = new EventSource(base + (path || "/"));
  this.source.onmessage = function (e) {
    if (!self.id) { self.id = e.data; return; }
    if (e.data === self.id) return;
    self.onmessage(e.data, self);
  };
  this.send = function (text) {
    if (!self.id) return false;
    var x = new XMLHttpRequest();
    x.open("POST", base + "/jxo/xhr/" + self.id, true);
    x.send(text);
    return true;
  };
  this.close = function () { self.source.close(); };
}
