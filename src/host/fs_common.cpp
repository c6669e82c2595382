// shared parts of the file-system seam
#include "host/fs.h"
