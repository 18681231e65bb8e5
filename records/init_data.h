// APP_INIT_DATA: what the client tells an application in init_data.xml, as
// one record of fixed-size fields, and its reader and writer. The record owns
// its project preferences (raw XML text from malloc, or null); everything
// else is held by value. Copies duplicate the preferences text.
#pragma once

#include <cstdint>
#include <cstdio>

#include "records/global_prefs.h"
#include "records/host_info.h"
#include "records/proxy_info.h"

struct APP_INIT_DATA {
    int32_t major_version;
    int32_t minor_version;
    int32_t release;
    int32_t app_version;
    char app_name[256];
    char symstore[256];
    char acct_mgr_url[256];
    // The element with its own start and end tags, kept unparsed.
    char* project_preferences;
    int32_t userid;
    int32_t teamid;
    int32_t hostid;
    char user_name[256];
    char team_name[256];
    char project_dir[256];
    char dravo_dir[256];
    char wu_name[256];
    char result_name[256];
    char authenticator[256];
    int32_t slot;
    int32_t client_pid;  // 0: not given, heartbeats tell that the client lives
    double user_total_credit;
    double user_expavg_credit;
    double host_total_credit;
    double host_expavg_credit;
    double resource_share_fraction;
    HOST_INFO host_info;
    PROXY_INFO proxy_info;
    GLOBAL_PREFS global_prefs;  // tag "global_preferences"
    double starting_elapsed_time;
    bool using_sandbox;
    double rsc_fpops_est;
    double rsc_fpops_bound;
    double rsc_memory_bound;
    double rsc_disk_bound;
    double computation_deadline;
    double fraction_done_start;
    double fraction_done_end;
    char gpu_type[64];
    int32_t gpu_device_num;        // -1: no GPU assigned
    int32_t gpu_opencl_dev_index;  // -1: none
    double gpu_usage;
    double ncpus;
    bool vbox_window;
    double checkpoint_period;  // 0: the runtime's default
    int32_t shm_key;           // -1: the mapped file instead of a segment
    double wu_cpu_time;

    APP_INIT_DATA();
    ~APP_INIT_DATA();
    APP_INIT_DATA(const APP_INIT_DATA& other);
    APP_INIT_DATA& operator=(const APP_INIT_DATA& other);

    // Every field to its cleared value: numbers 0, texts empty, the GPU
    // indices -1, the nested records cleared and the global preferences at
    // their defaults. Sets project_preferences to null without freeing it; the
    // caller frees it first.
    void clear();
};

// Reads the "app_init_data" element from the current position of f (which
// stays open) into aid. Once the root is found aid starts cleared (its
// project preferences freed), with fraction_done_end 1, so that what the
// file leaves out is never an earlier read's. Unknown elements are skipped; text between elements
// is reported on stderr and ignored; errors inside the host and proxy
// records are not reported. 0; RC_XML_PARSE when the root is missing, the
// input ends before its end tag or the project preferences never end (aid
// then keeps what was read); the global preferences' error; RC_MALLOC.
[[nodiscard]] int parse_init_data_file(FILE* f, APP_INIT_DATA& aid);

// Writes aid as an "app_init_data" element in the form the client produces.
// Write errors are not checked. Always 0.
int write_init_data_file(FILE* f, const APP_INIT_DATA& aid);
