#pragma once
// What the program registers when it starts: the basic served files and the
// scripts, pages and style sheets of the other server sub-protocols. This
// server hosts only the signalling sub-protocol: the clients of the
// publish/subscribe, WebRTC and AppRTC protocols tell their user when the
// server does not offer theirs, and the files of the others say plainly that
// their protocol is not hosted here.
#include <string>

// The sub-protocol that this program hosts.
inline constexpr const char* jxoHostedProtocol = "rtcpeerconnection.talvoro";

// Registers every served file of the program once per process.
void jxoSignalServerInitialization();
// The content served under aFileName for a sub-protocol this server does not host.
std::string jxoUnhostedFileContent(const std::string& aFileName, const std::string& aProtocol);
