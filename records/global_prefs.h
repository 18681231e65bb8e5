// GLOBAL_PREFS: the user's global computing preferences as the client hands
// them to an application ("global_preferences"): when and how hard to
// compute, time-of-day windows, disk, memory, network and work-buffer
// limits. A parse fills PREFS_GIVEN_MASK with the fields it was given and
// can pick the values of one named venue. Values outside a field's range are
// clamped or ignored, never reported. A plain value.
#pragma once

#include "records/hour_limits.h"

class XML_PARSER;
class TEXT_STREAM;

// Indexes into PREFS_GIVEN_MASK::given, one per field a parse can give.
enum PREFS_FIELD : int {
    PF_BATTERY_CHARGE_MIN_PCT,
    PF_CONFIRM_BEFORE_CONNECTING,
    PF_CPU_SCHEDULING_PERIOD_MINUTES,
    PF_CPU_USAGE_LIMIT,
    PF_DAILY_XFER_LIMIT_MB,
    PF_DAILY_XFER_PERIOD_DAYS,
    PF_DISK_INTERVAL,
    PF_DISK_MAX_USED_GB,
    PF_DISK_MAX_USED_PCT,
    PF_DISK_MIN_FREE_GB,
    PF_DONT_VERIFY_IMAGES,
    PF_END_HOUR,
    PF_HANGUP_IF_DIALED,
    PF_IDLE_TIME_TO_RUN,
    PF_LEAVE_APPS_IN_MEMORY,
    PF_MAX_BYTES_SEC_DOWN,
    PF_MAX_BYTES_SEC_UP,
    PF_MAX_CPUS,
    PF_MAX_NCPUS_PCT,
    PF_NET_END_HOUR,
    PF_NET_START_HOUR,
    PF_NETWORK_WIFI_ONLY,  // exists, but no parse sets it
    PF_RAM_MAX_USED_BUSY_PCT,
    PF_RAM_MAX_USED_IDLE_PCT,
    PF_RUN_IF_USER_ACTIVE,
    PF_RUN_GPU_IF_USER_ACTIVE,
    PF_RUN_ON_BATTERIES,
    PF_START_HOUR,
    PF_SUSPEND_CPU_USAGE,
    PF_SUSPEND_IF_NO_RECENT_INPUT,
    PF_VM_MAX_USED_PCT,
    PF_WORK_BUF_ADDITIONAL_DAYS,
    PF_WORK_BUF_MIN_DAYS,
    PREFS_FIELD_COUNT
};

struct PREFS_GIVEN_MASK {
    bool given[PREFS_FIELD_COUNT] = {};

    void clear();
    // Every flag but PF_SUSPEND_CPU_USAGE.
    void set_all();
    bool any() const;
    // Any of the fields a simple preferences view shows.
    bool any_simple() const;
};

struct GLOBAL_PREFS {
    double mod_time;
    double battery_charge_min_pct;
    bool confirm_before_connecting;
    double cpu_scheduling_period_minutes;
    HOUR_LIMITS cpu_hours;
    double cpu_usage_limit;
    double daily_xfer_limit_mb;
    int daily_xfer_period_days;
    double disk_interval;
    double disk_max_used_gb;
    double disk_max_used_pct;
    double disk_min_free_gb;
    bool dont_verify_images;
    bool hangup_if_dialed;
    double idle_time_to_run;
    bool leave_apps_in_memory;
    double max_bytes_sec_down;
    double max_bytes_sec_up;
    int max_cpus;
    double max_ncpus_pct;
    HOUR_LIMITS net_hours;
    bool network_wifi_only;
    double ram_max_used_busy_fraction;
    double ram_max_used_idle_fraction;
    bool run_gpu_if_user_active;
    bool run_if_user_active;
    bool run_on_batteries;
    double suspend_cpu_usage;
    double suspend_if_no_recent_input;
    double vm_max_used_fraction;
    double work_buf_additional_days;
    double work_buf_min_days;
    char source_project[256];
    char source_scheduler[256];
    bool host_specific;
    bool override_file_present;  // written, never read

    GLOBAL_PREFS();

    // defaults(), then no modification time, source or host flag.
    void init();
    // Every preference to its default, both hour windows cleared; leaves
    // mod_time, the sources, host_specific and override_file_present.
    void defaults();
    // The flags a parse starts from: all false but network_wifi_only.
    void reset_flags();

    // init(), reset_flags(), then parse_override. The parser stands before or
    // just after "<global_preferences>". 0 or RC_XML_PARSE.
    [[nodiscard]] int parse(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                            PREFS_GIVEN_MASK& mask);
    // Applies the elements read on top of the current values. Within a venue
    // named host_venue only its values count (from the defaults and the
    // flags of reset_flags on, the mask cleared), and reading stops at its
    // end; other venues are ignored whole. Sets found_venue and the mask. 0
    // or RC_XML_PARSE, fields read so far kept.
    [[nodiscard]] int parse_override(XML_PARSER& xp, const char* host_venue, bool& found_venue,
                                     PREFS_GIVEN_MASK& mask);
    // One "day_prefs" element, after its start tag, into the day spans. A day
    // outside 0 to 6 stores nothing and gives RC_XML_PARSE.
    [[nodiscard]] int parse_day(XML_PARSER& xp);
    // parse of the file at path with a mask of its own. RC_FOPEN, the record
    // untouched, when the file cannot be opened.
    [[nodiscard]] int parse_file(const char* path, const char* host_venue, bool& found_venue);

    // Every field. 0.
    int write(TEXT_STREAM& out) const;
    // Only the fields given in mask (and the day windows); nothing at all
    // when the mask is empty. 0.
    int write_subset(TEXT_STREAM& out, const PREFS_GIVEN_MASK& mask) const;
    // One "day_prefs" element per weekday that has a window.
    void write_day_prefs(TEXT_STREAM& out) const;
};
