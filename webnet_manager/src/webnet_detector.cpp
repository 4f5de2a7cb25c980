/*
 * Turns bandwidth-detection requests into per-key probe schedules. Producers queue raw requests
 * under mutex_ through acquire_bandwidth_detect, which sets pending_ and notifies queued_. A
 * worker sleeps in wait_for_request, then calls get_webnet_detect_map, which swaps the queue out
 * and applies it to schedules_: a nonzero start installs or replaces a key's schedule, and a zero
 * start removes it. schedules_ itself is read and changed without the lock. Each schedule's
 * advance paces its probes against the clock.
 */
#include "webnet_detector.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace {

const uint64_t NS_PER_SECOND = 1000000000ULL;
const uint8_t PROBE_RESULT = 2;

}  // namespace

// A probe is due when next is unset or has been reached. next then moves one interval on from its
// old value, not from now, so a late caller keeps the cadence and stays due on each call until it
// catches up. E.g. interval 10, next 120, now 125: next becomes 130 and wait becomes at most 5.
// wait only ever shrinks, so the caller seeds it with its own upper bound.
bool webnet_detect_t::advance(uint64_t now, uint64_t& wait) {
    if (next != 0 && now < next) {
        wait = std::min(wait, next - now);
        return false;
    }
    next = (next == 0 ? now : next) + interval;
    wait = std::min(wait, next > now ? next - now : 0);
    return true;
}

bool WebnetDetector::make_schedule(const bandwidth_detect_t& request, webnet_detect_t& schedule) {
    if (request.rate == 0 || request.bitrate == 0 || request.duration == 0) {
        return false;
    }
    const uint64_t rate = request.rate;
    const uint64_t total = request.duration * rate;
    const uint64_t interval = NS_PER_SECOND / rate;
    // Bytes per probe. E.g. rate 100, bitrate 8000, duration 5: total 500 probes, interval
    // 10,000,000 ns, filler (8,000,000 >> 3) / 100 = 10,000.
    const uint64_t filler = ((request.bitrate * 1000ULL) >> 3) / rate;
    if (total > std::numeric_limits<uint32_t>::max() || interval == 0 || filler > MAX_PROBE_SIZE) {
        return false;
    }
    schedule = webnet_detect_t();
    schedule.interval = interval;
    schedule.total = static_cast<uint32_t>(total);
    schedule.probe = request;
    schedule.probe.size = static_cast<uint32_t>(filler);
    schedule.probe.result = PROBE_RESULT;
    return true;
}

bool WebnetDetector::add_bandwidth_detect(uint32_t access_key, const bandwidth_detect_t& request) {
    return acquire_bandwidth_detect(access_key, request);
}

bool WebnetDetector::acquire_bandwidth_detect(uint32_t access_key, const bandwidth_detect_t& request) {
    webnet_detect_t schedule;
    // Key 0 is refused. Start requests are checked here and rebuilt when applied; stop requests
    // (start 0) are queued unchecked.
    if (access_key == 0 || (request.start != 0 && !make_schedule(request, schedule))) {
        return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.emplace_back(access_key, request);
    pending_ = true;
    queued_.notify_all();
    return true;
}

void WebnetDetector::wait_for_request(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    // woken_ stays set until clear_bandwidth_detect, so after wake() every wait returns at once.
    queued_.wait_for(lock, timeout, [this] { return pending_ || woken_; });
}

void WebnetDetector::wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    woken_ = true;
    queued_.notify_all();
}

WebnetDetector::detect_map_t& WebnetDetector::get_webnet_detect_map() {
    if (pending_) {
        request_list_t requests;
        release_bandwidth_detect(requests);
        update_webnet_detect(requests);
    }
    return schedules_;
}

void WebnetDetector::release_bandwidth_detect(request_list_t& requests) {
    // Clearing first leaves requests_ empty after the swap, and the lock is held only for the
    // swap.
    requests.clear();
    std::lock_guard<std::mutex> lock(mutex_);
    requests.swap(requests_);
    pending_ = false;
}

void WebnetDetector::update_webnet_detect(const request_list_t& requests) {
    // Requests apply in queue order, so the last one for a key wins. A start request that fails
    // make_schedule leaves any existing schedule as it was.
    for (const auto& request : requests) {
        webnet_detect_t schedule;
        if (request.second.start != 0 && make_schedule(request.second, schedule)) {
            schedules_[request.first] = schedule;
        } else if (request.second.start == 0) {
            schedules_.erase(request.first);
        }
    }
}

void WebnetDetector::clear_bandwidth_detect() {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.clear();
    pending_ = false;
    woken_ = false;
}

void WebnetDetector::clear() {
    clear_bandwidth_detect();
    schedules_.clear();
}

void WebnetDetector::keep_only(detect_map_t& schedules, std::vector<uint32_t>& live_keys) {
    // Sorts the caller's vector in place for binary_search. E.g. schedules {1,4,9} with live keys
    // {9,1} lose 4.
    std::sort(live_keys.begin(), live_keys.end());
    for (auto it = schedules.begin(); it != schedules.end();) {
        it = std::binary_search(live_keys.begin(), live_keys.end(), it->first) ? std::next(it)
                                                                               : schedules.erase(it);
    }
}
