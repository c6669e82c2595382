// Message bodies of the failure kinds.
#include "instmsg/messages.h"

namespace instmsg {

namespace {

constexpr std::string_view kRLE = "\u202B";  // right-to-left embedding
constexpr std::string_view kLRE = "\u202A";  // left-to-right embedding
constexpr std::string_view kPDF = "\u202C";  // pop directional formatting
constexpr std::string_view kLRM = "\u200E";  // left-to-right mark
constexpr std::string_view kNetFx = ".NET Framework 4.8";

// Scans left to right and resumes after each match, so inserted text is never searched again;
// replacing a space with a space plus a mark therefore ends. An empty from would match at the same
// position forever, so callers must pass at least one character.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = s.find(from, pos);
    out.append(s.substr(pos, hit == std::string_view::npos ? s.npos : hit - pos));
    if (hit == std::string_view::npos) return out;
    out.append(to);
    pos = hit + from.size();
  }
}

// Closes the embedding it opens, so it can nest inside the right-to-left half without ending that
// half early.
std::string ltr(std::string_view s) { return std::string(kLRE) + std::string(s) + std::string(kPDF); }

}  // namespace

std::string render(std::string_view persian, std::string_view english) {
  std::string body(kRLE);
  body += replaceAll(persian, kNetFx, ltr(kNetFx));
  body += kPDF;
  body += "\r\n\r\n";
  body += kLRE;
  body += kLRM;
  // The marks go in after the caller has joined names or versions to the text, so spaces inside
  // those get one too: "a b" becomes "a", space, mark, "b".
  body += replaceAll(english, " ", std::string(" ") + std::string(kLRM));
  body += kLRM;
  body += kPDF;
  return body;
}

std::string Body(Kind kind) {
  KindText t = Text(kind);
  return render(t.Persian, t.English);
}

std::string BodyNamingInstalled(const std::string& installed) {
  if (installed.empty()) return Body(Kind::Downgrade);
  KindText t = Text(Kind::Downgrade);
  // The version is embedded left to right here because render only does that for the .NET name;
  // the full stop stays outside, with the Persian sentence.
  std::string fa = std::string(t.Persian) + detail::kInstalledIntroFa + ltr(installed) + ".";
  std::string en = std::string(t.English) + " Installed version: " + installed + ".";
  return render(fa, en);
}

std::string BodyNamingHolders(const std::vector<std::string>& names) {
  if (names.empty()) return Body(Kind::FolderInUse);
  KindText t = Text(Kind::FolderInUse);
  std::string fa = std::string(t.Persian) + detail::kHoldersIntroFa;
  std::string en = std::string(t.English) + " Found open: ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) {
      fa += "\u060C ";  // Arabic comma
      en += ", ";
    }
    fa += ltr(names[i]);
    en += names[i];
  }
  return render(fa + ".", en + ".");
}

Kind KindFor(floorgate::PrereqKind prereq) {
  switch (prereq) {
    case floorgate::PrereqKind::Win7Updates:
      return Kind::NetFxWin7Updates;
    case floorgate::PrereqKind::Win81Update:
      return Kind::NetFxWin81Update;
    case floorgate::PrereqKind::Win8:
      return Kind::NetFxWin8;
    case floorgate::PrereqKind::None:
      break;
  }
  // None and any value outside the enum both end here.
  return Kind::Generic;
}

}  // namespace instmsg
