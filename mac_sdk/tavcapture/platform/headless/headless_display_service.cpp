/*
 * Keeps the simulated machine's displays in memory, side by side left to right in list order with
 * every top edge at 0, and parses the text that describes them. Queries read the list under
 * mutex_. add_display, remove_display and set_mode go through reconfigure, which edits a copy,
 * finds the displays that moved or became main, and delivers begin notices before the copy
 * replaces the list and the change notices after, never under mutex_. set_asleep and
 * set_list_failure change state with no notice, and notify delivers a notice without changing
 * anything.
 */
#include "platform/headless/headless_display_service.h"

#include <algorithm>
#include <cstdlib>

namespace Platform {

namespace {

const display_spec_t DEFAULT_DISPLAY = {1920, 1080, 1.0f};
// These limits are checked by valid and parse_displays; the error text in parse_displays spells
// out the same numbers, so change both together.
const uint32_t MAX_SIDE = 16384;
const float MAX_DENSITY = 8.0f;
const size_t MAX_DISPLAYS = 256;
// physical_size converts points at 96 per inch, so 1920 points is 1920 * 25.4 / 96 = 508 mm.
const double POINTS_PER_INCH = 96.0;
const double MILLIMETRES_PER_INCH = 25.4;

// A whole decimal number of at most 9 digits.
bool parse_number(const std::string& text, uint32_t& value) {
    // Nine digits keep the value below 1,000,000,000, so strtoul cannot overflow uint32_t; the
    // range is left to valid, and signs or spaces fail the digit filter.
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    value = static_cast<uint32_t>(std::strtoul(text.c_str(), nullptr, 10));
    return true;
}

bool parse_density(const std::string& text, float& density) {
    // Only digits and dots pass, which keeps out signs, exponents and words such as inf that
    // strtof would accept.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string::npos) {
        return false;
    }
    char* end = nullptr;
    density = std::strtof(text.c_str(), &end);
    // strtof must consume the whole text, so "1.5.2" or a lone "." is refused.
    return end == text.c_str() + text.size();
}

bool parse_display(std::string text, display_spec_t& spec) {
    // Only spaces around the entry are trimmed; a space inside, as in "1920 x 1080", reaches
    // parse_number and fails.
    text.erase(0, text.find_first_not_of(' '));
    text.erase(text.find_last_not_of(' ') + 1);
    const size_t cross = text.find('x');
    const size_t at = text.find('@');
    if (cross == std::string::npos) {
        return false;
    }
    // Without an @ part the density stays 1: "1440x900@2" gives 1440, 900 and 2, while "800x600"
    // gives 800, 600 and 1. An @ before the x stays in the width text, which then fails.
    spec.density = 1.0f;
    const size_t height_end = at == std::string::npos ? text.size() : at;
    return parse_number(text.substr(0, cross), spec.width) &&
           parse_number(text.substr(cross + 1, height_end - cross - 1), spec.height) &&
           (at == std::string::npos || parse_density(text.substr(at + 1), spec.density)) &&
           HeadlessDisplayService::valid(spec);
}

}  // namespace

HeadlessDisplayService::HeadlessDisplayService(const std::vector<display_spec_t>& displays)
    : next_id_(1), next_mode_number_(1), list_failure_(false), wake_count_(0) {
    for (const display_spec_t& spec : displays) {
        display_t display{next_id_++, {}, 0, false};
        choose_mode(display, spec);
        displays_.push_back(display);
    }
}

bool HeadlessDisplayService::valid(const display_spec_t& spec) {
    return spec.width >= 1 && spec.width <= MAX_SIDE && spec.height >= 1 && spec.height <= MAX_SIDE &&
           spec.density > 0.0f && spec.density <= MAX_DENSITY;
}

bool HeadlessDisplayService::parse_displays(const std::string& text, std::vector<display_spec_t>& displays,
                                            std::string& error) {
    displays.clear();
    // Empty or all-space text gives the single default display.
    if (text.find_first_not_of(' ') == std::string::npos) {
        displays.push_back(DEFAULT_DISPLAY);
        return true;
    }
    size_t start = 0;
    // Running while start <= size makes text that ends in a comma yield a final empty entry, which
    // fails, so "800x600," is refused.
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string entry = text.substr(start, comma - start);
        display_spec_t spec{};
        // The count is checked after the parse, so a 257th entry fails even when well formed, and
        // its text is what the error names.
        if (!parse_display(entry, spec) || displays.size() == MAX_DISPLAYS) {
            error = "invalid headless display \"" + entry +
                    "\": expected up to 256 comma-separated WIDTHxHEIGHT[@DENSITY] in points, "
                    "each side 1 to 16384, density above 0 up to 8, e.g. \"1920x1080,1440x900@2\"";
            // On failure the output holds nothing, not the entries parsed so far.
            displays.clear();
            return false;
        }
        displays.push_back(spec);
        start = comma + 1;
    }
    return true;
}

