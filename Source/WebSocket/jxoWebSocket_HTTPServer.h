#pragma once
// The HTTP server variant: the WebSocket server that also answers plain
// HTTP requests itself, over HTTP/1.1 and HTTP/2. Around the application's
// OnCommandGet/OnCommandOther it checks credentials (the server's
// authentication chain), forwards to an upstream (reverse proxy), answers
// through the registered API, serves files from a document root and receives
// multipart uploads into files.
//
// Threads: every handler and event runs on the thread that serves the
// connection, whatever NotifyEvents says; HTTP/2 requests of one connection
// arrive one at a time on its reading thread. Settings are read per request;
// change them while the server is off. The pre-load list may change while it
// runs.
#include <functional>
#include <memory>
#include <string>

#include "jxoHTTP_MultipartFormData.h"
#include "jxoPlatform_HttpServer.h"
#include "jxoWebSocket_Server.h"

using TjxoHTTPServerRequest = jxo::plat::HttpServerRequest;
using TjxoHTTPServerResponse = jxo::plat::HttpServerResponse;

enum TjxoPostStreamType { pstMemoryStream, pstFileStream };

class TjxoHTTPUploadFilesServer : public jxo::plat::Persistent {
 public:
  void Assign(const jxo::plat::Persistent& Source) override;
  TjxoPostStreamType StreamType = pstMemoryStream;
  int64_t MinSize = 0;
  bool RemoveBoundaries = true;
  std::string SaveDirectory;
  // Where bodies are received before decoding; empty: the system's temporary folder.
  std::string TempDirectory;
  // The largest body received into a file (larger ones get 413).
  int64_t MaxSize = int64_t(4) << 30;
};

using TjxoWSHTTPCommandEvent = std::function<void(TjxoWSConnection* Connection, TjxoHTTPServerRequest& ARequestInfo,
                                                  TjxoHTTPServerResponse& AResponseInfo)>;
using TjxoWSOnBeforeForwardHTTP = std::function<void(TjxoWSConnection* Connection, TjxoHTTPServerRequest& ARequestInfo,
                                                     TjxoWSServerForwardHTTP& aForward)>;
using TjxoWSOnAfterForwardHTTP =
    std::function<void(TjxoWSConnection* Connection, TjxoHTTPServerRequest& ARequestInfo,
                       TjxoHTTPServerResponse& AResponseInfo, const std::exception* E)>;

using TjxoWSHTTPSessionEvent = std::function<void(const jxo::plat::HttpSessionPtr& aSession)>;
using TjxoWSHTTPCreateSessionEvent =
    std::function<void(TjxoWSConnection* Connection, TjxoHTTPServerRequest& ARequestInfo,
                       jxo::plat::HttpSessionPtr& aSession)>;
// ContinueProcessing starts True; False ends the request with the reply as it stands.
using TjxoWSHTTPInvalidSessionEvent =
    std::function<void(TjxoWSConnection* Connection, TjxoHTTPServerRequest& ARequestInfo,
                       TjxoHTTPServerResponse& AResponseInfo, bool& ContinueProcessing,
                       const std::string& InvalidSessionID)>;

class TjxoWSHTTPServer : public TjxoWSServer {
 public:
  explicit TjxoWSHTTPServer(jxo::plat::Component* aOwner = nullptr);
  ~TjxoWSHTTPServer() override;

  // One trailing "/" or "\" is dropped.
  std::string DocumentRoot();
  void SetDocumentRoot(const std::string& aValue) { FDocumentRoot = aValue; }
  std::string Charset;
  std::string ServerSoftware = "jxoWebSockets 2022.8.0";
  TjxoHTTPUploadFilesServer& HTTPUploadFiles() { return FHTTPUploadFiles; }
  // Waits of Options.ReadTimeOut without a byte after which a connection that
  // sent nothing yet is dropped silently; 0 or less: only RequestHeadTimeOut ends it.
  int ReadEmptySource = 0;
  // One-byte passes allowed while TLS has not started. Here TLS is handshaken
  // when a connection is accepted, before any request is read, and the
  // handshake time-out ends one that never starts: only the default can be
  // honoured, and the server refuses to start with another value.
  static constexpr int kReadStartSSL = 10;
  int ReadStartSSL = kReadStartSSL;
  // Whether query and urlencoded form parameters are decoded into the
  // request's Params (and the form body into FormParams and UnparsedParams).
  // Off: QueryParams stays raw and the body stays in PostStream.
  bool ParseParams = true;
  // Each HTTP/1 request is answered with "Connection: close" and its
  // connection closed: True cannot be honoured, and the server refuses to
  // start with it.
  bool KeepAlive = false;

  // Sessions: with SessionState a request's session cookie finds its session
  // (OnInvalidSession for one that is unknown, expired or from another
  // address); AutoStartSession starts one for a request without.
  bool SessionState = false;
  bool AutoStartSession = false;
  int64_t SessionTimeOut() { return FSessions.SessionTimeOut; }
  void SetSessionTimeOut(int64_t aValue) { FSessions.SessionTimeOut = aValue; }
  jxo::plat::HttpSessionList& SessionList() { return FSessions; }
  // A new session for the request, its cookie set on the reply; null when
  // the list is full.
  jxo::plat::HttpSessionPtr StartSession(const TjxoWSConnectionServerPtr& Connection,
                                         TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo);
  // Before a session starts: may supply the session object (a subclass of the application's).
  TjxoWSHTTPCreateSessionEvent OnCreateSession;
  TjxoWSHTTPSessionEvent OnSessionStart;
  TjxoWSHTTPSessionEvent OnSessionEnd;  // also when the server stops
  TjxoWSHTTPInvalidSessionEvent OnInvalidSession;

