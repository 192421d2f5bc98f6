/*
 * Feeds hand-built multipart bodies to the form-data decoder and compares the events it reports,
 * the files it leaves on disk and the errors it throws. Part and kClose build bodies around the
 * boundary XyZ, and Decode runs one into a freshly emptied folder and returns what happened as an
 * Outcome. The table from Cases goes through Decode at three block sizes, so that no result may
 * depend on where a read ends. The remaining tests cover name clashes and symbolic links, an empty
 * save folder, the limits and the lookup of header parameters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "jxoHTTP_MultipartFormData.h"
#include "test_proxies.h"

namespace fs = std::filesystem;

namespace {

// Reads in binary so line breaks compare byte for byte. A file that cannot be opened gives an
// empty string, not an exception.
std::string ReadFile(const fs::path& aPath) {
  std::ifstream in(aPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// What one decode reported, in order, as text lines.
struct Outcome {
  // Save events and fields share one list, so a comparison also checks their order relative to
  // each other.
  std::vector<std::string> Events;
  std::map<std::string, std::string> Files;  // name -> content
  std::string Error;
};

// Empties aDir first, so Files holds just what this run saved. If aBefore sends a file to another
// folder, it does not show up in Files and the caller has to look there.
Outcome Decode(const std::string& aBody, const std::string& aBoundary, int aBlockSize, const fs::path& aDir,
           std::function<void(std::string&, std::string&)> aBefore = nullptr) {
  fs::remove_all(aDir);
  fs::create_directories(aDir);
  Outcome run;
  TjxoHTTPMultipartFormDataDecoder d;
  d.ReadBlockSize = aBlockSize;
  d.OnBeforeSaveFile = [&](void*, std::string& aName, std::string& aPath) {
    // Recorded before aBefore runs, so the event shows the name the decoder proposed and not one
    // the callback put in its place.
    run.Events.push_back("before " + aName);
    if (aBefore) aBefore(aName, aPath);
  };
  d.OnAfterSaveFile = [&](void*, const std::string& aName, const std::string& aPath) {
    run.Events.push_back("after " + aName + (aPath.back() == '/' ? " /" : " no-delimiter"));
  };
  d.OnReadInput = [&](void*, const std::string& aName, const std::string& aValue) {
    run.Events.push_back("field " + aName + "=" + aValue);
  };
  jxo::plat::StringStream body(aBody);
  try {
    d.ExtractFiles(body, aBoundary, aDir.string());
  } catch (const TjxoMultipartError& e) {
    run.Error = e.what();
  }
  // Runs after a caught error too, which is how the "cut short" case proves that no partial file
  // stays behind.
  for (const auto& entry : fs::directory_iterator(aDir)) run.Files[entry.path().filename().string()] = ReadFile(entry);
  return run;
}

// Each part opens with its own delimiter line and ends with the line break that belongs to the
// next delimiter. Parts can therefore be joined directly and closed with kClose.
std::string Part(const std::string& aDisposition, const std::string& aContent, const std::string& aType = {}) {
  std::string p = "--XyZ\r\nContent-Disposition: form-data; " + aDisposition + "\r\n";
  if (!aType.empty()) p += "Content-Type: " + aType + "\r\n";
  return p + "\r\n" + aContent + "\r\n";
}

const std::string kClose = "--XyZ--\r\n";

struct Case {
  const char* Name;
  std::string Body;
  std::vector<std::string> Events;
  std::map<std::string, std::string> Files;
  bool Error = false;
};

// A clash is settled after the before event: the second unusable name is announced as "upload" but
// saved as "upload (1)". In the text case the single byte E9 is read as Windows-1252 and reported
// as C3 A9, while the value with a UTF-8 signature loses the signature and keeps its bytes. A body
// with no delimiter yields nothing and no error, but one that ends inside a part is an error.
std::vector<Case> Cases() {
  return {
      {"field", Part("name=\"f1\"", "v") + kClose, {"field f1=v"}, {}},
      {"file", Part("name=\"up\"; filename=\"a.txt\"", "abc", "text/plain") + kClose,
       {"before a.txt", "after a.txt /"}, {{"a.txt", "abc"}}},
      {"traversal names keep their last segment",
       Part("name=\"a\"; filename=\"../x.txt\"", "1") + Part("name=\"b\"; filename=\"C:\\dir\\y.txt\"", "2") + kClose,
       {"before x.txt", "after x.txt /", "before y.txt", "after y.txt /"}, {{"x.txt", "1"}, {"y.txt", "2"}}},
      {"unusable names get a generated one",
       Part("name=\"a\"; filename=\"dir/..\"", "1") + Part("name=\"b\"; filename=\"a\x01.txt\"", "2") + kClose,
       {"before upload", "after upload /", "before upload", "after upload (1) /"},
       {{"upload", "1"}, {"upload (1)", "2"}}},
      {"empty filename is a field", Part("filename=\"\"; name=\"f2\"", "w") + kClose, {"field f2=w"}, {}},
      {"utf-8 names, plain and extended",
       Part("name=\"n\"; filename=\"\xC3\xA9t\xC3\xA9.txt\"", "e") +
           Part("name=\"m\"; filename=\"x.bin\"; filename*=UTF-8''%E2%82%AC.txt", "u") + kClose,
       {"before \xC3\xA9t\xC3\xA9.txt", "after \xC3\xA9t\xC3\xA9.txt /", "before \xE2\x82\xAC.txt",
        "after \xE2\x82\xAC.txt /"},
       {{"\xC3\xA9t\xC3\xA9.txt", "e"}, {"\xE2\x82\xAC.txt", "u"}}},
      {"preamble and epilogue are skipped",
       "preamble --XyZ text\r\n" + Part("name=\"f\"", "v") + kClose + Part("name=\"g\"", "late") + kClose,
       {"field f=v"}, {}},
      {"a boundary inside content without a line break is content",
       Part("name=\"f\"", "a--XyZ b\r\n-XyZ") + kClose, {"field f=a--XyZ b\r\n-XyZ"}, {}},
      {"content keeps line breaks but the last", Part("name=\"f\"", "\r\nx\r\n") + kClose, {"field f=\r\nx\r\n"}, {}},
      {"field text: Windows-1252 unless a signature says UTF-8",
       Part("name=\"a\"", "caf\xE9") + Part("name=\"b\"", "\xEF\xBB\xBF" "caf\xC3\xA9") + kClose,
       {"field a=caf\xC3\xA9", "field b=caf\xC3\xA9"}, {}},
      {"no delimiter at all", "just text", {}, {}},
      {"cut short", Part("name=\"f\"; filename=\"cut.txt\"", "partial"), {"before cut.txt"}, {}, true},
  };
}

}  // namespace

// Every case at a block size that splits delimiters, and at the default.
TEST(MultipartDecoder, FixtureTable) {
  const fs::path dir = jxo::test::MakeTempDir("jxo_multipart_");
  // A line break plus "--XyZ" is 7 bytes, so blocks of 7 cut a delimiter unless it happens to line
  // up, blocks of 1 cut every one, and 100000 holds each body whole.
  for (const int block : {7, 1, 100000}) {
    for (const Case& c : Cases()) {
      SCOPED_TRACE(std::string(c.Name) + " at block size " + std::to_string(block));
      const Outcome run = Decode(c.Body, "XyZ", block, dir / "out");
      EXPECT_EQ(run.Events, c.Events);
      EXPECT_EQ(run.Files, c.Files);
      // Compares only whether an error came, not its text.
      EXPECT_EQ(!run.Error.empty(), c.Error) << run.Error;
    }
  }
  fs::remove_all(dir);
}

TEST(MultipartDecoder, NeverOverwritesAndAppChoosesFolder) {
  const fs::path dir = jxo::test::MakeTempDir("jxo_multipart_");
  const fs::path other = dir / "other";
  fs::create_directories(other);
  std::ofstream(other / "a.txt") << "old";
  const std::string body = Part("name=\"u\"; filename=\"a.txt\"", "new") + kClose;
  const Outcome run = Decode(body, "XyZ", 7, dir / "out", [&](std::string&, std::string& aPath) { aPath = other.string(); });
  EXPECT_EQ(run.Events, (std::vector<std::string>{"before a.txt", "after a (1).txt /"}));
  EXPECT_EQ(ReadFile(other / "a.txt"), "old");
  EXPECT_EQ(ReadFile(other / "a (1).txt"), "new");
  // A symbolic link in the folder is never written through.
  fs::create_directories(dir / "out3");
  fs::create_symlink(other / "a.txt", dir / "out3" / "b.txt");
  // The run gets out4 as its own folder because Decode empties that folder, which would delete the
  // link prepared in out3. Writing through the link would turn "old" into "evil".
  const Outcome linked = Decode(Part("name=\"u\"; filename=\"b.txt\"", "evil") + kClose, "XyZ", 7, dir / "out4",
                            [&](std::string&, std::string& aPath) { aPath = (dir / "out3").string(); });
  EXPECT_EQ(ReadFile(other / "a.txt"), "old");
  EXPECT_EQ(ReadFile(dir / "out3" / "b (1).txt"), "evil");
  fs::remove_all(dir);
}

TEST(MultipartDecoder, EmptySaveFolderSavesNoFileButReportsFields) {
  TjxoHTTPMultipartFormDataDecoder d;
  std::vector<std::string> fields;
  d.OnReadInput = [&](void*, const std::string& aName, const std::string& aValue) {
    fields.push_back(aName + "=" + aValue);
  };
  // An empty folder joined with the file name would be a relative path, so a stray save would land
  // in the current directory.
  const fs::path cwdFile = fs::current_path() / "jxo.pem.upload-test";
  jxo::plat::StringStream body(Part("name=\"f\"; filename=\"jxo.pem.upload-test\"", "x") + Part("name=\"g\"", "1") +
                               kClose);
  // The error comes only after the whole body is read: field g follows the refused file and is
  // still reported.
  EXPECT_THROW(d.ExtractFiles(body, "XyZ", ""), TjxoMultipartError);
  EXPECT_EQ(fields, std::vector<std::string>{"g=1"});
  EXPECT_FALSE(fs::exists(cwdFile));
}

TEST(MultipartDecoder, Bounds) {
  TjxoHTTPMultipartFormDataDecoder d;
  // Each limit is small enough for one row to pass it: three parts against 2, five bytes against
  // 4, and a name of 100 characters against 64.
  d.Limits.MaxParts = 2;
  d.Limits.MaxFieldSize = 4;
  d.Limits.MaxHeaderSize = 64;
  struct {
    const char* Name;
    std::string Body;
    std::string Boundary;
  } cases[] = {
      {"empty boundary", Part("name=\"f\"", "v") + kClose, ""},
      {"too many parts", Part("name=\"a\"", "1") + Part("name=\"b\"", "2") + Part("name=\"c\"", "3") + kClose, "XyZ"},
      {"field too large", Part("name=\"a\"", "12345") + kClose, "XyZ"},
      {"header too large", Part("name=\"" + std::string(100, 'a') + "\"", "1") + kClose, "XyZ"},
      {"header never ends", "--XyZ\r\n" + std::string(1000, 'h'), "XyZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    jxo::plat::StringStream body(c.Body);
    EXPECT_THROW(d.ExtractFiles(body, c.Boundary, "/nonexistent-folder"), TjxoMultipartError);
  }
}

TEST(MultipartDecoder, HeaderParamsByExactName) {
  // "filename" ends in "name", so a plain text search for name= would stop at the wrong parameter.
  // The rows also need a semicolon inside quotes kept, an escaped quote undone, and a name in
  // another header ignored.
  struct {
    std::string Headers, Param, Value;
    bool Found;
  } cases[] = {
      {"Content-Disposition: form-data; filename=\"\"; name=\"f1\"\r\n", "name", "f1", true},
      {"Content-Disposition: form-data; filename=\"a;b.txt\"; name=x\r\n", "filename", "a;b.txt", true},
      {"content-disposition: form-data; NAME=\"q\\\"t\"\r\n", "name", "q\"t", true},
      {"Content-Type: text/plain; name=\"no\"\r\n", "name", "", false},
      {"Content-Disposition: form-data; name=\"f\"\r\n", "filename", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Headers);
    std::string value;
    EXPECT_EQ(TjxoHTTPMultipartFormDataDecoder::GetHeaderParam(c.Headers, c.Param, value), c.Found);
    EXPECT_EQ(value, c.Value);
  }
}
