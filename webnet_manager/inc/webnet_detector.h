#ifndef WEBNET_MANAGER_WEBNET_DETECTOR_H
#define WEBNET_MANAGER_WEBNET_DETECTOR_H

#include "utility/uncopy.h"

// Bandwidth-probe schedules of the sessions. Holds nothing until probing
// is served.
class WebnetDetector : private Pivrel::Uncopy {
public:
    WebnetDetector() {}
    // Forgets every schedule.
    void clear() {}
};

#endif
