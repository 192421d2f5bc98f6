// Opening a URL in the browser: only http(s) URLs without control characters
// or blanks reach the launcher, which gets the URL as one argument (a stand-in
// xdg-open on PATH records what it was given).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "jxoPlatform_Shell.h"
#include "test_timing.h"

using namespace jxo::plat;

namespace {

TEST(Shell, OnlyPlainWebURLsReachTheLauncher) {
  std::vector<std::string> opened;
  // The handler takes the launcher's place, so no browser starts. SetOpenURLHandler returns the
  // one it replaces, which is put back at the end for later tests.
  const OpenURLHandler old = SetOpenURLHandler([&](const std::string& aURL) {
    opened.push_back(aURL);
    return true;
  });
  const std::vector<std::pair<std::string, bool>> rows = {
      {"", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://host/x", false},
      {"http://", false},
      {"https:///path", false},
      {"http://a b/", false},
      {"http://host/\nx", false},
      {"https://host/\x7f", false},
      {"-http://host/", false},
      {"http://127.0.0.1:8080/?q=$(reboot)&r=`id`;x|y", true},
      {"HTTPS://auth.example/authorize?a=1", true},
  };
  for (const auto& [url, ok] : rows) {
    opened.clear();
    EXPECT_EQ(OpenURL(url), ok) << url;
    // Checks the number of calls as well as the text: an accepted URL arrives once and unchanged,
    // a refused one not at all.
    EXPECT_EQ(opened, ok ? std::vector<std::string>{url} : std::vector<std::string>{}) << url;
  }
  SetOpenURLHandler(old);
}

TEST(Shell, LauncherGetsTheURLAsOneArgument) {
  // The process id keeps test runs that go on at the same time out of each other's folder.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("jxo_shell_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::filesystem::path out = dir / "argv.txt";
  {
    std::ofstream s(dir / "xdg-open");
    // The script writes the argument count and the arguments to a .tmp file and then renames it,
    // so the wait below cannot see a half-written result.
    s << "#!/bin/sh\nprintf '%s|' \"$#\" \"$@\" > \"" << out.string() << ".tmp\"\nmv \"" << out.string()
      << ".tmp\" \"" << out.string() << "\"\n";
  }
  std::filesystem::permissions(dir / "xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + path).c_str(), 1);
  // PATH is changed only around this call and restored before the assertions, which may leave the
  // test early.
  const bool started = OpenURL("http://127.0.0.1:1/?a=1&b=$(id)");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(started);
  ASSERT_TRUE(jxo::test::WaitUntil([&] { return std::filesystem::exists(out); }, 10000));
  std::ifstream in(out);
  std::stringstream text;
  text << in.rdbuf();
  // The leading 1 is the argument count, and $(id) is still literal, so no shell expanded the URL
  // on its way.
  EXPECT_EQ(text.str(), "1|http://127.0.0.1:1/?a=1&b=$(id)|");
  std::filesystem::remove_all(dir);
}

}  // namespace
