/*
 * Holds a set of computing preferences, reads it from XML and writes it back. A parse starts from
 * the defaults, then parse_override walks the tags and hands each preference to a table whose rows
 * name the element, the member it fills, its mask flag and any rule for the value. Weekday windows
 * are nested elements and go through parse_day instead. The mask records which fields the input
 * gave, so that write_subset can later print just those, while write prints without a mask.
 * Percentages for memory are held as fractions and multiplied back by 100 on output.
 */
#include "records/global_prefs.h"

#include <cstdio>
#include <cstring>

#include "fs/file_ops.h"
#include "records/attr_scan.h"
#include "records/text_field.h"
#include "runtime/sys/sys_utils.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

void PREFS_GIVEN_MASK::clear() {
    for (bool& g : given) g = false;
}

// The one exception is cleared after the loop, since the loop sets every flag. A write_subset with
// this mask prints network_wifi_only, whose flag no parse sets, but no suspend_cpu_usage.
void PREFS_GIVEN_MASK::set_all() {
    for (bool& g : given) g = true;
    given[PF_SUSPEND_CPU_USAGE] = false;
}

// False for a fresh or cleared mask, which is what makes write_subset print nothing.
bool PREFS_GIVEN_MASK::any() const {
    for (bool g : given) {
        if (g) return true;
    }
    return false;
}

// Looks at the listed flags alone, so a mask with only PF_MAX_CPUS set gives true from any() and
// false here.
bool PREFS_GIVEN_MASK::any_simple() const {
    static const PREFS_FIELD simple[] = {
        PF_CPU_USAGE_LIMIT,    PF_DISK_MAX_USED_GB, PF_END_HOUR,
        PF_IDLE_TIME_TO_RUN,   PF_NET_END_HOUR,     PF_NET_START_HOUR,
        PF_RUN_IF_USER_ACTIVE, PF_RUN_ON_BATTERIES, PF_START_HOUR,
    };
    for (PREFS_FIELD f : simple) {
        if (given[f]) return true;
    }
    return false;
}

// override_file_present gets its value here because init() does not touch it; a later init() or
// parse on the same object therefore keeps whatever it holds.
GLOBAL_PREFS::GLOBAL_PREFS() : cpu_hours(), net_hours(), override_file_present(false) {
    init();
}

