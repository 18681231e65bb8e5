// Random init data records, nested records included, written and read back:
// every field must come back as it was. A record here is one the reader can
// give: fields its XML form does not carry hold what a reading leaves there,
// and values a reading rule would change (a negative benchmark, a mod_time
// in the future) are not drawn.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "records/init_data.h"
#include "runtime/sys/sys_utils.h"

namespace {

// Draws random init data records, writes each to a temporary file, reads it back and collects the
// differences as text. GENERATOR is the one source of randomness, and the random_ functions hand
// it down from the whole record to its nested parts, so the order of the draws matters for what a
// seed yields. The diff_ functions walk the same nesting with a shared DIFF, whose text stays
// empty when two records agree. Undrawn fields such as vendor_id are compared as well, which
// checks what the reader leaves in them.
class GENERATOR {
  public:
    explicit GENERATOR(uint64_t seed) : rng_(seed) {}

    // Gives 0 to n - 1. A zero n would divide by zero, so callers that pass a buffer size need a
    // size of at least 1.
    unsigned below(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    // True about once in the given number of draws: chance(4) is true for a quarter of them.
    bool chance(unsigned in) { return below(in) == 0; }
    bool flag() { return below(2) == 1; }

    // Mixes four kinds of value in equal parts: zero, small numbers from -1000 to 999, the three
    // lowest 32-bit values, and any 32 bits. A plain random draw would hardly ever hit the first
    // three.
    int32_t integer() {
        switch (below(4)) {
            case 0:
                return 0;
            case 1:
                return static_cast<int32_t>(below(2000)) - 1000;
            case 2:
                return INT32_MIN + static_cast<int32_t>(below(3));
            default:
                return static_cast<int32_t>(static_cast<uint32_t>(rng_()));
        }
    }
    // Clears the sign bit instead of negating, which would overflow for INT32_MIN. That value
    // becomes 0, and -1 becomes 2147483647.
    int32_t natural() { return integer() & 0x7FFFFFFF; }
    // A quarter of the draws are among the three largest values. The others are shifted right by 0
    // to 63 bits, so short and long numbers both turn up instead of nearly always 19 or 20 digits.
    uint64_t u64() { return chance(4) ? UINT64_MAX - below(3) : rng_() >> below(64); }
    // Keeps the low 32 bits, so the top values of u64 become the top values here: UINT64_MAX - 1
    // gives 4294967294.
    uint32_t u32() { return static_cast<uint32_t>(u64()); }

    // Any double, the awkward ones often: zeros of both signs, values "%f"
    // printed as 0 or in 300 digits, subnormals, the extremes, infinities and
    // NaN of both signs.
    double any_double() {
        switch (below(12)) {
            case 0:
                return 0.0;
            case 1:
                return -0.0;
            case 2:
                return -2.25e-7;
            case 3:
                return chance(2) ? 1e308 : -1e308;
            case 4:
                return chance(2) ? DBL_MAX : -DBL_MIN;
            case 5:
                // The shift leaves 52 random bits, a whole number below 2^52. Scaled by 2^-1074,
                // the smallest subnormal step, it stays below 2^-1022, where normal numbers begin,
                // and loses no bits.
                return std::ldexp(static_cast<double>(rng_() >> 12), -1074);  // subnormal
            case 6:
                return chance(2) ? HUGE_VAL : -HUGE_VAL;
            case 7:
                return chance(2) ? NAN : -NAN;
            case 8:
                // Eighths are exact in binary, so 7 gives exactly 0.875.
                return static_cast<double>(integer()) / 8;
            default: {
                // The remaining three cases in twelve take any bit pattern as a double, which
                // spreads the values over the whole range of exponents. The memcpy reinterprets
                // the bits without breaking the aliasing rules.
                uint64_t bits = rng_();
                double d;
                memcpy(&d, &bits, sizeof d);
                // A pattern that happens to be a NaN is replaced, so NaNs come from their own case
                // above, where the sign is chosen.
                return std::isnan(d) ? 1.5 : d;
            }
        }
    }
    // Replaces infinities and NaN by 0.25 and passes the other awkward values on, zeros of both
    // signs and subnormals included.
    double finite() {
        double d = any_double();
        return std::isfinite(d) ? d : 0.25;
    }
    double non_negative() {
        // fabs also turns -0.0 into 0.0. That matters because DIFF::number tells the two zeros
        // apart.
        double d = std::fabs(finite());
        return d;
    }
    // Needs lo no greater than hi. The distribution covers lo up to but not including hi, so hi
    // itself is returned in one draw of eight to exercise the limit. The standard does not fix the
    // distribution's algorithm, so the same seed may give other values with another standard
    // library.
    double in_range(double lo, double hi) {
        if (chance(8)) return hi;
        std::uniform_real_distribution<double> u(lo, hi);
        return u(rng_);
    }

    // A text of at most size - 1 bytes, no NUL: markup, entities spelt out,
    // blanks at either end, control bytes and bytes above 0x7F.
    void text(char* field, size_t size, bool lower_case = false) {
        static const char* const pieces[] = {"<",    "&",    ">",        "&amp;", "&#65;", "&lt",
                                             "]]>",  "<!--", "</a>",     " ",     "\t",    "\n",
                                             "\r",   "\v",   "\f",       "\x01",  "\x1f",  "\x7f",
                                             "\xe9", "\xff", "\xc3\xa9", "x",     "word",  "/"};
        std::string s;
        // A quarter of the texts fill the field to its last usable byte; the others have any
        // length from 0 to size - 1.
        size_t want = chance(4) ? size - 1 : below(static_cast<unsigned>(size));
        while (s.size() < want) {
            if (chance(3)) {
                // Adds a printable ASCII character, 0x20 to 0x7E, so no NUL can get in.
                s += static_cast<char>(0x20 + below(0x5F));
            } else {
                s += pieces[below(sizeof pieces / sizeof pieces[0])];
            }
        }
        // The loop may overshoot by part of a piece, and the cut brings the text back to its
        // length. With two bytes left, "&amp;" ends as "&a", so broken entities at the end of a
        // text occur too.
        s.resize(want);
        for (char& c : s) {
            if (lower_case && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        // Copies the NUL as well, at most size bytes in all, since the length never exceeds size -
        // 1.
        memcpy(field, s.c_str(), s.size() + 1);
    }

  private:
    std::mt19937_64 rng_;
};

// A version text with its derived numbers, drawn either in the pattern the
// reader derives them from or not.
void opencl_version(GENERATOR& g, OPENCL_DEVICE_PROP& p) {
    // One record in three gets a text outside the pattern, whose derived numbers are then expected
    // to be 0.
    if (g.chance(3)) {
        // At most 19 characters. The search for "(" below starts at the second byte, so for an
        // empty text it looks past the first NUL; that is defined because random_opencl has just
        // reset the record.
        g.text(p.opencl_device_version, 20);
        // Texts that start like the pattern or hold a "(" would derive.
        if (!strncmp(p.opencl_device_version, "OpenCL", 6) ||
            strchr(p.opencl_device_version + 1, '(')) {
            strcpy(p.opencl_device_version, "none");
        }
        p.device_version_number = 0;
        p.device_version_build = 0;
        return;
    }
    // Major is 0 to 3, minor 0 to 9 and build 0 to 99999. The single-digit minor keeps 100 * major
    // + minor unambiguous.
    int major = static_cast<int>(g.below(4)), minor = static_cast<int>(g.below(10));
    int build = static_cast<int>(g.below(100000));
    // Major 1, minor 2 and build 12305 give "OpenCL 1.2 AMD-APP (123.05)" with a version number of
    // 102 and a build of 12305. The two-digit format matters: without it the build would read
    // "123.5" and the leading zero of the 05 would be lost.
    snprintf(p.opencl_device_version, sizeof p.opencl_device_version,
             "OpenCL %d.%d AMD-APP (%d.%02d)", major, minor, build / 100, build % 100);
    p.device_version_number = 100 * major + minor;
    p.device_version_build = build;
}

// Starts from a fresh record, so the fields not drawn here, such as vendor_id, device_num and
// usage_state, hold their initial values, which diff_opencl then expects from the reader. Each
// text is given its own field's size as the limit.
void random_opencl(GENERATOR& g, OPENCL_DEVICE_PROP& p) {
    p = OPENCL_DEVICE_PROP{};
    g.text(p.name, sizeof p.name);
    g.text(p.vendor, sizeof p.vendor);
    p.available = g.flag();
    p.half_fp_config = g.u64();
    p.single_fp_config = g.u64();
    p.double_fp_config = g.u64();
    p.endian_little = g.flag();
    p.execution_capabilities = g.u64();
    g.text(p.extensions, sizeof p.extensions);
    p.global_mem_size = g.u64();
    p.local_mem_size = g.u64();
    p.max_clock_frequency = g.u32();
    p.max_compute_units = g.u32();
    g.text(p.opencl_platform_version, sizeof p.opencl_platform_version);
    // Sets the device version together with its two derived numbers, which have to agree for the
    // comparison to hold.
    opencl_version(g, p);
    g.text(p.opencl_driver_version, sizeof p.opencl_driver_version);
}

// The part every kind shares; peak speed and memory nonzero, as a reading
// would estimate them otherwise.
void random_coproc(GENERATOR& g, COPROC& c) {
    // Gives 1 to 70 instances, never 0.
    c.count = 1 + static_cast<int>(g.below(70));
    // The test against 0 also rejects -0.0, since the two compare equal, but lets NaN and
    // infinities through.
    do c.peak_flops = g.any_double();
    while (c.peak_flops == 0);
    c.have_opencl = g.flag();
    do c.available_ram = g.any_double();
    while (c.available_ram == 0);
    // Without OpenCL the nested record keeps its constructed value, and diff_coproc compares it
    // all the same.
    if (c.have_opencl) random_opencl(g, c.opencl_prop);
}

// Draws each of the three device kinds or leaves it out, by one coin flip each, so that sets with
// none, some and all of them occur. Each device is filled before it is passed to add, and
// diff_coprocs later compares both the devices and the entries with their count.
void random_coprocs(GENERATOR& g, COPROCS& cs) {
    cs = COPROCS();
    if (g.flag()) {
        COPROC_CUDA& c = cs.cuda;
        random_coproc(g, c);
        // random_coproc leaves have_cuda and have_cal alone; they are drawn by the code for the
        // kind they belong to.
        c.have_cuda = g.flag();
        c.cudaVersion = g.integer();
        c.drvVersion = g.integer();
        g.text(c.name, sizeof c.name);
        c.totalGlobalMem = g.any_double();
        c.sharedMemPerBlock = g.any_double();
        c.regsPerBlock = g.integer();
        c.warpSize = g.integer();
        c.memPitch = g.any_double();
        c.maxThreadsPerBlock = g.integer();
        for (int& d : c.maxThreadsDim) d = g.integer();
        for (int& d : c.maxGridSize) d = g.integer();
        c.clockRate = g.integer();
        c.totalConstMem = g.any_double();
        c.major = g.integer();
        c.minor = g.integer();
        c.textureAlignment = g.any_double();
        c.deviceOverlap = g.integer();
        c.multiProcessorCount = g.integer();
        // The count may reach 70, so the array size limits the loop as well. Slots past the count
        // keep their constructed values, which diff_coproc also compares.
        for (int i = 0; i < c.count && i < MAX_COPROC_INSTANCES; i++) {
            c.pci_infos[i] = {g.integer(), g.integer(), g.integer()};
        }
        cs.add(c);
    }
    if (g.flag()) {
        COPROC_ATI& a = cs.ati;
        random_coproc(g, a);
        a.have_cal = g.flag();
        g.text(a.name, sizeof a.name);
        if (g.flag()) {
            // The ranges give the parts of the version 2, 3 and 4 decimal digits at most, so that
            // they do not run into each other in version_num.
            int x = static_cast<int>(g.below(100)), y = static_cast<int>(g.below(1000));
            int z = static_cast<int>(g.below(10000));
            snprintf(a.version, sizeof a.version, "%d.%d.%d", x, y, z);
            // For "1.4.1720" this is 10000000 + 40000 + 1720 = 10041720. The largest result, from
            // 99.999.9999, is 999999999 and fits in an int.
            a.version_num = x * 10000000 + y * 10000 + z;
        } else {
            // A version that does not start with a digit. version_num is not set here and keeps
            // the value it got when the set was reset.
            snprintf(a.version, sizeof a.version, "v%u", g.below(1000));
        }
        a.atirt_detected = g.flag();
        a.amdrt_detected = g.flag();
        a.target = g.integer();
        a.localRAM = g.integer();
        a.uncachedRemoteRAM = g.integer();
        a.cachedRemoteRAM = g.integer();
        // Drawn as an unsigned value, unlike the clocks and sizes around it. DIFF::integer takes
        // long long, so the full 32-bit range is compared without loss.
        a.engineClock = g.u32();
        a.memoryClock = g.integer();
        a.wavefrontSize = g.integer();
        a.numberOfSIMD = g.integer();
        a.doublePrecision = g.flag();
        a.pitch_alignment = g.integer();
        a.surface_alignment = g.integer();
        a.maxResource1DWidth = g.integer();
        a.maxResource2DWidth = g.integer();
        a.maxResource2DHeight = g.integer();
        cs.add(a);
    }
    if (g.flag()) {
        COPROC_INTEL_GPU& i = cs.intel_gpu;
        random_coproc(g, i);
        g.text(i.name, sizeof i.name);
        g.text(i.version, sizeof i.version);
        cs.add(i);
    }
}

// Does not reset the host record but relies on a freshly constructed one. product_name is not
// drawn, yet diff_host compares it, so whatever the constructor left there must match.
void random_host(GENERATOR& g, HOST_INFO& h) {
    h.timezone = g.integer();
    g.text(h.domain_name, sizeof h.domain_name);
    g.text(h.ip_addr, sizeof h.ip_addr);
    g.text(h.host_cpid, sizeof h.host_cpid);
    h.p_ncpus = g.integer();
    g.text(h.p_vendor, sizeof h.p_vendor);
    g.text(h.p_model, sizeof h.p_model);
    g.text(h.p_features, sizeof h.p_features, true);  // kept in lower case
    // Speeds: a negative one reads as its size.
    h.p_fpops = g.non_negative();
    h.p_iops = g.non_negative();
    h.p_membw = g.non_negative();
    // Unlike the speeds above, this and the memory and disk sizes may be negative, infinite or NaN
    // and must still come back unchanged.
    h.p_calculated = g.any_double();
    h.p_vm_extensions_disabled = g.flag();
    h.m_nbytes = g.any_double();
    h.m_cache = g.any_double();
    h.m_swap = g.any_double();
    h.d_total = g.any_double();
    h.d_free = g.any_double();
    g.text(h.os_name, sizeof h.os_name);
    g.text(h.os_version, sizeof h.os_version);
    g.text(h.virtualbox_version, sizeof h.virtualbox_version);
    random_coprocs(g, h.coprocs);
    h.have_cpu_opencl_prop = g.flag();
    // The record is filled only when its flag is set; otherwise it stays as constructed and is
    // compared in that state.
    if (h.have_cpu_opencl_prop) random_opencl(g, h.cpu_opencl_prop);
}

// Resets the record first, so the autodetect fields stay 0 and empty, as PROXY_INFO::parse leaves
// them. The three use flags are drawn independently of the names, which fits a plain parse without
// inference.
void random_proxy(GENERATOR& g, PROXY_INFO& p) {
    p = PROXY_INFO{};
    p.use_http_proxy = g.flag();
    p.use_http_auth = g.flag();
    p.use_socks_proxy = g.flag();
    // A random text is rarely empty, so the coin flip is what makes records without a server
    // common. With both names skipped, present has to come out false.
    if (g.flag()) g.text(p.http_server_name, sizeof p.http_server_name);
    p.http_server_port = g.integer();
    g.text(p.http_user_name, sizeof p.http_user_name);
    g.text(p.http_user_passwd, sizeof p.http_user_passwd);
    if (g.flag()) g.text(p.socks_server_name, sizeof p.socks_server_name);
    p.socks_server_port = g.integer();
    g.text(p.socks5_user_name, sizeof p.socks5_user_name);
    g.text(p.socks5_user_passwd, sizeof p.socks5_user_passwd);
    g.text(p.no_proxy, sizeof p.no_proxy);
    // The same rule that parse applies at the end tag. It has to come after both names have been
    // drawn.
    p.present = p.http_server_name[0] || p.socks_server_name[0];
}

// The two hours are drawn independently, so the start may lie after the end. The flag present is
// left to the caller.
void random_span(GENERATOR& g, HOUR_SPAN& s) {
    s.start_hour = g.in_range(0, 24);
    s.end_hour = g.in_range(0, 24);
}

// The values the reading rules keep as they are.
void random_prefs(GENERATOR& g, GLOBAL_PREFS& p) {
    p = GLOBAL_PREFS();
    // Not written: what a reading leaves.
    p.init();
    g.text(p.source_project, sizeof p.source_project);
    // The upper end lies below the current clock so that the value is not in the future when it is
    // read. It ties this one field to the time of the run as well as to the seed.
    p.mod_time = g.in_range(-1e9, wall_clock_time() - 10);
    p.battery_charge_min_pct = g.any_double();
    p.confirm_before_connecting = g.flag();
    // The range starts above 0, so 0 is never drawn here.
    p.cpu_scheduling_period_minutes = g.in_range(0.0001, 1e6);
    // The hours for every day are always drawn, while their present flag is left as init set it.
    for (HOUR_LIMITS* h : {&p.cpu_hours, &p.net_hours}) {
        random_span(g, h->every_day);
    }
    // A day gets hours only when it is marked present. An absent day keeps the hours from init,
    // and diff_hours compares those too.
    for (int d = 0; d < 7; d++) {
        HOUR_SPAN& cpu = p.cpu_hours.days[d];
        HOUR_SPAN& net = p.net_hours.days[d];
        cpu.present = g.flag();
        net.present = g.flag();
        if (cpu.present) random_span(g, cpu);
        if (net.present) random_span(g, net);
    }
    // Positive and at most 100; the lower end keeps 0 out.
    p.cpu_usage_limit = g.in_range(1e-9, 100);
    p.daily_xfer_limit_mb = g.non_negative();
    p.daily_xfer_period_days = g.natural();
    p.disk_interval = g.non_negative();
    p.disk_max_used_gb = g.any_double();
    p.disk_max_used_pct = g.any_double();
    p.disk_min_free_gb = g.any_double();
    p.dont_verify_images = g.flag();
    p.hangup_if_dialed = g.flag();
    p.idle_time_to_run = g.any_double();
    p.leave_apps_in_memory = g.flag();
    p.max_bytes_sec_down = g.non_negative();
    p.max_bytes_sec_up = g.non_negative();
    p.max_cpus = g.natural();
    p.max_ncpus_pct = g.in_range(0, 100);
    p.network_wifi_only = g.flag();
    // Fractions read as a percentage divided by 100, 0 counting as 100.
    p.ram_max_used_busy_fraction = g.in_range(1e-6, 10) / 100;
    // The percentage is drawn first and then divided, because the comparison is exact and some
    // doubles are not the result of dividing any double by 100. A draw of 1000 gives a fraction of
    // 10.
    p.ram_max_used_idle_fraction = g.in_range(1e-6, 1000) / 100;
    // The range starts at 0 here, unlike for the two memory fractions above.
    p.vm_max_used_fraction = g.in_range(0, 200) / 100;
    p.run_gpu_if_user_active = g.flag();
    p.run_if_user_active = g.flag();
    p.run_on_batteries = g.flag();
    p.suspend_cpu_usage = g.any_double();
    p.suspend_if_no_recent_input = g.any_double();
    p.work_buf_additional_days = g.non_negative();
    p.work_buf_min_days = g.non_negative();
}

// The project preferences as a reading stores them: the start tag and the
// rest of its line, the element's lines, the end tag.
char* random_preferences(GENERATOR& g) {
    // A record without preferences holds a null pointer, which the comparison keeps apart from an
    // empty text.
    if (g.chance(3)) return nullptr;
    std::string s = "<project_preferences>\n";
    // Either nothing or one element after the start tag, covering both forms of that line's
    // remainder.
    s += g.flag() ? "\n" : "  <first/>\n";
    unsigned lines = g.below(6);
    for (unsigned i = 0; i < lines; i++) {
        // The entity and the CDATA section must come back exactly as they stand, not decoded. The
        // tail of up to 299 letters makes lines of very different length.
        s += "  <v>" + std::to_string(i) + " &amp; <![CDATA[<x>]]></v>" +
             std::string(g.below(300), 'w') + "\n";
    }
    s += "</project_preferences>\n";
    // The copy is allocated with malloc by strdup, so its owner has to release it with free.
    return strdup(s.c_str());
}

// Fills a whole record, nested ones included. Apart from the preferences text it overwrites fields
// in place, and the host part expects a record that was not filled before.
void random_init_data(GENERATOR& g, APP_INIT_DATA& a) {
    a.major_version = g.integer();
    a.minor_version = g.integer();
    a.release = g.integer();
    a.app_version = g.integer();
    g.text(a.app_name, sizeof a.app_name);
    g.text(a.symstore, sizeof a.symstore);
    g.text(a.acct_mgr_url, sizeof a.acct_mgr_url);
    // Releases a text the record may already own before the pointer is replaced. A null pointer is
    // fine for free.
    free(a.project_preferences);
    a.project_preferences = random_preferences(g);
    a.userid = g.integer();
    a.teamid = g.integer();
    a.hostid = g.integer();
    g.text(a.user_name, sizeof a.user_name);
    g.text(a.team_name, sizeof a.team_name);
    g.text(a.project_dir, sizeof a.project_dir);
    g.text(a.dravo_dir, sizeof a.dravo_dir);
    g.text(a.wu_name, sizeof a.wu_name);
    g.text(a.result_name, sizeof a.result_name);
    g.text(a.authenticator, sizeof a.authenticator);
    a.slot = g.integer();
    a.client_pid = g.integer();
    a.user_total_credit = g.any_double();
    a.user_expavg_credit = g.any_double();
    a.host_total_credit = g.any_double();
    a.host_expavg_credit = g.any_double();
    a.resource_share_fraction = g.any_double();
    // The nested records use the same generator, so a draw added or removed in one of them shifts
    // what the same seed gives for the fields after it.
    random_host(g, a.host_info);
    random_proxy(g, a.proxy_info);
    random_prefs(g, a.global_prefs);
    a.starting_elapsed_time = g.any_double();
    a.using_sandbox = g.flag();
    a.rsc_fpops_est = g.any_double();
    a.rsc_fpops_bound = g.any_double();
    a.rsc_memory_bound = g.any_double();
    a.rsc_disk_bound = g.any_double();
    a.computation_deadline = g.any_double();
    a.fraction_done_start = g.any_double();
    a.fraction_done_end = g.any_double();
    g.text(a.gpu_type, sizeof a.gpu_type);
    a.gpu_device_num = g.integer();
    a.gpu_opencl_dev_index = g.integer();
    a.gpu_usage = g.any_double();
    a.ncpus = g.any_double();
    a.vbox_window = g.flag();
    a.checkpoint_period = g.any_double();
    a.shm_key = g.integer();
    a.wu_cpu_time = g.any_double();
}

// Every field compared; the differences named with their paths.
class DIFF {
  public:
    std::string found;

    // Stricter than ==, and looser for NaN. Two NaNs count as equal when their signs agree,
    // whatever their payload, and 0.0 differs from -0.0 although == calls them equal.
    void number(const std::string& name, double a, double b) {
        bool same = std::isnan(a) ? std::isnan(b) && std::signbit(a) == std::signbit(b)
                                  : a == b && std::signbit(a) == std::signbit(b);
        if (same) return;
        char text[80];
        // 17 significant digits tell any two different doubles apart, so the message never shows
        // the same number twice for a finite difference. Two such numbers and the words between
        // them take under 60 characters.
        snprintf(text, sizeof text, "%.17g became %.17g", a, b);
        note(name, text);
    }
    // Also serves the bool, enum-like and 32-bit unsigned fields, which long long holds without
    // loss.
    void integer(const std::string& name, long long a, long long b) {
        if (a != b) note(name, std::to_string(a) + " became " + std::to_string(b));
    }
    // Kept apart from integer because values above the long long maximum would be printed as
    // negative numbers there, UINT64_MAX as -1.
    void u64(const std::string& name, uint64_t a, uint64_t b) {
        if (a != b) note(name, std::to_string(a) + " became " + std::to_string(b));
    }
    // Treats null as an empty text, so it cannot see a null turning into "". diff_init_data makes
    // up for that with a separate check of the pointer.
    void text(const std::string& name, const char* a, const char* b) {
        if (strcmp(a ? a : "", b ? b : ""))
            note(name, "\"" + std::string(a ? a : "") + "\" became \"" + (b ? b : "") + "\"");
    }

  private:
    // Each difference becomes one entry of path, colon and description. The last test searches for
    // a path followed by the colon.
    void note(const std::string& name, const std::string& what) {
        found += name + ": " + what + "\n";
    }
};

// The prefix places the record in the whole, as in "cuda.opencl." or "cpu_opencl_prop.". Derived
// fields and those the generator does not draw are included, so a reader that sets one of them
// unexpectedly is noticed.
void diff_opencl(DIFF& d, const std::string& at, const OPENCL_DEVICE_PROP& a,
                 const OPENCL_DEVICE_PROP& b) {
    d.text(at + "name", a.name, b.name);
    d.text(at + "vendor", a.vendor, b.vendor);
    d.u64(at + "vendor_id", a.vendor_id, b.vendor_id);
    d.integer(at + "available", a.available, b.available);
    d.u64(at + "half_fp_config", a.half_fp_config, b.half_fp_config);
    d.u64(at + "single_fp_config", a.single_fp_config, b.single_fp_config);
    d.u64(at + "double_fp_config", a.double_fp_config, b.double_fp_config);
    d.integer(at + "endian_little", a.endian_little, b.endian_little);
    d.u64(at + "execution_capabilities", a.execution_capabilities, b.execution_capabilities);
    d.text(at + "extensions", a.extensions, b.extensions);
    d.u64(at + "global_mem_size", a.global_mem_size, b.global_mem_size);
    d.u64(at + "local_mem_size", a.local_mem_size, b.local_mem_size);
    d.u64(at + "max_clock_frequency", a.max_clock_frequency, b.max_clock_frequency);
    d.u64(at + "max_compute_units", a.max_compute_units, b.max_compute_units);
    d.text(at + "opencl_platform_version", a.opencl_platform_version, b.opencl_platform_version);
    d.text(at + "opencl_device_version", a.opencl_device_version, b.opencl_device_version);
    d.integer(at + "device_version_number", a.device_version_number, b.device_version_number);
    d.integer(at + "device_version_build", a.device_version_build, b.device_version_build);
    d.text(at + "opencl_driver_version", a.opencl_driver_version, b.opencl_driver_version);
    d.integer(at + "device_num", a.device_num, b.device_num);
    d.number(at + "peak_flops", a.peak_flops, b.peak_flops);
    d.integer(at + "usage_state", a.usage_state, b.usage_state);
    d.number(at + "available_ram", a.available_ram, b.available_ram);
}

// Compares the part that the device kinds share. The type and the request fields are not drawn, so
// for them this checks that the reader leaves the constructed values.
void diff_coproc(DIFF& d, const std::string& at, const COPROC& a, const COPROC& b) {
    d.text(at + "type", a.type, b.type);
    d.integer(at + "count", a.count, b.count);
    d.number(at + "peak_flops", a.peak_flops, b.peak_flops);
    d.integer(at + "have_cuda", a.have_cuda, b.have_cuda);
    d.integer(at + "have_cal", a.have_cal, b.have_cal);
    d.integer(at + "have_opencl", a.have_opencl, b.have_opencl);
    d.number(at + "available_ram", a.available_ram, b.available_ram);
    d.number(at + "req_secs", a.req_secs, b.req_secs);
    d.number(at + "req_instances", a.req_instances, b.req_instances);
    d.number(at + "estimated_delay", a.estimated_delay, b.estimated_delay);
    // Runs over the whole arrays and not just up to count, so stray values in unused slots show
    // up.
    for (int i = 0; i < MAX_COPROC_INSTANCES; i++) {
        std::string n = at + "[" + std::to_string(i) + "].";
        d.integer(n + "device_num", a.device_nums[i], b.device_nums[i]);
        d.integer(n + "bus_id", a.pci_infos[i].bus_id, b.pci_infos[i].bus_id);
        d.integer(n + "device_id", a.pci_infos[i].device_id, b.pci_infos[i].device_id);
        d.integer(n + "domain_id", a.pci_infos[i].domain_id, b.pci_infos[i].domain_id);
    }
    diff_opencl(d, at + "opencl.", a.opencl_prop, b.opencl_prop);
}

void diff_coprocs(DIFF& d, const COPROCS& a, const COPROCS& b) {
    d.integer("coprocs.entry_count", a.entry_count, b.entry_count);
    // Unused entries past entry_count are compared too. Only the shared part of an entry is
    // visible through COPROC; the fields of each kind are compared on the cuda, ati and intel_gpu
    // members below.
    for (int i = 0; i < MAX_RESOURCE_ENTRIES; i++) {
        diff_coproc(d, "coprocs.entries[" + std::to_string(i) + "].", a.entries[i], b.entries[i]);
    }
    const COPROC_CUDA &c = a.cuda, &cb = b.cuda;
    diff_coproc(d, "cuda.", c, cb);
    d.integer("cuda.cudaVersion", c.cudaVersion, cb.cudaVersion);
    d.integer("cuda.drvVersion", c.drvVersion, cb.drvVersion);
    d.text("cuda.name", c.name, cb.name);
    d.number("cuda.totalGlobalMem", c.totalGlobalMem, cb.totalGlobalMem);
    d.number("cuda.sharedMemPerBlock", c.sharedMemPerBlock, cb.sharedMemPerBlock);
    d.integer("cuda.regsPerBlock", c.regsPerBlock, cb.regsPerBlock);
    d.integer("cuda.warpSize", c.warpSize, cb.warpSize);
    d.number("cuda.memPitch", c.memPitch, cb.memPitch);
    d.integer("cuda.maxThreadsPerBlock", c.maxThreadsPerBlock, cb.maxThreadsPerBlock);
    // The index is not part of the name, so a report tells which array differs and by what values,
    // but not which element.
    for (int i = 0; i < 3; i++) {
        d.integer("cuda.maxThreadsDim", c.maxThreadsDim[i], cb.maxThreadsDim[i]);
        d.integer("cuda.maxGridSize", c.maxGridSize[i], cb.maxGridSize[i]);
    }
    d.integer("cuda.clockRate", c.clockRate, cb.clockRate);
    d.number("cuda.totalConstMem", c.totalConstMem, cb.totalConstMem);
    d.integer("cuda.major", c.major, cb.major);
    d.integer("cuda.minor", c.minor, cb.minor);
    d.number("cuda.textureAlignment", c.textureAlignment, cb.textureAlignment);
    d.integer("cuda.deviceOverlap", c.deviceOverlap, cb.deviceOverlap);
    d.integer("cuda.multiProcessorCount", c.multiProcessorCount, cb.multiProcessorCount);

    const COPROC_ATI &t = a.ati, &tb = b.ati;
    diff_coproc(d, "ati.", t, tb);
    d.text("ati.name", t.name, tb.name);
    d.text("ati.version", t.version, tb.version);
    d.integer("ati.version_num", t.version_num, tb.version_num);
    d.integer("ati.atirt_detected", t.atirt_detected, tb.atirt_detected);
    d.integer("ati.amdrt_detected", t.amdrt_detected, tb.amdrt_detected);
    d.integer("ati.target", t.target, tb.target);
    d.integer("ati.localRAM", t.localRAM, tb.localRAM);
    d.integer("ati.uncachedRemoteRAM", t.uncachedRemoteRAM, tb.uncachedRemoteRAM);
    d.integer("ati.cachedRemoteRAM", t.cachedRemoteRAM, tb.cachedRemoteRAM);
    d.integer("ati.engineClock", t.engineClock, tb.engineClock);
    d.integer("ati.memoryClock", t.memoryClock, tb.memoryClock);
    d.integer("ati.wavefrontSize", t.wavefrontSize, tb.wavefrontSize);
    d.integer("ati.numberOfSIMD", t.numberOfSIMD, tb.numberOfSIMD);
    d.integer("ati.doublePrecision", t.doublePrecision, tb.doublePrecision);
    d.integer("ati.pitch_alignment", t.pitch_alignment, tb.pitch_alignment);
    d.integer("ati.surface_alignment", t.surface_alignment, tb.surface_alignment);
    d.integer("ati.maxResource1DWidth", t.maxResource1DWidth, tb.maxResource1DWidth);
    d.integer("ati.maxResource2DWidth", t.maxResource2DWidth, tb.maxResource2DWidth);
    d.integer("ati.maxResource2DHeight", t.maxResource2DHeight, tb.maxResource2DHeight);

    diff_coproc(d, "intel_gpu.", a.intel_gpu, b.intel_gpu);
    d.text("intel_gpu.name", a.intel_gpu.name, b.intel_gpu.name);
    d.text("intel_gpu.version", a.intel_gpu.version, b.intel_gpu.version);
}

// The host's own fields carry no prefix in their names, while the nested devices and the OpenCL
// record of the CPU add theirs.
void diff_host(DIFF& d, const HOST_INFO& a, const HOST_INFO& b) {
    d.integer("timezone", a.timezone, b.timezone);
    d.text("domain_name", a.domain_name, b.domain_name);
    d.text("ip_addr", a.ip_addr, b.ip_addr);
    d.text("host_cpid", a.host_cpid, b.host_cpid);
    d.integer("p_ncpus", a.p_ncpus, b.p_ncpus);
    d.text("p_vendor", a.p_vendor, b.p_vendor);
    d.text("p_model", a.p_model, b.p_model);
    d.text("p_features", a.p_features, b.p_features);
    d.number("p_fpops", a.p_fpops, b.p_fpops);
    d.number("p_iops", a.p_iops, b.p_iops);
    d.number("p_membw", a.p_membw, b.p_membw);
    d.number("p_calculated", a.p_calculated, b.p_calculated);
    d.integer("p_vm_extensions_disabled", a.p_vm_extensions_disabled, b.p_vm_extensions_disabled);
    d.number("m_nbytes", a.m_nbytes, b.m_nbytes);
    d.number("m_cache", a.m_cache, b.m_cache);
    d.number("m_swap", a.m_swap, b.m_swap);
    d.number("d_total", a.d_total, b.d_total);
    d.number("d_free", a.d_free, b.d_free);
    d.text("os_name", a.os_name, b.os_name);
    d.text("os_version", a.os_version, b.os_version);
    d.text("product_name", a.product_name, b.product_name);
    d.text("virtualbox_version", a.virtualbox_version, b.virtualbox_version);
    diff_coprocs(d, a.coprocs, b.coprocs);
    d.integer("have_cpu_opencl_prop", a.have_cpu_opencl_prop, b.have_cpu_opencl_prop);
    diff_opencl(d, "cpu_opencl_prop.", a.cpu_opencl_prop, b.cpu_opencl_prop);
}

void diff_proxy(DIFF& d, const PROXY_INFO& a, const PROXY_INFO& b) {
    d.integer("proxy.present", a.present, b.present);
    d.integer("proxy.use_http_proxy", a.use_http_proxy, b.use_http_proxy);
    d.integer("proxy.use_http_auth", a.use_http_auth, b.use_http_auth);
    d.text("proxy.http_server_name", a.http_server_name, b.http_server_name);
    d.integer("proxy.http_server_port", a.http_server_port, b.http_server_port);
    d.text("proxy.http_user_name", a.http_user_name, b.http_user_name);
    d.text("proxy.http_user_passwd", a.http_user_passwd, b.http_user_passwd);
    d.integer("proxy.use_socks_proxy", a.use_socks_proxy, b.use_socks_proxy);
    d.text("proxy.socks_server_name", a.socks_server_name, b.socks_server_name);
    d.integer("proxy.socks_server_port", a.socks_server_port, b.socks_server_port);
    d.text("proxy.socks5_user_name", a.socks5_user_name, b.socks5_user_name);
    d.text("proxy.socks5_user_passwd", a.socks5_user_passwd, b.socks5_user_passwd);
    d.text("proxy.no_proxy", a.no_proxy, b.no_proxy);
    // The autodetect fields are 0 and empty in a drawn record, so a reader that began to fill them
    // would be reported here.
    d.integer("proxy.autodetect_protocol", a.autodetect_protocol, b.autodetect_protocol);
    d.text("proxy.autodetect_server_name", a.autodetect_server_name, b.autodetect_server_name);
    d.integer("proxy.autodetect_port", a.autodetect_port, b.autodetect_port);
}

void diff_hours(DIFF& d, const std::string& at, const HOUR_LIMITS& a, const HOUR_LIMITS& b) {
    // Index -1 stands for the hours of every day and 0 to 6 for the single days, so one loop body
    // compares all eight spans. Index 3 gives names such as "prefs.cpu_hours.day3.end_hour".
    for (int i = -1; i < 7; i++) {
        const HOUR_SPAN& x = i < 0 ? a.every_day : a.days[i];
        const HOUR_SPAN& y = i < 0 ? b.every_day : b.days[i];
        std::string n = at + (i < 0 ? "every_day." : "day" + std::to_string(i) + ".");
        d.integer(n + "present", x.present, y.present);
        d.number(n + "start_hour", x.start_hour, y.start_hour);
        d.number(n + "end_hour", x.end_hour, y.end_hour);
    }
}

void diff_prefs(DIFF& d, const GLOBAL_PREFS& a, const GLOBAL_PREFS& b) {
    d.number("prefs.mod_time", a.mod_time, b.mod_time);
    d.number("prefs.battery_charge_min_pct", a.battery_charge_min_pct, b.battery_charge_min_pct);
    d.integer("prefs.confirm_before_connecting", a.confirm_before_connecting,
              b.confirm_before_connecting);
    d.number("prefs.cpu_scheduling_period_minutes", a.cpu_scheduling_period_minutes,
             b.cpu_scheduling_period_minutes);
    diff_hours(d, "prefs.cpu_hours.", a.cpu_hours, b.cpu_hours);
    d.number("prefs.cpu_usage_limit", a.cpu_usage_limit, b.cpu_usage_limit);
    d.number("prefs.daily_xfer_limit_mb", a.daily_xfer_limit_mb, b.daily_xfer_limit_mb);
    d.integer("prefs.daily_xfer_period_days", a.daily_xfer_period_days, b.daily_xfer_period_days);
    d.number("prefs.disk_interval", a.disk_interval, b.disk_interval);
    d.number("prefs.disk_max_used_gb", a.disk_max_used_gb, b.disk_max_used_gb);
    d.number("prefs.disk_max_used_pct", a.disk_max_used_pct, b.disk_max_used_pct);
    d.number("prefs.disk_min_free_gb", a.disk_min_free_gb, b.disk_min_free_gb);
    d.integer("prefs.dont_verify_images", a.dont_verify_images, b.dont_verify_images);
    d.integer("prefs.hangup_if_dialed", a.hangup_if_dialed, b.hangup_if_dialed);
    d.number("prefs.idle_time_to_run", a.idle_time_to_run, b.idle_time_to_run);
    d.integer("prefs.leave_apps_in_memory", a.leave_apps_in_memory, b.leave_apps_in_memory);
    d.number("prefs.max_bytes_sec_down", a.max_bytes_sec_down, b.max_bytes_sec_down);
    d.number("prefs.max_bytes_sec_up", a.max_bytes_sec_up, b.max_bytes_sec_up);
    d.integer("prefs.max_cpus", a.max_cpus, b.max_cpus);
    d.number("prefs.max_ncpus_pct", a.max_ncpus_pct, b.max_ncpus_pct);
    diff_hours(d, "prefs.net_hours.", a.net_hours, b.net_hours);
    d.integer("prefs.network_wifi_only", a.network_wifi_only, b.network_wifi_only);
    d.number("prefs.ram_max_used_busy_fraction", a.ram_max_used_busy_fraction,
             b.ram_max_used_busy_fraction);
    d.number("prefs.ram_max_used_idle_fraction", a.ram_max_used_idle_fraction,
             b.ram_max_used_idle_fraction);
    d.integer("prefs.run_gpu_if_user_active", a.run_gpu_if_user_active, b.run_gpu_if_user_active);
    d.integer("prefs.run_if_user_active", a.run_if_user_active, b.run_if_user_active);
    d.integer("prefs.run_on_batteries", a.run_on_batteries, b.run_on_batteries);
    d.number("prefs.suspend_cpu_usage", a.suspend_cpu_usage, b.suspend_cpu_usage);
    d.number("prefs.suspend_if_no_recent_input", a.suspend_if_no_recent_input,
             b.suspend_if_no_recent_input);
    d.number("prefs.vm_max_used_fraction", a.vm_max_used_fraction, b.vm_max_used_fraction);
    d.number("prefs.work_buf_additional_days", a.work_buf_additional_days,
             b.work_buf_additional_days);
    d.number("prefs.work_buf_min_days", a.work_buf_min_days, b.work_buf_min_days);
    d.text("prefs.source_project", a.source_project, b.source_project);
    // This field and the two after it are not drawn. They hold what init gave them, and the reader
    // must leave the same.
    d.text("prefs.source_scheduler", a.source_scheduler, b.source_scheduler);
    d.integer("prefs.host_specific", a.host_specific, b.host_specific);
    d.integer("prefs.override_file_present", a.override_file_present, b.override_file_present);
}

// Returns an empty string when the records agree, otherwise one entry per difference in the order
// of the calls.
std::string diff_init_data(const APP_INIT_DATA& a, const APP_INIT_DATA& b) {
    DIFF d;
    d.integer("major_version", a.major_version, b.major_version);
    d.integer("minor_version", a.minor_version, b.minor_version);
    d.integer("release", a.release, b.release);
    d.integer("app_version", a.app_version, b.app_version);
    d.text("app_name", a.app_name, b.app_name);
    d.text("symstore", a.symstore, b.symstore);
    d.text("acct_mgr_url", a.acct_mgr_url, b.acct_mgr_url);
    d.text("project_preferences", a.project_preferences, b.project_preferences);
    // Tells a null pointer from an empty text, which the text comparison above treats as equal.
    d.integer("project_preferences held", a.project_preferences != nullptr,
              b.project_preferences != nullptr);
    d.integer("userid", a.userid, b.userid);
    d.integer("teamid", a.teamid, b.teamid);
    d.integer("hostid", a.hostid, b.hostid);
    d.text("user_name", a.user_name, b.user_name);
    d.text("team_name", a.team_name, b.team_name);
    d.text("project_dir", a.project_dir, b.project_dir);
    d.text("dravo_dir", a.dravo_dir, b.dravo_dir);
    d.text("wu_name", a.wu_name, b.wu_name);
    d.text("result_name", a.result_name, b.result_name);
    d.text("authenticator", a.authenticator, b.authenticator);
    d.integer("slot", a.slot, b.slot);
    d.integer("client_pid", a.client_pid, b.client_pid);
    d.number("user_total_credit", a.user_total_credit, b.user_total_credit);
    d.number("user_expavg_credit", a.user_expavg_credit, b.user_expavg_credit);
    d.number("host_total_credit", a.host_total_credit, b.host_total_credit);
    d.number("host_expavg_credit", a.host_expavg_credit, b.host_expavg_credit);
    d.number("resource_share_fraction", a.resource_share_fraction, b.resource_share_fraction);
    diff_host(d, a.host_info, b.host_info);
    diff_proxy(d, a.proxy_info, b.proxy_info);
    diff_prefs(d, a.global_prefs, b.global_prefs);
    d.number("starting_elapsed_time", a.starting_elapsed_time, b.starting_elapsed_time);
    d.integer("using_sandbox", a.using_sandbox, b.using_sandbox);
    d.number("rsc_fpops_est", a.rsc_fpops_est, b.rsc_fpops_est);
    d.number("rsc_fpops_bound", a.rsc_fpops_bound, b.rsc_fpops_bound);
    d.number("rsc_memory_bound", a.rsc_memory_bound, b.rsc_memory_bound);
    d.number("rsc_disk_bound", a.rsc_disk_bound, b.rsc_disk_bound);
    d.number("computation_deadline", a.computation_deadline, b.computation_deadline);
    d.number("fraction_done_start", a.fraction_done_start, b.fraction_done_start);
    d.number("fraction_done_end", a.fraction_done_end, b.fraction_done_end);
    d.text("gpu_type", a.gpu_type, b.gpu_type);
    d.integer("gpu_device_num", a.gpu_device_num, b.gpu_device_num);
    d.integer("gpu_opencl_dev_index", a.gpu_opencl_dev_index, b.gpu_opencl_dev_index);
    d.number("gpu_usage", a.gpu_usage, b.gpu_usage);
    d.number("ncpus", a.ncpus, b.ncpus);
    d.integer("vbox_window", a.vbox_window, b.vbox_window);
    d.number("checkpoint_period", a.checkpoint_period, b.checkpoint_period);
    d.integer("shm_key", a.shm_key, b.shm_key);
    d.number("wu_cpu_time", a.wu_cpu_time, b.wu_cpu_time);
    return d.found;
}

// Written into a real file and read back from it, as the client and the
// runtime do.
int write_and_read(const APP_INIT_DATA& a, APP_INIT_DATA& back, std::string& text) {
    // The file has no name to clean up: tmpfile removes it when it is closed.
    FILE* f = tmpfile();
    // Any nonzero result makes the calling test fail, so a missing temporary file is not mistaken
    // for a good reading.
    if (!f) return -1;
    (void)write_init_data_file(f, a);
    // Repositioning is required between writing to a stream and reading from it, besides bringing
    // the position back to the start.
    rewind(f);
    text.clear();
    // This first pass only fetches the raw text, which the test prints when a record fails.
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // Goes back to the start and clears the end-of-file state left by the pass above, so the
    // reader sees the whole file.
    rewind(f);
    // Covers the reader alone. Each capture has to be ended before the next one starts, and
    // nothing between the two calls returns early.
    testing::internal::CaptureStderr();
    int r = parse_init_data_file(f, back);
    std::string log = testing::internal::GetCapturedStderr();
    fclose(f);
    // A message on standard error fails the test even when the reader returns 0 and the fields
    // match.
    if (!log.empty()) ADD_FAILURE() << "the reader complained: " << log;
    return r;
}

}  // namespace

TEST(InitDataRoundTrip, EveryFieldOfRandomRecordsReadsBackAsWritten) {
    for (uint64_t seed = 1; seed <= 1500; seed++) {
        // A new generator for each seed lets a failing record be drawn again by its seed alone,
        // without running the ones before it. mod_time is the exception, as its range follows the
        // clock.
        GENERATOR g(seed);
        APP_INIT_DATA a;
        random_init_data(g, a);
        // A fresh record for each reading, so nothing from an earlier seed can hide a field that
        // was not read.
        APP_INIT_DATA back;
        std::string text;
        ASSERT_EQ(write_and_read(a, back, text), 0) << "seed " << seed << "\n" << text;
        std::string diff = diff_init_data(a, back);
        // The first failing seed ends the test. The differences come first in the output, and the
        // text is cut to 2000 bytes to keep the report readable.
        ASSERT_EQ(diff, "") << "seed " << seed << "\n" << text.substr(0, 2000);
    }
}

// The comparison itself: one field changed is one difference, by its name.
TEST(InitDataRoundTrip, TheComparisonSeesEachKindOfField) {
    GENERATOR g(7);
    APP_INIT_DATA a;
    random_init_data(g, a);
    APP_INIT_DATA b(a);
    // The untouched copy must show no difference; otherwise finding a name further down would
    // prove nothing.
    EXPECT_EQ(diff_init_data(a, b), "");
    // Moves the hour by one representable step, the smallest change a double can have, so a
    // comparison with a tolerance would miss it.
    b.global_prefs.cpu_hours.days[3].end_hour =
        std::nextafter(a.global_prefs.cpu_hours.days[3].end_hour, 99.0);
    // Flips the lowest bit, which changes the value whatever was drawn.
    b.host_info.coprocs.ati.engineClock ^= 1;
    strcpy(b.host_info.cpu_opencl_prop.vendor, "other");
    // Negation changes the sign bit even of zero and NaN, so this is a difference for any drawn
    // value, thanks to the sign check in DIFF::number.
    b.wu_cpu_time = -a.wu_cpu_time;
    std::string d = diff_init_data(a, b);
    for (const char* name : {"prefs.cpu_hours.day3.end_hour", "ati.engineClock",
                             "cpu_opencl_prop.vendor", "wu_cpu_time"}) {
        // The colon ends the name, so "cpu_opencl_prop.vendor" is not found by way of
        // "cpu_opencl_prop.vendor_id".
        EXPECT_NE(d.find(std::string(name) + ":"), std::string::npos) << name << "\n" << d;
    }
}
