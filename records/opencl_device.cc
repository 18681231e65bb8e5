// OPENCL_DEVICE_PROP read from and written to its element, its version
// numbers, and its one-line description.
#include "records/opencl_device.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

namespace {

// The element text is unsigned 32-bit on output; reading it through the
// 64-bit reader keeps every written value readable, and a value beyond 32
// bits (or a negative one, which strtoull wraps) is refused, not cut.
bool read_uint32(XML_PARSER& xp, const char* name, uint32_t& value) {
    uint64_t v;
    if (!xp.read_ulonglong(name, v)) return false;
    // 4294967296 fails this test and leaves value alone. The result is still true, because the
    // element was recognized and the caller need not try other names.
    if (v <= UINT32_MAX) value = static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// The two results differ when the text does not fit: device_version_number keeps its old value,
// while device_version_build is overwritten, with 0 if need be.
void OPENCL_DEVICE_PROP::derive_version_numbers() {
    const char* v = opencl_device_version;
    if (!strncmp(v, "OpenCL", 6)) {
        int mm[2];
        if (scan_ints(v + 6, '.', mm, 2) == 2) {
            // The sum is formed in 64 bits so that it cannot overflow before the range test: a
            // major of 2147483647 gives 214748364700, which is refused.
            long long n = 100LL * mm[0] + mm[1];
            if (n >= INT_MIN && n <= INT_MAX) device_version_number = static_cast<int>(n);
        }
    }

    // The build is the number in the last parenthesis; the first character
    // is never taken as its opening.
    double build = 0;
    size_t len = strlen(v);
    // i is tested before it is decremented, so the body sees len - 1 down to 1, and a text of zero
    // or one character skips the loop.
    for (size_t i = len; i-- > 1;) {
        if (v[i] != '(') continue;
        char* end = nullptr;
        // strtod sets errno on a range error but does not reset it on success, so an old value
        // would spoil the test below.
        errno = 0;
        double x = strtod(v + i + 1, &end);
        // An unmoved end means that no number follows, as in "(abc)"; build then stays 0.
        if (end != v + i + 1 && !errno) build = x;
        // The search ends at the last parenthesis even if it held no number: "(1.5)" before a
        // final "(abc)" is not tried.
        break;
    }
    // Adding 0.5 before floor rounds to the nearest integer, since 1800.11 * 100 need not come out
    // as exactly 180011 in binary.
    double scaled = std::floor(build * 100 + 0.5);
    // strtod also accepts "inf" and "nan", and converting a double outside the range of int is
    // undefined, so both are ruled out before the cast.
    device_version_build = (std::isfinite(scaled) && scaled >= INT_MIN && scaled <= INT_MAX)
                               ? static_cast<int>(scaled)
                               : 0;
}

int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, end_tag)) {
            derive_version_numbers();
            return 0;
        }
        // A reader that returns true has dealt with the current element, so the rest are skipped.
        // An element that no reader knows, vendor_id included, falls through to the next tag.
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (read_text_field(xp, "vendor", vendor, sizeof vendor)) continue;
        if (xp.read_int("available", available)) continue;
        if (xp.read_ulonglong("half_fp_config", half_fp_config)) continue;
        if (xp.read_ulonglong("single_fp_config", single_fp_config)) continue;
        if (xp.read_ulonglong("double_fp_config", double_fp_config)) continue;
        if (xp.read_int("endian_little", endian_little)) continue;
        if (xp.read_ulonglong("execution_capabilities", execution_capabilities)) continue;
        if (read_text_field(xp, "extensions", extensions, sizeof extensions)) continue;
        if (xp.read_ulonglong("global_mem_size", global_mem_size)) continue;
        if (xp.read_ulonglong("local_mem_size", local_mem_size)) continue;
        if (read_uint32(xp, "max_clock_frequency", max_clock_frequency)) continue;
        if (read_uint32(xp, "max_compute_units", max_compute_units)) continue;
        if (read_text_field(xp, "opencl_platform_version", opencl_platform_version,
                            sizeof opencl_platform_version)) {
            continue;
        }
        if (read_text_field(xp, "opencl_device_version", opencl_device_version,
                            sizeof opencl_device_version)) {
            continue;
        }
        if (read_text_field(xp, "opencl_driver_version", opencl_driver_version,
                            sizeof opencl_driver_version)) {
            continue;
        }
    }
    return RC_XML_PARSE;
}

