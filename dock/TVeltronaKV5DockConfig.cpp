// Configuration memory: read, write, dock settings and test flags.
#include "dock/TVeltronaKV5Dock.h"
