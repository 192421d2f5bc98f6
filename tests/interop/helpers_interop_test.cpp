// The helpers' wire formats read back by Python's standard library (Debian's
// /usr/bin/python3): JSON escapes through json.loads, Base64 through base64,
// and both SHA-2 paths through hashlib, over random inputs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "jxoBase_Helpers.h"
#include "test_process.h"

namespace {

// Each input line holds a kind, the raw bytes in hex and our output, split at the first two bars
// only, so a bar inside escaped JSON text stays in the third field. A kind other than json and b64
// goes to hashlib as the algorithm name. Digests are compared in upper case. A mismatch does not
// change the exit code; only the final count line reports it.
const char kChecker[] = R"PY(
import base64, hashlib, json, sys
bad = 0
n = 0
for line in open(sys.argv[1]):
    kind, raw, ours = line.rstrip('\n').split('|', 2)
    data = bytes.fromhex(raw)
    n += 1
    if kind == 'json':
        ok = json.loads('"' + ours + '"') == data.decode('utf-8')
    elif kind == 'b64':
        ok = base64.b64encode(data).decode() == ours
    else:
        ok = hashlib.new(kind, data).hexdigest().upper() == ours
    if not ok:
        bad += 1
        if bad < 5:
            print('mismatch', kind, ours[:80])
print('checked', n, 'bad', bad)
)PY";

// Gives 0 to 39 code points, so the empty string turns up too.
std::string RandomUtf8(std::mt19937& rng) {
  std::string s;
  size_t len = rng() % 40;
  for (size_t i = 0; i < len; ++i) {
    uint32_t cp;
    switch (rng() % 5) {
      case 0: cp = rng() % 0x20; break;           // controls
      case 1: cp = 0x20 + rng() % 0x60; break;    // ASCII incl. " / \ and DEL
      case 2: cp = 0x80 + rng() % 0x780; break;   // two-byte forms
      case 3: cp = 0x800 + rng() % 0xF800; break; // BMP
      default: cp = 0x10000 + rng() % 0x100000; break;  // astral
    }
    // Surrogates have no valid UTF-8 form and Python's strict decode would raise on them.
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
    if (cp < 0x80) {
      s += char(cp);
    } else if (cp < 0x800) {
      // For example 0xE9 gives 0xC0 | 3 = C3, then 0x80 | 0x29 = A9.
      s += char(0xC0 | (cp >> 6));
      s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      s += char(0xE0 | (cp >> 12));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    } else {
      // For example 0x1F600 gives F0 9F 98 80.
      s += char(0xF0 | (cp >> 18));
      s += char(0x80 | ((cp >> 12) & 0x3F));
      s += char(0x80 | ((cp >> 6) & 0x3F));
      s += char(0x80 | (cp & 0x3F));
    }
  }
  return s;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name into this array, so it cannot be a literal.
    char tmpl[] = "/tmp/jxo_helpers_XXXXXX";
    const char* d = mkdtemp(tmpl);
    path_ = d ? d : "";
  }
  ~TempDir() {
    // The files go first, since rmdir only removes an empty folder.
    for (auto& f : files_) std::remove(f.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Only records the name for removal; the caller creates the file.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

TEST(HelpersInterop, PythonReadsOurJsonBase64AndDigests) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::string script = dir.File("check.py"), input = dir.File("input.txt");
  // The temporary stream closes at the end of the statement, so the script is complete on disk
  // before Python runs.
  std::ofstream(script) << kChecker;

  std::mt19937 rng(1217);
  std::ofstream in(input);
  int lines = 0;
  for (int i = 0; i < 300; ++i) {
    std::string text = RandomUtf8(rng);
    TBytes textBytes(text.begin(), text.end());
    in << "json|" << jxoBytesToHex(textBytes) << "|" << jxoEscapeJSONString(text) << "\n";
    ++lines;
  }
  // The lengths cross the SHA-2 padding edges: 55/56 and 64 octets for SHA-256, 111/112 and 128
  // for SHA-384 and SHA-512.
  for (size_t n = 0; n <= 300; ++n) {
    TBytes data(n);
    for (auto& b : data) b = uint8_t(rng());
    std::string hex = jxoBytesToHex(data);
    TBytes d256, d384, d512, t256;
    jxoHashSHA256(data, d256);
    jxoHashSHA384(data, d384);
    jxoHashSHA512(data, d512);
    jxoSetOpenSSLDigestFailure(true);
    jxoHashSHA256(data, t256);  // the built-in path
    jxoSetOpenSSLDigestFailure(false);
    in << "b64|" << hex << "|" << jxoEncodeBase64Bytes(data) << "\n";
    in << "sha256|" << hex << "|" << jxoBytesToHex(d256) << "\n";
    in << "sha256|" << hex << "|" << jxoBytesToHex(t256) << "\n";
    in << "sha384|" << hex << "|" << jxoBytesToHex(d384) << "\n";
    in << "sha512|" << hex << "|" << jxoBytesToHex(d512) << "\n";
    in << "sha1|" << hex << "|" << jxoBytesToHex(jxoHashSHA1(data)) << "\n";
    in << "md5|" << hex << "|" << jxoBytesToHex(jxoHashMD5Bytes(data)) << "\n";
    lines += 7;
  }
  // Flushes the last lines before Python opens the file.
  in.close();

  std::string got;
  ASSERT_EQ(0, jxo::test::RunProgram({"/usr/bin/python3", script, input}, &got)) << got;
  // The total is 300 + 301 * 7 = 2407, so a truncated input fails as well.
  EXPECT_EQ("checked " + std::to_string(lines) + " bad 0\n", got);
}

}  // namespace
