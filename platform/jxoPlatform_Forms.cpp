/*
 * Drives a form from a terminal: options fill its boxes, then typed lines press its buttons. The
 * command line is applied first, and a bad option or a help request ends the run before any thread
 * starts. After that, one detached thread waits for a signal and another reads standard input;
 * neither touches the form itself, both only queue closures for the application loop. Handlers
 * that throw a std::exception have its text shown, and the loop goes on.
 */
#include "jxoPlatform_Forms.h"

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <thread>

#include "jxoPlatform_Application.h"

namespace jxo::plat {

// One lock covers both the list and the output, so lines from several threads come out whole and
// in the order they are stored. With 1000 lines held, the oldest goes before the new one is added.
void Memo::Append(const std::string& line) {
  std::lock_guard g(m_);
  if (lines_.size() == MaxLines) lines_.pop_front();
  lines_.push_back(line);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// Returns a copy taken under the lock, so the caller can walk it while other threads append.
std::vector<std::string> Memo::Lines() {
  std::lock_guard g(m_);
  return {lines_.begin(), lines_.end()};
}

EditBox& Form::AddEdit(const std::string& name, const std::string& option, const std::string& text,
                       const std::string& help, bool secret) {
  // The form owns the control through controls_; the returned reference survives later additions,
  // as growing the vector moves only the pointers.
  auto* c = new EditBox(name, option, text, help, secret);
  controls_.emplace_back(c);
  return *c;
}

CheckBox& Form::AddCheckBox(const std::string& name, const std::string& option, const std::string& caption,
                            bool checked) {
  auto* c = new CheckBox(name, option, caption, checked);
  controls_.emplace_back(c);
  return *c;
}

Button& Form::AddButton(const std::string& name, const std::string& caption, const std::string& command) {
  auto* c = new Button(name, caption, command);
  controls_.emplace_back(c);
  return *c;
}

Label& Form::AddLabel(const std::string& name, const std::string& caption) {
  auto* c = new Label(name, caption);
  controls_.emplace_back(c);
  return *c;
}

Memo& Form::AddMemo(const std::string& name) {
  auto* c = new Memo(name);
  controls_.emplace_back(c);
  return *c;
}

void Form::ShowMessage(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
}

// Buttons without a command are skipped, so an empty line matches none; of two buttons with the
// same command, the one added first wins.
Button* Form::FindCommand(const std::string& command) {
  for (auto& c : controls_)
    if (auto* b = dynamic_cast<Button*>(c.get()); b && !b->Command.empty() && b->Command == command) return b;
  return nullptr;
}

namespace {

void PrintHelp(Form& form, const char* program) {
  std::printf("%s — %s\n\nOptions:\n", program, form.Caption.c_str());
  for (auto& c : form.Controls()) {
    if (auto* e = dynamic_cast<EditBox*>(c.get())) {
      std::string shown = e->Secret ? "(hidden)" : "\"" + e->Text + "\"";
      std::printf("  --%-14s VALUE  %s (default %s)\n", e->Option.c_str(), e->Help.c_str(), shown.c_str());
    } else if (auto* k = dynamic_cast<CheckBox*>(c.get())) {
      std::printf("  --%-20s %s (default %s; --no-%s to turn off)\n", k->Option.c_str(), k->Caption.c_str(),
                  k->Checked ? "on" : "off", k->Option.c_str());
    }
  }
  std::printf("\nCommands on standard input:\n");
  for (auto& c : form.Controls())
    if (auto* b = dynamic_cast<Button*>(c.get()); b && !b->Command.empty())
      std::printf("  %-14s presses \"%s\"\n", b->Command.c_str(), b->Caption.c_str());
  std::printf("  %-14s closes the program\n", "quit");
  if (form.TextTarget) std::printf("  any other line is the message text and presses \"%s\"\n", form.TextButton->Caption.c_str());
  std::fflush(stdout);
}

void Press(Button& b) {
  if (!b.Enabled) {
    Form::ShowMessage("\"" + b.Caption + "\" is disabled.");
    return;
  }
  if (!b.OnClick) return;
  try {
    b.OnClick();
  } catch (const std::exception& e) {
    Form::ShowMessage(e.what());
  }
}

}  // namespace

// Arguments are applied in order, so a repeated option keeps its last value, and those before a
// bad one have already changed the form.
bool ApplyCommandLine(Form& form, int argc, char** argv, int& exitCode) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      PrintHelp(form, argv[0]);
      exitCode = 0;
      return false;
    }
    if (arg.rfind("--", 0) != 0) {
      Form::ShowMessage("Unknown argument: " + arg + " (see --help)");
      exitCode = 2;
      return false;
    }
    std::string name = arg.substr(2), value;
    bool hasValue = false;
    // Splits at the first '=' only: "--a=b=c" gives name "a" and value "b=c", and "--a=" sets an
    // empty text.
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    bool matched = false;
    for (auto& c : form.Controls()) {
      if (auto* e = dynamic_cast<EditBox*>(c.get()); e && e->Option == name) {
        if (!hasValue) {
          if (i + 1 >= argc) {
            Form::ShowMessage("Option --" + name + " needs a value");
            exitCode = 2;
            return false;
          }
          // Takes the next argument whatever it looks like, even one that starts with "--", and
          // moves the loop past it.
          value = argv[++i];
        }
        e->Text = value;
        matched = true;
      } else if (auto* k = dynamic_cast<CheckBox*>(c.get())) {
        // A check box takes no value: "--a=1" matches nothing here and ends as an unknown option.
        if (k->Option == name && !hasValue) {
          k->Checked = true;
          matched = true;
        } else if ("no-" + k->Option == name && !hasValue) {
          k->Checked = false;
          matched = true;
        }
      }
      if (matched) break;
    }
    if (!matched) {
      Form::ShowMessage("Unknown option: " + arg + " (see --help)");
      exitCode = 2;
      return false;
    }
  }
  return true;
}

