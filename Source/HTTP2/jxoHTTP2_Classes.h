#pragma once
// The exception every HTTP/2 check raises, the description of a request, and
// the server-push configuration.
//
// TjxoHTTP2Exception carries the HTTP/2 error code and whether the failure
// ends the connection or one stream, so the catcher answers with GOAWAY or
// RST_STREAM; the message is for logs and is never sent.
//
// Thread rules: a TjxoHTTP2Request belongs to one thread at a time. The
// push-promise list is a locked queue: the application fills it while
// connection threads look links up.
#include <cstdint>
#include <string>

#include "jxoBase_Helpers.h"
#include "jxoHTTP2_Types.h"
#include "jxoPlatform_Component.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_StringList.h"
#include "jxoWebSocket_Classes_Queues.h"

class TjxoHTTP2Exception : public jxo::plat::Exception {
 public:
  TjxoHTTP2Exception(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, Th2ErrorResponse aErrorResponse,
                     const std::string& aMessage)
      : jxo::plat::Exception(aMessage),
        FErrorCode(aErrorCode),
        FErrorResponse(aErrorResponse),
        FStreamIdentifier(aStreamIdentifier) {}

  Th2ErrorCodes ErrorCode() const { return FErrorCode; }
  Th2ErrorResponse ErrorResponse() const { return FErrorResponse; }
  uint32_t StreamIdentifier() const { return FStreamIdentifier; }

 private:
  Th2ErrorCodes FErrorCode;
  Th2ErrorResponse FErrorResponse;
  uint32_t FStreamIdentifier;
};

// A connection error (GOAWAY) with the given code.
[[noreturn]] void jxoH2ConnectionError(Th2ErrorCodes aErrorCode, const std::string& aMessage);
// A stream error (RST_STREAM) on aStreamIdentifier.
[[noreturn]] void jxoH2StreamError(Th2ErrorCodes aErrorCode, uint32_t aStreamIdentifier, const std::string& aMessage);

// The values of a request description; copying copies every one of them.
struct TjxoHTTP2RequestValues {
  std::string Accept = "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8";
  std::string AcceptCharSet, AcceptEncoding, AcceptLanguage, BearerToken, CacheControl, CharSet, Connection,
      ContentDisposition, ContentType, ContentVersion, ETag, From, Host, ID, Password, Referer, TransferEncoding;
  std::string UserAgent = "Mozilla/5.0 (jxoWebSockets 2022.8.0)";
  std::string Username;
  bool BasicAuthentication = false;
  bool BearerAuthentication = false;
  TDateTime Date = 0, Expires = 0, LastModified = 0;
  jxo::plat::StringList CustomHeaders;
  Th2Methods Method = h2meGet;
  std::string URL;
  // One line a cookie: its name, "=" and its value.
  jxo::plat::StringList Cookies;
  bool Redirect = false;
};

class TjxoHTTP2Request : public jxo::plat::Persistent, public TjxoHTTP2RequestValues {
 public:
  TjxoHTTP2Request() = default;
  TjxoHTTP2Request(Th2Methods aMethod, std::string aURL) {
    Method = aMethod;
    URL = std::move(aURL);
  }
  TjxoHTTP2Request(const TjxoHTTP2Request& aSource) : jxo::plat::Persistent(), TjxoHTTP2RequestValues(aSource) {}
  TjxoHTTP2Request& operator=(const TjxoHTTP2Request& aSource) {
    static_cast<TjxoHTTP2RequestValues&>(*this) = aSource;
    return *this;
  }
  void Assign(const jxo::plat::Persistent& Source) override;

  void AddCookie(const std::string& aName, const std::string& aValue) { Cookies.Add(aName + "=" + aValue); }
  void ClearCookies() { Cookies.Clear(); }
  // The cookies as name=value pairs joined by ";" (no blank).
  std::string GetCookiesHeader() const;
};

// The links pushed with the response to one path; the path is the item's id.
class TjxoHTTP2PushPromiseItem : public TjxoQueueItemBase {
 public:
  explicit TjxoHTTP2PushPromiseItem(std::string aPath) : TjxoQueueItemBase(std::move(aPath)) {}
  std::string Path() const { return ID(); }
  jxo::plat::StringList Links;
};

// Pre-load links per request path.
class TjxoHTTP2PushPromiseList : public TjxoQueue {
 public:
  TjxoHTTP2PushPromiseList() { SetOwnObjects(true); }
  // Adds an item with that path and a copy of the links.
  void AddPushPromise(const std::string& aPath, const jxo::plat::StringList& aLinks);
  // A copy of the links of the item with exactly that path; false when there
  // is none or it has no link.
  bool GetPushPromiseLinks(const std::string& aPath, jxo::plat::StringList& aLinks);
};