int OPENCL_DEVICE_PROP::write(TEXT_STREAM& out, const char* tag) const {
    return out.printf(
        "   <%s>\n"
        "      <name>%s</name>\n"
        "      <vendor>%s</vendor>\n"
        "      <vendor_id>%lu</vendor_id>\n"
        "      <available>%d</available>\n"
        "      <half_fp_config>%llu</half_fp_config>\n"
        "      <single_fp_config>%llu</single_fp_config>\n"
        "      <double_fp_config>%llu</double_fp_config>\n"
        "      <endian_little>%d</endian_little>\n"
        "      <execution_capabilities>%llu</execution_capabilities>\n"
        "      <extensions>%s</extensions>\n"
        "      <global_mem_size>%llu</global_mem_size>\n"
        "      <local_mem_size>%llu</local_mem_size>\n"
        "      <max_clock_frequency>%lu</max_clock_frequency>\n"
        "      <max_compute_units>%lu</max_compute_units>\n"
        "      <opencl_platform_version>%s</opencl_platform_version>\n"
        "      <opencl_device_version>%s</opencl_device_version>\n"
        "      <opencl_driver_version>%s</opencl_driver_version>\n"
        "   </%s>\n",
        tag, escaped_field(name).c_str(), escaped_field(vendor).c_str(),
        static_cast<unsigned long>(vendor_id), available ? 1 : 0,
        static_cast<unsigned long long>(half_fp_config),
        static_cast<unsigned long long>(single_fp_config),
        static_cast<unsigned long long>(double_fp_config), endian_little ? 1 : 0,
        static_cast<unsigned long long>(execution_capabilities), escaped_field(extensions).c_str(),
        static_cast<unsigned long long>(global_mem_size),
        static_cast<unsigned long long>(local_mem_size),
        static_cast<unsigned long>(max_clock_frequency),
        static_cast<unsigned long>(max_compute_units),
        escaped_field(opencl_platform_version).c_str(),
        escaped_field(opencl_device_version).c_str(), escaped_field(opencl_driver_version).c_str(),
        tag);
}

void OPENCL_DEVICE_PROP::describe(char* buf, size_t size, const char* kind_name) const {
    char version[256];
    bounded_copy(version, opencl_device_version, sizeof version);
    size_t n = strlen(version);
    // One trailing space is dropped from the local copy, so the record itself is unchanged. "x "
    // becomes "x", but a lone " " stays.
    if (n >= 2 && version[n - 1] == ' ') version[n - 1] = 0;

    char text[1024];
    snprintf(text, sizeof text,
             "%s (driver version %s, device version %s, %.0fMB, %.0fMB available, %.0f GFLOPS "
             "peak)",
             name, opencl_driver_version, version, global_mem_size / 1048576.0,
             available_ram / 1048576, peak_flops / 1e9);

    // The three forms take the same arguments in the same order, so a single snprintf can serve
    // them all.
    const char* form;
    switch (usage_state) {
        case OPENCL_IGNORED:
            form = "OpenCL: %s %d (ignored by config): %s";
            break;
        case OPENCL_USED:
            form = "OpenCL: %s %d: %s";
            break;
        // Takes OPENCL_UNUSED and also values outside the enum, such as 5.
        default:
            form = "OpenCL: %s %d (not used): %s";
            break;
    }
    snprintf(buf, size, form, kind_name, device_num, text);
}