void HandleInputLine(Form& form, const std::string& rawLine) {
  std::string line = rawLine;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  // The whole line must equal the command, and commands come before the text target.
  if (Button* b = form.FindCommand(line)) {
    Press(*b);
    return;
  }
  if (form.TextTarget && form.TextButton) {
    // Tested before the text is stored, so a refused line leaves the edit box as it was.
    if (!form.TextButton->Enabled) {
      Form::ShowMessage("\"" + form.TextButton->Caption + "\" is disabled.");
      return;
    }
    form.TextTarget->Text = line;
    Press(*form.TextButton);
    return;
  }
  if (!line.empty()) Form::ShowMessage("Unknown command: " + line);
}

int RunForm(Form& form, int argc, char** argv) {
  int exitCode = 0;
  if (!ApplyCommandLine(form, argc, argv, exitCode)) return exitCode;

  auto& app = Application::Instance();
  app.BindMainThread();
  app.SetIsProgram(true);

  // Signals are taken by one thread of their own, so that closing runs on the main thread.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Blocked before the threads below start, because they inherit the mask; a thread with these
  // signals unblocked could take one and end the process by default action.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // Writing to a closed pipe or socket then fails with EPIPE instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::thread([&app, set] {
    int sig = 0;
    sigwait(&set, &sig);
    app.Queue(nullptr, [&app] { app.Terminate(); });
  }).detach();

  // Queued before the input reader starts, so a command typed ahead runs after it.
  app.Queue(nullptr, [&form] {
    if (!form.OnCreate) return;
    try {
      form.OnCreate();
    } catch (const std::exception& e) {
      Form::ShowMessage(e.what());
    }
  });

  // Standard input never closes the program: at its end the reader just stops.
  std::thread([&app, &form] {
    std::string line;
    while (std::getline(std::cin, line)) {
      std::string l = line;
      if (!l.empty() && l.back() == '\r') l.pop_back();
      // Handled ahead of the form's commands, so a button whose command is "quit" is never pressed
      // from here.
      if (l == "quit") {
        app.Queue(nullptr, [&app] { app.Terminate(); });
        return;
      }
      // The line is captured by value, since the closure may run after the reader has moved on.
      app.Queue(nullptr, [&form, l] { HandleInputLine(form, l); });
    }
  }).detach();

  app.Run();
  if (form.OnClose) {
    try {
      form.OnClose();
    } catch (const std::exception& e) {
      Form::ShowMessage(e.what());
    }
  }
  return exitCode;
}

}  // namespace jxo::plat
