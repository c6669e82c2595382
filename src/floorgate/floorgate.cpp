// The floor decision, the .NET prerequisite rules and the fail directions of the
// probes.
#include "floorgate/floorgate.h"

#include "base/fmt.h"
#include "base/utf8.h"

namespace floorgate {

// A missing KB4474419 never refuses the install; it only lengthens the reason. Windows 7 without a
// service pack matches neither accepting branch and falls through to the refusal, as does 6.0 with
// any service pack.
FloorVerdict Verdict(uint32_t major, uint32_t minor, uint32_t build, uint32_t servicePackMajor,
                     bool kb4474419Present) {
  // Windows 10 and 11 report 10.0 through the kernel call.
  if (major > 6 || (major == 6 && minor >= 2)) {
    return {false, base::Sprintf("Windows %d.%d build %d \u2014 at/above the Windows 8 floor, proceeding",
                                 major, minor, build)};
  }
  if (major == 6 && minor == 1 && servicePackMajor >= 1) {
    std::string reason = base::Sprintf(
        "Windows 7 SP%d build %d \u2014 at the Windows 7 SP1 floor, proceeding", servicePackMajor, build);
    if (!kb4474419Present) reason += "; KB4474419 not confirmed present (see startup warning)";
    return {false, reason};
  }
  return {true,
          base::Sprintf("Windows %d.%d SP%d build %d is BELOW the Kestrova Orvella floor (Windows 7 SP1) "
                        "\u2014 refusing to install",
                        major, minor, servicePackMajor, build)};
}

// Releases that match no branch, such as 10.0 or a 6.2 server, return None without a single probe
// being called. Windows 7 without SP1 also gets None here; Verdict is what refuses it.
NetFxPrereq NetFxPrereqs(uint32_t major, uint32_t minor, uint32_t servicePackMajor, bool isWorkstation,
                         const PackageProbe& hasPackage, const RootCertProbe& rootCertPresent) {
  NetFxPrereq p;
  if (major == 6 && minor == 1 && servicePackMajor >= 1) {
    for (const char* kb : kWin7NetFxUpdates) {
      if (!hasPackage(kb)) p.Missing.push_back(std::string("KB") + kb);
    }
    // Every check runs even after one has failed, so Missing names all the gaps at once; Kind is
    // set afterwards from whether there were any.
    if (!rootCertPresent()) p.Missing.push_back(kRootCA2011);
    if (!p.Missing.empty()) p.Kind = PrereqKind::Win7Updates;
  } else if (major == 6 && minor == 2 && isWorkstation) {
    // Windows Server 2012 shares 6.2 but can take .NET Framework 4.8.
    p.Kind = PrereqKind::Win8;
    p.Missing.push_back("Windows 8 is not supported by .NET Framework 4.8 (Windows 8.1 is)");
  } else if (major == 6 && minor == 3) {
    if (!hasPackage("2919355")) {
      p.Kind = PrereqKind::Win81Update;
      p.Missing.push_back("KB2919355");
    }
  }
  return p;
}

namespace {

bool anyContains(const std::vector<std::string>& names, const std::string& needle) {
  for (const std::string& n : names) {
    if (n.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The search uses the bare digits, so a package name matches whatever text surrounds the number.
bool kb4474419PresentIn(uint32_t major, uint32_t minor, const PackageLister& list) {
  if (major != 6 || minor != 1) return true;
  auto names = list();
  return names && anyContains(*names, "4474419");
}

bool cbsHasPackageIn(const std::string& number, const PackageLister& list) {
  auto names = list();
  // The opposite default to kb4474419PresentIn: with no list, this one answers true and that one
  // false. Sharing one fallback would break one of them.
  return !names || anyContains(*names, number);
}

bool isRootCA2011Name(std::u16string_view displayName) {
  // Length counts in this comparison, so a view that includes the terminating zero of the name
  // does not match.
  return displayName == base::utf8::ToUtf16(kRootCA2011);
}

// The version is read once and handed to every check, so all parts of the result describe the same
// release.
Result compute(const Probes& probes) {
  OSVersion v = probes.version();
  Result r;
  r.Major = v.Major;
  r.Minor = v.Minor;
  r.Build = v.Build;
  r.ServicePackMajor = v.ServicePackMajor;
  // Must precede Verdict, which works this answer into its reason.
  r.Sha2SigningPresent = probes.kb4474419Present(v.Major, v.Minor);
  FloorVerdict fv = Verdict(v.Major, v.Minor, v.Build, v.ServicePackMajor, r.Sha2SigningPresent);
  r.BelowFloor = fv.BelowFloor;
  r.Reason = std::move(fv.Reason);
  // Filled in even when the release is below the floor, so BelowFloor has to be looked at
  // separately.
  r.NetFx = NetFxPrereqs(v.Major, v.Minor, v.ServicePackMajor, v.ProductType == 1, probes.cbsHasPackage,
                         probes.rootCA2011Present);
  return r;
}

Result VerdictOnce::get(const std::function<Result()>& computeOnce) {
  // Later callers' functions are ignored. If the computation throws, the flag stays unset and the
  // next caller tries again. It must not call get on the same object, which would wait for itself.
  std::call_once(once_, [&] { value_ = computeOnce(); });
  return value_;
}

// Gives two lines, or three below the floor.
std::string DiagnosticLines(const Result& r) {
  std::string out =
      base::Sprintf("major=%d minor=%d build=%d servicePackMajor=%d belowFloor=%v sha2SigningPresent=%v\n",
                    r.Major, r.Minor, r.Build, r.ServicePackMajor, r.BelowFloor, r.Sha2SigningPresent);
  out += base::Sprintf("reason=%s\n", r.Reason);
  if (r.BelowFloor) out += std::string(kBelowFloorText) + "\n";
  return out;
}

}  // namespace floorgate
