// APP_INIT_DATA: init_data.xml read element by element and written back,
// the project preferences kept raw.
#include "records/init_data.h"

#include <cstdlib>
#include <cstring>

#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_lines.h"
#include "xml/xml_parser.h"

namespace {

const char ROOT[] = "app_init_data";
const char WHERE[] = "parse_init_data_file";

// Pairs a tag with a pointer to member, so that one constant table serves whichever record is
// being filled: aid.*f.field picks the member in that record.
struct INT_FIELD {
    const char* tag;
    int32_t APP_INIT_DATA::*field;
};
struct DOUBLE_FIELD {
    const char* tag;
    double APP_INIT_DATA::*field;
};
struct BOOL_FIELD {
    const char* tag;
    bool APP_INIT_DATA::*field;
};
// The member pointer is to a whole array of 256, not to char, so sizeof still gives the capacity
// and a field of another size does not compile here. That is why gpu_type, with 64 bytes, is read
// outside the table.
struct TEXT_FIELD {
    const char* tag;
    char (APP_INIT_DATA::*field)[256];
    bool unescape_twice;
};

// Rows are looked up by tag for each element, so their order has no bearing on the order of
// elements in the file.
const INT_FIELD int_fields[] = {
    {"major_version", &APP_INIT_DATA::major_version},
    {"minor_version", &APP_INIT_DATA::minor_version},
    {"release", &APP_INIT_DATA::release},
    {"app_version", &APP_INIT_DATA::app_version},
    {"userid", &APP_INIT_DATA::userid},
    {"teamid", &APP_INIT_DATA::teamid},
    {"hostid", &APP_INIT_DATA::hostid},
    {"shm_key", &APP_INIT_DATA::shm_key},
    {"slot", &APP_INIT_DATA::slot},
    {"client_pid", &APP_INIT_DATA::client_pid},
    {"gpu_device_num", &APP_INIT_DATA::gpu_device_num},
    {"gpu_opencl_dev_index", &APP_INIT_DATA::gpu_opencl_dev_index},
};

// The client escapes these names once more than the XML needs.
const TEXT_FIELD text_fields[] = {
    {"app_name", &APP_INIT_DATA::app_name, false},
    {"symstore", &APP_INIT_DATA::symstore, false},
    {"acct_mgr_url", &APP_INIT_DATA::acct_mgr_url, false},
    {"user_name", &APP_INIT_DATA::user_name, true},
    {"team_name", &APP_INIT_DATA::team_name, true},
    {"project_dir", &APP_INIT_DATA::project_dir, false},
    {"dravo_dir", &APP_INIT_DATA::dravo_dir, false},
    {"authenticator", &APP_INIT_DATA::authenticator, false},
    {"wu_name", &APP_INIT_DATA::wu_name, false},
    {"result_name", &APP_INIT_DATA::result_name, false},
};

const DOUBLE_FIELD double_fields[] = {
    {"user_total_credit", &APP_INIT_DATA::user_total_credit},
    {"user_expavg_credit", &APP_INIT_DATA::user_expavg_credit},
    {"host_total_credit", &APP_INIT_DATA::host_total_credit},
    {"host_expavg_credit", &APP_INIT_DATA::host_expavg_credit},
    {"resource_share_fraction", &APP_INIT_DATA::resource_share_fraction},
    {"rsc_fpops_est", &APP_INIT_DATA::rsc_fpops_est},
    {"rsc_fpops_bound", &APP_INIT_DATA::rsc_fpops_bound},
    {"rsc_memory_bound", &APP_INIT_DATA::rsc_memory_bound},
    {"rsc_disk_bound", &APP_INIT_DATA::rsc_disk_bound},
    {"computation_deadline", &APP_INIT_DATA::computation_deadline},
    {"wu_cpu_time", &APP_INIT_DATA::wu_cpu_time},
    {"starting_elapsed_time", &APP_INIT_DATA::starting_elapsed_time},
    {"checkpoint_period", &APP_INIT_DATA::checkpoint_period},
    {"gpu_usage", &APP_INIT_DATA::gpu_usage},
    {"ncpus", &APP_INIT_DATA::ncpus},
    {"fraction_done_start", &APP_INIT_DATA::fraction_done_start},
    {"fraction_done_end", &APP_INIT_DATA::fraction_done_end},
};

const BOOL_FIELD bool_fields[] = {
    {"using_sandbox", &APP_INIT_DATA::using_sandbox},
    {"vbox_window", &APP_INIT_DATA::vbox_window},
};

// One scalar element into its field; false when the tag is none of them or
// its value did not read (the caller then skips the element).
bool read_scalar(XML_PARSER& xp, APP_INIT_DATA& aid) {
    // No tag stands in two tables, so the order of the loops does not change the result. A
    // matching tag with a bad value, such as "12abc" for hostid, does not stop the search; it runs
    // on through the other tables and ends in false.
    for (const INT_FIELD& f : int_fields) {
        if (xp.read_int(f.tag, aid.*f.field)) return true;
    }
    for (const TEXT_FIELD& f : text_fields) {
        char* field = aid.*f.field;
        // Has to be taken from the member: sizeof on the pointer above would give the size of a
        // pointer, not 256.
        const int size = sizeof(aid.*f.field);
        if (f.unescape_twice ? read_twice_escaped_text_field(xp, f.tag, field, size)
                             : read_text_field(xp, f.tag, field, size)) {
            return true;
        }
    }
    for (const DOUBLE_FIELD& f : double_fields) {
        if (xp.read_double(f.tag, aid.*f.field)) return true;
    }
    for (const BOOL_FIELD& f : bool_fields) {
        if (xp.read_bool(f.tag, aid.*f.field)) return true;
    }
    // A text refused for its length also differs from TEXT_NOT_THIS and so counts as handled; the
    // caller must not skip an element on top of it.
    return read_text_field(xp, "gpu_type", aid.gpu_type, sizeof aid.gpu_type) != TEXT_NOT_THIS;
}

// Null comes back both for a null input and for a failed malloc, and the caller cannot tell them
// apart. The memory has to come from malloc because the record releases it with free.
char* duplicate(const char* text) {
    if (!text) return nullptr;
    // One more for the terminating null: "old" takes 4 bytes.
    size_t n = strlen(text) + 1;
    char* copy = static_cast<char*>(malloc(n));
    if (copy) memcpy(copy, text, n);
    return copy;
}

// A text the reader took carries its own start tag and the end of that
// tag's line, then the element's lines and its end tag: written after the
// start tag alone it reads back the same. Any other text is written inside
// the element's tags.
void write_project_preferences(FILE* f, const char* prefs) {
    if (!prefs || !prefs[0]) return;
    static const char OPEN[] = "<project_preferences>\n";
    static const char CLOSE[] = "</project_preferences>\n";
    const size_t open = sizeof OPEN - 1, close = sizeof CLOSE - 1, n = strlen(prefs);
    if (n >= open + close && !strncmp(prefs, OPEN, open) && !strcmp(prefs + n - close, CLOSE)) {
        fprintf(f, "<project_preferences>%s", prefs + open);
        return;
    }
    fprintf(f, "<project_preferences>\n%s</project_preferences>\n", prefs);
}

}  // namespace

