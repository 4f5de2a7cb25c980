#include "TavCapture/DisplayMode.h"

void displayConfigurationChanged(Platform::display_id_t /*display*/, uint32_t /*flags*/, void* /*user*/) {
    // The rebuild and the controllers' updates arrive with the display list.
}
