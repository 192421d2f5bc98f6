#pragma once
// The peer program's window: signalling server, channel and ICE server
// settings, "Gather Candidates", a message line with "Send" and a log.
#include <memory>
#include <string>

#include "jxoP2P_PeerSession.h"
#include "jxoPlatform_Forms.h"

class TFRMICE_Client : public jxo::plat::Form {
 public:
  TFRMICE_Client();
  ~TFRMICE_Client() override;

  // Where the ICE password comes from (it is never a command-line option):
  // the environment variable JXO_ICE_PASSWORD, else the first line of the
  // file that JXO_ICE_PASSWORD_FILE names, else the stored "quibal".
  static constexpr const char* kPasswordVariable = "JXO_ICE_PASSWORD";
  static constexpr const char* kPasswordFileVariable = "JXO_ICE_PASSWORD_FILE";
  void LoadICEPassword();

  void btnGatherCandidatesClick();
  void btnSendClick();
  // Appends aText to the log on the main thread, without waiting.
  void DoLog(const std::string& aText);

  jxo::plat::Label* Label1;
  jxo::plat::Label* Label2;
  jxo::plat::Label* Label3;
  jxo::plat::Label* Label4;
  jxo::plat::Label* Label5;
  jxo::plat::Label* Label6;
  jxo::plat::Label* Label7;
  jxo::plat::Button* btnGatherCandidates;
  jxo::plat::EditBox* txtWebSocketHost;
  jxo::plat::EditBox* txtWebSocketPort;
  jxo::plat::CheckBox* chkWebSocketSSL;
  jxo::plat::EditBox* txtWebSocketChannel;
  jxo::plat::EditBox* txtICEHost;
  jxo::plat::EditBox* txtICEPort;
  jxo::plat::EditBox* txtICEUsername;
  jxo::plat::CheckBox* chkDTLS;
  jxo::plat::EditBox* txtCertFile;
  jxo::plat::EditBox* txtKeyFile;
  jxo::plat::Memo* memoLog;
  jxo::plat::EditBox* txtMessage;
  jxo::plat::Button* btnSend;
  std::unique_ptr<TPeerSession> PeerSession;

 private:
  std::unique_ptr<jxo::plat::EditBox> FMessage;
  // The password edit, shown as "*": kept out of the option list.
  std::string FICEPassword = "quibal";
};
