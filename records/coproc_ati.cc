// COPROC_ATI: an AMD/ATI GPU as its CAL runtime describes it: read,
// written, estimated, described in a line, and made up for a run without
// the hardware.
#include "records/coproc.h"

#include <cstdio>
#include <cstring>

#include "records/coproc_kind.h"
#include "records/scan_util.h"
#include "records/text_field.h"
#include "xml/base/error_codes.h"
#include "xml/base/str_util.h"
#include "xml/text_stream.h"
#include "xml/xml_parser.h"

// Moves a GPU's description between its XML element and the record. parse() overlays what the
// record already holds, so clear() has to come first where old values must not survive; fake()
// calls it itself. At the closing tag parse() derives the values still at zero, taking the speed
// from estimate_peak_flops(), and write() prints the fields as they stand. The base clear runs
// first here, so the type name and the delay of -1 set after it are what remains.
void COPROC_ATI::clear() {
    COPROC::clear();
    bounded_copy(type, resource_type_name(RESOURCE_ATI), sizeof type);
    estimated_delay = -1;
    name[0] = 0;
    version[0] = 0;
    version_num = 0;
    atirt_detected = amdrt_detected = false;
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = 0;
    engineClock = 0;
    memoryClock = wavefrontSize = numberOfSIMD = doublePrecision = 0;
    pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
}

// Works from the SIMD figures when numberOfSIMD is set, otherwise from the OpenCL properties,
// whatever have_opencl says. 20 SIMDs, a wavefront of 64 and a clock of 850 give 20 * 64 * 5 * 850
// * 1e6 = 5.44e12.
void COPROC_ATI::estimate_peak_flops() {
    double peak;
    if (numberOfSIMD) {
        peak = static_cast<double>(numberOfSIMD) * wavefrontSize * 5.0 * engineClock * 1e6;
    } else {
        peak = opencl_peak_flops(opencl_prop, 80, DEFAULT_PEAK_FLOPS);
    }
    // A missing clock makes the product zero and a negative field can make it negative; both end
    // as the default.
    peak_flops = peak > 0 ? peak : DEFAULT_PEAK_FLOPS;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    while (!xp.next_tag()) {
        if (!xp.last_is_tag) continue;
        if (!strcmp(xp.last_item, "/coproc_ati")) {
            // Derived values wait for the closing tag because the child elements may come in any
            // order. 1.4.1848 becomes 10000000 + 40000 + 1848 = 10041848; with fewer than three
            // integers version_num keeps its value.
            int abc[3];
            if (version[0] && scan_ints(version, '.', abc, 3) == 3) {
                // The LL constants make this a 64-bit sum: 300.0.0 gives 3000000000, more than an
                // int holds.
                long long n = 10000000LL * abc[0] + 10000LL * abc[1] + abc[2];
                // A number that does not fit is no version number at all.
                if (n >= INT32_MIN && n <= INT32_MAX) version_num = static_cast<int>(n);
            }
            if (peak_flops == 0) estimate_peak_flops();
            // localRAM counts megabytes, available_ram bytes: 512 becomes 536870912.
            if (available_ram == 0) available_ram = localRAM * MEGABYTE;
            return 0;
        }
        if (parse_coproc_common(xp, *this, "have_cal", &have_cal)) continue;
        if (read_text_field(xp, "name", name, sizeof name)) continue;
        if (read_text_field(xp, "CALVersion", version, sizeof version)) continue;
        if (xp.read_bool("amdrt_detected", amdrt_detected)) continue;
        if (xp.read_bool("atirt_detected", atirt_detected)) continue;
        if (xp.read_int("target", target)) continue;
        if (xp.read_int("localRAM", localRAM)) continue;
        if (xp.read_int("uncachedRemoteRAM", uncachedRemoteRAM)) continue;
        if (xp.read_int("cachedRemoteRAM", cachedRemoteRAM)) continue;
        uint64_t clock;
        if (xp.read_ulonglong("engineClock", clock)) {
            // Written as unsigned: read the full range, refuse what is beyond it.
            if (clock <= UINT32_MAX) engineClock = static_cast<unsigned>(clock);
            continue;
        }
        if (xp.read_int("memoryClock", memoryClock)) continue;
        if (xp.read_int("wavefrontSize", wavefrontSize)) continue;
        if (xp.read_int("numberOfSIMD", numberOfSIMD)) continue;
        int dp;
        if (xp.read_int("doublePrecision", dp)) {
            doublePrecision = dp ? 1 : 0;
            continue;
        }
        if (xp.read_int("pitch_alignment", pitch_alignment)) continue;
        if (xp.read_int("surface_alignment", surface_alignment)) continue;
        if (xp.read_int("maxResource1DWidth", maxResource1DWidth)) continue;
        if (xp.read_int("maxResource2DWidth", maxResource2DWidth)) continue;
        if (xp.read_int("maxResource2DHeight", maxResource2DHeight)) continue;
        // The block is read up to its own closing tag, so its children are not offered to the
        // readers above.
        if (!strcmp(xp.last_item, "coproc_opencl")) {
            int rc = opencl_prop.parse(xp, "/coproc_opencl");
            if (rc) return rc;
            continue;
        }
    }
    return RC_XML_PARSE;
}

