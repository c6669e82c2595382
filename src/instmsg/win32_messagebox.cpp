// The Windows message box.
#include <windows.h>

#include "base/syserr.h"
#include "instmsg/messagebox.h"

namespace instmsg {

void ShowMessageBox(const std::string& caption, const std::string& body, bool isError,
                    const base::LogFunc& log) {
  MessageBoxCall call = [](const std::u16string& text, const std::u16string& cap, uint32_t style) {
    // Cleared so that an error code left by an earlier call is not reported as this one's.
    SetLastError(0);
    // Windows wchar_t is 16 bits wide, so the casts keep the UTF-16 units unchanged.
    int rc = MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                         reinterpret_cast<const wchar_t*>(cap.c_str()), style);
    if (rc == 0) return base::LastSysError();
    return base::Error::success();
  };
  showMessageBoxWith(call, caption, body, isError, log);
}

}  // namespace instmsg
