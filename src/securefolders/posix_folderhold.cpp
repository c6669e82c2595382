// No sharing rules to hold a folder with: the callers' own link checks stand alone.
#include "securefolders/folderhold.h"

namespace securefolders {

base::Result<std::unique_ptr<FolderHold>> HoldFolder(const std::string&) {
  return std::unique_ptr<FolderHold>(std::make_unique<FolderHold>());
}

}  // namespace securefolders