const HeadlessDisplayService::display_t* HeadlessDisplayService::find(const std::vector<display_t>& displays,
                                                                      display_id_t display) {
    for (const display_t& entry : displays) {
        if (entry.id == display) {
            return &entry;
        }
    }
    return nullptr;
}

double HeadlessDisplayService::origin(const std::vector<display_t>& displays, display_id_t display) {
    double x = 0;
    for (const display_t& entry : displays) {
        if (entry.id == display) {
            return x;
        }
        // A display's left edge is the sum of the point widths before it: with displays 1920 and
        // 1440 wide, the second starts at 1920. Asleep displays still take their place.
        x += entry.mode().width;
    }
    return -1;
}

void HeadlessDisplayService::choose_mode(display_t& display, const display_spec_t& spec) {
    for (size_t i = 0; i < display.modes.size(); ++i) {
        const display_mode_t& mode = display.modes[i];
        if (mode.width == spec.width && mode.height == spec.height && mode.density == spec.density) {
            display.current = i;
            return;
        }
    }
    // next_mode_number_ belongs to the whole service, so a mode number is never shared between
    // displays or given twice; an alike mode found above keeps its old number.
    display.modes.push_back(display_mode_t{next_mode_number_++, spec.width, spec.height, spec.density});
    display.current = display.modes.size() - 1;
}

bool HeadlessDisplayService::active_displays(uint32_t max, std::vector<display_id_t>& ids) {
    Pivrel::MutexLock lock(mutex_);
    // While list failure is on, ids is left as it was.
    if (list_failure_) {
        return false;
    }
    ids.clear();
    for (const display_t& display : displays_) {
        // Asleep displays are skipped and at most max ids are given; max 0 gives an empty list and
        // true.
        if (ids.size() < max && !display.asleep) {
            ids.push_back(display.id);
        }
    }
    return true;
}

display_id_t HeadlessDisplayService::main_display() {
    Pivrel::MutexLock lock(mutex_);
    // The first display in the list is main, so removing it makes the next one main.
    return displays_.empty() ? 0 : displays_.front().id;
}

rect_t HeadlessDisplayService::bounds(display_id_t display) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    if (entry == nullptr) {
        return rect_t{0, 0, 0, 0};
    }
    return rect_t{origin(displays_, display), 0, double(entry->mode().width), double(entry->mode().height)};
}

extent_t HeadlessDisplayService::physical_size(display_id_t display) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    if (entry == nullptr) {
        return extent_t{0, 0};
    }
    // Density does not count: a 1920x1080@2 display measures 508 by 285.75 mm, the same as at
    // density 1.
    const double scale = MILLIMETRES_PER_INCH / POINTS_PER_INCH;
    return extent_t{entry->mode().width * scale, entry->mode().height * scale};
}

bool HeadlessDisplayService::current_mode_number(display_id_t display, uint32_t& number) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    if (entry == nullptr) {
        return false;
    }
    // The mode's number, not its index in modes.
    number = entry->mode().number;
    return true;
}

uint32_t HeadlessDisplayService::mode_count(display_id_t display) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    return entry == nullptr ? 0 : static_cast<uint32_t>(entry->modes.size());
}

bool HeadlessDisplayService::mode_at(display_id_t display, uint32_t index, display_mode_t& mode) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    if (entry == nullptr || index >= entry->modes.size()) {
        return false;
    }
    mode = entry->modes[index];
    return true;
}

bool HeadlessDisplayService::is_asleep(display_id_t display) {
    Pivrel::MutexLock lock(mutex_);
    const display_t* entry = find(displays_, display);
    return entry != nullptr && entry->asleep;
}

void HeadlessDisplayService::wake() {
    Pivrel::MutexLock lock(mutex_);
    for (display_t& display : displays_) {
        display.asleep = false;
    }
    ++wake_count_;
}

bool HeadlessDisplayService::add_reconfiguration_callback(display_reconfiguration_callback_t callback,
                                                          void* user) {
    return callbacks_.add(callback, user);
}

bool HeadlessDisplayService::remove_reconfiguration_callback(display_reconfiguration_callback_t callback,
                                                             void* user) {
    return callbacks_.remove(callback, user);
}

