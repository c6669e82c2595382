// The older generations' removal over a registry, installer, runner and file system of
// the test's own: the decisions, the parsers, each step's log lines and the order of
// the whole.
#include "legacy/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <variant>

#include "base/fmt.h"
#include "base/syserr.h"
#include "base/winpath.h"
#include "path_sources.h"
#include "scratch_fs.h"

namespace {

const std::string kHive = legacy::kUninstallRoot;
const std::string kWow = legacy::kUninstallRootWow;
const std::string kCode = "{11111111-2222-3333-4444-555555555555}";
const std::string kAppID = "{AAAAAAAA-BBBB-CCCC-DDDD-EEEEEEEEEEEE}";

// HKEY_LOCAL_MACHINE as a set of key paths with their string values.
class fakeRegistry final : public legacy::Registry {
 public:
  // Flat and sorted by full path. A parent exists here only if it was added itself, so opening
  // kHive fails even when a key below it is present.
  std::map<std::string, std::map<std::string, std::string>> keys;
  // Exact paths for which the matching operation reports an error. Paths below them are not
  // affected.
  std::set<std::string> failOpen, failList, failDelete;
  std::vector<std::string> deleted;

  // Replaces the values of a path that was added before, and creates no parent keys.
  void Add(const std::string& path, std::map<std::string, std::string> values = {}) { keys[path] = values; }
  bool Has(const std::string& path) const { return keys.count(path) != 0; }

  base::Result<std::unique_ptr<legacy::RegKey>> Open(const std::string& path) override {
    // Checked before existence, so a test can deny access to a path it never added.
    if (failOpen.count(path)) return base::New("Access is denied.");
    if (!keys.count(path)) return base::New("The system cannot find the file specified.");
    // The upcast to RegKey is written out so that the Result is built from exactly its own value
    // type.
    return std::unique_ptr<legacy::RegKey>(std::make_unique<key>(*this, path));
  }
  // Removes the key and its whole subtree. A path that isn't there still counts as deleted, and a
  // refused delete isn't recorded.
  base::Error DeleteKey(const std::string& path) override {
    if (failDelete.count(path)) return base::New("Access is denied.");
    deleted.push_back(path);
    for (auto it = keys.begin(); it != keys.end();) {
      // The prefix test includes the separator, so deleting "A" takes "A\child" but leaves a
      // sibling "AB". erase() returns the next iterator, because the erased one can no longer be
      // advanced.
      it = (it->first == path || it->first.rfind(path + "\\", 0) == 0) ? keys.erase(it) : std::next(it);
    }
    return {};
  }

 private:
  class key final : public legacy::RegKey {
   public:
    // Holds a reference to the registry and looks its path up on each call, so it sees later
    // changes and must not outlive the registry.
    key(fakeRegistry& r, std::string p) : r_(r), p_(std::move(p)) {}
    base::Result<std::string> GetString(const std::string& name) override {
      auto& values = r_.keys[p_];
      auto it = values.find(name);
      if (it == values.end()) return base::New("The system cannot find the file specified.");
      return it->second;
    }
    base::Result<std::vector<std::string>> SubKeyNames() override {
      if (r_.failList.count(p_)) return base::New("More data is available.");
      std::vector<std::string> out;
      for (const auto& [path, _] : r_.keys) {
        // Direct children only: the path must begin with this key plus a separator and have no
        // further separator after it. Under the hive, "Kestrova" is listed and "Kestrova\child" is
        // not.
        if (path.rfind(p_ + "\\", 0) == 0 && path.find('\\', p_.size() + 1) == std::string::npos) {
          out.push_back(path.substr(p_.size() + 1));
        }
      }
      return out;
    }

   private:
    fakeRegistry& r_;
    std::string p_;
  };
};

class fakeRunner final : public base::ProgramRunner {
 public:
  std::vector<base::ProgramSpec> runs;
  std::map<std::string, int> exitCodes;  // by program; 0 otherwise
  base::Error startErr;
  std::string output;
  base::Result<base::ProgramResult> Run(const base::Context&, const base::ProgramSpec& spec) override {
    // Recorded before startErr is looked at, so a test can see which program was asked for even
    // when the start fails.
    runs.push_back(spec);
    if (startErr) return startErr;
    // A program without an entry gets 0, since operator[] inserts a zero for it. The key is the
    // full program string, so a test must set the exit code under the exact path that will be run.
    return base::ProgramResult{.started = true, .exitCode = exitCodes[spec.program], .output = output};
  }
};

// One installed product as the installer reports it.
struct Product {
  std::string code, name, version, location;
};

// Enumeration answers by index: a product, or a result code.
struct fakeMsi {
  std::vector<std::variant<Product, uint32_t>> slots;  // past the end: no more items
  // The indexes requested, in order, including the one past the end that is answered with "no more
  // items".
  std::vector<uint32_t> asked;

