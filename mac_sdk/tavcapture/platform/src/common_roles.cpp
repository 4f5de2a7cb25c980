/*
 * Builds the roles shared by every backend in dependency order: the main loop comes before process
 * control, which is handed it, and the serial-queue maker comes before compression, which uses it.
 * One system log object fills both the role and the simulation's log history.
 */
#include "platform/src/common_roles.h"

#include "platform/codec/avcodec_compression_service.h"
#include "platform/src/basic_main_loop.h"
#include "platform/src/memory_trimmer.h"
#include "platform/src/posix_process_control.h"
#include "platform/src/stderr_system_log.h"
#include "platform/src/thread_serial_queue.h"

namespace Platform {

void fill_common_roles(const Settings& settings, Roles& roles) {
    MemoryTrimmer::cap_arenas();
    roles.main_loop = std::make_shared<BasicMainLoop>();
    roles.make_serial_queue = &ThreadSerialQueue::make;
    auto system_log = std::make_shared<StderrSystemLog>();
    roles.system_log = system_log;
    roles.simulation.system_log = system_log;
    roles.process_control = std::make_shared<PosixProcessControl>(roles.main_loop, settings.terminate);
    roles.compression = std::make_shared<AvcodecCompressionService>(roles.make_serial_queue);
}

}  // namespace Platform
