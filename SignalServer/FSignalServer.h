#pragma once
// The signalling server's form: address, port and TLS switch, Start and Stop,
// a log, the WebSocket server and the signalling protocol object attached to it.
#include <string>

#include "jxoPlatform_Forms.h"
#include "jxoWebSocket_Protocol_RTCPeerConnection_Server.h"
#include "jxoWebSocket_Server.h"

class TfrmServer : public jxo::plat::Form {
 public:
  TfrmServer();
  ~TfrmServer() override;

  // Presses Start. A failure is shown as a message box would show it and
  // closes the program, since a server without a listener is of no use
  // (StartFailed then tells the caller).
  void FormCreate();
  // Stops the server (the window's close).
  void FormClose();
  void btnStartClick();
  void btnStopClick();
  void Log(const std::string& aText);
  bool StartFailed() const { return FStartFailed; }

  jxo::plat::Button& btnStart;
  jxo::plat::Button& btnStop;
  jxo::plat::Label& Label1;
  jxo::plat::Label& Label2;
  jxo::plat::EditBox& txtIPAddress;
  jxo::plat::EditBox& txtPort;
  jxo::plat::CheckBox& chkSSL;
  jxo::plat::Memo& memoLog;
  TjxoWebSocketServer WSServer;
  TjxoWSPServer_RTCPeerConnection jxoWSPServer_RTCPeerConnection1;

 private:
  void jxoWSPServer_RTCPeerConnection1Connect(TjxoWSConnection* Connection);
  void jxoWSPServer_RTCPeerConnection1Disconnect(TjxoWSConnection* Connection, int Code);
  void jxoWSPServer_RTCPeerConnection1Error(TjxoWSConnection* Connection, const std::string& Error);

  bool FStartFailed = false;
  bool FSwitching = false;  // a Start or Stop press is running (main thread)
};