  // The callbacks keep a pointer to this object, so it must outlive them. In return, slots filled
  // in after calls() are still seen.
  legacy::MsiCalls calls() {
    legacy::MsiCalls c;
    c.enumProducts = [this](uint32_t i, std::string& code) -> uint32_t {
      asked.push_back(i);
      if (i >= slots.size()) return legacy::kErrorNoMoreItems;
      // A result code is handed back as it is, and the code argument stays untouched.
      if (auto* rc = std::get_if<uint32_t>(&slots[i])) return *rc;
      code = std::get<Product>(slots[i]).code;
      return 0;
    };
    c.productInfo = [this](const std::string& code, const std::string& prop) -> std::string {
      for (const auto& s : slots) {
        // Slots that hold a result code have no product to describe. An unknown product code or
        // property ends in the empty string below.
        auto* p = std::get_if<Product>(&s);
        if (!p || p->code != code) continue;
        if (prop == "InstalledProductName") return p->name;
        if (prop == "VersionString") return p->version;
        if (prop == "InstallLocation") return p->location;
      }
      return "";
    };
    return c;
  }
};

// Everything one test needs. The callbacks made by deps() capture this fixture, so it must stay
// alive and in place as long as a Migration built from them.
struct Fixture {
  testutil::ScratchFS scratch;
  std::shared_ptr<fakeRegistry> reg = std::make_shared<fakeRegistry>();
  std::shared_ptr<fakeRunner> runner = std::make_shared<fakeRunner>();
  fakeMsi msi;
  std::vector<std::string> log;
  std::vector<std::string> terminated;
  bool testMode = false;
  std::set<std::string> userWritable;  // the entries a standard user could change
  // Initialised from scratch, which therefore has to be declared before it. Only the path is
  // formed here; a test that needs the directory creates it with touch().
  std::string installDir = scratch.Win("Program Files\\Kestrova");
  std::string sys = scratch.Win("Windows\\System32");

