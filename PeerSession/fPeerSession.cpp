/*
 * Runs a terminal form that drives one peer session over WebSocket signalling, ICE and optional
 * DTLS. The constructor builds the controls, reads the ICE password, gives the session its
 * starting options and hooks its events. A gather press copies the form's values into those
 * options and starts the session, and Send stays off until the session reports a connection. Log
 * lines and the enabling of Send go through the application's queue with the form as owner, so
 * teardown ends the session before it cancels what is queued.
 */
#include "fPeerSession.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>

#include "jxoBase_Helpers.h"
#include "jxoP2P_ICE_Types.h"
#include "jxoPlatform_Application.h"
#include "jxoPlatform_Exceptions.h"

namespace {

// The platform's integer conversion: the whole text, decimal, in range.
int StrToInt(const std::string& aText) {
  // strtol never resets errno, so an ERANGE left by an earlier call would make a valid number
  // fail.
  errno = 0;
  char* end = nullptr;
  const long v = std::strtol(aText.c_str(), &end, 10);
  // Empty text needs its own test, because strtol then stops at the start, which is also the end,
  // and returns 0. "80x" fails since end stops at the x. Leading blanks and a sign are accepted,
  // and the limits are those of int, not of a port.
  if (aText.empty() || end != aText.c_str() + aText.size() || errno == ERANGE || v < INT_MIN || v > INT_MAX)
    throw jxo::plat::ConvertError("'" + aText + "' is not a valid integer value");
  return int(v);
}

}  // namespace

TFRMICE_Client::TFRMICE_Client() : jxo::plat::Form("RTCPeerConnection - jxoWebSockets") {
  Label1 = &AddLabel("Label1", "ICE Client");
  Label2 = &AddLabel("Label2", "WebSocket Server");
  txtWebSocketHost = &AddEdit("txtWebSocketHost", "ws-host", "127.0.0.1", "signalling server host");
  txtWebSocketPort = &AddEdit("txtWebSocketPort", "ws-port", "5555", "signalling server port");
  chkWebSocketSSL = &AddCheckBox("chkWebSocketSSL", "ws-ssl", "SSL", false);
  Label3 = &AddLabel("Label3", "Channel");
  txtWebSocketChannel = &AddEdit("txtWebSocketChannel", "channel", "rtc-channel", "channel (request path)");
  Label4 = &AddLabel("Label4", "ICE Server");
  // No public server is reachable where this program is tested.
  txtICEHost = &AddEdit("txtICEHost", "ice-host", "127.0.0.1", "STUN/TURN server host");
  txtICEPort = &AddEdit("txtICEPort", "ice-port", "3478", "STUN/TURN server port");
  txtICEUsername = &AddEdit("txtICEUsername", "ice-user", "jxo",
                            std::string("TURN user name; the password is read from the environment variable ") +
                                kPasswordVariable + ", else from the file that " + kPasswordFileVariable +
                                " names (first line), else the built-in default; never from the command line");
  Label5 = &AddLabel("Label5", "DTLS");
  chkDTLS = &AddCheckBox("chkDTLS", "dtls", "Enabled", false);
  Label6 = &AddLabel("Label6", "CertFile");
  txtCertFile = &AddEdit("txtCertFile", "cert-file", "jxo.pem", "DTLS certificate file");
  Label7 = &AddLabel("Label7", "KeyFile");
  txtKeyFile = &AddEdit("txtKeyFile", "key-file", "jxo.pem", "DTLS key file");
  btnGatherCandidates = &AddButton("btnGatherCandidates", "Gather Candidates", "gather");
  memoLog = &AddMemo("memoLog");
  // The message line is typed on standard input: it is no option.
  FMessage = std::make_unique<jxo::plat::EditBox>("txtMessage", "", "", "", false);
  // This box does not come from AddEdit, so FMessage owns it and txtMessage is only a plain
  // pointer for use like the other controls.
  txtMessage = FMessage.get();
  btnSend = &AddButton("btnSend", "Send", "");
  btnSend->Enabled = false;
  TextTarget = txtMessage;
  TextButton = btnSend;
  btnGatherCandidates->OnClick = [this] { btnGatherCandidatesClick(); };
  btnSend->OnClick = [this] { btnSendClick(); };
  // Read now, not in OnCreate: a command typed ahead can reach the form
  // before its create step has run.
  try {
    LoadICEPassword();
  } catch (const std::exception& e) {
    // A password file that cannot be read does not stop construction: FICEPassword keeps its
    // built-in default.
    ShowMessage(e.what());
  }
  OnClose = [this] { PeerSession.reset(); };

  // The component's stored settings, before the form's values replace them.
  PeerSession = std::make_unique<TPeerSession>();
  // A reference into the session, so each assignment changes its options directly. The gather
  // press later overwrites hosts, ports, channel, TLS and DTLS switches, but not the verification,
  // API version and IOHandler settings, which stay as set here.
  TPeerSession_Options& o = PeerSession->RTCOptions();
  o.DTLS = false;
  o.DTLSOptions.OpenSSL_Options.APIVersion = oslAPI_1_1;
  o.DTLSOptions.VerifyCertificate = false;
  o.DTLSOptions.VerifyDepth = 0;
  o.ICE.Host = "127.0.0.1";
  o.ICE.Port = 3478;
  o.WebSocket.SetChannel("/");
  o.WebSocket.Host = "127.0.0.1";
  o.WebSocket.Port = 80;
  o.WebSocket.TLS = false;
  o.WebSocket.TLSOptions().VerifyCertificate = false;
  o.WebSocket.TLSOptions().VerifyDepth = 0;
  o.WebSocket.TLSOptions().Version = tlsUndefined;
  o.WebSocket.TLSOptions().IOHandler = iohOpenSSL;
  o.WebSocket.TLSOptions().OpenSSL_Options().APIVersion = oslAPI_1_1;

  TPeerSession& s = *PeerSession;
  s.OnRTCWebSocketConnect = [this](TPeerSession_Base*, TjxoWSConnection*) { DoLog("#WebSocket Connected"); };
  s.OnRTCWebSocketDisconnect = [this](TPeerSession_Base*, TjxoWSConnection*, int) {
    DoLog("#WebSocket Disconnected");
  };
  s.OnRTCWebSocketRemoteDisconnect = [this](TPeerSession_Base*, TjxoWSConnection*, bool&) {
    DoLog("#Remote Peer Disconnected");
  };
  s.OnRTCLocalCandidate = [this](TPeerSession_Base*, const std::string& aCandidate, bool& Accept) {
    DoLog("#Local Candidate: " + aCandidate);
    // Accept becomes true only when the candidate's text contains "relay": one with "typ relay"
    // passes, one with "typ host" gets false. Both are logged first.
    Accept = aCandidate.find("relay") != std::string::npos;
  };
  // The descriptions carry the ICE password, which no log line shows.
  s.OnRTCLocalDescription = [this](TPeerSession_Base*, std::string& aDescription) {
    DoLog("#Local Description: " + jxoRedactICEPassword(aDescription));
  };
  s.OnRTCRemoteCandidate = [this](TPeerSession_Base*, const std::string& aCandidate, bool&) {
    DoLog("#Remote Candidate: " + aCandidate);
  };
  s.OnRTCRemoteDescription = [this](TPeerSession_Base*, const std::string& aDescription) {
    DoLog("#Remote Description: " + jxoRedactICEPassword(aDescription));
  };
  s.OnRTCCandidatePairNominated = [](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&, bool&) {};
  s.OnRTCCandidatePairFailed = [](TPeerSession_Base*, const TjxoICE_CandidatePairPtr&, const std::string&) {};
  s.OnRTCConnect = [this](TPeerSession_Base*, const TjxoICE_CandidatePairPtr& p) {
    // Queued rather than set here, so the button changes on the main thread, and the owner tag
    // lets the destructor drop the post.
    jxo::plat::Application::Instance().Queue(this, [this] { btnSend->Enabled = true; });
    DoLog("#RTC Connect: " + p->FLocal->CandidateText() + " " + p->FRemote->CandidateText());
  };
  s.OnRTCMessage = [this](TPeerSession_Base*, const TBytes& aBytes) {
    DoLog("#RTC: " + jxoUTF8BytesToString(aBytes));
  };
  s.OnRTCException = [this](TPeerSession_Base*, const std::exception& E) {
    DoLog(std::string("#exception: ") + E.what());
  };
}