  void SetActive(bool aValue) override;

  void PushPromiseAddPreLoadLinks(const std::string& aPathMatch, const jxo::plat::StringList& aLinks);
  void PushPromiseRemovePreLoadLinks(const std::string& aPathMatch);

  TjxoWSHTTPCommandEvent OnCommandGet;    // GET, HEAD and POST
  TjxoWSHTTPCommandEvent OnCommandOther;  // every other method
  TjxoWSOnBeforeForwardHTTP OnBeforeForwardHTTP;
  TjxoWSOnAfterForwardHTTP OnAfterForwardHTTP;
  TjxoHTTPMultipartFormDataBeforeSaveFileEvent OnHTTPUploadBeforeSaveFile;
  TjxoHTTPMultipartFormDataAfterSaveFileEvent OnHTTPUploadAfterSaveFile;
  TjxoHTTPMultipartFormDataInputEvent OnHTTPUploadReadInput;

  void OnHTTP2RequestEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders, const TBytes& aBytes,
                           uint32_t aStreamIdentifierRequest, uint32_t aStreamIdentifierPush,
                           jxo::plat::Stream* aPostStream) override;
  void OnHTTP2ReadCreatePostStreamEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                        std::shared_ptr<jxo::plat::Stream>& aPostStream) override;
  void OnHTTP2ReadDonePostStreamEvent(TjxoWSConnection* Connection, const jxo::plat::StringList& aHeaders,
                                      const std::shared_ptr<jxo::plat::Stream>& aPostStream) override;

 protected:
  bool ServesHTTPRequests() override { return true; }
  bool ClassifyRequest(const jxo::plat::TcpServerConnectionPtr& AContext,
                       const TjxoWSConnectionServerPtr& Connection) override;
  bool DoExecuteHTTPRequest(const jxo::plat::TcpServerConnectionPtr& AContext,
                            const TjxoWSConnectionServerPtr& Connection, size_t aHeadLength) override;

  // The request's credentials through the server's chain (on the request's
  // header lines); False: AResponseInfo holds the 401.
  virtual bool DoCheckHTTPAuthorization(const TjxoWSConnectionServerPtr& Connection,
                                        TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo);
  // The endpoints of the OAuth2 server and of the provider login
  // (Authentication.OAuth), on the connection's header list and the body in
  // PostStream: True when one of them answered; AResponseInfo then holds its reply.
  virtual bool DoOAuthProcessHTTP(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                                  TjxoHTTPServerResponse& AResponseInfo);
  // Forwarding, the API, the document root and the application's events, in
  // that order, for an authorised request whose body is in PostStream.
  virtual void DoDispatchHTTPRequest(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                                     TjxoHTTPServerResponse& AResponseInfo);
  virtual bool DoForwardHTTP(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                             TjxoHTTPServerResponse& AResponseInfo);
  virtual bool DoServeDocumentRootFile(TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo);
  virtual void DoAddAltSvcHeader(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerResponse& AResponseInfo);
  // A new temporary upload file for a multipart body, or null when the body
  // is not one or is under MinSize.
  virtual std::shared_ptr<jxo::plat::Stream> DoCreatePostStream(const TjxoHTTPServerRequest& ARequestInfo);
  // Decodes a finished upload file (RemoveBoundaries) and deletes it.
  virtual void DoDoneWithPostStream(const TjxoHTTPServerRequest& ARequestInfo,
                                    std::shared_ptr<jxo::plat::Stream>& aPostStream);

 private:
  // Reads the body of an HTTP/1.x request into PostStream (an upload file
  // only with aUploads); False: AResponseInfo holds the refusal.
  bool ReadBody(jxo::plat::IoHandler& aIo, TjxoHTTPServerRequest& ARequestInfo, TjxoHTTPServerResponse& AResponseInfo,
                bool aUploads = true);
  // Whether an OAuth service claims the request whose head is the connection's header list.
  bool IsOAuthServiceRequest(const TjxoWSConnectionServerPtr& Connection);
  void WriteHTTP2Reply(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                       TjxoHTTPServerResponse& AResponseInfo, uint32_t aStream, bool aPush);

  // False: the request ends here (an invalid session the application stopped).
  bool DoSessionLookUp(const TjxoWSConnectionServerPtr& Connection, TjxoHTTPServerRequest& ARequestInfo,
                       TjxoHTTPServerResponse& AResponseInfo);

  jxo::plat::HttpSessionList FSessions{[this](const jxo::plat::HttpSessionPtr& s) {
    if (OnSessionEnd) OnSessionEnd(s);
  }};
  std::string FDocumentRoot;
  TjxoHTTPUploadFilesServer FHTTPUploadFiles;
};
