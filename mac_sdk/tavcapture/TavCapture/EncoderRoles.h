#ifndef TAVCAPTURE_TAVCAPTURE_ENCODERROLES_H
#define TAVCAPTURE_TAVCAPTURE_ENCODERROLES_H

#include <memory>

#include "platform/compression_session.h"
#include "platform/serial_queue.h"
#include "platform/system_log.h"

// The platform roles a video encoder is made with; an encoder keeps what it
// uses of them.
struct EncoderRoles {
    std::shared_ptr<Platform::SystemLog> system_log;
    Platform::serial_queue_maker_t make_serial_queue;
    // Null on a backend without compression sessions.
    std::shared_ptr<Platform::CompressionService> compression;
};

#endif