// clear overwrites the pointer without freeing it, which loses nothing here because a new record
// owns no text yet.
APP_INIT_DATA::APP_INIT_DATA() : project_preferences(nullptr) {
    // Every user clears the record before filling it; clearing here as well
    // means no field is ever read uninitialised.
    clear();
}

// free accepts null, so a record without preferences needs no test.
APP_INIT_DATA::~APP_INIT_DATA() {
    free(project_preferences);
}

// The pointer has to be null before the assignment runs, because the assignment frees whatever
// text the target holds.
APP_INIT_DATA::APP_INIT_DATA(const APP_INIT_DATA& other) : project_preferences(nullptr) {
    *this = other;
}

// Written out by hand because the default assignment would copy the pointer, and both records
// would then free the same text. A field missing from this list keeps its old value in the target.
APP_INIT_DATA& APP_INIT_DATA::operator=(const APP_INIT_DATA& o) {
    // Without this, self-assignment would free the text and then duplicate the freed memory.
    if (this == &o) return *this;
    major_version = o.major_version;
    minor_version = o.minor_version;
    release = o.release;
    app_version = o.app_version;
    memcpy(app_name, o.app_name, sizeof app_name);
    memcpy(symstore, o.symstore, sizeof symstore);
    memcpy(acct_mgr_url, o.acct_mgr_url, sizeof acct_mgr_url);
    // Freed before the copy is made, so a target whose copy fails does not go on showing its
    // former preferences.
    free(project_preferences);
    // A copy that could not be had reads as no preferences, never as a text
    // shared with the source.
    project_preferences = duplicate(o.project_preferences);
    userid = o.userid;
    teamid = o.teamid;
    hostid = o.hostid;
    memcpy(user_name, o.user_name, sizeof user_name);
    memcpy(team_name, o.team_name, sizeof team_name);
    memcpy(project_dir, o.project_dir, sizeof project_dir);
    memcpy(dravo_dir, o.dravo_dir, sizeof dravo_dir);
    memcpy(wu_name, o.wu_name, sizeof wu_name);
    memcpy(result_name, o.result_name, sizeof result_name);
    memcpy(authenticator, o.authenticator, sizeof authenticator);
    slot = o.slot;
    client_pid = o.client_pid;
    user_total_credit = o.user_total_credit;
    user_expavg_credit = o.user_expavg_credit;
    host_total_credit = o.host_total_credit;
    host_expavg_credit = o.host_expavg_credit;
    resource_share_fraction = o.resource_share_fraction;
    // The nested records are assigned as whole values, each by its own type's assignment.
    host_info = o.host_info;
    proxy_info = o.proxy_info;
    global_prefs = o.global_prefs;
    starting_elapsed_time = o.starting_elapsed_time;
    using_sandbox = o.using_sandbox;
    rsc_fpops_est = o.rsc_fpops_est;
    rsc_fpops_bound = o.rsc_fpops_bound;
    rsc_memory_bound = o.rsc_memory_bound;
    rsc_disk_bound = o.rsc_disk_bound;
    computation_deadline = o.computation_deadline;
    fraction_done_start = o.fraction_done_start;
    fraction_done_end = o.fraction_done_end;
    memcpy(gpu_type, o.gpu_type, sizeof gpu_type);
    gpu_device_num = o.gpu_device_num;
    gpu_opencl_dev_index = o.gpu_opencl_dev_index;
    gpu_usage = o.gpu_usage;
    ncpus = o.ncpus;
    vbox_window = o.vbox_window;
    checkpoint_period = o.checkpoint_period;
    shm_key = o.shm_key;
    wu_cpu_time = o.wu_cpu_time;
    return *this;
}

