// Windows only: the system's narrow texts (the ANSI code page, as the bench's strings are) to the
// wide texts of the system's W functions and back, and the system's message for an error code.
#pragma once

#if defined(_WIN32)

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::windows {

inline std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int wide = MultiByteToWideChar(CP_ACP, 0, text.data(), size, nullptr, 0);
  std::wstring result(static_cast<std::size_t>(wide > 0 ? wide : 0), L'\0');
  if (wide > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), size, result.data(), wide);
  return result;
}

inline std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int narrow =
      WideCharToMultiByte(CP_ACP, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(narrow > 0 ? narrow : 0), '\0');
  if (narrow > 0) {
    WideCharToMultiByte(CP_ACP, 0, text.data(), size, result.data(), narrow, nullptr, nullptr);
  }
  return result;
}

// The system's text for an error code ("The specified module could not be found."), without its
// line break, followed by the code; "error N" when the system has no text for it.
inline std::string ErrorMessage(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::wstring text(buffer != nullptr ? buffer : L"", length);
  if (buffer != nullptr) LocalFree(buffer);
  while (!text.empty() && (text.back() == L'\n' || text.back() == L'\r' || text.back() == L' ')) {
    text.pop_back();
  }
  const std::string number = "error " + std::to_string(code);
  return text.empty() ? number : Narrow(text) + " (" + number + ")";
}

// A path as the system's W functions take it, every '/' turned into '\'.
inline std::wstring SystemPath(std::string_view path) {
  std::wstring wide = Widen(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace platform::windows

#endif
