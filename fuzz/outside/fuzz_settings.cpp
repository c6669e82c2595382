// Fuzzes a user's settings file as the upgrade block reads it (any user can write
// their own): the decision is stable, and a leading byte-order mark changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "killswitch/upgradeblock.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string content(reinterpret_cast<const char*>(data), size);
  bool always = killswitch::SettingsSaysAlways(content);
  if (content.rfind("\xEF\xBB\xBF", 0) != 0 &&
      killswitch::SettingsSaysAlways("\xEF\xBB\xBF" + content) != always)
    abort();
  bool any =
      killswitch::anySettingsSaysAlways({"a", "b"}, [&](const std::string& p) -> std::optional<std::string> {
        if (p == "a") return std::nullopt;
        return content;
      });
  if (any != always) abort();
  return 0;
}
