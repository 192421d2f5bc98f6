#pragma once
// The served-file registry: built-in files that the server answers plain
// HTTP GET requests with, each a small class that knows its name and content,
// and the routine that serves them on a server connection.
#include <memory>
#include <string>
#include <string_view>

class TjxoWSConnectionServer;

class TjxoWSHTTPResponse_Base {
 public:
  virtual ~TjxoWSHTTPResponse_Base() = default;
  // The file's content.
  virtual std::string GetResponse() = 0;
  // The file's name; a class without one is never found.
  static std::string GetFileName() { return {}; }
  // True when GetResponse gives the same content for the whole run (an
  // embedded file), so that a server may keep it instead of asking each time.
  static bool FixedResponse() { return false; }
};

// A class reference: the class's file name and a way to make an instance.
struct TjxoWSHTTPResponse_BaseClass {
  std::string (*GetFileName)() = nullptr;
  std::unique_ptr<TjxoWSHTTPResponse_Base> (*Create)() = nullptr;
  bool (*FixedResponse)() = nullptr;

  template <class T>
  static TjxoWSHTTPResponse_BaseClass Of() {
    return {&T::GetFileName, []() -> std::unique_ptr<TjxoWSHTTPResponse_Base> { return std::make_unique<T>(); },
            &T::FixedResponse};
  }
};

// The process-wide registry. Safe from any thread.
class TjxoWSHTTPResponse {
 public:
  // Appends the class; no duplicate check, so a name registered twice is
  // found at its first entry.
  static void RegisterFileName(const TjxoWSHTTPResponse_BaseClass& aClass);
  template <class T>
  static void RegisterFileName() {
    RegisterFileName(TjxoWSHTTPResponse_BaseClass::Of<T>());
  }
  // aFileName is a comma list (not trimmed). Each name found (letter case
  // ignored) adds its content followed by CR LF; an empty result means "not found".
  static std::string GetResponseMessage(std::string_view aFileName);
  // As GetResponseMessage; aFixed tells whether every file found has a fixed
  // response, and aRegistered how many classes the registry held then.
  static std::string GetResponseMessage(std::string_view aFileName, bool& aFixed, size_t& aRegistered);
};

// Content of a served file from the embedded resources: the resource name
// when such a resource exists, else the embedded file of that file name.
std::string jxoGetServedResourceString(std::string_view aResourceName, std::string_view aFileName);

// Which served-file requests a server answers.
struct TjxoWSBuiltInFileOptions {
  bool JavascriptFiles = true;
  bool HTMLFiles = true;
  // Fall-back scripts put in front of the main client script.
  bool FlashFallBack = false;
  bool EventSourceFallBack = false;
};

// The one served file a request line names: its file name, or empty when that
// holds a comma. The registry reads commas as a list, which only the server
// itself may form: a client's list could have one file copied into a single
// reply as often as its request line has room for.
std::string jxoRequestedFileName(std::string_view aRequestLine);
// Serves the file named by a request line ("GET /js/jxoWebSockets.js HTTP/1.1")
// when it is one of the built-in kinds. True when the request was dealt with
// (answered, or a favicon request with aNotFoundReply); False lets the caller
// go on classifying. aStreamId is the HTTP/2 stream of the request (0 for HTTP/1).
bool jxoDoServeBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aRequestLine, int aStreamId,
                           bool aNotFoundReply, const TjxoWSBuiltInFileOptions& aOptions);
// Sends the registered files aFileNames (comma list) with the placeholders
// "{%host%}", "{%port%}" and "{%ssl%}" filled from the connection, else 404
// when aNotFoundReply. True when a reply was written.
bool jxoSendBuiltInFile(TjxoWSConnectionServer& aConnection, std::string_view aFileNames,
                        std::string_view aContentType, int aStreamId, bool aNotFoundReply);
// The files aFileNames (comma list) with their placeholders filled, as
// jxoSendBuiltInFile sends them; null when none is found. Fixed responses are
// kept, so a file asked for again costs no lookup, copy or fill.
std::shared_ptr<const std::string> jxoServedFileContent(std::string_view aFileNames, std::string_view aHost, int aPort,
                                                        bool aIPv6, bool aSSL);
// The placeholders of a served file filled in.
std::string jxoFillServedFilePlaceholders(std::string_view aContent, std::string_view aHost, int aPort, bool aIPv6,
                                          bool aSSL);
