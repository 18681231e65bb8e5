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

void PREFS_GIVEN_MASK::set_all() {
    for (bool& g : given) g = true;
    given[PF_SUSPEND_CPU_USAGE] = false;
}

bool PREFS_GIVEN_MASK::any() const {
    for (bool g : given) {
        if (g) return true;
    }
    return false;
}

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

GLOBAL_PREFS::GLOBAL_PREFS() : cpu_hours(), net_hours(), override_file_present(false) {
    init();
}

void GLOBAL_PREFS::init() {
    defaults();
    mod_time = 0;
    source_project[0] = 0;
    source_scheduler[0] = 0;
    host_specific = false;
}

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
    max_cpus = 0;
    max_ncpus_pct = 0;
    net_hours.clear();
    network_wifi_only = false;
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
    init();
    reset_flags();
    return parse_override(xp, host_venue, found_venue, mask);
}

namespace {

double non_negative(double x) {
    return x < 0 ? 0 : x;
}

// A percentage given for a fraction; 0 means no limit, that is 100.
double busy_fraction(double pct) {
    return (pct == 0 ? 100 : pct) / 100;
}

// Reads one preference element if the current tag is one, applying the
// field's rule. False when the tag is no preference (or its value did not
// read), so the caller skips it.
bool parse_field(XML_PARSER& xp, GLOBAL_PREFS& p, PREFS_GIVEN_MASK& mask) {
    bool* given = mask.given;
    double d;
    int n;
    bool b;
    if (read_text_field(xp, "source_project", p.source_project, sizeof p.source_project)) {
        return true;
    }
    if (read_text_field(xp, "source_scheduler", p.source_scheduler, sizeof p.source_scheduler)) {
        return true;
    }
    if (xp.read_double("mod_time", d)) {
        double now = wall_clock_time();
        p.mod_time = d > now ? now : d;
        return true;
    }
    if (xp.read_double("battery_charge_min_pct", p.battery_charge_min_pct)) {
        return given[PF_BATTERY_CHARGE_MIN_PCT] = true;
    }
    if (xp.read_bool("run_on_batteries", p.run_on_batteries)) {
        return given[PF_RUN_ON_BATTERIES] = true;
    }
    if (xp.read_bool("run_if_user_active", p.run_if_user_active)) {
        return given[PF_RUN_IF_USER_ACTIVE] = true;
    }
    if (xp.read_bool("run_gpu_if_user_active", p.run_gpu_if_user_active)) {
        return given[PF_RUN_GPU_IF_USER_ACTIVE] = true;
    }
    if (xp.read_double("idle_time_to_run", p.idle_time_to_run)) {
        return given[PF_IDLE_TIME_TO_RUN] = true;
    }
    if (xp.read_double("suspend_if_no_recent_input", p.suspend_if_no_recent_input)) {
        return given[PF_SUSPEND_IF_NO_RECENT_INPUT] = true;
    }
    if (xp.read_double("suspend_cpu_usage", p.suspend_cpu_usage)) {
        return given[PF_SUSPEND_CPU_USAGE] = true;
    }
    if (xp.read_double("start_hour", p.cpu_hours.every_day.start_hour)) {
        return given[PF_START_HOUR] = true;
    }
    if (xp.read_double("end_hour", p.cpu_hours.every_day.end_hour)) {
        return given[PF_END_HOUR] = true;
    }
    if (xp.read_double("net_start_hour", p.net_hours.every_day.start_hour)) {
        return given[PF_NET_START_HOUR] = true;
    }
    if (xp.read_double("net_end_hour", p.net_hours.every_day.end_hour)) {
        return given[PF_NET_END_HOUR] = true;
    }
    if (!strcmp(xp.last_item, "day_prefs")) {
        // A broken day is dropped; the preferences around it still count.
        (void)p.parse_day(xp);
        return true;
    }
    if (xp.read_bool("leave_apps_in_memory", p.leave_apps_in_memory)) {
        return given[PF_LEAVE_APPS_IN_MEMORY] = true;
    }
    if (xp.read_bool("confirm_before_connecting", p.confirm_before_connecting)) {
        return given[PF_CONFIRM_BEFORE_CONNECTING] = true;
    }
    if (xp.read_bool("hangup_if_dialed", p.hangup_if_dialed)) {
        return given[PF_HANGUP_IF_DIALED] = true;
    }
    if (xp.read_bool("dont_verify_images", p.dont_verify_images)) {
        return given[PF_DONT_VERIFY_IMAGES] = true;
    }
    if (xp.read_double("work_buf_min_days", d)) {
        p.work_buf_min_days = non_negative(d);
        return given[PF_WORK_BUF_MIN_DAYS] = true;
    }
    if (xp.read_double("work_buf_additional_days", d)) {
        p.work_buf_additional_days = non_negative(d);
        return given[PF_WORK_BUF_ADDITIONAL_DAYS] = true;
    }
    if (xp.read_double("max_ncpus_pct", d)) {
        p.max_ncpus_pct = d < 0 ? 0 : d > 100 ? 100 : d;
        return given[PF_MAX_NCPUS_PCT] = true;
    }
    if (xp.read_int("max_cpus", n)) {
        p.max_cpus = n < 0 ? 0 : n;
        return given[PF_MAX_CPUS] = true;
    }
    if (xp.read_double("disk_interval", d)) {
        p.disk_interval = non_negative(d);
        return given[PF_DISK_INTERVAL] = true;
    }
    if (xp.read_double("cpu_scheduling_period_minutes", d)) {
        p.cpu_scheduling_period_minutes = d < 0.0001 ? 60 : d;
        return given[PF_CPU_SCHEDULING_PERIOD_MINUTES] = true;
    }
    if (xp.read_double("disk_max_used_gb", p.disk_max_used_gb)) {
        return given[PF_DISK_MAX_USED_GB] = true;
    }
    if (xp.read_double("disk_max_used_pct", p.disk_max_used_pct)) {
        return given[PF_DISK_MAX_USED_PCT] = true;
    }
    if (xp.read_double("disk_min_free_gb", p.disk_min_free_gb)) {
        return given[PF_DISK_MIN_FREE_GB] = true;
    }
    if (xp.read_double("vm_max_used_pct", d)) {
        p.vm_max_used_fraction = d / 100;
        return given[PF_VM_MAX_USED_PCT] = true;
    }
    if (xp.read_double("ram_max_used_busy_pct", d)) {
        p.ram_max_used_busy_fraction = busy_fraction(d);
        return given[PF_RAM_MAX_USED_BUSY_PCT] = true;
    }
    if (xp.read_double("ram_max_used_idle_pct", d)) {
        p.ram_max_used_idle_fraction = busy_fraction(d);
        return given[PF_RAM_MAX_USED_IDLE_PCT] = true;
    }
    if (xp.read_double("max_bytes_sec_up", d)) {
        p.max_bytes_sec_up = non_negative(d);
        return given[PF_MAX_BYTES_SEC_UP] = true;
    }
    if (xp.read_double("max_bytes_sec_down", d)) {
        p.max_bytes_sec_down = non_negative(d);
        return given[PF_MAX_BYTES_SEC_DOWN] = true;
    }
    // The three below are ignored out of range: field and flag stay.
    if (xp.read_double("cpu_usage_limit", d)) {
        if (d > 0 && d <= 100) {
            p.cpu_usage_limit = d;
            given[PF_CPU_USAGE_LIMIT] = true;
        }
        return true;
    }
    if (xp.read_double("daily_xfer_limit_mb", d)) {
        if (d >= 0) {
            p.daily_xfer_limit_mb = d;
            given[PF_DAILY_XFER_LIMIT_MB] = true;
        }
        return true;
    }
    if (xp.read_int("daily_xfer_period_days", n)) {
        if (n >= 0) {
            p.daily_xfer_period_days = n;
            given[PF_DAILY_XFER_PERIOD_DAYS] = true;
        }
        return true;
    }
    if (xp.read_bool("network_wifi_only", b)) {
        p.network_wifi_only = b;
        return true;
    }
    if (xp.read_bool("host_specific", p.host_specific)) return true;
    return false;
}

}  // namespace

