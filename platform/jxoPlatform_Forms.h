#pragma once
// A form model (edit boxes, check boxes, buttons, labels, a memo) and its
// terminal front end. Edit and check boxes take their initial values from
// command-line options named after them; buttons are commands read from
// standard input; the memo writes each line to standard output at once; what
// a desktop would show in a message box goes to standard error.
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace jxo::plat {

class Form;

struct Control {
  explicit Control(std::string n) : Name(std::move(n)) {}
  virtual ~Control() = default;
  std::string Name;
};

struct Label : Control {
  Label(std::string n, std::string caption) : Control(std::move(n)), Caption(std::move(caption)) {}
  std::string Caption;
};

// Option "--<Option> VALUE" sets Text.
struct EditBox : Control {
  EditBox(std::string n, std::string option, std::string text, std::string help, bool secret)
      : Control(std::move(n)), Option(std::move(option)), Text(std::move(text)), Help(std::move(help)), Secret(secret) {}
  std::string Option;
  std::string Text;
  std::string Help;
  bool Secret;  // never listed with its value (passwords)
};

// Option "--<Option>" checks it, "--no-<Option>" unchecks it.
struct CheckBox : Control {
  CheckBox(std::string n, std::string option, std::string caption, bool checked)
      : Control(std::move(n)), Option(std::move(option)), Caption(std::move(caption)), Checked(checked) {}
  std::string Option;
  std::string Caption;
  bool Checked;
};

// The command word typed on standard input presses it.
struct Button : Control {
  Button(std::string n, std::string caption, std::string command)
      : Control(std::move(n)), Caption(std::move(caption)), Command(std::move(command)) {}
  std::string Caption;
  std::string Command;
  bool Enabled = true;  // main thread only
  std::function<void()> OnClick;
};

// Appends go to standard output, one line each, flushed at once; any thread.
// The memo itself keeps only the last MaxLines lines, so a long-running
// program's log does not grow its memory.
class Memo : public Control {
 public:
  using Control::Control;
  void Append(const std::string& line);
  std::vector<std::string> Lines();
  static constexpr size_t MaxLines = 1000;

 private:
  std::mutex m_;
  std::deque<std::string> lines_;
};

class Form {
 public:
  explicit Form(std::string caption) : Caption(std::move(caption)) {}
  virtual ~Form() = default;
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;

  std::string Caption;
  EditBox& AddEdit(const std::string& name, const std::string& option, const std::string& text,
                   const std::string& help = {}, bool secret = false);
  CheckBox& AddCheckBox(const std::string& name, const std::string& option, const std::string& caption,
                        bool checked = false);
  Button& AddButton(const std::string& name, const std::string& caption, const std::string& command);
  Label& AddLabel(const std::string& name, const std::string& caption);
  Memo& AddMemo(const std::string& name);

  // A typed line that is no command goes into this edit box, then this
  // button is pressed (the message line of a form); unset: the line is refused.
  EditBox* TextTarget = nullptr;
  Button* TextButton = nullptr;

  // Runs on the main thread after the options are applied, and when the form closes.
  std::function<void()> OnCreate;
  std::function<void()> OnClose;

  // Shows a message box's text (standard error).
  static void ShowMessage(const std::string& text);

  const std::vector<std::unique_ptr<Control>>& Controls() const { return controls_; }
  Button* FindCommand(const std::string& command);

 private:
  std::vector<std::unique_ptr<Control>> controls_;
};

// Applies the command line to the form; True when the program should go on
// (False after --help or a bad option, with exitCode set).
bool ApplyCommandLine(Form& form, int argc, char** argv, int& exitCode);
// Presses a button or hands the line to the form's text target; main thread.
void HandleInputLine(Form& form, const std::string& line);
// The whole program loop: options, OnCreate, standard input and signals until
// "quit", SIGINT or SIGTERM; then OnClose. Returns the process exit code.
int RunForm(Form& form, int argc, char** argv);

}  // namespace jxo::plat
