/*
 * Writes text to standard output, turns system error codes into one-line messages and lower-cases
 * ASCII for comparisons. The functions share no state and need no order of calls. A message comes
 * from a fixed table first; a code outside it goes to the system's message table, and that text is
 * trimmed to match.
 */
#include "console.h"

#include "base/utf8.h"
#include "base/win32_owners.h"

namespace winetools {

void Out(const std::string& text) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  size_t done = 0;
  while (done < text.size()) {
    DWORD wrote = 0;
    // WriteFile may take only part of the text, for example on a pipe, so the loop goes on from
    // done. A success with zero bytes also ends it, or it would spin for ever.
    if (!WriteFile(out, text.data() + done, static_cast<DWORD>(text.size() - done), &wrote, nullptr) ||
        wrote == 0) {
      return;
    }
    done += wrote;
  }
}

std::string SysText(DWORD code) {
  // Windows' wording for the codes the tools report most; Wine's message tables word
  // some of them differently.
  switch (code) {
    case ERROR_ACCESS_DENIED:
      return "Access is denied.";
    case ERROR_INVALID_PARAMETER:
      return "The parameter is incorrect.";
    case ERROR_INVALID_LEVEL:
      return "The system call level is not correct.";
    case ERROR_INVALID_SERVICE_CONTROL:
      return "The requested control is not valid for this service.";
    case ERROR_SERVICE_REQUEST_TIMEOUT:
      return "The service did not respond to the start or control request in a timely fashion.";
    case ERROR_SERVICE_ALREADY_RUNNING:
      return "An instance of the service is already running.";
    case ERROR_SERVICE_DISABLED:
      return "The service cannot be started, either because it is disabled or because it has no enabled "
             "devices "
             "associated with it.";
    case ERROR_SERVICE_DOES_NOT_EXIST:
      return "The specified service does not exist as an installed service.";
    case ERROR_SERVICE_CANNOT_ACCEPT_CTRL:
      return "The service cannot accept control messages at this time.";
    case ERROR_SERVICE_NOT_ACTIVE:
      return "The service has not been started.";
    case ERROR_SERVICE_MARKED_FOR_DELETE:
      return "The specified service has been marked for deletion.";
    default:
      break;
  }
  base::win::UniqueLocal<wchar_t> buf;
  // The system allocates the buffer and buf frees it. IGNORE_INSERTS leaves placeholders such as
  // %1 as they are, since no arguments are passed.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<wchar_t*>(buf.put()), 0, nullptr);
  std::string text = n ? base::utf8::Narrow(std::wstring_view(buf.get(), n)) : "";
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::wstring Lower(std::wstring s) {
  for (wchar_t& c : s) {
    // Only A to Z change, so the result does not depend on the locale.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return s;
}

}  // namespace winetools
