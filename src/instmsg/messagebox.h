// The modal message box that carries a failure message or a closing notice: the
// portable part (UTF-16 conversion, NUL refusal, style, logging) and the Windows call.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/log.h"

namespace instmsg {

// What the pipeline and the entry call to show a box, so that their tests never do.
using ShowBoxFunc = std::function<void(const std::string& caption, const std::string& body, bool isError)>;

// Style bits of the box: OK button, error or information icon, brought to the
// foreground, topmost, right-aligned right-to-left reading.
inline constexpr uint32_t kMbIconError = 0x10;
inline constexpr uint32_t kMbIconInformation = 0x40;
inline constexpr uint32_t kMbSetForeground = 0x10000;
inline constexpr uint32_t kMbTopmost = 0x40000;
inline constexpr uint32_t kMbRight = 0x80000;
inline constexpr uint32_t kMbRtlReading = 0x100000;

// 0x1D0010 for an error, 0x1D0040 for a notice.
uint32_t messageBoxStyle(bool isError);

// The system call behind the box: body, caption, style; an error when it failed.
using MessageBoxCall =
    std::function<base::Error(const std::u16string& body, const std::u16string& caption, uint32_t style)>;

// Converts both texts to UTF-16 and shows the box through call. A text holding a NUL
// is refused ("[ui] message box text: %v" / "[ui] message box caption: %v") and nothing
// is shown; a failed call is logged as "[ui] MessageBoxW failed: %v". Never fails.
void showMessageBoxWith(const MessageBoxCall& call, const std::string& caption, const std::string& body,
                        bool isError, const base::LogFunc& log);

#ifdef _WIN32
// Shows the box with no owner window and returns when it is dismissed.
void ShowMessageBox(const std::string& caption, const std::string& body, bool isError,
                    const base::LogFunc& log);
#endif

}  // namespace instmsg