  // Returns a value, so a test can replace single fields before building its Migration. The
  // registry and runner are shared pointers, so what is set on them afterwards still takes effect.
  legacy::Deps deps() {
    legacy::Deps d;
    d.log = [this](const std::string& l) { log.push_back(l); };
    d.registry = reg;
    d.msi = msi.calls();
    d.runner = runner;
    d.fs = scratch.shared();
    d.installDir = [this]() -> base::Result<std::string> { return installDir; };
    d.programFiles = testutil::path(scratch.Win("Program Files"));
    d.systemDir = testutil::path(sys);
    d.trustedDirs = [this] {
      return std::vector<std::string>{scratch.Win("Program Files"), scratch.Win("Windows")};
    };
    // A path counts as admin-only unless the test lists it in userWritable.
    d.userWritable = [this](const std::string& p) -> base::Result<bool> { return userWritable.count(p) > 0; };
    d.terminateApp = [this](const std::string& dir) { terminated.push_back(dir); };
    d.testModeOverride = [this] { return testMode; };
    d.msiProductCode = kCode;
    d.cliAppID = kAppID;
    return d;
  }
  std::string msiexec() const { return sys + "\\msiexec.exe"; }
};

// Takes a host path, not the Windows form that the code under test receives. Missing parent
// folders are created, so one call can set up a whole installation tree.
void touch(const std::string& hostPath) {
  std::filesystem::create_directories(std::filesystem::path(hostPath).parent_path());
  std::ofstream(hostPath) << "x";
}

// A product is legacy when its name begins with the product word and either its version begins
// with "8." or its location is the current install directory. So 9.1 in D:\elsewhere is refused,
// while 9.1 in c:/program files/kestrova// is accepted: letter case, slash direction and trailing
// separators don't count.
TEST(IsLegacyKestrovaMSI, NameVersionAndLocation) {
  const std::string dir = "C:\\Program Files\\Kestrova";
  struct Case {
    std::string name, version, location;
    bool want;
  } cases[] = {
      {"Kestrova", "8.0.1", "", true},
      {"  KESTROVA  ", " 8.3", "", true},  // trimmed and case-blind
      {"Kestrova VPN", "8.", "D:\\elsewhere", true},
      {"Kestrova", "9.1", "D:\\elsewhere", false},
      {"Kestrova", "9.1", "c:/program files/kestrova//", true},  // the current install directory
      {"Kestrova", "10.0.64", " C:\\PROGRAM FILES\\KESTROVA\\ ", true},
      {"Kestrova", "9.1", "", false},         // no location never matches
      {"Kestrova", "18.0", "", false},        // "8." must start the version
      {"Kestrova", "v8.0", "", false},        //
      {"Other Kestrova", "8.0", dir, false},  // the name must start with the product word
      {"", "8.0", dir, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(legacy::IsLegacyKestrovaMSI(c.name, c.version, c.location, dir), c.want)
        << c.name << " / " << c.version << " / " << c.location;
  }
  // An empty install directory matches no location either.
  EXPECT_FALSE(legacy::IsLegacyKestrovaMSI("Kestrova", "9.1", "", ""));
}

// The walk asks for index 0, 1, 2 and so on until the installer says there are no more items,
// until 16 failures in a row, or until the index limit. The number of indexes asked shows which of
// these ended it.
TEST(LegacyMSIProducts, ListsLegacyProductsAndEndsAfterSixteenFailuresInARow) {
  const std::string dir = "C:\\Program Files\\Kestrova";
  Product old{"{A}", "Kestrova", "8.2.0", ""};
  Product here{"{B}", "Kestrova", "9.0", dir};
  Product other{"{C}", "Something", "8.0", dir};
  Product late{"{D}", "Kestrova", "8.9", ""};
  // 1610 serves as a result that is neither success nor kErrorNoMoreItems. The explicit uint32_t
  // selects the result-code alternative of the variant.
  auto fails = [](int n) { return std::vector<std::variant<Product, uint32_t>>(n, uint32_t{1610}); };

  struct Case {
    const char* what;
    std::vector<std::variant<Product, uint32_t>> slots;
    std::vector<std::string> codes;
    size_t asked;
  };
  std::vector<Case> cases;
  // Three slots plus the request for index 3, which is answered with "no more items", make 4.
  cases.push_back({"legacy ones in order, others skipped", {old, other, here}, {"{A}", "{B}"}, 4});
  {
    auto s = fails(15);
    s.push_back(late);
    // Fifteen failures, the product at index 15 and the final request at index 16 make 17.
    cases.push_back({"fifteen failures are skipped", s, {"{D}"}, 17});
  }
  {
    auto s = fails(16);
    s.push_back(late);
    // Indexes 0 to 15 fail and the walk stops there, so the legacy product at index 16 is never
    // asked for.
    cases.push_back({"the sixteenth ends the walk", s, {}, 16});
  }
  {
    auto s = fails(15);
    s.push_back(other);
    auto more = fails(15);
    s.insert(s.end(), more.begin(), more.end());
    s.push_back(late);
    // 15 failures, one product, 15 failures and one product fill 32 slots, and the closing request
    // makes 33. The product in the middle isn't a legacy one, so the count is reset by a
    // successful answer, not by a match.
    cases.push_back({"a success resets the count", s, {"{D}"}, 33});
  }
  cases.push_back({"nothing installed", {}, {}, 1});
  for (const Case& c : cases) {
    fakeMsi msi{c.slots, {}};
    legacy::LegacyProducts got = legacy::legacyMSIProductsWith(msi.calls(), dir);
    EXPECT_EQ(got.codes, c.codes) << c.what;
    EXPECT_EQ(msi.asked.size(), c.asked) << c.what;
  }

  fakeMsi msi{{old, here}, {}};
  legacy::LegacyProducts got = legacy::legacyMSIProductsWith(msi.calls(), dir);
  // Descriptions run parallel to the codes, each made of the name, a space and the version.
  EXPECT_EQ(got.descriptions, (std::vector<std::string>{"Kestrova 8.2.0", "Kestrova 9.0"}));

  // The index never passes 4095, however many products there are.
  fakeMsi many{std::vector<std::variant<Product, uint32_t>>(5000, other), {}};
  (void)legacy::legacyMSIProductsWith(many.calls(), dir);
  // The products are valid but not legacy, so neither the failure count nor the end of the list
  // can stop this walk: indexes 0 to 4095 are 4096 requests.
  EXPECT_EQ(many.asked.size(), 4096u);
  EXPECT_EQ(many.asked.back(), 4095u);

  // Without the installer's functions there is nothing to list.
  EXPECT_TRUE(legacy::legacyMSIProductsWith(legacy::MsiCalls{}, dir).codes.empty());
}

// Leading blanks are skipped. A quoted path ends at its closing quote, or takes the trimmed rest
// if there is none; an unquoted one ends at the first space. Arguments such as /SILENT are
// dropped, and blank input yields an empty string.
TEST(ParseUninstallExe, QuotedOrUpToTheFirstSpace) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\"C:\\Program Files\\Kestrova CLI\\unins000.exe\"", "C:\\Program Files\\Kestrova CLI\\unins000.exe"},
      {"  \"C:\\Users\\bob\\AppData\\Local\\x\\unins000.exe\" /SILENT",
       "C:\\Users\\bob\\AppData\\Local\\x\\unins000.exe"},
      {"C:\\Tools\\unins000.exe /SILENT", "C:\\Tools\\unins000.exe"},
      {"C:\\Program Files\\x\\unins000.exe", "C:\\Program"},  // unquoted: cut at the space
      {"C:\\unins000.exe", "C:\\unins000.exe"},
      {"\"C:\\never closed\\u.exe  ", "C:\\never closed\\u.exe"},
      {"\"\"", ""},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(legacy::parseUninstallExe(c.in), c.want) << c.in;
}

