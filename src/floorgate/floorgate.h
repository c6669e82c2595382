// The OS floor gate: whether this Windows release may receive the product (Windows 7
// SP1 or later), whether the SHA-2 signing update is confirmed on Windows 7, and what
// the .NET Framework 4.8 prerequisite step is likely to run into. It only reads.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace floorgate {

// What the .NET Framework 4.8 prerequisite is known to lack: nothing, Windows 7 updates
// or the root certificate, the Windows 8.1 update, or Windows 8 (which cannot take it).
// The messages map it to their own failure kinds (instmsg::KindFor).
enum class PrereqKind { None, Win7Updates, Win81Update, Win8 };

// The .NET Framework 4.8 prerequisite verdict; Missing lists what is missing, in check
// order.
struct NetFxPrereq {
  PrereqKind Kind = PrereqKind::None;
  std::vector<std::string> Missing;
  bool operator==(const NetFxPrereq&) const = default;
};

// The whole verdict.
struct Result {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  uint32_t ServicePackMajor = 0;
  bool BelowFloor = false;         // the install must be refused
  bool Sha2SigningPresent = true;  // false only on Windows 7 when KB4474419 was not confirmed
  std::string Reason;              // one English line for the log
  NetFxPrereq NetFx;
  bool operator==(const Result&) const = default;
};

struct FloorVerdict {
  bool BelowFloor = false;
  std::string Reason;
};

// The floor decision; a pure function of its arguments.
FloorVerdict Verdict(uint32_t major, uint32_t minor, uint32_t build, uint32_t servicePackMajor,
                     bool kb4474419Present);

// Answers whether a servicing package whose name contains the update number is installed.
using PackageProbe = std::function<bool(const std::string& number)>;
// Answers whether the root certificate .NET Framework 4.8 needs is trusted.
using RootCertProbe = std::function<bool()>;

// The .NET prerequisites of this release, asking the probes only where they matter.
NetFxPrereq NetFxPrereqs(uint32_t major, uint32_t minor, uint32_t servicePackMajor, bool isWorkstation,
                         const PackageProbe& hasPackage, const RootCertProbe& rootCertPresent);

// The Windows 7 updates .NET Framework 4.8 needs, in check order.
inline constexpr const char* kWin7NetFxUpdates[] = {"4474419", "4490628"};
inline constexpr const char* kRootCA2011 = "Microsoft Root Certificate Authority 2011";

// The names of the installed servicing packages, or why they could not be listed.
using PackageLister = std::function<base::Result<std::vector<std::string>>()>;

// KB4474419 on Windows 7: true without looking elsewhere; on 6.1 true only when a
// listed package names it. An unlistable store is "not confirmed" (false): that only
// warns.
bool kb4474419PresentIn(uint32_t major, uint32_t minor, const PackageLister& list);
// Whether a listed package name contains number. An unlistable store answers true:
// it must never block or warn about the .NET prerequisite.
bool cbsHasPackageIn(const std::string& number, const PackageLister& list);
// The exact, case-sensitive, full-length comparison with the root's display name.
bool isRootCA2011Name(std::u16string_view displayName);

// The release as the kernel reports it.
struct OSVersion {
  uint32_t Major = 0;
  uint32_t Minor = 0;
  uint32_t Build = 0;
  uint32_t ServicePackMajor = 0;
  uint8_t ProductType = 0;  // 1 = workstation
};

// What the verdict reads from the system.
struct Probes {
  std::function<OSVersion()> version;
  std::function<bool(uint32_t major, uint32_t minor)> kb4474419Present;
  PackageProbe cbsHasPackage;
  RootCertProbe rootCA2011Present;
};

// Assembles the verdict from the probes.
Result compute(const Probes& probes);

// Computes a verdict once; every caller, concurrent first callers included, gets a
// copy of that one computation.
class VerdictOnce {
 public:
  Result get(const std::function<Result()>& computeOnce);

 private:
  std::once_flag once_;
  Result value_;
};

// The lines the diagnostic command line prints: "major=… minor=… build=…
// servicePackMajor=… belowFloor=… sha2SigningPresent=…", "reason=…" and, below the
// floor, the refusal text; each ends with a line feed.
std::string DiagnosticLines(const Result& r);

// The refusal below the floor, shown by the diagnostic and returned by the install.
inline constexpr const char* kBelowFloorText =
    "This version needs Windows 7 SP1 or newer. Please install Service Pack 1 and update KB4474419.";

#ifdef _WIN32
// The process's verdict: computed on first use from the running system, then copied.
Result Detect();

// The system probes.
bool kb4474419Present(uint32_t major, uint32_t minor);
bool cbsHasPackage(const std::string& number);
bool rootCA2011Present();
// RtlGetVersion through ntdll (the true version, not the compatibility-shimmed one).
OSVersion ReadOSVersion();
// The sub-key names of the servicing store's package list.
base::Result<std::vector<std::string>> listServicingPackages();
#endif

}  // namespace floorgate
