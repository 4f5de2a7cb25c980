#ifndef WEBNET_MANAGER_WEBNET_DETECTOR_H
#define WEBNET_MANAGER_WEBNET_DETECTOR_H

// Bandwidth-probe schedules, one per access key. Requests arrive on the
// threads that handle controllers' messages and are queued; the probe thread
// alone applies them and owns the schedules.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "utility/uncopy.h"
#include "webnet_service.h"

// One probe schedule.
struct webnet_detect_t {
    uint64_t interval = 0;  // nanoseconds between probes
    uint64_t next = 0;      // monotonic raw ns of the next probe; 0: at once
    uint32_t total = 0;     // probes to send
    uint32_t sent = 0;
    // The request in host order; size is the filler per probe, result 2.
    bandwidth_detect_t probe{};

    // True when a probe is due at now: the next send time then moves on by
    // one interval from the last one, so the schedule keeps its phase and a
    // late one catches up. wait is lowered to the time left until the next
    // probe (0 while behind).
    bool advance(uint64_t now, uint64_t& wait);
};

class WebnetDetector : private Pivrel::Uncopy {
public:
    typedef std::list<std::pair<uint32_t, bandwidth_detect_t>> request_list_t;
    typedef std::map<uint32_t, webnet_detect_t> detect_map_t;

    // The most filler bytes a request may name and a probe may carry.
    static const uint32_t MAX_PROBE_SIZE = 8388608;

    WebnetDetector() = default;

    // Queues a request of the session with this access key. False for key 0
    // and for a start the schedule cannot be made of.
    bool add_bandwidth_detect(uint32_t access_key, const bandwidth_detect_t& request);
    // The schedules, with every queued request applied. Probe thread only.
    detect_map_t& get_webnet_detect_map();
    // Waits until a request is queued or `wake` is called, at most `timeout`:
    // the idle probe thread sleeps here instead of polling.
    void wait_for_request(std::chrono::milliseconds timeout);
    // Ends the current and every later wait, until `clear`.
    void wake();
    // Forgets the queue and every schedule; only once the probe thread has ended.
    void clear();

    // The schedule of a start request, in 64-bit arithmetic: false when the
    // rate, bitrate or duration is 0, when there would be more than 2^32 - 1
    // probes, an interval of 0 or more filler than MAX_PROBE_SIZE.
    static bool make_schedule(const bandwidth_detect_t& request, webnet_detect_t& schedule);

    // Drops the schedules of access keys not among live_keys (sorted here):
    // the sessions that have gone, whose keys are never issued again.
    static void keep_only(detect_map_t& schedules, std::vector<uint32_t>& live_keys);

private:
    bool acquire_bandwidth_detect(uint32_t access_key, const bandwidth_detect_t& request);
    void release_bandwidth_detect(request_list_t& requests);
    void update_webnet_detect(const request_list_t& requests);
    void clear_bandwidth_detect();

    // Set with requests waiting; read by the probe thread without mutex_.
    std::atomic<bool> pending_{false};
    request_list_t requests_;
    bool woken_ = false;
    // Guards requests_, woken_ and the setting and clearing of pending_.
    // Taken alone, briefly, by message handlers and the probe thread;
    // nothing is called under it.
    std::mutex mutex_;
    // Told when a request is queued or the waits end.
    std::condition_variable queued_;
    detect_map_t schedules_;  // probe thread only
};

#endif
