/*
 * Checks how a form is driven without a screen: by command-line options that set its controls, and
 * by input lines that either press a button or become the text of a target field. A small form
 * with two edits, a check box and two buttons records what its handlers did, and the tests compare
 * that record. The last test checks that a memo prints every line but keeps a bounded number of
 * them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "jxoPlatform_Forms.h"

using namespace jxo::plat;

namespace {
struct TestForm : Form {
  TestForm() : Form("test") {
    ip = &AddEdit("txtIPAddress", "ip", "127.0.0.1", "address");
    ssl = &AddCheckBox("chkSSL", "ssl", "SSL");
    start = &AddButton("btnStart", "Start", "start");
    send = &AddButton("btnSend", "Send", "");
    msg = &AddEdit("txtMessage", "message", "");
    start->OnClick = [this] { ++starts; };
    // Raises on empty text, which lets a test see what an input line does when its handler throws.
    send->OnClick = [this] {
      if (msg->Text.empty()) throw std::runtime_error("Message is empty!");
      sent.push_back(msg->Text);
    };
    // A line that names no button is put into this field, and then the button below is pressed.
    TextTarget = msg;
    TextButton = send;
  }
  EditBox* ip;
  CheckBox* ssl;
  Button* start;
  Button* send;
  EditBox* msg;
  int starts = 0;
  std::vector<std::string> sent;
};

// Takes the arguments by value because argv needs writable characters; the pointers stay valid
// until the call returns. Slot 0 holds a program name, as in main.
bool Apply(Form& f, std::vector<std::string> args, int& code) {
  std::vector<char*> argv{const_cast<char*>("prog")};
  for (auto& a : args) argv.push_back(a.data());
  return ApplyCommandLine(f, int(argv.size()), argv.data(), code);
}
}  // namespace

TEST(Forms, OptionsSetControls) {
  TestForm f;
  int code = -1;
  EXPECT_TRUE(Apply(f, {"--ip", "::1", "--ssl"}, code));
  EXPECT_EQ(f.ip->Text, "::1");
  EXPECT_TRUE(f.ssl->Checked);
  EXPECT_TRUE(Apply(f, {"--ip=10", "--no-ssl"}, code));
  EXPECT_EQ(f.ip->Text, "10");
  EXPECT_FALSE(f.ssl->Checked);
  EXPECT_FALSE(Apply(f, {"--bogus"}, code));
  EXPECT_EQ(code, 2);
  // An option that needs a value is refused when none follows.
  EXPECT_FALSE(Apply(f, {"--ip"}, code));
}

TEST(Forms, InputLinesPressButtonsOrGoToTheTextTarget) {
  TestForm f;
  // The carriage return of a CR LF line end must not keep the word from matching.
  HandleInputLine(f, "start\r");
  EXPECT_EQ(f.starts, 1);
  HandleInputLine(f, "hello");
  HandleInputLine(f, "");  // raises inside the handler, reported, not thrown out
  f.send->Enabled = false;
  HandleInputLine(f, "dropped");
  EXPECT_EQ(f.sent, std::vector<std::string>{"hello"});
}

// Every line goes to standard output; the memo keeps only the last ones, so a
// long-running program's log does not grow its memory.
TEST(Forms, MemoKeepsTheLastLines) {
  Memo memo("memoLog");
  // Two lines too many push out "0" and "1", so the oldest line kept is "2".
  const size_t n = Memo::MaxLines + 2;
  testing::internal::CaptureStdout();
  for (size_t i = 0; i < n; ++i) memo.Append(std::to_string(i));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), long(n));
  const std::vector<std::string> lines = memo.Lines();
  ASSERT_EQ(lines.size(), Memo::MaxLines);
  EXPECT_EQ(lines.front(), "2");
  EXPECT_EQ(lines.back(), std::to_string(n - 1));
}
