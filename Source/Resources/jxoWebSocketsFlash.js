/* Flash fall-back of the jxoWebSockets client: where a browser has no
   WebSocket, a Flash object (WebSocketMain.swf from this server) could carry
   the connection. Every current browser has WebSocket, so this only records
   where the object lives and leaves the native WebSocket in place. */
var jxoFlashFallBack = {
  swfLocation: "http{%ssl%}://{%host%}:{%port%}/WebSocketMain.swf",
  needed: typeof WebSocket === "undefined"
};
