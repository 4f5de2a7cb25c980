/*
 * Tests the Pivrel time helpers: formatting a broken-down time, the offset and clock shown by the
 * comprehensive stamp, splitting nanosecond counts, calendar conversions and sleeps that signals
 * interrupt. make_tm builds fixed inputs, and ScopedZone pins TZ for tests whose results depend on
 * the local zone. The sleep test restores the previous SIGALRM handler before it asserts, so no
 * later test receives the signal.
 */
#include <signal.h>
#include <sys/time.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "time/time.h"

namespace {

using namespace Pivrel;

// Year and month are given as written and converted to tm's years since 1900 and zero-based month.
// The weekday is stored as given and never derived from the date. Zeroing first leaves tm_isdst
// and the other fields at 0.
tm make_tm(int year, int month, int day, int hour, int minute, int second, int weekday) {
    tm value;
    std::memset(&value, 0, sizeof(value));
    value.tm_year = year - 1900;
    value.tm_mon = month - 1;
    value.tm_mday = day;
    value.tm_hour = hour;
    value.tm_min = minute;
    value.tm_sec = second;
    value.tm_wday = weekday;
    return value;
}

// Sets TZ for one test and restores the previous zone afterwards.
class ScopedZone {
public:
    explicit ScopedZone(const char* zone) {
        // The old value is copied into old_ because the pointer getenv returns may no longer hold
        // it once setenv runs.
        const char* old = std::getenv("TZ");
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        // tzset makes the C library read TZ again; without it, localtime could keep using the
        // previous zone.
        tzset();
    }
    ~ScopedZone() {
        if (had_) {
            setenv("TZ", old_.c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

// A nullptr separator selects the default, while an empty string joins the fields with nothing.
// The week names follow tm_wday 3 even though this date is a Tuesday, and year 987 is padded to
// four digits.
TEST(TimeText, DateTimeAndWeekForms) {
    const tm value = make_tm(2024, 3, 5, 9, 7, 5, 3);
    struct Case {
        std::string actual;
        const char* expected;
    } cases[] = {
        {pivrel_get_date(value, nullptr), "2024-03-05"},
        {pivrel_get_date(value, ""), "20240305"},
        {pivrel_get_date(value, "/"), "2024/03/05"},
        {pivrel_get_time(value, nullptr), "09:07:05"},
        {pivrel_get_time(value, "-"), "09-07-05"},
        {pivrel_get_datetime(value, "", "", ""), "20240305090705"},
        {pivrel_get_datetime(value, nullptr, nullptr, nullptr), "2024-03-05 09:07:05"},
        {pivrel_get_datetime(value, "-", ":", "T"), "2024-03-05T09:07:05"},
        {pivrel_get_week(value, true), "Wed"},
        {pivrel_get_week(value, false), "Wednesday"},
        {pivrel_get_date(make_tm(987, 12, 31, 0, 0, 0, 0), nullptr), "0987-12-31"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.expected, c.actual);
    }
}

// POSIX TZ counts hours west of Greenwich, so the sign flips: EST5 shows as GMT-05:00 and XYZ-12
// as GMT+12:00.
TEST(TimeText, ComprehensiveDatetimeShowsStandardOffsetInWholeHours) {
    struct Case {
        const char* zone;
        const char* offset;
    } cases[] = {
        {"EST5", "GMT-05:00"},  // 5 hours west
        {"UTC0", "GMT+00:00"},
        {"IST-5:30", "GMT+05:00"},  // 5:30 east: whole hours only
        {"NST3:30", "GMT-03:00"},
        {"XYZ-12", "GMT+12:00"},
        // Daylight saving is in force all year here; the standard offset is still shown.
        {"EST5EDT,0/0,J365/25", "GMT-05:00"},
    };
    // Group 2 captures the offset; the pattern also requires three millisecond digits and a
    // three-letter weekday.
    const std::regex line(
        "(\\d{4})-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\\.\\d{3} (GMT[+-]\\d{2}:00) "
        "(Sun|Mon|Tue|Wed|Thu|Fri|Sat)");
    for (const Case& c : cases) {
        ScopedZone zone(c.zone);
        const std::string text = pivrel_get_comprehensive_datetime("-", ":", " ", true);
        std::smatch match;
        // ASSERT ends the whole test at the first zone whose stamp does not match, because match
        // would then hold nothing to compare.
        ASSERT_TRUE(std::regex_match(text, match, line)) << c.zone << ": " << text;
        EXPECT_EQ(c.offset, match[2].str()) << c.zone;
    }
}

TEST(TimeText, ComprehensiveDatetimeMatchesLocalClock) {
    ScopedZone zone("UTC0");
    // The bounds come from the clock the stamp reads: time() follows a coarser
    // clock that may still show the previous second. Any second between them
    // will do: the process may stall for a while between the readings.
    const time_t before = pivrel_gettimeofday().tv_sec;
    const std::string text = pivrel_get_comprehensive_datetime("-", ":", " ", true);
    const time_t after = pivrel_gettimeofday().tv_sec;
    // The first 19 characters hold the date and time and the last three hold the short weekday;
    // both must match the same second.
    const auto stamped_at = [&text](time_t seconds) {
        const tm local = pivrel_make_localtime(static_cast<unsigned long long>(seconds));
        return text.substr(0, 19) == pivrel_get_datetime(local, "-", ":", " ") &&
               text.substr(text.size() - 3) == pivrel_get_week(local, true);
    };
    bool stamped_between = false;
    // Example: before 100 and after 101 tries 100, then 101, and stops at the first second that
    // matches.
    for (time_t second = before; second <= after && !stamped_between; ++second) {
        stamped_between = stamped_at(second);
    }
    EXPECT_TRUE(stamped_between) << text;
    EXPECT_EQ(pivrel_datetime().size(), 19u);
}

TEST(Clock, MakeMonotonicTimeSplitsSecondsAndNanoseconds) {
    struct Case {
        unsigned long long ns;
        uint64_t seconds;
        uint64_t rest;
    } cases[] = {
        {0, 0, 0},
        {999999999ULL, 0, 999999999ULL},
        {1500000000ULL, 1, 500000000ULL},
        {18446744073709551615ULL, 18446744073ULL, 709551615ULL},
    };
    for (const Case& c : cases) {
        // For 1500000000 ns the split is 1 s and 500000000 ns; the largest 64-bit count shows that
        // the split does not overflow.
        const MonotonicTime split = pivrel_make_monotonic_time(c.ns);
        EXPECT_EQ(c.seconds, split.first);
        EXPECT_EQ(c.rest, split.second);
    }
}

TEST(Clock, CalendarConversionsRoundTrip) {
    ScopedZone zone("UTC0");
    const tm utc = pivrel_make_gmtime(1709629629ULL);  // 2024-03-05 09:07:09 UTC, a Tuesday
    EXPECT_EQ("2024-03-05 09:07:09", pivrel_get_datetime(utc, nullptr, nullptr, nullptr));
    EXPECT_EQ(2, pivrel_get_day_of_week(utc));
    EXPECT_EQ(1709629629, pivrel_make_time(pivrel_make_localtime(1709629629ULL)));
    tm unnormalised = make_tm(2024, 1, 32, 0, 0, 0, 0);
    // mktime would normalise day 32 to February 1, but the caller's tm is expected to keep 32.
    pivrel_make_time(unnormalised);
    EXPECT_EQ(32, unnormalised.tm_mday);
}

void on_alarm(int) {}

TEST(Clock, SleepLastsItsFullTimeDespiteSignals) {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = on_alarm;  // no SA_RESTART: nanosleep returns EINTR
    struct sigaction previous;
    ASSERT_EQ(0, sigaction(SIGALRM, &action, &previous));
    itimerval timer;
    std::memset(&timer, 0, sizeof(timer));
    // The timer fires every 10 ms, so an 80 ms sleep is interrupted about eight times;
    // pivrel_ms_sleep must keep sleeping for whatever time remains.
    timer.it_value.tv_usec = 10000;
    timer.it_interval.tv_usec = 10000;
    ASSERT_EQ(0, setitimer(ITIMER_REAL, &timer, nullptr));

    const uint64_t start = pivrel_ns_time();
    pivrel_ms_sleep(80);
    const uint64_t elapsed = pivrel_ns_time() - start;

    // The timer is disarmed and the handler restored before asserting, so a failed expectation
    // leaves no timer running.
    std::memset(&timer, 0, sizeof(timer));
    setitimer(ITIMER_REAL, &timer, nullptr);
    sigaction(SIGALRM, &previous, nullptr);
    EXPECT_GE(elapsed, 80000000ULL);

    // No sleep at all for 0: the quickest of a few calls stays far below a
    // second, however busy the machine.
    uint64_t quickest = UINT64_MAX;
    for (int i = 0; i < 5; ++i) {
        const uint64_t zero_start = pivrel_ns_time();
        pivrel_ms_sleep(0);
        quickest = std::min(quickest, pivrel_ns_time() - zero_start);
    }
    EXPECT_LT(quickest, 1000000000ULL);
}

}  // namespace
