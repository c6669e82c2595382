// The Always intent file in the state folder: written only over a file that an
// administrator could have written (the new service, running as LocalSystem, acts on
// it), always atomically, and removed again when the swap fails.
#include "base/fmt.h"
#include "base/json.h"
#include "base/log.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "freshness/seqenv.h"
#include "killswitch/upgradeblock.h"
#include "securefolders/owners.h"
#include "syspaths/knownfolders.h"

namespace killswitch {

const base::Error ErrIntentNotTrusted = base::New("the existing kill-switch intent file is not trusted");

std::string encodeIntentRecord(const IntentRecord& r) {
  base::json::Value v = base::json::Value::MakeObject();
  v["version"] = r.Version;
  v["enabled"] = r.Enabled;
  v["activation"] = r.Activation;
  return v.Dump();
}

base::Error writeKSAlwaysIntent(host::FileSystem& fs, const std::string& stateDir,
                                const securefolders::MkdirAdminFunc& mkdir,
                                const freshness::Observer& observe) {
  if (stateDir.empty() || !observe) return base::New("kill-switch intent: no state folder");
  std::string content = encodeIntentRecord(IntentRecord{});

  // The service acts on this file as LocalSystem: every folder below ProgramData on
  // the way (Kestrova, then state) must be the folder itself, never a link a user
  // planted to send the write elsewhere.
  const std::string productDir = base::winpath::Dir(stateDir);
  const std::string chain[] = {productDir, stateDir};
  bool stateMissing = false;
  for (const std::string& dir : chain) {
    auto st = fs.Lstat(dir);
    if (!st) {
      if (!base::Is(st.error(), base::ErrNotExist)) {
        return base::Errorf("kill-switch intent: state folder: %w", st.error());
      }
      stateMissing = true;
      continue;
    }
    if (st->IsReparse() || !st->IsDir())
      return base::Errorf("%w: %s is not a plain directory (link or reparse point)", ErrIntentNotTrusted,
                          dir);
  }
  if (!mkdir && stateMissing) return base::New("kill-switch intent: the state folder is missing");
  if (mkdir) {
    // Created, or taken over and re-secured when it exists: a standard user may have
    // made either folder before the first install and would own it.
    if (base::Error err = mkdir(productDir, /*usersRead=*/true))
      return base::Errorf("kill-switch intent: secure the product folder: %w", err);
    if (base::Error err = mkdir(stateDir, /*usersRead=*/true))
      return base::Errorf("kill-switch intent: create the state folder: %w", err);
  }
  for (const std::string& dir : chain) {
    auto st = fs.Lstat(dir);
    if (!st) return base::Errorf("kill-switch intent: state folder: %w", st.error());
    if (st->IsReparse() || !st->IsDir())
      return base::Errorf("%w: %s is not a plain directory (link or reparse point)", ErrIntentNotTrusted,
                          dir);
  }

  std::string target = base::winpath::Join(stateDir, kIntentFileName);
  auto obs = observe(target);
  if (!obs) return base::Errorf("kill-switch intent: cannot judge the existing file: %w", obs.error());
  if (obs->Exists && (obs->NotPlain || !securefolders::AdminOwner(obs->Owner))) {
    return base::Errorf("%w: %s (reparse=%v owner=%q)", ErrIntentNotTrusted, target, obs->NotPlain,
                        obs->Owner);
  }

  if (base::Error err =
          host::WriteFileAtomic(fs, target, base::winpath::Join(stateDir, ".ks-intent-*.tmp"), content))
    return base::Errorf("kill-switch intent: %w", err);
  return base::Error::success();
}

base::Error writeAlwaysIntentUnder(host::FileSystem& fs, const syspaths::PathSource& programData) {
  auto env = freshness::SeqEnvFrom(programData);
  if (!env) return env.error();  // "resolve ProgramData: %w"
  return writeKSAlwaysIntent(fs, env->stateDir, securefolders::MkdirAdminWindows, env->observe);
}

base::Error writeProductionAlwaysIntent(host::FileSystem& fs) {
  return writeAlwaysIntentUnder(fs, syspaths::KnownProgramData);
}

}  // namespace killswitch
