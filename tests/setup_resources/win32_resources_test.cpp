// Reads Setup's resources (version record, manifest, icon) from a program linked with
// them, the way Windows, the shell and the window code read them.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/win32_owners.h"
#include "kestrova/settings.h"

namespace {

// The version the code installs (KV_TARGET_VERSION) as the four numbers of a version
// record, a missing build number being 0: what the record and the manifest must say.
std::vector<uint32_t> targetParts() {
  std::vector<uint32_t> parts;
  std::string v = KV_TARGET_VERSION;
  // For "10.0.64" the parts start at 0, 3 and 5. The last search finds no dot, so min() turns npos
  // into the length 7, and at becomes 8, which ends the loop. An empty part would make std::stoul
  // throw.
  for (size_t at = 0; at <= v.size();) {
    size_t dot = std::min(v.find('.', at), v.size());
    parts.push_back(static_cast<uint32_t>(std::stoul(v.substr(at, dot - at))));
    at = dot + 1;
  }
  // Pads or cuts to exactly four, so callers may index v[0] to v[3]: "10.0.64" gives 10, 0, 64, 0.
  parts.resize(4, 0);
  return parts;
}
std::wstring targetFileVersion() {
  std::wstring out;
  for (uint32_t p : targetParts()) out += (out.empty() ? L"" : L".") + std::to_wstring(p);
  return out;
}

std::wstring probePath() {
  std::wstring self(MAX_PATH, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size()));
  // The returned length excludes the terminator, so this drops the unused rest of the buffer. The
  // probe must lie in the same folder as the test program.
  self.resize(n);
  return self.substr(0, self.find_last_of(L"\\/") + 1) + L"setup_resources_probe.exe";
}

// Cuts each wide character to one char, so it only suits ASCII text, such as the strings expected
// here.
std::string narrow(std::wstring_view w) { return std::string(w.begin(), w.end()); }

std::string guidText(const GUID& g) {
  // The text takes 38 characters (32 digits, four hyphens, two braces) and a terminator, which
  // fits in 40.
  char text[40];
  std::snprintf(text, sizeof text, "{%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2],
                g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

class SetupResources : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    path_ = new std::wstring(probePath());
    // Loaded once for the whole suite and as data, so the probe's code never runs. A failed load
    // leaves module_ empty, which SetUp reports for each test.
    module_.reset(
        LoadLibraryExW(path_->c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE));
  }
  static void TearDownTestSuite() {
    module_.reset();
    delete path_;
    path_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(module_) << "cannot load " << narrow(*path_) << ": error " << GetLastError();
  }

  // The bytes of one resource; empty when it is missing.
  static std::string_view resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module_.get(), name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module_.get(), found);
    if (!loaded) return {};
    // The view points into the loaded module and needs no freeing, but it is valid only until
    // TearDownTestSuite resets module_.
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module_.get(), found)};
  }

  static std::wstring* path_;
  static base::win::UniqueModule module_;
};
std::wstring* SetupResources::path_ = nullptr;
base::win::UniqueModule SetupResources::module_;

