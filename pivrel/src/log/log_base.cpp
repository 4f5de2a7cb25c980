#include "log/log_base.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "charset/charset.h"
#include "filesystem/directory.h"
#include "string/string.h"
#include "time/time.h"
#include "utility/utility.h"

namespace Pivrel {

namespace {

const int64_t kMegabyte = 1048576;
// Archives made within one second get "_1", "_2", ... after the stamp.
const int kMaxArchivesPerSecond = 1000;

int utc_day_of_year() { return pivrel_gmtime().tm_yday; }

// Logs can hold access keys: their folders and files are the owner's alone.
void restrict_access(const std::string& path, mode_t mode) { chmod(utf8_to_ansi(path).c_str(), mode); }

bool needs_escape(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

bool any_needs_escape(const char* text, unsigned long length) {
    for (unsigned long i = 0; i < length; ++i) {
        if (needs_escape(static_cast<unsigned char>(text[i]))) {
            return true;
        }
    }
    return false;
}

// The line's time stamp, "YYYY-MM-DD hh:mm:ss.mmm GMT+hh:00 Www ", as
// pivrel_get_comprehensive_datetime("-", ":", " ", true) writes it. Each
// thread keeps the text of the current second and of the zone: within a
// second only the milliseconds change. buffer has room for kStampSize bytes.
const unsigned long kStampSize = 64;

unsigned long format_time_stamp(char* buffer) {
    struct Second {
        time_t second = -1;
        long zone = 0;
        char date[32];  // "YYYY-MM-DD hh:mm:ss"
        char tail[24];  // " GMT+hh:00 Www"
        unsigned long date_length = 0;
        unsigned long tail_length = 0;
    };
    thread_local Second cached;
    const timeval now = pivrel_gettimeofday();
    const long zone = pivrel_get_timezone();
    if (now.tv_sec != cached.second || zone != cached.zone) {
        const tm local = pivrel_make_localtime(static_cast<unsigned long long>(now.tv_sec));
        cached.date_length = pivrel_snprintf(cached.date, sizeof(cached.date), "%s",
                                             pivrel_get_datetime(local, "-", ":", " ").c_str());
        cached.tail_length =
            pivrel_snprintf(cached.tail, sizeof(cached.tail), " GMT%+03d:00 %s",
                            static_cast<int>(zone / -3600), pivrel_get_week(local, true).c_str());
        cached.second = now.tv_sec;
        cached.zone = zone;
    }
    const unsigned milliseconds = static_cast<unsigned>(now.tv_usec / 1000);
    char* out = buffer;
    std::memcpy(out, cached.date, cached.date_length);
    out += cached.date_length;
    *out++ = '.';
    *out++ = static_cast<char>('0' + milliseconds / 100);
    *out++ = static_cast<char>('0' + milliseconds / 10 % 10);
    *out++ = static_cast<char>('0' + milliseconds % 10);
    std::memcpy(out, cached.tail, cached.tail_length);
    out += cached.tail_length;
    *out = '\0';
    return static_cast<unsigned long>(out - buffer);
}

// Copies text into buffer (room bytes, terminated) with control characters
// written as \xHH, so that logged outside text cannot start a line of its
// own. Returns the characters stored; an escape never gets cut in half.
unsigned long copy_escaped(char* buffer, unsigned long room, const char* text) {
    unsigned long stored = 0;
    for (; *text != '\0'; ++text) {
        const unsigned char c = static_cast<unsigned char>(*text);
        const unsigned long need = needs_escape(c) ? 4 : 1;
        if (stored + need > room - 1) {
            break;
        }
        if (need == 4) {
            pivrel_snprintf(buffer + stored, 5, "\\x%02X", c);
        } else {
            buffer[stored] = static_cast<char>(c);
        }
        stored += need;
    }
    buffer[stored] = '\0';
    return stored;
}

}  // namespace

LogBase::LogBase(const std::string& log_path, const std::string& name, PIVREL_LOG_LEVEL min_level,
                 unsigned long file_size, bool console)
    : directory_(log_path + "/" + name + "/"),
      name_(name),
      file_path_(directory_ + name + ".log"),
      min_level_(min_level),
      size_(0),
      max_size_(static_cast<int64_t>(file_size) * kMegabyte),
      file_lock_("file locker of base log"),
      console_(console),
      day_(0),
      rollover_pending_(false),
      day_source_(utc_day_of_year) {
    open_file(false);
    day_ = day_source_();
}

LogBase::~LogBase() { file_.close(); }

void LogBase::push_record(PIVREL_LOG_LEVEL level, const char* file, const char* function, unsigned long line,
                          const char* format, va_list args) {
    if (file == NULL || function == NULL || format == NULL) {
        return;
    }
    if (level < CRI_LEVEL || level > TRK_LEVEL || level > min_level_) {
        return;
    }
    char buffer[kLineSize];
    static_assert(kStampSize < kLineSize, "the time stamp fits a line");
    unsigned long position = format_time_stamp(buffer);
    position +=
        pivrel_snprintf(buffer + position, kLineSize - position, " | %s | T%010u | %s:%s:%05d | ",
                        PIVREL_LOG_LEVEL_INFO[level], static_cast<unsigned>(static_cast<uint32_t>(get_tid())),
                        file, function, static_cast<int>(static_cast<uint32_t>(line)));
    // Formatted in place; only a message with control characters is copied
    // out and back escaped.
    const unsigned long written = pivrel_vsnprintf(buffer + position, kLineSize - position, format, args);
    if (any_needs_escape(buffer + position, written)) {
        const std::string message(buffer + position, written);
        position += copy_escaped(buffer + position, kLineSize - position, message.c_str());
    } else {
        position += written;
    }

    const unsigned long length = position + 1;
    buffer[length - 1] = '\0';
    if (console_) {
        printf("%s\n", buffer);
    }
    buffer[length - 1] = '\n';
    save_record(level, buffer, length);
}

void LogBase::set_min_level(PIVREL_LOG_LEVEL level) { min_level_ = level; }

void LogBase::set_console_output_switch(bool console) { console_ = console; }

void LogBase::set_day_source(DaySource source) {
    Guard<UnixMutexLocker<true> > guard(file_lock_);
    day_source_ = source ? source : utc_day_of_year;
    day_ = day_source_();
}

void LogBase::write(const char* data, unsigned long length) {
    Guard<UnixMutexLocker<true> > guard(file_lock_);
    // A file that could not be opened, or reopened after a rollover, is tried
    // again rather than losing every later record.
    if (!file_.is_open() && !open_file(false)) {
        return;
    }
    if (!file_.write(data, length)) {
        return;
    }
    file_.flush();
    size_ += static_cast<int64_t>(length);
    const int today = day_source_();
    if (!rollover_pending_ && size_ < max_size_ && today == day_) {
        return;
    }
    day_ = today;
    roll_over();
}

bool LogBase::open_file(bool truncate) {
    pivrel_create_directory_recursive(directory_);
    restrict_access(directory_, 0700);
    if (!file_.open(file_path_.c_str(), true, truncate)) {
        return false;
    }
    restrict_access(file_path_, 0600);
    long long bytes = 0;
    size_ = file_get_size(file_path_.c_str(), bytes) ? bytes : 0;
    return true;
}

void LogBase::roll_over() {
    file_.close();
    const std::string stamp = pivrel_get_datetime("", "", "");
    const std::string folder = directory_ + stamp.substr(0, 8) + "/";
    pivrel_mkdir_safe(folder.c_str());
    restrict_access(folder, 0700);
    const std::string target = archive_path(folder, stamp);
    if (target.empty() || !pivrel_rename_safe(file_path_.c_str(), target.c_str())) {
        // Keep the records: go on appending to the live file and retry later.
        rollover_pending_ = true;
        open_file(false);
        return;
    }
    rollover_pending_ = false;
    open_file(true);
}

std::string LogBase::archive_path(const std::string& folder, const std::string& stamp) const {
    const std::string base = folder + name_ + "_" + stamp;
    std::string candidate = base + ".log";
    for (int i = 1; i <= kMaxArchivesPerSecond; ++i) {
        if (!pivrel_access_safe(candidate.c_str())) {
            return candidate;
        }
        candidate = base + "_" + std::to_string(i) + ".log";
    }
    return std::string();
}

}  // namespace Pivrel