template <typename Change>
bool HeadlessDisplayService::reconfigure(Change change) {
    // Taken first and held through both deliveries; within this method mutex_ is only ever taken
    // inside it.
    std::lock_guard<std::recursive_mutex> order(callbacks_.order());
    std::vector<display_t> next;
    std::vector<notice_t> notices;
    {
        Pivrel::MutexLock lock(mutex_);
        next = displays_;
        // A failing change leaves the displays untouched and delivers nothing.
        if (!change(next, notices)) {
            return false;
        }
        for (const display_t& display : next) {
            // A display new in this change has origin -1 before and is not flagged as moved.
            // Removing a 1920-wide first display moves the next one from 1920 to 0.
            const double before = origin(displays_, display.id);
            if (before >= 0 && before != origin(next, display.id)) {
                add_notice_flags(notices, display.id, DISPLAY_MOVED);
            }
        }
        // Main changes when the first id differs; an emptied list adds no set-main notice.
        if (!next.empty() && (displays_.empty() || displays_.front().id != next.front().id)) {
            add_notice_flags(notices, next.front().id, DISPLAY_SET_MAIN);
        }
    }
    std::vector<notice_t> begins;
    for (const notice_t& notice : notices) {
        begins.emplace_back(notice.first, DISPLAY_BEGIN_CONFIGURATION);
    }
    // Delivered without mutex_, so callbacks may query the service and still see the old layout.
    callbacks_.deliver(begins);
    {
        Pivrel::MutexLock lock(mutex_);
        // Sleep may have changed while the begin notices went out.
        for (display_t& display : next) {
            if (const display_t* now = find(displays_, display.id)) {
                display.asleep = now->asleep;
            }
        }
        // Replaced only after the begin notices, so the change notices find the new layout.
        displays_.swap(next);
    }
    callbacks_.deliver(notices);
    return true;
}

display_id_t HeadlessDisplayService::add_display(const display_spec_t& spec) {
    // An invalid spec returns 0 with no notice; ids start at 1, so 0 never names a display.
    display_id_t added = 0;
    if (!valid(spec)) {
        return 0;
    }
    reconfigure([&](std::vector<display_t>& displays, std::vector<notice_t>& notices) REQUIRES(mutex_) {
        // next_id_ only grows, so a removed display's id is never given again.
        display_t display{next_id_++, {}, 0, false};
        choose_mode(display, spec);
        displays.push_back(display);
        added = display.id;
        add_notice_flags(notices, added, DISPLAY_ADD | DISPLAY_ENABLED);
        return true;
    });
    return added;
}

bool HeadlessDisplayService::remove_display(display_id_t display) {
    return reconfigure([&](std::vector<display_t>& displays, std::vector<notice_t>& notices) {
        auto found = std::find_if(displays.begin(), displays.end(),
                                  [&](const display_t& entry) { return entry.id == display; });
        if (found == displays.end()) {
            return false;
        }
        displays.erase(found);
        add_notice_flags(notices, display, DISPLAY_REMOVE | DISPLAY_DISABLED);
        return true;
    });
}

bool HeadlessDisplayService::set_mode(display_id_t display, const display_spec_t& spec) {
    if (!valid(spec)) {
        return false;
    }
    return reconfigure([&](std::vector<display_t>& displays, std::vector<notice_t>& notices)
                           REQUIRES(mutex_) {
                               for (display_t& entry : displays) {
                                   if (entry.id == display) {
                                       // SET_MODE is sent even when the spec matches the current
                                       // mode; a width change also moves the displays to the
                                       // right, which reconfigure flags.
                                       choose_mode(entry, spec);
                                       add_notice_flags(notices, display, DISPLAY_SET_MODE);
                                       return true;
                                   }
                               }
                               return false;
                           });
}

// Sleep is set directly with no notice; an asleep display drops out of active_displays but keeps
// its bounds and its place in the layout.
bool HeadlessDisplayService::set_asleep(display_id_t display, bool asleep) {
    Pivrel::MutexLock lock(mutex_);
    for (display_t& entry : displays_) {
        if (entry.id == display) {
            entry.asleep = asleep;
            return true;
        }
    }
    return false;
}

void HeadlessDisplayService::notify(display_id_t display, uint32_t flags) {
    // Delivers one notice of any flags without touching the displays or taking the order lock
    // here.
    callbacks_.deliver({notice_t(display, flags)});
}

void HeadlessDisplayService::set_list_failure(bool failing) {
    Pivrel::MutexLock lock(mutex_);
    list_failure_ = failing;
}

unsigned int HeadlessDisplayService::wake_count() const {
    Pivrel::MutexLock lock(mutex_);
    return wake_count_;
}

unsigned int HeadlessDisplayService::callback_count() const { return callbacks_.count(); }

}  // namespace Platform