TEST_F(SetupResources, VersionRecord) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(path_->c_str(), &ignored);
  ASSERT_GT(size, 0u) << "error " << GetLastError();
  std::vector<BYTE> block(size);
  ASSERT_TRUE(GetFileVersionInfoW(path_->c_str(), 0, size, block.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // VerQueryValueW hands back pointers into block, so block must outlive fixed, translation and
  // the string values read below.
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const std::vector<uint32_t> v = targetParts();
  EXPECT_EQ(fixed->dwFileVersionMS, (v[0] << 16) | v[1]);
  EXPECT_EQ(fixed->dwFileVersionLS, (v[2] << 16) | v[3]);
  EXPECT_EQ(fixed->dwProductVersionMS, (v[0] << 16) | v[1]);
  EXPECT_EQ(fixed->dwProductVersionLS, (v[2] << 16) | v[3]);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  // The string table is found through the translation pair, as Explorer finds it.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation",
                             reinterpret_cast<void**>(&translation), &len));
  // Four bytes are exactly one pair of WORDs, language then code page, so a second translation
  // would fail here.
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  // 1200 is 0x04B0; with language 0x0409 it forms the "040904B0" used in the string paths below.
  EXPECT_EQ(translation[1], 1200);

  // Must stay a named local, because the cases below keep pointers into its buffer.
  const std::wstring version = targetFileVersion();
  struct Case {
    const wchar_t* key;
    const wchar_t* want;
  } cases[] = {
      {L"FileVersion", version.c_str()}, {L"ProductVersion", version.c_str()},
      {L"ProductName", L"Kestrova"},     {L"OriginalFilename", L"kestrova-setup.exe"},
      {L"CompanyName", L"Kestrova"},     {L"InternalName", L"kestrova-setup"},
  };
  // The description says what kind of build this is: the product's name alone for a
  // release, with what it is not for a demo or the Wine test build.
  {
    wchar_t* value = nullptr;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\FileDescription",
                               reinterpret_cast<void**>(&value), &len) &&
                value);
    const std::string d = narrow(value);
    EXPECT_TRUE(d == "Kestrova Orvella Setup" ||
                d == "Kestrova Orvella Setup (demo build, not for release)" ||
                d == "Kestrova Orvella Setup (Wine test build, not for release)")
        << d;
  }
  for (const Case& c : cases) {
    std::wstring key = std::wstring(L"\\StringFileInfo\\040904B0\\") + c.key;
    wchar_t* value = nullptr;
    // A missing key is recorded and skipped, so the remaining keys are still checked and a null
    // value is never read.
    if (!VerQueryValueW(block.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) || !value) {
      ADD_FAILURE() << narrow(c.key) << " missing";
      continue;
    }
    EXPECT_EQ(narrow(value), narrow(c.want)) << narrow(c.key);
  }
}

TEST_F(SetupResources, ManifestText) {
  // Type 24 is RT_MANIFEST, and name 1 is the one Windows uses for a program's own manifest.
  std::string_view text = resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(text.empty()) << "no manifest as resource 24/1";
  const std::string version = "version=\"" + narrow(targetFileVersion()) + "\"";
  for (const char* want : {
           R"(name="Kestrova.Orvella.Setup")",
           version.c_str(),
           R"(processorArchitecture="amd64")",
           R"(type="win32")",
           "<description>Kestrova Orvella Installer (Windows 7 SP1 / 8 / 8.1)</description>",
           R"(level="requireAdministrator")",
           R"(uiAccess="false")",
           ">true/pm</dpiAware>",
           ">PerMonitorV2,PerMonitor</dpiAwareness>",
       }) {
    EXPECT_NE(text.find(want), std::string_view::npos) << want;
  }
}

