// The portable half of the message box: conversion, NUL refusal, style and logging.
#include "instmsg/messagebox.h"

#include "base/fmt.h"
#include "base/utf8.h"

namespace instmsg {

namespace {

// A NUL would silently cut the text short at the system boundary. The text matches
// what the system's own UTF-16 conversion reports for it.
base::Result<std::u16string> toUtf16(const std::string& s) {
  if (s.find('\0') != std::string::npos) return base::New("invalid argument");
  return base::utf8::ToUtf16(s);
}

}  // namespace

uint32_t messageBoxStyle(bool isError) {
  return (isError ? kMbIconError : kMbIconInformation) | kMbSetForeground | kMbTopmost | kMbRight |
         kMbRtlReading;
}

void showMessageBoxWith(const MessageBoxCall& call, const std::string& caption, const std::string& body,
                        bool isError, const base::LogFunc& log) {
  auto text = toUtf16(body);
  if (!text) {
    log(base::Sprintf("[ui] message box text: %v", text.error()));
    return;
  }
  auto cap = toUtf16(caption);
  if (!cap) {
    log(base::Sprintf("[ui] message box caption: %v", cap.error()));
    return;
  }
  base::Error err = call(*text, *cap, messageBoxStyle(isError));
  if (err) log(base::Sprintf("[ui] MessageBoxW failed: %v", err));
}

}  // namespace instmsg