void COPROC_ATI::write(TEXT_STREAM& out, bool scheduler_form) const {
    // The string escaped_field() returns lives until this whole statement ends, which keeps the
    // c_str() pointer valid during the call.
    out.printf(
        "<coproc_ati>\n"
        "   <count>%d</count>\n"
        "   <name>%s</name>\n"
        "   <available_ram>%.17g</available_ram>\n"
        "   <have_cal>%d</have_cal>\n"
        "   <have_opencl>%d</have_opencl>\n",
        count, escaped_field(name).c_str(), available_ram, have_cal ? 1 : 0, have_opencl ? 1 : 0);
    if (scheduler_form) write_coproc_request(out, *this);
    // Seventeen significant digits bring a double back unchanged. The two detection flags are
    // written as empty elements when true and left out when false, so a cleared record reads them
    // back correctly.
    out.printf(
        "   <peak_flops>%.17g</peak_flops>\n"
        "   <CALVersion>%s</CALVersion>\n"
        "   <target>%d</target>\n"
        "   <localRAM>%d</localRAM>\n"
        "   <uncachedRemoteRAM>%d</uncachedRemoteRAM>\n"
        "   <cachedRemoteRAM>%d</cachedRemoteRAM>\n"
        "   <engineClock>%u</engineClock>\n"
        "   <memoryClock>%d</memoryClock>\n"
        "   <wavefrontSize>%d</wavefrontSize>\n"
        "   <numberOfSIMD>%d</numberOfSIMD>\n"
        "   <doublePrecision>%d</doublePrecision>\n"
        "   <pitch_alignment>%d</pitch_alignment>\n"
        "   <surface_alignment>%d</surface_alignment>\n"
        "   <maxResource1DWidth>%d</maxResource1DWidth>\n"
        "   <maxResource2DWidth>%d</maxResource2DWidth>\n"
        "   <maxResource2DHeight>%d</maxResource2DHeight>\n"
        "%s%s",
        peak_flops, escaped_field(version).c_str(), target, localRAM, uncachedRemoteRAM,
        cachedRemoteRAM, engineClock, memoryClock, wavefrontSize, numberOfSIMD, doublePrecision,
        pitch_alignment, surface_alignment, maxResource1DWidth, maxResource2DWidth,
        maxResource2DHeight, atirt_detected ? "    <atirt_detected/>\n" : "",
        amdrt_detected ? "    <amdrt_detected/>\n" : "");
    if (have_opencl) opencl_prop.write(out, "coproc_opencl");
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::describe(char* buf, size_t size) const {
    // localRAM is in megabytes already, while available_ram is scaled from bytes.
    snprintf(buf, size, "%s (CAL version %s, %dMB, %.0fMB available, %.0f GFLOPS peak)", name,
             version, localRAM, available_ram / MEGABYTE, peak_flops / 1e9);
}

void COPROC_ATI::fake(double ram, double avail_ram, int n) {
    clear();
    bounded_copy(name, "Fake AMD GPU", sizeof name);
    bounded_copy(version, "1.4.1848", sizeof version);
    // Set by hand because only parse() derives it; it has to agree with the version string above.
    version_num = 10041848;
    have_cal = true;
    localRAM = megabytes_int(ram);
    available_ram = avail_ram;
    target = 9;
    uncachedRemoteRAM = 1788;
    cachedRemoteRAM = 2047;
    engineClock = 850;
    memoryClock = 1200;
    wavefrontSize = 64;
    numberOfSIMD = 20;
    doublePrecision = 1;
    pitch_alignment = 256;
    surface_alignment = 4096;
    maxResource1DWidth = 16384;
    maxResource2DWidth = 16384;
    maxResource2DHeight = 16384;
    number_coproc_devices(*this, n);
    // Has to follow the SIMD count, wavefront size and clock it multiplies; here they give
    // 5.44e12.
    estimate_peak_flops();
}