// What the loader makes of the manifest: a setting in the wrong namespace or a misspelt
// element is ignored silently by Windows, so the text alone proves little.
TEST_F(SetupResources, ManifestAsLoaderReadsIt) {
  ACTCTXW ctx{};
  ctx.cbSize = sizeof ctx;
  // Without this flag lpResourceName would be ignored and the manifest inside the program would
  // not be selected by name.
  ctx.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  ctx.lpSource = path_->c_str();
  ctx.lpResourceName = MAKEINTRESOURCEW(1);
  HANDLE actctx = CreateActCtxW(&ctx);
  // CreateActCtxW signals failure with INVALID_HANDLE_VALUE, so a null check would miss it.
  ASSERT_NE(actctx, INVALID_HANDLE_VALUE) << "manifest rejected: error " << GetLastError();

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION level{};
  SIZE_T got = 0;
  ASSERT_TRUE(
      QueryActCtxW(0, actctx, nullptr, RunlevelInformationInActivationContext, &level, sizeof level, &got))
      << GetLastError();
  EXPECT_EQ(level.RunLevel, ACTCTX_RUN_LEVEL_REQUIRE_ADMIN);
  EXPECT_EQ(level.UiAccess, 0u);

  // Each setting is looked up under its own namespace; the two differ in the year, and a lookup
  // under the wrong one finds nothing.
  struct Setting {
    const wchar_t* ns;
    const wchar_t* name;
    const char* want;
  } settings[] = {
      {L"http://schemas.microsoft.com/SMI/2005/WindowsSettings", L"dpiAware", "true/pm"},
      {L"http://schemas.microsoft.com/SMI/2016/WindowsSettings", L"dpiAwareness", "PerMonitorV2,PerMonitor"},
  };
  for (const Setting& s : settings) {
    wchar_t value[128] = {};
    SIZE_T written = 0;
    if (!QueryActCtxSettingsW(0, actctx, s.ns, s.name, value, std::size(value), &written)) {
      ADD_FAILURE() << narrow(s.name) << " not seen in " << narrow(s.ns) << ": error " << GetLastError();
      continue;
    }
    EXPECT_EQ(narrow(value), s.want) << narrow(s.name);
  }

  // Windows has widened the element since the headers were written (a tested-version
  // field): take the stride from the size it reports.
  std::vector<BYTE> buf(4096);
  ASSERT_TRUE(QueryActCtxW(0, actctx, nullptr, CompatibilityInformationInActivationContext, buf.data(),
                           buf.size(), &got))
      << GetLastError();
  DWORD count = 0;
  std::memcpy(&count, buf.data(), sizeof count);
  // The narrow layout is a 4-byte count, then 20 bytes per element: a 16-byte GUID and a 4-byte
  // type.
  size_t first = 4, stride = 20;
  // The wide layout has 8 bytes before the first element and 32 per element. With four elements
  // the narrow form needs 84 bytes and the wide one 136, so the reported size tells them apart.
  if (count && got >= 8 + 32 * count) first = 8, stride = 32;
  // Keeps every copy in the loop inside the bytes the query filled in.
  ASSERT_GE(got, first + stride * count);
  std::set<std::string> seen;
  for (DWORD i = 0; i < count; ++i) {
    GUID id;
    DWORD type = 0;
    // In both layouts the type directly follows the GUID, so only first and stride differ. Copying
    // bytes also avoids relying on the buffer's alignment.
    std::memcpy(&id, buf.data() + first + stride * i, sizeof id);
    std::memcpy(&type, buf.data() + first + stride * i + sizeof id, sizeof type);
    // The section can list other kinds of element; only the operating system ids are compared.
    if (type != ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) continue;
    seen.insert(guidText(id));
  }
  // Comparing whole sets makes an unexpected system id fail as well as a missing one, while order
  // does not matter.
  EXPECT_EQ(seen, (std::set<std::string>{
                      "{35138B9A-5D96-4FBD-8E2D-A2440225F93A}",  // Windows 7
                      "{4A2F28E3-53B9-4441-BA9C-D69D4A4A6E38}",  // Windows 8
                      "{1F676C76-80E1-4239-95BB-83D0F6D0DA78}",  // Windows 8.1
                      "{8E0F7A12-BFB3-4FE8-B9A5-48FD50A15A9A}",  // Windows 10 and 11
                  }));
  ReleaseActCtx(actctx);
}

#pragma pack(push, 2)
struct GroupIconDir {
  WORD reserved, type, count;
};
// Mirrors the 14 bytes stored per image. With default alignment the DWORD would pad the struct to
// 16, and every entry after the first would be read from the wrong place.
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)
static_assert(sizeof(GroupIconEntry) == 14);