void APP_INIT_DATA::clear() {
    major_version = minor_version = release = app_version = 0;
    // A text is emptied through its first byte alone; whatever follows the null stays in the
    // array.
    app_name[0] = symstore[0] = acct_mgr_url[0] = '\0';
    project_preferences = nullptr;
    userid = teamid = hostid = 0;
    user_name[0] = team_name[0] = project_dir[0] = dravo_dir[0] = '\0';
    wu_name[0] = result_name[0] = authenticator[0] = '\0';
    slot = client_pid = 0;
    user_total_credit = user_expavg_credit = 0;
    host_total_credit = host_expavg_credit = 0;
    resource_share_fraction = 0;
    host_info.clear();
    proxy_info.clear();
    global_prefs.defaults();
    starting_elapsed_time = 0;
    using_sandbox = false;
    rsc_fpops_est = rsc_fpops_bound = rsc_memory_bound = rsc_disk_bound = 0;
    computation_deadline = 0;
    fraction_done_start = fraction_done_end = 0;
    gpu_type[0] = '\0';
    // Zero is an ordinary index, so "none" needs a value of its own, unlike the numbers around it.
    gpu_device_num = gpu_opencl_dev_index = -1;
    gpu_usage = ncpus = 0;
    vbox_window = false;
    checkpoint_period = 0;
    shm_key = 0;
    wu_cpu_time = 0;
}

int parse_init_data_file(FILE* f, APP_INIT_DATA& aid) {
    TEXT_STREAM stream;
    stream.attach_file(f);
    XML_PARSER xp(&stream);
    if (!xp.start_document(ROOT)) {
        fprintf(stderr, "no start tag in app init data\n");
        return RC_XML_PARSE;
    }
    // Reached only once the root is found, so input without it leaves aid as it was. The free has
    // to come before clear, which drops the pointer.
    free(aid.project_preferences);
    aid.clear();
    aid.fraction_done_start = 0;
    // A file that gives no range means all of it, 0 to 1; clear leaves the end at 0.
    aid.fraction_done_end = 1.0;

    // Success is the return at the end tag inside the loop. Falling out of the loop means the
    // input ran out first, and aid keeps the fields read so far.
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) {
            fprintf(stderr, "unexpected text in init_data.xml: %s\n", xp.last_item);
            continue;
        }
        const char* tag = xp.last_item;
        if (!strcmp(tag, "/app_init_data")) return 0;
        if (!strcmp(tag, "project_preferences")) {
            // The parser stopped right after the start tag's ">": the rest
            // comes straight from the file, unparsed.
            char* text = nullptr;
            int rc = alloc_element(f, "project_preferences", &text);
            if (rc) return rc;
            // Null for the first such element; a repeated one replaces the earlier text, which
            // would otherwise leak.
            free(aid.project_preferences);
            aid.project_preferences = text;
            continue;
        }
        if (!strcmp(tag, "global_preferences")) {
            // The venue flag and the mask are outputs the call asks for; nothing here reads them.
            bool found_venue = false;
            PREFS_GIVEN_MASK mask;
            int rc = aid.global_prefs.parse(xp, "", found_venue, mask);
            // A failure here ends the whole read, while the results of the host and proxy records
            // are dropped and reading goes on.
            if (rc) return rc;
            continue;
        }
        if (!strcmp(tag, "host_info")) {
            (void)aid.host_info.parse(xp, false);
            continue;
        }
        if (!strcmp(tag, "proxy_info")) {
            (void)aid.proxy_info.parse(xp);
            continue;
        }
        if (read_scalar(xp, aid)) continue;
        // Passing over the whole element keeps its children from being taken for the record's own:
        // a slot inside an unknown element must not set aid.slot.
        xp.skip_element(tag, false, WHERE);
    }
    fprintf(stderr, "parse_init_data_file: no end tag\n");
    return RC_XML_PARSE;
}

