#include "FSignalServer.h"

#include <exception>
#include <string>

#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"

namespace {

// The port box as a number; anything else fails as a string-to-integer conversion does.
int PortFromText(const std::string& aText) {
  size_t used = 0;
  long value = 0;
  try {
    value = std::stol(aText, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (aText.empty() || used != aText.size() || value < 0 || value > 65535)
    throw jxo::plat::ConvertError("'" + aText + "' is not a valid integer value");
  return int(value);
}

}  // namespace

TfrmServer::TfrmServer()
    : jxo::plat::Form("RTCPeerConnection - jxoWebSockets WebSocket Server"),
      btnStart(AddButton("btnStart", "Start", "start")),
      btnStop(AddButton("btnStop", "Stop", "stop")),
      Label1(AddLabel("Label1", "IP Address:")),
      Label2(AddLabel("Label2", "Port:")),
      txtIPAddress(AddEdit("txtIPAddress", "ip", "127.0.0.1", "IP address to listen on")),
      txtPort(AddEdit("txtPort", "port", "5555", "port to listen on")),
      chkSSL(AddCheckBox("chkSSL", "ssl", "SSL (certificate and key from jxo.pem in the working folder)")),
      memoLog(AddMemo("memoLog")) {
  // The settings the form stores; everything else keeps the server's defaults.
  WSServer.SetPort(5555);
  WSServer.Options().HTMLFiles = true;
  WSServer.Options().JavascriptFiles = true;
  WSServer.Options().ReadTimeOut = 10;
  WSServer.Options().WriteTimeOut = 0;
  // Signalling messages are small: the largest the relay takes is a
  // description of MaxDescriptionSize in Base64 (4/3 of it) inside a JSON
  // text. A longer message closes with 1009.
  WSServer.MaxMessageSize = 2 * jxoWSPServer_RTCPeerConnection1.MaxDescriptionSize;
  // A refused peer gets a close frame with 1000, not a dropped connection.
  WSServer.Options().CleanDisconnect = true;
  WSServer.Authentication().Enabled = false;
  WSServer.FallBack().Flash.Enabled = false;
  WSServer.FallBack().ServerSentEvents.Enabled = false;
  WSServer.HeartBeat().Enabled = false;
  WSServer.WatchDog().Enabled = false;
  WSServer.LoadBalancer().Enabled = false;
  WSServer.HTTP2Options().Enabled = false;
  WSServer.SetThreadPool(false);
  WSServer.Specifications().RFC6455 = true;
  WSServer.Specifications().Drafts.Hixie76 = true;
  WSServer.SetNotifyEvents(neAsynchronous);
  WSServer.SSLOptions().VerifyCertificate = false;
  WSServer.SSLOptions().Port = 0;

  jxoWSPServer_RTCPeerConnection1.OnConnect = [this](TjxoWSConnection* c) {
    jxoWSPServer_RTCPeerConnection1Connect(c);
  };
  jxoWSPServer_RTCPeerConnection1.OnDisconnect = [this](TjxoWSConnection* c, int code) {
    jxoWSPServer_RTCPeerConnection1Disconnect(c, code);
  };
  jxoWSPServer_RTCPeerConnection1.OnError = [this](TjxoWSConnection* c, const std::string& e) {
    jxoWSPServer_RTCPeerConnection1Error(c, e);
  };
  // Attaching hands the object the server's notify mode: its events come on the main thread.
  jxoWSPServer_RTCPeerConnection1.SetServer(&WSServer);

  btnStart.OnClick = [this] { btnStartClick(); };
  btnStop.OnClick = [this] { btnStopClick(); };
  OnCreate = [this] { FormCreate(); };
  OnClose = [this] { FormClose(); };
}

TfrmServer::~TfrmServer() {
  jxoWSPServer_RTCPeerConnection1.SetServer(nullptr);
  if (WSServer.Active()) WSServer.SetActive(false);
}

void TfrmServer::FormCreate() {
  try {
    btnStartClick();
  } catch (const std::exception& e) {
    ShowMessage(e.what());
    FStartFailed = true;
    jxo::plat::Application::Instance().Terminate();
  }
}

void TfrmServer::FormClose() { btnStopClick(); }

namespace {
// Switching the server waits for its threads while the main thread keeps
// running posts, so a press can arrive while the previous one is still busy:
// that press is ignored, as a button that is still down would ignore it.
class TPressGuard {
 public:
  explicit TPressGuard(bool& aBusy) : FBusy(aBusy), FOwner(!aBusy) { FBusy = true; }
  ~TPressGuard() {
    if (FOwner) FBusy = false;
  }
  bool Owner() const { return FOwner; }

 private:
  bool& FBusy;
  bool FOwner;
};
}  // namespace

void TfrmServer::btnStartClick() {
  TPressGuard guard(FSwitching);
  if (!guard.Owner() || WSServer.Active()) return;
  const int port = PortFromText(txtPort.Text);
  const std::string ip = txtIPAddress.Text;
  WSServer.AddBinding(ip, port,
                      ip.find(':') != std::string::npos ? jxo::plat::IpVersion::V6 : jxo::plat::IpVersion::V4);
  WSServer.SetPort(port);
  WSServer.SSLOptions().Port = WSServer.Port();
  WSServer.SSLOptions().CertFile = "jxo.pem";
  WSServer.SSLOptions().KeyFile = "jxo.pem";
  WSServer.SetSSL(chkSSL.Checked);
  try {
    WSServer.SetActive(true);
  } catch (...) {
    // A failed start leaves no binding behind, so the next press starts clean.
    WSServer.ClearBindings();
    throw;
  }
  Log("#started");
}

void TfrmServer::btnStopClick() {
  TPressGuard guard(FSwitching);
  if (!guard.Owner() || !WSServer.Active()) return;
  // Messages still waiting for the main thread go with the connections:
  // stopping after a flood does not first work through it.
  WSServer.DiscardPendingMessages();
  WSServer.SetActive(false);
  WSServer.ClearBindings();
  Log("#stopped");
}

void TfrmServer::Log(const std::string& aText) { memoLog.Append(aText); }

void TfrmServer::jxoWSPServer_RTCPeerConnection1Connect(TjxoWSConnection* Connection) {
  Log("Connected: " + Connection->Guid());
}

void TfrmServer::jxoWSPServer_RTCPeerConnection1Disconnect(TjxoWSConnection* Connection, int Code) {
  Log("Disconnected (" + std::to_string(Code) + "): " + Connection->Guid());
}

void TfrmServer::jxoWSPServer_RTCPeerConnection1Error(TjxoWSConnection* Connection, const std::string& Error) {
  Log("Error: " + (Connection ? Connection->Guid() : std::string()) + ":" + Error);
}