// PNG stores its numbers high byte first. Reading through unsigned char keeps bytes of 0x80 and
// above from being sign-extended; 00 00 01 00 gives 256.
uint32_t bigEndian32(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

TEST_F(SetupResources, IconGroupHoldsTenSizesAt32Bpp) {
  std::string_view group = resource(RT_GROUP_ICON, MAKEINTRESOURCEW(1));
  ASSERT_GE(group.size(), sizeof(GroupIconDir)) << "no icon group 1";
  GroupIconDir dir;
  std::memcpy(&dir, group.data(), sizeof dir);
  EXPECT_EQ(dir.type, 1);
  // The group must be exactly the header and its entries: with ten images, 6 + 10 * 14 = 146
  // bytes. This also bounds the copies in the loop.
  ASSERT_EQ(group.size(), sizeof dir + dir.count * sizeof(GroupIconEntry));

  std::vector<int> sizes;
  for (WORD i = 0; i < dir.count; ++i) {
    GroupIconEntry e;
    std::memcpy(&e, group.data() + sizeof dir + i * sizeof e, sizeof e);
    // A BYTE cannot hold 256, so the format stores that size as 0.
    int size = e.width ? e.width : 256;
    sizes.push_back(size);
    SCOPED_TRACE(testing::Message() << size << " px");
    EXPECT_EQ(e.width, e.height);
    EXPECT_EQ(e.planes, 1);
    EXPECT_EQ(e.bitCount, 32);

    // The entry must describe the image it names, not only claim 32 bpp.
    std::string_view image = resource(RT_ICON, MAKEINTRESOURCEW(e.id));
    ASSERT_EQ(image.size(), e.bytes);
    if (image.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) {
      // The 8-byte signature and the 8-byte chunk header come first, so IHDR's width is at 16,
      // height at 20, bit depth at 24 and colour type at 25; 26 bytes cover them all.
      ASSERT_GE(image.size(), 26u);
      EXPECT_EQ(bigEndian32(image.data() + 16), static_cast<uint32_t>(size));
      EXPECT_EQ(bigEndian32(image.data() + 20), static_cast<uint32_t>(size));
      EXPECT_EQ(image[24], 8) << "bit depth";
      EXPECT_EQ(image[25], 6) << "colour type: RGBA";
      continue;
    }
    BITMAPINFOHEADER bih;
    ASSERT_GE(image.size(), sizeof bih);
    std::memcpy(&bih, image.data(), sizeof bih);
    EXPECT_EQ(bih.biWidth, size);
    EXPECT_EQ(bih.biHeight, 2 * size) << "colour rows plus mask rows";
    EXPECT_EQ(bih.biBitCount, 32);
    EXPECT_EQ(bih.biCompression, static_cast<DWORD>(BI_RGB));
    // Covers the header and all colour rows, which is what alpha() reads: 40 + 16 * 16 * 4 = 1064
    // bytes for 16 px.
    ASSERT_GE(image.size(), sizeof bih + size_t(size) * size * 4);
    // A real alpha channel: clear in the rounded corner, opaque in the middle.
    auto alpha = [&](int x, int y) {  // rows are stored bottom-up
      // Alpha is the fourth byte of a pixel. In a 16 px image the top left corner lies in the last
      // stored row, at 40 + (15 * 16 + 0) * 4 + 3 = 1003.
      return static_cast<unsigned char>(image[sizeof bih + (size_t(size - 1 - y) * size + x) * 4 + 3]);
    };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(size / 2, size / 2), 255);
  }
  // The order in the group is left free, but a missing, extra or repeated size fails the
  // comparison.
  std::sort(sizes.begin(), sizes.end());
  EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 40, 48, 64, 96, 128, 256}));
}

// The window takes its icon with LoadIcon(instance, MAKEINTRESOURCE(1)); the shell picks
// an exact size from the group.
TEST_F(SetupResources, IconLoadsThroughUser32) {
  HICON standard = LoadIconW(module_.get(), MAKEINTRESOURCEW(1));
  ASSERT_NE(standard, nullptr) << GetLastError();
  DestroyIcon(standard);

  for (int size : {16, 32, 48, 256}) {
    SCOPED_TRACE(testing::Message() << size << " px");
    // Loaded without LR_SHARED, so this handle belongs to the test and must be destroyed below.
    HICON icon =
        static_cast<HICON>(LoadImageW(module_.get(), MAKEINTRESOURCEW(1), IMAGE_ICON, size, size, 0));
    ASSERT_NE(icon, nullptr) << GetLastError();
    ICONINFO info{};
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    // A monochrome icon has no colour bitmap, and the size is read from that bitmap.
    ASSERT_NE(info.hbmColor, nullptr);
    GetObjectW(info.hbmColor, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    EXPECT_EQ(bm.bmHeight, size);
    // GetIconInfo creates both bitmaps for the caller, and destroying the icon does not free them.
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(icon);
  }
}

}  // namespace