// Acceptance needs all of it at once: an existing file, a place below a trusted folder, and a "no"
// from the writable check for the file and each folder up to the trusted one. The refusals below
// take these conditions away one after another and, where why is compared, pin the reason too.
TEST(IsAllowedUninstallerPath, AnExistingAdminOnlyFileStrictlyInsideATrustedFolder) {
  testutil::ScratchFS s;
  touch(s.Host("Program Files/Kestrova CLI/unins000.exe"));
  touch(s.Host("Users/bob/unins000.exe"));
  touch(s.Host("Windows/Temp/unins000.exe"));
  touch(s.Host("Windows/Tasks/unins000.exe"));
  const std::string cli = s.Win("Program Files\\Kestrova CLI\\unins000.exe");
  std::vector<std::string> trusted = {s.Win("Program Files"), s.Win("Windows")};
  // What a standard user may change on a default system: Temp and Tasks, and the
  // stub planted there, which the user owns.
  std::set<std::string> writable = {s.Win("Windows\\Temp"), s.Win("Windows\\Temp\\unins000.exe"),
                                    s.Win("Windows\\Tasks"), s.Win("Windows\\Tasks\\unins000.exe")};
  std::vector<std::string> asked;
  legacy::UserWritableFunc userWritable = [&](const std::string& p) -> base::Result<bool> {
    asked.push_back(p);
    // Matches the tool's folder but not the file inside it, so the file passes and the error comes
    // up on the second question.
    if (p.ends_with("CLI")) return base::New("owner unreadable");
    return writable.count(p) > 0;
  };
  std::string why;
  auto allowed = [&](const std::string& p) {
    // Cleared first, so a reason left by an earlier call can't satisfy a later comparison.
    why.clear();
    return legacy::isAllowedUninstallerPathWith(s.fs(), trusted, userWritable, p, &why);
  };
  // Takes the writable check out of the picture, leaving the result to the other conditions.
  auto adminOnly = [](const std::string&) -> base::Result<bool> { return false; };

  EXPECT_TRUE(legacy::isAllowedUninstallerPathWith(s.fs(), trusted, adminOnly, cli));
  EXPECT_FALSE(allowed(s.Win("Users\\bob\\unins000.exe")));
  EXPECT_EQ(why, "it is not under a trusted system directory");
  EXPECT_FALSE(allowed(s.Win("Program Files\\Kestrova CLI\\gone.exe")));
  // The text begins with the trusted folder, but ".." leads out of it to bob's file, which does
  // exist.
  EXPECT_FALSE(allowed(s.Win("Program Files\\..\\Users\\bob\\unins000.exe")));
  // With no trusted folders nothing can be inside one, even if the file would pass the writable
  // check.
  EXPECT_FALSE(legacy::isAllowedUninstallerPathWith(s.fs(), {}, adminOnly, cli));

  // Planted in a folder inside the Windows directory that users may write.
  for (const char* planted : {"Windows\\Temp\\unins000.exe", "Windows\\Tasks\\unins000.exe"}) {
    SCOPED_TRACE(planted);
    EXPECT_FALSE(allowed(s.Win(planted)));
    // Both the file and its folder are writable here. The reason names the file because it is
    // asked about first.
    EXPECT_EQ(why, s.Win(planted) + " is writable by a standard user");
  }
  writable.erase(s.Win("Windows\\Temp\\unins000.exe"));  // an admin-owned file in a user-writable folder
  EXPECT_FALSE(allowed(s.Win("Windows\\Temp\\unins000.exe")));
  EXPECT_EQ(why, s.Win("Windows\\Temp") + " is writable by a standard user");

  // The file and every folder up to the trusted one (included) are asked about.
  asked.clear();
  // With nothing writable any more, the unreadable owner is the one obstacle left.
  writable.clear();
  EXPECT_FALSE(allowed(cli));
  EXPECT_EQ(why, "cannot prove " + s.Win("Program Files\\Kestrova CLI") + " is admin-only: owner unreadable");
  // The walk goes upwards and stops at the first answer that isn't a clear "no", so Program Files
  // is not asked about. An error counts as a refusal, not as a pass.
  EXPECT_EQ(asked, (std::vector<std::string>{cli, s.Win("Program Files\\Kestrova CLI")}));
  asked.clear();
  EXPECT_TRUE(legacy::isAllowedUninstallerPathWith(
      s.fs(), trusted,
      [&](const std::string& p) -> base::Result<bool> {
        asked.push_back(p);
        return false;
      },
      cli));
  EXPECT_EQ(asked,
            (std::vector<std::string>{cli, s.Win("Program Files\\Kestrova CLI"), s.Win("Program Files")}));
  EXPECT_FALSE(legacy::isAllowedUninstallerPathWith(s.fs(), trusted, nullptr, cli)) << "no check, no run";
}

