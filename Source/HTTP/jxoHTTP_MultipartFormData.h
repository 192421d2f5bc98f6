#pragma once
// multipart/form-data bodies: a streaming parser fed from a buffer, and the
// decoder component that saves file parts into a folder and reports fields.
//
// Threads: a parser or decoder serves one body at a time on its caller's
// thread; the events fire on that thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "jxoHTTP_Classes.h"
#include "jxoPlatform_Exceptions.h"
#include "jxoPlatform_Streams.h"

// A body that breaks the format or a bound, or a part that cannot be saved.
class TjxoMultipartError : public jxo::plat::Exception {
 public:
  using jxo::plat::Exception::Exception;
};

struct TjxoMultipartLimits {
  size_t MaxParts = 1000;
  size_t MaxHeaderSize = 16384;      // one part's header block
  size_t MaxFieldSize = 1048576;     // one field's value (fields are held in memory)
};

// Splits a body at its delimiters ("--" boundary at the start, CRLF "--"
// boundary after that). Text before the first delimiter and after the closing
// one is skipped; parsing stops at the closing delimiter.
class TjxoMultipartParser {
 public:
  struct Sink {
    virtual ~Sink() = default;
    virtual void OnPartBegin(const std::string& aHeaders) = 0;  // the header lines, each ended by CR LF
    virtual void OnPartData(const uint8_t* aData, size_t aCount) = 0;
    virtual void OnPartEnd() = 0;
  };
  // Raises TjxoMultipartError for an empty boundary or one over 200 octets.
  TjxoMultipartParser(std::string_view aBoundary, Sink& aSink, const TjxoMultipartLimits& aLimits = {});
  // Takes every byte offered (what follows the closing delimiter is ignored).
  void Feed(const uint8_t* aData, size_t aCount);
  void Feed(std::string_view aText) { Feed(reinterpret_cast<const uint8_t*>(aText.data()), aText.size()); }
  // The body ended: raises TjxoMultipartError when a part is cut short.
  void Finish();
  bool Done() const { return FState == kDone; }
  bool SawDelimiter() const { return FState != kPreamble; }

 private:
  enum State { kPreamble, kAfterDelimiter, kHeaders, kBody, kDone };
  void Step();

  std::string FDelimiter;  // CR LF "--" boundary
  Sink& FSink;
  TjxoMultipartLimits FLimits;
  State FState = kPreamble;
  std::string FBuf;
  size_t FPos = 0;
  size_t FParts = 0;
  bool FInPart = false;
};

using TjxoHTTPMultipartFormDataBeforeSaveFileEvent =
    std::function<void(void* Sender, std::string& aFileName, std::string& aFilePath)>;
using TjxoHTTPMultipartFormDataAfterSaveFileEvent =
    std::function<void(void* Sender, const std::string& aFileName, const std::string& aFilePath)>;
using TjxoHTTPMultipartFormDataInputEvent =
    std::function<void(void* Sender, const std::string& aName, const std::string& aValue)>;

class TjxoHTTPMultipartFormDataDecoder : public TjxoHTTPComponent_Base {
 public:
  explicit TjxoHTTPMultipartFormDataDecoder(jxo::plat::Component* aOwner = nullptr);

  // Decodes the whole stream from its start. File parts go into aPath under
  // their bare, sanitised names (created new, mode 0600; a name that exists
  // gets " (n)" before its extension); fields go to OnReadInput. A file part
  // with no save folder is not saved: every field is still reported, then
  // TjxoMultipartError says so. A file that fails half-way is deleted.
  void ExtractFiles(jxo::plat::Stream& aStream, const std::string& aBoundary, const std::string& aPath);

  // A parameter of a part's Content-Disposition line, by exact name (case
  // does not matter), quoted or not; "filename*" in the RFC 5987 form is
  // preferred for "filename". False when absent.
  static bool GetHeaderParam(const std::string& aHeaders, const std::string& aParam, std::string& aValue);
  // The last path segment of a file name from a request, or "" when nothing
  // usable is left ("", ".", "..", NUL or control characters, over 255 octets).
  static std::string BareFileName(const std::string& aFileName);

  int ReadBlockSize = 100000;
  TjxoMultipartLimits Limits;
  TjxoHTTPMultipartFormDataBeforeSaveFileEvent OnBeforeSaveFile;
  TjxoHTTPMultipartFormDataAfterSaveFileEvent OnAfterSaveFile;
  TjxoHTTPMultipartFormDataInputEvent OnReadInput;
};

// A field value's octets as UTF-8: UTF-8 when a UTF-8 signature says so (or
// UTF-16 ones), else Windows-1252.
std::string jxoMultipartFieldText(std::string_view aBytes);
