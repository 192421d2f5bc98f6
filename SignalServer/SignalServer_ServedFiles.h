#pragma once
// What the program registers when it starts: the basic served files, every
// server sub-protocol class with its scripts and pages, and the two files of
// the dataset protocol, which this build does not provide. This server hosts
// only the signalling sub-protocol: the other protocols' clients tell their
// user when the server does not offer theirs.
#include <string>

// The sub-protocol that this program hosts.
inline constexpr const char* jxoHostedProtocol = "rtcpeerconnection.talvoro";

// Registers everything once per process.
void jxoSignalServerInitialization();
// The content served under aFileName for the dataset protocol.
std::string jxoUnhostedFileContent(const std::string& aFileName, const std::string& aProtocol);