// Exit code 0 is a plain success, and 1605 and 3010 are successes that leave an extra log line.
// 1603 stands for failure, which comes back as an error for the caller to log. The program's
// output is logged in each case.
TEST(RunMSIUninstall, SilentRemovalFromTheSystemDirectoryWithItsSuccessCodes) {
  struct Case {
    int exit;
    std::string err;
    std::vector<std::string> log;
  } cases[] = {
      {0, "", {"line one"}},
      {1605, "", {"line one", "[legacy] msiexec exited 1605 (treated as success)"}},
      {3010, "", {"line one", "[legacy] msiexec exited 3010 (treated as success)"}},
      {1603, "msiexec /x " + kCode + " exited 1603", {"line one"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.runner->exitCodes[f.msiexec()] = c.exit;
    // The output is split into lines, the carriage return is dropped and the blank second line is
    // left out, so "line one" is all that reaches the log.
    f.runner->output = "line one\r\n  \r\n";
    legacy::Migration m(f.deps());
    base::Error err = m.runMSIUninstall(kCode);
    EXPECT_EQ(err ? err.message() : "", c.err) << c.exit;
    EXPECT_EQ(f.log, c.log) << c.exit;
    ASSERT_EQ(f.runner->runs.size(), 1u);
    const base::ProgramSpec& spec = f.runner->runs[0];
    EXPECT_EQ(spec.program, f.msiexec());
    // The list is compared in order: the product code has to follow /x directly.
    EXPECT_EQ(spec.args, (std::vector<std::string>{"/x", kCode, "/qn", "/norestart"}));
    EXPECT_EQ(spec.timeout, std::chrono::seconds(120));
    EXPECT_EQ(spec.capture, base::Capture::Both);
  }

  Fixture f;
  legacy::Deps d = f.deps();
  // A system directory that cannot be determined. Deps is changed before the Migration is built
  // from it.
  d.systemDir = testutil::failing("no system directory");
  // Set after deps() was called; it still applies because the runner is shared.
  f.runner->startErr = base::New("start failed");
  legacy::Migration m(d);
  // A failed start carries the runner's error after a colon, unlike the "exited N" text of a
  // program that did run.
  EXPECT_EQ(m.runMSIUninstall(kCode).message(), "msiexec /x " + kCode + ": start failed");
  // Nowhere else is searched.
  EXPECT_EQ(f.runner->runs.at(0).program, "\\\\?\\unavailable-system-directory\\msiexec.exe");
}

// The uninstaller's path comes from a registry value, so it has to pass the trusted-path check
// before it is run. Each block covers one outcome: no key, the 64-bit key, the 32-bit key with a
// failing uninstaller, and values that are refused.
TEST(RemoveInnoCLI, RunsOnlyATrustedUninstallerFromTheFirstKeyFound) {
  const std::string key64 = kHive + "\\" + kAppID + "_is1";
  const std::string key32 = kWow + "\\" + kAppID + "_is1";
  // Creates the uninstaller inside the scratch Program Files, which deps() lists as trusted, and
  // returns its Windows path.
  auto trustedExe = [](Fixture& f) {
    touch(f.scratch.Host("Program Files/Kestrova CLI/unins000.exe"));
    return f.scratch.Win("Program Files\\Kestrova CLI\\unins000.exe");
  };
  {
    Fixture f;
    legacy::Migration(f.deps()).removeInnoCLI();
    // The bytes E2 80 94 are the UTF-8 form of a dash. The log holds UTF-8 text, so the expected
    // strings spell it out.
    EXPECT_EQ(
        f.log,
        (std::vector<std::string>{"[legacy] Inno CLI not detected in either hive \xE2\x80\x94 skipping"}));
  }
  {
    // The 64-bit key wins over the 32-bit one.
    Fixture f;
    std::string exe = trustedExe(f);
    f.reg->Add(key64, {{"UninstallString", "\"" + exe + "\" /SILENT"}});
    // A decoy: were this key consulted, the program run or the log below would differ.
    f.reg->Add(key32, {{"UninstallString", "\"C:\\elsewhere\\u.exe\""}});
    legacy::Migration(f.deps()).removeInnoCLI();
    ASSERT_EQ(f.runner->runs.size(), 1u);
    EXPECT_EQ(f.runner->runs[0].program, exe);
    // The switches are the code's own. The /SILENT stored in the registry value is not passed on.
    EXPECT_EQ(f.runner->runs[0].args,
              (std::vector<std::string>{"/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"}));
    EXPECT_EQ(f.runner->runs[0].timeout, std::chrono::seconds(120));
    EXPECT_EQ(f.log, (std::vector<std::string>{
                         base::Sprintf("[legacy] detected legacy Inno CLI at %q \xE2\x80\x94 running %q "
                                       "[/VERYSILENT /SUPPRESSMSGBOXES /NORESTART]",
                                       key64, exe),
                         "[legacy] Inno CLI removed"}));
  }
  {
    Fixture f;
    std::string exe = trustedExe(f);
    // The 64-bit key is absent here, so the lookup has to fall through to the 32-bit one.
    f.reg->Add(key32, {{"UninstallString", "\"" + exe + "\""}});
    f.runner->exitCodes[exe] = 5;
    legacy::Migration(f.deps()).removeInnoCLI();
    // The path appears twice because the step puts its own prefix before the error text, which
    // already names the program. The failure is logged and goes no further.
    EXPECT_EQ(f.log.back(),
              base::Sprintf("[legacy] warning: Inno uninstall %q: inno uninstall %q exited 5 (continuing)",
                            exe, exe));
  }
  struct Refused {
    std::map<std::string, std::string> values;
    std::string log;
  };
  const std::string profile = "\"C:\\Users\\bob\\AppData\\Local\\Kestrova CLI\\unins000.exe\" /SILENT";
  // A key without the value, a value with nothing but blanks, and a well-formed path in a user's
  // profile.
  std::vector<Refused> refused = {
      {{},
       base::Sprintf("[legacy] warning: read Inno UninstallString from %q: get %q/%q: The system cannot find "
                     "the file specified. (skipping)",
                     key64, key64, "UninstallString")},
      {{{"UninstallString", "  "}},
       "[legacy] warning: could not parse Inno UninstallString \"  \" (skipping)"},
      {{{"UninstallString", profile}},
       base::Sprintf(
           "[legacy] warning: Inno UninstallString %q is not under a trusted system directory \xE2\x80\x94 "
           "skipping for safety",
           profile)},
  };
  for (const Refused& r : refused) {
    Fixture f;
    f.reg->Add(key64, r.values);
    legacy::Migration(f.deps()).removeInnoCLI();
    // One line is the whole log: a refusal ends the step before anything is announced or started.
    EXPECT_EQ(f.log, (std::vector<std::string>{r.log}));
    EXPECT_TRUE(f.runner->runs.empty());
  }
}

// The sweep is stricter than the installer match: DisplayName must be exactly "Kestrova",
// including letter case, and DisplayVersion must begin with "8.". The name of the key itself plays
// no part, as "{OLD}" shows.
TEST(SweepARPHive, RemovesOnlyKestrova8EntriesFromBothHives) {
  Fixture f;
  for (const std::string& hive : {kHive, kWow}) {
    f.reg->Add(hive);
    f.reg->Add(hive + "\\Kestrova", {{"DisplayName", "Kestrova"}, {"DisplayVersion", "8.0.1"}});
    // Has no values of its own and must go together with its parent.
    f.reg->Add(hive + "\\Kestrova\\child");
    f.reg->Add(hive + "\\{OLD}", {{"DisplayName", "Kestrova"}, {"DisplayVersion", "8.4"}});
    f.reg->Add(hive + "\\Current", {{"DisplayName", "Kestrova"}, {"DisplayVersion", "10.0.64"}});
    f.reg->Add(hive + "\\Lower", {{"DisplayName", "kestrova"}, {"DisplayVersion", "8.0.1"}});
    f.reg->Add(hive + "\\Orvella", {{"DisplayName", "Kestrova Orvella"}, {"DisplayVersion", "8.0"}});
    f.reg->Add(hive + "\\NoVersion", {{"DisplayName", "Kestrova"}});
  }
  // One failing delete in the second hive. It must cost a warning and nothing else.
  f.reg->failDelete.insert(kWow + "\\{OLD}");
  legacy::Migration m(f.deps());
  m.sweepARPHive(kHive);
  m.sweepARPHive(kWow);
  for (const std::string& hive : {kHive, kWow}) {
    EXPECT_FALSE(f.reg->Has(hive + "\\Kestrova")) << hive;
    EXPECT_FALSE(f.reg->Has(hive + "\\Kestrova\\child")) << hive;
    for (const char* kept : {"Current", "Lower", "Orvella", "NoVersion"}) {
      EXPECT_TRUE(f.reg->Has(hive + "\\" + kept)) << hive << " " << kept;
    }
  }
  // Checked for kHive alone, because the same delete was made to fail under kWow.
  EXPECT_FALSE(f.reg->Has(kHive + "\\{OLD}"));
  auto q = [](const std::string& s) { return base::Sprintf("%q", s); };
  std::vector<std::string> want;
  for (const std::string& hive : {kHive, kWow}) {
    // Sub-keys in the registry's (here: name) order.
    want.push_back("[legacy] sweep: removing straggler " + q(hive + "\\Kestrova") +
                   " (DisplayVersion=\"8.0.1\")");
    want.push_back("[legacy] sweep: removed " + q(hive + "\\Kestrova"));
    want.push_back("[legacy] sweep: removing straggler " + q(hive + "\\{OLD}") + " (DisplayVersion=\"8.4\")");
    // The announcement comes before the attempt, so it is logged in both hives. What differs is
    // the second line, success or warning. "{" sorts after the letters, which puts "{OLD}" behind
    // "Kestrova".
    want.push_back(hive == kHive
                       ? "[legacy] sweep: removed " + q(hive + "\\{OLD}")
                       : "[legacy] sweep: warning: delete " + q(hive + "\\{OLD}") + ": Access is denied.");
  }
  EXPECT_EQ(f.log, want);

  Fixture g;
  g.reg->failOpen.insert(kHive);
  // Added so that the open succeeds and the failure comes from listing the sub-keys instead.
  g.reg->Add(kWow);
  g.reg->failList.insert(kWow);
  legacy::Migration n(g.deps());
  n.sweepARPHive(kHive);
  n.sweepARPHive(kWow);
  EXPECT_EQ(g.log,
            (std::vector<std::string>{
                "[legacy] sweep: open " + q(kHive) + ": Access is denied. (skipping)",
                "[legacy] sweep: ReadSubKeyNames " + q(kWow) + ": More data is available. (skipping)"}));
}

TEST(RemoveLegacyCLIDir, RemovesTheToolsFolderOnly) {
  auto q = [](const std::string& s) { return base::Sprintf("%q", s); };
  {
    Fixture f;
    legacy::Deps d = f.deps();
    // The error's text doesn't show up in the log; the step has one fixed line for an unknown
    // Program Files.
    d.programFiles = testutil::failing("Element not found.");
    legacy::Migration(d).removeLegacyCLIDir();
    EXPECT_EQ(f.log, (std::vector<std::string>{
                         "[legacy] warning: cannot determine legacy CLI dir (%ProgramFiles% unset)"}));
  }
  {
    Fixture f;
    std::string dir = f.scratch.Win("Program Files\\Kestrova CLI");
    legacy::Migration(f.deps()).removeLegacyCLIDir();
    EXPECT_EQ(f.log, (std::vector<std::string>{"[legacy] legacy CLI dir " + q(dir) +
                                               " not present \xE2\x80\x94 skipping"}));
  }
  {
    Fixture f;
    std::string dir = f.scratch.Win("Program Files\\Kestrova CLI");
    // Creates a plain file under the name the folder would have.
    touch(f.scratch.Host("Program Files/Kestrova CLI"));
    legacy::Migration(f.deps()).removeLegacyCLIDir();
    EXPECT_EQ(f.log, (std::vector<std::string>{"[legacy] " + q(dir) +
                                               " is not a directory \xE2\x80\x94 skipping CLI dir removal"}));
    EXPECT_TRUE(std::filesystem::exists(f.scratch.Host("Program Files/Kestrova CLI")));
  }
  {
    Fixture f;
    std::string dir = f.scratch.Win("Program Files\\Kestrova CLI");
    // Two levels deep, so the removal has to be recursive to succeed.
    touch(f.scratch.Host("Program Files/Kestrova CLI/bin/kestrova-cli.exe"));
    legacy::Migration(f.deps()).removeLegacyCLIDir();
    EXPECT_EQ(f.log, (std::vector<std::string>{"[legacy] removing legacy CLI dir " + q(dir),
                                               "[legacy] legacy CLI dir removed: " + q(dir)}));
    EXPECT_FALSE(std::filesystem::exists(f.scratch.Host("Program Files/Kestrova CLI")));
    // The parent must survive, since other programs live there.
    EXPECT_TRUE(std::filesystem::exists(f.scratch.Host("Program Files")));
  }
}

// The decision hangs on what the install directory holds. Without kestrovad.exe the app is closed,
// and with it the processes belong to a new-style install and are left running.
TEST(StopLegacyApp, EndsTheAppOfAnOldInstallOnly) {
  {
    Fixture f;
    touch(f.scratch.Host("Program Files/Kestrova/app/Kestrova.exe"));
    legacy::Migration(f.deps()).stopLegacyApp();
    // The callback receives the install directory, not the path of the program.
    EXPECT_EQ(f.terminated, (std::vector<std::string>{f.installDir}));
    EXPECT_EQ(f.log, (std::vector<std::string>{"[legacy] closing the legacy app under " + f.installDir +
                                               " before removing its MSI"}));
  }
  {
    Fixture f;
    touch(f.scratch.Host("Program Files/Kestrova/kestrovad.exe"));
    legacy::Migration(f.deps()).stopLegacyApp();
    EXPECT_TRUE(f.terminated.empty());
    EXPECT_EQ(f.log,
              (std::vector<std::string>{
                  "[legacy] " + f.installDir +
                  " holds a new-style install (kestrovad.exe) \xE2\x80\x94 not killing its processes here"}));
  }
  {
    // No install directory, or none that can be named: nothing to stop, nothing said.
    Fixture f;
    legacy::Migration(f.deps()).stopLegacyApp();
    legacy::Deps d = f.deps();
    // The second way to have no directory: the lookup itself fails. Both runs share this fixture,
    // so the empty log below covers the two of them.
    d.installDir = []() -> base::Result<std::string> { return base::New("no Program Files"); };
    legacy::Migration(d).stopLegacyApp();
    EXPECT_TRUE(f.terminated.empty());
    EXPECT_TRUE(f.log.empty());
  }
}

// Runs the whole sequence: close the app, remove the configured package, remove the other legacy
// products, then the tool's uninstaller, the sweep of both hives and the tool's folder.
TEST(RemoveLegacy, TheConfiguredPackageIsRemovedOnceThenTheRestInOrder) {
  Fixture f;
  // An uninstall key named after the product code is enough for the package to count as detected.
  // The hive itself isn't added, which is why the sweeps below report that it can't be opened.
  f.reg->Add(kHive + "\\" + kCode);
  touch(f.scratch.Host("Program Files/Kestrova/app/Kestrova.exe"));
  std::string lowerCode = kCode;
  std::transform(lowerCode.begin(), lowerCode.end(), lowerCode.begin(), ::tolower);
  // The configured package found again by the enumeration (in other letter case).
  f.msi.slots = {Product{lowerCode, "Kestrova", "8.1", ""}, Product{"{OTHER}", "Kestrova Beta", "8.7", ""}};
  progress::ProgressController pc;
  EXPECT_FALSE(legacy::Migration(f.deps()).RemoveLegacy(pc));

  // Two runs for three findings: the configured package and its enumerated twin are one product
  // and must not be uninstalled twice.
  ASSERT_EQ(f.runner->runs.size(), 2u);
  // Argument 0 is /x, so argument 1 is the product code.
  EXPECT_EQ(f.runner->runs[0].args.at(1), kCode);
  EXPECT_EQ(f.runner->runs[1].args.at(1), "{OTHER}");
  EXPECT_EQ(f.terminated, (std::vector<std::string>{f.installDir}));
  const std::string cli = base::Sprintf("%q", f.scratch.Win("Program Files\\Kestrova CLI"));
  // The app has to be closed before msiexec runs. The configured package is announced by its code
  // alone, the enumerated one with its name and version as well.
  EXPECT_EQ(f.log,
            (std::vector<std::string>{
                "[legacy] starting legacy migration",
                "[legacy] closing the legacy app under " + f.installDir + " before removing its MSI",
                "[legacy] detected legacy MSI " + kCode + " \xE2\x80\x94 running msiexec /x",
                "[legacy] MSI " + kCode + " removed",
                "[legacy] detected legacy MSI {OTHER} (Kestrova Beta 8.7) \xE2\x80\x94 running msiexec /x",
                "[legacy] MSI {OTHER} removed",
                "[legacy] Inno CLI not detected in either hive \xE2\x80\x94 skipping",
                base::Sprintf(
                    "[legacy] sweep: open %q: The system cannot find the file specified. (skipping)", kHive),
                base::Sprintf(
                    "[legacy] sweep: open %q: The system cannot find the file specified. (skipping)", kWow),
                "[legacy] legacy CLI dir " + cli + " not present \xE2\x80\x94 skipping",
                "[legacy] legacy migration complete",
            }));
}

TEST(RemoveLegacy, FailuresOnlyLogAndNothingFoundStopsNothing) {
  Fixture f;
  f.msi.slots = {Product{"{X}", "Kestrova", "8.0", ""}};
  // Applies to each msiexec run in this fixture.
  f.runner->exitCodes[f.msiexec()] = 1603;
  // A failed uninstall doesn't become the result: the error is empty and the remaining steps still
  // run.
  EXPECT_FALSE(legacy::Migration(f.deps()).RemoveLegacy());
  EXPECT_NE(std::find(f.log.begin(), f.log.end(),
                      "[legacy] warning: msiexec /x {X}: msiexec /x {X} exited 1603 (continuing)"),
            f.log.end());
  // Directly after the starting line: with no install directory on disk, closing the app logs
  // nothing in between.
  EXPECT_EQ(f.log.at(1), "[legacy] MSI " + kCode + " not detected \xE2\x80\x94 skipping");
  EXPECT_EQ(f.log.back(), "[legacy] legacy migration complete");

  Fixture none;
  EXPECT_FALSE(legacy::Migration(none.deps()).RemoveLegacy());
  EXPECT_TRUE(none.runner->runs.empty());
  EXPECT_TRUE(none.terminated.empty());

  Fixture test;
  test.testMode = true;
  // Something to remove is present, so the empty run list below is due to test mode and not to an
  // empty machine.
  test.reg->Add(kHive + "\\" + kCode);
  EXPECT_FALSE(legacy::Migration(test.deps()).RemoveLegacy());
  EXPECT_EQ(test.log,
            (std::vector<std::string>{
                "[legacy] KESV_INSTALL_DIR is set \xE2\x80\x94 skipping legacy migration (test mode)"}));
  EXPECT_TRUE(test.runner->runs.empty());
}

}  // namespace