void GLOBAL_PREFS::init() {
    defaults();
    mod_time = 0;
    // Writing the first byte is enough to make the text empty; the bytes after it are left as they
    // were.
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

// Both parse and a matching venue start from these values, so a number missing from the input ends
// up with the value given here. The flags named in reset_flags are overwritten right after in both
// cases.
void GLOBAL_PREFS::defaults() {
    battery_charge_min_pct = 95;
    confirm_before_connecting = true;
    cpu_scheduling_period_minutes = 60;
    cpu_hours.clear();
    cpu_usage_limit = 100;
    daily_xfer_limit_mb = 0;
    daily_xfer_period_days = 0;
    disk_interval = 60;
    disk_max_used_gb = 1000;
    disk_max_used_pct = 90;
    disk_min_free_gb = 0.1;
    dont_verify_images = false;
    hangup_if_dialed = false;
    idle_time_to_run = 3;
    leave_apps_in_memory = false;
    max_bytes_sec_down = 0;
    max_bytes_sec_up = 0;
    // Zero also makes write leave the max_cpus element out.
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
    // Fractions, not percentages: 0.5 here is written as 50 in ram_max_used_busy_pct.
    ram_max_used_busy_fraction = 0.5;
    ram_max_used_idle_fraction = 0.9;
    run_gpu_if_user_active = false;
    run_if_user_active = true;
    run_on_batteries = true;
    suspend_cpu_usage = 25;
    suspend_if_no_recent_input = 0;
    vm_max_used_fraction = 0.75;
    work_buf_additional_days = 0.5;
    work_buf_min_days = 0.1;
}

// Has to run after defaults(), which sets several of these flags the other way: run_on_batteries
// is true there and false here. An element missing from parsed input thus means false, even where
// the default is true. run_gpu_if_user_active is not touched, as defaults() has already made it
// false.
void GLOBAL_PREFS::reset_flags() {
    run_on_batteries = false;
    run_if_user_active = false;
    leave_apps_in_memory = false;
    confirm_before_connecting = false;
    hangup_if_dialed = false;
    dont_verify_images = false;
    network_wifi_only = true;
}

int GLOBAL_PREFS::parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                        PREFS_GIVEN_MASK& mask) {
    // The order matters: init() calls defaults(), which would undo reset_flags() if it came
    // second.
    init();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

// Clamps instead of refusing: -2 is stored as 0 and the field still counts as given.
double non_negative(double x) {
    return x < 0 ? 0 : x;
}

// A percentage given for a fraction; 0 means no limit, that is 100.
double busy_fraction(double pct) {
    // Only an exact 0 is replaced: 0 gives 1.0 and 80 gives 0.8.
    return (pct == 0 ? 100 : pct) / 100;
}

// Unlike busy_fraction, 0 stays 0 here; 75 gives 0.75.
double percent_as_fraction(double pct) {
    return pct / 100;
}

// Both ends are kept as they are: 150 becomes 100, -5 becomes 0, and 100 stays 100.
double clamped_percent(double pct) {
    return pct < 0 ? 0 : pct > 100 ? 100 : pct;
}

// A period too short to mean anything is the default hour.
double scheduling_period(double minutes) {
    // Zero and negative values fall under the bound too and become 60, while 0.5 is kept.
    return minutes < 0.0001 ? 60 : minutes;
}

// A modification time in the future is taken as now.
double not_after_now(double t) {
    // The clock is read once, so the value compared and the value returned are the same.
    double now = wall_clock_time();
    return t > now ? now : t;
}

// Used as a range test, not a clamp: 0 and 150 are both ignored and leave the limit at its
// previous value, while 100 is accepted.
bool usage_limit_in_range(double pct) {
    return pct > 0 && pct <= 100;
}

// The refusing counterpart of non_negative: -1 leaves the member and its flag alone, where
// non_negative would store 0 and count the field as given.
bool not_below_zero(double x) {
    return x >= 0;
}

// How a preference element's value is read: a text, a number, a whole
// number, a flag ("<name/>" or a number), or the start or end hour of one
// of the two every-day windows.
enum PREFS_FORM { PREFS_TEXT, PREFS_DOUBLE, PREFS_INT, PREFS_BOOL, PREFS_HOUR };

// No flag of the mask records the element.
constexpr PREFS_FIELD NOT_IN_MASK = PREFS_FIELD_COUNT;

// One preference element and the member it fills. The reader tries the rows
// in order and dispatches on nothing else, so this table is the list of
// what it knows ("day_prefs" aside, a nested element). Exactly one member
// pointer is set, the one of the form (for an hour, the window and its end).
struct PREFS_ROW {
    const char* name;
    PREFS_FORM form;
    // The array size is part of the type, so only a 256-byte text member can be named in a row,
    // and sizeof on it gives the full capacity.
    char (GLOBAL_PREFS::*text)[256];
    double GLOBAL_PREFS::*number;
    int GLOBAL_PREFS::*integer;
    bool GLOBAL_PREFS::*flag;
    HOUR_LIMITS GLOBAL_PREFS::*hours;
    // Used together with hours: the first picks the CPU or network limits, this one picks the
    // start or end inside their every_day span.
    double HOUR_SPAN::*hour;
    // Compare with NOT_IN_MASK before using it as an index, as that value lies one past the end of
    // the mask's array.
    PREFS_FIELD given;
    // For numbers: what the value read becomes (null: as read), and the
    // values taken at all (null: any). One outside them is read and
    // ignored: member and flag stay.
    double (*rule)(double);
    // Tested on the value as read, before rule is applied.
    bool (*in_range)(double);
};

// The braces fill PREFS_ROW by position, here and in the other row builders, so a change to the
// order of its members has to be made in each of them.
constexpr PREFS_ROW text_row(const char* name, char (GLOBAL_PREFS::*member)[256]) {
    return {name,    PREFS_TEXT, member,      nullptr, nullptr, nullptr,
            nullptr, nullptr,    NOT_IN_MASK, nullptr, nullptr};
}
constexpr PREFS_ROW number_row(const char* name, double GLOBAL_PREFS::*member, PREFS_FIELD given,
                               double (*rule)(double) = nullptr,
                               bool (*in_range)(double) = nullptr) {
    return {name,    PREFS_DOUBLE, nullptr, member, nullptr, nullptr,
            nullptr, nullptr,      given,   rule,   in_range};
}
// The rule and range test work on double for whole numbers as well, so both number forms can share
// the same functions; the result is cast back to int when stored.
constexpr PREFS_ROW integer_row(const char* name, int GLOBAL_PREFS::*member, PREFS_FIELD given,
                                double (*rule)(double) = nullptr,
                                bool (*in_range)(double) = nullptr) {
    return {name,    PREFS_INT, nullptr, nullptr, member,  nullptr,
            nullptr, nullptr,   given,   rule,    in_range};
}
constexpr PREFS_ROW flag_row(const char* name, bool GLOBAL_PREFS::*member, PREFS_FIELD given) {
    return {name,    PREFS_BOOL, nullptr, nullptr, nullptr, member,
            nullptr, nullptr,    given,   nullptr, nullptr};
}
// Takes two member pointers, which lets the four hour elements share one form: net_end_hour is
// net_hours combined with end_hour.
constexpr PREFS_ROW hour_row(const char* name, HOUR_LIMITS GLOBAL_PREFS::*hours,
                             double HOUR_SPAN::*hour, PREFS_FIELD given) {
    return {name,  PREFS_HOUR, nullptr, nullptr, nullptr, nullptr,
            hours, hour,       given,   nullptr, nullptr};
}

// A new preference needs more than a row here: write and write_subset list their elements by hand,
// and defaults() has to give the member a value. Some elements differ in name and unit from their
// member, as vm_max_used_pct does from vm_max_used_fraction; there the rule does the conversion
// that the writers reverse.
const PREFS_ROW PREFS_ROWS[] = {
    text_row("source_project", &GLOBAL_PREFS::source_project),
    text_row("source_scheduler", &GLOBAL_PREFS::source_scheduler),
    number_row("mod_time", &GLOBAL_PREFS::mod_time, NOT_IN_MASK, not_after_now),
    number_row("battery_charge_min_pct", &GLOBAL_PREFS::battery_charge_min_pct,
               PF_BATTERY_CHARGE_MIN_PCT),
    flag_row("run_on_batteries", &GLOBAL_PREFS::run_on_batteries, PF_RUN_ON_BATTERIES),
    flag_row("run_if_user_active", &GLOBAL_PREFS::run_if_user_active, PF_RUN_IF_USER_ACTIVE),
    flag_row("run_gpu_if_user_active", &GLOBAL_PREFS::run_gpu_if_user_active,
             PF_RUN_GPU_IF_USER_ACTIVE),
    number_row("idle_time_to_run", &GLOBAL_PREFS::idle_time_to_run, PF_IDLE_TIME_TO_RUN),
    number_row("suspend_if_no_recent_input", &GLOBAL_PREFS::suspend_if_no_recent_input,
               PF_SUSPEND_IF_NO_RECENT_INPUT),
    number_row("suspend_cpu_usage", &GLOBAL_PREFS::suspend_cpu_usage, PF_SUSPEND_CPU_USAGE),
    hour_row("start_hour", &GLOBAL_PREFS::cpu_hours, &HOUR_SPAN::start_hour, PF_START_HOUR),
    hour_row("end_hour", &GLOBAL_PREFS::cpu_hours, &HOUR_SPAN::end_hour, PF_END_HOUR),
    hour_row("net_start_hour", &GLOBAL_PREFS::net_hours, &HOUR_SPAN::start_hour, PF_NET_START_HOUR),
    hour_row("net_end_hour", &GLOBAL_PREFS::net_hours, &HOUR_SPAN::end_hour, PF_NET_END_HOUR),
    flag_row("leave_apps_in_memory", &GLOBAL_PREFS::leave_apps_in_memory, PF_LEAVE_APPS_IN_MEMORY),
    flag_row("confirm_before_connecting", &GLOBAL_PREFS::confirm_before_connecting,
             PF_CONFIRM_BEFORE_CONNECTING),
    flag_row("hangup_if_dialed", &GLOBAL_PREFS::hangup_if_dialed, PF_HANGUP_IF_DIALED),
    flag_row("dont_verify_images", &GLOBAL_PREFS::dont_verify_images, PF_DONT_VERIFY_IMAGES),
    number_row("work_buf_min_days", &GLOBAL_PREFS::work_buf_min_days, PF_WORK_BUF_MIN_DAYS,
               non_negative),
    number_row("work_buf_additional_days", &GLOBAL_PREFS::work_buf_additional_days,
               PF_WORK_BUF_ADDITIONAL_DAYS, non_negative),
    number_row("max_ncpus_pct", &GLOBAL_PREFS::max_ncpus_pct, PF_MAX_NCPUS_PCT, clamped_percent),
    integer_row("max_cpus", &GLOBAL_PREFS::max_cpus, PF_MAX_CPUS, non_negative),
    number_row("disk_interval", &GLOBAL_PREFS::disk_interval, PF_DISK_INTERVAL, non_negative),
    number_row("cpu_scheduling_period_minutes", &GLOBAL_PREFS::cpu_scheduling_period_minutes,
               PF_CPU_SCHEDULING_PERIOD_MINUTES, scheduling_period),
    number_row("disk_max_used_gb", &GLOBAL_PREFS::disk_max_used_gb, PF_DISK_MAX_USED_GB),
    number_row("disk_max_used_pct", &GLOBAL_PREFS::disk_max_used_pct, PF_DISK_MAX_USED_PCT),
    number_row("disk_min_free_gb", &GLOBAL_PREFS::disk_min_free_gb, PF_DISK_MIN_FREE_GB),
    number_row("vm_max_used_pct", &GLOBAL_PREFS::vm_max_used_fraction, PF_VM_MAX_USED_PCT,
               percent_as_fraction),
    number_row("ram_max_used_busy_pct", &GLOBAL_PREFS::ram_max_used_busy_fraction,
               PF_RAM_MAX_USED_BUSY_PCT, busy_fraction),
    number_row("ram_max_used_idle_pct", &GLOBAL_PREFS::ram_max_used_idle_fraction,
               PF_RAM_MAX_USED_IDLE_PCT, busy_fraction),
    number_row("max_bytes_sec_up", &GLOBAL_PREFS::max_bytes_sec_up, PF_MAX_BYTES_SEC_UP,
               non_negative),
    number_row("max_bytes_sec_down", &GLOBAL_PREFS::max_bytes_sec_down, PF_MAX_BYTES_SEC_DOWN,
               non_negative),
    number_row("cpu_usage_limit", &GLOBAL_PREFS::cpu_usage_limit, PF_CPU_USAGE_LIMIT, nullptr,
               usage_limit_in_range),
    number_row("daily_xfer_limit_mb", &GLOBAL_PREFS::daily_xfer_limit_mb, PF_DAILY_XFER_LIMIT_MB,
               nullptr, not_below_zero),
    integer_row("daily_xfer_period_days", &GLOBAL_PREFS::daily_xfer_period_days,
                PF_DAILY_XFER_PERIOD_DAYS, nullptr, not_below_zero),
    // PF_NETWORK_WIFI_ONLY is never set by a parse.
    flag_row("network_wifi_only", &GLOBAL_PREFS::network_wifi_only, NOT_IN_MASK),
    flag_row("host_specific", &GLOBAL_PREFS::host_specific, NOT_IN_MASK),
};

// Row's number from the current element into out, its rule applied. False
// when the element is not row's or did not read (taken false), or when its
// value is out of range (taken true: the element is used up).
bool read_number(XML_PARSER& xp, const PREFS_ROW& row, double& out, bool& taken) {
    double v;
    if (row.form == PREFS_INT) {
        int n;
        taken = xp.read_int(row.name, n);
        v = n;
    } else {
        taken = xp.read_double(row.name, v);
    }
    // The range test comes first and sees the raw value. With cpu_usage_limit at 150, taken is
    // true but the result is false, so the caller stores nothing and yet treats the element as
    // consumed.
    if (!taken || (row.in_range && !row.in_range(v))) return false;
    out = row.rule ? row.rule(v) : v;
    return true;
}

// Takes the element in xp.last_item when it is row's: true, with the member
// and its flag set unless the value was out of range.
bool read_row(XML_PARSER& xp, const PREFS_ROW& row, GLOBAL_PREFS& p, PREFS_GIVEN_MASK& mask) {
    double v = 0;
    bool taken = false;
    switch (row.form) {
        case PREFS_TEXT:
            // A text too long is taken and refused: the member stays.
            return read_text_field(xp, row.name, p.*row.text, sizeof(p.*row.text)) != TEXT_NOT_THIS;
        // Flags and hours are read straight into the member, with no rule or range test in
        // between.
        case PREFS_BOOL:
            if (!xp.read_bool(row.name, p.*row.flag)) return false;
            break;
        case PREFS_HOUR:
            if (!xp.read_double(row.name, (p.*row.hours).every_day.*row.hour)) return false;
            break;
        case PREFS_DOUBLE:
            // Passing taken on keeps two cases apart: false lets parse_field try the next row,
            // while true ends the search for an out-of-range value without reaching the mask
            // update below.
            if (!read_number(xp, row, v, taken)) return taken;
            p.*row.number = v;
            break;
        case PREFS_INT:
            if (!read_number(xp, row, v, taken)) return taken;
            // The value came from an int and a double holds any 32-bit int exactly, so the cast
            // back loses nothing.
            p.*row.integer = static_cast<int>(v);
            break;
    }
    // Reached only after a value was stored. mod_time, network_wifi_only and host_specific skip
    // the update, having no flag to set.
    if (row.given != NOT_IN_MASK) mask.given[row.given] = true;
    return true;
}

// Reads one preference element if the current tag is one, applying the
// field's rule. False when the tag is no preference (or its value did not
// read), so the caller skips it.
bool parse_field(XML_PARSER& xp, GLOBAL_PREFS& p, PREFS_GIVEN_MASK& mask) {
    // Checked ahead of the table because this element has children, which parse_day reads up to
    // the closing tag. No mask flag records it.
    if (!strcmp(xp.last_item, "day_prefs")) {
        // A broken day is dropped; the preferences around it still count.
        (void)p.parse_day(xp);
        // True even for a refused day: parse_day has already moved the parser on, so the caller
        // must not try to skip the element again.
        return true;
    }
    for (const PREFS_ROW& row : PREFS_ROWS) {
        if (read_row(xp, row, p, mask)) return true;
    }
    return false;
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 PREFS_GIVEN_MASK& mask) {
    // The strcmp against the venue name below needs a real string, so null is replaced first.
    if (!host_venue) host_venue = "";
    found_venue = false;
    // Only the mask and found_venue are reset. The members keep their values, which is what lets
    // this call layer a second document over an earlier one.
    mask.clear();
    bool in_venue = false, in_matching_venue = false;
    char attrs[256];
    while (!next_tag_with_attributes(xp, attrs, sizeof attrs)) {
        if (!xp.last_is_tag) continue;
        char tag[256];
        // A copy of its own, because the name is still needed for skip_element after parse_field
        // has used the parser.
        bounded_copy(tag, xp.last_item, sizeof tag);
        if (!strcmp(tag, "global_preferences")) continue;
        // A declaration is no element: skipping it would swallow the document.
        if (tag[0] == '?') continue;
        // Tested before the venue state, so this closing tag ends the parse even inside a venue
        // that was not closed.
        if (!strcmp(tag, "/global_preferences")) return 0;
        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                // The host's own venue is all that counts: stop reading there.
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            // Drops the tags of a foreign venue one at a time. For host venue "home", everything
            // inside a venue named "work" passes through here until its closing tag, after which
            // general preferences are read again.
            if (!in_matching_venue) continue;
        } else if (strstr(tag, "venue")) {
            char name[256];
            line_attribute(attrs, "name", name, sizeof name);
            in_venue = true;
            if (!strcmp(name, host_venue)) {
                // Values given before the venue are dropped for the venue's own.
                defaults();
                // Must follow defaults(), as in parse. Neither call touches mod_time or the source
                // texts, so those read before the venue survive, while day windows read before it
                // are cleared.
                reset_flags();
                mask.clear();
                found_venue = true;
                in_matching_venue = true;
            }
            continue;
        }
        // Reached for elements outside any venue and for those inside the host's own.
        if (parse_field(xp, *this, mask)) continue;
        xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
    // The tags ran out before the closing tag, or before the end of the host's venue; found_venue
    // may already be true.
    return RC_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    // Stays -1 when no day_of_week is read, so the range check at the end refuses the element.
    int day = -1;
    bool cpu_given = false, net_given = false;
    // Values wait in locals until the closing tag, so the children may come in any order and input
    // that breaks off stores nothing. A bound that is not given counts as 0: a start_hour of 9
    // alone yields a window from 9 to 0.
    double start = 0, end = 0, net_start = 0, net_end = 0;
    for (;;) {
        if (xp.next_tag()) return RC_XML_PARSE;
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/day_prefs")) break;
        if (xp.read_int("day_of_week", day)) continue;
        // Either bound is enough to mark the CPU window as given; the network window below is
        // tracked separately.
        if (xp.read_double("start_hour", start) || xp.read_double("end_hour", end)) {
            cpu_given = true;
            continue;
        }
        if (xp.read_double("net_start_hour", net_start) ||
            xp.read_double("net_end_hour", net_end)) {
            net_given = true;
            continue;
        }
        char tag[256];
        bounded_copy(tag, xp.last_item, sizeof tag);
        xp.skip_element(tag, true, "GLOBAL_PREFS::parse_day");
    }
    // Checked only after the closing tag was read, so a refused day still leaves the parser past
    // its element and the caller can carry on.
    if (day < 0 || day > 6) return RC_XML_PARSE;
    // Each window is stored only if one of its bounds was given. A day with just net_start_hour
    // and net_end_hour leaves the CPU window of that day as it was.
    if (cpu_given) cpu_hours.set_day(day, start, end);
    if (net_given) net_hours.set_day(day, net_start, net_end);
    return 0;
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = dravo_fopen(path, "r");
    // found_venue is not set on this path, so callers should look at it only after checking the
    // result.
    if (!f) return RC_FOPEN;
    TEXT_STREAM in;
    in.attach_file(f);
    XML_PARSER xp(&in);
    // Dropped on return; a caller who needs to know which fields were given has to use parse
    // directly.
    PREFS_GIVEN_MASK mask;
    // The result is held in rc so that the file is closed after a failed parse too.
    int rc = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return rc;
}

int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
    // The arguments must follow the order of the elements in the format string, and a new element
    // needs both. Seventeen significant digits are enough to read a double back unchanged, which
    // is why 0.1 appears as 0.10000000000000001. Flags are printed as 1 or 0, and the project text
    // is escaped because it may hold characters that XML reserves.
    out.printf(
        "<global_preferences>\n"
        "   <source_project>%s</source_project>\n"
        "   <mod_time>%.17g</mod_time>\n"
        "   <battery_charge_min_pct>%.17g</battery_charge_min_pct>\n"
        "   <run_on_batteries>%d</run_on_batteries>\n"
        "   <run_if_user_active>%d</run_if_user_active>\n"
        "   <run_gpu_if_user_active>%d</run_gpu_if_user_active>\n"
        "   <suspend_if_no_recent_input>%.17g</suspend_if_no_recent_input>\n"
        "   <suspend_cpu_usage>%.17g</suspend_cpu_usage>\n"
        "   <start_hour>%.17g</start_hour>\n"
        "   <end_hour>%.17g</end_hour>\n"
        "   <net_start_hour>%.17g</net_start_hour>\n"
        "   <net_end_hour>%.17g</net_end_hour>\n"
        "   <leave_apps_in_memory>%d</leave_apps_in_memory>\n"
        "   <confirm_before_connecting>%d</confirm_before_connecting>\n"
        "   <hangup_if_dialed>%d</hangup_if_dialed>\n"
        "   <dont_verify_images>%d</dont_verify_images>\n"
        "   <work_buf_min_days>%.17g</work_buf_min_days>\n"
        "   <work_buf_additional_days>%.17g</work_buf_additional_days>\n"
        "   <max_ncpus_pct>%.17g</max_ncpus_pct>\n"
        "   <cpu_scheduling_period_minutes>%.17g</cpu_scheduling_period_minutes>\n"
        "   <disk_interval>%.17g</disk_interval>\n"
        "   <disk_max_used_gb>%.17g</disk_max_used_gb>\n"
        "   <disk_max_used_pct>%.17g</disk_max_used_pct>\n"
        "   <disk_min_free_gb>%.17g</disk_min_free_gb>\n"
        "   <vm_max_used_pct>%.17g</vm_max_used_pct>\n"
        "   <ram_max_used_busy_pct>%.17g</ram_max_used_busy_pct>\n"
        "   <ram_max_used_idle_pct>%.17g</ram_max_used_idle_pct>\n"
        "   <idle_time_to_run>%.17g</idle_time_to_run>\n"
        "   <max_bytes_sec_up>%.17g</max_bytes_sec_up>\n"
        "   <max_bytes_sec_down>%.17g</max_bytes_sec_down>\n"
        "   <cpu_usage_limit>%.17g</cpu_usage_limit>\n"
        "   <daily_xfer_limit_mb>%.17g</daily_xfer_limit_mb>\n"
        "   <daily_xfer_period_days>%d</daily_xfer_period_days>\n"
        "   <override_file_present>%d</override_file_present>\n"
        "   <network_wifi_only>%d</network_wifi_only>\n",
        escaped_field(source_project).c_str(), mod_time, battery_charge_min_pct,
        run_on_batteries ? 1 : 0, run_if_user_active ? 1 : 0, run_gpu_if_user_active ? 1 : 0,
        suspend_if_no_recent_input, suspend_cpu_usage, cpu_hours.every_day.start_hour,
        cpu_hours.every_day.end_hour, net_hours.every_day.start_hour, net_hours.every_day.end_hour,
        leave_apps_in_memory ? 1 : 0, confirm_before_connecting ? 1 : 0, hangup_if_dialed ? 1 : 0,
        dont_verify_images ? 1 : 0, work_buf_min_days, work_buf_additional_days, max_ncpus_pct,
        cpu_scheduling_period_minutes, disk_interval, disk_max_used_gb, disk_max_used_pct,
        disk_min_free_gb, vm_max_used_fraction * 100, ram_max_used_busy_fraction * 100,
        ram_max_used_idle_fraction * 100, idle_time_to_run, max_bytes_sec_up, max_bytes_sec_down,
        cpu_usage_limit, daily_xfer_limit_mb, daily_xfer_period_days, override_file_present ? 1 : 0,
        network_wifi_only ? 1 : 0);
    // Zero is left out, and a parse of the result arrives at 0 again through the defaults.
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// The weekday windows have no flag, so with an empty mask they are not written either, even if
// some are present.
int GLOBAL_PREFS::write_subset(TEXT_STREAM& out, const PREFS_GIVEN_MASK& mask) const {
    if (!mask.any()) return 0;
    const bool* given = mask.given;
    // The three helpers print an element only if its flag is set, and use the tag for both the
    // opening and the closing name.
    auto flag = [&](PREFS_FIELD f, const char* tag, bool v) {
        if (given[f]) out.printf("   <%s>%d</%s>\n", tag, v ? 1 : 0, tag);
    };
    auto number = [&](PREFS_FIELD f, const char* tag, double v) {
        if (given[f]) out.printf("   <%s>%.17g</%s>\n", tag, v, tag);
    };
    auto integer = [&](PREFS_FIELD f, const char* tag, int v) {
        if (given[f]) out.printf("   <%s>%d</%s>\n", tag, v, tag);
    };
    out.printf("<global_preferences>\n");
    flag(PF_RUN_ON_BATTERIES, "run_on_batteries", run_on_batteries);
    flag(PF_RUN_IF_USER_ACTIVE, "run_if_user_active", run_if_user_active);
    flag(PF_RUN_GPU_IF_USER_ACTIVE, "run_gpu_if_user_active", run_gpu_if_user_active);
    number(PF_IDLE_TIME_TO_RUN, "idle_time_to_run", idle_time_to_run);
    number(PF_SUSPEND_IF_NO_RECENT_INPUT, "suspend_if_no_recent_input", suspend_if_no_recent_input);
    number(PF_SUSPEND_CPU_USAGE, "suspend_cpu_usage", suspend_cpu_usage);
    number(PF_START_HOUR, "start_hour", cpu_hours.every_day.start_hour);
    number(PF_END_HOUR, "end_hour", cpu_hours.every_day.end_hour);
    number(PF_NET_START_HOUR, "net_start_hour", net_hours.every_day.start_hour);
    number(PF_NET_END_HOUR, "net_end_hour", net_hours.every_day.end_hour);
    flag(PF_LEAVE_APPS_IN_MEMORY, "leave_apps_in_memory", leave_apps_in_memory);
    number(PF_BATTERY_CHARGE_MIN_PCT, "battery_charge_min_pct", battery_charge_min_pct);
    flag(PF_CONFIRM_BEFORE_CONNECTING, "confirm_before_connecting", confirm_before_connecting);
    flag(PF_HANGUP_IF_DIALED, "hangup_if_dialed", hangup_if_dialed);
    flag(PF_DONT_VERIFY_IMAGES, "dont_verify_images", dont_verify_images);
    number(PF_WORK_BUF_MIN_DAYS, "work_buf_min_days", work_buf_min_days);
    number(PF_WORK_BUF_ADDITIONAL_DAYS, "work_buf_additional_days", work_buf_additional_days);
    number(PF_MAX_NCPUS_PCT, "max_ncpus_pct", max_ncpus_pct);
    // Unlike write, this prints a max_cpus of 0 when its flag is set, so an explicit 0 is carried
    // over.
    integer(PF_MAX_CPUS, "max_cpus", max_cpus);
    number(PF_CPU_SCHEDULING_PERIOD_MINUTES, "cpu_scheduling_period_minutes",
           cpu_scheduling_period_minutes);
    number(PF_DISK_INTERVAL, "disk_interval", disk_interval);
    number(PF_DISK_MAX_USED_GB, "disk_max_used_gb", disk_max_used_gb);
    number(PF_DISK_MAX_USED_PCT, "disk_max_used_pct", disk_max_used_pct);
    number(PF_DISK_MIN_FREE_GB, "disk_min_free_gb", disk_min_free_gb);
    // The flag is named for the percentage but the member is a fraction: 0.75 is printed as 75, as
    // the reader's rule expects.
    number(PF_VM_MAX_USED_PCT, "vm_max_used_pct", vm_max_used_fraction * 100);
    number(PF_RAM_MAX_USED_BUSY_PCT, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    number(PF_RAM_MAX_USED_IDLE_PCT, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    number(PF_MAX_BYTES_SEC_UP, "max_bytes_sec_up", max_bytes_sec_up);
    number(PF_MAX_BYTES_SEC_DOWN, "max_bytes_sec_down", max_bytes_sec_down);
    number(PF_CPU_USAGE_LIMIT, "cpu_usage_limit", cpu_usage_limit);
    number(PF_DAILY_XFER_LIMIT_MB, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    integer(PF_DAILY_XFER_PERIOD_DAYS, "daily_xfer_period_days", daily_xfer_period_days);
    flag(PF_NETWORK_WIFI_ONLY, "network_wifi_only", network_wifi_only);
    // Not governed by the mask: as soon as one field is given, all weekday windows present are
    // written too.
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

// The array index is the day number, 0 to 6, the same range parse_day accepts.
void GLOBAL_PREFS::write_day_prefs(TEXT_STREAM& out) const {
    for (int day = 0; day < 7; day++) {
        const HOUR_SPAN& cpu = cpu_hours.days[day];
        const HOUR_SPAN& net = net_hours.days[day];
        // A day without a window of its own gets no element, so reading the output back does not
        // create one.
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
        // Each window is printed only if present, since parse_day would take printed bounds as a
        // window given for that day.
        if (cpu.present) {
            out.printf("      <start_hour>%.17g</start_hour>\n      <end_hour>%.17g</end_hour>\n",
                       cpu.start_hour, cpu.end_hour);
        }
        if (net.present) {
            out.printf(
                "      <net_start_hour>%.17g</net_start_hour>\n"
                "      <net_end_hour>%.17g</net_end_hour>\n",
                net.start_hour, net.end_hour);
        }
        out.printf("   </day_prefs>\n");
    }
}