int write_init_data_file(FILE* f, const APP_INIT_DATA& aid) {
    fprintf(f,
            "<app_init_data>\n"
            "<major_version>%d</major_version>\n"
            "<minor_version>%d</minor_version>\n"
            "<release>%d</release>\n"
            "<app_version>%d</app_version>\n"
            "<userid>%d</userid>\n"
            "<teamid>%d</teamid>\n"
            "<hostid>%d</hostid>\n",
            aid.major_version, aid.minor_version, aid.release, aid.app_version, aid.userid,
            aid.teamid, aid.hostid);
    // Every text is escaped whole, so that it reads back as it is.
    auto text = [f](const char* tag, const char* value) {
        if (value[0]) fprintf(f, "<%s>%s</%s>\n", tag, escaped_field(value).c_str(), tag);
    };
    text("app_name", aid.app_name);
    text("symstore", aid.symstore);
    text("acct_mgr_url", aid.acct_mgr_url);
    write_project_preferences(f, aid.project_preferences);
    // The client escapes these two once more than the XML needs, and the
    // reader decodes them twice.
    text("team_name", escaped_field(aid.team_name).c_str());
    text("user_name", escaped_field(aid.user_name).c_str());
    text("project_dir", aid.project_dir);
    text("dravo_dir", aid.dravo_dir);
    text("authenticator", aid.authenticator);
    text("wu_name", aid.wu_name);
    text("result_name", aid.result_name);
    fprintf(f, "<shm_key>%d</shm_key>\n", aid.shm_key);
    fprintf(f,
            "<slot>%d</slot>\n"
            "<client_pid>%d</client_pid>\n"
            "<wu_cpu_time>%.17g</wu_cpu_time>\n"
            "<starting_elapsed_time>%.17g</starting_elapsed_time>\n"
            "<using_sandbox>%d</using_sandbox>\n"
            "<user_total_credit>%.17g</user_total_credit>\n"
            "<user_expavg_credit>%.17g</user_expavg_credit>\n"
            "<host_total_credit>%.17g</host_total_credit>\n"
            "<host_expavg_credit>%.17g</host_expavg_credit>\n"
            "<resource_share_fraction>%.17g</resource_share_fraction>\n"
            "<checkpoint_period>%.17g</checkpoint_period>\n"
            "<fraction_done_start>%.17g</fraction_done_start>\n"
            "<fraction_done_end>%.17g</fraction_done_end>\n",
            aid.slot, aid.client_pid, aid.wu_cpu_time, aid.starting_elapsed_time,
            aid.using_sandbox ? 1 : 0, aid.user_total_credit, aid.user_expavg_credit,
            aid.host_total_credit, aid.host_expavg_credit, aid.resource_share_fraction,
            aid.checkpoint_period, aid.fraction_done_start, aid.fraction_done_end);
    fprintf(f,
            "<gpu_type>%s</gpu_type>\n"
            "<gpu_device_num>%d</gpu_device_num>\n"
            "<gpu_opencl_dev_index>%d</gpu_opencl_dev_index>\n"
            "<gpu_usage>%.17g</gpu_usage>\n"
            "<ncpus>%.17g</ncpus>\n"
            "<rsc_fpops_est>%.17g</rsc_fpops_est>\n"
            "<rsc_fpops_bound>%.17g</rsc_fpops_bound>\n"
            "<rsc_memory_bound>%.17g</rsc_memory_bound>\n"
            "<rsc_disk_bound>%.17g</rsc_disk_bound>\n"
            "<computation_deadline>%.17g</computation_deadline>\n"
            "<vbox_window>%d</vbox_window>\n",
            escaped_field(aid.gpu_type).c_str(), aid.gpu_device_num, aid.gpu_opencl_dev_index,
            aid.gpu_usage, aid.ncpus, aid.rsc_fpops_est, aid.rsc_fpops_bound, aid.rsc_memory_bound,
            aid.rsc_disk_bound, aid.computation_deadline, aid.vbox_window ? 1 : 0);
    TEXT_STREAM out;
    out.attach_file(f);
    aid.host_info.write(out, true, true);
    aid.proxy_info.write(out);
    aid.global_prefs.write(out);
    fprintf(f, "</app_init_data>\n");
    return 0;
}
