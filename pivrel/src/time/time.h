#ifndef PIVREL_TIME_TIME_H
#define PIVREL_TIME_TIME_H

#include <sys/time.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <utility>

namespace Pivrel {

// Whole seconds and the remaining nanoseconds (0 to 999,999,999).
typedef std::pair<uint64_t, uint64_t> MonotonicTime;

time_t pivrel_time();
// Nanoseconds of the raw monotonic clock, which setting the system time does not move.
uint64_t pivrel_ns_time();
MonotonicTime pivrel_make_monotonic_time(unsigned long long nanoseconds);
MonotonicTime pivrel_monotonic_time();
timeval pivrel_gettimeofday();
void pivrel_ms_sleep(unsigned long milliseconds);
// Sleeps the full time even when signals interrupt it.
void pivrel_ns_sleep(unsigned long long nanoseconds);

tm pivrel_make_localtime(unsigned long long seconds);
tm pivrel_make_gmtime(unsigned long long seconds);
time_t pivrel_make_time(tm value);
tm pivrel_localtime();
tm pivrel_gmtime();
// Seconds west of UTC of standard time (daylight saving not included).
long pivrel_get_timezone();
int pivrel_get_day_of_week(const tm& value);
int pivrel_get_day_of_week();

std::string pivrel_get_week(const tm& value, bool short_name);
std::string pivrel_get_week(bool short_name);
std::string pivrel_get_date(const tm& value, const char* separator);
std::string pivrel_get_date(const char* separator);
std::string pivrel_get_time(const tm& value, const char* separator);
std::string pivrel_get_time(const char* separator);
std::string pivrel_get_datetime(const tm& value, const char* date_separator, const char* time_separator,
                                const char* middle);
std::string pivrel_get_datetime(const char* date_separator, const char* time_separator, const char* middle);
std::string pivrel_datetime();
// The log line's time stamp, e.g. "2024-03-05 14:07:09.042 GMT+08:00 Tue".
// short_name false picks the full weekday name.
std::string pivrel_get_comprehensive_datetime(const char* date_separator, const char* time_separator,
                                              const char* middle, bool short_name);

}  // namespace Pivrel

#endif