int GLOBAL_PREFS::parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                 PREFS_GIVEN_MASK& mask) {
    if (!host_venue) host_venue = "";
    found_venue = false;
    mask.clear();
    bool in_venue = false, in_matching_venue = false;
    char attrs[256];
    while (!next_tag_with_attributes(xp, attrs, sizeof attrs)) {
        if (!xp.last_is_tag) continue;
        char tag[256];
        bounded_copy(tag, xp.last_item, sizeof tag);
        if (!strcmp(tag, "global_preferences")) continue;
        // A declaration is no element: skipping it would swallow the document.
        if (tag[0] == '?') continue;
        if (!strcmp(tag, "/global_preferences")) return 0;
        if (in_venue) {
            if (!strcmp(tag, "/venue")) {
                // The host's own venue is all that counts: stop reading there.
                if (in_matching_venue) return 0;
                in_venue = false;
                continue;
            }
            if (!in_matching_venue) continue;
        } else if (strstr(tag, "venue")) {
            char name[256];
            line_attribute(attrs, "name", name, sizeof name);
            in_venue = true;
            if (!strcmp(name, host_venue)) {
                // Values given before the venue are dropped for the venue's own.
                defaults();
                reset_flags();
                mask.clear();
                found_venue = true;
                in_matching_venue = true;
            }
            continue;
        }
        if (parse_field(xp, *this, mask)) continue;
        xp.skip_element(tag, false, "GLOBAL_PREFS::parse_override");
    }
    return RC_XML_PARSE;
}

