// The failure texts: the orthographic joiners the Persian texts carry (at exactly the
// listed words), a fingerprint that notices any other change to the wording, and the
// fallback for unknown kinds. Whole rendered bodies are compared in messages_test.
#include <gtest/gtest.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "instmsg/kinds.h"

namespace {

// The words of the Persian texts that carry a zero-width non-joiner, and no others.
const char* const kJoinedWords[] = {
    "\u0622\u0645\u0627\u062F\u0647\u200C\u0633\u062A",              // ready-is
    "\u0622\u0646\u062A\u06CC\u200C\u0648\u06CC\u0631\u0648\u0633",  // antivirus
    "\u0622\u067E\u062F\u06CC\u062A\u200C\u0647\u0627\u06CC",        // updates of
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u0627\u06CC",        // a program
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u0647\u0627",        // programs
    "\u0628\u0631\u0646\u0627\u0645\u0647\u200C\u06CC",              // program (ezafe)
    "\u062F\u0633\u062A\u200C\u0646\u062E\u0648\u0631\u062F\u0647",  // untouched
    "\u0631\u06CC\u200C\u0627\u0633\u062A\u0627\u0631\u062A",        // restart
    "\u0642\u062F\u06CC\u0645\u06CC\u200C\u062A\u0631",              // older
    "\u0645\u06CC\u200C\u062E\u0648\u0627\u06CC",                    // you want
    "\u0645\u06CC\u200C\u06A9\u0646\u0647",                          // it does
    "\u0646\u0633\u062E\u0647\u200C\u06CC",                          // version (ezafe)
    "\u0646\u0635\u0628\u200C\u0634\u062F\u0647",                    // installed
    "\u067E\u0648\u0634\u0647\u200C\u06CC",                          // folder (ezafe)
};

const std::string kZWNJ = "\u200C";

// Every word (run of non-space characters, trailing punctuation stripped) that
// carries a joiner.
std::set<std::string> joinedWords(const std::string& text) {
  std::set<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find(' ', i);
    if (j == std::string::npos) j = text.size();
    std::string w = text.substr(i, j - i);
    if (w.find(kZWNJ) != std::string::npos) {
      // Strip the punctuation around a word: parentheses, period, colon, Arabic comma.
      if (!w.empty() && w.front() == '(') w.erase(0, 1);
      for (bool again = true; again;) {
        again = false;
        for (const std::string tail : {"\u060C", ".", ":", ")"}) {
          if (w.size() >= tail.size() && w.compare(w.size() - tail.size(), tail.size(), tail) == 0) {
            w.erase(w.size() - tail.size());
            again = true;
          }
        }
      }
      out.insert(w);
    }
    i = j + 1;
  }
  return out;
}

// 64-bit FNV-1a: a stable fingerprint on both targets.
uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

std::vector<std::string> persianTexts() {
  std::vector<std::string> persian;
  for (int k = 0; k <= 15; ++k) persian.push_back(instmsg::Text(static_cast<instmsg::Kind>(k)).Persian);
  persian.push_back(instmsg::detail::kHoldersIntroFa);
  persian.push_back(instmsg::detail::kInstalledIntroFa);
  return persian;
}

TEST(Texts, JoinersSitInExactlyTheListedWords) {
  std::set<std::string> allowed(std::begin(kJoinedWords), std::end(kJoinedWords));
  std::set<std::string> seen;
  for (const std::string& p : persianTexts()) {
    EXPECT_EQ(p.find(kZWNJ + " "), std::string::npos) << "a joiner before a space: " << p;
    for (const std::string& w : joinedWords(p)) {
      EXPECT_TRUE(allowed.count(w)) << "joiner in an unlisted word: " << w;
      seen.insert(w);
    }
  }
  EXPECT_EQ(seen, allowed) << "every listed word carries its joiner somewhere";
}

// The wording is reviewed by people who read Persian; an edit here that nobody asked
// for (a lost letter, a joiner removed, a changed English sentence) must fail a test.
// When a text is changed on purpose, the new fingerprint is printed below.
TEST(Texts, WordingIsUnchanged) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (int i = 0; i <= 15; ++i) {
    instmsg::KindText t = instmsg::Text(static_cast<instmsg::Kind>(i));
    h = fnv1a(h, t.Persian);
    h = fnv1a(h, std::string_view("\0", 1));
    h = fnv1a(h, t.English);
    h = fnv1a(h, std::string_view("\0", 1));
  }
  h = fnv1a(h, instmsg::detail::kHoldersIntroFa);
  h = fnv1a(h, instmsg::detail::kInstalledIntroFa);
  EXPECT_EQ(h, 0x10ad364578d4c07cULL) << std::hex << "fingerprint 0x" << h;
}

TEST(Texts, KindsOutsideTheTableUseTheGenericTexts) {
  for (int i : {-1, 16, 1000}) {
    auto k = static_cast<instmsg::Kind>(i);
    EXPECT_STREQ(instmsg::Text(k).Persian, instmsg::Text(instmsg::Kind::Generic).Persian) << i;
    EXPECT_STREQ(instmsg::Text(k).English, instmsg::Text(instmsg::Kind::Generic).English) << i;
  }
}

TEST(Texts, OnlyTheTwoNoticesAreNotErrors) {
  for (int i = -1; i <= 16; ++i) {
    auto k = static_cast<instmsg::Kind>(i);
    bool notice = k == instmsg::Kind::NetFxRestart || k == instmsg::Kind::LaunchFailed;
    EXPECT_EQ(instmsg::IsError(k), !notice) << i;
  }
}

}  // namespace
