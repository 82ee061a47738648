#include "platform/child_process.h"

#include <chrono>
#include <cstdio>

#include "platform/error_text.h"
#include "platform/signal_names.h"

#if defined(_WIN32)
#include <algorithm>
#include <cwctype>

#include "platform/windows_text.h"
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;
#endif

namespace platform {

#if defined(_WIN32)

namespace {

// One argument as the C run time's parser of a command line reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& argument) {
  if (!line.empty()) line += L' ';
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += argument;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes before a quote are doubled, and the quote escaped; elsewhere they stand.
    line.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(2 * backslashes, L'\\');
  line += L'"';
}

std::wstring Upper(std::wstring_view text) {
  std::wstring upper(text);
  for (wchar_t& c : upper) c = static_cast<wchar_t>(std::towupper(c));
  return upper;
}

// The name of a "NAME=value" entry; the system's own "=C:=C:\\dir" entries have names that begin
// with '='.
std::wstring_view NameOf(std::wstring_view entry) {
  const std::size_t equals = entry.find(L'=', 1);
  return entry.substr(0, equals == std::wstring_view::npos ? entry.size() : equals);
}

// Our environment with the given variables replaced or added (names compared regardless of
// case, as the system does), sorted by name as CreateProcess expects, as one block.
std::wstring EnvironmentBlock(const std::vector<std::pair<std::string, std::string>>& environment) {
  std::vector<std::wstring> entries;
  std::vector<std::wstring> replaced;
  for (const auto& [name, value] : environment) replaced.push_back(Upper(windows::Widen(name)));
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = block; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      const std::wstring name = Upper(NameOf(entry));
      if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
        entries.emplace_back(entry);
      }
    }
    FreeEnvironmentStringsW(block);
  }
  for (const auto& [name, value] : environment)
    entries.push_back(windows::Widen(name + "=" + value));
  std::stable_sort(entries.begin(), entries.end(),
                   [](const std::wstring& a, const std::wstring& b) {
                     return Upper(NameOf(a)) < Upper(NameOf(b));
                   });
  std::wstring block;
  for (const std::wstring& entry : entries) {
    block += entry;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

struct Handle {
  HANDLE handle = nullptr;
  ~Handle() {
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
  }
  bool Valid() const { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }
};

// A path as the system's W functions take it, every '/' turned into '\'.
std::wstring SystemPath(std::wstring path) {
  for (wchar_t& c : path) {
    if (c == L'/') c = L'\\';
  }
  return path;
}

// An exit code that is an exception's code (0xC0000005): the error severity, and not one of the
// small negative numbers a program passes to exit().
bool IsExceptionCode(DWORD code) { return (code >> 30) == 3 && code < 0xFFFF0000u; }

}  // namespace

ChildText::ChildText(const std::string& narrow) : text_(windows::Widen(narrow)) {}

std::string ChildText::Narrow() const { return windows::Narrow(text_); }

