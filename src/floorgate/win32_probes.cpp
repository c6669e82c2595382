// The floor gate's reads of the running system: the kernel's version record, the
// servicing store's package names and the trusted root certificates.
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincrypt.h>

#include "base/utf8.h"
#include "base/win32_owners.h"
#include "base/win32_sysdll.h"
#include "floorgate/floorgate.h"

namespace floorgate {

namespace {

// crypt32.dll is no KnownDLL: loaded from the system directory at run time; these
// stand in for the header's imports under the same names, as objects so that
// argument-dependent lookup cannot bring the header's functions back in.
constexpr auto CertOpenSystemStoreW = [](HCRYPTPROV_LEGACY prov, LPCWSTR name) -> HCERTSTORE {
  return base::win::CallSystem<decltype(&::CertOpenSystemStoreW), nullptr>(
      L"crypt32.dll", "CertOpenSystemStoreW", prov, name);
};
constexpr auto CertEnumCertificatesInStore = [](HCERTSTORE store, PCCERT_CONTEXT prev) -> PCCERT_CONTEXT {
  return base::win::CallSystem<decltype(&::CertEnumCertificatesInStore), nullptr>(
      L"crypt32.dll", "CertEnumCertificatesInStore", store, prev);
};
constexpr auto CertGetNameStringW = [](PCCERT_CONTEXT cert, DWORD type, DWORD flags, void* typePara,
                                       LPWSTR name, DWORD n) -> DWORD {
  return base::win::CallSystem<decltype(&::CertGetNameStringW), DWORD{0}>(
      L"crypt32.dll", "CertGetNameStringW", cert, type, flags, typePara, name, n);
};
constexpr auto CertFreeCertificateContext = [](PCCERT_CONTEXT cert) -> BOOL {
  return base::win::CallSystem<decltype(&::CertFreeCertificateContext), FALSE>(
      L"crypt32.dll", "CertFreeCertificateContext", cert);
};

// The extended version record as the kernel fills it (284 bytes).
struct osVersionInfoEx {
  ULONG dwOSVersionInfoSize;
  ULONG dwMajorVersion;
  ULONG dwMinorVersion;
  ULONG dwBuildNumber;
  ULONG dwPlatformId;
  WCHAR szCSDVersion[128];
  USHORT wServicePackMajor;
  USHORT wServicePackMinor;
  USHORT wSuiteMask;
  UCHAR wProductType;
  UCHAR wReserved;
};
static_assert(sizeof(osVersionInfoEx) == 284);

using RtlGetVersionFn = LONG(WINAPI*)(osVersionInfoEx*);

const wchar_t* const kServicingPackages =
    L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Component Based Servicing\\Packages";

VerdictOnce& processVerdict() {
  static VerdictOnce once;
  return once;
}

}  // namespace

OSVersion ReadOSVersion() {
  OSVersion v;
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  auto fn =
      ntdll
          ? reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(GetProcAddress(ntdll, "RtlGetVersion")))
          : nullptr;
  if (!fn) return v;
  osVersionInfoEx info{};
  info.dwOSVersionInfoSize = sizeof(info);
  if (fn(&info) != 0) return v;
  v.Major = info.dwMajorVersion;
  v.Minor = info.dwMinorVersion;
  v.Build = info.dwBuildNumber;
  v.ServicePackMajor = info.wServicePackMajor;
  v.ProductType = info.wProductType;
  return v;
}

base::Result<std::vector<std::string>> listServicingPackages() {
  base::win::UniqueHkey key;
  LONG rc = RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicingPackages, 0, KEY_ENUMERATE_SUB_KEYS, key.put());
  if (rc != ERROR_SUCCESS) return base::New("servicing store cannot be opened");
  std::vector<std::string> names;
  wchar_t buf[256];
  for (DWORD i = 0;; ++i) {
    DWORD len = 256;
    rc = RegEnumKeyExW(key.get(), i, buf, &len, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) return base::New("servicing store cannot be listed");
    names.push_back(base::utf8::Narrow(std::wstring_view(buf, len)));
  }
  return names;
}

bool kb4474419Present(uint32_t major, uint32_t minor) {
  return kb4474419PresentIn(major, minor, listServicingPackages);
}

bool cbsHasPackage(const std::string& number) { return cbsHasPackageIn(number, listServicingPackages); }

bool rootCA2011Present() {
  base::win::UniqueCertStore store(CertOpenSystemStoreW(0, L"ROOT"));
  // An unreadable store must not block the .NET step: fail open.
  if (!store) return true;
  bool found = false;
  PCCERT_CONTEXT cert = nullptr;
  while ((cert = CertEnumCertificatesInStore(store.get(), cert)) != nullptr) {
    wchar_t name[256];
    DWORD n = CertGetNameStringW(cert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name, 256);
    if (n > 1 && isRootCA2011Name(std::u16string_view(reinterpret_cast<const char16_t*>(name), n - 1))) {
      // Leaving the walk early: this context is still ours to free.
      CertFreeCertificateContext(cert);
      found = true;
      break;
    }
  }
  return found;
}

Result Detect() {
  return processVerdict().get([] {
    return compute(Probes{ReadOSVersion, kb4474419Present, cbsHasPackage, rootCA2011Present});
  });
}

}  // namespace floorgate
