/*
 * Reads clocks, sleeps, converts between time_t and tm, and renders dates and times as text on top
 * of the POSIX time calls. Monotonic time is taken in nanoseconds from CLOCK_MONOTONIC_RAW and
 * split into seconds and nanoseconds, while the text forms build a tm with localtime_r and print
 * zero-filled fields through pivrel_snprintf. pivrel_get_timezone keeps the zone offset in statics
 * behind a mutex, and pivrel_get_comprehensive_datetime appends milliseconds, that offset and the
 * weekday name.
 */
#include "time/time.h"

#include "string/string.h"

#include <errno.h>
#include <stdlib.h>

#include <cstring>
#include <mutex>

namespace Pivrel {

namespace {

const unsigned long long kNsPerSecond = 1000000000ULL;

const char* const kWeekNames[2][7] = {
    {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"},
    {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"},
};

std::string zero_filled(int value, int width) {
    char buffer[16];
    // A value wider than width is not cut: 5 at width 2 gives "05", while 123 gives "123".
    pivrel_snprintf(buffer, sizeof(buffer), "%0*d", width, value);
    return buffer;
}

// "a<sep>b<sep>c", with a zero-filled to first_width digits and b, c to two.
std::string three_numbers(int first_width, int a, const char* separator, int b, int c) {
    // For example, three_numbers(2, 9, ":", 5, 7) gives "09:05:07".
    return zero_filled(a, first_width) + separator + zero_filled(b, 2) + separator + zero_filled(c, 2);
}

}  // namespace

time_t pivrel_time() { return time(NULL); }

uint64_t pivrel_ns_time() {
    timespec now = {0, 0};
    clock_gettime(CLOCK_MONOTONIC_RAW, &now);
    // tv_sec 5 and tv_nsec 250 give 5000000250; the raw clock is not slewed by time adjustments.
    return static_cast<uint64_t>(now.tv_sec) * kNsPerSecond + static_cast<uint64_t>(now.tv_nsec);
}

MonotonicTime pivrel_make_monotonic_time(unsigned long long nanoseconds) {
    // 5000000250 splits back into 5 seconds and 250 nanoseconds.
    return MonotonicTime(nanoseconds / kNsPerSecond, nanoseconds % kNsPerSecond);
}

MonotonicTime pivrel_monotonic_time() { return pivrel_make_monotonic_time(pivrel_ns_time()); }

timeval pivrel_gettimeofday() {
    timeval now = {0, 0};
    gettimeofday(&now, NULL);
    return now;
}

void pivrel_ms_sleep(unsigned long milliseconds) {
    // The value is widened before multiplying so a long wait still fits: 5000 ms is 5000000000 ns,
    // which is beyond 32 bits.
    pivrel_ns_sleep(static_cast<unsigned long long>(milliseconds) * 1000000ULL);
}

void pivrel_ns_sleep(unsigned long long nanoseconds) {
    timespec request;
    request.tv_sec = static_cast<time_t>(nanoseconds / kNsPerSecond);
    request.tv_nsec = static_cast<long>(nanoseconds % kNsPerSecond);
    // An interrupted nanosleep writes the time left into request, so the loop sleeps only the
    // remainder; any other error ends the wait.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

tm pivrel_make_localtime(unsigned long long seconds) {
    time_t value = static_cast<time_t>(seconds);
    tm result;
    // The tm is zeroed so that a failed conversion returns an all-zero tm instead of unset fields.
    std::memset(&result, 0, sizeof(result));
    localtime_r(&value, &result);
    return result;
}

tm pivrel_make_gmtime(unsigned long long seconds) {
    time_t value = static_cast<time_t>(seconds);
    tm result;
    std::memset(&result, 0, sizeof(result));
    gmtime_r(&value, &result);
    return result;
}

// value is a copy, so whatever normalizing mktime does to the tm fields never reaches the caller's
// tm.
time_t pivrel_make_time(tm value) { return mktime(&value); }

tm pivrel_localtime() { return pivrel_make_localtime(static_cast<unsigned long long>(pivrel_time())); }

tm pivrel_gmtime() { return pivrel_make_gmtime(static_cast<unsigned long long>(pivrel_time())); }

long pivrel_get_timezone() {
    // tzset() only when TZ changed: with TZ unset it would read the zone
    // file's status on every call, and this runs once per log line.
    static std::mutex s_zone_lock;
    static bool s_read = false;
    static bool s_had_zone = false;
    static std::string s_zone;
    static long s_timezone = 0;
    std::lock_guard<std::mutex> guard(s_zone_lock);
    const char* zone = getenv("TZ");
    const bool has_zone = zone != NULL;
    // The offset is reread on the first call, when TZ appears or disappears, or when TZ's text
    // differs from the copy kept in s_zone.
    if (!s_read || has_zone != s_had_zone || (has_zone && s_zone != zone)) {
        tzset();
        s_read = true;
        s_had_zone = has_zone;
        s_zone = has_zone ? zone : "";
        // timezone is the global that tzset fills with seconds west of UTC.
        s_timezone = timezone;
    }
    return s_timezone;
}

int pivrel_get_day_of_week(const tm& value) { return value.tm_wday; }

int pivrel_get_day_of_week() { return pivrel_get_day_of_week(pivrel_localtime()); }

std::string pivrel_get_week(const tm& value, bool short_name) {
    // Keeps the index into kWeekNames within its seven entries.
    if (value.tm_wday < 0 || value.tm_wday > 6) {
        return std::string();
    }
    return kWeekNames[short_name ? 0 : 1][value.tm_wday];
}

std::string pivrel_get_week(bool short_name) { return pivrel_get_week(pivrel_localtime(), short_name); }

std::string pivrel_get_date(const tm& value, const char* separator) {
    // tm_year counts from 1900 and tm_mon from 0, so both are shifted before printing. A null
    // separator falls back to "-" here and to ":" for times.
    return three_numbers(4, value.tm_year + 1900, separator ? separator : "-", value.tm_mon + 1,
                         value.tm_mday);
}

std::string pivrel_get_date(const char* separator) { return pivrel_get_date(pivrel_localtime(), separator); }

std::string pivrel_get_time(const tm& value, const char* separator) {
    return three_numbers(2, value.tm_hour, separator ? separator : ":", value.tm_min, value.tm_sec);
}

std::string pivrel_get_time(const char* separator) { return pivrel_get_time(pivrel_localtime(), separator); }

std::string pivrel_get_datetime(const tm& value, const char* date_separator, const char* time_separator,
                                const char* middle) {
    return pivrel_get_date(value, date_separator) + (middle ? middle : " ") +
           pivrel_get_time(value, time_separator);
}

std::string pivrel_get_datetime(const char* date_separator, const char* time_separator, const char* middle) {
    return pivrel_get_datetime(pivrel_localtime(), date_separator, time_separator, middle);
}

std::string pivrel_datetime() {
    tm now = pivrel_localtime();
    char buffer[32] = {0};
    strftime(buffer, sizeof(buffer), "%Y-%m-%d %H:%M:%S", &now);
    return buffer;
}

std::string pivrel_get_comprehensive_datetime(const char* date_separator, const char* time_separator,
                                              const char* middle, bool short_name) {
    timeval now = pivrel_gettimeofday();
    tm local = pivrel_make_localtime(static_cast<unsigned long long>(now.tv_sec));
    char suffix[32] = {0};
    // Milliseconds are the microseconds divided by 1000, zero-filled to three digits, so 42 gives
    // ".042". The offset turns seconds west into whole hours east: -28800 / -3600 is 8, which
    // "%+03d" prints as "+08".
    pivrel_snprintf(suffix, sizeof(suffix), ".%03u GMT%+03d:00 ", static_cast<unsigned>(now.tv_usec / 1000),
                    static_cast<int>(pivrel_get_timezone() / -3600));
    return pivrel_get_datetime(local, date_separator, time_separator, middle) + suffix +
           pivrel_get_week(local, short_name);
}

}  // namespace Pivrel