ChildOutcome RunChild(const std::vector<ChildText>& argv, const ChildText& outputPath,
                      double limitSeconds,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  ChildOutcome outcome;
  if (argv.empty()) {
    outcome.error = "no program to run";
    return outcome;
  }
  std::wstring commandLine;
  for (const ChildText& argument : argv) AppendQuoted(commandLine, argument.native());
  std::wstring block = EnvironmentBlock(environment);

  SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
  Handle input{CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                           OPEN_EXISTING, 0, nullptr)};
  Handle output{CreateFileW(SystemPath(outputPath.native()).c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr)};
  if (!output.Valid()) {
    outcome.error =
        "cannot write " + outputPath.Narrow() + ": " + windows::ErrorMessage(GetLastError());
    return outcome;
  }
  // A job of its own, so that the limit ends whatever the child started too; closing the job
  // ends them as well.
  Handle job{CreateJobObjectW(nullptr, nullptr)};
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!job.Valid() || !SetInformationJobObject(job.handle, JobObjectExtendedLimitInformation,
                                               &limits, sizeof limits)) {
    outcome.error = "cannot make a job for the child: " + windows::ErrorMessage(GetLastError());
    return outcome;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input.handle;
  startup.hStdOutput = output.handle;
  startup.hStdError = output.handle;
  PROCESS_INFORMATION process{};
  const auto start = std::chrono::steady_clock::now();
  // Started suspended, so that it is in the job before it can start anything of its own.
  if (!CreateProcessW(SystemPath(argv[0].native()).c_str(), commandLine.data(), nullptr, nullptr,
                      TRUE, CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                      block.data(), nullptr, &startup, &process)) {
    outcome.error =
        "cannot start " + argv[0].Narrow() + ": " + windows::ErrorMessage(GetLastError());
    return outcome;
  }
  Handle child{process.hProcess};
  Handle thread{process.hThread};
  if (!AssignProcessToJobObject(job.handle, child.handle)) {
    outcome.error = "cannot put the child in its job: " + windows::ErrorMessage(GetLastError());
    TerminateProcess(child.handle, 1);
    return outcome;
  }
  ResumeThread(thread.handle);
  outcome.started = true;
  const double limitMs = limitSeconds * 1000.0;
  const DWORD wait = limitMs <= 0 ? 0 : limitMs >= 4e9 ? INFINITE : static_cast<DWORD>(limitMs);
  if (WaitForSingleObject(child.handle, wait) == WAIT_TIMEOUT) {
    outcome.timedOut = true;
    TerminateJobObject(job.handle, 1);
    WaitForSingleObject(child.handle, INFINITE);
  }
  outcome.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (outcome.timedOut) return outcome;
  DWORD code = 0;
  GetExitCodeProcess(child.handle, &code);
  if (IsExceptionCode(code)) {
    outcome.signal = static_cast<int>(code);
  } else {
    outcome.exitCode = static_cast<int>(code);
  }
  // What the child left running in its job ends with it.
  TerminateJobObject(job.handle, 0);
  return outcome;
}

std::string SignalName(int signal) {
  if (const char* name = KnownSignalName(signal)) return name;
  char text[32];
  std::snprintf(text, sizeof text, "exception 0x%08X", static_cast<unsigned>(signal));
  return text;
}

#else

ChildText::ChildText(const std::string& narrow) : text_(narrow) {}

std::string ChildText::Narrow() const { return text_; }

ChildOutcome RunChild(const std::vector<ChildText>& argv, const ChildText& outputPath,
                      double limitSeconds,
                      const std::vector<std::pair<std::string, std::string>>& environment) {
  ChildOutcome outcome;
  if (argv.empty()) {
    outcome.error = "no program to run";
    return outcome;
  }
  std::vector<char*> arguments;
  for (const ChildText& argument : argv) {
    arguments.push_back(const_cast<char*>(argument.native().c_str()));
  }
  arguments.push_back(nullptr);
  // Our environment, with the given variables replaced or added.
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    bool replaced = false;
    for (const auto& [name, value] : environment) {
      replaced = replaced || std::strncmp(*variable, (name + "=").c_str(), name.size() + 1) == 0;
    }
    if (!replaced) variables.emplace_back(*variable);
  }
  for (const auto& [name, value] : environment) variables.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& variable : variables) envp.push_back(variable.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outputPath.native().c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // A group of its own, so that the limit ends whatever the child started too.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int failed =
      posix_spawn(&pid, arguments[0], &actions, &attributes, arguments.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (failed != 0) {
    outcome.error = "cannot start " + argv[0].Narrow() + ": " + platform::ErrorText(failed);
    return outcome;
  }
  outcome.started = true;
  auto elapsed = [&] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  int status = 0;
  for (;;) {
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) break;
    if (ended < 0 && errno != EINTR) {
      outcome.error = std::string("cannot wait for the child: ") + platform::ErrorText(errno);
      return outcome;
    }
    if (elapsed() > limitSeconds) {
      outcome.timedOut = true;
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  outcome.seconds = elapsed();
  if (outcome.timedOut) return outcome;
  if (WIFEXITED(status)) outcome.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  // What the child left running in its group ends with it.
  kill(-pid, SIGKILL);
  return outcome;
}

std::string SignalName(int signal) {
  if (const char* name = KnownSignalName(signal)) return name;
  return "signal " + std::to_string(signal);
}

#endif

}  // namespace platform