TFRMICE_Client::~TFRMICE_Client() {
  // The session goes first because its events queue posts that capture this form. Cancelling
  // before the reset could leave a late post running on a destroyed form. After OnClose the
  // pointer is already null and the reset does nothing.
  PeerSession.reset();
  jxo::plat::Application::Instance().CancelOwner(this);
}

void TFRMICE_Client::LoadICEPassword() {
  // A variable that is set but empty counts as unset, so the lookup moves on to the file, and
  // without a file name the default stays.
  if (const char* v = std::getenv(kPasswordVariable); v && *v) {
    FICEPassword = v;
    return;
  }
  if (const char* f = std::getenv(kPasswordFileVariable); f && *f) {
    std::ifstream in(f);
    std::string line;
    // An empty file fails here because getline reads nothing, whereas a blank first line succeeds
    // and gives an empty password.
    if (!in || !std::getline(in, line)) throw jxo::plat::Exception(std::string("Cannot read the ICE password file ") + f);
    // getline removes only the line feed, so a file with CR LF endings would otherwise leave a
    // carriage return in the password.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    FICEPassword = line;
  }
}

void TFRMICE_Client::DoLog(const std::string& aText) {
  // The text is captured by value because the post can run after the caller's string is gone.
  jxo::plat::Application::Instance().Queue(this, [this, aText] { memoLog->Append(aText); });
}

void TFRMICE_Client::btnGatherCandidatesClick() {
  // Send stays off from here until OnRTCConnect enables it, also when a port below fails to
  // convert and the press ends before gathering.
  btnSend->Enabled = false;
  TPeerSession_Options& o = PeerSession->RTCOptions();
  o.WebSocket.Host = txtWebSocketHost->Text;
  o.WebSocket.Port = StrToInt(txtWebSocketPort->Text);
  // The channel is the request path, "/" in front when missing.
  std::string channel = txtWebSocketChannel->Text;
  // "rtc-channel" becomes "/rtc-channel", empty text becomes "/", and "/room" stays as it is.
  if (channel.empty() || channel[0] != '/') channel.insert(channel.begin(), '/');
  o.WebSocket.SetChannel(channel);
  o.WebSocket.TLS = chkWebSocketSSL->Checked;
  o.ICE.Host = txtICEHost->Text;
  o.ICE.Port = StrToInt(txtICEPort->Text);
  o.ICE.Username = txtICEUsername->Text;
  o.ICE.Password = FICEPassword;
  o.DTLS = chkDTLS->Checked;
  o.DTLSOptions.CertFile = txtCertFile->Text;
  o.DTLSOptions.KeyFile = txtKeyFile->Text;
  // Comes last, once every option has its value from the form.
  PeerSession->GatherCandidates();
}

void TFRMICE_Client::btnSendClick() {
  if (txtMessage->Text.empty()) throw jxo::plat::Exception("Message is empty!");
  PeerSession->WriteData(txtMessage->Text);
  // Reached only when WriteData has not thrown, so a failed send leaves the typed text in place.
  txtMessage->Text.clear();
}