int GLOBAL_PREFS::parse_day(XML_PARSER& xp) {
    int day = -1;
    bool cpu_given = false, net_given = false;
    double start = 0, end = 0, net_start = 0, net_end = 0;
    for (;;) {
        if (xp.next_tag()) return RC_XML_PARSE;
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/day_prefs")) break;
        if (xp.read_int("day_of_week", day)) continue;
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
    if (day < 0 || day > 6) return RC_XML_PARSE;
    if (cpu_given) cpu_hours.set_day(day, start, end);
    if (net_given) net_hours.set_day(day, net_start, net_end);
    return 0;
}

int GLOBAL_PREFS::parse_file(const char* path, const char* host_venue, bool& found_venue) {
    FILE* f = dravo_fopen(path, "r");
    if (!f) return RC_FOPEN;
    TEXT_STREAM in;
    in.attach_file(f);
    XML_PARSER xp(&in);
    PREFS_GIVEN_MASK mask;
    int rc = parse(xp, host_venue, found_venue, mask);
    fclose(f);
    return rc;
}

int GLOBAL_PREFS::write(TEXT_STREAM& out) const {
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
    if (max_cpus) out.printf("   <max_cpus>%d</max_cpus>\n", max_cpus);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

int GLOBAL_PREFS::write_subset(TEXT_STREAM& out, const PREFS_GIVEN_MASK& mask) const {
    if (!mask.any()) return 0;
    const bool* given = mask.given;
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
    integer(PF_MAX_CPUS, "max_cpus", max_cpus);
    number(PF_CPU_SCHEDULING_PERIOD_MINUTES, "cpu_scheduling_period_minutes",
           cpu_scheduling_period_minutes);
    number(PF_DISK_INTERVAL, "disk_interval", disk_interval);
    number(PF_DISK_MAX_USED_GB, "disk_max_used_gb", disk_max_used_gb);
    number(PF_DISK_MAX_USED_PCT, "disk_max_used_pct", disk_max_used_pct);
    number(PF_DISK_MIN_FREE_GB, "disk_min_free_gb", disk_min_free_gb);
    number(PF_VM_MAX_USED_PCT, "vm_max_used_pct", vm_max_used_fraction * 100);
    number(PF_RAM_MAX_USED_BUSY_PCT, "ram_max_used_busy_pct", ram_max_used_busy_fraction * 100);
    number(PF_RAM_MAX_USED_IDLE_PCT, "ram_max_used_idle_pct", ram_max_used_idle_fraction * 100);
    number(PF_MAX_BYTES_SEC_UP, "max_bytes_sec_up", max_bytes_sec_up);
    number(PF_MAX_BYTES_SEC_DOWN, "max_bytes_sec_down", max_bytes_sec_down);
    number(PF_CPU_USAGE_LIMIT, "cpu_usage_limit", cpu_usage_limit);
    number(PF_DAILY_XFER_LIMIT_MB, "daily_xfer_limit_mb", daily_xfer_limit_mb);
    integer(PF_DAILY_XFER_PERIOD_DAYS, "daily_xfer_period_days", daily_xfer_period_days);
    flag(PF_NETWORK_WIFI_ONLY, "network_wifi_only", network_wifi_only);
    write_day_prefs(out);
    out.printf("</global_preferences>\n");
    return 0;
}

void GLOBAL_PREFS::write_day_prefs(TEXT_STREAM& out) const {
    for (int day = 0; day < 7; day++) {
        const HOUR_SPAN& cpu = cpu_hours.days[day];
        const HOUR_SPAN& net = net_hours.days[day];
        if (!cpu.present && !net.present) continue;
        out.printf("   <day_prefs>\n      <day_of_week>%d</day_of_week>\n", day);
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
