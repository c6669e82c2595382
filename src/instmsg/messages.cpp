// Message bodies, classification and the downgrade refusal.
#include "instmsg/messages.h"

#include "installroll/errors.h"
#include "netfx/errors.h"
#include "swapcore/errors.h"
#include "applylock/applylock_errors.h"

namespace instmsg {

namespace {

constexpr std::string_view kRLE = "\u202B";  // right-to-left embedding
constexpr std::string_view kLRE = "\u202A";  // left-to-right embedding
constexpr std::string_view kPDF = "\u202C";  // pop directional formatting
constexpr std::string_view kLRM = "\u200E";  // left-to-right mark
constexpr std::string_view kNetFx = ".NET Framework 4.8";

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

std::string ltr(std::string_view s) { return std::string(kLRE) + std::string(s) + std::string(kPDF); }

}  // namespace

std::string render(std::string_view persian, std::string_view english) {
  std::string body(kRLE);
  body += replaceAll(persian, kNetFx, ltr(kNetFx));
  body += kPDF;
  body += "\r\n\r\n";
  body += kLRE;
  body += kLRM;
  body += replaceAll(english, " ", std::string(" ") + std::string(kLRM));
  body += kLRM;
  body += kPDF;
  return body;
}

std::string Body(Kind kind) {
  KindText t = Text(kind);
  return render(t.Persian, t.English);
}

std::string BodyFor(Kind kind, const base::Error& err) {
  if (kind == Kind::Downgrade) {
    auto r = base::As<RefusedError>(err);
    if (!r || r->Installed.empty()) return Body(Kind::Downgrade);
    KindText t = Text(Kind::Downgrade);
    std::string fa = std::string(t.Persian) + detail::kInstalledIntroFa + ltr(r->Installed) + ".";
    std::string en = std::string(t.English) + " Installed version: " + r->Installed + ".";
    return render(fa, en);
  }
  if (kind == Kind::FolderInUse) {
    auto b = base::As<swapcore::BlockedError>(err);
    std::vector<std::string> names = b ? b->Names() : std::vector<std::string>{};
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
  return Body(kind);
}

Kind Classify(const base::Error& err) {
  if (base::As<installroll::RolledBackError>(err)) return Kind::RolledBack;
  if (auto f = base::As<installroll::RollbackFailedError>(err)) {
    return f->BlockRemaining <= 0 ? Kind::UpdateFailedUnblocked : Kind::UpdateFailedBlocked;
  }
  if (auto r = base::As<RefusedError>(err)) return r->Kind;
  if (base::Is(err, applylock::ErrApplyInProgress)) return Kind::Busy;
  if (base::As<swapcore::BlockedError>(err)) return Kind::FolderInUse;
  auto step = base::As<NetFxStepError>(err);
  if (!step) return Kind::Generic;
  if (base::Is(err, netfx::ErrNotEnoughSpace)) return Kind::NetFxDiskSpace;
  auto exit = base::As<netfx::ExitError>(err);
  if (exit && exit->Code == 1618) return Kind::NetFxBusy;
  // Without the redistributable's own verdict (a download or digest failure) the
  // floor gate's guess about missing updates would mislead.
  if (!exit) return Kind::NetFxFailed;
  if (step->Prereq == Kind::NetFxWin7Updates || step->Prereq == Kind::NetFxWin81Update ||
      step->Prereq == Kind::NetFxWin8) {
    return step->Prereq;
  }
  if (exit->Code == 5100) return Kind::NetFxUnsupportedPC;
  return Kind::NetFxFailed;
}

base::Error CheckDowngrade(const versions::VersionSource& binary, const versions::VersionSource& registry,
                           std::string_view target) {
  std::string installed = versions::InstalledVersion(binary, registry);
  if (!versions::IsDowngrade(installed, target)) return base::Error::success();
  return base::Make<RefusedError>(
      Kind::Downgrade,
      "a newer Kestrova (" + installed +
          ") is already installed; uninstall it first to install an older version",
      installed);
}

}  // namespace instmsg
