// The users' kill-switch mode, read from each profile's settings file. The files are
// written by the user's own app, so they are read defensively: capped, never through
// a link, and anything unparsable simply does not ask for Always.
#include <utility>

#include "base/fmt.h"
#include "base/json.h"
#include "base/winpath.h"
#include "killswitch/upgradeblock.h"

namespace killswitch {

std::optional<std::string> readLimited(const ReadFunc& read) {
  std::string data;
  char buf[64 * 1024];
  // One byte beyond the cap tells an oversized file from one exactly at it.
  while (data.size() <= kMaxSettingsBytes) {
    size_t want = std::min(sizeof(buf), kMaxSettingsBytes + 1 - data.size());
    base::Result<size_t> n = read(buf, want);
    if (!n) return std::nullopt;
    if (*n == 0) return data;
    data.append(buf, *n);
  }
  return std::nullopt;
}

bool SettingsSaysAlways(std::string_view data) {
  constexpr std::string_view bom = "\xEF\xBB\xBF";
  if (data.substr(0, bom.size()) == bom) data.remove_prefix(bom.size());
  // The parser would skip a second mark; the app's own reader refuses it.
  if (data.substr(0, bom.size()) == bom) return false;
  auto v = base::json::Parse(data);
  if (!v) return false;
  auto obj = base::json::Object::From(*v, {"KillSwitchEnabled", "KillSwitchActivation"},
                                      base::json::KeyMatch::IgnoreCase, /*refuseUnknown=*/false);
  if (!obj) return false;
  const base::json::Value* enabled = obj->Find("KillSwitchEnabled");
  const base::json::Value* activation = obj->Find("KillSwitchActivation");
  // A member of the wrong type makes the whole file unreadable for the app too.
  if (enabled && !enabled->IsBool() && !enabled->IsNull()) return false;
  if (activation && !activation->IsString() && !activation->IsNull()) return false;
  return enabled && enabled->IsBool() && enabled->AsBool() && activation && activation->IsString() &&
         activation->AsString() == "Always";
}

bool anySettingsSaysAlways(const std::vector<std::string>& paths, const SettingsReader& read) {
  for (const std::string& p : paths) {
    std::optional<std::string> data = read(p);
    if (data && SettingsSaysAlways(*data)) return true;
  }
  return false;
}

std::vector<std::string> settingsPathsOf(const ProfileListing& list, const base::LogFunc& log) {
  std::vector<std::string> paths;
  if (list.openErr) {
    if (log) log(base::Sprintf("[upgrade-block] cannot list the user profiles (%v)", list.openErr));
    return paths;
  }
  for (const std::string& name : list.names) {
    // Local and domain accounts, and cloud accounts; not the service accounts.
    if (name.rfind("S-1-5-21-", 0) != 0 && name.rfind("S-1-12-1-", 0) != 0) continue;
    if (!list.imagePath) continue;
    base::Result<std::string> dir = list.imagePath(name);
    if (!dir) continue;
    // An unexpanded variable, a relative path or a network share is not a folder that
    // can be read safely here.
    if (dir->find('%') != std::string::npos || !base::winpath::IsAbs(*dir) ||
        (dir->size() >= 2 && base::winpath::IsSeparator((*dir)[0]) && base::winpath::IsSeparator((*dir)[1])))
      continue;
    paths.push_back(base::winpath::Join(*dir, "AppData", "Local", "Kestrova", "settings.json"));
  }
  return paths;
}

std::vector<std::string> ProfileSettingsPaths(const base::LogFunc& log) {
  return settingsPathsOf(systemProfileListing(), log);
}

}  // namespace killswitch
