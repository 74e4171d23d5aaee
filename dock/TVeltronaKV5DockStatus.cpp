// Status and utility commands: clock, firmware date, LCD lines, ADC counts, test e-mail.
#include "dock/TVeltronaKV5Dock.h"
